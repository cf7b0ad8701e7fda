// Plug and Play dispatch: what each state admits, holds or refuses; the
// queries refused while the port is open; requests held across a stop and
// replayed, or cancelled by a removal; the names across stop, restart,
// surprise removal and removal; capabilities; a device that never started.
// Every device sits on a modem of the simulated bus and is driven by the
// Plug and Play manager unless a test says otherwise.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "naming/naming.h"
#include "pnp/admission.h"
#include "pnp/pnp.h"
#include "sim/faults.h"
#include "pnp_fixture.h"
#include "sim/app.h"
#include "sim/registry.h"

namespace {

using namespace pnp_test;
using driver_test::kServiceKey;

class PnpDispatch : public SimTest {
 protected:
  void SetUp() override { options().tick_100ns = 10'000; }

  // Removes the device through the manager and checks that the driver left
  // nothing behind once the manager unloaded it.
  static void RemoveAndCheckPool(Machine& m) {
    sim::PnpOutcome removed = sim::PnpRemove(m.pdo);
    EXPECT_EQ(removed.StatusOf(IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS) << removed.Describe();
    EXPECT_EQ(m.device(), nullptr);
    EXPECT_EQ(sim::PnpFindDriver(driver_test::kService), nullptr);
    EXPECT_TRUE(sim::CurrentPool().ExpectNoBlocksWithTag(POOL_TAG));
  }

  // Admitted requests beyond the base count and the notification loop's.
  static LONG AdmittedBeyondIdle(PortExtension* port) {
    LONG idle = 1;
    if (port->virtualUart->notifyPipe.PipeHandle != nullptr && port->virtualUart->notifyActive)
      idle++;
    return port->outstandingRequests - idle;
  }

  static bool ComDbHolds(LONG number) {
    auto db = sim::CurrentRegistry().GetBinary(kServiceKey, "ComDB");
    if (!db) return false;
    ULONG bit = ULONG(number - 1);
    return bit / 8 < db->size() && ((*db)[bit / 8] >> (bit % 8)) & 1;
  }
};

TEST_F(PnpDispatch, CapabilitiesAreRemovableAndGiveThePowerMap) {
  Run([&] {
    MachineOptions options;
    options.before_start = [](usbsim::UsbDevice* usb) {
      DEVICE_CAPABILITIES& caps = usb->capabilities();
      caps.Removable = 0;
      caps.SurpriseRemovalOK = 0;
      caps.DeviceState[PowerSystemWorking] = PowerDeviceD0;
      caps.DeviceState[PowerSystemSleeping1] = PowerDeviceD2;
      caps.DeviceState[PowerSystemSleeping2] = PowerDeviceD2;
      caps.DeviceState[PowerSystemSleeping3] = PowerDeviceD3;
      caps.DeviceState[PowerSystemHibernate] = PowerDeviceD3;
      caps.DeviceState[PowerSystemShutdown] = PowerDeviceD3;
      caps.SystemWake = PowerSystemSleeping3;
      caps.DeviceWake = PowerDeviceD2;
    };
    auto m = PlugScriptedModem(options);
    sim::DeviceNodeInfo node = m->node();
    ASSERT_TRUE(node.capabilities_valid);
    EXPECT_EQ(node.capabilities.Removable, 1u);
    EXPECT_EQ(node.capabilities.SurpriseRemovalOK, 1u);

    PortExtension* port = m->port();
    const LONG expected[SYSTEM_POWER_STATES] = {
        PowerDeviceUnspecified, PowerDeviceD0, PowerDeviceD2, PowerDeviceD2,
        PowerDeviceD3,          PowerDeviceD3, PowerDeviceD3};
    for (int s = 0; s < SYSTEM_POWER_STATES; ++s)
      EXPECT_EQ(port->systemToDevice[s], expected[s]) << s;
    EXPECT_EQ(port->systemWake, PowerSystemSleeping3);
    EXPECT_EQ(port->deviceWake, PowerDeviceD2);
    RemoveAndCheckPool(*m);
  });
}

// The device instance keeps its number in its hardware key: built again
// after its removal, it takes that number, not the lowest free one.
TEST_F(PnpDispatch, TheNextAddDeviceForTheInstanceTakesItsPortNameAgain) {
  Run([&] {
    auto m = PlugScriptedModem();
    const LONG first = m->port()->virtualUart->comNumber;
    usbsim::UsbDevice* second = PlugAnother(*m, std::make_shared<usbsim::ScriptedModem>());
    const LONG secondNumber = PortOf(second->pdo())->virtualUart->comNumber;
    ASSERT_NE(first, secondNumber);
    EXPECT_EQ(sim::CurrentRegistry().GetString(
                  sim::Registry::DeviceParametersPath(second->instance_path()), "PortName"),
              "COM" + std::to_string(secondNumber));

    ASSERT_EQ(sim::PnpRemove(second->pdo()).StatusOf(IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
    ASSERT_EQ(sim::PnpRemove(m->pdo).StatusOf(IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
    EXPECT_FALSE(ComDbHolds(first));
    EXPECT_FALSE(ComDbHolds(secondNumber));

    sim::PnpReportDevice(second->pdo(), second->instance_path(), second->hardware_ids(),
                         second->compatible_ids());
    sim::PnpFlush();
    PortExtension* again = PortOf(second->pdo());
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->virtualUart->comNumber, secondNumber);
    EXPECT_EQ(sim::PnpRemove(second->pdo()).StatusOf(IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
    EXPECT_TRUE(sim::CurrentPool().ExpectNoBlocksWithTag(POOL_TAG));
  });
}

// A device that AddDevice created and nothing started: Plug and Play
// requests sent to it by hand, as a manager whose start never came would.
class NeverStarted : public PnpDispatch {
 protected:
  static NTSTATUS SendPnpIrp(PDEVICE_OBJECT top, UCHAR minor) {
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    EXPECT_NE(irp, nullptr);
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = minor;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, SignalEventCompletion, &done, TRUE, TRUE, TRUE);
    IoCallDriver(top, irp);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    return status;
  }
};

TEST_F(NeverStarted, QueriesPassDownAndRemovalDeletesTheDevice) {
  Run([&] {
    ASSERT_EQ(driver_test::Load(), STATUS_SUCCESS);
    usbsim::BusOptions busOptions;
    busOptions.instant = true;
    busOptions.report_to_pnp = false;
    auto bus = std::make_unique<usbsim::Bus>(busOptions);
    PDEVICE_OBJECT pdo = bus->Plug(std::make_shared<usbsim::ScriptedModem>())->pdo();
    PDRIVER_OBJECT driver = sim::PnpFindDriver(driver_test::kService);
    ASSERT_EQ(driver->DriverExtension->AddDevice(driver, pdo), STATUS_SUCCESS);
    PDEVICE_OBJECT device = pdo->AttachedDevice;
    auto* port = static_cast<PortExtension*>(device->DeviceExtension);
    ASSERT_EQ(driverGlobals.nextDeviceIndex, 1);

    // Query-stop goes down untouched and leaves the state alone.
    SendPnpIrp(device, IRP_MN_QUERY_STOP_DEVICE);
    EXPECT_EQ(port->pnpState, PNP_STATE_NEVER_STARTED);
    EXPECT_EQ(port->pnpFlags, 0u);
    // Cancel-remove puts any state to "started".
    EXPECT_EQ(SendPnpIrp(device, IRP_MN_CANCEL_REMOVE_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(port->pnpState, PNP_STATE_STARTED);
    EXPECT_EQ(port->outstandingRequests, 1);

    EXPECT_EQ(SendPnpIrp(device, IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(pdo->AttachedDevice, nullptr);
    EXPECT_TRUE(sim::SymbolicLinkTarget("\\DosDevices\\KORV_TA4720_0").empty());
    EXPECT_EQ(driverGlobals.deviceCount, 0);
    EXPECT_EQ(driverGlobals.nextDeviceIndex, 0);  // the highest index comes back

    port_test::LetTheBusSettle();
    bus.reset();
    EXPECT_EQ(driver_test::Unload(), STATUS_SUCCESS);
    EXPECT_TRUE(sim::CurrentPool().ExpectNoBlocksWithTag(POOL_TAG));
  });
}

}  // namespace
