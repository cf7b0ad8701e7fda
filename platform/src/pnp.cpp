// The Plug and Play manager: installed driver images, device nodes, and the
// IRP_MJ_PNP sequences that start, stop and remove a device stack.
//
// All the work runs on one manager fiber at PASSIVE_LEVEL, one operation at a
// time: a queue of work items is drained by a fiber that is spawned when work
// arrives and ends when the queue is empty, so an idle manager never keeps a
// world alive. Requests are built the way the system builds them: an IRP for
// the top of the stack with STATUS_NOT_SUPPORTED in its status, a completion
// routine of the manager's own that signals an event and keeps the IRP, and a
// wait on that event.

#include "sim/pnp.h"

#include <algorithm>
#include <cctype>
#include <deque>
#include <map>
#include <memory>

#include "km/kernel.h"
#include "race.h"
#include "sim/iomgr.h"
#include "sim/world.h"

namespace sim {
namespace {

// Ends in a separator, so a service name can be appended directly to form the key path handed to
// DriverEntry.
const char* const kServicesRoot = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\";

// Turns each char into one UTF-16 unit without decoding, which is right for ASCII names.
std::u16string Widen(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// The string borrows the storage: no characters are copied, so storage must outlive u and must not
// be resized afterwards. Lengths are in bytes and leave out the terminator; ten characters give
// Length 20.
void SetUnicode(UNICODE_STRING* u, std::u16string& storage) {
  u->Buffer = reinterpret_cast<PWSTR>(storage.data());
  u->Length = static_cast<USHORT>(storage.size() * sizeof(WCHAR));
  u->MaximumLength = u->Length;
}

// Compares without regard to case. The size check comes first because std::equal is given no end
// for b and would read past a shorter one. The casts matter because tolower is undefined for
// negative char values.
bool SameId(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// One table for the whole process, not per World. Being a function-local static, it is built at
// first use, so a registration made during static initialisation finds it ready. Keys are compared
// exactly, unlike service lookups through SameId, so the name must be spelled as in the driver's
// image.
std::map<std::string, void (*)()>& GlobalsResetRegistry() {
  static std::map<std::string, void (*)()> resets;
  return resets;
}

// An installed driver, loaded or not. Records are held by unique_ptr and are not removed from the
// manager's list, so the raw DriverRecord pointers kept in device nodes stay valid while that list
// grows.
struct DriverRecord {
  DriverImage image;
  PDRIVER_OBJECT object = nullptr;  // while loaded
  // Counts calls of DriverEntry, including those that fail; unloads counts calls of DriverUnload.
  // After a failed entry the two therefore differ although nothing is loaded.
  ULONG loads = 0;
  ULONG unloads = 0;
  std::u16string registry_path;  // storage of the UNICODE_STRING handed to DriverEntry
  UNICODE_STRING registry_path_string{};
};

// What the manager knows of one reported PDO. The state drives which requests are accepted. A node
// that ended as Removed or NoDriver is reused when the bus reports the same PDO again, while a
// Deleted one is left behind and a new node is made.
struct DeviceNode {
  PDEVICE_OBJECT pdo = nullptr;
  std::string instance_path;
  std::vector<std::string> hardware_ids;
  std::vector<std::string> compatible_ids;
  DeviceNodeState state = DeviceNodeState::Unknown;
  DriverRecord* function_driver = nullptr;
  std::vector<PDEVICE_OBJECT> stack;         // above the PDO, bottom up, as AddDevice left it
  // Each driver is listed once, even when it owns several devices of the stack. DriverServesNodes
  // reads this list to decide whether a driver may be unloaded.
  std::vector<DriverRecord*> stack_drivers;  // drivers owning those devices
  NTSTATUS problem = STATUS_SUCCESS;
  bool capabilities_valid = false;
  DEVICE_CAPABILITIES capabilities{};
  ULONG open_handles = 0;       // files open on the stack (the I/O manager's notes)
  // Set before the removal starts, or by RemoveStack when it finds the PDO deleted. It decides
  // whether the node ends as Deleted or Removed, and makes a second report of the same loss a
  // no-op.
  bool gone = false;            // the bus reported it missing
  uint64_t start_sequence = 0;  // order of the latest successful start
  PnpOutcome last;
};

// The state shared by the functions here, one instance per World. Changes to stacks and drivers go
// through the work queue; installs, handle counts and queries touch it directly on the caller's
// fiber.
class PnpManager : public Component {
 public:
  std::vector<std::unique_ptr<DriverRecord>> drivers;
  std::vector<std::unique_ptr<DeviceNode>> nodes;  // never shrinks; lookups take the newest
  std::deque<std::function<void()>> work;
  // Set by Submit before the fiber is spawned, so a second Submit made before that fiber first
  // runs does not start another.
  bool worker_alive = false;
  // True while an item runs, also while that item is blocked in a wait and other fibers run.
  // OnManagerFiber therefore checks the fiber name as well.
  bool in_work = false;
  // Starts at 1, so a start_sequence of 0 marks a node that has not been started.
  uint64_t next_start_sequence = 1;

  void AtEndOfRun() override {}
};

PnpManager& Manager() { return World::Current()->Get<PnpManager>(); }

const char kWorkerName[] = "pnp-manager";

// Tells whether the caller is already inside a work item. The name alone is not enough, and
// neither is in_work, which other fibers also see as true while the manager waits for an IRP.
// Names are compared by content, as the pointer need not be kWorkerName itself.
bool OnManagerFiber() {
  const char* name = CurrentFiberName();
  return Manager().in_work && name && std::string(name) == kWorkerName;
}

// Appends work and returns without waiting for it. Items run in the order they were queued. Since
// the caller may be gone by the time an item runs, what it captures must either be copied or be
// kept alive by a wait, as SubmitAndWait does.
void Submit(std::function<void()> fn) {
  PnpManager& m = Manager();
  // What the caller did before asking comes before the work, also when a
  // worker that is already running takes it.
  SIM_RACE(Release(&m.work));
  m.work.push_back(std::move(fn));
  if (m.worker_alive) return;
  m.worker_alive = true;
  World::Current()->Spawn(FiberKind::Manager, kWorkerName, [] {
    PnpManager& mgr = Manager();
    while (!mgr.work.empty()) {
      // The item is taken off the queue before it runs, so it may itself call Submit; what it adds
      // is picked up by this same loop.
      std::function<void()> item = std::move(mgr.work.front());
      mgr.work.pop_front();
      mgr.in_work = true;
      // One operation at a time: each comes after the one before, also when
      // a fresh worker fiber (spawned by whoever queued it) runs it, as the
      // system's single Plug and Play thread would. The race detector is
      // told so, or it would take a driver's AddDevice and the removal of
      // an earlier device for processors of their own.
      SIM_RACE(Acquire(&mgr.work));
      item();
      SIM_RACE(Release(&mgr.work));
      mgr.in_work = false;
    }
    // Reached once the queue was seen empty. From here on the next Submit has to spawn a new
    // fiber, or its work would stay in the queue.
    mgr.worker_alive = false;
  });
}

// Runs fn as a manager operation and returns once it is done. On the manager fiber fn runs inline,
// ahead of queued items: queueing it there would deadlock, because the worker cannot take the next
// item until the current one returns.
void SubmitAndWait(const std::function<void()>& fn) {
  if (OnManagerFiber()) {
    fn();
    return;
  }
  if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
    // The misuse is reported and the operation still goes ahead.
    Report("pnp.wait-above-passive",
           Format("a Plug and Play operation waited at IRQL %u", KeGetCurrentIrql()));
  }
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  // Capturing by reference works because the wait below has no timeout: fn and done stay on this
  // stack until the item has signalled the event.
  Submit([&fn, &done] {
    fn();
    KeSetEvent(&done, IO_NO_INCREMENT, FALSE);
  });
  KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
}

DriverRecord* FindDriverRecord(const std::string& service) {
  for (auto& d : Manager().drivers) {
    if (SameId(d->image.service, service)) return d.get();
  }
  return nullptr;
}

// Searches from the newest node back, because a freed PDO's address can be given to a later device
// while the old Deleted node is still listed. Addresses are compared without being read, so a
// stale pointer is fine here. Unlike FindNodeOfDevice, this also finds nodes in Unknown and
// Deleted.
DeviceNode* FindNode(PDEVICE_OBJECT pdo) {
  auto& nodes = Manager().nodes;
  for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
    if ((*it)->pdo == pdo) return it->get();
  }
  return nullptr;
}

// Broader than its name: NoDriver, Failed and Removed also count, though nothing may be attached
// above the PDO then. A node stays Unknown while BuildNode loads the driver, calls AddDevice and
// sends the first start, so it does not count during those steps.
bool NodeHasStack(const DeviceNode& n) {
  return n.state != DeviceNodeState::Unknown && n.state != DeviceNodeState::Deleted;
}

// The node whose stack holds `device`, looked up in the manager's own record
// so that no freed device object is read.
DeviceNode* FindNodeOfDevice(PDEVICE_OBJECT device) {
  auto& nodes = Manager().nodes;
  for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
    DeviceNode& n = **it;
    if (!NodeHasStack(n)) continue;
    if (n.pdo == device) return &n;
    if (std::find(n.stack.begin(), n.stack.end(), device) != n.stack.end()) return &n;
  }
  return nullptr;
}

// Goes by the recorded stack_drivers, not by the live devices. A node being torn down must clear
// that list before this is asked, or its driver would still look busy.
bool DriverServesNodes(const DriverRecord* d) {
  for (auto& n : Manager().nodes) {
    if (!NodeHasStack(*n)) continue;
    if (std::find(n->stack_drivers.begin(), n->stack_drivers.end(), d) != n->stack_drivers.end()) {
      return true;
    }
  }
  return false;
}

std::string StatusText(NTSTATUS status) { return StatusName(status); }

// Gives 0 for Unknown and Deleted nodes whatever the counter holds.
ULONG OpenHandles(const DeviceNode& n) { return NodeHasStack(n) ? n.open_handles : 0; }

// ---------------------------------------------------------------------------
// Loading and unloading.

NTSTATUS LoadDriver(DriverRecord& d) {
  if (d.object) return STATUS_SUCCESS;
  if (!d.image.entry) return STATUS_INVALID_PARAMETER;

  // A fresh image: the host keeps one copy of the driver's globals, so the
  // registered reset routines zero them before every entry.
  if (d.image.reset_globals) d.image.reset_globals();
  auto& resets = GlobalsResetRegistry();
  auto r = resets.find(d.image.service);
  // A routine can be set both in the image and in the registry; the last comparison keeps the same
  // one from running twice in a row.
  if (r != resets.end() && r->second && r->second != d.image.reset_globals) r->second();

  std::string key = kServicesRoot + d.image.service;
  std::u16string name = Widen("\\Driver\\" + d.image.service);
  PDRIVER_OBJECT driver = nullptr;
  NTSTATUS created = IoCreateDriverObject(reinterpret_cast<PCWSTR>(name.c_str()), &driver);
  if (!NT_SUCCESS(created)) return created;

  // The text is kept in the record because the UNICODE_STRING given to the driver points into it.
  // It is assigned before SetUnicode, since the assignment can move the buffer.
  d.registry_path = Widen(key);
  SetUnicode(&d.registry_path_string, d.registry_path);

  Trace("pnp", "load %s: DriverEntry", d.image.service.c_str());
  ++d.loads;
  NTSTATUS status = d.image.entry(driver, &d.registry_path_string);
  Trace("pnp", "load %s: DriverEntry returned %s", d.image.service.c_str(),
        StatusText(status).c_str());
  if (!NT_SUCCESS(status)) {
    // A driver whose entry fails is unloaded without DriverUnload.
    IoDeleteDriverObject(driver);
    return status;
  }
  // Set after DriverEntry succeeded, so until then PnpFindDriver answers null and SnapshotStack
  // does not attribute devices to this driver.
  d.object = driver;
  return STATUS_SUCCESS;
}

// Unloads if nothing stands in the way. A driver that is not loaded counts as success; one that
// still serves a node or owns devices gives STATUS_DEVICE_BUSY, and one without DriverUnload gives
// STATUS_INVALID_DEVICE_REQUEST. In the refused cases the record is left as it was.
NTSTATUS UnloadDriver(DriverRecord& d) {
  if (!d.object) return STATUS_SUCCESS;
  if (DriverServesNodes(&d)) return STATUS_DEVICE_BUSY;
  PDRIVER_OBJECT driver = d.object;
  if (driver->DeviceObject) {
    // The system unloads a driver only once its last device object is
    // gone: code may still run for the ones that are left.
    Report("pnp.unload-with-devices",
           Format("driver %s serves no device node but still owns device objects; it stays loaded",
                  d.image.service.c_str()));
    return STATUS_DEVICE_BUSY;
  }
  if (!driver->DriverUnload) {
    // Such a driver cannot be unloaded; it stays until the machine goes.
    Trace("pnp", "unload %s: no DriverUnload, stays loaded", d.image.service.c_str());
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  // A work item routine still running holds a reference on its device, and
  // the device on the driver: the image stays until the routine returns.
  IoWaitForDriverWorkItems(driver);
  Trace("pnp", "unload %s: DriverUnload", d.image.service.c_str());
  ++d.unloads;
  driver->DriverUnload(driver);
  // DriverUnload is expected to have deleted the driver's devices. Leftovers are reported here,
  // and the driver object is deleted all the same.
  if (driver->DeviceObject) {
    Report(
        "pnp.unload-with-devices",
        Format("driver %s still owns device objects after DriverUnload", d.image.service.c_str()));
  }
  IoDeleteDriverObject(driver);
  d.object = nullptr;
  return STATUS_SUCCESS;
}

// After a removal: drivers loaded for devices go when they serve none.
void UnloadIdleDrivers(const std::vector<DriverRecord*>& candidates) {
  for (DriverRecord* d : candidates) {
    if (d && d->object && !DriverServesNodes(d)) UnloadDriver(*d);
  }
}

// ---------------------------------------------------------------------------
// Sending requests.

NTSTATUS SignalManagerEvent(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

using Prepare = std::function<void(PIO_STACK_LOCATION, PIRP)>;

// Sends one request to the top of the stack and waits until it completes. A step is appended to
// outcome on both paths, including a failed IRP allocation, so outcome.steps.back() is valid after
// a call. PnpRemove relies on that.
PnpStep SendPnp(DeviceNode& node, UCHAR minor, const Prepare& prepare, PnpOutcome& outcome) {
  PnpStep step;
  step.major = IRP_MJ_PNP;
  step.minor = minor;

  // The reference keeps the top device's memory valid during the call, even when the request is a
  // removal that detaches and deletes it. It is dropped on the allocation failure path too.
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(node.pdo);
  PIRP irp = AllocateManagerIrp(top->StackSize, "pnp-manager");
  if (!irp) {
    ObDereferenceObject(top);
    step.status = STATUS_INSUFFICIENT_RESOURCES;
    outcome.steps.push_back(step);
    return step;
  }
  // A driver that does not know a minor passes this status along unchanged, so finding it
  // afterwards tells that nobody handled the request. StartStack accepts it for resource filtering
  // but not for the start itself.
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  irp->IoStatus.Information = 0;
  PIO_STACK_LOCATION location = IoGetNextIrpStackLocation(irp);
  location->MajorFunction = IRP_MJ_PNP;
  location->MinorFunction = minor;
  if (prepare) prepare(location, irp);

  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  // The three TRUE values ask for the call on success, error and cancel. Were one of them missing,
  // such a completion would not set the event, the wait below would not end, and the IRP would be
  // freed under the manager.
  IoSetCompletionRoutine(irp, SignalManagerEvent, &done, TRUE, TRUE, TRUE);

  Trace("pnp", "%s: send %s", node.instance_path.c_str(), PnpMinorName(minor));
  IoCallDriver(top, irp);
  // A request the stack answered without pending has completed already and
  // the event is set; one that is never completed shows up as a deadlock.
  KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);

  // The results are copied out before the IRP is freed.
  step.status = irp->IoStatus.Status;
  step.information = irp->IoStatus.Information;
  IoFreeIrp(irp);
  ObDereferenceObject(top);
  Trace("pnp", "%s: %s -> %s", node.instance_path.c_str(), PnpMinorName(minor),
        StatusText(step.status).c_str());
  outcome.steps.push_back(step);
  return step;
}

PnpStep Send(DeviceNode& node, UCHAR minor, PnpOutcome& outcome) {
  return SendPnp(node, minor, nullptr, outcome);
}

// The devices above the PDO, bottom up, and the drivers that own them.
void SnapshotStack(DeviceNode& node) {
  node.stack.clear();
  node.stack_drivers.clear();
  for (PDEVICE_OBJECT d = node.pdo->AttachedDevice; d; d = d->AttachedDevice) {
    node.stack.push_back(d);
    DriverRecord* owner = nullptr;
    for (auto& rec : Manager().drivers) {
      if (rec->object && rec->object == d->DriverObject) owner = rec.get();
    }
    if (owner && std::find(node.stack_drivers.begin(), node.stack_drivers.end(), owner) ==
                     node.stack_drivers.end()) {
      node.stack_drivers.push_back(owner);
    }
  }
}

// Traces real changes only; setting the current state again is silent.
void SetState(DeviceNode& node, DeviceNodeState state) {
  if (node.state != state) {
    Trace("pnp", "%s: %s -> %s", node.instance_path.c_str(), DeviceNodeStateName(node.state),
          DeviceNodeStateName(state));
  }
  node.state = state;
}

// IRP_MN_REMOVE_DEVICE to the stack; afterwards the devices above the PDO
// are gone and drivers that no longer serve a node are unloaded.
void RemoveStack(DeviceNode& node, PnpOutcome& outcome) {
  // Taken again because the stack can have changed since AddDevice, and before sending because
  // afterwards the devices may be freed.
  SnapshotStack(node);
  PnpStep step = Send(node, IRP_MN_REMOVE_DEVICE, outcome);
  // A bus whose device was pulled out deletes the PDO at this removal, and
  // an unplug during an orderly removal may do so before the manager has
  // taken the bus's report: the node is gone then as well, and nothing of
  // the PDO may be read or sent to again.
  if (sim::IsDeviceDeleted(node.pdo)) node.gone = true;
  bool gone = node.gone;
  if (!NT_SUCCESS(step.status)) {
    Report("pnp.remove-failed",
           Format("%s: IRP_MN_REMOVE_DEVICE completed with %s", node.instance_path.c_str(),
                  StatusText(step.status).c_str()));
  }
  // The copy outlives the clearing below. UnloadIdleDrivers must come after that clearing, since
  // DriverServesNodes would otherwise still count this node.
  std::vector<DriverRecord*> drivers = node.stack_drivers;
  // The order of the test matters: gone is checked first so that a deleted PDO is not read.
  if (!gone && node.pdo->AttachedDevice) {
    Report("pnp.remove-left-device",
           Format("%s: a device is still attached above the PDO after IRP_MN_REMOVE_DEVICE",
                  node.instance_path.c_str()));
  }
  node.stack.clear();
  node.stack_drivers.clear();
  node.function_driver = nullptr;
  node.capabilities_valid = false;
  SetState(node, gone ? DeviceNodeState::Deleted : DeviceNodeState::Removed);
  UnloadIdleDrivers(drivers);
}

// Records the problem in the node and the outcome. With tear_down the stack gets its removal
// request; without it no IRP is sent, and just the lists are dropped and idle drivers unloaded.
// The caller copies outcome to node.last afterwards.
void Fail(DeviceNode& node, NTSTATUS problem, PnpOutcome& outcome, bool tear_down) {
  node.problem = problem;
  outcome.status = problem;
  if (tear_down) {
    RemoveStack(node, outcome);
    // Deleted is kept because the PDO no longer exists; Failed would make NodeHasStack true again
    // and let requests reach it. A node that came back as Removed goes on to become Failed.
    if (node.state == DeviceNodeState::Deleted) return;
  } else {
    std::vector<DriverRecord*> drivers = node.stack_drivers;
    node.stack.clear();
    node.stack_drivers.clear();
    UnloadIdleDrivers(drivers);
  }
  SetState(node, DeviceNodeState::Failed);
}

// Resource filtering, start and capabilities. A failed start tears the stack
// down with IRP_MN_REMOVE_DEVICE, as the system does.
bool StartStack(DeviceNode& node, PnpOutcome& outcome) {
  PnpStep filter = SendPnp(
      node, IRP_MN_FILTER_RESOURCE_REQUIREMENTS,
      [](PIO_STACK_LOCATION l, PIRP) {
        l->Parameters.FilterResourceRequirements.IoResourceRequirementList = nullptr;
      },
      outcome);
  if (!NT_SUCCESS(filter.status) && filter.status != STATUS_NOT_SUPPORTED) {
    Fail(node, filter.status, outcome, true);
    return false;
  }

  PnpStep start = SendPnp(
      node, IRP_MN_START_DEVICE,
      [](PIO_STACK_LOCATION l, PIRP) {
        // A device without hardware resources (a USB function) gets none.
        l->Parameters.StartDevice.AllocatedResources = nullptr;
        l->Parameters.StartDevice.AllocatedResourcesTranslated = nullptr;
      },
      outcome);
  if (!NT_SUCCESS(start.status)) {
    Fail(node, start.status, outcome, true);
    return false;
  }
  // Each successful start takes a new number, which PnpStartedDevices sorts by.
  node.start_sequence = Manager().next_start_sequence++;
  node.problem = STATUS_SUCCESS;
  SetState(node, DeviceNodeState::Started);

  // The drivers fill this structure in place, so it is prepared before the query. It lives in the
  // node, so the pointer placed in the request stays valid while the query is pending.
  RtlZeroMemory(&node.capabilities, sizeof(node.capabilities));
  node.capabilities.Size = sizeof(DEVICE_CAPABILITIES);
  node.capabilities.Version = 1;
  node.capabilities.Address = 0xFFFFFFFF;
  node.capabilities.UINumber = 0xFFFFFFFF;
  DEVICE_CAPABILITIES* caps = &node.capabilities;
  PnpStep query = SendPnp(
      node, IRP_MN_QUERY_CAPABILITIES,
      [caps](PIO_STACK_LOCATION l, PIRP) { l->Parameters.DeviceCapabilities.Capabilities = caps; },
      outcome);
  // A failed query does not undo the start; the flag tells readers not to use the fields.
  node.capabilities_valid = NT_SUCCESS(query.status);
  outcome.status = STATUS_SUCCESS;
  return true;
}

// The device's IDs form the outer loop, so the order of IDs outranks the order of installation.
// For IDs "X&Y" then "X", a driver serving "X&Y" wins over one installed earlier that serves "X".
// Between drivers serving the same ID the first installed wins. When nothing matches, out is left
// untouched.
const DriverImage* MatchIds(const std::vector<std::string>& ids, DriverRecord** out) {
  for (const std::string& id : ids) {
    for (auto& d : Manager().drivers) {
      for (const std::string& served : d->image.ids) {
        if (SameId(served, id)) {
          *out = d.get();
          return &d->image;
        }
      }
    }
  }
  return nullptr;
}

// A reported device: match, load, AddDevice, start.
void BuildNode(DeviceNode& node) {
  PnpOutcome outcome;
  DriverRecord* driver = nullptr;
  // Compatible IDs are tried only when no hardware ID matched, so a specific driver is preferred
  // to a generic one.
  if (!MatchIds(node.hardware_ids, &driver)) MatchIds(node.compatible_ids, &driver);
  if (!driver) {
    Trace("pnp", "%s: no driver matches", node.instance_path.c_str());
    outcome.status = STATUS_NOT_FOUND;
    node.problem = STATUS_NOT_FOUND;
    SetState(node, DeviceNodeState::NoDriver);
    node.last = outcome;
    return;
  }

  NTSTATUS status = LoadDriver(*driver);
  if (!NT_SUCCESS(status)) {
    Fail(node, status, outcome, false);
    node.last = outcome;
    return;
  }
  node.function_driver = driver;
  PDRIVER_OBJECT object = driver->object;
  PDRIVER_ADD_DEVICE add = object->DriverExtension ? object->DriverExtension->AddDevice : nullptr;
  if (!add) {
    Trace("pnp", "%s: driver %s has no AddDevice", node.instance_path.c_str(),
          driver->image.service.c_str());
    // No device was attached, so no snapshot would name this driver. Listing it by hand lets Fail
    // unload it again if no other node uses it.
    node.stack_drivers = {driver};
    Fail(node, STATUS_INVALID_DEVICE_REQUEST, outcome, false);
    node.last = outcome;
    return;
  }

  Trace("pnp", "%s: AddDevice of %s", node.instance_path.c_str(), driver->image.service.c_str());
  status = add(object, node.pdo);
  Trace("pnp", "%s: AddDevice returned %s", node.instance_path.c_str(), StatusText(status).c_str());
  // Taken even when AddDevice failed, since it may have attached a device before failing; the
  // failure branch uses this to choose how to clean up.
  SnapshotStack(node);
  // A driver that attached nothing is missing from the snapshot. It is added so that Fail, given
  // an empty stack, can still find and unload it.
  if (std::find(node.stack_drivers.begin(), node.stack_drivers.end(), driver) ==
      node.stack_drivers.end()) {
    node.stack_drivers.push_back(driver);
  }
  if (!NT_SUCCESS(status)) {
    // A stack that is left behind gets its removal; an empty one has nothing to tell.
    Fail(node, status, outcome, !node.stack.empty());
    node.last = outcome;
    return;
  }
  for (PDEVICE_OBJECT d : node.stack) {
    if (d->Flags & DO_DEVICE_INITIALIZING) {
      Report("pnp.device-initializing",
             Format("%s: AddDevice returned with DO_DEVICE_INITIALIZING still set",
                    node.instance_path.c_str()));
      // Cleared after the report so that the device is usable and the run can continue.
      d->Flags &= ~DO_DEVICE_INITIALIZING;
    }
  }
  // The return value is not needed: StartStack has already put the result into the node and the
  // outcome.
  StartStack(node, outcome);
  node.last = outcome;
}

// Handles a device that has left its bus. The caller sets node.gone first, which makes RemoveStack
// finish in Deleted. Running stacks are told of the surprise first and removed second; nodes with
// nothing running go straight to the removal.
void DoRemoveGone(DeviceNode& node, PnpOutcome& outcome) {
  switch (node.state) {
    case DeviceNodeState::Started:
    case DeviceNodeState::StopPending:
    case DeviceNodeState::Stopped:
    case DeviceNodeState::RemovePending: {
      // The status is not examined, because the device is gone whatever the drivers answer.
      Send(node, IRP_MN_SURPRISE_REMOVAL, outcome);
      SetState(node, DeviceNodeState::SurpriseRemoved);
      ULONG open = OpenHandles(node);
      // With files still open the removal is put off and the node rests in SurpriseRemoved until
      // LastHandleClosed queues it.
      if (open == 0) {
        RemoveStack(node, outcome);
      } else {
        Trace("pnp", "%s: removal waits for %u open handle(s)", node.instance_path.c_str(), open);
      }
      break;
    }
    case DeviceNodeState::SurpriseRemoved:
      if (OpenHandles(node) == 0) RemoveStack(node, outcome);
      break;
    case DeviceNodeState::NoDriver:
    case DeviceNodeState::Failed:
    case DeviceNodeState::Removed:
      // Nothing runs above the PDO; the removal hands it back to its bus.
      RemoveStack(node, outcome);
      break;
    case DeviceNodeState::Unknown:
    case DeviceNodeState::Deleted:
      break;
  }
}

// The starting value for the operations below, replaced once a node passes their checks. A device
// in an unsuitable state is thus answered with STATUS_NO_SUCH_DEVICE, just like an unknown one.
PnpOutcome NotFound() {
  PnpOutcome o;
  o.status = STATUS_NO_SUCH_DEVICE;
  return o;
}

// Narrower than NodeHasStack: true for the states in which a started stack can be asked to leave.
bool StackIsUp(const DeviceNode& n) {
  return n.state == DeviceNodeState::Started || n.state == DeviceNodeState::Stopped ||
         n.state == DeviceNodeState::StopPending || n.state == DeviceNodeState::RemovePending;
}

// A surprise-removed stack whose last file just closed gets its removal.
void LastHandleClosed(DeviceNode* node) {
  if (node->state != DeviceNodeState::SurpriseRemoved || OpenHandles(*node) != 0) return;
  Trace("pnp", "%s: last handle closed", node->instance_path.c_str());
  PDEVICE_OBJECT pdo = node->pdo;
  Submit([pdo] {
    DeviceNode* n = FindNode(pdo);
    // Checked again because things may have changed while the item was queued: a file may have
    // been opened, or an earlier item may have removed the stack already.
    if (!n || n->state != DeviceNodeState::SurpriseRemoved || OpenHandles(*n) != 0) return;
    PnpOutcome outcome;
    RemoveStack(*n, outcome);
    n->last = outcome;
  });
}

}  // namespace

// ---------------------------------------------------------------------------
// Public surface.

void RegisterDriverGlobalsReset(const std::string& service, void (*reset)()) {
  GlobalsResetRegistry()[service] = reset;
}

// Records the image without loading it. Reinstalling an unloaded driver swaps the image and keeps
// its counters; a loaded one keeps its old image. Nodes in NoDriver are not revisited here; they
// are matched again when the bus next reports them.
void PnpInstallDriver(const DriverImage& image) {
  DriverRecord* d = FindDriverRecord(image.service);
  if (d) {
    if (d->object) {
      Report("pnp.install-loaded",
             Format("driver %s reinstalled while loaded", image.service.c_str()));
      return;
    }
    d->image = image;
    return;
  }
  auto rec = std::make_unique<DriverRecord>();
  rec->image = image;
  Manager().drivers.push_back(std::move(rec));
  Trace("pnp", "install %s", image.service.c_str());
}

NTSTATUS PnpLoadDriver(const std::string& service) {
  // Stays as the answer when the lookup inside the work item finds no such service.
  NTSTATUS status = STATUS_OBJECT_NAME_NOT_FOUND;
  SubmitAndWait([&] {
    DriverRecord* d = FindDriverRecord(service);
    if (d) status = LoadDriver(*d);
  });
  return status;
}

NTSTATUS PnpUnloadDriver(const std::string& service) {
  NTSTATUS status = STATUS_OBJECT_NAME_NOT_FOUND;
  SubmitAndWait([&] {
    DriverRecord* d = FindDriverRecord(service);
    if (d) status = UnloadDriver(*d);
  });
  return status;
}

// Null means either that the service is unknown or that it is not loaded at present.
PDRIVER_OBJECT PnpFindDriver(const std::string& service) {
  DriverRecord* d = FindDriverRecord(service);
  return d ? d->object : nullptr;
}

ULONG PnpDriverLoadCount(const std::string& service) {
  DriverRecord* d = FindDriverRecord(service);
  return d ? d->loads : 0;
}

ULONG PnpDriverUnloadCount(const std::string& service) {
  DriverRecord* d = FindDriverRecord(service);
  return d ? d->unloads : 0;
}

// Queues the enumeration and returns, so the device is usually not started yet when the caller
// goes on; PnpFlush waits for that.
void PnpReportDevice(PDEVICE_OBJECT pdo, const std::string& instance_path,
                     const std::vector<std::string>& hardware_ids,
                     const std::vector<std::string>& compatible_ids) {
  if (!pdo) {
    Report("pnp.report-without-pdo",
           Format("%s reported without a device object", instance_path.c_str()));
    return;
  }
  Trace("pnp", "bus reports %s", instance_path.c_str());
  // Done at once on the caller's fiber, so the device carries its identity before the queued work
  // runs.
  SetDeviceInstance(pdo, instance_path, hardware_ids, compatible_ids);
  // Captured by value, because the caller's strings and vectors may be gone when the item runs.
  Submit([pdo, instance_path, hardware_ids, compatible_ids] {
    DeviceNode* node = FindNode(pdo);
    // A repeated report rebuilds a node in NoDriver or Removed, for instance after a driver was
    // installed. Other live states, Failed included, count as enumerated and are left alone.
    if (node && node->state != DeviceNodeState::Removed &&
        node->state != DeviceNodeState::Deleted && node->state != DeviceNodeState::NoDriver) {
      Trace("pnp", "%s: already enumerated", instance_path.c_str());
      return;
    }
    // A Deleted node describes a device that no longer exists, so a matching address means a new
    // device, which gets a node of its own with zeroed counters.
    if (!node || node->state == DeviceNodeState::Deleted) {
      auto fresh = std::make_unique<DeviceNode>();
      node = fresh.get();
      Manager().nodes.push_back(std::move(fresh));
    }
    node->pdo = pdo;
    node->instance_path = instance_path;
    node->hardware_ids = hardware_ids;
    node->compatible_ids = compatible_ids;
    node->gone = false;
    node->problem = STATUS_SUCCESS;
    SetState(*node, DeviceNodeState::Unknown);
    BuildNode(*node);
  });
}

// Returns before the removal has run. The device is looked up inside the item, so a report of
// arrival queued earlier has been worked off by then.
void PnpReportDeviceGone(PDEVICE_OBJECT pdo) {
  Trace("pnp", "bus reports a device gone");
  Submit([pdo] {
    DeviceNode* node = FindNode(pdo);
    if (!node || !NodeHasStack(*node) || node->gone) return;
    node->gone = true;
    PnpOutcome outcome;
    DoRemoveGone(*node, outcome);
    node->last = outcome;
  });
}

// Accepts the PDO or a device recorded in the stack above it, and counts on the node as a whole. A
// device that belongs to no node is ignored.
void PnpNoteHandleOpened(PDEVICE_OBJECT device) {
  DeviceNode* node = FindNodeOfDevice(device);
  if (node) ++node->open_handles;
}

void PnpNoteHandleClosed(PDEVICE_OBJECT device) {
  DeviceNode* node = FindNodeOfDevice(device);
  // A close without a counted open is ignored; otherwise the unsigned counter would wrap from 0 to
  // its maximum and hold back a later removal.
  if (!node || node->open_handles == 0) return;
  --node->open_handles;
  LastHandleClosed(node);
}

// Copies the node as it stands, without queueing, so work still in the queue is not reflected;
// call PnpFlush first for a settled answer. An unknown PDO gives a default-constructed result.
DeviceNodeInfo PnpQueryDevice(PDEVICE_OBJECT pdo) {
  DeviceNodeInfo info;
  DeviceNode* n = FindNode(pdo);
  if (!n) return info;
  info.state = n->state;
  info.instance_path = n->instance_path;
  info.service = n->function_driver ? n->function_driver->image.service : "";
  info.pdo = n->pdo;
  info.problem = n->problem;
  info.capabilities_valid = n->capabilities_valid;
  info.capabilities = n->capabilities;
  info.open_handles = OpenHandles(*n);
  info.last = n->last;
  return info;
}

std::string PnpInstancePath(PDEVICE_OBJECT device) {
  DeviceNode* n = FindNodeOfDevice(device);
  // The first lookup skips Unknown and Deleted nodes. Trying the address as a PDO still finds the
  // path while the device is being built, for example from within AddDevice.
  if (!n) n = FindNode(device);
  return n ? n->instance_path : std::string();
}

PDEVICE_OBJECT PnpPhysicalDevice(PDEVICE_OBJECT device) {
  DeviceNode* n = FindNodeOfDevice(device);
  return n ? n->pdo : nullptr;
}

// Lists the PDOs in order of their latest start. If A started as 1 and B as 2, a rebalance of A
// gives it 3 and the result becomes B, A.
std::vector<PDEVICE_OBJECT> PnpStartedDevices() {
  std::vector<DeviceNode*> started;
  for (auto& n : Manager().nodes) {
    if (n->state == DeviceNodeState::Started) started.push_back(n.get());
  }
  std::sort(started.begin(), started.end(),
            [](DeviceNode* a, DeviceNode* b) { return a->start_sequence < b->start_sequence; });
  std::vector<PDEVICE_OBJECT> out;
  for (DeviceNode* n : started) out.push_back(n->pdo);
  return out;
}

// The empty item runs after everything queued before it, so its completion means that earlier work
// is done. Called on the manager fiber it returns at once and drains nothing.
void PnpFlush() {
  SubmitAndWait([] {});
}

// On the manager fiber the work runs inline; elsewhere it is queued and waited for.
void PnpRunAsManager(const std::function<void()>& work) { SubmitAndWait(work); }

// Does not wait, even on the manager fiber, where the work runs after the current item ends.
// Captured data must live until then.
void PnpPostToManager(std::function<void()> work) { Submit(std::move(work)); }

// Stops and restarts a started device: query stop, stop, start. A refused query leaves it Started
// and returns the refusal. Capabilities are not queried again, so those from the first start
// remain.
PnpOutcome PnpRebalance(PDEVICE_OBJECT pdo) {
  PnpOutcome outcome = NotFound();
  SubmitAndWait([&] {
    DeviceNode* n = FindNode(pdo);
    if (!n || n->state != DeviceNodeState::Started) return;
    outcome = PnpOutcome{};
    PnpStep query = Send(*n, IRP_MN_QUERY_STOP_DEVICE, outcome);
    if (!NT_SUCCESS(query.status)) {
      // Drivers that granted the query roll back on the cancel.
      Send(*n, IRP_MN_CANCEL_STOP_DEVICE, outcome);
      outcome.status = query.status;
    } else {
      SetState(*n, DeviceNodeState::StopPending);
      // The drivers agreed in the query, so the status of the stop is recorded in the steps
      // without changing the course.
      Send(*n, IRP_MN_STOP_DEVICE, outcome);
      SetState(*n, DeviceNodeState::Stopped);
      PnpStep start = SendPnp(
          *n, IRP_MN_START_DEVICE,
          [](PIO_STACK_LOCATION l, PIRP) {
            l->Parameters.StartDevice.AllocatedResources = nullptr;
            l->Parameters.StartDevice.AllocatedResourcesTranslated = nullptr;
          },
          outcome);
      if (NT_SUCCESS(start.status)) {
        // Counts as a new start, which moves the device to the end of PnpStartedDevices.
        n->start_sequence = Manager().next_start_sequence++;
        SetState(*n, DeviceNodeState::Started);
        outcome.status = STATUS_SUCCESS;
      } else {
        Fail(*n, start.status, outcome, true);
      }
    }
    n->last = outcome;
  });
  return outcome;
}

// Sends the query and then the cancel whatever the query answered, and the device ends up Started.
// If the query failed its status is returned, otherwise that of the cancel.
PnpOutcome PnpCancelStop(PDEVICE_OBJECT pdo) {
  PnpOutcome outcome = NotFound();
  SubmitAndWait([&] {
    DeviceNode* n = FindNode(pdo);
    if (!n || n->state != DeviceNodeState::Started) return;
    outcome = PnpOutcome{};
    PnpStep query = Send(*n, IRP_MN_QUERY_STOP_DEVICE, outcome);
    if (NT_SUCCESS(query.status)) SetState(*n, DeviceNodeState::StopPending);
    PnpStep cancel = Send(*n, IRP_MN_CANCEL_STOP_DEVICE, outcome);
    SetState(*n, DeviceNodeState::Started);
    outcome.status = NT_SUCCESS(query.status) ? cancel.status : query.status;
    n->last = outcome;
  });
  return outcome;
}

// Orderly removal: the drivers are asked first, and a refusal is cancelled and returned with the
// node back in its earlier state. On consent the stack is removed and idle drivers are unloaded.
PnpOutcome PnpRemove(PDEVICE_OBJECT pdo) {
  PnpOutcome outcome = NotFound();
  SubmitAndWait([&] {
    DeviceNode* n = FindNode(pdo);
    if (!n || !StackIsUp(*n)) return;
    outcome = PnpOutcome{};
    DeviceNodeState before = n->state;
    PnpStep query = Send(*n, IRP_MN_QUERY_REMOVE_DEVICE, outcome);
    if (!NT_SUCCESS(query.status)) {
      Send(*n, IRP_MN_CANCEL_REMOVE_DEVICE, outcome);
      SetState(*n, before);
      outcome.status = query.status;
    } else {
      SetState(*n, DeviceNodeState::RemovePending);
      RemoveStack(*n, outcome);
      // The removal is the last request sent, since unloading drivers adds no step, so the last
      // step holds its status.
      outcome.status = outcome.steps.back().status;
    }
    n->last = outcome;
  });
  return outcome;
}

// Like PnpCancelStop but for removal. The state found at entry is restored, so a Stopped device
// returns to Stopped and not to Started.
PnpOutcome PnpCancelRemove(PDEVICE_OBJECT pdo) {
  PnpOutcome outcome = NotFound();
  SubmitAndWait([&] {
    DeviceNode* n = FindNode(pdo);
    if (!n || !StackIsUp(*n)) return;
    outcome = PnpOutcome{};
    DeviceNodeState before = n->state;
    PnpStep query = Send(*n, IRP_MN_QUERY_REMOVE_DEVICE, outcome);
    if (NT_SUCCESS(query.status)) SetState(*n, DeviceNodeState::RemovePending);
    PnpStep cancel = Send(*n, IRP_MN_CANCEL_REMOVE_DEVICE, outcome);
    SetState(*n, before);
    outcome.status = NT_SUCCESS(query.status) ? cancel.status : query.status;
    n->last = outcome;
  });
  return outcome;
}

// Does what PnpReportDeviceGone does, but waits and returns the steps. With files open these end
// at the surprise removal; the later removal is found in node.last through PnpQueryDevice.
PnpOutcome PnpSurpriseRemove(PDEVICE_OBJECT pdo) {
  PnpOutcome outcome = NotFound();
  SubmitAndWait([&] {
    DeviceNode* n = FindNode(pdo);
    if (!n || !NodeHasStack(*n) || n->gone) return;
    outcome = PnpOutcome{};
    n->gone = true;
    DoRemoveGone(*n, outcome);
    n->last = outcome;
  });
  return outcome;
}

// Sends one request of the caller's choice. State and last outcome of the node are not updated,
// even for a minor that normally changes state. A null prepare sends the request with just its
// major and minor codes set.
PnpOutcome PnpSendRequest(PDEVICE_OBJECT pdo, UCHAR minor,
                          void (*prepare)(PIO_STACK_LOCATION, PVOID), PVOID context) {
  PnpOutcome outcome = NotFound();
  SubmitAndWait([&] {
    DeviceNode* n = FindNode(pdo);
    if (!n || !NodeHasStack(*n)) return;
    outcome = PnpOutcome{};
    PnpStep step = SendPnp(
        *n, minor,
        [prepare, context](PIO_STACK_LOCATION l, PIRP) {
          if (prepare) prepare(l, context);
        },
        outcome);
    outcome.status = step.status;
  });
  return outcome;
}

// ---------------------------------------------------------------------------
// Outcomes and names.

bool PnpOutcome::Sent(UCHAR minor) const {
  return std::any_of(steps.begin(), steps.end(),
                     [minor](const PnpStep& s) { return s.minor == minor; });
}

// Searches from the end, so when a minor was sent more than once the latest answer counts.
// STATUS_NOT_FOUND is returned when it was not sent.
NTSTATUS PnpOutcome::StatusOf(UCHAR minor) const {
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    if (it->minor == minor) return it->status;
  }
  return STATUS_NOT_FOUND;
}

