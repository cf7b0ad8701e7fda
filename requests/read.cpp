// The read engine: IRP_MJ_READ, the read-buffer enlargement of
// IOCTL_SERIAL_SET_QUEUE_SIZE, the read time-outs, and the completion paths
// of the current read.
//
// The receive side has two modes. Buffering: the receive path stores into
// the port's circular read buffer (readBufferBase .. readBufferBase +
// readBufferSize - 1), the characters running from readNextChar for
// readBufferCount characters, readFillPtr on the slot after the newest.
// Direct: a read that the buffer could not satisfy is handed to the receive
// path, which then stores straight into the read's system buffer
// (readFillBuffer is that buffer, readLastSlot its last byte). The receive
// path goes back to buffering by itself when the read is full; every other
// party that finishes the read goes back through TakeReadFromReceivePath.
// portLock guards all of these fields.
#include "requests/rw.h"

#include "driver/driver.h"
#include "pnp/admission.h"
#include "requests/requests.h"
#include "serial/line.h"
#include "serial/port_state.h"

// ---------------------------------------------------------------------------
// Helpers.

// Read time-out choices of one read (step B of ServeReadQueue).
struct ReadChoices {
  BOOLEAN returnAtOnce;   // complete with whatever the buffer holds, no timers
  BOOLEAN returnIfAny;    // complete at once if anything was copied
  BOOLEAN waitForOne;     // nothing buffered: wait for a single character
  BOOLEAN useTotalTimer;  // arm ReadTotalTimer with totalDue
  BOOLEAN useIntervalTimer;
  LARGE_INTEGER totalDue; // relative, 100-ns units
};

static LONGLONG SystemTimeNow() {
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  return now.QuadPart;
}

// The decision table of the read time-outs. `length` is the read's length
// as it arrived. Sets intervalTimeout and intervalDelayInUse when the
// interval timer is chosen.
static VOID ChooseReadTimeouts(PortExtension* port, const SERIAL_TIMEOUTS* t, ULONG length,
                               ReadChoices* c) {
  RtlZeroMemory(c, sizeof(*c));
  const ULONG ri = t->ReadIntervalTimeout;
  ULONG rtm = t->ReadTotalTimeoutMultiplier;
  const ULONG rtc = t->ReadTotalTimeoutConstant;

  if (ri != 0 && ri != MAXULONG) {
    c->useIntervalTimer = TRUE;
    port->intervalTimeout = (LONGLONG)ri * MS_TO_100NS;
    port->intervalDelayInUse = port->intervalTimeout < port->intervalCutover
                                   ? &port->shortIntervalDelay
                                   : &port->longIntervalDelay;
  }

  if (ri == MAXULONG) {
    if (rtc == 0 && rtm == 0) {
      c->returnAtOnce = TRUE;
    } else if (rtc == MAXULONG) {
      // No choice at all: the read waits for its full length, untimed.
    } else {
      c->returnIfAny = TRUE;
      c->useTotalTimer = TRUE;
      if (rtm == MAXULONG) {
        c->waitForOne = TRUE;
        rtm = 0;
      }
    }
  } else if (rtm != 0 || rtc != 0) {
    c->useTotalTimer = TRUE;
  }

  if (c->useTotalTimer) {
    // Unsigned 32-bit operands, 64-bit products and sums.
    ULONGLONG ms = (ULONGLONG)length * (ULONGLONG)rtm + (ULONGLONG)rtc;
    c->totalDue.QuadPart = TotalTimeoutDue(ms);
  }
}

// Enlarges the read buffer for an IOCTL_SERIAL_SET_QUEUE_SIZE request that
// reached the head of readQueue. Every buffered character moves, in order.
static VOID ResizeReadBuffer(PortExtension* port, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  PUCHAR newBuffer = (PUCHAR)stack->Parameters.DeviceIoControl.Type3InputBuffer;
  stack->Parameters.DeviceIoControl.Type3InputBuffer = NULL;
  const ULONG newSize = ((PSERIAL_QUEUE_SIZE)irp->AssociatedIrp.SystemBuffer)->InSize;
  irp->IoStatus.Information = 0;
  irp->IoStatus.Status = STATUS_SUCCESS;

  if (newSize <= port->readBufferSize) {
    if (newBuffer != NULL) {
      ExFreePoolWithTag(newBuffer, POOL_TAG);
    }
    return;
  }
  DRIVER_ASSERT(newBuffer != NULL);

  KIRQL irql = AcquirePortLock(port);
  PUCHAR oldBuffer = port->readBufferBase;
  DrainReadBufferTo(port, newBuffer);
  port->readBufferSize = newSize;
  port->readFillPtr = newBuffer + port->readBufferCount;
  port->readLastSlot = newBuffer + newSize - 1;
  port->readNextChar = newBuffer;
  port->readFillBuffer = newBuffer;
  port->readBufferBase = newBuffer;
  port->handflow.XoffLimit = (LONG)(newSize / 8);
  port->handflow.XonLimit = (LONG)(newSize / 2);
  port->readBufferHighMark = newSize / 16 + 3 * (newSize / 4);
  ResumeReceiveFlow(port);
  ReleasePortLock(port, irql);

  if (oldBuffer != NULL) {
    ExFreePoolWithTag(oldBuffer, POOL_TAG);
  }
}

