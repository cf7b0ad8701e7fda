// The simulated USB bus driver: one physical device object per plugged
// device model, reported to the Plug and Play manager, answering PnP and
// power requests as a bus PDO does and carrying URBs to the model in
// virtual time.
//
//   usbsim::Bus bus;                                   // inside a running world
//   auto modem = std::make_shared<usbsim::HayesModem>();
//   usbsim::UsbDevice* dev = bus.Plug(modem, usbsim::Speed::Full);
//   ... IoCallDriver(dev->pdo(), irp) ...
//   bus.Unplug(dev);
//
// Create, plug and unplug from a fiber of the world (SimTest::Run), at or
// below DISPATCH_LEVEL; destroy the bus before the world.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "km/kernel.h"
#include "usbsim/capture.h"
#include "usbsim/model.h"
#include "usbsim/timing.h"

namespace usbsim {

// How long the bus signals resume on a suspended port before the device is
// back (USB 2.0 asks for at least 20 ms): a device set-power D0 from a low
// state completes this much later (at once on an instant bus).
inline constexpr int64_t kResumeTime_100ns = 20 * 10'000;

// A fault armed on a device. The first matching fault with shots left acts.
struct Fault {
  enum class Target {
    Pipe,                 // transfers on `endpoint`
    ControlRequest,       // class or vendor request `request` (bRequest)
    Descriptor,           // GET_DESCRIPTOR of `descriptor_type`
    SelectConfiguration,
    SelectInterface,
  };
  enum class Action {
    Stall,          // USBD_STATUS_STALL_PID; a pipe halts until reset
    NeverComplete,  // stays pending until cancelled, aborted or unplugged
    Delay,          // completes normally `delay_100ns` later
    Fail,           // completes with `status`
  };
  Target target = Target::Pipe;
  Action action = Action::Stall;
  uint8_t endpoint = 0;
  uint8_t request = 0;
  uint8_t descriptor_type = 0;
  int64_t delay_100ns = 0;
  USBD_STATUS status = USBD_STATUS_REQUEST_FAILED;
  int shots = -1;  // how many times it acts; -1 for ever
};

// The failures a campaign can give any URB that carries a transfer, each a
// named fault site of its own ("usb.urb.stall", ...; sim/faults.h) that
// every such URB hits once, keyed by its function and endpoint or request
// ("BULK_OR_INTERRUPT_TRANSFER ep 82"). When one fires, the URB gets a
// one-shot Fault: a stall halts its pipe as a device's STALL does, the others
// complete it with their status.
struct UrbFailure {
  const char* site;
  Fault::Action action;
  USBD_STATUS status;
};
const std::vector<UrbFailure>& UrbFailures();

// One URB as the bus saw it.
struct UrbRecord {
  int64_t submitted = 0;
  int64_t completed = -1;  // -1 while pending
  USHORT function = 0;
  uint8_t endpoint = 0;     // pipe's endpoint address, 0 for the default pipe
  uint32_t asked = 0;       // TransferBufferLength given
  uint32_t moved = 0;       // bytes moved
  USBD_STATUS usbd_status = USBD_STATUS_PENDING;
  NTSTATUS status = STATUS_PENDING;
  SetupPacket setup;        // control requests
  uint64_t irp = 0;         // the IRP that carried it, by its trace number (IRP#n)
};

// URBs of one kind, counted over a device's whole life.
struct UrbTally {
  uint64_t count = 0;  // submitted
  uint64_t moved = 0;  // bytes moved by those that completed
};
struct UrbKind {
  USHORT function = 0;
  uint8_t endpoint = 0;  // as in UrbRecord
  uint8_t request = 0;   // bRequest of a control request, else 0
  bool operator<(const UrbKind& o) const {
    return function != o.function ? function < o.function
           : endpoint != o.endpoint ? endpoint < o.endpoint
                                    : request < o.request;
  }
};

struct BusOptions {
  bool instant = false;          // no delays at all (unit tests)
  bool report_to_pnp = true;     // hand each PDO to the Plug and Play manager
  std::string pcap_path;         // capture from the start when not empty
  size_t urb_history = size_t(1) << 14;  // URB records each device keeps (UsbDevice::urbs)
};

class Bus;
struct DeviceState;  // inside bus.cpp

class UsbDevice {
 public:
  PDEVICE_OBJECT pdo() const;
  DeviceModel& model() const;
  Speed speed() const;
  uint8_t address() const;
  const std::string& instance_path() const;
  const std::vector<std::string>& hardware_ids() const;
  const std::vector<std::string>& compatible_ids() const;
  bool gone() const;
  bool configured() const;
  bool started() const;
  bool wait_wake_pending() const;
  DEVICE_POWER_STATE power_state() const;

  void AddFault(const Fault& fault);
  void ClearFaults();
  // What IRP_MN_QUERY_CAPABILITIES answers; edit before the stack starts.
  DEVICE_CAPABILITIES& capabilities();
  // The device's most recent URBs (BusOptions::urb_history of them, and any
  // older one still pending), in the order they were submitted; a long run
  // keeps only the latest, so that the records do not grow with it.
  std::vector<UrbRecord> urbs() const;
  // Every URB since the plug, counted by kind.
  std::map<UrbKind, UrbTally> urb_tally() const;
  size_t outstanding_transfers() const;

  DeviceState* state_ = nullptr;
};

class Bus {
 public:
  explicit Bus(BusOptions options = {});
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  UsbDevice* Plug(std::shared_ptr<DeviceModel> model, Speed speed = Speed::Full);
  // Fails what is outstanding with STATUS_DEVICE_NOT_CONNECTED and reports
  // a surprise removal. The record stays valid until the bus is destroyed.
  void Unplug(UsbDevice* device);
  bool SetPcap(const std::string& path);  // empty path stops capturing
  bool instant() const;
  std::vector<UsbDevice*> devices() const;
  PDRIVER_OBJECT driver() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Sends one request of `major`/`minor` to `device`'s PDO alone, as it
// reaches the bottom of its stack, and waits for it: for tests that drive
// a PDO without the Plug and Play manager (BusOptions::report_to_pnp false)
// or without a driver above it. `fill` sets the stack location's
// parameters. Returns the final status; `information` receives
// IoStatus.Information. Call at PASSIVE_LEVEL inside a run.
NTSTATUS SendToPdo(UsbDevice* device, UCHAR major, UCHAR minor,
                   const std::function<void(PIO_STACK_LOCATION)>& fill = nullptr,
                   ULONG_PTR* information = nullptr);
// IRP_MN_START_DEVICE, as the manager sends it: the bus refuses URBs for a
// device that has not been started.
NTSTATUS StartPdo(UsbDevice* device);

}  // namespace usbsim
