// Load and unload: the driver-wide globals and the driver object's table.
#include "driver/driver.h"
#include "naming/comdb.h"
#include "naming/naming.h"
#include "pnp/admission.h"
#include "requests/cleanup.h"
#include "requests/rw.h"
#include "serial/device_control.h"
#include "usb/usb_io.h"

DriverGlobals driverGlobals;

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
  DRIVER_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);

  // The service key is where the COM-number database copy lives, so its path
  // outlives this call. The buffer is zero-filled beyond Length, which leaves
  // a terminator whenever MaximumLength exceeds Length.
  UNICODE_STRING* path = &driverGlobals.registryPath;
  path->Buffer = (PWSTR)ExAllocatePoolWithTag(NonPagedPool, registryPath->MaximumLength, POOL_TAG);
  if (path->Buffer == NULL) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  RtlZeroMemory(path->Buffer, registryPath->MaximumLength);
  RtlCopyMemory(path->Buffer, registryPath->Buffer, registryPath->Length);
  path->Length = registryPath->Length;
  path->MaximumLength = registryPath->MaximumLength;

  // Missing or unreadable parameters fall back to their defaults, so the
  // status says nothing the load could act on.
  (void)ReadDriverParameters(&driverGlobals.driverDefaults, registryPath);

  // No device exists yet, so nothing competes with these two. The sweep goes
  // first: it only removes values, and the copy must not depend on them.
  SweepStaleDeviceMapEntries();
  CopySystemComDb();

  driverObject->DriverUnload = UnloadDriver;
  driverObject->DriverExtension->AddDevice = AddDevice;
  // Every other major function stays unset: the I/O manager's default
  // fails it with STATUS_INVALID_DEVICE_REQUEST without reaching this
  // driver.
  driverObject->MajorFunction[IRP_MJ_CREATE] = OpenPort;
  driverObject->MajorFunction[IRP_MJ_CLOSE] = ClosePort;
  driverObject->MajorFunction[IRP_MJ_READ] = DispatchRead;
  driverObject->MajorFunction[IRP_MJ_WRITE] = DispatchWrite;
  driverObject->MajorFunction[IRP_MJ_QUERY_INFORMATION] = DispatchQueryInformation;
  driverObject->MajorFunction[IRP_MJ_SET_INFORMATION] = DispatchSetInformation;
  driverObject->MajorFunction[IRP_MJ_FLUSH_BUFFERS] = DispatchFlush;
  driverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
  driverObject->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = DispatchInternalDeviceControl;
  driverObject->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanup;
  driverObject->MajorFunction[IRP_MJ_POWER] = DispatchPower;
  driverObject->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = DispatchSystemControl;
  driverObject->MajorFunction[IRP_MJ_PNP] = DispatchPnp;

  driverGlobals.osVersion = ProbeOsVersion();
  return STATUS_SUCCESS;
}

VOID UnloadDriver(PDRIVER_OBJECT driverObject) {
  UNREFERENCED_PARAMETER(driverObject);
  DRIVER_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);

  if (driverGlobals.registryPath.Buffer != NULL) {
    ExFreePoolWithTag(driverGlobals.registryPath.Buffer, POOL_TAG);
    driverGlobals.registryPath.Buffer = NULL;
  }
}
