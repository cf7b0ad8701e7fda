// Port device creation: the COM-number choice, the names, the initial state
// of the extension, unwinding on failure, and the device index with its
// wrap after 255. Each device sits on a scripted modem of the simulated bus.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "driver_load.h"
#include "naming/naming.h"
#include "port_fixture.h"
#include "serial/serial.h"
#include "sim/faults.h"
#include "sim/iomgr.h"
#include "sim/pool.h"
#include "usbsim/bus.h"
#include "usbsim/cdc_modem.h"

namespace {

using namespace driver_test;

// What removal does with a device created here, as far as these tests need
// it: the index goes back when it was the highest in use.
void RemoveTestDevice(PDEVICE_OBJECT device) {
  auto* port = static_cast<PortExtension*>(device->DeviceExtension);
  UCHAR index = port->virtualUart->deviceIndex;
  if (port->lowerDevice) IoDetachDevice(port->lowerDevice);
  IoDeleteSymbolicLink(&port->internalLinkName);
  ExFreePool(port->internalLinkName.Buffer);
  ExFreePool(port->deviceName.Buffer);
  ReleaseVirtualUart(port);
  IoDeleteDevice(device);
  driverGlobals.deviceCount--;
  if (index == UCHAR(driverGlobals.nextDeviceIndex - 1)) driverGlobals.nextDeviceIndex--;
}

class DeviceCreation : public SimTest {
 protected:
  struct Machine {
    usbsim::Bus* bus;
    PDRIVER_OBJECT driver;
    sim::Registry& registry;
    // Plugs a scripted modem; `portName` goes into its hardware key when set.
    PDEVICE_OBJECT Plug(const char* portName = nullptr) { return PlugDevice(portName)->pdo(); }
    usbsim::UsbDevice* PlugDevice(const char* portName = nullptr) {
      usbsim::UsbDevice* device = bus->Plug(std::make_shared<usbsim::ScriptedModem>());
      if (portName) registry.SetString(HardwareKey(device), "PortName", portName);
      return device;
    }
    static std::string HardwareKey(usbsim::UsbDevice* device) {
      return sim::Registry::DeviceParametersPath(device->instance_path());
    }
  };

  void WithDriver(const std::function<void(Machine&)>& body) {
    Run([&] {
      ASSERT_EQ(Load(), STATUS_SUCCESS);
      usbsim::BusOptions options;
      options.instant = true;
      options.report_to_pnp = false;
      usbsim::Bus bus(options);
      Machine m{&bus, sim::PnpFindDriver(kService), sim::CurrentRegistry()};
      body(m);
      port_test::LetTheBusSettle();
      EXPECT_EQ(Unload(), STATUS_SUCCESS);
    });
  }

  static PortExtension* Port(PDEVICE_OBJECT device) {
    return static_cast<PortExtension*>(device->DeviceExtension);
  }

