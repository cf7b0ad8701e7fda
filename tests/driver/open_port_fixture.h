// A started port on a simulated modem, ready to be opened by an application.
//
// The driver is loaded (so its dispatch table is in place), a modem is
// plugged into a simulated bus, a port device is created on top of it the
// way AddDevice does, and the port is brought up the way a device start
// does: the USB configuration, the serial defaults, the quiet emulated UART.
// Then the body runs on a PASSIVE_LEVEL fiber; it opens the port through
// the application API (StartedPort::Open) and must close what it opens.
// Afterwards the device is torn down as removal does and the driver is
// unloaded, so any leak or kernel-rule breach fails the test.
//
//   class MyTest : public open_port_test::OpenPortTest {};
//   TEST_F(MyTest, Something) {
//     WithStartedPort(open_port_test::Modem<usbsim::LoopbackModem>(), [&](auto& p) {
//       std::unique_ptr<sim::app::File> file;
//       ASSERT_EQ(p.Open(&file), STATUS_SUCCESS);
//       ...
//       file->Close();
//     });
//   }
//
// The clock ticks every millisecond here, so that the 3 ms pacing of the
// transmit thread and the 100 ms start of the receive loop are seen at
// their real scale.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "driver_load.h"
#include "naming/naming.h"
#include "serial/line.h"
#include "serial/port_state.h"
#include "serial/serial.h"
#include "sim/app.h"
#include "sim/iomgr.h"
#include "sim/pnp.h"
#include "support/sim_test.h"
#include "usb/usb_io.h"
#include "usbsim/bus.h"
#include "usbsim/cdc_modem.h"

namespace open_port_test {

inline constexpr int64_t kMs = 10000;  // 100-ns units per millisecond

// A modem of the given kind and layout preset ("acm", "data-only",
// "subclass-0b", ...).
template <typename M = usbsim::ScriptedModem>
std::shared_ptr<M> Modem(const char* layout = "acm") {
  usbsim::ModemOptions options;
  options.layout = usbsim::FindModemLayout(layout);
  return std::make_shared<M>(options);
}

// Sleeps the calling fiber for `ms` milliseconds of virtual time.
inline void SleepMs(int64_t ms) {
  LARGE_INTEGER due;
  due.QuadPart = -ms * kMs;
  KeDelayExecutionThread(KernelMode, FALSE, &due);
}

// The URBs the bus saw on one endpoint (bulk or interrupt transfers only).
inline std::vector<usbsim::UrbRecord> TransfersOn(usbsim::UsbDevice* usb, uint8_t endpoint) {
  std::vector<usbsim::UrbRecord> out;
  for (const usbsim::UrbRecord& r : usb->urbs())
    if (r.function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER && r.endpoint == endpoint)
      out.push_back(r);
  return out;
}

inline std::vector<usbsim::UrbRecord> UrbsOfFunction(usbsim::UsbDevice* usb, USHORT function) {
  std::vector<usbsim::UrbRecord> out;
  for (const usbsim::UrbRecord& r : usb->urbs())
    if (r.function == function) out.push_back(r);
  return out;
}

struct StartedPort {
  usbsim::Bus* bus = nullptr;
  usbsim::UsbDevice* usb = nullptr;
  usbsim::CdcModem* modem = nullptr;
  PDRIVER_OBJECT driver = nullptr;
  PDEVICE_OBJECT device = nullptr;
  PortExtension* port = nullptr;
  std::string name;  // kernel name of the port device, for File::Open

  VirtualUart* uart() const { return port->virtualUart; }

  NTSTATUS Open(std::unique_ptr<sim::app::File>* file, const sim::app::OpenOptions& options = {}) {
    return sim::app::File::Open(name, file, options);
  }

  // Sends IRP_MJ_CLOSE for a file that was never opened through the
  // application API (a close without a matching open).
  NTSTATUS SendBareClose() {
    PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_CLOSE;
    KEVENT done;
    KeInitializeEvent(&done, SynchronizationEvent, FALSE);
    IoSetCompletionRoutine(
        irp,
        [](PDEVICE_OBJECT, PIRP, PVOID context) -> NTSTATUS {
          KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
          return STATUS_MORE_PROCESSING_REQUIRED;
        },
        &done, TRUE, TRUE, TRUE);
    if (IoCallDriver(device, irp) == STATUS_PENDING)
      KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    return status;
  }

