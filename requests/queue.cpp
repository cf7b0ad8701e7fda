// Request queues, the hold-bit completion protocol, cancellation, and
// counted deferred work.
#include "requests/requests.h"

#include "driver/driver.h"
#include "pnp/admission.h"
#include "serial/port_state.h"

// ---------------------------------------------------------------------------
// Helpers.

static PIO_STACK_LOCATION Location(PIRP irp) { return IoGetCurrentIrpStackLocation(irp); }

static BOOLEAN IsDeviceControl(PIRP irp, ULONG code) {
  PIO_STACK_LOCATION sp = Location(irp);
  return sp->MajorFunction == IRP_MJ_DEVICE_CONTROL &&
         sp->Parameters.DeviceIoControl.IoControlCode == code;
}

// What the request adds to charsQueuedToWrite while it waits to be sent.
static ULONG WriteShareOf(PIRP irp) {
  PIO_STACK_LOCATION sp = Location(irp);
  if (sp->MajorFunction == IRP_MJ_WRITE) {
    return sp->Parameters.Write.Length;
  }
  if (IsDeviceControl(irp, IOCTL_SERIAL_IMMEDIATE_CHAR) ||
      IsDeviceControl(irp, IOCTL_SERIAL_XOFF_COUNTER)) {
    return 1;
  }
  return 0;
}

// A read-buffer enlargement that never reaches its engine gives back the
// buffer the device-control path allocated for it. Takes the pointer out
// of the request; the caller frees what it returns (any IRQL up to
// DISPATCH_LEVEL, non-paged pool).
static PVOID TakeQueueSizeBuffer(PIRP irp) {
  if (!IsDeviceControl(irp, IOCTL_SERIAL_SET_QUEUE_SIZE)) {
    return NULL;
  }
  PIO_STACK_LOCATION sp = Location(irp);
  PVOID buffer = sp->Parameters.DeviceIoControl.Type3InputBuffer;
  sp->Parameters.DeviceIoControl.Type3InputBuffer = NULL;
  return buffer;
}

static VOID FreeQueueSizeBuffer(PVOID buffer) {
  if (buffer != NULL) {
    ExFreePoolWithTag(buffer, POOL_TAG);
  }
}

// Unlinks a queued request and leaves its entry linked to itself, so that a
// cancel routine's own unlink of an already removed entry changes nothing.
static VOID UnlinkQueued(PIRP irp) {
  RemoveEntryList(&irp->Tail.Overlay.ListEntry);
  InitializeListHead(&irp->Tail.Overlay.ListEntry);
}

static PIRP IrpOfEntry(PLIST_ENTRY entry) {
  return CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
}

// Cancels the requests of `queue`, newest first, each through its cancel
// routine. Entered with the cancel spin lock held (taken at *irql) and
// returns with it held again (the IRQL saved by the last acquisition in
// *irql).
static VOID CancelQueuedNewestFirst(PDEVICE_OBJECT deviceObject, PLIST_ENTRY queue, KIRQL* irql) {
  while (!IsListEmpty(queue)) {
    PIRP irp = IrpOfEntry(RemoveTailList(queue));
    InitializeListHead(&irp->Tail.Overlay.ListEntry);
    irp->CancelIrql = *irql;
    irp->Cancel = TRUE;
    PDRIVER_CANCEL routine = IoSetCancelRoutine(irp, NULL);
    // Every queued request has its cancel routine while the lock is held:
    // only a holder of the lock takes it away.
    DRIVER_ASSERT(routine != NULL);
    if (routine != NULL) {
      routine(deviceObject, irp);  // releases the lock at CancelIrql
    } else {
      IoReleaseCancelSpinLock(*irql);
    }
    IoAcquireCancelSpinLock(irql);
  }
}

// Cancels the request in a current slot. Entered with the cancel spin lock
// held (taken at irql); releases it. Without a cancel routine, the Cancel
// flag is all: the request's engine finishes it at its next check.
static VOID CancelCurrent(PDEVICE_OBJECT deviceObject, PIRP* currentSlot, KIRQL irql) {
  PIRP irp = *currentSlot;
  if (irp == NULL) {
    IoReleaseCancelSpinLock(irql);
    return;
  }
  irp->Cancel = TRUE;
  PDRIVER_CANCEL routine = IoSetCancelRoutine(irp, NULL);
  if (routine == NULL) {
    IoReleaseCancelSpinLock(irql);
    return;
  }
  irp->CancelIrql = irql;
  routine(deviceObject, irp);
}

// ---------------------------------------------------------------------------
// Requests.

