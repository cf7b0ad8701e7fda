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

// Synchronisation step that ends the counting of the XOFF counter when a
// new write-queue request preempts it. Caller holds the cancel spin lock.
// FIXME: belongs to the XOFF counter, which is not built yet; until then no
// request ever becomes currentXoffCounter and this step is never reached.
static VOID StopXoffCountingForWrite(PortExtension* port) {
  KeAcquireSpinLockAtDpcLevel(&port->portLock);
  port->xoffCounterRemaining = 0;
  *HoldBitsOf(port->currentXoffCounter) &= ~(ULONG)(HOLD_BY_SERVICE);
  KeReleaseSpinLockFromDpcLevel(&port->portLock);
}

// The closing steps of a write ended by a transmit purge: the purge may go
// on, and the next write must not be discarded.
static VOID FinishTransmitDiscard(PortExtension* port) {
  VirtualUart* uart = port->virtualUart;
  if (uart->txDiscard) {
    uart->txDiscard = 0;
    KeSetEvent(&uart->txDiscardDoneEvent, IO_NO_INCREMENT, FALSE);
  }
}

// Advance routine of the write that a transmit purge ended: the discard is
// over before the next write is handed to the transmit path, so that its
// bytes are not thrown away, and the queue is served as on every other path.
static VOID AdvanceAfterTransmitDiscard(PIRP* currentSlot, PLIST_ENTRY queue, PIRP* newCurrent,
                                        BOOLEAN completeCurrent, PortExtension* port) {
  FinishTransmitDiscard(port);
  AdvanceWriteQueue(currentSlot, queue, newCurrent, completeCurrent, port);
}

// ---------------------------------------------------------------------------
// Hand-over and take-back.

VOID HandWriteToTransmitPath(PortExtension* port) {
  PIRP irp = port->currentWrite;
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  PUCHAR buffer = (PUCHAR)irp->AssociatedIrp.SystemBuffer;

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

  // An immediate character already started the transmitter; otherwise an
  // empty holding register means nothing else will.
  if (!port->immediatePending && port->holdingRegisterEmpty) {
    KickTransmitter(port);
  }
  if (IS_TRANSMIT_TOGGLE(port)) {
    WriteModemControl(port, (UCHAR)(port->virtualUart->modemControl | MCR_RTS));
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

VOID CheckTransmitterEmpty(PortExtension* port) {
  if ((port->waitMask & SERIAL_EV_TXEMPTY) == 0 || !port->transmittedSinceWait ||
      port->immediatePending || port->currentWrite != NULL || !IsListEmpty(&port->writeQueue)) {
    return;
  }
  // The service routine reports events under portLock; taking it here too
  // keeps the history and the result slot consistent between the two.
  KeAcquireSpinLockAtDpcLevel(&port->portLock);
  port->eventHistory |= SERIAL_EV_TXEMPTY;
  if (port->waitResultLocation != NULL) {
    *port->waitResultLocation = port->eventHistory;
    port->waitResultLocation = NULL;
    port->eventHistory = 0;
    port->currentWait->IoStatus.Information = sizeof(ULONG);
    QueueCountedDpc(&port->WaitDoneDpc, port);
  }
  KeReleaseSpinLockFromDpcLevel(&port->portLock);
  DropRtsIfIdle(port);
}

// ---------------------------------------------------------------------------
// Advance and start routines.

VOID AdvanceWriteQueue(PIRP* currentSlot, PLIST_ENTRY queue, PIRP* newCurrent,
                       BOOLEAN completeCurrent, PortExtension* port) {
  for (;;) {
    PIRP current = *currentSlot;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(current);
    KIRQL cancelIrql;
    if (stack->MajorFunction == IRP_MJ_WRITE) {
      IoAcquireCancelSpinLock(&cancelIrql);
      port->charsQueuedToWrite -= stack->Parameters.Write.Length;
      IoReleaseCancelSpinLock(cancelIrql);
    } else if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL) {
      IoAcquireCancelSpinLock(&cancelIrql);
      port->charsQueuedToWrite -= 1;
      IoReleaseCancelSpinLock(cancelIrql);
      // FIXME: an XOFF-counter request whose XOFF character went out
      // (stored status STATUS_SUCCESS) is to become the counting
      // currentXoffCounter here instead of completing. The counter is not
      // built yet, so for now it completes with its stored status.
    }

    AdvanceQueue(currentSlot, queue, newCurrent, completeCurrent, port);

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
      DropCurrentReference(port, StopXoffCountingForWrite, cancelIrql, STATUS_SERIAL_MORE_WRITES,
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
    // routine, so writes queued meanwhile keep theirs.
    *HoldBitsOf(port->currentWrite) &= ~(ULONG)(HOLD_BY_SERVICE);
    DropCurrentReference(port, NULL, cancelIrql, STATUS_CANCELLED, &port->currentWrite,
                         &port->writeQueue, NULL, &port->WriteTotalTimer, ServeWriteQueue,
                         AdvanceAfterTransmitDiscard, HOLD_BY_CANCEL);
    // Another holder still has the write (it finishes it later); the
    // discard is done all the same.
    FinishTransmitDiscard(port);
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

  if (port->purgeInProgress) {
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
