// Plug and Play: device start and stop.
//
// A start runs from the bottom of the stack up: the lower drivers start the
// USB device, the configuration is read and selected, the port state is
// brought up from a StartConfiguration, the emulated UART is made quiet, the
// first start publishes the COM name, the notification loop is started, and
// a restart then replays the requests held during the stop. A restart (a
// start after a stop that followed a completed start) keeps the clock, FIFO
// and share settings the port had and publishes nothing.
//
// Everything here runs at PASSIVE_LEVEL in Plug and Play context unless a
// routine says otherwise; the Plug and Play manager sends one request to a
// stack at a time.
#pragma once

#include "pnp/admission.h"
#include "serial/serial.h"

struct StartConfiguration;

// What a restart carries over from the port as it was before the stop.
struct StartSnapshot {
  ULONG clockRate;      // the port's clockRate
  UCHAR rxFifoTrigger;  // the port's rxFifoTrigger (FIFO-control coding)
  ULONG txFifoDepth;    // the port's txFifoDepth
  ULONG permitShare;    // the port's permitShare
};

// ---------------------------------------------------------------------------
// Start and stop (start.cpp).

// Handles IRP_MN_START_DEVICE for the port: passes the request down and
// waits for it, then configures the USB device, brings up the port state,
// starts the notification loop (or, on a device without an interrupt
// endpoint, marks the port connected with DSR on) and, after a successful
// restart, replays the requests held since the query-stop. Returns the
// status with which the caller completes the request; the request is not
// completed here. A lower driver's failure is returned at once, with
// nothing touched.
NTSTATUS StartDevice(PDEVICE_OBJECT deviceObject, PIRP irp);

// The serial side of a start: first start or restart (see the file
// comment), InitPortState, the interrupt routine, DTR and RTS low, the names
// on the first start. The two resource lists are not used. A restart that
// fails leaves the device refusing every non-PnP request with
// STATUS_DELETE_PENDING; a failed first start changes no Plug and Play
// state.
NTSTATUS StartPortState(PDEVICE_OBJECT deviceObject, PCM_RESOURCE_LIST allocated,
                        PCM_RESOURCE_LIST translated);

// Fills a StartConfiguration: from the driver parameters (and the default
// clock) without a snapshot, from the snapshot on a restart. Always
// STATUS_SUCCESS. Any IRQL; no locks.
NTSTATUS BuildStartConfiguration(PDEVICE_OBJECT deviceObject, StartConfiguration* config,
                                 const StartSnapshot* snapshot);

// Takes the serial core's deferred work down: the six timers are cancelled
// and thirteen DPCs (all but DpcDrainDpc) removed from the DPC queue, each
// that was still armed or queued giving back its pendingDpcCount.
VOID CancelPortDeferredWork(PortExtension* port);
