// The port's USB data paths while it is open: the service and transmit
// threads, the bulk receive loop, the restart after a return to full power,
// and the open and close dispatch routines that bring all of it up and down.
//
// Two system threads per open port stand in for what a UART does by itself.
// ServiceThread is the interrupt line: it sleeps on uartInterruptEvent and
// runs the emulated interrupt-service routine. TransmitThread is the
// transmitter's shift register: it drains txRing into bulk OUT transfers of
// at most one chunk (TransmitChunkSize), paced by a 3 ms timer, and drives the
// emulated CTS from the ring's fill level. Received data comes through a
// loop of one outstanding bulk IN transfer that lands in rxStaging and is
// copied into rxRing; the loop pauses itself when the ring is nearly full or
// reception is held by RTS flow control, and is restarted through rxTimer.
#pragma once

#include "serial/serial.h"

// ---------------------------------------------------------------------------
// Constants.

#define TX_CHUNK_SIZE 768u         // largest bulk OUT transfer at full speed; TransmitThread's buffer
#define FULL_SPEED_BULK_PACKET 64u // largest bulk packet at full speed; larger ones mean high speed
#define TX_LOW_PERCENT 20u         // below this fill of txRing CTS comes back
#define RX_CHUNK_MAX 4096u         // largest bulk IN transfer (the size of rxStaging)
#define RX_CHUNK_GRANULE 64u       // packet size assumed when the pipe gives none usable
#define USB_THREAD_PRIORITY LOW_REALTIME_PRIORITY  // both threads run at 16

#define PACING_DELAY_100NS (-30000LL)          // 3 ms: transmit pacing, receive restart
#define RX_START_DELAY_100NS (-1000000LL)      // 100 ms: first bulk IN after open
#define RX_DRAIN_POLL_100NS (-100000LL)        // 10 ms: StopUsbIo's wait for the bulk IN IRP
#define TX_STOP_POLL_100NS (-100000LL)         // 10 ms: StopUsbIo's wait for TransmitThread
#define CLOSE_GRACE_DELAY_100NS (-50000LL)     // 5 ms: close lets queued bytes leave

// Read buffer of an open port, and the fallback when that much pool is not
// to be had.
#define READ_BUFFER_SIZE 65536u
#define READ_BUFFER_FALLBACK_SIZE 4096u

// Context of the work item that restarts USB traffic once the device is back
// at full power. Allocated from non-paged pool by the power code, which
// queues RestartUsbIoWorkItem with it; the routine frees both the work item
// and this record.
struct UsbRestartContext {
  PIO_WORKITEM workItem;        // the queued work item, owned by the record
  PDEVICE_OBJECT deviceObject;  // the port device the work item was allocated for
  PortExtension* port;          // the port to restart
  UCHAR resumed;                // boolean: the device came back from D1..D3 (not D0 again)
};

// ---------------------------------------------------------------------------
// threads.cpp

// System-thread start routines; the context is the PortExtension. Created by
// OpenPort and ended by StopUsbIo. PASSIVE_LEVEL.
VOID ServiceThread(PVOID startContext);
VOID TransmitThread(PVOID startContext);

// Starts `routine` (ServiceThread or TransmitThread) for the port and waits
// until it signals `started`. The thread's handle is a kernel handle (open
// runs in the calling application's process, whose handle table must not
// hold it) and is closed at once; its thread object stays referenced in
// *thread until WaitForUsbThreadEnd. STATUS_INSUFFICIENT_RESOURCES when no
// thread could be made (*thread null). PASSIVE_LEVEL.
NTSTATUS StartUsbThread(PortExtension* port, PKSTART_ROUTINE routine, PKEVENT started,
                        PVOID* thread);

// Waits until a thread started by StartUsbThread has ended, not only said
// so, and drops the reference; does nothing when *thread is null.
// PASSIVE_LEVEL or APC_LEVEL. The thread must have been told to end.
VOID WaitForUsbThreadEnd(PVOID* thread);

// Stops the port's USB data paths: both timers, the outstanding bulk
// transfers, both threads. Does nothing when they are already stopped.
// Calls at once are serialised: on return from any of them no thread of
// the port runs any more (each has ended), no start of the receive loop
// is under way and no bulk IN or OUT transfer is outstanding. The
// notification loop is left alone. PASSIVE_LEVEL or
// APC_LEVEL (close holds closeMutex), no spin lock held; the threads must
// be running or ioStopped set.
VOID StopUsbIo(PortExtension* port);

// Work-item routine (see UsbRestartContext), queued once a D0 request has
// completed; it carries that request's count of outstandingRequests and
// gives it back last. In its turn (BeginUsbRestart) it starts the
// notification loop unless it runs, and on an open port has the receive
// loop started through rxTimer and, when the device comes back from a low
// state, shows it the control lines drop and come back. PASSIVE_LEVEL.
VOID RestartUsbIoWorkItem(PDEVICE_OBJECT deviceObject, PVOID context);

// ---------------------------------------------------------------------------
// bulk_receive.cpp

// Length of the next bulk IN transfer when rxRing holds `ringCount` bytes
// and the pipe's packets are `packetSize` bytes: the room left, at most
// RX_CHUNK_MAX, rounded down to a whole number of packets; 0 means no room.
// A request shorter than the packet the device sends would end in an
// overrun, so it is never asked for. A packet size of 0 or above
// RX_CHUNK_MAX counts as RX_CHUNK_GRANULE.
ULONG ReceiveChunkLength(ULONG ringCount, ULONG packetSize);

// Starts the receive loop with its first transfer. Returns the status of
// handing it down, STATUS_SUCCESS when the loop paused at once for lack of
// room (rxStalled set), USB I/O is stopped or the loop runs already (one
// whose last completion is still finishing is tried again after the
// restart delay), or STATUS_INSUFFICIENT_RESOURCES (the start is then tried
// again after the restart delay). Up to DISPATCH_LEVEL, no locks held;
// called from RxTimerDpc, so that starts never overlap.
NTSTATUS StartBulkReceive(PortExtension* port);

// Arms the receive loop's start through rxTimer, as a completion that ends
// the loop does, when the port is open at full power: for a return to full
// power whose work item could not be had. Counted in rxStarting around its
// look at ioStopped, so that StopUsbIo either finds the timer armed before
// its last cancel or this routine finds the port stopped. Up to
// DISPATCH_LEVEL, no locks held.
VOID RequestReceiveRestart(PortExtension* port);

// Clears a halt of the bulk IN pipe left by the last receive loop (host
// side and the device's endpoint), so that the next start is not refused.
// Does nothing when the pipe did not halt. PASSIVE_LEVEL, while the loop is
// not running (before open starts it, or after a power-down ended it).
VOID RecoverReceivePipe(PortExtension* port);

// Completion routine of the loop's IRP; the context is its TransferContext.
// Always STATUS_MORE_PROCESSING_REQUIRED: the IRP belongs to the loop.
NTSTATUS BulkReceiveComplete(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context);

// ---------------------------------------------------------------------------
// open_close.cpp

// IRP_MJ_CREATE and IRP_MJ_CLOSE. PASSIVE_LEVEL. The request is completed
// here (Information 0, no boost).
NTSTATUS OpenPort(PDEVICE_OBJECT deviceObject, PIRP irp);
NTSTATUS ClosePort(PDEVICE_OBJECT deviceObject, PIRP irp);
