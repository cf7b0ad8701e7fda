// Plug and Play dispatch: admission of requests, the stall queue, the drain,
// and the handling of each IRP_MJ_PNP minor function with the stop,
// surprise-removal and removal sequences.
//
// The driver is the function driver of the modem's USB interface. Every
// Plug and Play request goes on to lowerDevice except a query this driver
// refuses; start, capabilities and resource filtering come back up to be
// finished here after the lower drivers are done with them.
#include "pnp/admission.h"

#include "driver/driver.h"
#include "naming/naming.h"
#include "pnp/pnp.h"
#include "requests/requests.h"
#include "usb/notification.h"
#include "usb/usb_io.h"
#include "usb/virtual_uart.h"

// ---------------------------------------------------------------------------
// Helpers.

// stateFlagsLock is taken at DPC level when the caller is already there.
static KIRQL AcquireStateFlagsLock(PortExtension* port) {
  KIRQL irql = KeGetCurrentIrql();
  if (irql >= DISPATCH_LEVEL) {
    KeAcquireSpinLockAtDpcLevel(&port->stateFlagsLock);
  } else {
    KeAcquireSpinLock(&port->stateFlagsLock, &irql);
  }
  return irql;
}

static VOID ReleaseStateFlagsLock(PortExtension* port, KIRQL irql) {
  if (irql >= DISPATCH_LEVEL) {
    KeReleaseSpinLockFromDpcLevel(&port->stateFlagsLock);
  } else {
    KeReleaseSpinLock(&port->stateFlagsLock, irql);
  }
}

static BOOLEAN NotifyPipePresent(const PortExtension* port) {
  return port->virtualUart != NULL && port->virtualUart->notifyPipe.PipeHandle != NULL;
}

// Completes an admitted request with `status` and gives back its count.
static NTSTATUS CompleteAndRelease(PortExtension* port, PIRP irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  ReleaseRequest(port);
  return status;
}

// Passes the request down unchanged but for the status a step stored, and
// gives back its count.
static NTSTATUS PassDown(PortExtension* port, PIRP irp) {
  IoCopyCurrentIrpStackLocationToNext(irp);
  return ForwardAndRelease(port, port->lowerDevice, irp);
}

// Passes the request down and waits until the lower drivers are done with
// it; the request is then this driver's to complete. STATUS_SUCCESS when it
// came back, STATUS_INSUFFICIENT_RESOURCES when no event could be had (the
// request was not sent). PASSIVE_LEVEL.
static NTSTATUS PassDownAndWait(PortExtension* port, PIRP irp) {
  // Non-paged: the completion may signal it at DISPATCH_LEVEL.
  PKEVENT done = (PKEVENT)ExAllocatePoolWithTag(NonPagedPool, sizeof(KEVENT), POOL_TAG);
  if (done == NULL) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  KeInitializeEvent(done, SynchronizationEvent, FALSE);
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, SignalEventCompletion, done, TRUE, TRUE, TRUE);
  if (IoCallDriver(port->lowerDevice, irp) == STATUS_PENDING) {
    KeWaitForSingleObject(done, Executive, KernelMode, FALSE, NULL);
  }
  ExFreePoolWithTag(done, POOL_TAG);
  return STATUS_SUCCESS;
}

// The drain of stop, surprise removal and removal. Gives back the handler's
// own count and the base count, then waits until every admitted request,
// the notification transfer and any power-up request have given back
// theirs. With restoreBase the base count is taken again afterwards, so
// the device can drain once more later. PASSIVE_LEVEL.
static VOID DrainRequests(PortExtension* port, BOOLEAN restoreBase) {
  // The handler's own count can never be the last one: the base is held.
  InterlockedDecrement(&port->outstandingRequests);
  // A signal left over from a count that touched zero between two earlier
  // drains must not end this one early. Nothing can reach zero before the
  // base count goes, so clearing here loses no signal meant for this drain.
  KeClearEvent(&port->requestsDrained);
  if (InterlockedDecrement(&port->outstandingRequests) != 0) {
    KeWaitForSingleObject(&port->requestsDrained, Executive, KernelMode, FALSE, NULL);
  }
  if (restoreBase) {
    InterlockedIncrement(&port->outstandingRequests);
  }
}

// ---------------------------------------------------------------------------
// Admission.

