// The wait on an event mask: the mask queue's start routine, the wait's
// cancel routine and its done DPC.
#include "requests/wait.h"

#include "driver/driver.h"
#include "requests/requests.h"
#include "serial/isr.h"
#include "serial/port_state.h"

// ---------------------------------------------------------------------------
// Helpers.

static ULONG ControlCodeOf(PIRP irp) {
  return IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode;
}

// The dispatcher has checked that both requests carry at least one ULONG:
// the new mask of a set, the result slot of a wait.
static PULONG MaskWordOf(PIRP irp) { return (PULONG)irp->AssociatedIrp.SystemBuffer; }

// Gives the armed wait `events` as its result. Caller holds the cancel spin
// lock (currentWait stays put) and portLock (the service routine does not
// write through the pointer meanwhile). TRUE when a wait was armed; it
// keeps HOLD_BY_SERVICE for WaitDoneDpc or the caller to drop.
static BOOLEAN AnswerArmedWait(PortExtension* port, ULONG events) {
  if (port->waitResultLocation == NULL) {
    return FALSE;
  }
  *port->waitResultLocation = events;
  port->waitResultLocation = NULL;
  port->currentWait->IoStatus.Information = sizeof(ULONG);
  return TRUE;
}

// IOCTL_SERIAL_SET_WAIT_MASK. The armed wait is answered with an empty
// event mask; recorded events the new mask still selects stay for the next
// wait. The answer, the history and the mask change in one hold of
// portLock, so an event the service routine records at the same moment
// goes either to the old wait or to the history kept for the next one,
// never to both and never to neither (unless the new mask drops it).
// Caller holds the cancel spin lock.
static VOID SetWaitMask(PortExtension* port, ULONG newMask) {
  KIRQL irql = AcquirePortLock(port);
  BOOLEAN answered = AnswerArmedWait(port, 0);
  port->eventHistory &= newMask;
  port->waitMask = newMask;
  ReleasePortLock(port, irql);
  if (answered) {
    QueueCountedDpc(&port->WaitDoneDpc, port);
  }
}

// IOCTL_SERIAL_WAIT_ON_MASK: refused, or moved to currentWait, answered at
// once or armed. Caller holds the cancel spin lock; `first` says that the
// request is the one the dispatch routine returns for, which is marked
// pending here when it moves on. STATUS_PENDING when it moved to
// currentWait (it completes through WaitDoneDpc or its cancel routine);
// otherwise the status to complete it with.
static NTSTATUS StartWait(PortExtension* port, PIRP irp, BOOLEAN first) {
  if (port->waitMask == 0 || port->currentWait != NULL) {
    return STATUS_INVALID_PARAMETER;
  }
  if (irp->Cancel) {
    return STATUS_CANCELLED;
  }
  if (first) {
    IoMarkIrpPending(irp);
  }
  port->currentWait = irp;
  ResetHoldBits(irp);
  IoSetCancelRoutine(irp, WaitCancelRoutine);
  // The service hold comes before the result slot is published: the
  // buffer must outlive every write through waitResultLocation.
  *HoldBitsOf(irp) |= HOLD_BY_CANCEL | HOLD_BY_SERVICE;

  KIRQL irql = AcquirePortLock(port);
  BOOLEAN answered = FALSE;
  if (port->eventHistory != 0) {
    *MaskWordOf(irp) = port->eventHistory;
    port->eventHistory = 0;
    irp->IoStatus.Information = sizeof(ULONG);
    irp->IoStatus.Status = STATUS_SUCCESS;
    answered = TRUE;
  } else {
    port->transmittedSinceWait = 0;
    port->waitResultLocation = MaskWordOf(irp);
  }
  ReleasePortLock(port, irql);
  if (answered) {
    QueueCountedDpc(&port->WaitDoneDpc, port);
  }
  return STATUS_PENDING;
}

// ---------------------------------------------------------------------------
// Start routine.

NTSTATUS ServeMaskQueue(PortExtension* port) {
  NTSTATUS first = STATUS_SUCCESS;
  BOOLEAN haveFirst = FALSE;

  PIRP irp = port->currentMask;
  while (irp != NULL) {
    KIRQL cancelIrql;
    IoAcquireCancelSpinLock(&cancelIrql);
    NTSTATUS status;
    BOOLEAN completeIt = TRUE;
    if (ControlCodeOf(irp) == IOCTL_SERIAL_SET_WAIT_MASK) {
      SetWaitMask(port, *MaskWordOf(irp));
      status = STATUS_SUCCESS;
    } else {
      status = StartWait(port, irp, !haveFirst);
      // A wait that moved on belongs to currentWait now: the slot takes the
      // next request without completing it.
      completeIt = status != STATUS_PENDING;
    }
    if (completeIt) {
      irp->IoStatus.Status = status;
    }
    if (!haveFirst) {
      first = status;
      haveFirst = TRUE;
    }
    PIRP next = NULL;
    AdvanceQueueLocked(&port->currentMask, &port->maskQueue, &next, completeIt, port, cancelIrql);
    irp = next;
  }
  return first;
}

// ---------------------------------------------------------------------------
// Completion paths.

VOID DetachWaitResult(PortExtension* port) {
  KIRQL irql = AcquirePortLock(port);
  if (AnswerArmedWait(port, 0)) {
    *HoldBitsOf(port->currentWait) &= ~(ULONG)HOLD_BY_SERVICE;
  }
  ReleasePortLock(port, irql);
}

VOID WaitCancelRoutine(PDEVICE_OBJECT deviceObject, PIRP irp) {
  PortExtension* port = (PortExtension*)deviceObject->DeviceExtension;
  DropCurrentReference(port, DetachWaitResult, irp->CancelIrql, STATUS_CANCELLED,
                       &port->currentWait, NULL, NULL, NULL, NULL, NULL, HOLD_BY_CANCEL);
}

VOID WaitDoneDpcRoutine(PKDPC dpc, PVOID deferredContext, PVOID systemArgument1,
                        PVOID systemArgument2) {
  UNREFERENCED_PARAMETER(dpc);
  UNREFERENCED_PARAMETER(systemArgument1);
  UNREFERENCED_PARAMETER(systemArgument2);
  PortExtension* port = (PortExtension*)deferredContext;
  KIRQL cancelIrql;
  IoAcquireCancelSpinLock(&cancelIrql);
  // Every answer keeps the wait's service hold until this runs, so the
  // wait is still here.
  DRIVER_ASSERT(port->currentWait != NULL);
  if (port->currentWait != NULL) {
    DropCurrentReference(port, NULL, cancelIrql, STATUS_SUCCESS, &port->currentWait, NULL, NULL,
                         NULL, NULL, NULL, HOLD_BY_SERVICE);
  } else {
    IoReleaseCancelSpinLock(cancelIrql);
  }
  CountedDpcDone(port);
}
