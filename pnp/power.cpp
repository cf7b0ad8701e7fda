// Power management: IRP_MJ_POWER, wait-wake and the return to full power.
//
// The driver is the power policy owner of the modem unless the device key
// gives that up ("RelinquishPowerPolicy"): each system set-power request
// becomes a device set-power request for the stack, by the system-to-device
// map of the capabilities. Going to D1, D2 or D3 the notification loop and,
// while the port is open, the bulk receive loop are taken down before the
// request goes on; back in D0 the request goes down first and a work item
// restarts them once the lower drivers are powered, then shows the device
// the control lines drop and come back. When the device can wake the system
// and wake-up is wanted ("WakeOnRing" in the device key, or an application
// that enabled it with the internal enable-wake request), every system
// query-power asks for a wait-wake request, so that an incoming call wakes
// the machine; a wake that comes while the device is not in D0 asks for D0.
//
// What keeps the device while power work refers to it: the outstanding
// wait-wake request holds one count of outstandingRequests from the moment
// it is asked for until its callback has run, and a D0 request keeps the
// count it was admitted with until its completion, which hands it to the
// power-up work item (or gives it back when none can be queued). The work
// item gives it back as its last act. A stop or removal therefore drains
// only once none of them can touch the extension any more, and the I/O
// manager's reference on the device object keeps the image loaded until
// the work item routine has returned.
//
// powerLock makes the power-up work and a power-down of the USB loops take
// turns; a stop, surprise removal or removal takes it once to forbid the
// restart (usbRestartAllowed) before it aborts the loops itself, so a loop
// that power-up starts is either started before that abort, which then
// ends it, or not at all. The power-up work never starts a loop that runs:
// the notification loop only when notifyActive is clear, the receive loop
// through the restart protocol of rxTimer, whose one starter leaves a
// running loop alone.
#include "pnp/admission.h"

#include "driver/driver.h"
#include "usb/notification.h"
#include "usb/usb_io.h"
#include "usb/virtual_uart.h"

// ---------------------------------------------------------------------------
// Helpers.

static VOID AcquirePowerLock(PortExtension* port) {
  KeWaitForSingleObject(&port->powerLock, Executive, KernelMode, FALSE, NULL);
}

static VOID ReleasePowerLock(PortExtension* port) {
  KeSetEvent(&port->powerLock, IO_NO_INCREMENT, FALSE);
}

static POWER_STATE DeviceState(DEVICE_POWER_STATE state) {
  POWER_STATE power;
  power.DeviceState = state;
  return power;
}

// devicePowerState is written by the completion of a D0 request, which may
// run at DISPATCH_LEVEL on another processor while a restart work item or
// a wait-wake callback reads it, and two D0 requests may complete at once:
// every access is interlocked, so that each reader sees one whole state
// and exactly one power-up finds the device not yet in D0.
static LONG CurrentDevicePowerState(PortExtension* port) {
  return InterlockedCompareExchange(&port->devicePowerState, 0, 0);
}

// Passes an admitted power request down and gives back its count.
static NTSTATUS PassPowerDown(PortExtension* port, PIRP irp) {
  PoStartNextPowerIrp(irp);
  IoCopyCurrentIrpStackLocationToNext(irp);
  NTSTATUS status = PoCallDriver(port->lowerDevice, irp);
  ReleaseRequest(port);
  return status;
}

// Completes an admitted power request with `status` and gives back its
// count.
static NTSTATUS FailPowerRequest(PortExtension* port, PIRP irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  PoStartNextPowerIrp(irp);
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  ReleaseRequest(port);
  return status;
}

// The hand-over of a wait-wake request this driver asked for between
// whoever finishes with it and CancelWaitWake. TRUE: the caller lets the
// request complete; FALSE: CancelWaitWake has taken it and will complete it
// itself, so the caller must leave it alone. Any IRQL up to DISPATCH_LEVEL.
static BOOLEAN MayFinishWaitWake(PortExtension* port, PIRP irp) {
  if (InterlockedCompareExchangePointer((PVOID volatile*)&port->waitWakeIrp, NULL, irp) == irp) {
    return TRUE;
  }
  if (InterlockedCompareExchange(&port->waitWakeRequested, 0, 0) == 0) {
    return TRUE;  // not one this driver asked for
  }
  // The second of the two to get here completes the request.
  return InterlockedExchange(&port->waitWakeCancelGate, 1) != 0;
}

