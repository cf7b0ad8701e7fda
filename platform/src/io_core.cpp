// The I/O manager: driver and device objects, device stacks, IRPs with their
// stack locations, completion, cancellation, work items, and the I/O
// verifier rules, which are always on:
//
//   io.irp-completed-twice         IoCompleteRequest on an IRP already completed
//   io.completed-with-cancel-routine
//   io.completed-with-pending-status
//   io.pending-not-marked          dispatch returned STATUS_PENDING, location not marked
//   io.marked-pending-not-returned location marked pending, dispatch returned another status
//   io.irp-used-after-free         any I/O manager call on a freed IRP
//   io.irp-freed-while-pending     IoFreeIrp / IoReuseIrp of an IRP a driver still holds
//   io.irp-leaked                  end of run: an application or manager IRP never completed
//   io.allocated-irp-not-reclaimed completion of an IoAllocateIrp IRP ran past its sender
//   io.cancel-routine-kept-lock    a cancel routine returned holding the cancel spin lock
//   io.workitem-*                  work item misuse
//
// The power rule (PoStartNextPowerIrp before a power IRP leaves a driver)
// belongs to the power manager; completion asks it through PoCheckStartNext.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "io_internal.h"
#include "race.h"
#include "sim/faults.h"
#include "sim/kernel_objects.h"
#include "sim/power.h"
#include "sim/pnp.h"
#include "sim/pool.h"
#include "sim/sched.h"

namespace sim::io {
namespace {

// Freed IRPs that own their memory wait in a queue of this length before std::free, so a late use
// still meets a record marked Freed and is reported with its serial number. The 4097th entry
// pushes out the oldest.
constexpr size_t kQuarantineIrps = 4096;
constexpr unsigned char kFreedIrpByte = 0xDD;

// Fills each dispatch slot of a new driver object, and IofCallDriver falls back on it when a
// device has lost its driver or a slot is null. It returns the constant instead of reading the
// IRP, which may be gone once it has been completed.
NTSTATUS DefaultDispatch(PDEVICE_OBJECT, PIRP irp) {
  irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_INVALID_DEVICE_REQUEST;
}

const char* OriginName(IrpOrigin o) {
  switch (o) {
    case IrpOrigin::Driver: return "driver";
    case IrpOrigin::Manager: return "manager";
    case IrpOrigin::Application: return "application";
    case IrpOrigin::Built: return "I/O manager";
  }
  return "?";
}

// Stack locations lie directly behind the IRP and are numbered from 1. A fresh IRP stands one past
// the last: with stack_size 3, CurrentLocation is 4 and the pointer is irp + 1 plus 3 locations.
// The first IofCallDriver steps both down to location 3. The number and the pointer must always
// move together.
void InitializeIrpFields(PIRP irp, USHORT packet_size, CCHAR stack_size) {
  std::memset(irp, 0, packet_size);
  irp->Type = IO_TYPE_IRP;
  irp->Size = packet_size;
  irp->StackCount = stack_size;
  irp->CurrentLocation = static_cast<CHAR>(stack_size + 1);
  irp->Tail.Overlay.CurrentStackLocation =
      reinterpret_cast<PIO_STACK_LOCATION>(irp + 1) + stack_size;
  // A list entry that points at itself is an empty list, so unlinking it does no harm, whereas the
  // zeros left by memset would be followed as null pointers.
  irp->ThreadListEntry.Flink = irp->ThreadListEntry.Blink = &irp->ThreadListEntry;
}

// Makes the bookkeeping entry for an IRP, keyed by its address. When a manager fiber is running,
// the entry is marked as a manager IRP and named after that fiber, which brings it under the leak
// check in AtEndOfRun.
IrpRecord* NewRecord(PIRP irp, bool owns_memory) {
  IoManager& io = Io();
  auto rec = std::make_unique<IrpRecord>();
  rec->irp = irp;
  // Addresses come back and serials do not: IofCallDriver and CompleteRequest compare serials
  // after calling a driver to see whether the address still means the same request.
  rec->serial = io.next_serial++;
  rec->owns_memory = owns_memory;
  Fiber* f = CurrentFiber();
  if (f && f->kind == FiberKind::Manager) {
    rec->origin = IrpOrigin::Manager;
    rec->sender = f->name;
  }
  IrpRecord* raw = rec.get();
  auto it = io.irps.find(irp);
  if (it != io.irps.end()) {
    // The address of a freed IRP came back from the allocator after its
    // quarantine ended; the old record goes.
    it->second = std::move(rec);
  } else {
    io.irps.emplace(irp, std::move(rec));
  }
  return raw;
}

// An IRP in memory of its own, released with IoFreeIrp.
PIRP NewFreeStandingIrp(CCHAR stack_size) {
  // The same size goes to the allocator, the race detector and Irp->Size, which IoReuseIrp and
  // IoFreeIrp rely on later.
  USHORT size = IoSizeOfIrp(stack_size);
  PIRP irp = static_cast<PIRP>(std::calloc(1, size));
  if (!irp) return nullptr;
  SIM_RACE(Fresh(irp, size));
  SIM_RACE(Forget(irp));
  InitializeIrpFields(irp, size, stack_size);
  NewRecord(irp, true);
  return irp;
}

// The pending mark and a return of STATUS_PENDING must come together. Both or neither is correct;
// the return without the mark and the mark without the return each give their own report. The
// frame must have both its status and its mark filled in by now.
void ResolveFrame(DispatchFrame& f, IrpRecord* r) {
  const bool returned_pending = f.status == STATUS_PENDING;
  if (returned_pending && !f.marked) {
    Report("io.pending-not-marked",
           Format("%s: the dispatch routine of %s returned STATUS_PENDING without "
                  "IoMarkIrpPending",
                  DescribeIrp(r->irp, r).c_str(), f.device.c_str()));
  } else if (!returned_pending && f.marked) {
    Report("io.marked-pending-not-returned",
           Format("%s: the dispatch routine of %s marked the IRP pending and returned %s",
                  DescribeIrp(r->irp, r).c_str(), f.device.c_str(), StatusName(f.status)));
  }
}

// Completion went past stack location `level`, whose pending mark was
// `marked`: every dispatch of that location can now be judged.
void NotePassed(IrpRecord* r, int level, bool marked) {
  // A frame is judged when two things are known: what the dispatch returned and whether its
  // location was marked. If completion comes first, the mark is stored here and IofCallDriver
  // judges the frame when the dispatch returns; if the return came first, the frame is judged and
  // removed here.
  for (auto it = r->frames.begin(); it != r->frames.end();) {
    // The generation keeps frames from before an IoReuseIrp out, since the same level number then
    // belongs to a different use of the IRP.
    if (it->level == level && it->generation == r->generation && !it->passed) {
      it->passed = true;
      it->marked = marked;
      if (it->returned) {
        ResolveFrame(*it, r);
        it = r->frames.erase(it);
        continue;
      }
    }
    ++it;
  }
}

// MajorFunction and DeviceObject are left as they are. The completion routine, its context and the
// control flags are wiped, so CompleteRequest has to copy them out before it calls this.
void ClearStackLocation(PIO_STACK_LOCATION sp) {
  sp->MinorFunction = 0;
  sp->Flags = 0;
  sp->Control = 0;
  sp->Parameters.Others.Argument1 = nullptr;
  sp->Parameters.Others.Argument2 = nullptr;
  sp->Parameters.Others.Argument3 = nullptr;
  sp->Parameters.Others.Argument4 = nullptr;
  sp->FileObject = nullptr;
  sp->CompletionRoutine = nullptr;
  sp->Context = nullptr;
}

// "io.send": the IRP, its function at this location and where it goes.
void TraceSend(const IrpRecord* r, PIO_STACK_LOCATION sp) {
  Trace("io.send", "IRP#%llu %s -> %s", (unsigned long long)r->serial,
        IrpFunctionText(sp->MajorFunction, sp->MinorFunction,
                        sp->Parameters.DeviceIoControl.IoControlCode),
        r->device);
}

// Information as the trace shows it. The Plug and Play requests that return
// a buffer return its address there, which differs from run to run and
// between builds: the trace says only that one came back.
std::string TracedInformation(const IrpRecord* r, ULONG_PTR information) {
  if (r->major == IRP_MJ_PNP && information != 0) {
    switch (r->minor) {
      case IRP_MN_QUERY_DEVICE_RELATIONS:
      case IRP_MN_QUERY_RESOURCES:
      case IRP_MN_QUERY_RESOURCE_REQUIREMENTS:
      case IRP_MN_QUERY_DEVICE_TEXT:
      case IRP_MN_FILTER_RESOURCE_REQUIREMENTS:
      case IRP_MN_QUERY_ID:
      case IRP_MN_QUERY_BUS_INFORMATION:
        return "(a buffer)";
      default:
        break;
    }
  }
  return Format("%llu", (unsigned long long)information);
}

// The bound is tested first because an IRP that no driver holds stands one past its last location,
// where there is no location to read.
bool IsPowerIrpHeld(PIRP irp) {
  return irp->CurrentLocation <= irp->StackCount &&
         IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_POWER;
}

}  // namespace

// ---------------------------------------------------------------------------
// The component.

IoManager::IoManager() {
  KeInitializeSpinLock(&cancel_lock);
  // Starts unsignalled. Each worker fiber sets it when its item has finished, and
  // IoWaitForDriverWorkItems clears it and waits on it.
  KeInitializeEvent(&work_item_done, NotificationEvent, FALSE);
}

// Deleted device objects whose memory Windows would have given back (no
// file and no reference held them), over every world of the process; while
// there are none the dispatcher's check below costs one comparison.
static int released_devices = 0;

// Finds the released device whose memory holds the address; the range runs from the block's start
// up to, but not including, start plus Size, so it takes in the extension. *device is written only
// when the result is true.
bool ObjectInReleasedDevice(const void* object, std::string* device) {
  if (released_devices == 0 || !World::Current()) return false;
  for (auto& [d, r] : Io().devices) {
    if (!r->released) continue;
    const char* begin = static_cast<const char*>(r->memory);
    const char* p = static_cast<const char*>(object);
    if (p >= begin && p < begin + d->Size) {
      *device = r->released_as;
      return true;
    }
  }
  return false;
}

// Drops this world's share of the process-wide count before the records go, or other worlds would
// keep scanning their devices for nothing.
IoManager::~IoManager() {
  for (auto& [d, rec] : devices) {
    if (rec->released) --released_devices;
  }
  for (auto& [irp, rec] : irps) {
    // Quarantined IRPs are freed here too, because their records stay in the table until
    // ReleaseIrp frees the memory. The quarantine queue is therefore not walked as well, which
    // would free them twice. Memory that a caller passed to IoInitializeIrp is left to that
    // caller.
    if (rec->owns_memory) std::free(irp);
  }
  irps.clear();
  for (auto& [d, rec] : devices) std::free(rec->memory);
  devices.clear();
  // IoAllocateWorkItem creates items as char arrays, so they have to be deleted as such.
  // IoFreeWorkItem only marks an item, which is why freed ones are still here.
  for (auto& [p, rec] : work_items) delete[] reinterpret_cast<char*>(p);
  work_items.clear();
}

// Records in the order they were made. The tables are keyed by address, and
// the order of addresses differs between the plain and the sanitizer build;
// reports made in that order would make the trace differ too.
template <typename Table>
auto InSerialOrder(Table& table) {
  // The pointers are borrowed from the table's own records, so the result is good only as long as
  // no record is erased or replaced.
  std::vector<typename Table::mapped_type::pointer> out;
  out.reserve(table.size());
  for (auto& [key, rec] : table) out.push_back(rec.get());
  std::sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->serial < b->serial; });
  return out;
}

