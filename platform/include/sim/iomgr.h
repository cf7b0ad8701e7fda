// Simulation controls of the I/O manager, for the other managers (Plug and
// Play, power, the USB bus), for tests and for tools. The driver never
// includes this header; it sees the I/O manager through km/io.h only.
//
// Names given and returned here are plain 8-bit strings ("\\Device\\Foo",
// "USB\\VID_1234&PID_5678\\5&1a2b3c&0&1"); the kernel side keeps them as
// UNICODE_STRINGs.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "km/io.h"

namespace sim {

// ---------------------------------------------------------------------------
// Driver objects. The Plug and Play manager creates one per loaded driver and
// calls its DriverEntry itself. Every MajorFunction entry starts at the I/O
// manager's default routine, which completes the IRP with
// STATUS_INVALID_DEVICE_REQUEST; DriverName is `name` ("\\Driver\\korvcom")
// and DriverExtension->ServiceKeyName its last component.
NTSTATUS IoCreateDriverObject(PCWSTR name, PDRIVER_OBJECT* driver);
// Frees the record; the driver's devices should all be deleted by then.
void IoDeleteDriverObject(PDRIVER_OBJECT driver);

// ---------------------------------------------------------------------------
// Device identity. The instance path of a stack comes from the Plug and Play
// manager (what the bus reported with PnpReportDevice); tests that build a
// stack without that manager call SetDeviceInstance on their PDO instead,
// which also marks it DO_BUS_ENUMERATED_DEVICE. IoRegisterDeviceInterface
// and IoOpenDeviceRegistryKey build on the instance path.
void SetDeviceInstance(PDEVICE_OBJECT pdo, const std::string& instance_path,
                       const std::vector<std::string>& hardware_ids = {},
                       const std::vector<std::string>& compatible_ids = {});
// The key IoOpenDeviceRegistryKey(PLUGPLAY_REGKEY_DRIVER) opens, a full
// registry path. Default: the Ports class key with a per-device index.
void SetDeviceDriverKey(PDEVICE_OBJECT pdo, const std::string& registry_path);

// The bottom of the stack `device` belongs to, or nullptr.
PDEVICE_OBJECT PhysicalDeviceOf(PDEVICE_OBJECT device);
// Of the stack's PDO; empty when the stack has none.
std::string DeviceInstancePath(PDEVICE_OBJECT device);
std::vector<std::string> HardwareIds(PDEVICE_OBJECT device);
std::vector<std::string> CompatibleIds(PDEVICE_OBJECT device);
std::string DeviceName(PDEVICE_OBJECT device);  // empty when unnamed
bool IsDeviceDeleted(PDEVICE_OBJECT device);

// Waits until no work item queued for a device of `driver` is queued or
// running: the references those items hold on their devices keep the
// driver loaded on Windows, so its unload comes only afterwards.
// PASSIVE_LEVEL, on a fiber that may wait.
void IoWaitForDriverWorkItems(PDRIVER_OBJECT driver);

// The number the trace gives `irp` ("IRP#12"), 0 for one the I/O manager
// does not know.
uint64_t IrpNumber(PIRP irp);

// ---------------------------------------------------------------------------
// IRPs sent by a manager. A tracked IRP must have been completed (its
// completion walked back up to the sender) when the run ends; otherwise it is
// reported as leaked ("io.irp-leaked") with its major and minor function.
void TrackIrp(PIRP irp, const char* sender);

// An IRP for a manager's own request (Plug and Play, power, a bus's
// start), tracked as above and released with IoFreeIrp. It is not one of
// the driver's allocations: the fault sites that stand for those
// ("io.IoAllocateIrp") neither count nor fail it, just as the system's
// managers do not fail their requests for a driver's lack of memory.
PIRP AllocateManagerIrp(CCHAR stack_size, const char* sender);

struct IrpRequest {
  UCHAR major = 0;
  UCHAR minor = 0;
  NTSTATUS initial_status = STATUS_NOT_SUPPORTED;  // what Plug and Play IRPs start with
  // Fills the first stack location (the one the top driver sees); major and
  // minor are already set.
  std::function<void(PIO_STACK_LOCATION)> fill;
  const char* sender = "manager";
};

// Builds an IRP for the top of `device`'s stack, sends it, waits for its
// completion and frees it. Call at PASSIVE_LEVEL from a fiber that may wait.
IO_STATUS_BLOCK SendIrpAndWait(PDEVICE_OBJECT device, const IrpRequest& request);

struct IrpSummary {
  PIRP irp;
  UCHAR major;
  UCHAR minor;
  std::string origin;  // "application", the manager's sender name, or "driver"
  std::string device;  // name of the device it was last sent to
};
// IRPs that an application or a manager sent and that have not completed.
std::vector<IrpSummary> OutstandingIrps();

// ---------------------------------------------------------------------------
// Names for traces and reports.
const char* StatusName(NTSTATUS status);  // "STATUS_SUCCESS", or "0x........" kept per world
std::string MajorFunctionName(UCHAR major);
std::string MinorFunctionName(UCHAR major, UCHAR minor);
std::string ControlCodeName(ULONG code, bool internal);
// Teaches the trace a control code name (bus drivers register their own).
void RegisterControlCodeName(ULONG code, bool internal, const char* name);
std::string GuidToString(const GUID& guid);  // "{86e0d1e0-8089-11d0-9ce4-08003e301f73}"

// ---------------------------------------------------------------------------
// Object namespace. Accepts "\\Device\\X", "\\DosDevices\\X", "\\??\\X",
// "\\GLOBAL??\\X" and the user-mode forms "\\\\.\\X", "\\\\?\\X" and a bare
// "COM6". Follows symbolic links; `remainder` receives what follows the
// device's name.
NTSTATUS ResolveDeviceName(const std::string& name, PDEVICE_OBJECT* device,
                           std::string* remainder = nullptr);
// The target of a symbolic link, empty when `name` is no link.
std::string SymbolicLinkTarget(const std::string& name);
struct NamespaceEntry {
  std::string name;    // canonical form, "\\??\\COM6" or "\\Device\\X"
  std::string target;  // for a link
  bool is_link;
};
std::vector<NamespaceEntry> NamespaceEntries();

// ---------------------------------------------------------------------------
// Device interfaces.
struct DeviceInterfaceInfo {
  std::string symbolic_link;  // "\\??\\USB#VID_1234&PID_5678#5&1a2b3c&0&1#{...}"
  GUID class_guid;
  std::string instance_path;
  bool enabled;
};
std::vector<DeviceInterfaceInfo> DeviceInterfaces(const GUID* class_guid = nullptr,
                                                  bool enabled_only = true);

struct DeviceInterfaceEvent {
  bool arrival;  // true: enabled; false: disabled
  DeviceInterfaceInfo interface;
  int64_t time;  // virtual time
};
// Every arrival and removal so far, oldest first.
std::vector<DeviceInterfaceEvent> DeviceInterfaceHistory();
// Called synchronously from IoSetDeviceInterfaceState; returns an id.
int AddDeviceInterfaceObserver(std::function<void(const DeviceInterfaceEvent&)> observer);
void RemoveDeviceInterfaceObserver(int id);

// ---------------------------------------------------------------------------
// Open files: files opened through the application API on any device of the
// stack and not yet closed. The Plug and Play manager hears of each open and
// close through PnpNoteHandleOpened / PnpNoteHandleClosed.
int OpenFileCount(PDEVICE_OBJECT any_device_in_stack);

}  // namespace sim
