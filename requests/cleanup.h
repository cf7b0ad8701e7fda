// Cleanup, the file-information requests and the pass-through of system
// control (WMI) requests: the file-object side of the serial port.
//
// Cleanup comes when the application's last handle to the port goes away
// and cancels everything still pending on the port, so that the close that
// follows (and the next open) finds nothing left behind. The port answers
// the two information classes generic file code asks a device about and
// lets an end-of-file set succeed without effect; WMI requests belong to
// the bus driver below.
#pragma once

#include "serial/serial.h"

// IRP_MJ_CLEANUP. PASSIVE_LEVEL. Cancels the queued and current reads,
// writes, flushes, purges and mask requests, the outstanding wait, the
// immediate character, the counting XOFF counter and the parked requests.
// After a removal there is nothing left to cancel and the cleanup succeeds
// all the same. Completes the request unless admission parked it.
NTSTATUS DispatchCleanup(PDEVICE_OBJECT deviceObject, PIRP irp);

// IRP_MJ_QUERY_INFORMATION: FileStandardInformation and
// FilePositionInformation, all zeros; any other class is refused with
// STATUS_INVALID_PARAMETER. PASSIVE_LEVEL; admission and the error-abort
// check first. Completes the request unless admission parked it.
NTSTATUS DispatchQueryInformation(PDEVICE_OBJECT deviceObject, PIRP irp);

// IRP_MJ_SET_INFORMATION: FileEndOfFileInformation succeeds and changes
// nothing; any other class is refused with STATUS_INVALID_PARAMETER.
// PASSIVE_LEVEL; as DispatchQueryInformation otherwise.
NTSTATUS DispatchSetInformation(PDEVICE_OBJECT deviceObject, PIRP irp);

// IRP_MJ_SYSTEM_CONTROL: passed to lowerDevice untouched, without admission
// or counting, in every device state. Returns what the lower driver returns.
NTSTATUS DispatchSystemControl(PDEVICE_OBJECT deviceObject, PIRP irp);
