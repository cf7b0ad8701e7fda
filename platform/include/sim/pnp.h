// The Plug and Play manager of the simulated machine.
//
// It knows the installed drivers (an image: service name, DriverEntry, the
// device IDs it serves), loads a driver when the first device that matches it
// appears, builds each reported device's stack by calling AddDevice, and
// drives the stack through start, stop, removal and surprise removal with
// IRP_MJ_PNP requests sent to the top of the stack, the way the system's
// manager does. A driver is unloaded after its last device is removed.
//
// Every operation runs on one manager fiber (FiberKind::Manager) at
// PASSIVE_LEVEL, one operation at a time in the order they were asked for.
// The synchronous calls below (everything that returns a PnpOutcome, and
// PnpFlush) must be made from a fiber at PASSIVE_LEVEL, for example inside
// SimTest::Run; they wait until the manager has finished.
//
// For tests, tools and simulated bus drivers; the function driver never
// includes this header.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "km/io.h"

namespace sim {

typedef NTSTATUS (*DriverEntryRoutine)(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

// An installed driver: what an INF would tell the system.
struct DriverImage {
  std::string service;  // service key name; also \Driver\<service>
  DriverEntryRoutine entry = nullptr;
  std::vector<std::string> ids;       // device IDs served, compared case-insensitively
  void (*reset_globals)() = nullptr;  // zeroes the image's globals before each load
};

// The host build links a driver's image into the process once, so its
// globals outlive an unload. A driver's host glue registers a routine that
// zeroes them; the manager calls it before every DriverEntry, which gives
// each load (and each test) the zeroed globals of a freshly loaded image.
// Process-wide; may be called during static initialisation.
void RegisterDriverGlobalsReset(const std::string& service, void (*reset)());

// Installs an image in the current world. Installing a service name twice
// replaces the earlier image (for drivers that are not loaded).
void PnpInstallDriver(const DriverImage& image);

// Loads an installed driver now (bus and root drivers that no device
// matches): a fresh DRIVER_OBJECT, zeroed globals, DriverEntry with
// "\Registry\Machine\System\CurrentControlSet\Services\<service>". Loading a
// loaded driver does nothing and succeeds. Synchronous.
NTSTATUS PnpLoadDriver(const std::string& service);
// Unloads a driver that serves no device node (DriverUnload, then the driver
// object goes). STATUS_DEVICE_BUSY while it still serves one. Synchronous.
NTSTATUS PnpUnloadDriver(const std::string& service);
// The driver object of a loaded driver, or nullptr.
PDRIVER_OBJECT PnpFindDriver(const std::string& service);
// How many times the service's DriverEntry and DriverUnload ran in this world.
ULONG PnpDriverLoadCount(const std::string& service);
ULONG PnpDriverUnloadCount(const std::string& service);

// ---------------------------------------------------------------------------
// Bus drivers. Both calls may be made from any fiber at or below
// DISPATCH_LEVEL; the manager acts on them later, on its own fiber.

// A bus driver found a device: `pdo` is the physical device object it
// created (DO_DEVICE_INITIALIZING cleared). The call records the device's
// identity with the I/O manager at once (sim::SetDeviceInstance), so that the
// instance path and the device key are there when AddDevice runs; a bus need
// not call SetDeviceInstance itself. The manager then matches the hardware
// IDs, then the compatible IDs, against the installed drivers, loads the
// driver, calls AddDevice, then sends IRP_MN_FILTER_RESOURCE_REQUIREMENTS,
// IRP_MN_START_DEVICE and IRP_MN_QUERY_CAPABILITIES to the top of the stack.
// Reporting a PDO again after its node was removed (not gone) rebuilds it.
void PnpReportDevice(PDEVICE_OBJECT pdo, const std::string& instance_path,
                     const std::vector<std::string>& hardware_ids,
                     const std::vector<std::string>& compatible_ids);

// The bus found the device gone. A started stack gets
// IRP_MN_SURPRISE_REMOVAL now and IRP_MN_REMOVE_DEVICE once the last file
// open on any of its devices is closed (see PnpNoteHandleClosed); a stack that never started gets
// the removal at once. After the removal the PDO belongs to its bus driver again, which deletes it
// in its IRP_MN_REMOVE_DEVICE handler.
void PnpReportDeviceGone(PDEVICE_OBJECT pdo);

// ---------------------------------------------------------------------------
// Open handles. The I/O manager's application API tells the manager when a
// file on a device is opened (IRP_MJ_CREATE succeeded) and when it is closed
// (after IRP_MJ_CLOSE completed); a surprise-removed stack is removed when
// its count returns to zero. Any device object of the stack may be named.
void PnpNoteHandleOpened(PDEVICE_OBJECT device);
void PnpNoteHandleClosed(PDEVICE_OBJECT device);

// ---------------------------------------------------------------------------
// What the manager did, for tests.

enum class DeviceNodeState {
  Unknown,   // no node for this PDO
  NoDriver,  // reported, no installed driver matches
  Failed,    // DriverEntry, AddDevice, resource filtering or start failed
  Started,
  StopPending,      // query-stop granted, stop not yet sent
  Stopped,          // stopped, not yet restarted (a failed restart stays here)
  RemovePending,    // query-remove granted, remove not yet sent
  SurpriseRemoved,  // surprise removal sent; removal waits for the last handle
  Removed,          // removed while present; reporting the PDO again rebuilds it
  Deleted,          // removed after the bus reported it gone; the PDO is gone
};
const char* DeviceNodeStateName(DeviceNodeState state);

// One request sent by a manager, with the final status and information.
struct PnpStep {
  UCHAR major = 0;
  UCHAR minor = 0;
  NTSTATUS status = STATUS_SUCCESS;
  ULONG_PTR information = 0;
};

struct PnpOutcome {
  NTSTATUS status = STATUS_SUCCESS;  // the operation as a whole
  std::vector<PnpStep> steps;        // in the order sent

  bool Sent(UCHAR minor) const;
  // Status of the last request sent with this minor function;
  // STATUS_NOT_FOUND when none was sent.
  NTSTATUS StatusOf(UCHAR minor) const;
  std::vector<UCHAR> Minors() const;
  std::string Describe() const;  // "START_DEVICE=STATUS_SUCCESS, ..."
};

struct DeviceNodeInfo {
  DeviceNodeState state = DeviceNodeState::Unknown;
  std::string instance_path;
  std::string service;  // the function driver's, empty when none
  PDEVICE_OBJECT pdo = nullptr;
  NTSTATUS problem = STATUS_SUCCESS;  // why the node failed
  bool capabilities_valid = false;
  DEVICE_CAPABILITIES capabilities{};  // as the stack answered IRP_MN_QUERY_CAPABILITIES
  ULONG open_handles = 0;              // files open on the stack now
  PnpOutcome last;                     // the latest operation on the node
};
DeviceNodeInfo PnpQueryDevice(PDEVICE_OBJECT pdo);

// The instance path a bus reported for `device` (a PDO or any device object
// attached above it), or "" when unknown. Used by the interface and
// registry-key services of the I/O manager.
std::string PnpInstancePath(PDEVICE_OBJECT device);
// The PDO at the bottom of `device`'s stack when the manager knows it.
PDEVICE_OBJECT PnpPhysicalDevice(PDEVICE_OBJECT device);

// The PDOs of the nodes in Started state, in the order they started.
std::vector<PDEVICE_OBJECT> PnpStartedDevices();

// ---------------------------------------------------------------------------
// Operations for tests and tools. Each waits for the manager and returns
// the statuses of every request it sent.

// Waits until the manager has acted on everything asked of it so far.
void PnpFlush();

// Runs `work` on the manager fiber after everything asked of it before, and
// waits for it: for manager-side services (the power manager's system
// transitions) that must not interleave with Plug and Play operations.
// Called on the manager fiber itself, it runs `work` at once.
void PnpRunAsManager(const std::function<void()>& work);
// Queues `work` for the manager fiber, after everything asked of it before,
// and returns at once: for events that start manager work from where no
// one may wait (a completion routine). Any fiber, at or below DISPATCH_LEVEL.
void PnpPostToManager(std::function<void()> work);

// Rebalance: query-stop; when granted, stop and a new start. When the
// query is refused, cancel-stop follows and the node stays started.
PnpOutcome PnpRebalance(PDEVICE_OBJECT pdo);
// Query-stop, then cancel-stop whatever the answer (a rebalance abandoned).
PnpOutcome PnpCancelStop(PDEVICE_OBJECT pdo);
// Query-remove; when granted, remove (the node becomes Removed and the
// driver may be unloaded). When refused, cancel-remove follows.
PnpOutcome PnpRemove(PDEVICE_OBJECT pdo);
// Query-remove, then cancel-remove whatever the answer.
PnpOutcome PnpCancelRemove(PDEVICE_OBJECT pdo);
// PnpReportDeviceGone, waiting for the manager's part now; the outcome holds
// the surprise removal and, when no handle is open, the removal.
PnpOutcome PnpSurpriseRemove(PDEVICE_OBJECT pdo);

// Sends one IRP_MJ_PNP request with the given minor function to the top of
// the stack and returns its outcome: for requests no operation above sends.
// `prepare` may fill the stack location's parameters.
PnpOutcome PnpSendRequest(PDEVICE_OBJECT pdo, UCHAR minor,
                          void (*prepare)(PIO_STACK_LOCATION, PVOID) = nullptr,
                          PVOID context = nullptr);

// Names for traces and test messages.
const char* PnpMinorName(UCHAR minor);

}  // namespace sim