VOID ReleaseRequest(PortExtension* port) {
  DRIVER_ASSERT(KeGetCurrentIrql() <= DISPATCH_LEVEL);
  if (InterlockedDecrement(&port->outstandingRequests) == 0) {
    KeSetEvent(&port->requestsDrained, IO_NO_INCREMENT, FALSE);
  }
}

NTSTATUS ForwardAndRelease(PortExtension* port, PDEVICE_OBJECT lowerDevice, PIRP irp) {
  NTSTATUS status = IoCallDriver(lowerDevice, irp);
  ReleaseRequest(port);
  return status;
}

VOID UpdateFlagsLocked(PortExtension* port, ULONG* flagWord, ULONG mask, BOOLEAN set) {
  DRIVER_ASSERT(KeGetCurrentIrql() <= DISPATCH_LEVEL);
  KIRQL irql = AcquireStateFlagsLock(port);
  if (set) {
    *flagWord |= mask;
  } else {
    *flagWord &= ~mask;
  }
  ReleaseStateFlagsLock(port, irql);
}

NTSTATUS AdmitRequest(PIRP irp, PortExtension* port) {
  DRIVER_ASSERT(KeGetCurrentIrql() <= DISPATCH_LEVEL);
  // Counted first: a stop or removal that sets its flag after this point
  // finds the count and waits for the request.
  InterlockedIncrement(&port->outstandingRequests);

  BOOLEAN isPnp = IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_PNP;
  KIRQL irql = AcquireStateFlagsLock(port);
  ULONG flags = port->pnpFlags;
  ReleaseStateFlagsLock(port, irql);
  if (flags == 0 || isPnp) {
    return STATUS_SUCCESS;
  }
  if (flags & (PNP_REMOVING | PNP_SURPRISE_REMOVED)) {
    irp->IoStatus.Status = STATUS_DELETE_PENDING;
    return STATUS_DELETE_PENDING;
  }

  // A stop is pending: park the request until the restart. It gives its
  // count back, so that the stop's drain does not wait for it.
  KIRQL cancelIrql;
  IoAcquireCancelSpinLock(&cancelIrql);
  if (port->requestsClosed) {
    // A removal came after the flags were read and may have cancelled the
    // parked requests already: parked now, this one would wait for good.
    IoReleaseCancelSpinLock(cancelIrql);
    irp->IoStatus.Status = STATUS_DELETE_PENDING;
    return STATUS_DELETE_PENDING;
  }
  if (irp->Cancel) {
    IoReleaseCancelSpinLock(cancelIrql);
    irp->IoStatus.Status = STATUS_CANCELLED;
    return STATUS_CANCELLED;
  }
  irp->IoStatus.Status = STATUS_PENDING;
  IoMarkIrpPending(irp);
  InsertTailList(&port->stallQueue, &irp->Tail.Overlay.ListEntry);
  IoSetCancelRoutine(irp, CancelStalledRequest);
  ReleaseRequest(port);
  IoReleaseCancelSpinLock(cancelIrql);
  return STATUS_PENDING;
}

VOID CancelStalledRequest(PDEVICE_OBJECT deviceObject, PIRP irp) {
  UNREFERENCED_PARAMETER(deviceObject);
  RemoveEntryList(&irp->Tail.Overlay.ListEntry);
  irp->IoStatus.Information = 0;
  irp->IoStatus.Status = STATUS_CANCELLED;
  IoReleaseCancelSpinLock(irp->CancelIrql);
  // A power request must free the way for the next one before it goes.
  if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_POWER) {
    PoStartNextPowerIrp(irp);
  }
  IoCompleteRequest(irp, IO_SERIAL_INCREMENT);
}

VOID ReplayStalledRequests(PortExtension* port) {
  DRIVER_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  KIRQL cancelIrql;
  IoAcquireCancelSpinLock(&cancelIrql);
  while (!IsListEmpty(&port->stallQueue)) {
    PLIST_ENTRY entry = RemoveHeadList(&port->stallQueue);
    PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
    if (IoSetCancelRoutine(irp, NULL) == NULL) {
      // Its cancellation has taken the cancel routine and waits for this
      // lock; the routine unlinks the entry again and completes the
      // request, so the entry must link to itself.
      InitializeListHead(&irp->Tail.Overlay.ListEntry);
      continue;
    }
    IoReleaseCancelSpinLock(cancelIrql);

    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    PDEVICE_OBJECT target = stack->DeviceObject != NULL ? stack->DeviceObject : port->deviceObject;
    PDRIVER_DISPATCH dispatch = target->DriverObject->MajorFunction[stack->MajorFunction];
    (void)dispatch(target, irp);

    IoAcquireCancelSpinLock(&cancelIrql);
  }
  IoReleaseCancelSpinLock(cancelIrql);
}

