// The write engine: IRP_MJ_WRITE, IRP_MJ_FLUSH_BUFFERS, the XOFF character
// of IOCTL_SERIAL_XOFF_COUNTER (sent like a one-byte write), the write
// time-out, and the completion paths of the current write.
//
// writeQueue carries writes, XOFF-counter requests and flushes in arrival
// order. The current write is handed to the transmit path of the service
// routine through writeRemaining and writeNextByte (portLock); the transmit
// path queues WriteDoneDpc once it has given every byte to the transmit
// register. A flush is never handed over: it completes as soon as it reaches
// the head of the queue, that is, once every request ahead of it completed.
#include "requests/rw.h"

#include <stddef.h>

#include "driver/driver.h"
#include "pnp/admission.h"
#include "requests/immediate.h"
#include "requests/requests.h"
#include "serial/isr.h"
#include "serial/line.h"
#include "serial/port_state.h"

// ---------------------------------------------------------------------------
// Helpers.

// Bytes a write-queue request sends: a write its length, an XOFF-counter
// request its one XOFF character.
static ULONG WriteQueueLength(PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  return stack->MajorFunction == IRP_MJ_WRITE ? stack->Parameters.Write.Length : 1;
}

// The end of a transmit purge's discard, when the write it was set for
// leaves currentWrite, whichever path finished it (the discard, its
// cancel, its time-out): the next write must not be discarded. Runs before
// the next write is handed over. Caller holds the cancel spin lock, under
// which the purge sets txDiscard. TRUE when a discard ended; the caller
// signals txDiscardDoneEvent once the write has completed, which is what
// the purge waits for.
static BOOLEAN EndTransmitDiscard(PortExtension* port) {
  VirtualUart* uart = port->virtualUart;
  if (!uart->txDiscard) {
    return FALSE;
  }
  uart->txDiscard = 0;
  // The transmit path held back the flow characters and the immediate
  // character while the register threw bytes away; they go now.
  if (ReadFlowFlag(&port->immediatePending) || ReadFlowFlag(&port->sendXonPending) || ReadFlowFlag(&port->sendXoffPending)) {
    KickTransmitter(port);
  }
  return TRUE;
}

// ---------------------------------------------------------------------------
// Hand-over and take-back.

VOID HandWriteToTransmitPath(PortExtension* port) {
  PIRP irp = port->currentWrite;
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  PUCHAR buffer = (PUCHAR)irp->AssociatedIrp.SystemBuffer;

  if (port->virtualUart->txDiscard) {
    // A transmit purge found this write current before it was handed over
    // and aborts it: its bytes never reach the transmit path, and the done
    // DPC completes it cancelled.
    *HoldBitsOf(irp) |= HOLD_BY_SERVICE;
    QueueCountedDpc(&port->WriteDoneDpc, port);
    return;
  }

  KeAcquireSpinLockAtDpcLevel(&port->portLock);
  if (stack->MajorFunction == IRP_MJ_WRITE) {
    port->writeRemaining = stack->Parameters.Write.Length;
    port->writeNextByte = buffer;
  } else {
    port->writeRemaining = 1;
    port->writeNextByte = buffer + offsetof(SERIAL_XOFF_COUNTER, XoffChar);
  }
  KeReleaseSpinLockFromDpcLevel(&port->portLock);

  *HoldBitsOf(irp) |= HOLD_BY_SERVICE;

  // Raised always. holdingRegisterEmpty cannot tell whether the transmit
  // path will come back by itself: it is clear while the service routine
  // hands over a block, and a block that ended a discarded or taken-back
  // write took nothing, so that routine does not go on with this write. An
  // extra cause costs one pass of the transmit path.
  KickTransmitter(port);
  if (IS_TRANSMIT_TOGGLE(port)) {
    ChangeModemControl(port, MCR_RTS, 0);
  }
}