// Reports IRPs that were sent and never completed, then work items left behind by deleted devices.
// Both passes mark what they report, so calling this again does not repeat a finding.
void IoManager::AtEndOfRun() {
  for (IrpRecord* r : InSerialOrder(irps)) {
    PIRP irp = r->irp;
    if (r->state == IrpState::Freed || r->completed || r->leak_reported) continue;
    // Only requests of applications and of the manager are judged here. An IRP that a driver
    // allocated or had built may be kept by it on purpose.
    if (r->origin != IrpOrigin::Application && r->origin != IrpOrigin::Manager) continue;
    if (r->state == IrpState::Idle) continue;  // built but never sent
    // A wait-wake request stays pending by design until its device wakes.
    if (r->major == IRP_MJ_POWER && r->minor == IRP_MN_WAIT_WAKE) continue;
    r->leak_reported = true;
    Report("io.irp-leaked",
           Format("%s sent by %s to %s never completed", DescribeIrp(irp, r).c_str(),
                  r->sender.empty() ? OriginName(r->origin) : r->sender.c_str(),
                  r->device.c_str()));
  }
  for (WorkItemRecord* w : InSerialOrder(work_items)) {
    if (w->freed) continue;
    // An unfreed work item counts as leaked only once its device has been deleted; while the
    // device lives, its driver may still free the item.
    DeviceRecord* d = FindDevice(w->device);
    if (d && d->deleted) {
      w->freed = true;  // report once
      Report("io.workitem-leaked",
             Format("work item of deleted device %s was never freed",
                    DescribeDevice(w->device).c_str()));
    }
  }
}

DeviceRecord* IoManager::FindDevice(PDEVICE_OBJECT d) {
  auto it = devices.find(d);
  return it == devices.end() ? nullptr : it->second.get();
}

IrpRecord* IoManager::FindIrp(PIRP irp) {
  auto it = irps.find(irp);
  return it == irps.end() ? nullptr : it->second.get();
}

// The check at the door of the IRP calls: it returns the record of a usable IRP, or reports the
// misuse under the name in `what` and returns null, on which callers give up. A freed IRP still in
// quarantine is named by serial; one whose record has gone can only be named by its address.
IrpRecord* IoManager::LiveIrp(PIRP irp, const char* what) {
  IrpRecord* r = FindIrp(irp);
  if (!r) {
    Report("io.irp-used-after-free",
           Format("%s on %p, which is no IRP the I/O manager knows (freed long ago?)", what,
                  (void*)irp));
    return nullptr;
  }
  if (r->state == IrpState::Freed) {
    Report("io.irp-used-after-free",
           Format("%s on IRP#%llu (%s) after it was freed", what, (unsigned long long)r->serial,
                  MinorFunctionName(r->major, r->minor).c_str()));
    return nullptr;
  }
  return r;
}

// Ends the life of an IRP but keeps its record, so later calls can tell that it was freed. Memory
// the manager does not own is neither overwritten nor queued.
void IoManager::ReleaseIrp(IrpRecord* r) {
  PIRP irp = r->irp;
  PoForgetIrp(irp);
  r->state = IrpState::Freed;
  r->frames.clear();
  // Dropping the callback also lets go of what it captured, such as the BuiltRequest shared with a
  // built IRP.
  r->on_final = nullptr;
  if (!r->owns_memory) return;
  // The size is worked out from StackCount before the fill overwrites that field.
  std::memset(irp, kFreedIrpByte, IoSizeOfIrp(irp->StackCount));
  quarantine.push_back(irp);
  while (quarantine.size() > kQuarantineIrps) {
    PIRP old = quarantine.front();
    quarantine.pop_front();
    auto it = irps.find(old);
    // The record leaves the table together with the memory, so no record marked Freed is left for
    // an address the allocator may hand out again.
    if (it != irps.end() && it->second->state == IrpState::Freed) {
      irps.erase(it);
      std::free(old);
    }
  }
}

IoManager& Io() { return World::Current()->Get<IoManager>(); }

// Builds an IRP whose sender is told of the end through on_final and not through a completion
// routine. CompleteRequest calls it once the last location is passed; a result of true makes it
// release the IRP, false leaves the IRP to the callback's owner. A stack size below 1 is raised to
// 1.
PIRP AllocateOwnedIrp(CCHAR stack_size, IrpOrigin origin, const char* sender,
                      std::function<bool(PIRP)> on_final) {
  if (stack_size < 1) stack_size = 1;
  USHORT size = IoSizeOfIrp(stack_size);
  PIRP irp = static_cast<PIRP>(std::calloc(1, size));
  InitializeIrpFields(irp, size, stack_size);
  IrpRecord* r = NewRecord(irp, true);
  r->origin = origin;
  r->sender = sender ? sender : "";
  r->on_final = std::move(on_final);
  irp->Tail.Overlay.Thread = PsGetCurrentThread();
  return irp;
}

// Walks down through attached_to, which exists only in the records, since a device object itself
// links only upwards. The walk stops at a device without a record, and a null argument gives null.
PDEVICE_OBJECT BottomOf(PDEVICE_OBJECT d) {
  IoManager& io = Io();
  while (d) {
    DeviceRecord* r = io.FindDevice(d);
    if (!r || !r->attached_to) break;
    d = r->attached_to;
  }
  return d;
}

// Walks up through AttachedDevice to the device that receives requests first. A device with
// nothing on it is its own top, and null stays null.
PDEVICE_OBJECT TopOf(PDEVICE_OBJECT d) {
  while (d && d->AttachedDevice) d = d->AttachedDevice;
  return d;
}

// The bottom of the stack is the answer if SetDeviceInstance marked it as a physical device.
// Otherwise the Plug and Play manager is asked about the device that was passed in, not about the
// bottom, and the result may be null.
PDEVICE_OBJECT PdoOf(PDEVICE_OBJECT d) {
  if (!d) return nullptr;
  IoManager& io = Io();
  PDEVICE_OBJECT bottom = BottomOf(d);
  DeviceRecord* r = io.FindDevice(bottom);
  if (r && r->is_pdo) return bottom;
  PDEVICE_OBJECT p = PnpPhysicalDevice(d);
  return p ? p : nullptr;
}

// A path stored in the record by SetDeviceInstance wins over the one the Plug and Play manager
// gives. No device gives an empty string.
std::string InstancePathOf(PDEVICE_OBJECT pdo) {
  if (!pdo) return {};
  DeviceRecord* r = Io().FindDevice(pdo);
  if (r && !r->instance_path.empty()) return r->instance_path;
  return PnpInstancePath(pdo);
}

// Turns an address into text for reports. If the extension starts 0x150 bytes into the block, an
// address at 0x158 is reported as offset 0x8 of the extension, and one at 0x20 as offset 0x20 of
// the device object. An address in no known device gives an empty string.
std::string DescribeDeviceMemory(const void* address) {
  uintptr_t a = reinterpret_cast<uintptr_t>(address);
  for (auto& [d, r] : Io().devices) {
    uintptr_t base = reinterpret_cast<uintptr_t>(r->memory);
    if (a < base || a >= base + d->Size) continue;
    uintptr_t extension = reinterpret_cast<uintptr_t>(d->DeviceExtension);
    if (d->DeviceExtension && a >= extension)
      return Format("offset 0x%zx of the extension of %s", size_t(a - extension),
                    DescribeDevice(d).c_str());
    return Format("offset 0x%zx of the device object %s", size_t(a - base), DescribeDevice(d).c_str());
  }
  return std::string();
}

// Picks the most telling name there is: the device's own name, then the instance path of a
// physical device, then the driver's name with the instance path of the stack it sits on. It copes
// with null and with devices that have no record, so reports can call it on anything they were
// given as long as a non-null pointer can be read.
std::string DescribeDevice(PDEVICE_OBJECT d) {
  if (!d) return "(no device)";
  DeviceRecord* r = Io().FindDevice(d);
  if (r && !r->name.empty()) return Narrow(r->name);
  if (r && !r->instance_path.empty()) return "PDO " + r->instance_path;
  std::string driver = "?";
  // IoDeleteDriverObject sets this pointer to null on devices that outlive their driver; those are
  // shown with a question mark.
  if (d->DriverObject) driver = Narrow(FromUnicode(&d->DriverObject->DriverName));
  PDEVICE_OBJECT pdo = PdoOf(d);
  std::string inst = pdo ? InstancePathOf(pdo) : std::string();
  return Format("unnamed device of %s%s%s", driver.c_str(), inst.empty() ? "" : " on ",
                inst.c_str());
}