NTSTATUS RefuseIfErrorAbort(PDEVICE_OBJECT deviceObject, PIRP irp) {
  PortExtension* port = (PortExtension*)deviceObject->DeviceExtension;
  // The service routine records errors under portLock.
  KIRQL irql = AcquirePortLock(port);
  const BOOLEAN aborting =
      (port->handflow.ControlHandShake & SERIAL_ERROR_ABORT) != 0 && port->commErrors != 0;
  ReleasePortLock(port, irql);
  if (!aborting) {
    return STATUS_SUCCESS;
  }
  // Reading the errors is the one way out of the abort.
  if (IsDeviceControl(irp, IOCTL_SERIAL_GET_COMMSTATUS)) {
    return STATUS_SUCCESS;
  }
  irp->IoStatus.Information = 0;
  irp->IoStatus.Status = STATUS_CANCELLED;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  ReleaseRequest(port);
  return STATUS_CANCELLED;
}

BOOLEAN AdmitAndCheckErrorAbort(PDEVICE_OBJECT deviceObject, PIRP irp, NTSTATUS* status) {
  PortExtension* port = (PortExtension*)deviceObject->DeviceExtension;
  *status = AdmitRequest(irp, port);
  if (*status == STATUS_PENDING) {
    return FALSE;  // held until the device is started again
  }
  if (*status != STATUS_SUCCESS) {
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    ReleaseRequest(port);
    return FALSE;
  }
  *status = RefuseIfErrorAbort(deviceObject, irp);
  return *status != STATUS_CANCELLED;
}

NTSTATUS CompleteAdmittedRequest(PortExtension* port, PIRP irp, NTSTATUS status) {
  if (NT_ERROR(status)) {
    irp->IoStatus.Information = 0;
  }
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  ReleaseRequest(port);
  return status;
}

// Completes an admitted request that never reached its queue with `status`
// and gives back its count. No lock held.
static NTSTATUS RefuseUnqueued(PortExtension* port, PIRP irp, NTSTATUS status) {
  FreeQueueSizeBuffer(TakeQueueSizeBuffer(irp));
  irp->IoStatus.Information = 0;
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  ReleaseRequest(port);
  return status;
}

NTSTATUS EnqueueOrStart(PortExtension* port, PIRP irp, PLIST_ENTRY queue, PIRP* currentSlot,
                        PSERIAL_START_ROUTINE start) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  if (port->requestsClosed) {
    // Admitted before the removal began, here after its cancel: neither
    // queued nor started, since nothing would end it.
    IoReleaseCancelSpinLock(irql);
    return RefuseUnqueued(port, irp, STATUS_DELETE_PENDING);
  }
  ULONG share = WriteShareOf(irp);
  port->charsQueuedToWrite += share;

  if (IsListEmpty(queue) && *currentSlot == NULL) {
    // Idle: the start routine checks Cancel itself.
    *currentSlot = irp;
    IoReleaseCancelSpinLock(irql);
    return start(port);
  }

  if (irp->Cancel) {
    port->charsQueuedToWrite -= share;
    IoReleaseCancelSpinLock(irql);
    return RefuseUnqueued(port, irp, STATUS_CANCELLED);
  }

  irp->IoStatus.Status = STATUS_PENDING;
  IoMarkIrpPending(irp);
  InsertTailList(queue, &irp->Tail.Overlay.ListEntry);
  IoSetCancelRoutine(irp, CancelWaitingRequest);
  IoReleaseCancelSpinLock(irql);
  return STATUS_PENDING;
}

VOID CancelWaitingRequest(PDEVICE_OBJECT deviceObject, PIRP irp) {
  PortExtension* port = (PortExtension*)deviceObject->DeviceExtension;
  irp->IoStatus.Information = 0;
  irp->IoStatus.Status = STATUS_CANCELLED;
  UnlinkQueued(irp);
  port->charsQueuedToWrite -= WriteShareOf(irp);
  PVOID buffer = TakeQueueSizeBuffer(irp);
  IoReleaseCancelSpinLock(irp->CancelIrql);

  FreeQueueSizeBuffer(buffer);
  IoCompleteRequest(irp, IO_SERIAL_INCREMENT);
  ReleaseRequest(port);
}