// "WakeOnRing" from the device's hardware key; a key that does not open
// leaves wakeOnRing as it was, an absent value reads 0. PASSIVE_LEVEL.
static VOID ReadWakeOnRing(PortExtension* port) {
  HANDLE key = NULL;
  if (!NT_SUCCESS(IoOpenDeviceRegistryKey(port->physicalDevice, PLUGPLAY_REGKEY_DEVICE,
                                          KEY_QUERY_VALUE, &key))) {
    return;
  }
  ULONG wake = 0;
  (void)ReadRegistryValue(key, WAKE_ON_RING_VALUE_NAME, sizeof(WAKE_ON_RING_VALUE_NAME), &wake,
                          sizeof(wake));
  port->wakeOnRing = (LONG)wake;
  ZwClose(key);
}

// What a power-up without its work item can still do from the completion:
// the notification loop, which needs PASSIVE_LEVEL to start, is owed to the
// next open (which would otherwise refuse the port as disconnected), and
// an open port's receive loop starts through rxTimer as after any pause.
// The control lines are not shown again and a halted bulk IN pipe waits for
// the next open's reset. Up to DISPATCH_LEVEL.
static VOID RestartWithoutWorkItem(PortExtension* port) {
  VirtualUart* uart = port->virtualUart;
  if (uart == NULL) {
    return;
  }
  if (uart->notifyPipe.PipeHandle != NULL && !UartReadBits(&uart->notifyActive)) {
    UartSetBits(&uart->notifyRestartOwed, 1);
  }
  if (port->openCount != 0 && uart->bulkInPipe.PipeHandle != NULL) {
    RequestReceiveRestart(port);
  }
}

// Queues RestartUsbIoWorkItem after a D0 request completed (`resumed`: from
// D1 to D3); the request's count goes to the work item. Without pool for it
// the loops restart as far as they can from here (RestartWithoutWorkItem),
// and the count is given back here. Up to DISPATCH_LEVEL. Nothing of the
// port may be touched after this returns.
static VOID QueueUsbRestart(PortExtension* port, BOOLEAN resumed) {
  UsbRestartContext* restart =
      (UsbRestartContext*)ExAllocatePoolWithTag(NonPagedPool, sizeof(UsbRestartContext), POOL_TAG);
  PIO_WORKITEM workItem = restart != NULL ? IoAllocateWorkItem(port->deviceObject) : NULL;
  if (workItem == NULL) {
    if (restart != NULL) {
      ExFreePoolWithTag(restart, POOL_TAG);
    }
    RestartWithoutWorkItem(port);
    ReleaseRequest(port);
    return;
  }
  restart->workItem = workItem;
  restart->deviceObject = port->deviceObject;
  restart->port = port;
  restart->resumed = resumed;
  IoQueueWorkItem(workItem, RestartUsbIoWorkItem, CriticalWorkQueue, restart);
}

// ---------------------------------------------------------------------------
// Wait-wake.

// WakePowerUpDone: PoRequestPowerIrp callback of the D0 request that follows
// a wake; gives back the count WaitWakeDone took for it. Up to
// DISPATCH_LEVEL.
static VOID WakePowerUpDone(PDEVICE_OBJECT deviceObject, UCHAR minorFunction,
                            POWER_STATE powerState, PVOID context, PIO_STATUS_BLOCK ioStatus) {
  UNREFERENCED_PARAMETER(deviceObject);
  UNREFERENCED_PARAMETER(minorFunction);
  UNREFERENCED_PARAMETER(powerState);
  UNREFERENCED_PARAMETER(ioStatus);
  ReleaseRequest((PortExtension*)context);
}