// Takes the function codes from the record and not from a stack location, which completion may
// already have cleared or passed. Without a record only the address can be shown.
std::string DescribeIrp(PIRP irp, const IrpRecord* r) {
  if (!r) return Format("IRP %p", (void*)irp);
  return Format("IRP#%llu %s", (unsigned long long)r->serial,
                IrpFunctionText(r->major, r->minor, r->control_code).c_str());
}

}  // namespace sim::io

using namespace sim;
using namespace sim::io;

// ---------------------------------------------------------------------------
// Driver objects (for the Plug and Play manager).

namespace sim {

// Returns 0 for an IRP without a record. A freed IRP keeps its number for as long as its record
// stays in the table.
uint64_t IrpNumber(PIRP irp) {
  io::IrpRecord* r = io::Io().FindIrp(irp);
  return r ? r->serial : 0;
}

}  // namespace sim

namespace sim {

// Creates the driver object, its extension and the strings they point to inside one DriverRecord,
// which the manager owns until IoDeleteDriverObject erases it. The caller gets a plain pointer and
// must not free it.
NTSTATUS IoCreateDriverObject(PCWSTR name, PDRIVER_OBJECT* driver) {
  if (!driver) return STATUS_INVALID_PARAMETER;
  *driver = nullptr;
  IoManager& io = Io();
  auto rec = std::make_unique<DriverRecord>();
  rec->object = std::make_unique<DRIVER_OBJECT>();
  rec->extension = std::make_unique<DRIVER_EXTENSION>();
  std::memset(rec->object.get(), 0, sizeof(DRIVER_OBJECT));
  std::memset(rec->extension.get(), 0, sizeof(DRIVER_EXTENSION));
  // A null name is taken as an empty one.
  for (const WCHAR* p = name; p && *p; ++p) rec->name.push_back(static_cast<char16_t>(*p));
  size_t slash = rec->name.rfind(u'\\');
  // The service name is what follows the last backslash, so \Driver\sample gives sample; a name
  // without a backslash is used whole.
  rec->service = slash == std::u16string::npos ? rec->name : rec->name.substr(slash + 1);

  PDRIVER_OBJECT d = rec->object.get();
  d->Type = IO_TYPE_DRIVER;
  d->Size = sizeof(DRIVER_OBJECT);
  d->DriverExtension = rec->extension.get();
  d->DriverExtension->DriverObject = d;
  // The counted strings point straight into the record's own strings, so those must not change
  // while the driver object exists. Moving the unique_ptr into the list later does no harm, since
  // the record itself stays where it is.
  d->DriverName.Buffer = reinterpret_cast<PWSTR>(rec->name.data());
  // Lengths are in bytes, two for each character, without a terminator: a name of 14 characters
  // gives 28.
  d->DriverName.Length = static_cast<USHORT>(rec->name.size() * 2);
  d->DriverName.MaximumLength = d->DriverName.Length;
  d->DriverExtension->ServiceKeyName.Buffer = reinterpret_cast<PWSTR>(rec->service.data());
  d->DriverExtension->ServiceKeyName.Length = static_cast<USHORT>(rec->service.size() * 2);
  d->DriverExtension->ServiceKeyName.MaximumLength =
      d->DriverExtension->ServiceKeyName.Length;
  // With each slot filled, a driver need only set the functions it handles; the others complete
  // with STATUS_INVALID_DEVICE_REQUEST.
  for (auto& f : d->MajorFunction) f = DefaultDispatch;
  rec->driver = d;
  io.drivers.push_back(std::move(rec));
  *driver = d;
  Trace("io.driver", "created " + Narrow(io.drivers.back()->name));
  return STATUS_SUCCESS;
}

// Erasing the record destroys the driver object, its extension and their strings at once, so
// pointers to them end here. A driver that is not in the list is ignored.
void IoDeleteDriverObject(PDRIVER_OBJECT driver) {
  IoManager& io = Io();
  for (auto it = io.drivers.begin(); it != io.drivers.end(); ++it) {
    if ((*it)->driver != driver) continue;
    if (driver->DeviceObject) {
      Report("io.driver-deleted-with-devices",
             Format("driver object %s deleted while it owns %s",
                    Narrow((*it)->name).c_str(), DescribeDevice(driver->DeviceObject).c_str()));
      // Devices left behind must not keep a pointer to the object destroyed below. With a null
      // driver, IofCallDriver sends their requests to DefaultDispatch.
      for (PDEVICE_OBJECT d = driver->DeviceObject; d; d = d->NextDevice) d->DriverObject = nullptr;
    }
    Trace("io.driver", "deleted " + Narrow((*it)->name));
    io.drivers.erase(it);
    // The erase has made the loop's iterator unusable, so the search has to stop here.
    return;
  }
}

}  // namespace sim

// ---------------------------------------------------------------------------
// Device objects and stacks.

extern "C" NTSTATUS NTAPI IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
                                         PUNICODE_STRING DeviceName, DEVICE_TYPE DeviceType,
                                         ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                                         PDEVICE_OBJECT* DeviceObject) {
  if (!DeviceObject) return STATUS_INVALID_PARAMETER;
  *DeviceObject = nullptr;
  if (!DriverObject) return STATUS_INVALID_PARAMETER_1;
  IoManager& io = Io();

  std::u16string name;
  if (DeviceName && DeviceName->Length) {
    // A name given by the caller wins over the flag that asks for a generated one. With neither,
    // the device stays unnamed, and AddDeviceName is not called.
    name = FromUnicode(DeviceName);
  } else if (DeviceCharacteristics & FILE_AUTOGENERATED_DEVICE_NAME) {
    // The counter is printed as eight hex digits: 26 becomes \Device\0000001A.
    name = Widen(Format("\\Device\\%08X", io.next_autoname++));
  }
  // The planned failure comes before anything is allocated or registered, so there is nothing to
  // undo.
  if (ShouldFail("io.IoCreateDevice", Narrow(name), __builtin_return_address(0)))
    return STATUS_INSUFFICIENT_RESOURCES;

  // Extension right after the object, 16-byte aligned, zeroed.
  size_t object_bytes = (sizeof(DEVICE_OBJECT) + 15) & ~size_t(15);
  // Object and extension share one zeroed block. The object's size is rounded up to a multiple of
  // 16 first: 325 bytes plus 15 is 340, and clearing the low four bits gives 336, where the
  // extension starts.
  void* memory = std::calloc(1, object_bytes + DeviceExtensionSize + 16);
  if (!memory) return STATUS_INSUFFICIENT_RESOURCES;
  PDEVICE_OBJECT d = static_cast<PDEVICE_OBJECT>(memory);
  auto rec = std::make_unique<DeviceRecord>();
  rec->device = d;
  rec->memory = memory;
  // The record is registered before the name is added; if the name is refused, record and memory
  // are both taken back and the caller's pointer stays null.
  io.devices.emplace(d, std::move(rec));
  if (!name.empty()) {
    NTSTATUS s = AddDeviceName(d, name);
    if (!NT_SUCCESS(s)) {
      io.devices.erase(d);
      std::free(memory);
      return s;
    }
  }
  DeviceRecord* r = io.FindDevice(d);
  r->name = name;

  d->Type = IO_TYPE_DEVICE;
  d->Size = static_cast<USHORT>(object_bytes + DeviceExtensionSize);
  d->ReferenceCount = 0;
  d->DriverObject = DriverObject;
  // Without an extension the pointer stays null, which DescribeDeviceMemory tests before it works
  // out an offset.
  d->DeviceExtension = DeviceExtensionSize ? static_cast<char*>(memory) + object_bytes : nullptr;
  d->DeviceType = DeviceType;
  d->Characteristics = DeviceCharacteristics;
  // A device that stands alone needs one stack location. IoAttachDeviceToDeviceStack raises this
  // when the device goes on top of another.
  d->StackSize = 1;
  d->Flags = DO_DEVICE_INITIALIZING;
  if (Exclusive) d->Flags |= DO_EXCLUSIVE;
  if (!name.empty()) d->Flags |= DO_DEVICE_HAS_NAME;
  d->DeviceObjectExtension = r;
  KeInitializeDpc(&d->Dpc, nullptr, nullptr);
  // New devices go to the head of the driver's list, so walking NextDevice meets the newest first.
  d->NextDevice = DriverObject->DeviceObject;
  DriverObject->DeviceObject = d;
  *DeviceObject = d;
  Trace("io.device", "created " + DescribeDevice(d));
  return STATUS_SUCCESS;
}

namespace sim {
// Declared here because IoDeleteDevice needs it, while its body stands further down with the
// functions that count creates and open files.
static void ReleaseHeldDevice(io::DeviceRecord* r);
}  // namespace sim

