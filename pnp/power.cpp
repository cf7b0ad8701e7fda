// Power management: the part that Plug and Play needs now. A stop, a
// surprise removal or a removal of a device with remote wake-up takes back
// the wait-wake request this driver may have asked for.
//
// FIXME: the rest of power management (the power policy in DispatchPower,
// the wait-wake request and its completion, the power-up work) is not built
// yet; until it is, every power request goes to the bus driver as it came,
// no wait-wake request is ever asked for, waitWakeIrp stays NULL and
// CancelWaitWake finds nothing to cancel.
#include "pnp/admission.h"

// Until this driver takes part in power management, the bus driver answers
// every power request alone: none is failed (a failed query would veto
// sleep) and none waits here. No admission: it would park power requests
// while a stop is pending and fail them after a surprise removal, and the
// power manager must get the bus driver's answer in every device state.
NTSTATUS DispatchPower(PDEVICE_OBJECT deviceObject, PIRP irp) {
  DRIVER_ASSERT(KeGetCurrentIrql() <= DISPATCH_LEVEL);
  PortExtension* port = (PortExtension*)deviceObject->DeviceExtension;
  PoStartNextPowerIrp(irp);
  IoSkipCurrentIrpStackLocation(irp);
  return PoCallDriver(port->lowerDevice, irp);
}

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
