// External names: what the first start publishes, what withdrawal takes
// away (the COM number given back exactly once), deletion of a device that
// never started, and publications that fail half-way.
#include <gtest/gtest.h>

#include "device_start_fixture.h"
#include "naming/comdb.h"
#include "sim/faults.h"

namespace {

using namespace start_test;
using driver_test::kServiceKey;

class ExternalNames : public DeviceStartTest {
 protected:
  static constexpr const char* kDevice0 = "\\Device\\KORV_TA4720_0";

  // The number's bit in the driver's COM-number database.
  static bool Claimed(Machine& m, int n) {
    std::vector<uint8_t> db = *m.registry->GetBinary(kServiceKey, "ComDB");
    return size_t((n - 1) / 8) < db.size() && (db[(n - 1) / 8] >> ((n - 1) % 8)) & 1;
  }

  static std::vector<sim::DeviceInterfaceInfo> ComPorts(bool enabledOnly = true) {
    return sim::DeviceInterfaces(&GUID_DEVINTERFACE_COMPORT, enabledOnly);
  }
};

TEST_F(ExternalNames, FirstStartPublishesComNameLinkDeviceMapAndInterface) {
  WithMachine([&](Machine& m) {
    m.registry->SetBinary(kServiceKey, "ComDB", {0xFF, 0x07});  // COM1 to COM11 taken
    Device& d = m.Add(Modem());
    ASSERT_EQ(d.firstStart, STATUS_SUCCESS);
    ASSERT_EQ(d.uart()->comNumber, 12);

    std::optional<sim::RegistryValue> portName = m.registry->GetValue(d.hardwareKey(), "PortName");
    ASSERT_TRUE(portName.has_value());
    EXPECT_EQ(portName->type, ULONG(REG_SZ));
    EXPECT_EQ(portName->data.size(), 12u);  // "COM12" and its terminator
    EXPECT_EQ(m.registry->GetString(d.hardwareKey(), "PortName"), "COM12");

    EXPECT_EQ(sim::SymbolicLinkTarget("\\DosDevices\\COM12"), kDevice0);
    EXPECT_EQ(m.registry->GetString(kSerialCommKey, kDevice0), "COM12");
    std::optional<sim::RegistryValue> mapValue = m.registry->GetValue(kSerialCommKey, kDevice0);
    ASSERT_TRUE(mapValue.has_value());
    EXPECT_EQ(mapValue->type, ULONG(REG_SZ));

    std::vector<sim::DeviceInterfaceInfo> ports = ComPorts();
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports[0].instance_path, d.usb->instance_path());
    EXPECT_EQ(Narrow(d.port->interfaceName), ports[0].symbolic_link);

    EXPECT_EQ(Narrow(d.port->portName), "COM12");
    EXPECT_EQ(Narrow(d.port->comLinkName), "\\DosDevices\\COM12");
    EXPECT_EQ(d.port->comLinkName.MaximumLength, 256);
    EXPECT_EQ(d.port->portName.MaximumLength, 66);
    EXPECT_EQ(d.port->deviceMapPublished, 1);
    EXPECT_EQ(d.port->symbolicLinkMade, 1);
    // The port can be reached under its COM name.
    PDEVICE_OBJECT resolved = nullptr;
    EXPECT_EQ(sim::ResolveDeviceName("COM12", &resolved), STATUS_SUCCESS);
    EXPECT_EQ(resolved, d.device);
  });
}

TEST_F(ExternalNames, StopAndRestartPublishAndWithdrawNothing) {
  WithMachine([&](Machine& m) {
    Device& d = m.Add(Modem(), "COM7");
    ASSERT_EQ(d.firstStart, STATUS_SUCCESS);
    std::vector<uint8_t> db = *m.registry->GetBinary(kServiceKey, "ComDB");
    size_t events = sim::DeviceInterfaceHistory().size();

    m.Stop(d);
    EXPECT_EQ(sim::SymbolicLinkTarget("\\DosDevices\\COM7"), kDevice0);
    ASSERT_EQ(m.Start(d), STATUS_SUCCESS);

    EXPECT_EQ(sim::SymbolicLinkTarget("\\DosDevices\\COM7"), kDevice0);
    EXPECT_EQ(m.registry->GetString(kSerialCommKey, kDevice0), "COM7");
    EXPECT_EQ(sim::DeviceInterfaceHistory().size(), events);
    EXPECT_EQ(ComPorts().size(), 1u);
    EXPECT_EQ(*m.registry->GetBinary(kServiceKey, "ComDB"), db);
  });
}