// Steps B1 to B12 of ServeReadQueue for the current read. Returns
// STATUS_PENDING when the read was left waiting (then the caller must not
// touch it again), else the status to finish it with.
static NTSTATUS StartCurrentRead(PortExtension* port, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const ULONG length = stack->Parameters.Read.Length;
  port->readRemaining = length;

  // A timer left from the previous read must not fire into this one.
  CancelCountedTimer(&port->ReadTotalTimer, port);
  CancelCountedTimer(&port->ReadIntervalTimer, port);

  SERIAL_TIMEOUTS timeouts;
  KIRQL irql = AcquirePortLock(port);
  timeouts = port->timeouts;
  ReleasePortLock(port, irql);

  ReadChoices choices;
  ChooseReadTimeouts(port, &timeouts, length, &choices);

  KIRQL cancelIrql;
  IoAcquireCancelSpinLock(&cancelIrql);
  KeAcquireSpinLockAtDpcLevel(&port->portLock);

  ULONG copied = CopyBufferedChars(port);
  port->readBufferCount -= copied;
  ResumeReceiveFlow(port);

  if (choices.returnAtOnce || port->readRemaining == 0 ||
      (choices.returnIfAny && irp->IoStatus.Information != 0)) {
    KeReleaseSpinLockFromDpcLevel(&port->portLock);
    IoReleaseCancelSpinLock(cancelIrql);
    return STATUS_SUCCESS;
  }

  ResetHoldBits(irp);
  if (irp->Cancel) {
    KeReleaseSpinLockFromDpcLevel(&port->portLock);
    IoReleaseCancelSpinLock(cancelIrql);
    irp->IoStatus.Information = 0;
    return STATUS_CANCELLED;
  }

  if (choices.waitForOne) {
    port->readRemaining = 1;
    stack->Parameters.Read.Length = 1;
  }

  HandReadToReceivePath(port, (ULONG)irp->IoStatus.Information);

  if (choices.useTotalTimer) {
    *HoldBitsOf(irp) |= HOLD_BY_TOTAL_TIMER;
    ArmCountedTimer(port, &port->ReadTotalTimer, choices.totalDue.QuadPart);
  }
  if (choices.useIntervalTimer) {
    *HoldBitsOf(irp) |= HOLD_BY_INTERVAL_TIMER;
    port->lastCharCheckTime = SystemTimeNow();
    ArmCountedTimer(port, &port->ReadIntervalTimer, *port->intervalDelayInUse);
  }

  IoMarkIrpPending(irp);
  KeReleaseSpinLockFromDpcLevel(&port->portLock);
  IoReleaseCancelSpinLock(cancelIrql);
  return STATUS_PENDING;
}

// Finishes the current read through DropCurrentReference with `holdBit`.
// Caller holds the cancel spin lock (taken at `cancelIrql`); released here.
static VOID FinishCurrentRead(PortExtension* port, KIRQL cancelIrql, NTSTATUS status,
                              PSERIAL_SYNC_STEP step, ULONG holdBit) {
  DropCurrentReference(port, step, cancelIrql, status, &port->currentRead, &port->readQueue,
                       &port->ReadIntervalTimer, &port->ReadTotalTimer, ServeReadQueue,
                       AdvanceQueue, holdBit);
}

// ---------------------------------------------------------------------------
// Buffer moves and the hand-over.

ULONG CopyBufferedChars(PortExtension* port) {
  PIRP irp = port->currentRead;
  ULONG n = port->readBufferCount < port->readRemaining ? port->readBufferCount
                                                         : port->readRemaining;
  if (n == 0) {
    return 0;
  }
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  PUCHAR target = (PUCHAR)irp->AssociatedIrp.SystemBuffer +
                  (stack->Parameters.Read.Length - port->readRemaining);
  ULONG run = (ULONG)(port->readLastSlot - port->readNextChar) + 1;
  if (run > n) {
    RtlCopyMemory(target, port->readNextChar, n);
    port->readNextChar += n;
  } else {
    RtlCopyMemory(target, port->readNextChar, run);
    RtlCopyMemory(target + run, port->readBufferBase, n - run);
    port->readNextChar = port->readBufferBase + (n - run);
  }
  port->readRemaining -= n;
  irp->IoStatus.Information += n;
  return n;
}

