// Power management of the port: system states mapped to device states
// through the capabilities, the USB loops taken down and brought back,
// wait-wake asked for only when wake-up is possible and wanted, the queries
// that wake-up refuses, power requests held while a stop is pending, and
// the power requests that meet a flush or a surprise removal.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "power_fixture.h"
#include "sim/app.h"
#include "sim/faults.h"

namespace {

using namespace power_test;

class Power : public SimTest {
 protected:
  void SetUp() override { options().tick_100ns = kMs; }
};

// What a PoRequestPowerIrp callback was told.
struct Requested {
  int calls = 0;
  NTSTATUS status = STATUS_PENDING;
};

VOID NoteRequestDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK io) {
  auto* r = static_cast<Requested*>(context);
  r->calls++;
  r->status = io->Status;
}

// A device set-power request for the stack, as a policy owner would send.
void RequestDevicePower(const Machine& m, DEVICE_POWER_STATE state, Requested* done) {
  POWER_STATE power;
  power.DeviceState = state;
  EXPECT_EQ(PoRequestPowerIrp(m.pdo, IRP_MN_SET_POWER, power, NoteRequestDone, done, nullptr),
            STATUS_PENDING);
}

// A query-power request straight to the top of the stack; its status.
NTSTATUS Query(const Machine& m, POWER_STATE_TYPE type, ULONG state) {
  sim::IrpRequest request;
  request.major = IRP_MJ_POWER;
  request.minor = IRP_MN_QUERY_POWER;
  request.fill = [type, state](PIO_STACK_LOCATION l) {
    l->Parameters.Power.Type = type;
    l->Parameters.Power.State.SystemState = (SYSTEM_POWER_STATE)state;
  };
  return sim::SendIrpAndWait(m.pdo, request).Status;
}

// The counts a closed, idle port holds: the base and the notification loop.
constexpr LONG kIdleCounts = 2;

