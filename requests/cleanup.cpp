// Cleanup, file information and the pass-through of system control.
#include "requests/cleanup.h"

#include "driver/driver.h"
#include "pnp/admission.h"
#include "requests/requests.h"

// ---------------------------------------------------------------------------
// Helpers.

static NTSTATUS CompleteAndRelease(PortExtension* port, PIRP irp, NTSTATUS status) {
  if (NT_ERROR(status)) {
    irp->IoStatus.Information = 0;
  }
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  ReleaseRequest(port);
  return status;
}

// Admission and the error-abort check of the information requests. TRUE
// when the request may go on; otherwise *status is what the dispatch
// routine returns, and the request has been completed (or parked).
static BOOLEAN AdmitFileRequest(PDEVICE_OBJECT deviceObject, PIRP irp, NTSTATUS* status) {
  PortExtension* port = (PortExtension*)deviceObject->DeviceExtension;
  *status = AdmitRequest(irp, port);
  if (*status == STATUS_PENDING) {
    return FALSE;  // held until the device is started again
  }
  if (*status != STATUS_SUCCESS) {
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    ReleaseRequest(port);
    return FALSE;
  }
  *status = RefuseIfErrorAbort(deviceObject, irp);
  return *status != STATUS_CANCELLED;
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
  return CompleteAndRelease(port, irp, status);
}

NTSTATUS DispatchQueryInformation(PDEVICE_OBJECT deviceObject, PIRP irp) {
  DRIVER_ASSERT(KeGetCurrentIrql() <= APC_LEVEL);
  PortExtension* port = (PortExtension*)deviceObject->DeviceExtension;
  NTSTATUS status;
  if (!AdmitFileRequest(deviceObject, irp, &status)) {
    return status;
  }

  irp->IoStatus.Information = 0;
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  PVOID buffer = irp->AssociatedIrp.SystemBuffer;
  ULONG length = stack->Parameters.QueryFile.Length;
  // The I/O manager refuses short buffers of an application; a request
  // built in the kernel gets the same answer here.
  switch (stack->Parameters.QueryFile.FileInformationClass) {
    case FileStandardInformation:
      if (buffer == NULL || length < sizeof(FILE_STANDARD_INFORMATION)) {
        status = STATUS_BUFFER_TOO_SMALL;
        break;
      }
      // No size, no links, not a directory, not being deleted.
      RtlZeroMemory(buffer, sizeof(FILE_STANDARD_INFORMATION));
      irp->IoStatus.Information = sizeof(FILE_STANDARD_INFORMATION);
      status = STATUS_SUCCESS;
      break;
    case FilePositionInformation:
      if (buffer == NULL || length < sizeof(FILE_POSITION_INFORMATION)) {
        status = STATUS_BUFFER_TOO_SMALL;
        break;
      }
      // A port has no position: always at offset 0.
      RtlZeroMemory(buffer, sizeof(FILE_POSITION_INFORMATION));
      irp->IoStatus.Information = sizeof(FILE_POSITION_INFORMATION);
      status = STATUS_SUCCESS;
      break;
    default:
      status = STATUS_INVALID_PARAMETER;
      break;
  }
  return CompleteAndRelease(port, irp, status);
}

NTSTATUS DispatchSetInformation(PDEVICE_OBJECT deviceObject, PIRP irp) {
  DRIVER_ASSERT(KeGetCurrentIrql() <= APC_LEVEL);
  PortExtension* port = (PortExtension*)deviceObject->DeviceExtension;
  NTSTATUS status;
  if (!AdmitFileRequest(deviceObject, irp, &status)) {
    return status;
  }

  irp->IoStatus.Information = 0;
  // Generic file code sets the end of file of whatever it writes to; a port
  // lets that succeed and keeps no such thing.
  status = IoGetCurrentIrpStackLocation(irp)->Parameters.SetFile.FileInformationClass ==
                   FileEndOfFileInformation
               ? STATUS_SUCCESS
               : STATUS_INVALID_PARAMETER;
  return CompleteAndRelease(port, irp, status);
}

NTSTATUS DispatchSystemControl(PDEVICE_OBJECT deviceObject, PIRP irp) {
  PortExtension* port = (PortExtension*)deviceObject->DeviceExtension;
  // The bus driver answers WMI for the device; this driver registers no
  // provider of its own and so has nothing to add or refuse.
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(port->lowerDevice, irp);
}