ULONG DrainReadBufferTo(PortExtension* port, PUCHAR newBuffer) {
  ULONG n = port->readBufferCount;
  if (n == 0) {
    return 0;
  }
  ULONG run = (ULONG)(port->readLastSlot - port->readNextChar) + 1;
  if (run > n) {
    RtlCopyMemory(newBuffer, port->readNextChar, n);
    port->readNextChar += n;
  } else {
    RtlCopyMemory(newBuffer, port->readNextChar, run);
    RtlCopyMemory(newBuffer + run, port->readBufferBase, n - run);
    port->readNextChar = port->readBufferBase + (n - run);
  }
  return n;
}

VOID HandReadToReceivePath(PortExtension* port, ULONG copied) {
  PIRP irp = port->currentRead;
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  PUCHAR buffer = (PUCHAR)irp->AssociatedIrp.SystemBuffer;
  port->readCharsSinceCheck = 0;
  port->readMark = (LONG)copied;
  port->readFillBuffer = buffer;
  port->readFillPtr = buffer + copied;
  port->readLastSlot = buffer + stack->Parameters.Read.Length - 1;
  IoSetCancelRoutine(irp, ReadCancelRoutine);
  *HoldBitsOf(irp) |= HOLD_BY_SERVICE | HOLD_BY_CANCEL;
}

VOID TakeReadFromReceivePath(PortExtension* port) {
  KeAcquireSpinLockAtDpcLevel(&port->portLock);
  if (port->readFillBuffer != port->readBufferBase) {
    PIRP irp = port->currentRead;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    irp->IoStatus.Information =
        (ULONG_PTR)(port->readFillPtr + stack->Parameters.Read.Length - port->readLastSlot - 1);
    port->readBufferCount = 0;
    port->readFillBuffer = port->readBufferBase;
    port->readFillPtr = port->readBufferBase;
    port->readNextChar = port->readBufferBase;
    port->readLastSlot = port->readBufferBase + port->readBufferSize - 1;
    *HoldBitsOf(irp) &= ~(ULONG)(HOLD_BY_SERVICE);
  }
  KeReleaseSpinLockFromDpcLevel(&port->portLock);
}

// ---------------------------------------------------------------------------
// Completion paths.

VOID ReadCancelRoutine(PDEVICE_OBJECT deviceObject, PIRP irp) {
  PortExtension* port = (PortExtension*)deviceObject->DeviceExtension;
  port->readMark = READ_MARK_CANCELLED;
  FinishCurrentRead(port, irp->CancelIrql, STATUS_CANCELLED, TakeReadFromReceivePath,
                    HOLD_BY_CANCEL);
}

VOID ReadDoneDpcRoutine(PKDPC dpc, PVOID deferredContext, PVOID systemArgument1,
                        PVOID systemArgument2) {
  UNREFERENCED_PARAMETER(dpc);
  UNREFERENCED_PARAMETER(systemArgument1);
  UNREFERENCED_PARAMETER(systemArgument2);
  PortExtension* port = (PortExtension*)deferredContext;
  KIRQL cancelIrql;
  IoAcquireCancelSpinLock(&cancelIrql);
  // The receive path already switched back to buffering and set Information.
  port->readMark = READ_MARK_COMPLETED;
  FinishCurrentRead(port, cancelIrql, STATUS_SUCCESS, NULL, HOLD_BY_SERVICE);
  CountedDpcDone(port);
}

VOID ReadTotalTimeoutDpcRoutine(PKDPC dpc, PVOID deferredContext, PVOID systemArgument1,
                                PVOID systemArgument2) {
  UNREFERENCED_PARAMETER(dpc);
  UNREFERENCED_PARAMETER(systemArgument1);
  UNREFERENCED_PARAMETER(systemArgument2);
  PortExtension* port = (PortExtension*)deferredContext;
  KIRQL cancelIrql;
  IoAcquireCancelSpinLock(&cancelIrql);
  port->readMark = READ_MARK_TOTAL_TIMEOUT;
  FinishCurrentRead(port, cancelIrql, STATUS_TIMEOUT, TakeReadFromReceivePath,
                    HOLD_BY_TOTAL_TIMER);
  CountedDpcDone(port);
}