TEST_F(ExternalNames, WithdrawalGivesTheNumberBackExactlyOnce) {
  WithMachine([&](Machine& m) {
    m.registry->SetBinary(kServiceKey, "ComDB", {0xFF, 0x07});
    Device& d = m.Add(Modem());
    ASSERT_EQ(d.firstStart, STATUS_SUCCESS);
    ASSERT_TRUE(Claimed(m, 12));

    // Surprise removal (the modem unplugged while the port is held open):
    // everything but "PortName" goes, the number at once.
    m.SurpriseRemove(d);
    EXPECT_EQ(sim::SymbolicLinkTarget("\\DosDevices\\COM12"), "");
    EXPECT_FALSE(m.registry->GetValue(kSerialCommKey, kDevice0).has_value());
    EXPECT_TRUE(ComPorts().empty());
    EXPECT_FALSE(Claimed(m, 12));
    EXPECT_EQ(m.registry->GetString(d.hardwareKey(), "PortName"), "COM12");
    EXPECT_EQ(d.port->comLinkName.Buffer, nullptr);
    EXPECT_EQ(d.port->portName.Buffer, nullptr);
    EXPECT_EQ(d.port->interfaceName.Buffer, nullptr);

    // Another device takes COM12 meanwhile; the removal that follows must
    // neither give it back again nor touch its names.
    m.registry->SetBinary(kServiceKey, "ComDB", {0xFF, 0x0F});
    m.registry->SetString(kSerialCommKey, kDevice0, "COM12");
    m.Remove(d);
    EXPECT_TRUE(Claimed(m, 12));
    EXPECT_EQ(m.registry->GetString(kSerialCommKey, kDevice0), "COM12");
    m.registry->DeleteValue(kSerialCommKey, kDevice0);
    EXPECT_EQ(sim::SymbolicLinkTarget("\\DosDevices\\KORV_TA4720_0"), "");
  });
}

// A start that fails in the configuration publishes nothing; the manager
// then removes the device, which takes only its internal link away.
TEST_F(ExternalNames, RemovingANeverStartedDeviceRemovesItsInternalLinkOnly) {
  WithMachine([&](Machine& m) {
    std::vector<uint8_t> db = *m.registry->GetBinary(kServiceKey, "ComDB");
    Device& d = m.Add(Modem(), "COM9", [&](Device& plugged) {
      usbsim::Fault refuse;
      refuse.target = usbsim::Fault::Target::SelectConfiguration;
      refuse.action = usbsim::Fault::Action::Fail;
      plugged.usb->AddFault(refuse);
    });
    EXPECT_NE(d.firstStart, STATUS_SUCCESS);
    EXPECT_EQ(d.device, nullptr);
    EXPECT_EQ(d.node().state, sim::DeviceNodeState::Failed);

    EXPECT_EQ(sim::SymbolicLinkTarget("\\DosDevices\\KORV_TA4720_0"), "");
    EXPECT_EQ(sim::SymbolicLinkTarget("\\DosDevices\\COM9"), "");
    PDEVICE_OBJECT resolved = nullptr;
    EXPECT_NE(sim::ResolveDeviceName(kDevice0, &resolved), STATUS_SUCCESS);
    EXPECT_EQ(d.usb->pdo()->AttachedDevice, nullptr);
    EXPECT_EQ(*m.registry->GetBinary(kServiceKey, "ComDB"), db);
    EXPECT_FALSE(m.registry->GetValue(kSerialCommKey, kDevice0).has_value());
    EXPECT_TRUE(sim::DeviceInterfaceHistory().empty());
    EXPECT_EQ(driverGlobals.deviceCount, 0);
    EXPECT_EQ(driverGlobals.nextDeviceIndex, 0);
  });
}