// Keeps the order of sending and repeats a minor that was sent twice, so a test of the sequence
// can compare it directly.
std::vector<UCHAR> PnpOutcome::Minors() const {
  std::vector<UCHAR> out;
  for (const PnpStep& s : steps) out.push_back(s.minor);
  return out;
}

// Joins the steps as name=status, separated by a comma and a space.
std::string PnpOutcome::Describe() const {
  std::string out;
  for (const PnpStep& s : steps) {
    if (!out.empty()) out += ", ";
    out += PnpMinorName(s.minor);
    out += "=" + StatusText(s.status);
  }
  return out.empty() ? "(nothing sent)" : out;
}

// The switch has no default, which lets a compiler warn when a new state is added without a name;
// the final return covers values outside the enumeration.
const char* DeviceNodeStateName(DeviceNodeState state) {
  switch (state) {
    case DeviceNodeState::Unknown:
      return "Unknown";
    case DeviceNodeState::NoDriver:
      return "NoDriver";
    case DeviceNodeState::Failed:
      return "Failed";
    case DeviceNodeState::Started:
      return "Started";
    case DeviceNodeState::StopPending:
      return "StopPending";
    case DeviceNodeState::Stopped:
      return "Stopped";
    case DeviceNodeState::RemovePending:
      return "RemovePending";
    case DeviceNodeState::SurpriseRemoved:
      return "SurpriseRemoved";
    case DeviceNodeState::Removed:
      return "Removed";
    case DeviceNodeState::Deleted:
      return "Deleted";
  }
  return "?";
}

