// A modem's port through system sleep and wake: the machine of
// pnp_fixture.h (the driver loaded by the Plug and Play manager above a
// modem of the simulated bus), the power manager's transitions, and what
// the bus saw on each pipe around them.
//
// Everything here is called on a PASSIVE_LEVEL fiber inside SimTest::Run,
// with the clock ticking every millisecond.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "pnp_fixture.h"
#include "driver/driver.h"
#include "sim/pool.h"
#include "sim/power.h"
#include "sim/registry.h"
#include "usbsim/cdc_modem.h"

namespace power_test {

using pnp_test::Machine;
using pnp_test::MachineOptions;
using pnp_test::PlugModem;

inline constexpr int64_t kMs = 10'000;  // 100-ns units per millisecond

inline void SleepMs(int64_t ms) {
  LARGE_INTEGER due;
  due.QuadPart = -ms * kMs;
  KeDelayExecutionThread(KernelMode, FALSE, &due);
}

// Polls `done` every millisecond of virtual time for at most `ms`.
inline bool WaitUntil(const std::function<bool()>& done, int64_t ms) {
  for (int64_t waited = 0; !done(); ++waited) {
    if (waited >= ms) return false;
    SleepMs(1);
  }
  return true;
}

// Transfers on `endpoint` that the bus holds (submitted, not completed).
inline size_t Outstanding(usbsim::UsbDevice* usb, uint8_t endpoint) {
  size_t n = 0;
  for (const usbsim::UrbRecord& r : usb->urbs())
    if (r.function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER && r.endpoint == endpoint &&
        r.completed < 0)
      n++;
  return n;
}

// A modem of kind M on layout `layout` that sends towards the host at
// `lineRate` bytes a second.
template <typename M>
std::shared_ptr<M> MakeModem(const char* layout = "acm", uint32_t lineRate = 1'000'000) {
  usbsim::ModemOptions options;
  options.layout = usbsim::FindModemLayout(layout);
  options.line_rate = lineRate;
  return std::make_shared<M>(options);
}

// Machine options that put values into the device's hardware key before the
// stack is built ("WakeOnRing", "RelinquishPowerPolicy").
inline MachineOptions WithDeviceValue(const std::string& name, uint32_t value) {
  MachineOptions options;
  options.before_start = [name, value](usbsim::UsbDevice* usb) {
    sim::CurrentRegistry().SetDword(sim::Registry::DeviceParametersPath(usb->instance_path()), name,
                                    value);
  };
  return options;
}

// The port device and its PDO as the power manager last heard them declare.
inline DEVICE_POWER_STATE PortState(const Machine& m) {
  return sim::PoDeclaredDeviceState(m.device());
}
inline DEVICE_POWER_STATE BusState(const Machine& m) { return sim::PoDeclaredDeviceState(m.pdo); }

// Sleeps into `state`, expecting every stack to agree.
inline void SleepSystem(SYSTEM_POWER_STATE state) {
  sim::PowerOutcome sleep = sim::PoSetSystemPower(state);
  EXPECT_EQ(sleep.status, STATUS_SUCCESS);
  EXPECT_EQ(sleep.reached, state);
  // The transition ends with the last completion; the dispatch routines
  // that sent the requests down return a moment later.
  SleepMs(1);
}

// Back to S0; returns once the power-up work had its time to run.
inline void WakeSystem() {
  sim::PowerOutcome wake = sim::PoSetSystemPower(PowerSystemWorking);
  EXPECT_EQ(wake.reached, PowerSystemWorking);
  SleepMs(10);
}

// The loops that read from the device each run exactly once: one transfer
// outstanding on the interrupt pipe, and, on an open port, one on bulk IN.
inline void ExpectLoopsRunOnce(const Machine& m, bool open) {
  EXPECT_EQ(Outstanding(m.usb, usbsim::kNotifyEndpoint), 1u);
  EXPECT_EQ(m.port()->virtualUart->notifyActive, 1);
  if (open) {
    EXPECT_EQ(Outstanding(m.usb, usbsim::kBulkInEndpoint), 1u);
  }
}

// Pulls the modem out as a hub notices it: in the completion of its status
// transfer, at DISPATCH_LEVEL on the DPC processor, between the bus's own
// completion passes. Returns once the bus has failed what was outstanding.
inline void PullOut(Machine& m) {
  struct Pull {
    KDPC dpc;
    KEVENT done;
    Machine* machine;
  } pull;
  pull.machine = &m;
  KeInitializeEvent(&pull.done, NotificationEvent, FALSE);
  KeInitializeDpc(
      &pull.dpc,
      [](PKDPC, PVOID context, PVOID, PVOID) {
        auto* p = static_cast<Pull*>(context);
        p->machine->bus->Unplug(p->machine->usb);
        KeSetEvent(&p->done, IO_NO_INCREMENT, FALSE);
      },
      &pull);
  KeInsertQueueDpc(&pull.dpc, nullptr, nullptr);
  KeWaitForSingleObject(&pull.done, Executive, KernelMode, FALSE, nullptr);
}

// Removes the modem's stack through the manager, then the bus; the driver
// unloads with its last device and leaves nothing of its own in the pool.
inline void RemoveModem(std::unique_ptr<Machine>& m) {
  sim::PnpOutcome removed = sim::PnpRemove(m->pdo);
  EXPECT_EQ(removed.StatusOf(IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS) << removed.Describe();
  m.reset();
  EXPECT_TRUE(sim::CurrentPool().ExpectNoBlocksWithTag(POOL_TAG));
}

}  // namespace power_test