// Takes the device out of its stack, its name and its driver's list, then marks it deleted. Record
// and memory stay until ~IoManager, so a later request, work item or second delete can still be
// recognised and reported.
extern "C" VOID NTAPI IoDeleteDevice(PDEVICE_OBJECT DeviceObject) {
  IoManager& io = Io();
  DeviceRecord* r = io.FindDevice(DeviceObject);
  if (!r || r->deleted) {
    Report("io.delete-device-twice",
           Format("IoDeleteDevice on %p, which is no live device object", (void*)DeviceObject));
    return;
  }
  // On Windows the object and its extension are gone once the last
  // reference drops: to the race detector this is their free, now or, while
  // a create is being dispatched or a file is open, when the last of those
  // lets go (ReleaseHeldDevice), after what this caller did.
  if (r->creates_in_flight > 0 || r->open_files > 0) {
    SIM_RACE(Release(r));
    // Leaves the race detector's free to ReleaseHeldDevice, which carries it out when the last
    // create or open file lets go. The address of this caller is kept so that the free is charged
    // to it and not to the holder.
    r->free_owed = true;
    r->free_pc = __builtin_return_address(0);
  } else {
    // After every holder that has let go: their dereference orders the free.
    SIM_RACE(Acquire(r));
    SIM_RACE(Touch(r->memory, DeviceObject->Size, race::Kind::Free, __builtin_return_address(0)));
  }
  // Looked up and tested again because the race detector's step above may let another fiber run,
  // and that one may have deleted the device in the meantime.
  r = io.FindDevice(DeviceObject);
  if (!r || r->deleted) return;
  if (r->attached_to) {
    Report("io.delete-attached-device",
           Format("%s deleted while still attached to %s (IoDetachDevice first)",
                  DescribeDevice(DeviceObject).c_str(), DescribeDevice(r->attached_to).c_str()));
    // The lower device's link is cleared only if it still points here. Both directions have to go,
    // or TopOf would lead later requests into the deleted device.
    if (r->attached_to->AttachedDevice == DeviceObject) r->attached_to->AttachedDevice = nullptr;
    r->attached_to = nullptr;
  }
  // A routine that runs already may let its device go: the reference the
  // queueing took keeps the object until the routine returns. One that has
  // yet to start would run on a device its driver has torn down.
  if (r->queued_work_items) {
    Report("io.workitem-device-deleted",
           Format("%s deleted with %d work item(s) still queued",
                  DescribeDevice(DeviceObject).c_str(), r->queued_work_items));
  }
  Trace("io.device", "deleted " + DescribeDevice(DeviceObject));
  // Done before the name is removed and while the device is not yet marked deleted. Only a
  // physical device has its interfaces disabled here.
  if (r->is_pdo) DisableInterfacesOf(DeviceObject);
  RemoveDeviceName(DeviceObject);
  PDRIVER_OBJECT driver = DeviceObject->DriverObject;
  if (driver) {
    // p points at the link that leads to the current device, first the list head and then each
    // NextDevice, so the head and the middle of the list are unlinked by the same assignment.
    for (PDEVICE_OBJECT* p = &driver->DeviceObject; *p; p = &(*p)->NextDevice) {
      if (*p == DeviceObject) {
        *p = DeviceObject->NextDevice;
        break;
      }
    }
  }
  // The memory stays until the world ends: files may still name the device,
  // and a request to it is reported instead of touching freed memory. With
  // nothing holding it, Windows frees it now: a kernel object in it that is
  // used from here on is reported.
  r->deleted = true;
  // The deleted mark has to be set first, since this function returns early without it. It marks
  // the memory as released if nothing holds the device any more.
  ReleaseHeldDevice(r);
}

// Attaches above the current top of the target's stack, not necessarily on the target, and returns
// the device it landed on, which is where the caller has to forward requests. If A already sits on
// P, attaching B to P links B to A, returns A, and gives B a StackSize of 2 + 1 = 3.
extern "C" PDEVICE_OBJECT NTAPI IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice,
                                                            PDEVICE_OBJECT TargetDevice) {
  IoManager& io = Io();
  DeviceRecord* src = io.FindDevice(SourceDevice);
  DeviceRecord* tgt = io.FindDevice(TargetDevice);
  if (!src || !tgt || src->deleted || tgt->deleted) return nullptr;
  // The kernel returns NULL too when the target's stack is being torn down.
  if (ShouldFail("io.IoAttachDeviceToDeviceStack", Narrow(src->name), __builtin_return_address(0)))
    return nullptr;
  PDEVICE_OBJECT top = TopOf(TargetDevice);
  DeviceRecord* top_rec = io.FindDevice(top);
  if (!top_rec || top_rec->deleted) return nullptr;
  // The upward link lives in the device object and the downward one in the record. TopOf uses the
  // first and BottomOf the second, so they must be set as a pair.
  top->AttachedDevice = SourceDevice;
  src->attached_to = top;
  SourceDevice->StackSize = static_cast<CCHAR>(top->StackSize + 1);
  // The requirement is only ever raised, so a device above is at least as strict as the one below
  // it.
  if (top->AlignmentRequirement > SourceDevice->AlignmentRequirement)
    SourceDevice->AlignmentRequirement = top->AlignmentRequirement;
  Trace("io.device", "attached %s on %s", DescribeDevice(SourceDevice).c_str(),
        DescribeDevice(top).c_str());
  return top;
}

// The argument is the lower device, the one IoAttachDeviceToDeviceStack returned, not the one
// being detached. Whatever sits above the detached device stays attached to it.
extern "C" VOID NTAPI IoDetachDevice(PDEVICE_OBJECT TargetDevice) {
  IoManager& io = Io();
  if (!TargetDevice || !TargetDevice->AttachedDevice) {
    Report("io.detach-nothing-attached",
           Format("IoDetachDevice on %s, which has nothing attached",
                  DescribeDevice(TargetDevice).c_str()));
    return;
  }
  PDEVICE_OBJECT upper = TargetDevice->AttachedDevice;
  // An upper device without a record has no downward link to clear; the link in the lower device
  // is cleared in either case.
  if (DeviceRecord* u = io.FindDevice(upper)) u->attached_to = nullptr;
  TargetDevice->AttachedDevice = nullptr;
  Trace("io.device", "detached %s from %s", DescribeDevice(upper).c_str(),
        DescribeDevice(TargetDevice).c_str());
}

extern "C" PDEVICE_OBJECT NTAPI IoGetAttachedDevice(PDEVICE_OBJECT DeviceObject) {
  return TopOf(DeviceObject);
}

// The reference is taken on the top device, which may differ from the argument, so the caller has
// to dereference the pointer it got back.
extern "C" PDEVICE_OBJECT NTAPI IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject) {
  PDEVICE_OBJECT top = TopOf(DeviceObject);
  if (top) ObfReferenceObject(top);
  return top;
}

extern "C" VOID NTAPI IoInvalidateDeviceState(PDEVICE_OBJECT PhysicalDeviceObject) {
  // The manager would query IRP_MN_QUERY_PNP_DEVICE_STATE; nothing reacts to
  // the answer in this system, so the request is only recorded.
  Trace("io.device", "state invalidated: " + DescribeDevice(PhysicalDeviceObject));
}

// ---------------------------------------------------------------------------
// IRPs.

extern "C" PIRP NTAPI IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota) {
  (void)ChargeQuota;
  if (StackSize < 1) {
    Report("io.irp-stack-size", Format("IoAllocateIrp with a stack size of %d", StackSize));
    return nullptr;
  }
  if (ShouldFail("io.IoAllocateIrp", {}, __builtin_return_address(0))) return nullptr;
  return NewFreeStandingIrp(StackSize);
}

// An IRP whose record is still live keeps that record and its serial number and only starts a new
// generation. Memory not known as a live IRP gets a fresh record that does not own it, so
// IoFreeIrp reports it as foreign and ReleaseIrp does not free it.
extern "C" VOID NTAPI IoInitializeIrp(PIRP Irp, USHORT PacketSize, CCHAR StackSize) {
  IoManager& io = Io();
  IrpRecord* r = io.FindIrp(Irp);
  if (r && r->state != IrpState::Freed) {
    if (r->state == IrpState::InFlight) {
      Report("io.irp-freed-while-pending",
             Format("IoInitializeIrp on %s while a driver holds it", DescribeIrp(Irp, r).c_str()));
    }
    InitializeIrpFields(Irp, PacketSize, StackSize);
    // The new generation tells a CompleteRequest or IofCallDriver still at work on this IRP
    // further up the call chain that what it was following has ended.
    r->generation++;
    r->state = IrpState::Idle;
    r->frames.clear();
    r->completed = false;
    PoForgetIrp(Irp);
    return;
  }
  InitializeIrpFields(Irp, PacketSize, StackSize);
  NewRecord(Irp, false);
}

// Readies an IRP for another trip under the same record and serial. Misuse is reported, but the
// reset goes ahead, so the caller finds the IRP in the same state either way.
extern "C" VOID NTAPI IoReuseIrp(PIRP Irp, NTSTATUS Iostatus) {
  IrpRecord* r = Io().LiveIrp(Irp, "IoReuseIrp");
  if (!r) return;
  if (r->state == IrpState::InFlight) {
    Report("io.irp-freed-while-pending",
           Format("IoReuseIrp on %s while a driver holds it", DescribeIrp(Irp, r).c_str()));
  }
  if (Irp->CancelRoutine) {
    Report("io.completed-with-cancel-routine",
           Format("IoReuseIrp on %s with a cancel routine still set", DescribeIrp(Irp, r).c_str()));
  }
  // The reset zeroes the whole packet, so the flags that describe its allocation are carried over
  // by hand. Size and StackCount survive because they are passed in by value.
  UCHAR allocation_flags = Irp->AllocationFlags;
  InitializeIrpFields(Irp, Irp->Size, Irp->StackCount);
  Irp->AllocationFlags = allocation_flags;
  Irp->IoStatus.Status = Iostatus;
  // Raising the generation and emptying the frames keeps the last trip's dispatches from being
  // judged against the marks of the next one.
  r->generation++;
  r->state = IrpState::Idle;
  r->frames.clear();
  r->completed = false;
  PoForgetIrp(Irp);
}

extern "C" VOID NTAPI IoFreeIrp(PIRP Irp) {
  IoManager& io = Io();
  IrpRecord* r = io.LiveIrp(Irp, "IoFreeIrp");
  if (!r) return;
  SIM_RACE(Touch(Irp, Irp->Size, race::Kind::Free, __builtin_return_address(0)));
  // The race detector's step may let another fiber run, which may have freed the IRP; the second
  // lookup catches that before the record is used.
  r = io.LiveIrp(Irp, "IoFreeIrp");
  if (!r) return;
  if (r->state == IrpState::InFlight) {
    Report("io.irp-freed-while-pending",
           Format("IoFreeIrp on %s while a driver holds it", DescribeIrp(Irp, r).c_str()));
  }
  // Only reported: ReleaseIrp below still marks the record as freed, but leaves the caller's
  // memory alone.
  if (!r->owns_memory) {
    Report("io.free-foreign-irp",
           Format("IoFreeIrp on %s, which IoAllocateIrp did not allocate",
                  DescribeIrp(Irp, r).c_str()));
  }
  io.ReleaseIrp(r);
}

