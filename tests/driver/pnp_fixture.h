// A modem on the simulated USB bus, served by the driver through the Plug
// and Play manager: plugging it makes the manager load the driver, call
// AddDevice and start the stack, as the system does.
//
// Everything here is called on a PASSIVE_LEVEL fiber inside SimTest::Run.
// The bus lives in the Machine; destroy the Machine before the run ends.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "driver_load.h"
#include "port_fixture.h"
#include "serial/serial.h"
#include "sim/app.h"
#include "sim/iomgr.h"
#include "sim/pnp.h"
#include "sim/pool.h"
#include "usbsim/bus.h"
#include "usbsim/cdc_modem.h"

namespace pnp_test {

// The hardware ID the package's INF names.
inline const std::string kModemHardwareId = "USB\\VID_1209&PID_7A01";

inline sim::DriverImage PnpDriverImage() {
  sim::DriverImage image = driver_test::DriverImageForTests();
  image.ids = {kModemHardwareId};
  return image;
}

// An IRP built in the kernel and sent straight to the port device, for
// requests no open handle can carry (the port is closed while a stop or a
// removal is pending). Completion sets `done`; the I/O manager frees the IRP.
struct KernelRequest {
  KEVENT done;
  IO_STATUS_BLOCK iosb{};
  PIRP irp = nullptr;  // valid only while the request has not completed
  NTSTATUS returned = STATUS_PENDING;
  UCHAR buffer[16] = {};

  bool completed() { return KeReadStateEvent(&done) != 0; }
  NTSTATUS Wait() {
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    irp = nullptr;
    return iosb.Status;
  }
};

// A read or write of `length` bytes (0 completes at once once admitted).
inline std::unique_ptr<KernelRequest> SendToPort(PDEVICE_OBJECT device, UCHAR major,
                                                 ULONG length = 0) {
  auto request = std::make_unique<KernelRequest>();
  KeInitializeEvent(&request->done, NotificationEvent, FALSE);
  LARGE_INTEGER offset{};
  request->irp = IoBuildSynchronousFsdRequest(major, device, request->buffer, length, &offset,
                                              &request->done, &request->iosb);
  EXPECT_NE(request->irp, nullptr);
  if (request->irp == nullptr) return request;
  request->returned = IoCallDriver(device, request->irp);
  if (request->returned != STATUS_PENDING) request->irp = nullptr;
  return request;
}

struct Machine {
  std::unique_ptr<usbsim::Bus> bus;
  std::shared_ptr<usbsim::CdcModem> model;
  usbsim::UsbDevice* usb = nullptr;
  PDEVICE_OBJECT pdo = nullptr;

  // The port device on top of the stack; null once it was removed.
  PDEVICE_OBJECT device() const { return pdo ? pdo->AttachedDevice : nullptr; }
  PortExtension* port() const {
    PDEVICE_OBJECT d = device();
    return d ? static_cast<PortExtension*>(d->DeviceExtension) : nullptr;
  }
  sim::DeviceNodeInfo node() const { return sim::PnpQueryDevice(pdo); }
  // "\\.\COMn" for the port's number.
  std::string ComPath() const {
    return "\\\\.\\COM" + std::to_string(port()->virtualUart->comNumber);
  }

  ~Machine() {
    if (bus) {
      port_test::LetTheBusSettle();
      bus.reset();
    }
  }
};

struct MachineOptions {
  bool instant_bus = false;  // a bus without delays (unit-level checks)
  // Runs after the bus reported the device and before the manager builds
  // its stack: the place to edit the PDO's capabilities or its device key.
  std::function<void(usbsim::UsbDevice*)> before_start;
};

// Installs the driver and plugs `model`; returns once the manager has built
// and started the stack (or failed to).
inline std::unique_ptr<Machine> PlugModem(std::shared_ptr<usbsim::CdcModem> model,
                                          const MachineOptions& options = {}) {
  sim::PnpInstallDriver(PnpDriverImage());
  auto m = std::make_unique<Machine>();
  usbsim::BusOptions busOptions;
  busOptions.instant = options.instant_bus;
  m->bus = std::make_unique<usbsim::Bus>(busOptions);
  m->model = model;
  m->usb = m->bus->Plug(model, usbsim::Speed::Full);
  // The bus's own device creation may be what a test made fail: then there
  // is no modem, and nothing of the machine's is there to find.
  m->pdo = m->usb ? m->usb->pdo() : nullptr;
  if (m->usb && options.before_start) options.before_start(m->usb);
  sim::PnpFlush();
  return m;
}

inline std::unique_ptr<Machine> PlugScriptedModem(const MachineOptions& options = {}) {
  return PlugModem(std::make_shared<usbsim::ScriptedModem>(), options);
}

// A second modem on the same bus; null when the bus could not create it.
inline usbsim::UsbDevice* PlugAnother(Machine& m, std::shared_ptr<usbsim::CdcModem> model) {
  usbsim::UsbDevice* usb = m.bus->Plug(std::move(model), usbsim::Speed::Full);
  sim::PnpFlush();
  return usb;
}

inline PortExtension* PortOf(PDEVICE_OBJECT pdo) {
  PDEVICE_OBJECT d = pdo ? pdo->AttachedDevice : nullptr;
  return d ? static_cast<PortExtension*>(d->DeviceExtension) : nullptr;
}

// One Plug and Play request straight to the stack, outside the manager's
// own sequences (the node's state in the manager does not follow).
inline NTSTATUS SendPnp(PDEVICE_OBJECT pdo, UCHAR minor) {
  return sim::PnpSendRequest(pdo, minor).StatusOf(minor);
}

}  // namespace pnp_test