  // The device AddDevice just put on top of `pdo`'s stack.
  static PDEVICE_OBJECT Added(PDEVICE_OBJECT pdo) { return pdo->AttachedDevice; }
};

TEST_F(DeviceCreation, PortNameOfTheHardwareKeyIsKept) {
  WithDriver([&](Machine& m) {
    std::vector<uint8_t> comDb = *m.registry.GetBinary(kServiceKey, "ComDB");
    PDEVICE_OBJECT pdo = m.Plug("COM7");
    ASSERT_EQ(AddDevice(m.driver, pdo), STATUS_SUCCESS);
    PDEVICE_OBJECT device = Added(pdo);
    ASSERT_NE(device, nullptr);
    PortExtension* port = Port(device);
    VirtualUart* uart = port->virtualUart;
    ASSERT_NE(uart, nullptr);

    EXPECT_EQ(uart->comNumber, 7);
    EXPECT_EQ(*m.registry.GetBinary(kServiceKey, "ComDB"), comDb);  // not consulted
    EXPECT_EQ(uart->deviceIndex, 0);
    EXPECT_EQ(sim::DeviceName(device), "\\Device\\KORV_TA4720_0");
    EXPECT_EQ(sim::SymbolicLinkTarget("\\DosDevices\\KORV_TA4720_0"), "\\Device\\KORV_TA4720_0");
    EXPECT_EQ(port->deviceName.MaximumLength, port->deviceName.Length + 2);
    EXPECT_EQ(port->deviceName.Buffer[port->deviceName.Length / 2], 0);
    EXPECT_EQ(port->internalLinkName.MaximumLength, 256);

    // The device object.
    EXPECT_EQ(device->DeviceType, ULONG(FILE_DEVICE_SERIAL_PORT));
    EXPECT_EQ(device->Characteristics & FILE_DEVICE_SECURE_OPEN, ULONG(FILE_DEVICE_SECURE_OPEN));
    EXPECT_EQ(device->Flags & (DO_BUFFERED_IO | DO_POWER_PAGABLE | DO_DEVICE_INITIALIZING),
              ULONG(DO_BUFFERED_IO | DO_POWER_PAGABLE));
    EXPECT_EQ(port->deviceObject, device);
    EXPECT_EQ(port->lowerDevice, pdo);
    EXPECT_EQ(port->physicalDevice, pdo);

    // The objects in their initial state.
    EXPECT_EQ(port->outstandingRequests, 1);
    EXPECT_EQ(port->pendingDpcCount, 1);
    EXPECT_EQ(port->asyncUrbCount, 0);
    EXPECT_EQ(port->deviceAwake, 1);
    EXPECT_EQ(port->ownsPowerPolicy, 1);
    EXPECT_EQ(port->devicePowerState, 1);
    EXPECT_EQ(port->requestedDevicePowerState, 1);
    EXPECT_EQ(port->wakeOnRing, 0);
    EXPECT_EQ(port->pnpState, PNP_STATE_NEVER_STARTED);
    EXPECT_EQ(port->txFifoDepth, driverGlobals.driverDefaults.txFifo);
    EXPECT_EQ(port->portOpen, 0);
    EXPECT_EQ(port->symbolicLinkMade, 1);
    EXPECT_EQ(port->openCount, 0);
    EXPECT_EQ(KeReadStateEvent(&port->requestsDrained), 0);
    EXPECT_EQ(KeReadStateEvent(&port->pendingDpcDrainEvent), 0);
    for (LIST_ENTRY* list : {&port->stallQueue, &port->readQueue, &port->writeQueue,
                             &port->maskQueue, &port->purgeQueue})
      EXPECT_TRUE(IsListEmpty(list));
    EXPECT_EQ(uart->ioStopped, 1);
    EXPECT_EQ(uart->interruptId, 0xE1);
    EXPECT_EQ(uart->rxRing.size, 16384u);
    EXPECT_EQ(uart->txRing.size, 4096u);
    EXPECT_EQ(driverGlobals.deviceCount, 1);
    EXPECT_EQ(driverGlobals.nextDeviceIndex, 1);

    // The stack below works: once started, the device can be configured
    // through it.
    ASSERT_EQ(usbsim::StartPdo(m.bus->devices().back()), STATUS_SUCCESS);
    EXPECT_EQ(ConfigureUsbDevice(device), STATUS_SUCCESS);
    EXPECT_NE(uart->bulkInPipe.PipeHandle, nullptr);

    RemoveTestDevice(device);
  });
}

TEST_F(DeviceCreation, WithoutPortNameTheLowestFreeNumberIsClaimed) {
  WithDriver([&](Machine& m) {
    m.registry.SetBinary(kServiceKey, "ComDB", {0xFF, 0x07});  // COM1 to COM11 taken
    PDEVICE_OBJECT pdo = m.Plug();
    ASSERT_EQ(AddDevice(m.driver, pdo), STATUS_SUCCESS);
    EXPECT_EQ(Port(Added(pdo))->virtualUart->comNumber, 12);
    EXPECT_EQ(*m.registry.GetBinary(kServiceKey, "ComDB"), (std::vector<uint8_t>{0xFF, 0x0F}));
    RemoveTestDevice(Added(pdo));
  });
}

// A "PortName" that gives no COM number of its own: a fresh number from the
// database. One that is no COM name at all counts as absent; one whose
// number another device of this driver now carries (the instance was away
// meanwhile) is replaced by the fresh one in the hardware key.
TEST_F(DeviceCreation, PortNamesWithoutAUsableNumberTakeAFreshOne) {
  struct Case {
    const char* what;
    const char* portName;
    bool heldElsewhere;  // another device of this driver carries COM7
    LONG number;
    const char* portNameAfter;
  };
  const Case cases[] = {
      {"not a COM name", "LPT1", true, 6, "LPT1"},
      {"held by another device of this driver", "COM7", true, 6, "COM6"},
      {"a COM name in another case", "com7", false, 7, "com7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResetWorld();
    WithDriver([&](Machine& m) {
      if (c.heldElsewhere) m.registry.SetString(kSerialComm, "\\Device\\KORV_TA4720_3", "COM7");
      usbsim::UsbDevice* usb = m.PlugDevice(c.portName);
      PDEVICE_OBJECT pdo = usb->pdo();
      ASSERT_EQ(AddDevice(m.driver, pdo), STATUS_SUCCESS);
      EXPECT_EQ(Port(Added(pdo))->virtualUart->comNumber, c.number);
      EXPECT_EQ(m.registry.GetString(Machine::HardwareKey(usb), "PortName"), c.portNameAfter);
      RemoveTestDevice(Added(pdo));
    });
  }
}

TEST_F(DeviceCreation, UnusablePortNamesCreateNothing) {
  struct Case {
    const char* what;
    const char* portName;  // null: no value, and no free number in the database
    bool heldElsewhere;
  };
  const Case cases[] = {
      {"too long for the 12-byte limit", "COM123", false},
      {"no digits after COM", "COM", false},
      {"number 0", "COM0", false},
      {"held by another device, and a full database", "COM7", true},
      {"no value and a full database", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResetWorld();  // a fresh machine: device keys and the database start over
    WithDriver([&](Machine& m) {
      if (c.heldElsewhere) m.registry.SetString(kSerialComm, "\\Device\\KORV_TA4720_3", "COM7");
      if (!c.portName || c.heldElsewhere) m.registry.SetBinary(kServiceKey, "ComDB", Repeat(13, 0xFF));
      PDEVICE_OBJECT pdo = m.Plug(c.portName);
      size_t liveBefore = sim::CurrentPool().StatsForTag(POOL_TAG).live_blocks;
      EXPECT_EQ(AddDevice(m.driver, pdo), STATUS_INSUFFICIENT_RESOURCES);
      EXPECT_EQ(pdo->AttachedDevice, nullptr);
      PDEVICE_OBJECT none = nullptr;
      EXPECT_FALSE(NT_SUCCESS(sim::ResolveDeviceName("\\Device\\KORV_TA4720_0", &none)));
      EXPECT_EQ(sim::CurrentPool().StatsForTag(POOL_TAG).live_blocks, liveBefore);
      EXPECT_EQ(driverGlobals.nextDeviceIndex, 0);
      EXPECT_EQ(driverGlobals.deviceCount, 0);
    });
  }
}

// A stack that cannot be joined (the kernel answers NULL when it is being
// torn down): the new device is undone, so no request is ever passed to a
// lower device that is not there, and its index is not used up.
TEST_F(DeviceCreation, AStackThatCannotBeJoinedCreatesNothing) {
  WithDriver([&](Machine& m) {
    PDEVICE_OBJECT pdo = m.Plug();
    size_t liveBefore = sim::CurrentPool().StatsForTag(POOL_TAG).live_blocks;
    sim::FaultOptions faults;
    faults.rules = {{"io.IoAttachDeviceToDeviceStack"}};
    sim::CurrentFaults().Configure(faults);
    EXPECT_EQ(AddDevice(m.driver, pdo), STATUS_NO_SUCH_DEVICE);
    sim::CurrentFaults().Configure({});

    EXPECT_EQ(pdo->AttachedDevice, nullptr);
    EXPECT_EQ(m.driver->DeviceObject, nullptr);
    EXPECT_TRUE(sim::SymbolicLinkTarget("\\DosDevices\\KORV_TA4720_0").empty());
    EXPECT_EQ(sim::CurrentPool().StatsForTag(POOL_TAG).live_blocks, liveBefore);
    EXPECT_EQ(driverGlobals.deviceCount, 0);
    EXPECT_EQ(driverGlobals.nextDeviceIndex, 0);

    ASSERT_EQ(AddDevice(m.driver, pdo), STATUS_SUCCESS);
    EXPECT_EQ(Port(Added(pdo))->virtualUart->deviceIndex, 0);
    RemoveTestDevice(Added(pdo));
  });
}

TEST_F(DeviceCreation, NullPhysicalDeviceCreatesNothing) {
  WithDriver([&](Machine& m) {
    EXPECT_EQ(AddDevice(m.driver, nullptr), STATUS_NO_MORE_ENTRIES);
    EXPECT_EQ(driverGlobals.deviceCount, 0);
  });
}

TEST_F(DeviceCreation, IndexOfTheHighestDeviceIsReused) {
  WithDriver([&](Machine& m) {
    PDEVICE_OBJECT a = m.Plug(), b = m.Plug(), c = m.Plug();
    ASSERT_EQ(AddDevice(m.driver, a), STATUS_SUCCESS);
    ASSERT_EQ(AddDevice(m.driver, b), STATUS_SUCCESS);
    EXPECT_EQ(Port(Added(a))->virtualUart->deviceIndex, 0);
    EXPECT_EQ(Port(Added(b))->virtualUart->deviceIndex, 1);
    EXPECT_NE(Port(Added(a))->virtualUart->comNumber, Port(Added(b))->virtualUart->comNumber);
    RemoveTestDevice(Added(b));
    ASSERT_EQ(AddDevice(m.driver, c), STATUS_SUCCESS);
    EXPECT_EQ(Port(Added(c))->virtualUart->deviceIndex, 1);
    EXPECT_EQ(sim::DeviceName(Added(c)), "\\Device\\KORV_TA4720_1");
    RemoveTestDevice(Added(c));
    RemoveTestDevice(Added(a));
  });
}

TEST_F(DeviceCreation, IndexWrapsAfter255AndCollidesWithALiveName) {
  WithDriver([&](Machine& m) {
    PDEVICE_OBJECT first = m.Plug(), last = m.Plug(), third = m.Plug();
    ASSERT_EQ(AddDevice(m.driver, first), STATUS_SUCCESS);  // index 0
    driverGlobals.nextDeviceIndex = 255;
    ASSERT_EQ(AddDevice(m.driver, last), STATUS_SUCCESS);
    EXPECT_EQ(sim::DeviceName(Added(last)), "\\Device\\KORV_TA4720_255");
    EXPECT_EQ(driverGlobals.nextDeviceIndex, 0);

    // Index 0 is still in use: the I/O manager refuses the name.
    std::vector<uint8_t> comDb = *m.registry.GetBinary(kServiceKey, "ComDB");
    EXPECT_EQ(AddDevice(m.driver, third), STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(third->AttachedDevice, nullptr);
    EXPECT_EQ(driverGlobals.nextDeviceIndex, 0);
    EXPECT_EQ(driverGlobals.deviceCount, 2);
    EXPECT_NE(*m.registry.GetBinary(kServiceKey, "ComDB"), comDb);  // the claim stays

    RemoveTestDevice(Added(last));
    RemoveTestDevice(Added(first));
  });
}

// Each allocation of the driver, and each device-object service of the
// kernel (the bus's own device creation included), failing in turn: AddDevice
// either succeeds or fails with nothing attached and nothing left behind.
TEST(DeviceCreationFaults, EveryAllocationAndDeviceServiceFailingInTurnLeavesNothingBehind) {
  struct Case {
    const char* what;
    sim::FaultRule target;
    uint64_t minimumHits;
  };
  const Case cases[] = {
      {"driver pool", {"pool.*", sim::TagName(POOL_TAG)}, 7},
      {"device objects, links and attachment", {"io.*"}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim::SystematicOptions options;
    options.world = sim::WorldOptions::FromEnvironment();
    options.target = c.target;
    options.leak_check_tags = {POOL_TAG};
    sim::SystematicReport report = sim::FailEachInTurn(options, [] {
      if (!NT_SUCCESS(Load())) return;
      {
        usbsim::BusOptions busOptions;
        busOptions.instant = true;
        busOptions.report_to_pnp = false;
        usbsim::Bus bus(busOptions);
        usbsim::UsbDevice* usb = bus.Plug(std::make_shared<usbsim::ScriptedModem>());
        PDEVICE_OBJECT pdo = usb ? usb->pdo() : nullptr;
        NTSTATUS status = pdo ? AddDevice(sim::PnpFindDriver(kService), pdo) : STATUS_NO_SUCH_DEVICE;
        if (NT_SUCCESS(status)) {
          RemoveTestDevice(pdo->AttachedDevice);
        } else if ((status != STATUS_INSUFFICIENT_RESOURCES && status != STATUS_NO_SUCH_DEVICE) ||
                   (pdo && pdo->AttachedDevice != nullptr)) {
          sim::Report("test.add-device", sim::Format("AddDevice returned 0x%08x", unsigned(status)));
        }
        port_test::LetTheBusSettle();
      }
      Unload();
    });
    EXPECT_TRUE(report.clean()) << report.Summary();
    EXPECT_EQ(report.counting_run.verdict, sim::RunVerdict::Clean) << report.Summary();
    EXPECT_GE(report.hits_counted, c.minimumHits) << report.Summary();
    for (const sim::SystematicRun& run : report.runs) EXPECT_TRUE(run.fired) << run.Describe();
  }
}

}  // namespace
