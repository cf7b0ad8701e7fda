// The Plug and Play manager driving a toy bus and a toy function driver:
// the start sequence, the query/stop/remove operations, surprise removal and
// driver loading and unloading.

#include <gtest/gtest.h>

#include "sim/app.h"
#include "sim/faults.h"
#include "support/sim_test.h"
#include "toy_drivers.h"

namespace {

using sim::DeviceNodeState;
using Log = std::vector<std::string>;

class PnpTest : public SimTest {
 protected:
  toy::Machine machine;

  // The toy log from `mark` on.
  static Log LogSince(size_t mark) {
    const Log& all = toy::State().log;
    return Log(all.begin() + static_cast<long>(mark), all.end());
  }
};

TEST_F(PnpTest, StartSendsFilterStartCapabilitiesToTheTopOfTheStack) {
  Run([&] {
    machine.Boot();
    size_t mark = toy::State().log.size();
    PDEVICE_OBJECT pdo = machine.PlugIn(1);

    EXPECT_EQ(LogSince(mark),
              (Log{"fdo:DriverEntry", "fdo:AddDevice", "fdo:FILTER_RESOURCE_REQUIREMENTS",
                   "pdo:FILTER_RESOURCE_REQUIREMENTS", "fdo:START_DEVICE", "pdo:START_DEVICE",
                   "fdo:QUERY_CAPABILITIES", "pdo:QUERY_CAPABILITIES"}));
    EXPECT_EQ(toy::State().registry_path,
              "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\toyfunc");

    sim::DeviceNodeInfo node = sim::PnpQueryDevice(pdo);
    EXPECT_EQ(node.state, DeviceNodeState::Started);
    EXPECT_EQ(node.service, "toyfunc");
    EXPECT_EQ(node.instance_path, "TOY\\VID_1209&PID_0001\\1");
    // Nobody in the stack filters resources: the request keeps its initial status.
    EXPECT_EQ(node.last.StatusOf(IRP_MN_FILTER_RESOURCE_REQUIREMENTS), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(node.last.StatusOf(IRP_MN_START_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(node.last.StatusOf(IRP_MN_QUERY_CAPABILITIES), STATUS_SUCCESS);
    // Every Plug and Play request starts out as STATUS_NOT_SUPPORTED.
    EXPECT_EQ(toy::State().start_initial_status, std::vector<NTSTATUS>{STATUS_NOT_SUPPORTED});

    // The capabilities as the whole stack left them: the bus's power map and
    // the function driver's removal flags.
    ASSERT_TRUE(node.capabilities_valid);
    EXPECT_EQ(node.capabilities.Removable, 1u);
    EXPECT_EQ(node.capabilities.SurpriseRemovalOK, 1u);
    EXPECT_EQ(node.capabilities.DeviceState[PowerSystemSleeping3], PowerDeviceD2);
    EXPECT_EQ(node.capabilities.DeviceWake, PowerDeviceD2);

    // A second device reuses the loaded driver: AddDevice again, no second entry.
    PDEVICE_OBJECT second = machine.PlugIn(2);
    EXPECT_EQ(sim::PnpQueryDevice(second).state, DeviceNodeState::Started);
    EXPECT_EQ(sim::PnpDriverLoadCount("toyfunc"), 1u);
    EXPECT_EQ(sim::PnpStartedDevices(), (std::vector<PDEVICE_OBJECT>{pdo, second}));
  });
}

TEST_F(PnpTest, DriverIsMatchedByHardwareIdThenCompatibleId) {
  Run([&] {
    machine.Boot();
    PDEVICE_OBJECT by_compatible =
        machine.PlugIn(1, {"TOY\\VID_FFFF&PID_0002"}, {"toy\\vid_1209&pid_0001"});
    EXPECT_EQ(sim::PnpQueryDevice(by_compatible).state, DeviceNodeState::Started);

    PDEVICE_OBJECT unknown = machine.PlugIn(2, {"TOY\\VID_FFFF&PID_0003"}, {"TOY\\CLASS_FF"});
    sim::DeviceNodeInfo node = sim::PnpQueryDevice(unknown);
    EXPECT_EQ(node.state, DeviceNodeState::NoDriver);
    EXPECT_EQ(unknown->AttachedDevice, nullptr);
  });
}

// Query operations and what follows them, by the function driver's answer.
struct QueryCase {
  const char* name;
  sim::PnpOutcome (*operation)(PDEVICE_OBJECT);
  NTSTATUS query_stop_answer;
  NTSTATUS query_remove_answer;
  std::vector<UCHAR> sent;
  NTSTATUS status;
  DeviceNodeState after;
};

TEST_F(PnpTest, QueryStopAndQueryRemoveSequences) {
  const QueryCase cases[] = {
      {"rebalance",
       sim::PnpRebalance,
       STATUS_SUCCESS,
       STATUS_SUCCESS,
       {IRP_MN_QUERY_STOP_DEVICE, IRP_MN_STOP_DEVICE, IRP_MN_START_DEVICE},
       STATUS_SUCCESS,
       DeviceNodeState::Started},
      {"rebalance refused",
       sim::PnpRebalance,
       STATUS_DEVICE_BUSY,
       STATUS_SUCCESS,
       {IRP_MN_QUERY_STOP_DEVICE, IRP_MN_CANCEL_STOP_DEVICE},
       STATUS_DEVICE_BUSY,
       DeviceNodeState::Started},
      {"cancel-stop",
       sim::PnpCancelStop,
       STATUS_SUCCESS,
       STATUS_SUCCESS,
       {IRP_MN_QUERY_STOP_DEVICE, IRP_MN_CANCEL_STOP_DEVICE},
       STATUS_SUCCESS,
       DeviceNodeState::Started},
      {"remove",
       sim::PnpRemove,
       STATUS_SUCCESS,
       STATUS_SUCCESS,
       {IRP_MN_QUERY_REMOVE_DEVICE, IRP_MN_REMOVE_DEVICE},
       STATUS_SUCCESS,
       DeviceNodeState::Removed},
      {"remove refused",
       sim::PnpRemove,
       STATUS_SUCCESS,
       STATUS_DEVICE_BUSY,
       {IRP_MN_QUERY_REMOVE_DEVICE, IRP_MN_CANCEL_REMOVE_DEVICE},
       STATUS_DEVICE_BUSY,
       DeviceNodeState::Started},
      {"cancel-remove",
       sim::PnpCancelRemove,
       STATUS_SUCCESS,
       STATUS_SUCCESS,
       {IRP_MN_QUERY_REMOVE_DEVICE, IRP_MN_CANCEL_REMOVE_DEVICE},
       STATUS_SUCCESS,
       DeviceNodeState::Started},
  };
  for (const QueryCase& c : cases) {
    SCOPED_TRACE(c.name);
    ResetWorld();
    Run([&] {
      machine.Boot();
      PDEVICE_OBJECT pdo = machine.PlugIn(1);
      toy::State().query_stop_answer = c.query_stop_answer;
      toy::State().query_remove_answer = c.query_remove_answer;
      size_t mark = toy::State().log.size();

      sim::PnpOutcome outcome = c.operation(pdo);
      EXPECT_EQ(outcome.Minors(), c.sent) << outcome.Describe();
      EXPECT_EQ(outcome.status, c.status) << outcome.Describe();
      EXPECT_EQ(sim::PnpQueryDevice(pdo).state, c.after);

      // Each request went to the function driver first; a refused query
      // never reached the bus.
      Log seen = LogSince(mark);
      ASSERT_FALSE(seen.empty());
      EXPECT_EQ(seen.front(), "fdo:" + toy::Short(c.sent.front()));
      bool refused = !NT_SUCCESS(c.status);
      EXPECT_EQ(seen[1] == "pdo:" + toy::Short(c.sent.front()), !refused);

      if (c.after == DeviceNodeState::Removed) {
        // The function driver detached and deleted its device; the PDO stays
        // with the bus, and the driver, now serving nothing, was unloaded.
        EXPECT_EQ(pdo->AttachedDevice, nullptr);
        EXPECT_EQ(sim::PnpDriverUnloadCount("toyfunc"), 1u);
        EXPECT_EQ(sim::PnpFindDriver("toyfunc"), nullptr);
      } else {
        EXPECT_NE(pdo->AttachedDevice, nullptr);
        EXPECT_EQ(sim::PnpDriverUnloadCount("toyfunc"), 0u);
      }
    });
  }
}

TEST_F(PnpTest, FailedStartTearsTheStackDown) {
  Run([&] {
    machine.Boot();
    toy::State().bus_start_status = STATUS_DEVICE_POWER_FAILURE;
    PDEVICE_OBJECT pdo = machine.PlugIn(1);
    sim::DeviceNodeInfo node = sim::PnpQueryDevice(pdo);
    EXPECT_EQ(node.state, DeviceNodeState::Failed);
    EXPECT_EQ(node.problem, STATUS_DEVICE_POWER_FAILURE);
    EXPECT_EQ(node.last.Minors(), (std::vector<UCHAR>{IRP_MN_FILTER_RESOURCE_REQUIREMENTS,
                                                      IRP_MN_START_DEVICE, IRP_MN_REMOVE_DEVICE}));
    EXPECT_EQ(pdo->AttachedDevice, nullptr);
    EXPECT_EQ(sim::PnpDriverUnloadCount("toyfunc"), 1u);
  });
}

TEST_F(PnpTest, SurpriseRemovalWaitsForTheLastHandle) {
  Run([&] {
    machine.Boot();
    PDEVICE_OBJECT pdo = machine.PlugIn(1);
    // Two applications open the device (by its PDO's name: the open goes to
    // the top of the stack).
    std::unique_ptr<sim::app::File> first, second;
    ASSERT_EQ(sim::app::File::Open(sim::DeviceName(pdo), &first), STATUS_SUCCESS);
    ASSERT_EQ(sim::app::File::Open(sim::DeviceName(pdo), &second), STATUS_SUCCESS);
    EXPECT_EQ(sim::PnpQueryDevice(pdo).open_handles, 2u);

    size_t mark = toy::State().log.size();
    machine.Unplug(pdo);
    sim::PnpFlush();
    EXPECT_EQ(LogSince(mark), (Log{"fdo:SURPRISE_REMOVAL", "pdo:SURPRISE_REMOVAL"}));
    EXPECT_EQ(sim::PnpQueryDevice(pdo).state, DeviceNodeState::SurpriseRemoved);

    first->Close();
    sim::PnpFlush();
    EXPECT_EQ(sim::PnpQueryDevice(pdo).state, DeviceNodeState::SurpriseRemoved);

    second->Close();
    sim::PnpFlush();
    EXPECT_EQ(LogSince(mark), (Log{"fdo:SURPRISE_REMOVAL", "pdo:SURPRISE_REMOVAL",
                                   "fdo:REMOVE_DEVICE", "pdo:REMOVE_DEVICE", "fdo:unload"}));
    sim::DeviceNodeInfo node = sim::PnpQueryDevice(pdo);
    EXPECT_EQ(node.state, DeviceNodeState::Deleted);
    EXPECT_EQ(node.last.StatusOf(IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
  });
}

TEST_F(PnpTest, SurpriseRemovalWithoutHandlesRemovesAtOnce) {
  Run([&] {
    machine.Boot();
    PDEVICE_OBJECT started = machine.PlugIn(1);
    toy::State().bus_start_status = STATUS_UNSUCCESSFUL;
    PDEVICE_OBJECT failed = machine.PlugIn(2);
    ASSERT_EQ(sim::PnpQueryDevice(failed).state, DeviceNodeState::Failed);

    machine.Unplug(started);
    sim::PnpFlush();
    EXPECT_EQ(sim::PnpQueryDevice(started).last.Minors(),
              (std::vector<UCHAR>{IRP_MN_SURPRISE_REMOVAL, IRP_MN_REMOVE_DEVICE}));
    EXPECT_EQ(sim::PnpQueryDevice(started).state, DeviceNodeState::Deleted);

    // A stack that never started has nothing to surprise: only the removal
    // that hands the PDO back to its bus.
    machine.Unplug(failed);
    sim::PnpFlush();
    EXPECT_EQ(sim::PnpQueryDevice(failed).last.Minors(),
              (std::vector<UCHAR>{IRP_MN_REMOVE_DEVICE}));
    EXPECT_EQ(sim::PnpQueryDevice(failed).state, DeviceNodeState::Deleted);
  });
}

// The managers' own requests are not the driver's allocations: with every
// IRP allocation failing at the driver's site, a sleep and a wake, a
// removal and a surprise removal still reach the stack, the site counts
// none of them, and the driver is unloaded only after its last removal.
TEST_F(PnpTest, ManagersRequestsAreNotFailedAtTheDriversIrpSite) {
  Run([&] {
    machine.Boot();
    PDEVICE_OBJECT removed = machine.PlugIn(1);
    PDEVICE_OBJECT unplugged = machine.PlugIn(2);
    sim::FaultOptions faults;
    faults.rules.push_back({"io.IoAllocateIrp"});
    sim::CurrentFaults().Configure(faults);

    EXPECT_EQ(sim::PoSetSystemPower(PowerSystemSleeping3).status, STATUS_SUCCESS);
    EXPECT_EQ(sim::PoSetSystemPower(PowerSystemWorking).status, STATUS_SUCCESS);
    sim::PnpOutcome outcome = sim::PnpRemove(removed);
    EXPECT_EQ(outcome.StatusOf(IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS) << outcome.Describe();
    EXPECT_EQ(sim::PnpQueryDevice(removed).state, DeviceNodeState::Removed);
    EXPECT_NE(sim::PnpFindDriver("toyfunc"), nullptr);
    machine.Unplug(unplugged);
    sim::PnpFlush();
    outcome = sim::PnpQueryDevice(unplugged).last;
    EXPECT_EQ(outcome.StatusOf(IRP_MN_SURPRISE_REMOVAL), STATUS_SUCCESS) << outcome.Describe();
    EXPECT_EQ(outcome.StatusOf(IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(sim::PnpDriverUnloadCount("toyfunc"), 1u);
    EXPECT_EQ(sim::CurrentFaults().Hits("io.IoAllocateIrp"), 0u);
  });
}

// A driver is unloaded only once it owns no device object: a removal that
// leaves one behind is a finding, and the driver stays loaded instead of
// having its image go under code that may still run.
TEST_F(PnpTest, DriverThatKeepsADeviceIsNotUnloaded) {
  Run([&] {
    machine.Boot();
    PDEVICE_OBJECT pdo = machine.PlugIn(1);
    PDEVICE_OBJECT fdo = toy::Machine::FdoOf(pdo);
    toy::State().keep_fdo_on_remove = true;
    EXPECT_EQ(sim::PnpRemove(pdo).status, STATUS_SUCCESS);
    EXPECT_TRUE(ExpectFinding("pnp.unload-with-devices"));
    EXPECT_EQ(sim::PnpDriverUnloadCount("toyfunc"), 0u);
    EXPECT_NE(sim::PnpFindDriver("toyfunc"), nullptr);
    EXPECT_EQ(sim::PnpUnloadDriver("toyfunc"), STATUS_DEVICE_BUSY);
    ExpectFinding("pnp.unload-with-devices");
    // Once the device is gone the driver can go.
    IoDeleteDevice(fdo);
    EXPECT_EQ(sim::PnpUnloadDriver("toyfunc"), STATUS_SUCCESS);
    EXPECT_EQ(sim::PnpDriverUnloadCount("toyfunc"), 1u);
  });
}

TEST_F(PnpTest, DriverUnloadsAfterItsLastDeviceAndReloadsWithZeroedGlobals) {
  Run([&] {
    machine.Boot();
    PDEVICE_OBJECT first = machine.PlugIn(1);
    PDEVICE_OBJECT second = machine.PlugIn(2);

    EXPECT_EQ(sim::PnpRemove(first).status, STATUS_SUCCESS);
    EXPECT_NE(sim::PnpFindDriver("toyfunc"), nullptr) << "one device is still served";
    EXPECT_EQ(sim::PnpDriverUnloadCount("toyfunc"), 0u);

    machine.Unplug(second);
    sim::PnpFlush();
    EXPECT_EQ(sim::PnpFindDriver("toyfunc"), nullptr);
    EXPECT_EQ(sim::PnpDriverUnloadCount("toyfunc"), 1u);

    // The removed (still plugged-in) device is reported again: a fresh load.
    sim::PnpReportDevice(first, toy::InstancePath(1), {toy::kHardwareId}, {});
    sim::PnpFlush();
    EXPECT_EQ(sim::PnpQueryDevice(first).state, DeviceNodeState::Started);
    EXPECT_EQ(sim::PnpDriverLoadCount("toyfunc"), 2u);
    EXPECT_FALSE(toy::State().entry_saw_stale_globals);
  });
}

// A function driver whose removal lets a work item routine finish after
// the device is deleted, as a driver does whose routine gives back the last
// count the removal waits for: the routine's reference keeps the device
// object, and the manager unloads the driver only once the routine has
// returned.
namespace lingering {

constexpr const char* kService = "lingerfunc";
constexpr const char* kHardwareId = "TOY\\VID_1209&PID_0002";

struct State : sim::Component {
  KEVENT started, release;
  Log log;
  PDEVICE_OBJECT lower = nullptr;
  PDEVICE_OBJECT fdo = nullptr;
  State() {
    KeInitializeEvent(&started, NotificationEvent, FALSE);
    KeInitializeEvent(&release, NotificationEvent, FALSE);
  }
};
State& Get() { return sim::World::Current()->Get<State>(); }

VOID Routine(PDEVICE_OBJECT, PVOID context) {
  IoFreeWorkItem(static_cast<PIO_WORKITEM>(context));
  Get().log.push_back("routine runs");
  KeSetEvent(&Get().started, IO_NO_INCREMENT, FALSE);
  KeWaitForSingleObject(&Get().release, Executive, KernelMode, FALSE, nullptr);
  Get().log.push_back("routine returns");
}

NTSTATUS Pnp(PDEVICE_OBJECT fdo, PIRP irp) {
  if (IoGetCurrentIrpStackLocation(irp)->MinorFunction == IRP_MN_REMOVE_DEVICE) {
    PIO_WORKITEM item = IoAllocateWorkItem(fdo);
    IoQueueWorkItem(item, Routine, DelayedWorkQueue, item);
    KeWaitForSingleObject(&Get().started, Executive, KernelMode, FALSE, nullptr);
    IoDetachDevice(Get().lower);
    IoDeleteDevice(fdo);
  }
  irp->IoStatus.Status = STATUS_SUCCESS;
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(Get().lower, irp);
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  PDEVICE_OBJECT fdo = nullptr;
  NTSTATUS status = IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
  if (!NT_SUCCESS(status)) return status;
  Get().fdo = fdo;
  Get().lower = IoAttachDeviceToDeviceStack(fdo, pdo);
  fdo->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

VOID Unload(PDRIVER_OBJECT) { Get().log.push_back("unload"); }

NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  driver->MajorFunction[IRP_MJ_PNP] = Pnp;
  driver->DriverUnload = Unload;
  driver->DriverExtension->AddDevice = AddDevice;
  return STATUS_SUCCESS;
}

}  // namespace lingering

TEST_F(PnpTest, DriverUnloadWaitsForAWorkItemRoutineOfItsDeletedDevice) {
  Run([&] {
    machine.Boot();
    sim::PnpInstallDriver(
        {lingering::kService, lingering::Entry, {lingering::kHardwareId}, nullptr});
    PDEVICE_OBJECT pdo = machine.PlugIn(7, {lingering::kHardwareId});
    ASSERT_EQ(sim::PnpQueryDevice(pdo).state, DeviceNodeState::Started);

    KEVENT removed;
    KeInitializeEvent(&removed, NotificationEvent, FALSE);
    sim::World::Current()->Spawn(sim::FiberKind::Application, "remover", [&] {
      sim::PnpRemove(pdo);
      KeSetEvent(&removed, IO_NO_INCREMENT, FALSE);
    });
    KeWaitForSingleObject(&lingering::Get().started, Executive, KernelMode, FALSE, nullptr);
    LARGE_INTEGER moment;
    moment.QuadPart = -50'000;
    KeDelayExecutionThread(KernelMode, FALSE, &moment);
    // Deleted under its running routine (no finding), not yet unloaded.
    EXPECT_TRUE(sim::IsDeviceDeleted(lingering::Get().fdo));
    EXPECT_EQ(lingering::Get().log, (Log{"routine runs"}));
    EXPECT_NE(sim::PnpFindDriver(lingering::kService), nullptr);

    KeSetEvent(&lingering::Get().release, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(&removed, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(lingering::Get().log, (Log{"routine runs", "routine returns", "unload"}));
    EXPECT_EQ(sim::PnpFindDriver(lingering::kService), nullptr);
  });
}

}  // namespace