VOID AdvanceQueueLocked(PIRP* currentSlot, PLIST_ENTRY queue, PIRP* newCurrent,
                        BOOLEAN completeCurrent, PortExtension* port, KIRQL cancelIrql) {
  PIRP old = *currentSlot;
  if (IsListEmpty(queue)) {
    *currentSlot = NULL;
  } else {
    PIRP next = IrpOfEntry(RemoveHeadList(queue));
    InitializeListHead(&next->Tail.Overlay.ListEntry);
    *currentSlot = next;
    IoSetCancelRoutine(next, NULL);
  }
  *newCurrent = *currentSlot;
  IoReleaseCancelSpinLock(cancelIrql);

  if (completeCurrent && old != NULL) {
    IoCompleteRequest(old, IO_SERIAL_INCREMENT);
    ReleaseRequest(port);
  }
}

VOID AdvanceQueue(PIRP* currentSlot, PLIST_ENTRY queue, PIRP* newCurrent, BOOLEAN completeCurrent,
                  PortExtension* port) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  AdvanceQueueLocked(currentSlot, queue, newCurrent, completeCurrent, port, irql);
}

VOID DropCurrentReference(PortExtension* port, PSERIAL_SYNC_STEP syncStep, KIRQL cancelIrql,
                          NTSTATUS status, PIRP* currentSlot, PLIST_ENTRY queue,
                          PKTIMER intervalTimer, PKTIMER totalTimer, PSERIAL_START_ROUTINE start,
                          PSERIAL_ADVANCE_ROUTINE advance, ULONG holdBit) {
  PIRP irp = *currentSlot;
  DRIVER_ASSERT(irp != NULL);
  if (irp == NULL) {
    IoReleaseCancelSpinLock(cancelIrql);
    return;
  }
  ULONG* holdBits = HoldBitsOf(irp);
  *holdBits &= ~holdBit;

  if (syncStep != NULL) {
    syncStep(port);
  }
  // The request is being finished: whoever still holds it through a cancel
  // routine or an armed timer lets go here, unless the timer has already
  // fired (its DPC then drops its own bit). A caller that drops a timer's
  // bit is that timer's DPC: the timer has fired and is left alone. A
  // cancel would only report it expired, and a kernel may wait in
  // KeCancelTimer for the timer's DPC to return, which from inside that DPC
  // never happens.
  if (IoSetCancelRoutine(irp, NULL) != NULL) {
    *holdBits &= ~HOLD_BY_CANCEL;
  }
  if (intervalTimer != NULL && holdBit != HOLD_BY_INTERVAL_TIMER &&
      CancelCountedTimer(intervalTimer, port)) {
    *holdBits &= ~HOLD_BY_INTERVAL_TIMER;
  }
  if (totalTimer != NULL && holdBit != HOLD_BY_TOTAL_TIMER &&
      CancelCountedTimer(totalTimer, port)) {
    *holdBits &= ~HOLD_BY_TOTAL_TIMER;
  }
  if (*holdBits != 0) {
    IoReleaseCancelSpinLock(cancelIrql);
    return;
  }

  irp->IoStatus.Status = status;
  if (status == STATUS_CANCELLED) {
    irp->IoStatus.Information = 0;
  }
  if (advance != NULL) {
    IoReleaseCancelSpinLock(cancelIrql);
    PIRP next = NULL;
    advance(currentSlot, queue, &next, TRUE, port);
    if (next != NULL && start != NULL) {
      start(port);
    }
    return;
  }
  *currentSlot = NULL;
  IoReleaseCancelSpinLock(cancelIrql);
  IoCompleteRequest(irp, IO_SERIAL_INCREMENT);
  ReleaseRequest(port);
}

VOID CancelQueueAndCurrent(PDEVICE_OBJECT deviceObject, PLIST_ENTRY queue, PIRP* currentSlot,
                           BOOLEAN abortWriteInPlace) {
  PortExtension* port = (PortExtension*)deviceObject->DeviceExtension;
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  CancelQueuedNewestFirst(deviceObject, queue, &irql);

  if (abortWriteInPlace && *currentSlot != NULL) {
    // The current write stays current and is ended as discarded. The flag
    // is set while the lock keeps the write current: the write engine
    // clears it under the same lock when the write leaves the slot, before
    // the next one is handed over, so it never outlives the write it was
    // set for.
    if (port->virtualUart != NULL) {
      __atomic_store_n(&port->virtualUart->txDiscard, (UCHAR)TRUE, __ATOMIC_SEQ_CST);
    }
    IoReleaseCancelSpinLock(irql);
    return;
  }
  CancelCurrent(deviceObject, currentSlot, irql);
}

VOID CloseRequestQueues(PortExtension* port) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  port->requestsClosed = TRUE;
  IoReleaseCancelSpinLock(irql);
}

