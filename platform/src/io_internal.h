// The I/O manager's per-world records, shared by its sources: io_core.cpp
// (objects, IRPs, completion, cancellation, work items, the verifier rules),
// namespace.cpp (names, links, interfaces, device keys), app.cpp (the
// application API) and io_names.cpp (names for traces).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "km/kernel.h"
#include "sim/iomgr.h"
#include "sim/world.h"

namespace sim::io {

// --- Strings ---------------------------------------------------------------
std::u16string FromUnicode(PCUNICODE_STRING s);
std::u16string Widen(const std::string& s);    // UTF-8 (ASCII in practice) to UTF-16
std::string Narrow(const std::u16string& s);   // UTF-16 to UTF-8
std::u16string Upper(const std::u16string& s); // ASCII case folding, for name lookups

// --- Devices and drivers -----------------------------------------------------
struct DeviceRecord {
  PDEVICE_OBJECT device = nullptr;
  void* memory = nullptr;              // the device object with its extension
  std::u16string name;                 // "\Device\X", empty when unnamed
  PDEVICE_OBJECT attached_to = nullptr;  // the device this one sits on
  bool deleted = false;
  bool released = false;               // deleted with no file and no reference: Windows frees it
  std::string released_as;             // what the device was, described at its deletion
  // Identity of a PDO (set through SetDeviceInstance).
  bool is_pdo = false;
  std::string instance_path;
  std::vector<std::string> hardware_ids;
  std::vector<std::string> compatible_ids;
  std::string driver_key;              // PLUGPLAY_REGKEY_DRIVER path, empty: default
  int open_files = 0;                  // files opened on this device and not closed
  int creates_in_flight = 0;           // IRP_MJ_CREATEs whose dispatch has not returned
  bool free_owed = false;              // deleted while held: freed when the last holder lets go
  const void* free_pc = nullptr;       // where IoDeleteDevice was called, for that free
  int queued_work_items = 0;           // queued, routine not started yet
  int running_work_items = 0;          // routine running (the device is referenced meanwhile)
};

struct DriverRecord {
  PDRIVER_OBJECT driver = nullptr;
  std::unique_ptr<DRIVER_OBJECT> object;
  std::unique_ptr<DRIVER_EXTENSION> extension;
  std::u16string name;
  std::u16string service;
};

// --- IRPs ------------------------------------------------------------------------
enum class IrpOrigin { Driver, Manager, Application, Built };
enum class IrpState { Idle, InFlight, Completing, Halted, Done, Freed };

// One dispatch of the IRP by IofCallDriver. The pending rules compare what
// the dispatch routine returned with whether its stack location was marked
// pending; the mark is final only when completion passes that location, so
// the check runs when both are known.
struct DispatchFrame {
  int level = 0;            // the stack location index the routine received
  uint64_t generation = 0;
  bool returned = false;
  NTSTATUS status = 0;
  bool passed = false;      // completion went past this location
  bool marked = false;      // its SL_PENDING_RETURNED when it did
  std::string device;
};

struct IrpRecord {
  PIRP irp = nullptr;
  uint64_t serial = 0;         // distinguishes records of reused addresses
  uint64_t generation = 0;     // bumped by IoReuseIrp / IoInitializeIrp
  bool owns_memory = false;    // from IoAllocateIrp (IoFreeIrp releases it)
  IrpOrigin origin = IrpOrigin::Driver;
  std::string sender;
  IrpState state = IrpState::Idle;
  UCHAR major = 0, minor = 0;  // of the first dispatch
  ULONG control_code = 0;
  std::string device;          // last device sent to
  CCHAR boost = 0;
  bool completed = false;      // completion reached the sender
  // Completion routines of this IRP running now, and a count of the
  // completions begun: a routine that returns finds out from it whether
  // another processor began completing the IRP meanwhile.
  uint32_t routines_running = 0;
  uint64_t completions_begun = 0;
  bool leak_reported = false;
  std::vector<DispatchFrame> frames;
  // Final stage for IRPs the I/O manager owns (application and built IRPs):
  // copy back, status block, event. It returns whether the IRP is freed now;
  // a caller that still cancels it frees it afterwards (ReleaseIrp).
  std::function<bool(PIRP)> on_final;
};

struct WorkItemRecord {
  uint64_t serial = 0;         // order of allocation
  PIO_WORKITEM item = nullptr;
  PDEVICE_OBJECT device = nullptr;
  bool queued = false;
  bool freed = false;
};

// --- Namespace -----------------------------------------------------------------------
struct NameEntry {
  enum Kind { Device, Link, Interface } kind = Device;
  std::u16string name;          // canonical ("\??\COM6", "\Device\X")
  PDEVICE_OBJECT device = nullptr;  // Device and Interface entries
  std::u16string target;        // Link entries, as given
};

struct InterfaceRecord {
  std::u16string link;          // canonical symbolic name
  GUID guid{};
  std::string instance_path;
  PDEVICE_OBJECT pdo = nullptr;
  bool enabled = false;
};

class IoManager : public Component {
 public:
  IoManager();
  ~IoManager() override;
  void AtEndOfRun() override;