VOID TakeWriteFromTransmitPath(PortExtension* port) {
  PIRP irp = port->currentWrite;
  KeAcquireSpinLockAtDpcLevel(&port->portLock);
  if (port->writeRemaining != 0) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    irp->IoStatus.Information = stack->MajorFunction == IRP_MJ_WRITE
                                    ? stack->Parameters.Write.Length - port->writeRemaining
                                    : 0;
    port->writeRemaining = 0;
    *HoldBitsOf(irp) &= ~(ULONG)(HOLD_BY_SERVICE);
  }
  // The transmit path reads the write's bytes only under portLock and only
  // while writeRemaining is not 0, so once this releases the lock nothing
  // of the write is read again. With nothing left to take, the transmit
  // path has given the last block and queued WriteDoneDpc, which drops the
  // service hold.
  KeReleaseSpinLockFromDpcLevel(&port->portLock);
}

BOOLEAN EndDiscardedWrite(PortExtension* port) {
  KIRQL cancelIrql;
  IoAcquireCancelSpinLock(&cancelIrql);
  BOOLEAN end = FALSE;
  const BOOLEAN discarding = port->currentWrite != NULL && port->virtualUart->txDiscard;
  if (discarding) {
    KIRQL irql = AcquirePortLock(port);
    // Bytes left means the transmit path has the write and has not given
    // its last block; with none left, the write's done DPC is on its way
    // already (the transmit path finished it, or it was never handed over
    // and HandWriteToTransmitPath ends it), or another holder is taking it
    // back and completes it.
    if (port->writeRemaining != 0) {
      port->writeRemaining = 0;
      end = TRUE;
    }
    ReleasePortLock(port, irql);
  }
  if (end) {
    QueueCountedDpc(&port->WriteDoneDpc, port);
  }
  IoReleaseCancelSpinLock(cancelIrql);
  return discarding;
}

VOID CheckTransmitterEmpty(PortExtension* port) {
  // The immediate character counts until its request has finished: the
  // transmit path takes it before its done DPC runs, and that DPC checks
  // again, so the event is not reported twice for one transmission.
  if (port->currentImmediate != NULL || port->currentWrite != NULL ||
      !IsListEmpty(&port->writeQueue)) {
    return;
  }
  // The service routine records events under portLock; the history, the
  // mask and the wait's result slot change only under it.
  KIRQL irql = AcquirePortLock(port);
  BOOLEAN report = (port->waitMask & SERIAL_EV_TXEMPTY) != 0 && port->transmittedSinceWait;
  if (report) {
    port->eventHistory |= SERIAL_EV_TXEMPTY;
    ReportEvents(port);
  }
  ReleasePortLock(port, irql);
  if (report) {
    DropRtsIfIdle(port);
  }
}

// ---------------------------------------------------------------------------
// Advance and start routines.

VOID AdvanceWriteQueue(PIRP* currentSlot, PLIST_ENTRY queue, PIRP* newCurrent,
                       BOOLEAN completeCurrent, PortExtension* port) {
  for (;;) {
    PIRP current = *currentSlot;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(current);
    BOOLEAN completeIt = completeCurrent;
    KIRQL cancelIrql;
    IoAcquireCancelSpinLock(&cancelIrql);
    const BOOLEAN discardEnded = EndTransmitDiscard(port);
    if (stack->MajorFunction == IRP_MJ_WRITE) {
      port->charsQueuedToWrite -= stack->Parameters.Write.Length;
    } else if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL) {
      port->charsQueuedToWrite -= 1;
      // An XOFF-counter request whose XOFF character was given to the
      // transmit register goes on counting received characters; the slot
      // moves on without completing it.
      if (current->IoStatus.Status == STATUS_SUCCESS && StartXoffCounting(port, current)) {
        completeIt = FALSE;
      }
    }
    // The same hold of the lock advances: a purge that finds this request
    // still current sets txDiscard for it, and that must be cleared before
    // the next request is handed over.
    AdvanceQueueLocked(currentSlot, queue, newCurrent, completeIt, port, cancelIrql);
    if (discardEnded) {
      KeSetEvent(&port->virtualUart->txDiscardDoneEvent, IO_NO_INCREMENT, FALSE);
    }

    PIRP next = *newCurrent;
    if (next == NULL) {
      IoAcquireCancelSpinLock(&cancelIrql);
      CheckTransmitterEmpty(port);
      IoReleaseCancelSpinLock(cancelIrql);
      return;
    }
    if (IoGetCurrentIrpStackLocation(next)->MajorFunction != IRP_MJ_FLUSH_BUFFERS) {
      return;  // the caller starts it
    }
    // Everything ahead of the flush has completed: so does the flush.
    next->IoStatus.Status = STATUS_SUCCESS;
    completeCurrent = TRUE;
  }
}

