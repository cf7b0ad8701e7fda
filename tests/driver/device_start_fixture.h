// Port devices on modems of a simulated bus, added, started, stopped and
// removed through the Plug and Play manager and the driver's own
// IRP_MJ_PNP routine, for the tests of device start, external names and
// the notification loop.
//
// The driver is installed for the modem's hardware ID and loaded first (so
// a test may set its parameters before a device comes), and a simulated
// bus (instant) reports each modem plugged into it to the manager, which
// calls AddDevice and sends the first start. Stops and later starts are
// sent straight to the stack, so a test sees the state between them; a
// surprise removal is the modem unplugged while a file is open on the port,
// which keeps the removal back until the file is closed. After the body
// every device still present is removed by the manager, the driver is
// unloaded and the pool must hold nothing of the driver's.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "driver_load.h"
#include "naming/naming.h"
#include "pnp/pnp.h"
#include "serial/serial.h"
#include "sim/app.h"
#include "sim/iomgr.h"
#include "sim/pnp.h"
#include "sim/pool.h"
#include "sim/registry.h"
#include "support/sim_test.h"
#include "usb/virtual_uart.h"
#include "usbsim/bus.h"
#include "usbsim/cdc_modem.h"

namespace start_test {

inline const std::string kSerialCommKey = driver_test::kSerialComm;
// The hardware ID the package's INF names.
inline const std::string kModemHardwareId = "USB\\VID_1209&PID_7A01";

inline std::shared_ptr<usbsim::ScriptedModem> Modem(const char* layout = "acm") {
  usbsim::ModemOptions options;
  options.layout = usbsim::FindModemLayout(layout);
  return std::make_shared<usbsim::ScriptedModem>(options);
}

inline void SleepMs(int64_t ms) {
  LARGE_INTEGER due;
  due.QuadPart = -ms * 10'000;
  KeDelayExecutionThread(KernelMode, FALSE, &due);
}

inline std::string Narrow(const UNICODE_STRING& s) {
  std::string out;
  for (USHORT i = 0; i < s.Length / sizeof(WCHAR); i++) out.push_back(char(s.Buffer[i]));
  return out;
}

// Runs `held` while the manager is kept busy with a work item of its own,
// then lets it go and waits until it has done everything asked of it
// meanwhile: devices plugged in `held` get their stacks only afterwards, so
// `held` can still prepare their device keys or arm faults on them.
inline void WhileManagerWaits(const std::function<void()>& held) {
  KEVENT holding, release;
  KeInitializeEvent(&holding, NotificationEvent, FALSE);
  KeInitializeEvent(&release, NotificationEvent, FALSE);
  sim::World::Current()->Spawn(sim::FiberKind::Application, "hold-pnp-manager", [&] {
    sim::PnpRunAsManager([&] {
      KeSetEvent(&holding, IO_NO_INCREMENT, FALSE);
      KeWaitForSingleObject(&release, Executive, KernelMode, FALSE, nullptr);
    });
  });
  KeWaitForSingleObject(&holding, Executive, KernelMode, FALSE, nullptr);
  held();
  KeSetEvent(&release, IO_NO_INCREMENT, FALSE);
  sim::PnpFlush();
}

struct Device {
  std::shared_ptr<usbsim::ScriptedModem> modem;
  usbsim::UsbDevice* usb = nullptr;
  PDEVICE_OBJECT device = nullptr;  // null once removed
  PortExtension* port = nullptr;
  NTSTATUS firstStart = STATUS_NOT_FOUND;  // as the manager's start ended; NOT_FOUND: none sent
  std::unique_ptr<sim::app::File> holder;  // the file that holds a surprise removal back
  VirtualUart* uart() const { return port->virtualUart; }
  std::string hardwareKey() const { return sim::Registry::DeviceParametersPath(usb->instance_path()); }
  // What the manager knows of the node (nothing once the PDO is deleted).
  sim::DeviceNodeInfo node() const { return sim::PnpQueryDevice(usb->pdo()); }
};

class DeviceStartTest : public SimTest {
 protected:
  struct Machine {
    usbsim::Bus* bus = nullptr;
    sim::Registry* registry = nullptr;
    std::list<Device> devices;  // every device plugged; those not removed go at the end

