// A started port on a simulated modem, ready to be opened by an application.
//
// The driver is installed for the modem's hardware ID and the modem is
// plugged into a simulated bus that reports it to the Plug and Play
// manager, which loads the driver, calls AddDevice and starts the stack
// through the driver's IRP_MJ_PNP routine, as the system does. Then the
// body runs on a PASSIVE_LEVEL fiber; it opens the port through the
// application API (StartedPort::Open) and must close what it opens.
// Afterwards the manager removes the device (query-remove and remove), the
// driver is unloaded with it, and any leak or kernel-rule breach fails the
// test.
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
#include "sim/pool.h"
#include "support/sim_test.h"
#include "usb/usb_io.h"
#include "usbsim/bus.h"
#include "usbsim/cdc_modem.h"

namespace open_port_test {

inline constexpr int64_t kMs = 10000;  // 100-ns units per millisecond
// The hardware ID the package's INF names.
inline const std::string kModemHardwareId = "USB\\VID_1209&PID_7A01";

// A modem of the given kind and layout preset ("acm", "data-only",
// "subclass-0b", ...), at full or high speed (the bulk packets are 64 or
// 512 bytes, and the bus is plugged at that speed).
template <typename M = usbsim::ScriptedModem>
std::shared_ptr<M> Modem(const char* layout = "acm", usbsim::Speed speed = usbsim::Speed::Full) {
  usbsim::ModemOptions options;
  options.layout = usbsim::FindModemLayout(layout);
  options.speed = speed;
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

// Sends `irp` (built by the caller for the top of `device`'s stack, as a
// kernel component builds its own) and waits for it; the caller frees it
// afterwards.
inline IO_STATUS_BLOCK SendAndWait(PDEVICE_OBJECT device, PIRP irp) {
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
  return irp->IoStatus;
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
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_CLOSE;
    NTSTATUS status = SendAndWait(device, irp).Status;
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

  // Plugs `modem`, lets the Plug and Play manager start its port and runs
  // `body` with it; then the manager removes it all. `bus_options` lets a
  // test ask for an instant bus.
  void WithStartedPort(std::shared_ptr<usbsim::CdcModem> modem,
                       const std::function<void(StartedPort&)>& body,
                       usbsim::BusOptions bus_options = {}) {
    Run([&] { InStartedPort(modem, body, bus_options); });
  }

  // The same inside a run that is already going (for ForEachSeed).
  static void InStartedPort(std::shared_ptr<usbsim::CdcModem> modem,
                            const std::function<void(StartedPort&)>& body,
                            usbsim::BusOptions bus_options = {}) {
    sim::DriverImage image = driver_test::DriverImageForTests();
    image.ids = {kModemHardwareId};
    sim::PnpInstallDriver(image);
    bus_options.report_to_pnp = true;
    {
      usbsim::Bus bus(bus_options);
      StartedPort p;
      p.bus = &bus;
      p.modem = modem.get();
      p.usb = bus.Plug(modem, modem->options().speed);
      EXPECT_NE(p.usb, nullptr) << "the bus could not create the modem's device";
      sim::PnpFlush();
      if (p.usb && FindStartedPort(p)) body(p);
      RemovePort(p);
      LetTheBusSettle();
    }
    EXPECT_EQ(driver_test::Unload(), STATUS_SUCCESS);
    EXPECT_TRUE(sim::CurrentPool().ExpectNoBlocksWithTag(POOL_TAG));
  }

 private:
  // The port device the manager's start left on top of the modem's PDO.
  static bool FindStartedPort(StartedPort& p) {
    sim::DeviceNodeInfo node = sim::PnpQueryDevice(p.usb->pdo());
    EXPECT_EQ(node.state, sim::DeviceNodeState::Started) << node.last.Describe();
    EXPECT_EQ(node.service, driver_test::kService);
    p.driver = sim::PnpFindDriver(driver_test::kService);
    p.device = p.usb->pdo()->AttachedDevice;
    if (node.state != sim::DeviceNodeState::Started || p.driver == nullptr || p.device == nullptr)
      return false;
    p.port = static_cast<PortExtension*>(p.device->DeviceExtension);
    EXPECT_EQ(p.port->pnpState, PNP_STATE_STARTED);
    p.name = sim::DeviceName(p.device);
    return !::testing::Test::HasFatalFailure();
  }

  // Removal by the manager once nothing uses the device.
  static void RemovePort(StartedPort& p) {
    if (p.device == nullptr) return;
    EXPECT_EQ(p.port->openCount, 0) << "the test left the port open";
    sim::PnpOutcome removed = sim::PnpRemove(p.usb->pdo());
    EXPECT_EQ(removed.StatusOf(IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS) << removed.Describe();
    p.device = nullptr;
    p.port = nullptr;
  }

  // A completion of the bus runs inside its own completion pass, which goes
  // on after the waiter it woke has resumed; the bus must outlive the pass.
  static void LetTheBusSettle() { SleepMs(1); }
};

}  // namespace open_port_test