NTSTATUS ServeFlush(PortExtension* port) {
  port->currentWrite->IoStatus.Status = STATUS_SUCCESS;
  PIRP next = NULL;
  AdvanceWriteQueue(&port->currentWrite, &port->writeQueue, &next, TRUE, port);
  if (next != NULL) {
    ServeWriteQueue(port);
  }
  return STATUS_SUCCESS;
}

NTSTATUS ServeWriteQueue(PortExtension* port) {
  NTSTATUS first = STATUS_SUCCESS;
  BOOLEAN haveFirst = FALSE;

  PIRP irp = port->currentWrite;
  while (irp != NULL) {
    KIRQL cancelIrql;

    // 1. A new write-queue request ends a counting XOFF counter.
    IoAcquireCancelSpinLock(&cancelIrql);
    PIRP counter = port->currentXoffCounter;
    if (counter != NULL && *HoldBitsOf(counter) != 0) {
      *HoldBitsOf(counter) |= HOLD_BY_PREEMPTION;
      counter->IoStatus.Information = 0;
      DropCurrentReference(port, StopXoffCounting, cancelIrql, STATUS_SERIAL_MORE_WRITES,
                           &port->currentXoffCounter, NULL, NULL, &port->XoffCounterTimer, NULL,
                           NULL, HOLD_BY_PREEMPTION);
    } else {
      IoReleaseCancelSpinLock(cancelIrql);
    }

    // 2. The total time-out.
    KIRQL irql = AcquirePortLock(port);
    SERIAL_TIMEOUTS timeouts = port->timeouts;
    ReleasePortLock(port, irql);
    const ULONG wtm = timeouts.WriteTotalTimeoutMultiplier;
    const ULONG wtc = timeouts.WriteTotalTimeoutConstant;
    const BOOLEAN useTotalTimer = wtm != 0 || wtc != 0;
    LARGE_INTEGER totalDue;
    totalDue.QuadPart = 0;
    if (useTotalTimer) {
      ULONGLONG ms = (ULONGLONG)WriteQueueLength(irp) * (ULONGLONG)wtm + (ULONGLONG)wtc;
      totalDue.QuadPart = TotalTimeoutDue(ms);
    }

    // 3. A fresh hold word.
    ResetHoldBits(irp);

    // 4. Cancelled before it could be handed over.
    IoAcquireCancelSpinLock(&cancelIrql);
    if (irp->Cancel) {
      IoReleaseCancelSpinLock(cancelIrql);
      irp->IoStatus.Status = STATUS_CANCELLED;
      irp->IoStatus.Information = 0;
      if (!haveFirst) {
        first = STATUS_CANCELLED;
        haveFirst = TRUE;
      }
      PIRP next = NULL;
      AdvanceWriteQueue(&port->currentWrite, &port->writeQueue, &next, TRUE, port);
      irp = next;
      continue;
    }

    // 5. Hand it to the transmit path.
    if (!haveFirst) {
      IoMarkIrpPending(irp);
      first = STATUS_PENDING;
      haveFirst = TRUE;
    }
    IoSetCancelRoutine(irp, WriteCancelRoutine);
    *HoldBitsOf(irp) |= HOLD_BY_CANCEL;
    if (useTotalTimer) {
      *HoldBitsOf(irp) |= HOLD_BY_TOTAL_TIMER;
      ArmCountedTimer(port, &port->WriteTotalTimer, totalDue.QuadPart);
    }
    HandWriteToTransmitPath(port);
    IoReleaseCancelSpinLock(cancelIrql);
    return first;
  }
  return first;
}

// ---------------------------------------------------------------------------
// Completion paths.

VOID WriteCancelRoutine(PDEVICE_OBJECT deviceObject, PIRP irp) {
  PortExtension* port = (PortExtension*)deviceObject->DeviceExtension;
  DropCurrentReference(port, TakeWriteFromTransmitPath, irp->CancelIrql, STATUS_CANCELLED,
                       &port->currentWrite, &port->writeQueue, NULL, &port->WriteTotalTimer,
                       ServeWriteQueue, AdvanceWriteQueue, HOLD_BY_CANCEL);
}