  // Bytes held in the emulated UART's rings (a hint: read without portLock).
  ULONG TxQueued() const { return uart()->txRing.count; }
  ULONG RxQueued() const { return uart()->rxRing.count; }
  bool Cts() const { return (uart()->modemStatus & MSR_CTS) != 0; }
};

class OpenPortTest : public SimTest {
 protected:
  void SetUp() override { options().tick_100ns = 1 * kMs; }

  // Loads the driver, starts a port on `modem` and runs `body` with it; then
  // tears it all down. `bus_options` lets a test ask for an instant bus.
  void WithStartedPort(std::shared_ptr<usbsim::CdcModem> modem,
                       const std::function<void(StartedPort&)>& body,
                       usbsim::BusOptions bus_options = {}) {
    Run([&] {
      ASSERT_EQ(driver_test::Load(), STATUS_SUCCESS);
      bus_options.report_to_pnp = false;
      {
        usbsim::Bus bus(bus_options);
        StartedPort p;
        p.bus = &bus;
        p.modem = modem.get();
        p.usb = bus.Plug(modem);
        p.driver = sim::PnpFindDriver(driver_test::kService);
        bool started = StartPort(p);
        if (started) body(p);
        RemovePort(p);
      }
      EXPECT_EQ(driver_test::Unload(), STATUS_SUCCESS);
    });
  }

 private:
  // What AddDevice and a device start do for the port, as far as the open
  // path needs it.
  static bool StartPort(StartedPort& p) {
    PDEVICE_OBJECT device = nullptr;
    EXPECT_EQ(CreatePortDevice(p.driver, p.usb->pdo(), &device), STATUS_SUCCESS);
    if (device == nullptr) return false;
    p.device = device;
    p.port = static_cast<PortExtension*>(device->DeviceExtension);
    p.port->physicalDevice = p.usb->pdo();
    p.port->devicePowerState = PowerDeviceD0;
    p.port->requestedDevicePowerState = PowerDeviceD0;
    p.port->lowerDevice = IoAttachDeviceToDeviceStack(device, p.usb->pdo());
    EXPECT_NE(p.port->lowerDevice, nullptr);
    p.name = std::string(p.port->deviceName.Buffer,
                         p.port->deviceName.Buffer + p.port->deviceName.Length / sizeof(WCHAR));

    EXPECT_EQ(ConfigureUsbDevice(device), STATUS_SUCCESS);
    StartConfiguration config{};
    config.clockRate = DEFAULT_CLOCK_RATE;
    config.rxFifo = driverGlobals.driverDefaults.rxFifo;
    config.txFifo = driverGlobals.driverDefaults.txFifo;
    config.permitShare = driverGlobals.driverDefaults.permitShare;
    EXPECT_EQ(InitPortState(device, &config), STATUS_SUCCESS);
    ApplyUartSettings(p.port);

    VirtualUart* uart = p.uart();
    // FIXME: the notification loop is not built yet. A started device with
    // a notification pipe runs it; until then the fixture marks the loop as
    // running. A device without one is connected with DSR up from the start.
    uart->notifyActive = 1;
    if (uart->notifyPipe.PipeHandle == nullptr) UartSetBits(&uart->modemStatus, MSR_DSR | MSR_DELTA_DSR);
    p.port->pnpState = PNP_STATE_STARTED;
    return !::testing::Test::HasFatalFailure();
  }

  // What removal does with the device once nothing uses it.
  static void RemovePort(StartedPort& p) {
    if (p.device == nullptr) return;
    PortExtension* port = p.port;
    EXPECT_EQ(port->openCount, 0) << "the test left the port open";
    if (port->openCount != 0 && port->virtualUart) StopUsbIo(port);
    if (port->interruptDispatchRecord) {
      ExFreePool(port->interruptDispatchRecord);
      port->interruptDispatchRecord = nullptr;
    }
    if (port->lowerDevice) IoDetachDevice(port->lowerDevice);
    if (port->symbolicLinkMade) IoDeleteSymbolicLink(&port->internalLinkName);
    if (port->internalLinkName.Buffer) ExFreePool(port->internalLinkName.Buffer);
    if (port->deviceName.Buffer) ExFreePool(port->deviceName.Buffer);
    ReleaseVirtualUart(port);
    IoDeleteDevice(p.device);
    driverGlobals.deviceCount--;
    p.device = nullptr;
    p.port = nullptr;
  }
};

}  // namespace open_port_test