TEST_F(Power, SleepStatesMapThroughTheCapabilities) {
  struct Case {
    const char* name;
    SYSTEM_POWER_STATE sleep;
    DEVICE_POWER_STATE s3;  // what the bus's capabilities give for S3
    DEVICE_POWER_STATE expected;
  };
  const Case cases[] = {
      {"S3 to the bus's D2", PowerSystemSleeping3, PowerDeviceD2, PowerDeviceD2},
      {"S3 to D3", PowerSystemSleeping3, PowerDeviceD3, PowerDeviceD3},
      {"hibernate to D3", PowerSystemHibernate, PowerDeviceD2, PowerDeviceD3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetWorld();
    Run([&] {
      MachineOptions options;
      options.before_start = [&](usbsim::UsbDevice* usb) {
        usb->capabilities().DeviceState[PowerSystemSleeping3] = c.s3;
      };
      auto m = PlugModem(MakeModem<usbsim::ScriptedModem>(), options);
      ASSERT_EQ(m->port()->systemToDevice[PowerSystemSleeping3], c.s3);
      ExpectLoopsRunOnce(*m, false);

      SleepSystem(c.sleep);
      EXPECT_EQ(PortState(*m), c.expected);
      EXPECT_EQ(BusState(*m), c.expected);
      EXPECT_EQ(m->port()->devicePowerState, c.expected);
      EXPECT_EQ(sim::PoDeclaredSystemState(m->device()), c.sleep);
      // The notification loop ended with its transfer and gave its count back.
      EXPECT_EQ(Outstanding(m->usb, usbsim::kNotifyEndpoint), 0u);
      EXPECT_EQ(m->port()->outstandingRequests, 1);

      WakeSystem();
      EXPECT_EQ(PortState(*m), PowerDeviceD0);
      EXPECT_EQ(BusState(*m), PowerDeviceD0);
      ExpectLoopsRunOnce(*m, false);
      EXPECT_EQ(m->port()->outstandingRequests, kIdleCounts);
      RemoveModem(m);
    });
  }
}

// "RelinquishPowerPolicy" = 1: the system requests pass through and no
// device request is made, so the port stays in D0 with its loop running.
TEST_F(Power, WithoutThePolicySystemRequestsOnlyPassThrough) {
  Run([&] {
    auto m =
        PlugModem(MakeModem<usbsim::ScriptedModem>(), WithDeviceValue("RelinquishPowerPolicy", 1));
    ASSERT_EQ(m->port()->ownsPowerPolicy, 0);
    SleepSystem(PowerSystemSleeping3);
    EXPECT_EQ(BusState(*m), PowerDeviceD0);
    EXPECT_EQ(m->port()->requestedDevicePowerState, PowerDeviceD0);
    ExpectLoopsRunOnce(*m, false);
    WakeSystem();
    RemoveModem(m);
  });
}

// Wait-wake is asked for at the system query only when the configuration
// announces remote wake-up and wake-up is wanted; a device without remote
// wake-up never reads "WakeOnRing" and refuses a wait-wake request.
TEST_F(Power, WaitWakeIsArmedOnlyWhenTheDeviceCanWake) {
  struct Case {
    const char* layout;
    uint32_t wakeOnRing;
    bool armed;
  };
  const Case cases[] = {
      {"acm", 1, false},
      {"remote-wake", 0, false},
      {"remote-wake", 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.layout << " WakeOnRing " << c.wakeOnRing);
    ResetWorld();
    Run([&] {
      auto m = PlugModem(MakeModem<usbsim::ScriptedModem>(c.layout),
                         WithDeviceValue("WakeOnRing", c.wakeOnRing));
      SleepSystem(PowerSystemSleeping3);
      EXPECT_EQ(m->usb->wait_wake_pending(), c.armed);
      EXPECT_EQ(m->port()->waitWakeRequested, c.armed ? 1 : 0);
      EXPECT_EQ(m->port()->wakeOnRing, m->port()->remoteWakeCapable ? LONG(c.wakeOnRing) : 0);
      // The outstanding request holds a count of its own.
      EXPECT_EQ(m->port()->outstandingRequests, c.armed ? 2 : 1);
      WakeSystem();
      // Back in S0 the request is cancelled and its count given back.
      EXPECT_FALSE(m->usb->wait_wake_pending());
      EXPECT_EQ(m->port()->waitWakeRequested, 0);
      EXPECT_EQ(m->port()->outstandingRequests, kIdleCounts);

      if (!m->port()->remoteWakeCapable) {
        Requested ww;
        POWER_STATE s;
        s.SystemState = PowerSystemSleeping3;
        EXPECT_EQ(PoRequestPowerIrp(m->pdo, IRP_MN_WAIT_WAKE, s, NoteRequestDone, &ww, nullptr),
                  STATUS_PENDING);
        sim::PoFlush();
        EXPECT_TRUE(WaitUntil([&] { return ww.calls == 1; }, 10));
        EXPECT_EQ(ww.status, STATUS_NOT_SUPPORTED);
      }
      RemoveModem(m);
    });
  }
}

// Two system queries in a row (a transition that is asked again) ask for
// one wait-wake request; a device query deeper than DeviceWake is refused
// while wake-up matters.
TEST_F(Power, QueriesAskForOneWaitWakeAndRefuseStatesTooDeepToWakeFrom) {
  Run([&] {
    auto m = PlugModem(MakeModem<usbsim::ScriptedModem>("remote-wake"),
                       WithDeviceValue("WakeOnRing", 1));
    ASSERT_EQ(m->port()->deviceWake, PowerDeviceD2);
    EXPECT_EQ(Query(*m, SystemPowerState, PowerSystemSleeping3), STATUS_SUCCESS);
    EXPECT_EQ(Query(*m, SystemPowerState, PowerSystemSleeping3), STATUS_SUCCESS);
    SleepMs(1);
    EXPECT_TRUE(m->usb->wait_wake_pending());
    EXPECT_EQ(m->port()->outstandingRequests, kIdleCounts + 1);  // one request, one count

    EXPECT_EQ(Query(*m, DevicePowerState, PowerDeviceD3), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(Query(*m, DevicePowerState, PowerDeviceD2), STATUS_SUCCESS);

    WakeSystem();
    EXPECT_FALSE(m->usb->wait_wake_pending());
    EXPECT_EQ(m->port()->outstandingRequests, kIdleCounts);

    // A system set-power without a state asks for a device request without
    // one, which changes nothing.
    sim::IrpRequest unspecified;
    unspecified.major = IRP_MJ_POWER;
    unspecified.minor = IRP_MN_SET_POWER;
    unspecified.fill = [](PIO_STACK_LOCATION l) {
      l->Parameters.Power.Type = SystemPowerState;
      l->Parameters.Power.State.SystemState = PowerSystemUnspecified;
    };
    EXPECT_EQ(sim::SendIrpAndWait(m->pdo, unspecified).Status, STATUS_SUCCESS);
    sim::PoFlush();
    SleepMs(1);
    EXPECT_EQ(m->port()->requestedDevicePowerState, PowerDeviceD0);
    ExpectLoopsRunOnce(*m, false);
    RemoveModem(m);
  });
}

// The internal enable-wake request of an application arms wake-up as the
// device key does: it succeeded, so the next sleep asks for wait-wake. The
// application's close cancels what its enable armed, a close that
// admission refuses (a removal under way) as well.
TEST_F(Power, AnApplicationThatEnablesWakeUpGetsItArmed) {
  struct Case {
    const char* what;
    bool enable, refusedClose;
  };
  for (const Case& c : {Case{"not enabled", false, false}, Case{"enabled", true, false},
                        Case{"enabled, close refused", true, true}}) {
    SCOPED_TRACE(c.what);
    const bool enable = c.enable;
    ResetWorld();
    Run([&] {
      auto m = PlugModem(MakeModem<usbsim::ScriptedModem>("remote-wake"));
      std::unique_ptr<sim::app::File> file;
      ASSERT_EQ(sim::app::File::Open(m->ComPath(), &file), STATUS_SUCCESS);
      if (enable) {
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb{};
        PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_SERIAL_INTERNAL_DO_WAIT_WAKE, m->device(),
                                                 nullptr, 0, nullptr, 0, TRUE, &done, &iosb);
        ASSERT_NE(irp, nullptr);
        if (IoCallDriver(m->device(), irp) == STATUS_PENDING) {
          KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        }
        ASSERT_EQ(iosb.Status, STATUS_SUCCESS);
      }
      SleepSystem(PowerSystemSleeping3);
      EXPECT_EQ(m->usb->wait_wake_pending(), enable);
      WakeSystem();
      // Asked for again at the next query; the close takes it back with the
      // application's enable.
      EXPECT_EQ(Query(*m, SystemPowerState, PowerSystemSleeping3), STATUS_SUCCESS);
      SleepMs(1);
      EXPECT_EQ(m->usb->wait_wake_pending(), enable);
      if (c.refusedClose) m->port()->pnpFlags = PNP_REMOVING;
      file->Close();
      m->port()->pnpFlags = 0;
      SleepMs(1);
      EXPECT_FALSE(m->usb->wait_wake_pending());
      EXPECT_EQ(m->port()->waitWakeEnabled, 0);
      EXPECT_EQ(m->port()->outstandingRequests, kIdleCounts);
      RemoveModem(m);
    });
  }
}

// A power request that comes while a stop is pending is held without a
// count; the restart dispatches it again, a removal cancels it (letting the
// power manager send the next one).
TEST_F(Power, RequestsHeldDuringAPendingStop) {
  for (bool restart : {true, false}) {
    SCOPED_TRACE(restart ? "restart" : "removal");
    ResetWorld();
    Run([&] {
      auto m = PlugModem(MakeModem<usbsim::ScriptedModem>());
      ASSERT_EQ(pnp_test::SendPnp(m->pdo, IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
      Requested d2;
      RequestDevicePower(*m, PowerDeviceD2, &d2);
      SleepMs(10);
      EXPECT_EQ(d2.calls, 0);
      EXPECT_EQ(BusState(*m), PowerDeviceD0);
      EXPECT_EQ(m->port()->outstandingRequests, kIdleCounts);  // held: no count

      if (!restart) {
        RemoveModem(m);
        EXPECT_EQ(d2.calls, 1);
        EXPECT_EQ(d2.status, STATUS_CANCELLED);
        return;
      }
      ASSERT_EQ(pnp_test::SendPnp(m->pdo, IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
      EXPECT_EQ(d2.calls, 0);
      ASSERT_EQ(pnp_test::SendPnp(m->pdo, IRP_MN_START_DEVICE), STATUS_SUCCESS);
      sim::PoFlush();
      EXPECT_EQ(d2.calls, 1);
      EXPECT_EQ(d2.status, STATUS_SUCCESS);
      EXPECT_EQ(BusState(*m), PowerDeviceD2);
      Requested d0;
      RequestDevicePower(*m, PowerDeviceD0, &d0);
      sim::PoFlush();
      SleepMs(10);
      EXPECT_EQ(d0.status, STATUS_SUCCESS);
      ExpectLoopsRunOnce(*m, false);
      RemoveModem(m);
    });
  }
}

// The modem is pulled out while a D0 request waits at the bus for the port
// to resume: the removal that follows waits for that request's completion
// and the power-up work it queues, so neither meets a deleted device.
TEST_F(Power, RemovalWaitsForAD0RequestStillAtTheBus) {
  Run([&] {
    auto m = PlugModem(MakeModem<usbsim::ScriptedModem>());
    Requested d2, d0;
    RequestDevicePower(*m, PowerDeviceD2, &d2);
    sim::PoFlush();
    ASSERT_EQ(BusState(*m), PowerDeviceD2);
    RequestDevicePower(*m, PowerDeviceD0, &d0);
    SleepMs(1);
    ASSERT_EQ(d0.calls, 0);  // resuming
    PullOut(*m);
    sim::PnpFlush();  // surprise removal, and the removal (no file open)
    EXPECT_EQ(m->node().state, sim::DeviceNodeState::Deleted);
    EXPECT_EQ(d0.calls, 1);
    EXPECT_EQ(sim::PnpFindDriver(driver_test::kService), nullptr);
    m.reset();
    EXPECT_TRUE(sim::CurrentPool().ExpectNoBlocksWithTag(POOL_TAG));
  });
}

// The power-up work a D0 queued has yet to run when the device goes: the
// modem pulled out, or removed through the manager. The removal waits for
// the work (its count), which restarts no loop once the removal has begun
// (a loop started after the removal's abort would keep its drain waiting
// for good), and never meets a deleted device.
TEST_F(Power, PowerUpWorkThatMeetsARemoval) {
  for (bool unplug : {true, false}) {
    SCOPED_TRACE(unplug ? "pulled out" : "removed");
    ForEachSeed(40, [&] {
      auto m = PlugModem(MakeModem<usbsim::ScriptedModem>());
      Requested d2, d0;
      RequestDevicePower(*m, PowerDeviceD2, &d2);
      sim::PoFlush();
      RequestDevicePower(*m, PowerDeviceD0, &d0);
      ASSERT_TRUE(WaitUntil([&] { return d0.calls == 1; }, 100));
      if (unplug) {
        PullOut(*m);
        sim::PnpFlush();
      } else {
        sim::PnpOutcome removed = sim::PnpRemove(m->pdo);
        EXPECT_EQ(removed.StatusOf(IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
      }
      EXPECT_EQ(m->device(), nullptr);
      EXPECT_EQ(sim::PnpFindDriver(driver_test::kService), nullptr);
      m.reset();
      EXPECT_TRUE(sim::CurrentPool().ExpectNoBlocksWithTag(POOL_TAG));
    });
  }
}

// A return to full power whose restart of the loops fails part-way, with
// the port open across the sleep: no work item to be had for the power-up,
// or the notification loop's first transfer stalling. The handle that was
// open still receives, the notification loop is owed to the next open
// (which resets a halted pipe and starts it), and the port never turns
// into one that refuses every open as disconnected.
TEST_F(Power, ALoopRestartThatFailsAfterTheWakeIsTakenUpByTheNextOpen) {
  struct Case {
    const char* what;
    bool noWorkItem;  // else the first notification transfer stalls
  };
  for (const Case& c : {Case{"no work item", true}, Case{"first transfer stalls", false}}) {
    SCOPED_TRACE(c.what);
    ForEachSeed(4, [&] {
      auto modem = MakeModem<usbsim::ScriptedModem>();
      auto m = PlugModem(modem);
      std::unique_ptr<sim::app::File> file;
      ASSERT_EQ(sim::app::File::Open(m->ComPath(), &file), STATUS_SUCCESS);
      SleepSystem(PowerSystemSleeping3);
      if (c.noWorkItem) {
        sim::FaultOptions faults;
        faults.rules.push_back(sim::FaultRule{"io.IoAllocateWorkItem"});
        sim::CurrentFaults().Configure(faults);
      } else {
        usbsim::Fault stall;
        stall.target = usbsim::Fault::Target::Pipe;
        stall.endpoint = usbsim::kNotifyEndpoint;
        stall.action = usbsim::Fault::Action::Stall;
        stall.shots = 1;
        m->usb->AddFault(stall);
      }
      WakeSystem();
      sim::CurrentFaults().Configure({});
      VirtualUart* uart = m->port()->virtualUart;
      EXPECT_EQ(uart->notifyActive, 0);
      EXPECT_EQ(uart->notifyRestartOwed, 1);

      // The handle open across the sleep receives again.
      auto read = file->ReadAsync(5);
      modem->Push("hello");
      EXPECT_TRUE(WaitUntil([&] { return read->done(); }, 1000));
      if (!read->done()) read->Cancel();
      EXPECT_EQ(std::string(read->Wait().data.begin(), read->Wait().data.end()), "hello");
      file->Close();

      // The next open starts the notification loop, on a pipe reset first.
      ASSERT_EQ(sim::app::File::Open(m->ComPath(), &file), STATUS_SUCCESS);
      ExpectLoopsRunOnce(*m, false);
      EXPECT_EQ(uart->notifyPipeHalted, 0);
      modem->SetSerialState(0x0001);  // DCD
      EXPECT_TRUE(WaitUntil([&] { return (uart->modemStatus & MSR_DCD) != 0; }, 1000));
      file->Close();
      RemoveModem(m);
    });
  }
}

}  // namespace
