// Device start: the state a first start leaves, what a restart carries
// over, the power-policy value of the hardware key, a device without an
// interrupt endpoint, and restarts that fail part-way.
#include <gtest/gtest.h>

#include "device_start_fixture.h"
#include "serial/isr.h"
#include "sim/faults.h"

namespace {

using namespace start_test;

class Start : public DeviceStartTest {
 protected:
  static size_t TransfersOn(Device& d, uint8_t endpoint) {
    size_t n = 0;
    for (const usbsim::UrbRecord& r : d.usb->urbs())
      if (r.function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER && r.endpoint == endpoint) n++;
    return n;
  }
};

TEST_F(Start, FirstStartBringsThePortUpQuietAndRunsTheNotificationLoop) {
  WithMachine([&](Machine& m) {
    driverGlobals.driverDefaults.rxFifo = 14;
    driverGlobals.driverDefaults.txFifo = 16;
    driverGlobals.driverDefaults.permitShare = 1;
    Device& d = m.Add(Modem());

    ASSERT_EQ(d.firstStart, STATUS_SUCCESS);
    PortExtension* port = d.port;
    EXPECT_EQ(port->pnpState, PNP_STATE_STARTED);
    EXPECT_EQ(port->startFlags, ULONG(START_COMPLETED));
    EXPECT_EQ(port->pnpFlags, 0u);
    EXPECT_EQ(port->clockRate, 1843200u);
    EXPECT_EQ(port->rxFifoTrigger, 0xC0);
    EXPECT_EQ(port->txFifoDepth, 16u);
    EXPECT_EQ(port->permitShare, 1u);
    EXPECT_EQ(port->portOpen, 0);
    EXPECT_EQ(port->ownsPowerPolicy, 1);
    EXPECT_EQ(port->interruptRoutine, (PVOID)ServiceUartInterrupt);
    EXPECT_EQ(port->headInterruptRoutine, (PVOID)ServiceUartInterrupt);
    EXPECT_EQ(port->headInterruptContext, port);

    // DTR and RTS low; they were low before, so the device heard nothing.
    EXPECT_EQ(d.uart()->modemControl & (MCR_DTR | MCR_RTS), 0);
    EXPECT_TRUE(d.modem->control_line_states().empty());

    // The loop: one transfer out, one count held.
    EXPECT_EQ(d.uart()->notifyActive, 1);
    EXPECT_EQ(port->outstandingRequests, 2);
    EXPECT_EQ(TransfersOn(d, usbsim::kNotifyEndpoint), 1u);
  });
}

TEST_F(Start, RestartKeepsTheFifoClockAndShareSettings) {
  WithMachine([&](Machine& m) {
    Device& d = m.Add(Modem());
    ASSERT_EQ(d.firstStart, STATUS_SUCCESS);
    ASSERT_EQ(d.port->rxFifoTrigger, 0x80);  // "RxFIFO" default 8
    ASSERT_EQ(d.port->txFifoDepth, 14u);

    // Changed after the start, as the internal basic-settings request does;
    // the driver parameters change too, and a restart must not look at them.
    d.port->rxFifoTrigger = 0x40;
    d.port->txFifoDepth = 5;
    d.port->clockRate = 3686400;
    d.port->permitShare = 1;
    driverGlobals.driverDefaults.rxFifo = 14;
    driverGlobals.driverDefaults.txFifo = 2;

    m.Stop(d);
    ASSERT_EQ(d.uart()->notifyActive, 0);
    ASSERT_EQ(m.Start(d), STATUS_SUCCESS);

    EXPECT_EQ(d.port->rxFifoTrigger, 0x40);
    EXPECT_EQ(d.port->txFifoDepth, 5u);
    EXPECT_EQ(d.port->clockRate, 3686400u);
    EXPECT_EQ(d.port->permitShare, 1u);
    EXPECT_EQ(d.port->pnpState, PNP_STATE_STARTED);
    EXPECT_EQ(d.port->startFlags, ULONG(START_COMPLETED));
    EXPECT_EQ(d.uart()->notifyActive, 1);
    EXPECT_EQ(d.port->outstandingRequests, 2);

    // A first start always takes the driver parameters.
    Device& other = m.Add(Modem());
    ASSERT_EQ(other.firstStart, STATUS_SUCCESS);
    EXPECT_EQ(other.port->rxFifoTrigger, 0xC0);
    EXPECT_EQ(other.port->txFifoDepth, 2u);
    EXPECT_EQ(other.port->clockRate, 1843200u);
  });
}

TEST_F(Start, RelinquishPowerPolicyIsReadAtTheFirstStartOnly) {
  struct Case {
    const char* what;
    int first;   // value at the first start; -1: absent
    int later;   // value written before the restart
    UCHAR owns;  // ownsPowerPolicy after both
  };
  for (const Case& c : {Case{"absent, then 1", -1, 1, 1}, Case{"0, then 1", 0, 1, 1},
                        Case{"1, then 0", 1, 0, 0}, Case{"7, then 0", 7, 0, 0}}) {
    SCOPED_TRACE(c.what);
    ResetWorld();
    WithMachine([&](Machine& m) {
      Device& d = m.Add(Modem(), nullptr, [&](Device& plugged) {
        if (c.first >= 0)
          m.registry->SetDword(plugged.hardwareKey(), "RelinquishPowerPolicy", c.first);
      });
      ASSERT_EQ(d.firstStart, STATUS_SUCCESS);
      EXPECT_EQ(d.port->ownsPowerPolicy, c.owns);

      m.registry->SetDword(d.hardwareKey(), "RelinquishPowerPolicy", c.later);
      m.Stop(d);
      ASSERT_EQ(m.Start(d), STATUS_SUCCESS);
      EXPECT_EQ(d.port->ownsPowerPolicy, c.owns);
    });
  }
}

TEST_F(Start, ADeviceWithoutInterruptEndpointReportsDsrAndRunsNoLoop) {
  WithMachine([&](Machine& m) {
    Device& d = m.Add(Modem("data-only"));
    ASSERT_EQ(d.firstStart, STATUS_SUCCESS);
    ASSERT_EQ(d.uart()->notifyPipe.PipeHandle, nullptr);

    EXPECT_EQ(d.uart()->modemStatus, MSR_DSR | MSR_DELTA_DSR);
    EXPECT_EQ(d.uart()->notifyActive, 1);  // counts as connected
    EXPECT_EQ(d.port->outstandingRequests, 1);
    EXPECT_EQ(TransfersOn(d, usbsim::kNotifyEndpoint), 0u);
    EXPECT_EQ(d.port->pnpState, PNP_STATE_STARTED);
    // No class request goes to a device without a communication interface.
    EXPECT_TRUE(d.modem->class_requests().empty());
  });
}

// Requests admitted while a restart runs take stateFlagsLock for a moment on
// their way in. The restart must not initialise the lock again under such a
// holder: the holder's release would find it free, and a second holder
// could have taken it meanwhile. The fiber here stands for those requests
// on another processor.
TEST_F(Start, ARestartLeavesStateFlagsLockToItsHolders) {
  ForEachSeed(50, [&] {
    InMachine([&](Machine& m) {
      Device& d = m.Add(Modem());
      ASSERT_EQ(d.firstStart, STATUS_SUCCESS);
      m.Stop(d);
      PortExtension* port = d.port;
      bool restarted = false;
      KEVENT holderDone;
      KeInitializeEvent(&holderDone, NotificationEvent, FALSE);
      sim::World::Current()->Spawn(sim::FiberKind::Application, "admitted-requests", [&] {
        // Bounded, in case the restart ever waits for the clock, which
        // does not move while this fiber runs.
        for (int held = 0; held < 5000 && !restarted; held++) {
          KIRQL irql;
          KeAcquireSpinLock(&port->stateFlagsLock, &irql);
          sim::YieldPoint("test.holding-state-flags-lock");
          sim::YieldPoint("test.holding-state-flags-lock");
          KeReleaseSpinLock(&port->stateFlagsLock, irql);
        }
        KeSetEvent(&holderDone, IO_NO_INCREMENT, FALSE);
      });
      EXPECT_EQ(m.Start(d), STATUS_SUCCESS);
      restarted = true;
      KeWaitForSingleObject(&holderDone, Executive, KernelMode, FALSE, nullptr);
      EXPECT_EQ(port->pnpState, PNP_STATE_STARTED);
    });
  });
}

// Every allocation of a restart failing in turn. A restart that fails in
// the serial start leaves the device refusing requests (PNP_REMOVING set,
// START_COMPLETED clear); one that fails before it (the configuration)
// changes no Plug and Play state; nothing leaks either way, and the device
// can still be removed.
TEST_F(Start, RestartsFailingPartWayLeaveTheDeviceRefusingRequests) {
  bool sawSerialStartFailure = false;
  for (uint64_t k = 1;; k++) {
    SCOPED_TRACE("failing allocation " + std::to_string(k));
    ResetWorld();
    bool fired = false;
    WithMachine([&](Machine& m) {
      Device& d = m.Add(Modem());
      ASSERT_EQ(d.firstStart, STATUS_SUCCESS);
      m.Stop(d);

      sim::FaultOptions faults;
      faults.fail_allocation_number = k;
      faults.allocation_count_tag = POOL_TAG;
      sim::CurrentFaults().Configure(faults);
      NTSTATUS status = m.Start(d);
      fired = !sim::CurrentFaults().firings().empty();
      sim::CurrentFaults().Configure({});

      PortExtension* port = d.port;
      if (status == STATUS_SUCCESS) {
        EXPECT_EQ(port->pnpState, PNP_STATE_STARTED);
        EXPECT_EQ(port->pnpFlags, 0u);
        // A started device opens, also when its notification loop could
        // not be started for lack of memory.
        std::unique_ptr<sim::app::File> file;
        EXPECT_EQ(sim::app::File::Open(sim::DeviceName(d.device), &file), STATUS_SUCCESS);
        if (file) file->Close();
        EXPECT_EQ(d.uart()->notifyActive, 1);
      } else if (port->pnpState == PNP_STATE_RESTARTING) {
        sawSerialStartFailure = true;
        EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(port->pnpFlags & PNP_REMOVING, ULONG(PNP_REMOVING));
        EXPECT_EQ(port->startFlags & START_COMPLETED, 0u);
        EXPECT_EQ(d.uart()->notifyActive, 0);
        EXPECT_EQ(port->outstandingRequests, 1);
      } else {
        EXPECT_EQ(port->pnpState, PNP_STATE_STOPPED);
        EXPECT_EQ(port->startFlags, ULONG(START_COMPLETED | START_STOPPED));
      }
    });
    if (!fired || HasFailure()) break;
  }
  EXPECT_TRUE(sawSerialStartFailure);
}

}  // namespace