VOID CancelAllRequests(PDEVICE_OBJECT deviceObject) {
  PortExtension* port = (PortExtension*)deviceObject->DeviceExtension;
  CancelQueueAndCurrent(deviceObject, &port->writeQueue, &port->currentWrite, FALSE);
  CancelQueueAndCurrent(deviceObject, &port->readQueue, &port->currentRead, FALSE);
  CancelQueueAndCurrent(deviceObject, &port->purgeQueue, &port->currentPurge, FALSE);
  CancelQueueAndCurrent(deviceObject, &port->maskQueue, &port->currentMask, FALSE);

  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  CancelCurrent(deviceObject, &port->currentWait, irql);

  // The immediate character and the XOFF counter too: without time-outs
  // either may wait for good (a character held by flow control, a count
  // the other side never completes), and the close that follows cleanup,
  // like the drain of a removal, waits for every request of the port.
  IoAcquireCancelSpinLock(&irql);
  CancelCurrent(deviceObject, &port->currentImmediate, irql);
  IoAcquireCancelSpinLock(&irql);
  CancelCurrent(deviceObject, &port->currentXoffCounter, irql);

  IoAcquireCancelSpinLock(&irql);
  CancelQueuedNewestFirst(deviceObject, &port->stallQueue, &irql);
  IoReleaseCancelSpinLock(irql);
}

// ---------------------------------------------------------------------------
// Counted deferred work.

BOOLEAN QueueCountedDpc(PKDPC dpc, PortExtension* port) {
  // A DPC without a routine was never initialised (no start has run);
  // queuing it would run nothing at best.
  DRIVER_ASSERT(dpc->DeferredRoutine != NULL);
  if (dpc->DeferredRoutine == NULL) {
    return FALSE;
  }
  InterlockedIncrement(&port->pendingDpcCount);
  KIRQL oldIrql = DISPATCH_LEVEL;
  BOOLEAN raised = FALSE;
  if (KeGetCurrentIrql() < DISPATCH_LEVEL) {
    KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
    raised = TRUE;
  }
  BOOLEAN inserted = KeInsertQueueDpc(dpc, NULL, NULL);
  if (raised) {
    KeLowerIrql(oldIrql);
  }
  if (!inserted) {
    // Already queued: its one run answers both requests.
    CountedDpcDone(port);
  }
  return inserted;
}

PKDPC TimerDpcOf(PortExtension* port, PKTIMER timer) {
  if (timer == &port->ReadTotalTimer) return &port->ReadTotalTimeoutDpc;
  if (timer == &port->ReadIntervalTimer) return &port->ReadIntervalTimeoutDpc;
  if (timer == &port->WriteTotalTimer) return &port->WriteTotalTimeoutDpc;
  if (timer == &port->ImmediateTotalTimer) return &port->ImmediateTimeoutDpc;
  if (timer == &port->XoffCounterTimer) return &port->XoffCounterTimeoutDpc;
  if (timer == &port->RtsDropTimer) return &port->RtsDropDpc;
  return NULL;
}

BOOLEAN ArmCountedTimer(PortExtension* port, PKTIMER timer, LONGLONG dueTime) {
  PKDPC dpc = TimerDpcOf(port, timer);
  DRIVER_ASSERT(dpc != NULL && dpc->DeferredRoutine != NULL);
  if (dpc == NULL || dpc->DeferredRoutine == NULL) {
    return FALSE;
  }
  InterlockedIncrement(&port->pendingDpcCount);
  LARGE_INTEGER due;
  due.QuadPart = dueTime;
  BOOLEAN wasArmed = KeSetTimer(timer, due, dpc);
  if (wasArmed) {
    // The earlier arming's count stands for this one. It is still in the
    // count, so this never brings it to zero.
    InterlockedDecrement(&port->pendingDpcCount);
  }
  return wasArmed;
}

BOOLEAN CancelCountedTimer(PKTIMER timer, PortExtension* port) {
  BOOLEAN wasArmed = KeCancelTimer(timer);
  if (wasArmed) {
    CountedDpcDone(port);
  }
  return wasArmed;
}

VOID CountedDpcDone(PortExtension* port) {
  if (InterlockedDecrement(&port->pendingDpcCount) == 0) {
    KeSetEvent(&port->pendingDpcDrainEvent, IO_NO_INCREMENT, FALSE);
  }
}

VOID DrainCountedDpcs(PortExtension* port) {
  DRIVER_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  if (InterlockedDecrement(&port->pendingDpcCount) != 0) {
    KeWaitForSingleObject(&port->pendingDpcDrainEvent, Executive, KernelMode, FALSE, NULL);
  }
  InterlockedIncrement(&port->pendingDpcCount);
}