// WaitWakeDone: PoRequestPowerIrp callback of the wait-wake request, however
// it ended. Up to DISPATCH_LEVEL. A wake while the device is not in D0 asks
// for D0 (with a count of its own); the wait-wake's count goes back last.
static VOID WaitWakeDone(PDEVICE_OBJECT deviceObject, UCHAR minorFunction, POWER_STATE powerState,
                         PVOID context, PIO_STATUS_BLOCK ioStatus) {
  UNREFERENCED_PARAMETER(deviceObject);
  UNREFERENCED_PARAMETER(minorFunction);
  UNREFERENCED_PARAMETER(powerState);
  PortExtension* port = (PortExtension*)context;
  // The request is gone: a pointer left behind by a path that completed it
  // without the hand-over (refused at admission, cancelled while held
  // during a stop) must not reach IoCancelIrp later.
  InterlockedExchangePointer((PVOID volatile*)&port->waitWakeIrp, NULL);
  InterlockedExchange(&port->waitWakeRequested, 0);

  if (NT_SUCCESS(ioStatus->Status) && CurrentDevicePowerState(port) != PowerDeviceD0) {
    InterlockedIncrement(&port->outstandingRequests);
    if (!NT_SUCCESS(PoRequestPowerIrp(port->physicalDevice, IRP_MN_SET_POWER,
                                      DeviceState(PowerDeviceD0), WakePowerUpDone, port, NULL))) {
      ReleaseRequest(port);
    }
  }
  ReleaseRequest(port);
}

// WaitWakeCompletion: completion routine of the wait-wake request on its way
// back up. Up to DISPATCH_LEVEL.
static NTSTATUS WaitWakeCompletion(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context) {
  UNREFERENCED_PARAMETER(deviceObject);
  if (irp->PendingReturned) {
    IoMarkIrpPending(irp);
  }
  if (!MayFinishWaitWake((PortExtension*)context, irp)) {
    return STATUS_MORE_PROCESSING_REQUIRED;  // CancelWaitWake completes it
  }
  return STATUS_SUCCESS;
}

