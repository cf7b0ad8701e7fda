// The timer DPCs of the transmit thread and the receive loop.
#include "usb/virtual_uart.h"

#include "serial/serial.h"

// TxTimerDpc: DISPATCH_LEVEL; context the PortExtension. The 3 ms pacing
// tick of TransmitThread: wake it to send what txRing holds.
VOID TxTimerDpc(PKDPC dpc, PVOID deferredContext, PVOID systemArgument1, PVOID systemArgument2) {
  UNREFERENCED_PARAMETER(dpc);
  UNREFERENCED_PARAMETER(systemArgument1);
  UNREFERENCED_PARAMETER(systemArgument2);
  PortExtension* port = (PortExtension*)deferredContext;
  KeSetEvent(&port->virtualUart->txKickEvent, 0, FALSE);
}

// RxTimerDpc: DISPATCH_LEVEL; context the port device object.
// FIXME: the bulk receive loop does not exist yet; until it does, the timer
// starts nothing. It moves to the receive loop's file together with
// StartBulkReceive.
VOID RxTimerDpc(PKDPC dpc, PVOID deferredContext, PVOID systemArgument1, PVOID systemArgument2) {
  UNREFERENCED_PARAMETER(dpc);
  UNREFERENCED_PARAMETER(deferredContext);
  UNREFERENCED_PARAMETER(systemArgument1);
  UNREFERENCED_PARAMETER(systemArgument2);
}