VOID ReadIntervalTimeoutDpcRoutine(PKDPC dpc, PVOID deferredContext, PVOID systemArgument1,
                                   PVOID systemArgument2) {
  UNREFERENCED_PARAMETER(dpc);
  UNREFERENCED_PARAMETER(systemArgument1);
  UNREFERENCED_PARAMETER(systemArgument2);
  PortExtension* port = (PortExtension*)deferredContext;
  KIRQL cancelIrql;
  IoAcquireCancelSpinLock(&cancelIrql);

  // Another party is finishing the read and left its mark: finish it the
  // same way (this routine holds the last timer bit that keeps it alive).
  NTSTATUS markStatus = STATUS_PENDING;
  switch (port->readMark) {
    case READ_MARK_TOTAL_TIMEOUT: markStatus = STATUS_TIMEOUT; break;
    case READ_MARK_COMPLETED: markStatus = STATUS_SUCCESS; break;
    case READ_MARK_CANCELLED: markStatus = STATUS_CANCELLED; break;
    default: break;
  }
  if (markStatus != STATUS_PENDING) {
    FinishCurrentRead(port, cancelIrql, markStatus, TakeReadFromReceivePath,
                      HOLD_BY_INTERVAL_TIMER);
    CountedDpcDone(port);
    return;
  }

  // The receive path adds to readCharsSinceCheck under portLock; reading and
  // zeroing it under the same lock loses no character between the two.
  KeAcquireSpinLockAtDpcLevel(&port->portLock);
  ULONG newChars = port->readCharsSinceCheck;
  port->readCharsSinceCheck = 0;
  KeReleaseSpinLockFromDpcLevel(&port->portLock);

  BOOLEAN timedOut = FALSE;
  if (port->readMark == 0 && newChars == 0) {
    // The interval does not run before the first character.
  } else if (newChars != 0) {
    port->readMark = (LONG)newChars;
    port->lastCharCheckTime = SystemTimeNow();
  } else if (SystemTimeNow() - port->lastCharCheckTime >= port->intervalTimeout) {
    timedOut = TRUE;
  }

  if (timedOut) {
    FinishCurrentRead(port, cancelIrql, STATUS_TIMEOUT, TakeReadFromReceivePath,
                      HOLD_BY_INTERVAL_TIMER);
  } else {
    ArmCountedTimer(port, &port->ReadIntervalTimer, *port->intervalDelayInUse);
    IoReleaseCancelSpinLock(cancelIrql);
  }
  CountedDpcDone(port);
}

VOID LineErrorDpcRoutine(PKDPC dpc, PVOID deferredContext, PVOID systemArgument1,
                         PVOID systemArgument2) {
  UNREFERENCED_PARAMETER(dpc);
  UNREFERENCED_PARAMETER(systemArgument1);
  UNREFERENCED_PARAMETER(systemArgument2);
  PortExtension* port = (PortExtension*)deferredContext;
  CancelQueueAndCurrent(port->deviceObject, &port->writeQueue, &port->currentWrite, FALSE);
  CancelQueueAndCurrent(port->deviceObject, &port->readQueue, &port->currentRead, FALSE);
  CountedDpcDone(port);
}

// ---------------------------------------------------------------------------
// Start routine and dispatch.

NTSTATUS ServeReadQueue(PortExtension* port) {
  NTSTATUS first = STATUS_SUCCESS;
  BOOLEAN haveFirst = FALSE;

  PIRP irp = port->currentRead;
  while (irp != NULL) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status;
    if (stack->MajorFunction != IRP_MJ_READ) {
      ResizeReadBuffer(port, irp);
      status = STATUS_SUCCESS;
    } else {
      status = StartCurrentRead(port, irp);
      if (status == STATUS_PENDING) {
        return haveFirst ? first : STATUS_PENDING;
      }
    }

    irp->IoStatus.Status = status;
    if (!haveFirst) {
      first = status;
      haveFirst = TRUE;
    }
    PIRP next = NULL;
    AdvanceQueue(&port->currentRead, &port->readQueue, &next, TRUE, port);
    irp = next;
  }
  return first;
}

NTSTATUS DispatchRead(PDEVICE_OBJECT deviceObject, PIRP irp) {
  DRIVER_ASSERT(KeGetCurrentIrql() <= APC_LEVEL);
  PortExtension* port = (PortExtension*)deviceObject->DeviceExtension;

  NTSTATUS status = AdmitRequest(irp, port);
  if (status == STATUS_PENDING) {
    return status;  // held until the device is started again
  }
  if (status != STATUS_SUCCESS) {
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    ReleaseRequest(port);
    return status;
  }
  status = RefuseIfErrorAbort(deviceObject, irp);
  if (status == STATUS_CANCELLED) {
    return status;
  }

  irp->IoStatus.Information = 0;
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  if (stack->Parameters.Read.Length != 0 && irp->AssociatedIrp.SystemBuffer != NULL) {
    return EnqueueOrStart(port, irp, &port->readQueue, &port->currentRead, ServeReadQueue);
  }
  irp->IoStatus.Status = STATUS_SUCCESS;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  ReleaseRequest(port);
  return STATUS_SUCCESS;
}