// Steps the IRP down to the next stack location, calls the device's dispatch routine there and
// then checks the pending rule for that call. The check needs a DispatchFrame because completion
// may run before, during or after the return; whichever of NotePassed and this function comes last
// judges it.
extern "C" NTSTATUS FASTCALL IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  IoManager& io = Io();
  IrpRecord* r = io.LiveIrp(Irp, "IoCallDriver");
  if (!r) return STATUS_INVALID_PARAMETER;
  // Whoever completes the request has seen what its sender did.
  SIM_RACE(Release(Irp));
  DeviceRecord* dev = io.FindDevice(DeviceObject);
  if (!dev) {
    Report("io.call-unknown-device",
           Format("IoCallDriver of %s to %p, which is no device object",
                  DescribeIrp(Irp, r).c_str(), (void*)DeviceObject));
    return STATUS_INVALID_PARAMETER;
  }
  if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
    Report("io.call-above-dispatch",
           Format("IoCallDriver at %s", IrqlName(KeGetCurrentIrql())));
  }
  // An IRP in the Completing state is let through, since a completion routine may send it down
  // again. One that is Done has already passed its sender.
  if (r->state == IrpState::Done || r->state == IrpState::Completing) {
    if (r->state == IrpState::Done) {
      Report("io.irp-used-after-free",
             Format("IoCallDriver of %s after its completion", DescribeIrp(Irp, r).c_str()));
      return STATUS_INVALID_PARAMETER;
    }
  }
  // Locations are used from the highest number down to 1. With a StackCount of 2 the IRP starts at
  // 3; the first call moves it to 2, the second to 1, and a third is refused here because location
  // 0 does not exist.
  if (Irp->CurrentLocation <= 1) {
    Report("io.no-more-stack-locations",
           Format("IoCallDriver of %s to %s: no stack location left (StackCount %d)",
                  DescribeIrp(Irp, r).c_str(), DescribeDevice(DeviceObject).c_str(),
                  Irp->StackCount));
    return STATUS_INVALID_PARAMETER;
  }

  YieldPoint("IoCallDriver");
  // Noted before the state changes to InFlight below, because WatchAfterDispatch is called only
  // for the first send and not when a driver passes the IRP on.
  const bool first_dispatch = r->state == IrpState::Idle;

  // The location becomes current before the dispatch runs, so what the sender wrote into the next
  // location is what the driver reads as its own.
  Irp->CurrentLocation--;
  Irp->Tail.Overlay.CurrentStackLocation--;
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(Irp);
  sp->DeviceObject = DeviceObject;
  // The function codes are taken once, at the first send, and name the request in traces and
  // reports from then on, even when drivers below see changed codes.
  if (r->state == IrpState::Idle) {
    r->major = sp->MajorFunction;
    r->minor = sp->MinorFunction;
    r->control_code = sp->Parameters.DeviceIoControl.IoControlCode;
  }
  r->state = IrpState::InFlight;
  r->device = DescribeDevice(DeviceObject);
  // Close and cleanup may still reach a deleted device, since files opened earlier have to be
  // closed. Other requests are reported and then sent on all the same.
  if (dev->deleted && sp->MajorFunction != IRP_MJ_CLOSE && sp->MajorFunction != IRP_MJ_CLEANUP) {
    Report("io.call-deleted-device",
           Format("%s sent to %s after IoDeleteDevice", DescribeIrp(Irp, r).c_str(),
                  r->device.c_str()));
  }

  TraceSend(r, sp);
  if (first_dispatch) WatchAfterDispatch(DeviceObject, Irp);

  DispatchFrame frame;
  // The level alone does not identify a dispatch: a driver that skips its location passes the same
  // level to the next one, so several open frames may carry it.
  frame.level = Irp->CurrentLocation;
  frame.generation = r->generation;
  frame.device = r->device;
  // Kept apart from the record because the dispatch may free the IRP and the record may be
  // replaced before control comes back.
  const uint64_t serial = r->serial;
  r->frames.push_back(frame);

  PDRIVER_DISPATCH routine =
      DeviceObject->DriverObject ? DeviceObject->DriverObject->MajorFunction[sp->MajorFunction]
                                 : nullptr;
  if (!routine) routine = DefaultDispatch;
  NTSTATUS status = routine(DeviceObject, Irp);

  // The IRP may have been completed, reused or freed meanwhile.
  r = io.FindIrp(Irp);
  // Without the same record there are no frames of this call left to judge, so only the driver's
  // status is passed on.
  if (!r || r->serial != serial) return status;
  // Ours is the newest open frame of this location: frames of the same
  // location nested inside it (a skipped location) have returned already.
  for (auto it = r->frames.rbegin(); it != r->frames.rend(); ++it) {
    if (it->level != frame.level || it->generation != frame.generation || it->returned) continue;
    it->returned = true;
    it->status = status;
    // If completion has already passed this location, its mark is in the frame and can be judged
    // now. Otherwise a frame that returned STATUS_PENDING waits for NotePassed.
    bool judge = it->passed;
    if (!judge && r->state != IrpState::Freed && status != STATUS_PENDING) {
      // Marked pending yet a final status returned: no later completion can
      // make that right.
      PIO_STACK_LOCATION mine = reinterpret_cast<PIO_STACK_LOCATION>(Irp + 1) + frame.level - 1;
      // The location is found by number and not through the current pointer, which may have moved.
      // Numbers start at 1 and the array at 0, so level 1 is the first location behind the IRP.
      if (mine->Control & SL_PENDING_RETURNED) {
        it->marked = true;
        judge = true;
      }
    }
    if (judge) {
      ResolveFrame(*it, r);
      // A reverse iterator's base is the element after the one it refers to. Stepping once more
      // before taking the base gives the forward iterator of this very frame.
      r->frames.erase(std::next(it).base());
    }
    break;
  }
  return status;
}

namespace {

// Walks the IRP back up its stack, calling the completion routines on the way, until one of them
// stops it or the last location is passed and on_final takes over. Each routine may free, reuse,
// resend or complete the IRP, so the record is looked up again and its serial, generation and
// completion count are compared before the walk goes on.
void CompleteRequest(PIRP Irp, CCHAR PriorityBoost) {
  IoManager& io = Io();
  IrpRecord* r = io.LiveIrp(Irp, "IoCompleteRequest");
  if (!r) return;
  SIM_RACE(AcquireRelease(Irp));
  // Halted past the last location: the sender took it back, so no driver
  // holds it to complete.
  const bool taken_back = r->completed && Irp->CurrentLocation > Irp->StackCount;
  // While a completion routine runs, another processor may complete the IRP
  // again: the routine's owner may have handed it over (the second of two to
  // exchange a flag completes it) and the routine be about to return
  // STATUS_MORE_PROCESSING_REQUIRED. Whether that was right is judged when
  // the routine returns.
  const bool in_routine = r->state == IrpState::Completing && r->routines_running > 0;
  // A halted IRP whose location is still inside the stack passes this test: the driver that
  // stopped its completion may complete it again, and the walk goes on from where it stood.
  if (r->state == IrpState::Done || (r->state == IrpState::Completing && !in_routine) ||
      taken_back) {
    Report("io.irp-completed-twice",
           Format("%s completed again (status %s)", DescribeIrp(Irp, r).c_str(),
                  StatusName(Irp->IoStatus.Status)));
    return;
  }
  if (Irp->CancelRoutine) {
    Report("io.completed-with-cancel-routine",
           Format("%s completed with its cancel routine still set",
                  DescribeIrp(Irp, r).c_str()));
  }
  if (Irp->IoStatus.Status == STATUS_PENDING) {
    Report("io.completed-with-pending-status",
           Format("%s completed with STATUS_PENDING", DescribeIrp(Irp, r).c_str()));
  }
  if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
    Report("io.complete-above-dispatch",
           Format("IoCompleteRequest at %s", IrqlName(KeGetCurrentIrql())));
  }
  if (IsPowerIrpHeld(Irp)) PoCheckStartNext(Irp, "completed");
  // The number identifies this walk. If a routine runs and the count has moved on by the time it
  // returns, another completion has begun on the same IRP.
  const uint64_t begun = ++r->completions_begun;

  YieldPoint("IoCompleteRequest");

  // The yield may have let another fiber free the IRP, so the record fetched before it cannot be
  // relied on.
  r = io.FindIrp(Irp);
  if (!r || r->state == IrpState::Freed) return;
  r->state = IrpState::Completing;
  r->boost = PriorityBoost;
  const uint64_t serial = r->serial;
  const uint64_t generation = r->generation;
  Trace("io.complete", "IRP#%llu %s %s info %s boost %d", (unsigned long long)serial,
        IrpFunctionText(r->major, r->minor, r->control_code), StatusName(Irp->IoStatus.Status),
        TracedInformation(r, Irp->IoStatus.Information), int(PriorityBoost));

