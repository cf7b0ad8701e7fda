// Power management: the part that Plug and Play needs now. A stop, a
// surprise removal or a removal of a device with remote wake-up takes back
// the wait-wake request this driver may have asked for.
//
// FIXME: the rest of power management (DispatchPower, the wait-wake
// request and its completion, the power-up work) is not built yet; until it
// is, no wait-wake request is ever asked for, waitWakeIrp stays NULL and
// CancelWaitWake finds nothing to cancel.
#include "pnp/admission.h"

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
