// The device-control dispatcher of the serial core: the Windows serial
// control codes of IRP_MJ_DEVICE_CONTROL, and the four internal codes of
// IRP_MJ_INTERNAL_DEVICE_CONTROL that other kernel components send.
//
// Every serial control code is METHOD_BUFFERED: one system buffer carries
// the input and receives the output. A buffer shorter than the code's
// record is refused with STATUS_BUFFER_TOO_SMALL, a value out of range or a
// code that is not served with STATUS_INVALID_PARAMETER; neither changes
// anything. Most codes are carried out at once on the port state and the
// emulated UART; the enlargement of the read buffer is handed to the read
// queue, where the read engine takes the new buffer over.
#pragma once

#include "serial/serial.h"

// Smallest transmit ring: it holds at least one bulk OUT transfer's worth.
#define TX_RING_MIN_SIZE 768u

// IRP_MJ_DEVICE_CONTROL. PASSIVE_LEVEL, the caller's thread. A port that is
// not open refuses every code with STATUS_INVALID_DEVICE_REQUEST, counting
// nothing. Otherwise the request passes admission and the error-abort check
// and is completed here, except an enlarging IOCTL_SERIAL_SET_QUEUE_SIZE,
// which the read queue owns from then on (its status is returned).
NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT deviceObject, PIRP irp);

// IRP_MJ_INTERNAL_DEVICE_CONTROL. PASSIVE_LEVEL. Serves wait-wake enabling
// and cancelling and the save and restore of the basic settings, and
// passes every other internal request to lowerDevice untouched (the lower
// driver completes it). Admission and the error-abort check come first.
NTSTATUS DispatchInternalDeviceControl(PDEVICE_OBJECT deviceObject, PIRP irp);

// Fills *status with the port's errors (which it clears), hold reasons and
// queue fill. Below DISPATCH_LEVEL, no lock held: takes the cancel spin
// lock (the current write is looked at) and then portLock.
VOID GetCommStatus(PortExtension* port, PSERIAL_STATUS status);