// CancelWaitWake: see admission.h.
VOID CancelWaitWake(PortExtension* port) {
  DRIVER_ASSERT(KeGetCurrentIrql() <= DISPATCH_LEVEL);
  PIRP irp = (PIRP)InterlockedExchangePointer((PVOID volatile*)&port->waitWakeIrp, NULL);
  if (irp == NULL) {
    return;
  }
  IoCancelIrp(irp);
  // The wait-wake completion and this routine each exchange 1 into the gate;
  // the second one to get there completes the request. When the completion
  // has not come this far yet, it lets the completion go on by itself.
  if (InterlockedExchange(&port->waitWakeCancelGate, 1) == 0) {
    return;
  }
  PoStartNextPowerIrp(irp);
  irp->IoStatus.Information = 0;
  irp->IoStatus.Status = STATUS_CANCELLED;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// Asks the bus for a wait-wake request for `systemState` (0 for a device
// query) unless one is outstanding. PASSIVE_LEVEL.
static VOID RequestWaitWake(PortExtension* port, SYSTEM_POWER_STATE systemState) {
  if (InterlockedExchange(&port->waitWakeRequested, 1) != 0) {
    return;
  }
  InterlockedExchange(&port->waitWakeCancelGate, 0);
  // The request's count, given back by WaitWakeDone.
  InterlockedIncrement(&port->outstandingRequests);
  POWER_STATE state;
  state.SystemState = systemState;
  if (!NT_SUCCESS(PoRequestPowerIrp(port->physicalDevice, IRP_MN_WAIT_WAKE, state, WaitWakeDone,
                                    port, &port->waitWakeIrp))) {
    InterlockedExchangePointer((PVOID volatile*)&port->waitWakeIrp, NULL);
    InterlockedExchange(&port->waitWakeRequested, 0);
    ReleaseRequest(port);
  }
}

// ---------------------------------------------------------------------------
// Device power.

// DevicePowerUpCompletion: completion routine of a device set-power D0
// request. Up to DISPATCH_LEVEL. The request's admission count goes to the
// power-up work item.
static NTSTATUS DevicePowerUpCompletion(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context) {
  UNREFERENCED_PARAMETER(deviceObject);
  PortExtension* port = (PortExtension*)context;
  if (irp->PendingReturned) {
    IoMarkIrpPending(irp);
  }
  BOOLEAN resumed = InterlockedExchange(&port->devicePowerState, PowerDeviceD0) != PowerDeviceD0;
  PoSetPowerState(port->deviceObject, DevicePowerState, DeviceState(PowerDeviceD0));
  irp->IoStatus.Status = STATUS_SUCCESS;
  QueueUsbRestart(port, resumed);
  return STATUS_SUCCESS;
}

static NTSTATUS SetDevicePower(PortExtension* port, PIRP irp, DEVICE_POWER_STATE state) {
  // Only a real state is recorded: the request for PowerDeviceUnspecified
  // that a system set-power of PowerSystemUnspecified makes changes nothing,
  // and must not keep the receive loop from restarting.
  if (state >= PowerDeviceD0 && state <= PowerDeviceD3) {
    InterlockedExchange(&port->requestedDevicePowerState, (LONG)state);
  }

  if (state == PowerDeviceD0) {
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, DevicePowerUpCompletion, port, TRUE, TRUE, TRUE);
    PoStartNextPowerIrp(irp);
    // No ReleaseRequest: the count stays with the request (see the file
    // comment), so that no drain ends while its completion is to come.
    return PoCallDriver(port->lowerDevice, irp);
  }
  if (state < PowerDeviceD1 || state > PowerDeviceD3) {
    return PassPowerDown(port, irp);
  }

  // Only the loops that read from the device stop; the bulk OUT pipe, the
  // threads and the serial queues are left as they are.
  DRIVER_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  VirtualUart* uart = port->virtualUart;
  AcquirePowerLock(port);
  if (uart != NULL) {
    if (uart->notifyPipe.PipeHandle != NULL) {
      // Ended for good before the device leaves D0, so that the power-up
      // work finds it idle and starts it once.
      StopNotificationLoop(port);
    }
    if (port->openCount != 0 && uart->bulkInPipe.PipeHandle != NULL) {
      (void)AbortPipe(port, &uart->bulkInPipe);
    }
  }
  ReleasePowerLock(port);
  PoSetPowerState(port->deviceObject, DevicePowerState, DeviceState(state));
  InterlockedExchange(&port->devicePowerState, (LONG)state);
  return PassPowerDown(port, irp);
}

// ---------------------------------------------------------------------------
// System power and queries.

static NTSTATUS SetSystemPower(PortExtension* port, PIRP irp, SYSTEM_POWER_STATE state) {
  if (port->ownsPowerPolicy != 1) {
    return PassPowerDown(port, irp);
  }
  DEVICE_POWER_STATE device;
  if (state == PowerSystemUnspecified) {
    device = PowerDeviceUnspecified;
  } else if (state == PowerSystemWorking) {
    if (port->remoteWakeCapable) {
      CancelWaitWake(port);
    }
    device = PowerDeviceD0;
  } else if (state >= PowerSystemSleeping1 && state <= PowerSystemShutdown) {
    device = (DEVICE_POWER_STATE)port->systemToDevice[state];
  } else {
    return PassPowerDown(port, irp);
  }
  POWER_STATE system;
  system.SystemState = state;
  PoSetPowerState(port->deviceObject, SystemPowerState, system);
  (void)PoRequestPowerIrp(port->physicalDevice, IRP_MN_SET_POWER, DeviceState(device), NULL, NULL,
                          NULL);
  return PassPowerDown(port, irp);
}

static NTSTATUS QueryPower(PortExtension* port, PIRP irp, PIO_STACK_LOCATION stack) {
  POWER_STATE_TYPE type = stack->Parameters.Power.Type;
  if ((port->waitWakeEnabled || port->remoteWakeCapable) && type == DevicePowerState &&
      (LONG)stack->Parameters.Power.State.DeviceState > port->deviceWake) {
    return FailPowerRequest(port, irp, STATUS_INVALID_DEVICE_STATE);
  }
  irp->IoStatus.Status = STATUS_SUCCESS;

  if (port->remoteWakeCapable) {
    DRIVER_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
    ReadWakeOnRing(port);
    // An application that enabled wake-up wants it as much as the device
    // key does. Only a started device is armed: a restart clears the
    // wait-wake bookkeeping, which would lose the request.
    BOOLEAN wanted = port->wakeOnRing != 0 || port->waitWakeEnabled;
    if (wanted && port->pnpState == PNP_STATE_STARTED) {
      RequestWaitWake(port, type == SystemPowerState ? stack->Parameters.Power.State.SystemState
                                                     : PowerSystemUnspecified);
    }
  }
  return PassPowerDown(port, irp);
}