    // Plugs `modem`; the manager adds its port device and starts it.
    // `portName` goes into the hardware key before AddDevice when given, and
    // `beforeStack` runs there too.
    Device& Add(std::shared_ptr<usbsim::ScriptedModem> modem, const char* portName = nullptr,
                const std::function<void(Device&)>& beforeStack = {}) {
      Device& d = devices.emplace_back();
      d.modem = modem;
      WhileManagerWaits([&] {
        d.usb = bus->Plug(modem);
        // A failed device creation of the bus leaves no modem to prepare.
        if (!d.usb) return;
        if (portName) registry->SetString(d.hardwareKey(), "PortName", portName);
        if (beforeStack) beforeStack(d);
      });
      if (d.usb) d.firstStart = d.node().last.StatusOf(IRP_MN_START_DEVICE);
      Follow(d);
      return d;
    }

    // The port device on the PDO, or none once the manager removed it (or
    // the bus never made the PDO).
    static void Follow(Device& d) {
      // The bus deletes the PDO of a modem that was unplugged once its
      // removal is done.
      PDEVICE_OBJECT pdo = d.usb ? d.usb->pdo() : nullptr;
      PDEVICE_OBJECT top = pdo ? pdo->AttachedDevice : nullptr;
      d.device = top;
      d.port = top ? static_cast<PortExtension*>(top->DeviceExtension) : nullptr;
    }

    // IRP_MN_START_DEVICE straight to the stack (a restart after Stop); the
    // final status.
    static NTSTATUS Start(Device& d) {
      return sim::PnpSendRequest(d.usb->pdo(), IRP_MN_START_DEVICE).StatusOf(IRP_MN_START_DEVICE);
    }

    // Query-stop and stop straight to the stack of a started port that is
    // closed.
    static void Stop(Device& d) {
      PDEVICE_OBJECT pdo = d.usb->pdo();
      EXPECT_EQ(sim::PnpSendRequest(pdo, IRP_MN_QUERY_STOP_DEVICE).StatusOf(IRP_MN_QUERY_STOP_DEVICE),
                STATUS_SUCCESS);
      EXPECT_EQ(sim::PnpSendRequest(pdo, IRP_MN_STOP_DEVICE).StatusOf(IRP_MN_STOP_DEVICE),
                STATUS_SUCCESS);
    }

    // The modem unplugged while a file is open on the port: the manager
    // sends the surprise removal, and the removal waits for Remove to close
    // the file.
    void SurpriseRemove(Device& d) {
      ASSERT_EQ(sim::app::File::Open(sim::DeviceName(d.device), &d.holder), STATUS_SUCCESS);
      bus->Unplug(d.usb);
      sim::PnpFlush();
      EXPECT_EQ(d.node().state, sim::DeviceNodeState::SurpriseRemoved);
    }

    // The removal: after a surprise removal, closing the last file lets the
    // manager send it; otherwise query-remove and remove from the manager.
    void Remove(Device& d) {
      if (!d.device) return;
      if (d.holder) {
        d.holder->Close();
        d.holder.reset();
        sim::PnpFlush();
        EXPECT_EQ(d.usb->pdo(), nullptr) << "the removal did not come";
      } else {
        sim::PnpOutcome removed = sim::PnpRemove(d.usb->pdo());
        EXPECT_EQ(removed.StatusOf(IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS) << removed.Describe();
        EXPECT_EQ(d.usb->pdo()->AttachedDevice, nullptr);
      }
      d.device = nullptr;
      d.port = nullptr;
    }
  };

  // Runs `body` with the driver loaded and an instant bus. Devices that the
  // body has not removed are removed afterwards.
  void WithMachine(const std::function<void(Machine&)>& body) {
    Run([&] { InMachine(body); });
  }

  // The same on the calling fiber, for a body that ForEachSeed runs.
  static void InMachine(const std::function<void(Machine&)>& body) {
    sim::DriverImage image = driver_test::DriverImageForTests();
    image.ids = {kModemHardwareId};
    sim::PnpInstallDriver(image);
    ASSERT_EQ(sim::PnpLoadDriver(driver_test::kService), STATUS_SUCCESS);
    {
      usbsim::BusOptions options;
      options.instant = true;
      usbsim::Bus bus(options);
      Machine m;
      m.bus = &bus;
      m.registry = &sim::CurrentRegistry();
      body(m);
      for (Device& d : m.devices) m.Remove(d);
      SleepMs(1);  // let the bus finish its completion pass
    }
    EXPECT_EQ(driver_test::Unload(), STATUS_SUCCESS);
    EXPECT_TRUE(sim::CurrentPool().ExpectNoBlocksWithTag(POOL_TAG));
  }
};

}  // namespace start_test