VOID WriteDoneDpcRoutine(PKDPC dpc, PVOID deferredContext, PVOID systemArgument1,
                         PVOID systemArgument2) {
  UNREFERENCED_PARAMETER(dpc);
  UNREFERENCED_PARAMETER(systemArgument1);
  UNREFERENCED_PARAMETER(systemArgument2);
  PortExtension* port = (PortExtension*)deferredContext;
  KIRQL cancelIrql;
  IoAcquireCancelSpinLock(&cancelIrql);

  if (!port->virtualUart->txDiscard) {
    DropCurrentReference(port, NULL, cancelIrql, STATUS_SUCCESS, &port->currentWrite,
                         &port->writeQueue, NULL, &port->WriteTotalTimer, ServeWriteQueue,
                         AdvanceWriteQueue, HOLD_BY_SERVICE);
  } else {
    // A transmit purge ended this write. It completes cancelled, and the
    // queue is served after it as on the normal path: a write that arrived
    // while the purge waited for this completion would otherwise never
    // start. Its share of charsQueuedToWrite goes back through the advance
    // routine, so writes queued meanwhile keep theirs; the advance also
    // ends the discard, whichever holder finishes the write.
    *HoldBitsOf(port->currentWrite) &= ~(ULONG)(HOLD_BY_SERVICE);
    DropCurrentReference(port, NULL, cancelIrql, STATUS_CANCELLED, &port->currentWrite,
                         &port->writeQueue, NULL, &port->WriteTotalTimer, ServeWriteQueue,
                         AdvanceWriteQueue, HOLD_BY_CANCEL);
  }
  CountedDpcDone(port);
}

VOID WriteTotalTimeoutDpcRoutine(PKDPC dpc, PVOID deferredContext, PVOID systemArgument1,
                                 PVOID systemArgument2) {
  UNREFERENCED_PARAMETER(dpc);
  UNREFERENCED_PARAMETER(systemArgument1);
  UNREFERENCED_PARAMETER(systemArgument2);
  PortExtension* port = (PortExtension*)deferredContext;
  KIRQL cancelIrql;
  IoAcquireCancelSpinLock(&cancelIrql);
  DropCurrentReference(port, TakeWriteFromTransmitPath, cancelIrql, STATUS_TIMEOUT,
                       &port->currentWrite, &port->writeQueue, NULL, &port->WriteTotalTimer,
                       ServeWriteQueue, AdvanceWriteQueue, HOLD_BY_TOTAL_TIMER);
  CountedDpcDone(port);
}

// ---------------------------------------------------------------------------
// Dispatch.

NTSTATUS DispatchWrite(PDEVICE_OBJECT deviceObject, PIRP irp) {
  DRIVER_ASSERT(KeGetCurrentIrql() <= APC_LEVEL);
  PortExtension* port = (PortExtension*)deviceObject->DeviceExtension;

  // Read without a lock: a write that misses a purge beginning is served as
  // one that came just before it (a transmit abort finds it in the queue,
  // which both change under the cancel spin lock).
  if (DRIVER_BENIGN_RACE(port->purgeInProgress)) {
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_CANCELLED;
  }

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
  if (irp->AssociatedIrp.SystemBuffer != NULL && stack->Parameters.Write.Length != 0) {
    return EnqueueOrStart(port, irp, &port->writeQueue, &port->currentWrite, ServeWriteQueue);
  }
  irp->IoStatus.Status = STATUS_SUCCESS;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  ReleaseRequest(port);
  return STATUS_SUCCESS;
}

NTSTATUS DispatchFlush(PDEVICE_OBJECT deviceObject, PIRP irp) {
  DRIVER_ASSERT(KeGetCurrentIrql() <= APC_LEVEL);
  PortExtension* port = (PortExtension*)deviceObject->DeviceExtension;

  irp->IoStatus.Information = 0;
  // A flush is counted directly, without the admission check; the requests
  // beside it are admitted as usual meanwhile.
  InterlockedIncrement(&port->outstandingRequests);

  NTSTATUS status = RefuseIfErrorAbort(deviceObject, irp);
  if (status != STATUS_CANCELLED) {
    status = EnqueueOrStart(port, irp, &port->writeQueue, &port->currentWrite, ServeFlush);
  }
  return status;
}