  // CurrentLocation climbs by one each time round. An IRP with StackCount 2 completed at location
  // 1 goes through locations 1 and 2 and leaves the loop at 3.
  while (Irp->CurrentLocation <= Irp->StackCount) {
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(Irp);
    const int level = Irp->CurrentLocation;
    // Set before the routine is called, because the routine reads it to learn whether the driver
    // below marked its location pending.
    Irp->PendingReturned = (sp->Control & SL_PENDING_RETURNED) ? TRUE : FALSE;
    NotePassed(r, level, Irp->PendingReturned);
    // Set before the routine of the highest location runs, not after. That routine belongs to the
    // sender, which may stop the walk to keep its IRP, and the request must still not count as
    // leaked.
    if (level == Irp->StackCount) r->completed = true;

    // Copied out first, because the location is wiped before the routine is called.
    PIO_COMPLETION_ROUTINE routine = sp->CompletionRoutine;
    PVOID context = sp->Context;
    UCHAR control = sp->Control;
    ClearStackLocation(sp);
    // Moved up before the call, so the routine finds the location of the driver that set it as the
    // current one. A routine is stored one location below its owner's.
    Irp->CurrentLocation++;
    Irp->Tail.Overlay.CurrentStackLocation++;

    const NTSTATUS status = Irp->IoStatus.Status;
    // The flags are alternatives. A cancelled request that ends in an error runs the routine if
    // either the error or the cancel flag is set; a request with Cancel set that still succeeded
    // runs it on the success or the cancel flag.
    bool invoke = routine && ((NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS)) ||
                              (!NT_SUCCESS(status) && (control & SL_INVOKE_ON_ERROR)) ||
                              (Irp->Cancel && (control & SL_INVOKE_ON_CANCEL)));
    if (invoke) {
      // The routine gets the device of the driver that set it. Past the last location that is the
      // sender, which has no location of its own, so the device is null.
      PDEVICE_OBJECT upper = Irp->CurrentLocation <= Irp->StackCount
                                 ? IoGetCurrentIrpStackLocation(Irp)->DeviceObject
                                 : nullptr;
      // The routine may free the IRP and its record: what names it is kept.
      const UCHAR major = r->major, minor = r->minor;
      const ULONG code = r->control_code;
      auto who = [&] {
        return Format("IRP#%llu %s", (unsigned long long)serial,
                      IrpFunctionText(major, minor, code).c_str());
      };
      // Lets another CompleteRequest see that a routine is running, in which case it is not
      // rejected at once but judged when the routine returns.
      ++r->routines_running;
      NTSTATUS result = routine(upper, Irp, context);
      Trace("io.completion-routine", "IRP#%llu %s routine of %s returned %s",
            (unsigned long long)serial, IrpFunctionText(major, minor, code),
            upper ? DescribeDevice(upper) : std::string("the sender"), StatusName(result));
      r = io.FindIrp(Irp);
      // The count is taken back only in the record it was added to; a new record at the same
      // address has never seen this routine.
      if (r && r->serial == serial && r->state != IrpState::Freed) --r->routines_running;
      if (!r || r->serial != serial || r->state == IrpState::Freed) {
        if (result != STATUS_MORE_PROCESSING_REQUIRED) {
          Report("io.irp-used-after-free",
                 Format("%s: a completion routine freed the IRP and returned %s instead of "
                        "STATUS_MORE_PROCESSING_REQUIRED",
                        who().c_str(), StatusName(result)));
        }
        // Nothing of the IRP may be touched from here on, which is why the report takes its text
        // from the copies made before the call.
        return;
      }
      if (r->generation != generation) {
        // Reused (and perhaps sent again) inside the routine.
        if (result != STATUS_MORE_PROCESSING_REQUIRED) {
          Report("io.irp-used-after-free",
                 Format("%s: a completion routine reused the IRP and returned %s instead of "
                        "STATUS_MORE_PROCESSING_REQUIRED",
                        who().c_str(), StatusName(result)));
        }
        return;
      }
      // Tested after the generation, so an IRP that was reused and completed anew inside the
      // routine is not taken for one completed twice.
      if (r->completions_begun != begun) {
        // Completed again while the routine ran: the other completion owns
        // the IRP now, which only a routine that stops this one allows.
        if (result != STATUS_MORE_PROCESSING_REQUIRED) {
          Report("io.irp-completed-twice",
                 Format("%s completed again while its completion routine ran, which then "
                        "returned %s",
                        who().c_str(), StatusName(result)));
        }
        return;
      }
      // The routine has taken the IRP over. The walk stops with CurrentLocation on the next
      // location to handle, so a later completion resumes there without repeating a routine.
      if (result == STATUS_MORE_PROCESSING_REQUIRED) {
        r->state = IrpState::Halted;
        return;
      }
      // The driver whose routine just ran is letting go of the IRP now, so for a power request
      // this is where it is asked whether the next one was started.
      if (IsPowerIrpHeld(Irp)) PoCheckStartNext(Irp, "released by its completion routine");
    } else if (Irp->PendingReturned && Irp->CurrentLocation <= Irp->StackCount) {
      // With no routine to do it, the pending mark is carried up to the next location here. When a
      // routine did run, passing the mark on is its own job. Past the last location there is
      // nothing to mark.
      IoMarkIrpPending(Irp);
    }
  }

  r->state = IrpState::Done;
  r->completed = true;
  if (r->on_final) {
    // Moved out of the record before the call, since the callback may release the IRP, and
    // ReleaseIrp clears on_final; the function must not be destroyed while it runs.
    auto final_stage = std::move(r->on_final);
    r->on_final = nullptr;
    bool release = final_stage(Irp);
    r = io.FindIrp(Irp);
    // The serial guards against releasing a different IRP that took over the address while the
    // callback ran.
    if (release && r && r->serial == serial && r->state != IrpState::Freed) io.ReleaseIrp(r);
    return;
  }
  Report("io.allocated-irp-not-reclaimed",
         Format("%s completed past its sender: an IRP from IoAllocateIrp needs a completion "
                "routine that returns STATUS_MORE_PROCESSING_REQUIRED",
                DescribeIrp(Irp, r).c_str()));
}

}  // namespace

// Completion is an interleaving point on both sides: before it, another
// processor may still be at the request (a cancel, a second completion);
// after it, the sender may already act on the result (free what the request
// pointed to, say) before the completer goes on. The second point touches
// nothing of the IRP, which may be gone.
extern "C" VOID FASTCALL IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost) {
  CompleteRequest(Irp, PriorityBoost);
  YieldPoint("IoCompleteRequest.done");
}

// ---------------------------------------------------------------------------
// Requests built by the I/O manager for drivers.

namespace {

// What FinishBuilt needs after the drivers are done. user_buffer, copy_back and input are set only
// when data has to go back to the caller, so the defaults mean that nothing is copied.
struct BuiltRequest {
  PVOID system_buffer = nullptr;
  PVOID user_buffer = nullptr;
  ULONG copy_back = 0;
  bool input = false;
};

// Copies the data out before the system buffer is released, and sets the event last: the waiter
// may run on at once and expects its buffer and status block to be filled.
void FinishBuilt(PIRP irp, const BuiltRequest& b) {
  if (b.system_buffer) {
    // Only error statuses hold the data back. A warning such as STATUS_BUFFER_OVERFLOW still
    // copies what the driver delivered.
    if (b.input && b.user_buffer && !NT_ERROR(irp->IoStatus.Status)) {
      // The smaller of the two counts: with 64 bytes of room, Information 10 copies 10 bytes and
      // Information 100 copies 64, so the caller's buffer is not overrun.
      ULONG n = static_cast<ULONG>(
          irp->IoStatus.Information < b.copy_back ? irp->IoStatus.Information : b.copy_back);
      std::memcpy(b.user_buffer, b.system_buffer, n);
    }
    CurrentPool().ReleaseSystemBuffer(b.system_buffer, DescribeIrp(irp, Io().FindIrp(irp)));
  }
  if (irp->UserIosb) *irp->UserIosb = irp->IoStatus;
  if (irp->UserEvent) KeSetEvent(irp->UserEvent, IO_NO_INCREMENT, FALSE);
}

}  // namespace

extern "C" PIRP NTAPI IoBuildDeviceIoControlRequest(ULONG IoControlCode,
                                                    PDEVICE_OBJECT DeviceObject,
                                                    PVOID InputBuffer, ULONG InputBufferLength,
                                                    PVOID OutputBuffer, ULONG OutputBufferLength,
                                                    BOOLEAN InternalDeviceIoControl,
                                                    PKEVENT Event,
                                                    PIO_STATUS_BLOCK IoStatusBlock) {
  if (!DeviceObject) return nullptr;
  if (ShouldFail("io.IoAllocateIrp", {}, __builtin_return_address(0))) return nullptr;
  // Shared because the callback is created before the buffers are known: the code below goes on
  // filling the same object that FinishBuilt reads later. std::function also needs a callable that
  // can be copied.
  auto b = std::make_shared<BuiltRequest>();
  PIRP irp = AllocateOwnedIrp(DeviceObject->StackSize, IrpOrigin::Built, "IoBuildDeviceIoControlRequest",
                              [b](PIRP i) { FinishBuilt(i, *b); return true; });
  irp->RequestorMode = KernelMode;
  irp->UserIosb = IoStatusBlock;
  irp->UserEvent = Event;
  // The request is set up in the next location, since the IRP has not been sent. IofCallDriver
  // makes it the current one for the first driver.
  PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
  sp->MajorFunction =
      InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
  sp->Parameters.DeviceIoControl.IoControlCode = IoControlCode;
  sp->Parameters.DeviceIoControl.InputBufferLength = InputBufferLength;
  sp->Parameters.DeviceIoControl.OutputBufferLength = OutputBufferLength;
  switch (METHOD_FROM_CTL_CODE(IoControlCode)) {
    case METHOD_BUFFERED: {
      // One system buffer carries input down and output up, so it has to hold the larger of the
      // two: 16 bytes in and 64 out take a buffer of 64. If both are zero, no buffer is made.
      ULONG size = InputBufferLength > OutputBufferLength ? InputBufferLength : OutputBufferLength;
      if (size) {
        b->system_buffer = CurrentPool().AllocateSystemBuffer(size);
        if (InputBuffer && InputBufferLength)
          std::memcpy(b->system_buffer, InputBuffer, InputBufferLength);
        irp->AssociatedIrp.SystemBuffer = b->system_buffer;
        irp->Flags = IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
        // The copy back is armed only when the caller has somewhere to put the output.
        if (OutputBuffer && OutputBufferLength) {
          irp->Flags |= IRP_INPUT_OPERATION;
          b->input = true;
          b->user_buffer = OutputBuffer;
          b->copy_back = OutputBufferLength;
        }
      }
      irp->UserBuffer = OutputBuffer;
      break;
    }
    case METHOD_IN_DIRECT:
    case METHOD_OUT_DIRECT:
      // FIXME: no MDLs on the host; the output buffer is reached through
      // UserBuffer and MdlAddress stays NULL.
      if (InputBufferLength && InputBuffer) {
        // Only the input goes through a system buffer here. The driver writes its output straight
        // to UserBuffer, so input and copy_back stay unset and FinishBuilt merely releases the
        // buffer.
        b->system_buffer = CurrentPool().AllocateSystemBuffer(InputBufferLength);
        std::memcpy(b->system_buffer, InputBuffer, InputBufferLength);
        irp->AssociatedIrp.SystemBuffer = b->system_buffer;
        irp->Flags = IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
      }
      irp->UserBuffer = OutputBuffer;
      break;
    case METHOD_NEITHER:
      // The driver gets the caller's own pointers, so there is no system buffer to release and
      // nothing to copy back.
      sp->Parameters.DeviceIoControl.Type3InputBuffer = InputBuffer;
      irp->UserBuffer = OutputBuffer;
      break;
  }
  return irp;
}

