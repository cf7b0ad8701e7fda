// The status notification loop: one outstanding 10-byte transfer on the
// interrupt IN pipe that turns each CDC SERIAL_STATE notification into the
// emulated modem-status and line-status bits and raises the matching
// emulated interrupt when they change.
//
// While the loop runs, notifyActive is set and the loop holds one count of
// outstandingRequests, so that a stop or a removal drains it. It ends on the
// first failed or cancelled transfer (a pipe abort, the device unplugged)
// and is started again by a new device start or a return to full power. A
// loop that ended by itself rather than by StopNotificationLoop (a failed
// transfer, no memory for the next one) or that could not start leaves
// notifyRestartOwed set, and the next open starts it again: a modem that
// failed one transfer, or a moment short of memory, must not leave a
// started port that refuses every open. A halted pipe is reset first.
#pragma once

#include "serial/serial.h"

// State bitmap of SERIAL_STATE (bytes 8 and 9 of the notification).
#define SERIAL_STATE_RX_CARRIER 0x0001  // DCD
#define SERIAL_STATE_TX_CARRIER 0x0002  // DSR
#define SERIAL_STATE_BREAK 0x0004
#define SERIAL_STATE_RING_SIGNAL 0x0008
#define SERIAL_STATE_FRAMING 0x0010
#define SERIAL_STATE_PARITY 0x0020
#define SERIAL_STATE_OVERRUN 0x0040

// Offset of the state bitmap in the notification (after the 8-byte header).
#define SERIAL_STATE_BITMAP_OFFSET 8

// Starts the loop with its first transfer, after resetting the pipe when a
// stall halted it. Returns the status of handing it to lowerDevice, or
// STATUS_INSUFFICIENT_RESOURCES when the transfer could not be built
// (nothing is then held, and notifyRestartOwed is set). Only while no
// transfer of the loop is outstanding; the device has a notification pipe.
// PASSIVE_LEVEL (device start, the power-up work item and, under powerLock,
// an open that finds a restart owed), no locks held.
NTSTATUS StartNotificationPipe(PortExtension* port);

// Aborts the notification pipe and waits until the loop has ended and given
// its count back. A completion that was already running when the abort
// reached the pipe sends the loop's next transfer after the abort found
// nothing to cancel, and on an idle modem that transfer would stay out for
// good; an abort that could not be sent at all (no pool for its URB or
// request) cancels nothing either. So the pipe is aborted again every 10 ms
// for as long as the loop runs. Returns at once when the loop does not run.
// The caller's own count of outstandingRequests keeps the VirtualUart alive
// meanwhile. The loop is then down on purpose: no restart is owed to the
// next open (whoever stopped it starts it again). PASSIVE_LEVEL, no spin
// lock held (power-down holds powerLock).
VOID StopNotificationLoop(PortExtension* port);

// Completion routine of the loop's IRP; the context is its TransferContext.
// Always STATUS_MORE_PROCESSING_REQUIRED: the IRP belongs to the loop. Up to
// DISPATCH_LEVEL, no locks held.
NTSTATUS NotificationComplete(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context);

// The emulated registers after one SERIAL_STATE bitmap: the DCD, DSR and RI
// lines and their change bits (set where a line differs from
// `oldModemStatus`, cleared where it does not), the CTS pair kept; the four
// error and break bits of the line status replaced, data ready and the
// transmitter bits kept. Pure computations, any IRQL.
UCHAR ModemStatusAfterSerialState(UCHAR oldModemStatus, USHORT state);
UCHAR LineStatusAfterSerialState(UCHAR oldLineStatus, USHORT state);
