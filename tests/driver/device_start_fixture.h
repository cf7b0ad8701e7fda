// Port devices that are added, started, stopped and removed the way the
// Plug and Play dispatch does it, for the tests of device start, external
// names and the notification loop.
//
// The driver is loaded, a simulated bus is created (instant, not reporting
// to the Plug and Play manager) and each modem plugged into it gets its port
// device from AddDevice. A start request is sent to the top of the stack
// through the I/O manager and reaches StartDevice through a minimal
// IRP_MJ_PNP routine that the fixture installs; stop and removal call the
// steps of those sequences directly. After the body every device still
// present is removed, the driver is unloaded and the pool must hold nothing
// of the driver's.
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

// IRP_MJ_PNP as far as these tests need it: the start, and everything else
// passed down untouched.
inline NTSTATUS StartOnlyPnp(PDEVICE_OBJECT deviceObject, PIRP irp) {
  auto* port = static_cast<PortExtension*>(deviceObject->DeviceExtension);
  if (IoGetCurrentIrpStackLocation(irp)->MinorFunction == IRP_MN_START_DEVICE) {
    port->deviceAwake = 1;
    NTSTATUS status = StartDevice(deviceObject, irp);
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
  }
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(port->lowerDevice, irp);
}

struct Device {
  std::shared_ptr<usbsim::ScriptedModem> modem;
  usbsim::UsbDevice* usb = nullptr;
  PDEVICE_OBJECT device = nullptr;  // null once removed
  PortExtension* port = nullptr;
  VirtualUart* uart() const { return port->virtualUart; }
  std::string hardwareKey() const { return sim::Registry::DeviceParametersPath(usb->instance_path()); }
};

class DeviceStartTest : public SimTest {
 protected:
  struct Machine {
    usbsim::Bus* bus = nullptr;
    PDRIVER_OBJECT driver = nullptr;
    sim::Registry* registry = nullptr;
    std::list<Device> devices;  // every device added; those not removed go at the end

    // Plugs `modem` and adds its port device. `portName` goes into the
    // hardware key beforehand when given.
    Device& Add(std::shared_ptr<usbsim::ScriptedModem> modem, const char* portName = nullptr) {
      Device& d = devices.emplace_back();
      d.modem = modem;
      d.usb = bus->Plug(modem);
      if (portName) registry->SetString(d.hardwareKey(), "PortName", portName);
      return AddAgain(d);
    }

    // A new port device for the modem of `d`, which was removed.
    Device& Readd(const Device& d) {
      Device& again = devices.emplace_back();
      again.modem = d.modem;
      again.usb = d.usb;
      return AddAgain(again);
    }

    Device& AddAgain(Device& d) {
      EXPECT_EQ(AddDevice(driver, d.usb->pdo()), STATUS_SUCCESS);
      d.device = d.usb->pdo()->AttachedDevice;
      if (d.device) d.port = static_cast<PortExtension*>(d.device->DeviceExtension);
      return d;
    }

    // IRP_MN_START_DEVICE to the top of the stack; the final status.
    NTSTATUS Start(Device& d) {
      sim::IrpRequest request;
      request.major = IRP_MJ_PNP;
      request.minor = IRP_MN_START_DEVICE;
      return sim::SendIrpAndWait(d.device, request).Status;
    }

    // What the stop sequence does to a started port that is closed.
    void Stop(Device& d) {
      PortExtension* port = d.port;
      if (port->virtualUart->notifyPipe.PipeHandle) AbortPipe(port, &port->virtualUart->notifyPipe);
      UpdateFlagsLocked(port, &port->startFlags, START_STOPPED, TRUE);
      UpdateFlagsLocked(port, &port->pnpFlags, PNP_STOP_PENDING, FALSE);
      port->pnpState = PNP_STATE_STOPPED;
      if (port->startFlags & START_COMPLETED) CancelPortDeferredWork(port);
    }

    // What surprise removal does to the names.
    void SurpriseRemove(Device& d) {
      PortExtension* port = d.port;
      UpdateFlagsLocked(port, &port->pnpFlags, PNP_SURPRISE_REMOVED, TRUE);
      if (port->virtualUart->notifyPipe.PipeHandle && port->virtualUart->notifyActive)
        AbortPipe(port, &port->virtualUart->notifyPipe);
      WithdrawExternalNames(d.device);
    }

    // What removal does once nothing uses the device.
    void Remove(Device& d) {
      if (!d.device) return;
      PortExtension* port = d.port;
      UpdateFlagsLocked(port, &port->pnpFlags, PNP_REMOVING, TRUE);
      if (port->virtualUart->notifyPipe.PipeHandle) AbortPipe(port, &port->virtualUart->notifyPipe);
      EXPECT_EQ(port->outstandingRequests, 1) << "something still holds a count";
      UCHAR index = port->virtualUart->deviceIndex;
      WithdrawExternalNames(d.device);
      EXPECT_EQ(DeletePortDevice(d.device), STATUS_SUCCESS);
      driverGlobals.deviceCount--;
      if (index == UCHAR(driverGlobals.nextDeviceIndex - 1)) driverGlobals.nextDeviceIndex--;
      d.device = nullptr;
      d.port = nullptr;
    }
  };

  // Runs `body` with the driver loaded and an instant bus. Devices that the
  // body has not removed are removed afterwards.
  void WithMachine(const std::function<void(Machine&)>& body) {
    Run([&] {
      ASSERT_EQ(driver_test::Load(), STATUS_SUCCESS);
      {
        usbsim::BusOptions options;
        options.instant = true;
        options.report_to_pnp = false;
        usbsim::Bus bus(options);
        Machine m;
        m.bus = &bus;
        m.driver = sim::PnpFindDriver(driver_test::kService);
        m.registry = &sim::CurrentRegistry();
        m.driver->MajorFunction[IRP_MJ_PNP] = StartOnlyPnp;
        body(m);
        for (Device& d : m.devices) m.Remove(d);
        SleepMs(1);  // let the bus finish its completion pass
      }
      EXPECT_EQ(driver_test::Unload(), STATUS_SUCCESS);
      EXPECT_TRUE(sim::CurrentPool().ExpectNoBlocksWithTag(POOL_TAG));
    });
  }
};

}  // namespace start_test