extern "C" PIRP NTAPI IoBuildSynchronousFsdRequest(ULONG MajorFunction,
                                                   PDEVICE_OBJECT DeviceObject, PVOID Buffer,
                                                   ULONG Length, PLARGE_INTEGER StartingOffset,
                                                   PKEVENT Event,
                                                   PIO_STATUS_BLOCK IoStatusBlock) {
  if (!DeviceObject) return nullptr;
  if (ShouldFail("io.IoAllocateIrp", {}, __builtin_return_address(0))) return nullptr;
  auto b = std::make_shared<BuiltRequest>();
  PIRP irp = AllocateOwnedIrp(DeviceObject->StackSize, IrpOrigin::Built, "IoBuildSynchronousFsdRequest",
                              [b](PIRP i) { FinishBuilt(i, *b); return true; });
  irp->RequestorMode = KernelMode;
  irp->UserIosb = IoStatusBlock;
  irp->UserEvent = Event;
  irp->Flags = IRP_SYNCHRONOUS_API;
  PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
  sp->MajorFunction = static_cast<UCHAR>(MajorFunction);
  // For other major functions only the function code is filled in; buffer, length and offset are
  // ignored.
  if (MajorFunction == IRP_MJ_READ || MajorFunction == IRP_MJ_WRITE) {
    // Writes go through Parameters.Read as well, which relies on the read and write parameters
    // sharing one layout.
    sp->Parameters.Read.Length = Length;
    if (StartingOffset) sp->Parameters.Read.ByteOffset = *StartingOffset;
    if ((DeviceObject->Flags & DO_BUFFERED_IO) && Length) {
      b->system_buffer = CurrentPool().AllocateSystemBuffer(Length);
      // A write fills the system buffer before the request is sent, while a read gets it copied
      // back by FinishBuilt afterwards, up to Length bytes.
      if (MajorFunction == IRP_MJ_WRITE && Buffer) std::memcpy(b->system_buffer, Buffer, Length);
      irp->AssociatedIrp.SystemBuffer = b->system_buffer;
      irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
      if (MajorFunction == IRP_MJ_READ) {
        irp->Flags |= IRP_INPUT_OPERATION;
        b->input = true;
        b->user_buffer = Buffer;
        b->copy_back = Length;
      }
    }
    irp->UserBuffer = Buffer;  // FIXME: direct I/O devices get no MDL on the host
  }
  return irp;
}

// ---------------------------------------------------------------------------
// Cancellation.

extern "C" VOID NTAPI IoAcquireCancelSpinLock(PKIRQL Irql) {
  KIRQL old = KeAcquireSpinLockRaiseToDpc(&Io().cancel_lock);
  if (Irql) *Irql = old;
}

extern "C" VOID NTAPI IoReleaseCancelSpinLock(KIRQL Irql) {
  KeReleaseSpinLock(&Io().cancel_lock, Irql);
}

// Returns the routine that was set before. A driver taking its routine away learns from a null
// result that IoCancelIrp already took it; both use the same atomic exchange, so only one of them
// gets the routine.
extern "C" PDRIVER_CANCEL NTAPI IoSetCancelRoutine(PIRP Irp, PDRIVER_CANCEL CancelRoutine) {
  if (!Io().LiveIrp(Irp, "IoSetCancelRoutine")) return nullptr;
  YieldPoint("IoSetCancelRoutine");
  return reinterpret_cast<PDRIVER_CANCEL>(InterlockedExchangePointer(
      reinterpret_cast<PVOID volatile*>(const_cast<PDRIVER_CANCEL*>(&Irp->CancelRoutine)),
      reinterpret_cast<PVOID>(CancelRoutine)));
}

// Returns TRUE only if a cancel routine was called. The routine is entered with the cancel spin
// lock held and has to release it itself; without a routine the lock is released here and only the
// Cancel flag remains for the driver to find.
extern "C" BOOLEAN NTAPI IoCancelIrp(PIRP Irp) {
  IoManager& io = Io();
  IrpRecord* r = io.LiveIrp(Irp, "IoCancelIrp");
  if (!r) return FALSE;
  YieldPoint("IoCancelIrp");
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  // Looked up again because the IRP may have been freed at the yield or while this fiber waited
  // for the lock.
  r = io.FindIrp(Irp);
  if (!r || r->state == IrpState::Freed) {
    IoReleaseCancelSpinLock(irql);
    Report("io.irp-used-after-free", "IoCancelIrp: the IRP was freed while it waited for the lock");
    return FALSE;
  }
  // The cancel routine releases the lock and needs the IRQL to go back to, which it can only get
  // from the IRP.
  Irp->CancelIrql = irql;
  // Set before the routine is taken out. A driver that sets its routine just after the exchange
  // and then looks at Cancel finds it set, instead of waiting for a cancellation that has already
  // gone by.
  Irp->Cancel = TRUE;
  PDRIVER_CANCEL routine = reinterpret_cast<PDRIVER_CANCEL>(InterlockedExchangePointer(
      reinterpret_cast<PVOID volatile*>(const_cast<PDRIVER_CANCEL*>(&Irp->CancelRoutine)),
      nullptr));
  Trace("io.cancel", "IRP#%llu %s %s", (unsigned long long)r->serial,
        IrpFunctionText(r->major, r->minor, r->control_code),
        routine ? "cancel routine called" : "no cancel routine");
  WatchCancelledIrp(Irp);
  if (!routine) {
    IoReleaseCancelSpinLock(irql);
    return FALSE;
  }
  // Past the last location no driver holds the IRP, so there is no device to name.
  PDEVICE_OBJECT device = Irp->CurrentLocation <= Irp->StackCount
                              ? IoGetCurrentIrpStackLocation(Irp)->DeviceObject
                              : nullptr;
  routine(device, Irp);
  // Asks whether this fiber holds the lock and not just whether it is taken, since another fiber
  // may have acquired it properly by now. Nothing of the IRP is read here, as the routine will
  // usually have completed it.
  if (HoldsLock(CurrentFiber(), &io.cancel_lock)) {
    Report("io.cancel-routine-kept-lock",
           "a cancel routine returned without releasing the cancel spin lock");
    // Released after the report so that the run can go on; otherwise the next user of the cancel
    // lock would wait on this fiber.
    IoReleaseCancelSpinLock(irql);
  }
  return TRUE;
}

// ---------------------------------------------------------------------------
// Work items. Each queued item runs on a worker fiber of its own at
// PASSIVE_LEVEL. As on Windows, queueing takes a reference on the device
// object that goes only once the routine has returned, so the routine may
// give up the last thing that kept its device (and the Plug and Play
// manager unloads the driver only after it). A device deleted while an item
// is still queued, or an item for a deleted device, is a finding: the
// routine would run on a device its driver has torn down.

struct _IO_WORKITEM {
  PDEVICE_OBJECT device;
};

namespace {

// Only reports: the callers go on to allocate or queue the item. A device without a record gives
// no report.
void ReportIfDeleted(PDEVICE_OBJECT device, const char* what) {
  DeviceRecord* d = Io().FindDevice(device);
  if (d && d->deleted) {
    Report("io.workitem-deleted-device",
           Format("%s for %s, which was deleted", what, DescribeDevice(device).c_str()));
  }
}

}  // namespace

// The device is not referenced yet; that happens when the item is queued. The device is stored in
// the item and in its record, and the code here reads the record's copy.
extern "C" PIO_WORKITEM NTAPI IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject) {
  if (ShouldFail("io.IoAllocateWorkItem", {}, __builtin_return_address(0))) return nullptr;
  ReportIfDeleted(DeviceObject, "IoAllocateWorkItem");
  IoManager& io = Io();
  PIO_WORKITEM item = reinterpret_cast<PIO_WORKITEM>(new char[sizeof(_IO_WORKITEM)]);
  item->device = DeviceObject;
  auto rec = std::make_unique<WorkItemRecord>();
  rec->serial = io.next_work_item_serial++;
  rec->item = item;
  rec->device = DeviceObject;
  io.work_items.emplace(item, std::move(rec));
  return item;
}

// Counts the item on its device, takes a reference and starts a worker fiber. The queue type only
// shows in the trace, since each item gets a fiber of its own.
extern "C" VOID NTAPI IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine,
                                      WORK_QUEUE_TYPE QueueType, PVOID Context) {
  IoManager& io = Io();
  auto it = io.work_items.find(IoWorkItem);
  if (it == io.work_items.end() || it->second->freed) {
    Report("io.workitem-used-after-free", "IoQueueWorkItem on a freed or unknown work item");
    return;
  }
  WorkItemRecord* w = it->second.get();
  if (w->queued) {
    Report("io.workitem-queued-twice", "IoQueueWorkItem on a work item that is still queued");
    return;
  }
  if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
    Report("io.workitem-irql", Format("IoQueueWorkItem at %s", IrqlName(KeGetCurrentIrql())));
  }
  ReportIfDeleted(w->device, "IoQueueWorkItem");
  w->queued = true;
  PDEVICE_OBJECT device = w->device;
  if (DeviceRecord* d = io.FindDevice(device)) d->queued_work_items++;
  ObfReferenceObject(device);
  Trace("io.workitem", "queued for %s (%s)", DescribeDevice(device).c_str(),
        QueueType == CriticalWorkQueue ? "critical" : "delayed");
  // Captured by value, because this call has returned by the time the fiber runs. The device is
  // captured as well, since the routine may free the work item.
  World::Current()->Spawn(FiberKind::Worker, "work item", [IoWorkItem, WorkerRoutine, Context,
                                                           device] {
    IoManager& io = Io();
    auto it = io.work_items.find(IoWorkItem);
    // Cleared before the routine is called, so the routine may free its work item or queue it
    // again without a report.
    if (it != io.work_items.end()) it->second->queued = false;
    if (DeviceRecord* d = io.FindDevice(device)) {
      // The item moves from queued to running with no yield point in between, so
      // HasWorkItemsInFlight does not see the device as idle while a routine is about to start.
      d->queued_work_items--;
      d->running_work_items++;
    }
    WorkerRoutine(device, Context);
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
      Report("io.workitem-irql",
             Format("work item routine returned at %s", IrqlName(KeGetCurrentIrql())));
    }
    // Looked up again instead of keeping the pointer across the routine, which may have run for
    // long and deleted its device.
    if (DeviceRecord* d = io.FindDevice(device)) d->running_work_items--;
    ObfDereferenceObject(device);
    // Comes last, after the count and the reference are given up, so a waiter that wakes finds the
    // item truly finished.
    KeSetEvent(&io.work_item_done, IO_NO_INCREMENT, FALSE);
  });
}