NTSTATUS SignalEventCompletion(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context) {
  UNREFERENCED_PARAMETER(deviceObject);
  UNREFERENCED_PARAMETER(irp);
  KeSetEvent((PKEVENT)context, IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// ---------------------------------------------------------------------------
// Minor functions. Each is entered with the request admitted (one count held)
// and returns what DispatchPnp returns.

static NTSTATUS HandleQueryStop(PortExtension* port, PIRP irp) {
  if (port->pnpState != PNP_STATE_STARTED) {
    return PassDown(port, irp);
  }
  // Held across the test and the change, so that an open cannot slip in
  // between (OpenPort takes it around its admission).
  ExAcquireFastMutex(&port->openMutex);
  if (port->portOpen) {
    ExReleaseFastMutex(&port->openMutex);
    return CompleteAndRelease(port, irp, STATUS_DEVICE_BUSY);
  }
  port->pnpState = PNP_STATE_STOP_PENDING;
  UpdateFlagsLocked(port, &port->pnpFlags, PNP_STOP_PENDING, TRUE);
  ExReleaseFastMutex(&port->openMutex);
  irp->IoStatus.Status = STATUS_SUCCESS;
  return PassDown(port, irp);
}

// A stop called off (by this stack or another device's veto of a
// rebalance): the port carries on, and what was held since the query-stop is
// dispatched again now, or it would wait for a restart that is not coming.
static NTSTATUS HandleCancelStop(PortExtension* port, PIRP irp) {
  if (port->pnpState == PNP_STATE_STOP_PENDING) {
    port->pnpState = PNP_STATE_STARTED;
    UpdateFlagsLocked(port, &port->pnpFlags, PNP_STOP_PENDING, FALSE);
    ReplayStalledRequests(port);
  }
  irp->IoStatus.Status = STATUS_SUCCESS;
  return PassDown(port, irp);
}

static NTSTATUS HandleQueryRemove(PortExtension* port, PIRP irp) {
  ExAcquireFastMutex(&port->openMutex);
  if (port->portOpen) {
    ExReleaseFastMutex(&port->openMutex);
    return CompleteAndRelease(port, irp, STATUS_DEVICE_BUSY);
  }
  // Kept for a cancel-remove; a second query before it keeps the first
  // state, not "remove pending".
  if (port->pnpState != PNP_STATE_REMOVE_PENDING) {
    port->stateBeforeRemoveQuery = port->pnpState;
  }
  port->pnpState = PNP_STATE_REMOVE_PENDING;
  UpdateFlagsLocked(port, &port->pnpFlags, PNP_REMOVING, TRUE);
  ExReleaseFastMutex(&port->openMutex);
  irp->IoStatus.Status = STATUS_SUCCESS;
  return PassDown(port, irp);
}

// The device goes back to the state it had before the query: one that never
// started (or was stopped) must not open as if it had, and one whose
// restart failed keeps refusing requests. A cancel-remove without a granted
// query changes nothing.
static NTSTATUS HandleCancelRemove(PortExtension* port, PIRP irp) {
  if (port->pnpState == PNP_STATE_REMOVE_PENDING) {
    port->pnpState = port->stateBeforeRemoveQuery;
    if (port->pnpState != PNP_STATE_RESTARTING) {
      UpdateFlagsLocked(port, &port->pnpFlags, PNP_REMOVING, FALSE);
    }
  }
  irp->IoStatus.Status = STATUS_SUCCESS;
  return PassDown(port, irp);
}

static NTSTATUS HandleStop(PortExtension* port, PIRP irp) {
  // Power-up work under way finishes first, and none restarts a loop after
  // the abort below.
  ForbidUsbRestart(port);
  // 1. The notification loop holds a count; it has to end before the drain.
  LONG state = port->pnpState;
  if ((state == PNP_STATE_STOP_PENDING || state == PNP_STATE_STARTED) && NotifyPipePresent(port)) {
    StopNotificationLoop(port);
  }
  // 2. From here requests are admitted again; parked ones stay parked until
  // the restart replays them or a removal cancels them.
  UpdateFlagsLocked(port, &port->startFlags, START_STOPPED, TRUE);
  UpdateFlagsLocked(port, &port->pnpFlags, PNP_STOP_PENDING, FALSE);
  port->pnpState = PNP_STATE_STOPPED;
  // 3.
  if (port->remoteWakeCapable) {
    CancelWaitWake(port);
  }
  // 4. The handler's own count goes with the drain.
  DrainRequests(port, TRUE);
  // 5.
  if (port->startFlags & START_COMPLETED) {
    CancelPortDeferredWork(port);
  }
  // 6.
  irp->IoStatus.Status = STATUS_SUCCESS;
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(port->lowerDevice, irp);
}

static NTSTATUS HandleSurpriseRemoval(PDEVICE_OBJECT deviceObject, PortExtension* port, PIRP irp) {
  // 1. Non-PnP requests are refused from now on, those admitted just before
  // are not queued any more, and power-up work restarts no USB loop.
  UpdateFlagsLocked(port, &port->pnpFlags, PNP_SURPRISE_REMOVED, TRUE);
  CloseRequestQueues(port);
  ForbidUsbRestart(port);
  // 2. A started port may be open: its threads and bulk transfers stop. The
  // notification loop runs in every state between a start and a stop; its
  // count has to come back before the drain, and a device that was removed
  // between a query and the stop or removal that follows it still has one.
  LONG state = port->pnpState;
  if (state == PNP_STATE_STARTED) {
    StopUsbIo(port);
  }
  if ((state == PNP_STATE_STARTED || state == PNP_STATE_STOP_PENDING ||
       state == PNP_STATE_REMOVE_PENDING) &&
      NotifyPipePresent(port) && port->virtualUart->notifyActive) {
    StopNotificationLoop(port);
  }
  // 3. Queued, current and parked requests.
  CancelAllRequests(deviceObject);
  // 4.
  if (port->remoteWakeCapable) {
    CancelWaitWake(port);
  }
  // 5.
  DrainRequests(port, TRUE);
  // 6. The names go now; the removal that follows finds nothing left to do.
  WithdrawExternalNames(deviceObject);
  // 7.
  irp->IoStatus.Status = STATUS_SUCCESS;
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(port->lowerDevice, irp);
}

static NTSTATUS HandleRemove(PDEVICE_OBJECT deviceObject, PortExtension* port, PIRP irp) {
  // 1. What is needed after the extension is gone.
  UCHAR index = port->virtualUart != NULL ? port->virtualUart->deviceIndex : 0;
  BOOLEAN haveIndex = port->virtualUart != NULL;
  PDEVICE_OBJECT lower = port->lowerDevice;
  // 2. Nothing is queued and power-up work restarts no USB loop from here
  // on.
  UpdateFlagsLocked(port, &port->pnpFlags, PNP_REMOVING, TRUE);
  CloseRequestQueues(port);
  ForbidUsbRestart(port);
  // 3.
  LONG state = port->pnpState;
  if (state == PNP_STATE_REMOVE_PENDING || state == PNP_STATE_STARTED) {
    StopUsbIo(port);
    if (NotifyPipePresent(port)) {
      StopNotificationLoop(port);
    }
  }
  // 4.
  CancelAllRequests(deviceObject);
  // 5.
  if (port->remoteWakeCapable) {
    CancelWaitWake(port);
  }
  // 6. For good: nothing is admitted any more.
  DrainRequests(port, FALSE);
  // 7. and 8. The withdrawal takes down the deferred work that is still
  // queued or armed; a deferred routine already running (on another
  // processor) still uses the extension and the VirtualUart, so the device
  // goes only once the last one has given its count back.
  WithdrawExternalNames(deviceObject);
  DrainCountedDpcs(port);
  // The UART's timer DPCs (transmit pacing, receive start) and DpcDrainDpc
  // are not counted: one whose timer fired just before USB I/O stopped may
  // still be queued, or running on another processor, and it reads the
  // UART. Nothing queues them again once USB I/O has stopped.
  KeFlushQueuedDpcs();
  (void)DeletePortDevice(deviceObject);
  port = NULL;  // gone with the device object
  // 9. The highest index in use is given back so the next device reuses it.
  driverGlobals.deviceCount = (UCHAR)(driverGlobals.deviceCount - 1);
  if (haveIndex && index == (UCHAR)(driverGlobals.nextDeviceIndex - 1)) {
    driverGlobals.nextDeviceIndex = (UCHAR)(driverGlobals.nextDeviceIndex - 1);
  }
  // 10. No count to give back: it went with the extension.
  irp->IoStatus.Status = STATUS_SUCCESS;
  IoCopyCurrentIrpStackLocationToNext(irp);
  return IoCallDriver(lower, irp);
}

static NTSTATUS HandleQueryCapabilities(PortExtension* port, PIRP irp) {
  if (PassDownAndWait(port, irp) != STATUS_SUCCESS) {
    return CompleteAndRelease(port, irp, STATUS_INSUFFICIENT_RESOURCES);
  }
  PDEVICE_CAPABILITIES caps =
      IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceCapabilities.Capabilities;
  if (caps != NULL) {
    // The modem is a USB device: it can go away at any time, and the
    // system need not warn the user when it does.
    caps->Removable = 1;
    caps->SurpriseRemovalOK = 1;
    port->systemToDevice[0] = PowerDeviceUnspecified;
    port->systemToDevice[1] = PowerDeviceD0;
    for (ULONG s = PowerSystemSleeping1; s <= PowerSystemShutdown; s++) {
      port->systemToDevice[s] = caps->DeviceState[s];
    }
    port->systemWake = caps->SystemWake;
    port->deviceWake = caps->DeviceWake;
  }
  NTSTATUS status = irp->IoStatus.Status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  ReleaseRequest(port);
  return status;
}

static NTSTATUS HandleFilterResources(PortExtension* port, PIRP irp) {
  if (PassDownAndWait(port, irp) != STATUS_SUCCESS) {
    return CompleteAndRelease(port, irp, STATUS_INSUFFICIENT_RESOURCES);
  }
  if (irp->IoStatus.Information == 0) {
    PIO_RESOURCE_REQUIREMENTS_LIST list =
        IoGetCurrentIrpStackLocation(irp)
            ->Parameters.FilterResourceRequirements.IoResourceRequirementList;
    if (list != NULL) {
      // Nobody below changed the requirements: the original list stands.
      irp->IoStatus.Information = (ULONG_PTR)list;
      irp->IoStatus.Status = STATUS_SUCCESS;
    }
  } else {
    irp->IoStatus.Status = STATUS_SUCCESS;
  }
  NTSTATUS status = irp->IoStatus.Status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  ReleaseRequest(port);
  return status;
}

// ---------------------------------------------------------------------------
// The dispatch routine.

NTSTATUS DispatchPnp(PDEVICE_OBJECT deviceObject, PIRP irp) {
  DRIVER_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  PortExtension* port = (PortExtension*)deviceObject->DeviceExtension;

  NTSTATUS status = AdmitRequest(irp, port);
  if (status != STATUS_SUCCESS) {
    // Not reached today (Plug and Play requests pass every flag), but the
    // convention holds for every dispatch routine alike.
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    ReleaseRequest(port);
    return status;
  }

  switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_START_DEVICE:
      port->deviceAwake = 1;
      status = StartDevice(deviceObject, irp);
      return CompleteAndRelease(port, irp, status);
    case IRP_MN_QUERY_STOP_DEVICE:
      return HandleQueryStop(port, irp);
    case IRP_MN_CANCEL_STOP_DEVICE:
      return HandleCancelStop(port, irp);
    case IRP_MN_STOP_DEVICE:
      return HandleStop(port, irp);
    case IRP_MN_QUERY_REMOVE_DEVICE:
      return HandleQueryRemove(port, irp);
    case IRP_MN_CANCEL_REMOVE_DEVICE:
      return HandleCancelRemove(port, irp);
    case IRP_MN_SURPRISE_REMOVAL:
      return HandleSurpriseRemoval(deviceObject, port, irp);
    case IRP_MN_REMOVE_DEVICE:
      return HandleRemove(deviceObject, port, irp);
    case IRP_MN_QUERY_CAPABILITIES:
      return HandleQueryCapabilities(port, irp);
    case IRP_MN_FILTER_RESOURCE_REQUIREMENTS:
      return HandleFilterResources(port, irp);
    default:
      return PassDown(port, irp);
  }
}
