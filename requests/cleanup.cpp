// Cleanup, file information and the pass-through of system control.
#include "requests/cleanup.h"

#include "driver/driver.h"
#include "pnp/admission.h"
#include "requests/requests.h"

// ---------------------------------------------------------------------------
// Helpers.

// Answers a query with `size` bytes of zeros: what a port has of a file's
// size, links and position. The I/O manager refuses short buffers of an
// application; a request built in the kernel gets the same answer here.
static NTSTATUS ReturnZeros(PIRP irp, ULONG size) {
  PVOID buffer = irp->AssociatedIrp.SystemBuffer;
  if (buffer == NULL || IoGetCurrentIrpStackLocation(irp)->Parameters.QueryFile.Length < size) {
    return STATUS_BUFFER_TOO_SMALL;
  }
  RtlZeroMemory(buffer, size);
  irp->IoStatus.Information = size;
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Dispatch routines.

NTSTATUS DispatchCleanup(PDEVICE_OBJECT deviceObject, PIRP irp) {
  DRIVER_ASSERT(KeGetCurrentIrql() <= APC_LEVEL);
  PortExtension* port = (PortExtension*)deviceObject->DeviceExtension;

  NTSTATUS status = AdmitRequest(irp, port);
  if (status == STATUS_PENDING) {
    return status;
  }
  if (status == STATUS_SUCCESS || status == STATUS_CANCELLED) {
    // STATUS_CANCELLED: a flush of another thread was being queued at that
    // moment. Refusing the cleanup for it would leave every pending request
    // behind, and with them the file and the port, for good. A flush queued
    // after the cancellation completes as soon as it reaches the head of
    // the write queue.
    CancelAllRequests(deviceObject);
    status = STATUS_SUCCESS;
  } else if (status == STATUS_DELETE_PENDING) {
    // The removal has cancelled everything already; the handle still goes.
    status = STATUS_SUCCESS;
  }
  irp->IoStatus.Information = 0;
  return CompleteAdmittedRequest(port, irp, status);
}

NTSTATUS DispatchQueryInformation(PDEVICE_OBJECT deviceObject, PIRP irp) {
  DRIVER_ASSERT(KeGetCurrentIrql() <= APC_LEVEL);
  PortExtension* port = (PortExtension*)deviceObject->DeviceExtension;
  NTSTATUS status;
  if (!AdmitAndCheckErrorAbort(deviceObject, irp, &status)) {
    return status;
  }

  irp->IoStatus.Information = 0;
  switch (IoGetCurrentIrpStackLocation(irp)->Parameters.QueryFile.FileInformationClass) {
    case FileStandardInformation:
      // No size, no links, not a directory, not being deleted.
      status = ReturnZeros(irp, sizeof(FILE_STANDARD_INFORMATION));
      break;
    case FilePositionInformation:
      // A port has no position: always at offset 0.
      status = ReturnZeros(irp, sizeof(FILE_POSITION_INFORMATION));
      break;
    default:
      status = STATUS_INVALID_PARAMETER;
      break;
  }
  return CompleteAdmittedRequest(port, irp, status);
}

NTSTATUS DispatchSetInformation(PDEVICE_OBJECT deviceObject, PIRP irp) {
  DRIVER_ASSERT(KeGetCurrentIrql() <= APC_LEVEL);
  PortExtension* port = (PortExtension*)deviceObject->DeviceExtension;
  NTSTATUS status;
  if (!AdmitAndCheckErrorAbort(deviceObject, irp, &status)) {
    return status;
  }

  irp->IoStatus.Information = 0;
  // Generic file code sets the end of file of whatever it writes to; a port
  // lets that succeed and keeps no such thing.
  status = IoGetCurrentIrpStackLocation(irp)->Parameters.SetFile.FileInformationClass ==
                   FileEndOfFileInformation
               ? STATUS_SUCCESS
               : STATUS_INVALID_PARAMETER;
  return CompleteAdmittedRequest(port, irp, status);
}

NTSTATUS DispatchSystemControl(PDEVICE_OBJECT deviceObject, PIRP irp) {
  PortExtension* port = (PortExtension*)deviceObject->DeviceExtension;
  // The bus driver answers WMI for the device; this driver registers no
  // provider of its own and so has nothing to add or refuse.
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(port->lowerDevice, irp);
}