  // Devices
  std::unordered_map<PDEVICE_OBJECT, std::unique_ptr<DeviceRecord>> devices;
  std::vector<std::unique_ptr<DriverRecord>> drivers;
  uint32_t next_autoname = 1;
  uint32_t next_driver_key = 0;

  // IRPs. Freed IRPs stay in quarantine, poisoned, so that a later use is
  // recognised instead of touching reused memory.
  std::unordered_map<PIRP, std::unique_ptr<IrpRecord>> irps;
  std::deque<PIRP> quarantine;
  uint64_t next_serial = 1;

  std::unordered_map<PIO_WORKITEM, std::unique_ptr<WorkItemRecord>> work_items;
  uint64_t next_work_item_serial = 1;
  KEVENT work_item_done;  // notification: set whenever a work item routine returns

  // The system cancel spin lock.
  KSPIN_LOCK cancel_lock = 0;

  // Namespace: keyed by the upper-cased canonical name.
  std::map<std::u16string, NameEntry> names;
  std::map<std::u16string, InterfaceRecord> interfaces;  // keyed like names
  std::vector<DeviceInterfaceEvent> interface_history;
  std::map<int, std::function<void(const DeviceInterfaceEvent&)>> interface_observers;
  int next_observer = 1;

  // Control-code names registered at run time.
  std::map<std::pair<ULONG, bool>, std::string> control_names;
  // What IrpFunctionText made, by major, minor and control code; emptied
  // when a control-code name is registered.
  std::unordered_map<uint64_t, std::string> function_texts;
  std::map<NTSTATUS, std::string> unknown_status_names;

  DeviceRecord* FindDevice(PDEVICE_OBJECT d);
  IrpRecord* FindIrp(PIRP irp);
  // Checks that `irp` is live; reports io.irp-used-after-free with `what`.
  IrpRecord* LiveIrp(PIRP irp, const char* what);
  void ReleaseIrp(IrpRecord* r);  // to quarantine
};

IoManager& Io();

// An IRP's function as the trace names it: "IRP_MJ_PNP/IRP_MN_START_DEVICE",
// "IRP_MJ_DEVICE_CONTROL IOCTL_SERIAL_SET_BAUD_RATE" (control codes only
// for the two device-control majors). Made once per function and kept.
const std::string& IrpFunctionText(UCHAR major, UCHAR minor, ULONG code);

// Whether `object` lies in the memory of a device object deleted with no
// file and no reference holding it; *device then describes the device.
bool ObjectInReleasedDevice(const void* object, std::string* device);

// An IRP_MJ_CREATE being dispatched holds its device, as the I/O manager's
// reference does on Windows until the dispatch has returned, and an open
// file holds it until its close has been sent. A device deleted while held
// is freed when the last holder lets go.
void CreateDispatchStarts(PDEVICE_OBJECT device);
void CreateDispatchEnds(PDEVICE_OBJECT device);
void FileClosed(PDEVICE_OBJECT device);

// Records an IRP built by the I/O manager itself (application API,
// IoBuild*Request): origin, sender and the final stage.
PIRP AllocateOwnedIrp(CCHAR stack_size, IrpOrigin origin, const char* sender,
                      std::function<bool(PIRP)> on_final);

// The liveness rule (liveness.cpp): requests a cancel, a close or a removal
// concerns must complete within 5 s of virtual time.
void WatchCancelledIrp(PIRP irp);                           // from IoCancelIrp
void WatchAfterDispatch(PDEVICE_OBJECT device, PIRP irp);   // an IRP's first IoCallDriver

// Namespace helpers (namespace.cpp).
// Canonical form of a kernel name: "\??\" for the DOS devices directory and
// its aliases; false when the name is not in a known directory.
bool Canonicalize(const std::u16string& name, std::u16string* canonical);
// User-mode forms ("\\.\X", "\\?\X", "X") to a kernel name.
std::u16string KernelNameFromUser(const std::string& name);
NTSTATUS Resolve(const std::u16string& name, PDEVICE_OBJECT* device, std::u16string* remainder);
NTSTATUS AddDeviceName(PDEVICE_OBJECT device, const std::u16string& name);
void RemoveDeviceName(PDEVICE_OBJECT device);
void DisableInterfacesOf(PDEVICE_OBJECT pdo);

// Stack helpers.
PDEVICE_OBJECT BottomOf(PDEVICE_OBJECT d);
PDEVICE_OBJECT TopOf(PDEVICE_OBJECT d);
// The PDO of d's stack as this manager or the Plug and Play manager knows it.
PDEVICE_OBJECT PdoOf(PDEVICE_OBJECT d);
std::string InstancePathOf(PDEVICE_OBJECT pdo);

std::string DescribeDevice(PDEVICE_OBJECT d);
std::string DescribeIrp(PIRP irp, const IrpRecord* r);
// "offset 0x1a4 of the extension of \Device\X" for an address inside a
// device object's memory, else empty.
std::string DescribeDeviceMemory(const void* address);

}  // namespace sim::io