// A publication that fails half-way takes back what it made and fails the
// first start with its status: a port no application can find under its COM
// name must not count as started, since no later start would publish it.
// The manager then removes the device; "PortName" stays written, and the
// modem plugged again once the cause is gone comes up as COM7.
TEST_F(ExternalNames, AFailedPublicationFailsTheFirstStartAndLeavesNothingHalfMade) {
  struct Case {
    const char* what;
    bool linkTaken;       // another device holds \DosDevices\COM7
    bool deviceMapFails;  // the SERIALCOMM write fails
    NTSTATUS start;       // the first start's status
  };
  for (const Case& c : {Case{"COM link taken", true, false, STATUS_OBJECT_NAME_COLLISION},
                        Case{"device map write fails", false, true, STATUS_INSUFFICIENT_RESOURCES}}) {
    SCOPED_TRACE(c.what);
    ResetWorld();
    WithMachine([&](Machine& m) {
      UNICODE_STRING link, target;
      RtlInitUnicodeString(&link, L"\\DosDevices\\COM7");
      RtlInitUnicodeString(&target, L"\\Device\\Other");
      if (c.linkTaken) {
        ASSERT_EQ(IoCreateSymbolicLink(&link, &target), STATUS_SUCCESS);
      }
      if (c.deviceMapFails) {
        sim::RegistryFault fault;
        fault.op = sim::RegistryOp::SetValue;
        fault.key = kSerialCommKey;
        fault.fail_calls = -1;
        fault.status = STATUS_INSUFFICIENT_RESOURCES;
        m.registry->AddFault(fault);
      }
      Device& d = m.Add(Modem(), "COM7");

      EXPECT_EQ(d.firstStart, c.start);
      EXPECT_EQ(d.node().state, sim::DeviceNodeState::Failed);
      EXPECT_EQ(d.device, nullptr);  // removed by the manager
      EXPECT_EQ(m.registry->GetString(d.hardwareKey(), "PortName"), "COM7");
      EXPECT_EQ(sim::SymbolicLinkTarget("\\DosDevices\\COM7"), c.linkTaken ? "\\Device\\Other" : "");
      EXPECT_FALSE(m.registry->GetValue(kSerialCommKey, kDevice0).has_value());
      EXPECT_TRUE(ComPorts(false).empty());
      EXPECT_EQ(sim::SymbolicLinkTarget("\\DosDevices\\KORV_TA4720_0"), "");

      m.registry->ClearFaults();
      if (c.linkTaken) IoDeleteSymbolicLink(&link);
      m.bus->Unplug(d.usb);
      sim::PnpFlush();
      Device& again = m.Add(Modem(), "COM7");
      ASSERT_EQ(again.firstStart, STATUS_SUCCESS);
      EXPECT_EQ(sim::SymbolicLinkTarget("\\DosDevices\\COM7"), kDevice0);
      EXPECT_EQ(m.registry->GetString(kSerialCommKey, kDevice0), "COM7");
      EXPECT_EQ(ComPorts().size(), 1u);
      std::unique_ptr<sim::app::File> file;
      EXPECT_EQ(sim::app::File::Open("\\\\.\\COM7", &file), STATUS_SUCCESS);
      if (file) file->Close();
    });
  }
}

// Every allocation of AddDevice and the first start failing in turn: the
// start either fails or publishes every name, and never leaks or leaves a
// half-made publication behind.
TEST_F(ExternalNames, AllocationFailuresDuringTheFirstStartLeakNothing) {
  for (uint64_t k = 1;; k++) {
    SCOPED_TRACE("failing allocation " + std::to_string(k));
    ResetWorld();
    bool fired = false;
    WithMachine([&](Machine& m) {
      // Armed before the manager builds the stack: AddDevice's allocations
      // fail in turn too.
      Device& d = m.Add(Modem(), "COM7", [&](Device&) {
        sim::FaultOptions faults;
        faults.fail_allocation_number = k;
        faults.allocation_count_tag = POOL_TAG;
        sim::CurrentFaults().Configure(faults);
      });
      NTSTATUS status = d.firstStart;
      fired = !sim::CurrentFaults().firings().empty();
      sim::CurrentFaults().Configure({});
      // A failed AddDevice or start: the manager removed what there was.
      if (status != STATUS_SUCCESS) {
        EXPECT_EQ(d.device, nullptr);
        return;
      }
      // AddDevice without "PortName" (its read failed) takes another number.
      std::string com = "\\DosDevices\\COM" + std::to_string(d.uart()->comNumber);
      bool link = sim::SymbolicLinkTarget(com) == kDevice0;
      bool map = m.registry->GetValue(kSerialCommKey, kDevice0).has_value();
      bool iface = !ComPorts().empty();
      // All or nothing.
      EXPECT_EQ(link, map);
      EXPECT_EQ(map, iface);
    });
    if (!fired || HasFailure()) break;
  }
}

}  // namespace