static NTSTATUS PassWaitWakeDown(PortExtension* port, PIRP irp) {
  if (!port->remoteWakeCapable) {
    if (!MayFinishWaitWake(port, irp)) {
      IoMarkIrpPending(irp);
      ReleaseRequest(port);
      return STATUS_PENDING;
    }
    return FailPowerRequest(port, irp, STATUS_NOT_SUPPORTED);
  }
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoMarkIrpPending(irp);
  IoSetCompletionRoutine(irp, WaitWakeCompletion, port, TRUE, TRUE, TRUE);
  PoStartNextPowerIrp(irp);
  (void)PoCallDriver(port->lowerDevice, irp);
  ReleaseRequest(port);
  return STATUS_PENDING;
}

// ---------------------------------------------------------------------------
// The restart's turn.

// BeginUsbRestart: see admission.h.
BOOLEAN BeginUsbRestart(PortExtension* port) {
  DRIVER_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  AcquirePowerLock(port);
  // A later power-down, stop or removal may have come first; then there is
  // nothing to restart (or the restart is the next start's).
  return port->usbRestartAllowed && port->virtualUart != NULL &&
         CurrentDevicePowerState(port) == PowerDeviceD0 &&
         InterlockedCompareExchange(&port->requestedDevicePowerState, 0, 0) == PowerDeviceD0;
}

// FinishUsbRestart: see admission.h.
VOID FinishUsbRestart(PortExtension* port) { ReleasePowerLock(port); }

// ForbidUsbRestart: see admission.h.
VOID ForbidUsbRestart(PortExtension* port) {
  DRIVER_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  AcquirePowerLock(port);
  port->usbRestartAllowed = 0;
  ReleasePowerLock(port);
}

// PermitUsbRestart: see admission.h.
VOID PermitUsbRestart(PortExtension* port) {
  DRIVER_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  AcquirePowerLock(port);
  port->usbRestartAllowed = 1;
  ReleasePowerLock(port);
}

// ---------------------------------------------------------------------------
// The dispatch routine.

NTSTATUS DispatchPower(PDEVICE_OBJECT deviceObject, PIRP irp) {
  DRIVER_ASSERT(KeGetCurrentIrql() <= DISPATCH_LEVEL);
  PortExtension* port = (PortExtension*)deviceObject->DeviceExtension;
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);

  NTSTATUS status = AdmitRequest(irp, port);
  if (status == STATUS_PENDING) {
    return status;  // held until the restart replays it, or cancelled
  }
  if (status != STATUS_SUCCESS) {
    if (stack->MinorFunction == IRP_MN_WAIT_WAKE && !MayFinishWaitWake(port, irp)) {
      IoMarkIrpPending(irp);
      ReleaseRequest(port);
      return STATUS_PENDING;
    }
    return FailPowerRequest(port, irp, status);
  }

  switch (stack->MinorFunction) {
    case IRP_MN_WAIT_WAKE:
      return PassWaitWakeDown(port, irp);
    case IRP_MN_SET_POWER:
      if (stack->Parameters.Power.Type == SystemPowerState) {
        return SetSystemPower(port, irp, stack->Parameters.Power.State.SystemState);
      }
      if (stack->Parameters.Power.Type == DevicePowerState) {
        return SetDevicePower(port, irp, stack->Parameters.Power.State.DeviceState);
      }
      return PassPowerDown(port, irp);
    case IRP_MN_QUERY_POWER:
      return QueryPower(port, irp, stack);
    default:
      return PassPowerDown(port, irp);
  }
}