extern "C" VOID NTAPI IoFreeWorkItem(PIO_WORKITEM IoWorkItem) {
  IoManager& io = Io();
  auto it = io.work_items.find(IoWorkItem);
  if (it == io.work_items.end() || it->second->freed) {
    Report("io.workitem-used-after-free", "IoFreeWorkItem on a freed or unknown work item");
    return;
  }
  if (it->second->queued) {
    Report("io.workitem-freed-while-queued", "IoFreeWorkItem on a work item that is still queued");
  }
  // The memory is kept until ~IoManager, so the address is not handed out again and a later use is
  // recognised as one of a freed item.
  it->second->freed = true;
}

// ---------------------------------------------------------------------------
// Simulation controls.

namespace sim {

// Marks the device as a physical one, which makes PdoOf stop at it when it is the bottom of a
// stack. A device without a record is left unchanged.
void SetDeviceInstance(PDEVICE_OBJECT pdo, const std::string& instance_path,
                       const std::vector<std::string>& hardware_ids,
                       const std::vector<std::string>& compatible_ids) {
  DeviceRecord* r = Io().FindDevice(pdo);
  if (!r) return;
  r->is_pdo = true;
  r->instance_path = instance_path;
  r->hardware_ids = hardware_ids;
  r->compatible_ids = compatible_ids;
  pdo->Flags |= DO_BUS_ENUMERATED_DEVICE;
}

void SetDeviceDriverKey(PDEVICE_OBJECT pdo, const std::string& registry_path) {
  if (DeviceRecord* r = Io().FindDevice(pdo)) r->driver_key = registry_path;
}

PDEVICE_OBJECT PhysicalDeviceOf(PDEVICE_OBJECT device) { return PdoOf(device); }

std::string DeviceInstancePath(PDEVICE_OBJECT device) { return InstancePathOf(PdoOf(device)); }

// Works for any device of the stack, since the ids are kept on the physical device. The result is
// empty when there is none or it has no ids.
std::vector<std::string> HardwareIds(PDEVICE_OBJECT device) {
  DeviceRecord* r = Io().FindDevice(PdoOf(device));
  return r ? r->hardware_ids : std::vector<std::string>{};
}

std::vector<std::string> CompatibleIds(PDEVICE_OBJECT device) {
  DeviceRecord* r = Io().FindDevice(PdoOf(device));
  return r ? r->compatible_ids : std::vector<std::string>{};
}

std::string DeviceName(PDEVICE_OBJECT device) {
  DeviceRecord* r = Io().FindDevice(device);
  return r ? Narrow(r->name) : std::string();
}

// A device the manager has no record of counts as deleted.
bool IsDeviceDeleted(PDEVICE_OBJECT device) {
  DeviceRecord* r = Io().FindDevice(device);
  return !r || r->deleted;
}

namespace {
// Devices stay in the table after IoDeleteDevice with their DriverObject kept, so an item still
// running for a deleted device is counted as well.
bool HasWorkItemsInFlight(PDRIVER_OBJECT driver) {
  for (auto& [device, r] : Io().devices) {
    if (device->DriverObject == driver && (r->queued_work_items || r->running_work_items)) {
      return true;
    }
  }
  return false;
}
}  // namespace

void IoWaitForDriverWorkItems(PDRIVER_OBJECT driver) {
  IoManager& io = Io();
  for (;;) {
    // Cleared before the check, not after. An item that finishes once the check has seen it then
    // leaves the event set and the wait returns at once; the other order could wipe that signal
    // and wait forever.
    KeClearEvent(&io.work_item_done);
    if (!HasWorkItemsInFlight(driver)) return;
    Trace("io.workitem", "waiting for work items of " + Narrow(FromUnicode(&driver->DriverName)));
    KeWaitForSingleObject(&io.work_item_done, Executive, KernelMode, FALSE, nullptr);
  }
}

// Marks the IRP as the manager's, so AtEndOfRun and OutstandingIrps take it into account under the
// sender's name.
void TrackIrp(PIRP irp, const char* sender) {
  IrpRecord* r = Io().FindIrp(irp);
  if (!r) return;
  r->origin = IrpOrigin::Manager;
  r->sender = sender ? sender : "manager";
}

PIRP AllocateManagerIrp(CCHAR stack_size, const char* sender) {
  PIRP irp = NewFreeStandingIrp(stack_size < 1 ? 1 : stack_size);
  if (irp) TrackIrp(irp, sender);
  return irp;
}

namespace {
// Stops the completion at the sender's routine, so the IRP is not carried past its last location
// and SendIrpAndWait may read and free it after the wait.
NTSTATUS SignalDone(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}
}  // namespace

// Sends a request to the top of the device's stack and blocks until it is completed. The caller
// needs an IRQL at which it may wait. The top device is referenced for the whole trip, so each way
// out has to dereference it.
IO_STATUS_BLOCK SendIrpAndWait(PDEVICE_OBJECT device, const IrpRequest& request) {
  IO_STATUS_BLOCK result{};
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(device);
  PIRP irp = AllocateManagerIrp(top->StackSize, request.sender);
  if (!irp) {
    ObfDereferenceObject(top);
    result.Status = STATUS_INSUFFICIENT_RESOURCES;
    return result;
  }
  // Set before sending because a Plug and Play driver that does not handle a request passes it on
  // with the status unchanged, so the initial value may be the final answer.
  irp->IoStatus.Status = request.initial_status;
  PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
  sp->MajorFunction = request.major;
  sp->MinorFunction = request.minor;
  if (request.fill) request.fill(sp);
  // The event lives on this fiber's stack, so the function must not return before SignalDone has
  // run. The wait has no timeout for that reason.
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IoSetCompletionRoutine(irp, SignalDone, &done, TRUE, TRUE, TRUE);
  IoCallDriver(top, irp);
  // Waits whatever IoCallDriver returned: the routine is registered for success, error and cancel,
  // so the event is set on each of these ends, even when the request completed before the call
  // came back.
  KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  result = irp->IoStatus;
  IoFreeIrp(irp);
  ObfDereferenceObject(top);
  return result;
}

// Lists the application and manager requests that were sent and have not completed, oldest first.
// Unlike AtEndOfRun it includes wait-wake requests, marks nothing and may be called again at any
// time.
std::vector<IrpSummary> OutstandingIrps() {
  std::vector<IrpSummary> out;
  for (IrpRecord* r : InSerialOrder(Io().irps)) {
    if (r->state == IrpState::Freed || r->completed || r->state == IrpState::Idle) continue;
    if (r->origin != IrpOrigin::Application && r->origin != IrpOrigin::Manager) continue;
    out.push_back({r->irp, r->major, r->minor,
                   r->sender.empty() ? OriginName(r->origin) : r->sender, r->device});
  }
  return out;
}

// A deleted device that nothing holds any more (no create being dispatched,
// no open file, no reference), at its deletion or when its last holder lets
// go: Windows frees it now.
static void ReleaseHeldDevice(DeviceRecord* r) {
  SIM_RACE(Release(r));  // the holder's dereference, which the free comes after
  if (!r->deleted || r->creates_in_flight > 0 || r->open_files > 0) return;
  // Only set when IoDeleteDevice found a holder; otherwise the free was already recorded there.
  // Clearing it first keeps the free from being recorded twice.
  if (r->free_owed) {
    r->free_owed = false;
    SIM_RACE(Acquire(r));
    SIM_RACE(Touch(r->memory, r->device->Size, race::Kind::Free, r->free_pc));
  }
  World::Impl* w = CurrentImpl();
  // The count is tested before the subscript, because operator[] would add an entry for a device
  // that nobody references.
  bool referenced = w && w->references.count(r->device) && w->references[r->device] > 0;
  if (!r->released && !referenced) {
    r->released = true;
    // The description is stored now, for use by ObjectInReleasedDevice, because the driver object
    // that supplies part of it may be gone later.
    r->released_as = DescribeDevice(r->device);
    ++released_devices;
  }
}

// Raised around the dispatch of a create so that a device deleted meanwhile is not released under
// it. It has to be paired with CreateDispatchEnds.
void io::CreateDispatchStarts(PDEVICE_OBJECT device) {
  if (DeviceRecord* r = Io().FindDevice(device)) ++r->creates_in_flight;
}

void io::CreateDispatchEnds(PDEVICE_OBJECT device) {
  DeviceRecord* r = Io().FindDevice(device);
  // An end without a matching start is ignored, so the count cannot go below zero.
  if (!r || r->creates_in_flight == 0) return;
  --r->creates_in_flight;
  ReleaseHeldDevice(r);
}

// Lets go of one open file. If the device was deleted while files were open, closing the last one
// is what releases it, provided no create is being dispatched and no reference remains.
void io::FileClosed(PDEVICE_OBJECT device) {
  DeviceRecord* r = Io().FindDevice(device);
  if (!r || r->open_files == 0) return;
  --r->open_files;
  ReleaseHeldDevice(r);
}

// Adds up the open files of the whole stack: it goes to the bottom first and then climbs, so the
// result is the same whichever device of the stack is passed in. Null gives 0.
int OpenFileCount(PDEVICE_OBJECT any_device_in_stack) {
  IoManager& io = Io();
  PDEVICE_OBJECT bottom = BottomOf(any_device_in_stack);
  int n = 0;
  for (PDEVICE_OBJECT d = bottom; d; d = d->AttachedDevice) {
    if (DeviceRecord* r = io.FindDevice(d)) n += r->open_files;
  }
  return n;
}

}  // namespace sim