// Returns string literals, so the pointer stays valid and can be handed straight to Trace.
// Unlisted codes share one fallback text.
const char* PnpMinorName(UCHAR minor) {
  switch (minor) {
    case IRP_MN_START_DEVICE:
      return "IRP_MN_START_DEVICE";
    case IRP_MN_QUERY_REMOVE_DEVICE:
      return "IRP_MN_QUERY_REMOVE_DEVICE";
    case IRP_MN_REMOVE_DEVICE:
      return "IRP_MN_REMOVE_DEVICE";
    case IRP_MN_CANCEL_REMOVE_DEVICE:
      return "IRP_MN_CANCEL_REMOVE_DEVICE";
    case IRP_MN_STOP_DEVICE:
      return "IRP_MN_STOP_DEVICE";
    case IRP_MN_QUERY_STOP_DEVICE:
      return "IRP_MN_QUERY_STOP_DEVICE";
    case IRP_MN_CANCEL_STOP_DEVICE:
      return "IRP_MN_CANCEL_STOP_DEVICE";
    case IRP_MN_QUERY_DEVICE_RELATIONS:
      return "IRP_MN_QUERY_DEVICE_RELATIONS";
    case IRP_MN_QUERY_INTERFACE:
      return "IRP_MN_QUERY_INTERFACE";
    case IRP_MN_QUERY_CAPABILITIES:
      return "IRP_MN_QUERY_CAPABILITIES";
    case IRP_MN_QUERY_RESOURCES:
      return "IRP_MN_QUERY_RESOURCES";
    case IRP_MN_QUERY_RESOURCE_REQUIREMENTS:
      return "IRP_MN_QUERY_RESOURCE_REQUIREMENTS";
    case IRP_MN_QUERY_DEVICE_TEXT:
      return "IRP_MN_QUERY_DEVICE_TEXT";
    case IRP_MN_FILTER_RESOURCE_REQUIREMENTS:
      return "IRP_MN_FILTER_RESOURCE_REQUIREMENTS";
    case IRP_MN_READ_CONFIG:
      return "IRP_MN_READ_CONFIG";
    case IRP_MN_WRITE_CONFIG:
      return "IRP_MN_WRITE_CONFIG";
    case IRP_MN_EJECT:
      return "IRP_MN_EJECT";
    case IRP_MN_SET_LOCK:
      return "IRP_MN_SET_LOCK";
    case IRP_MN_QUERY_ID:
      return "IRP_MN_QUERY_ID";
    case IRP_MN_QUERY_PNP_DEVICE_STATE:
      return "IRP_MN_QUERY_PNP_DEVICE_STATE";
    case IRP_MN_QUERY_BUS_INFORMATION:
      return "IRP_MN_QUERY_BUS_INFORMATION";
    case IRP_MN_DEVICE_USAGE_NOTIFICATION:
      return "IRP_MN_DEVICE_USAGE_NOTIFICATION";
    case IRP_MN_SURPRISE_REMOVAL:
      return "IRP_MN_SURPRISE_REMOVAL";
  }
  return "IRP_MN_(unknown)";
}

}  // namespace sim
