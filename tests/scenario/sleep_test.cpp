// The machine sleeps and wakes under a port at work: streams in both
// directions across S3 and S4 lose nothing and go on after S0 with the
// control lines back; a closed port opens after the wake; a sleep that
// another device refuses leaves the port as it was; an incoming call wakes
// the machine through wait-wake; the modem pulled out around a transition
// leaves nothing behind. Each under many seeds.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "../driver/power_fixture.h"
#include "../platform/toy_drivers.h"
#include "driver/driver.h"
#include "sim/app.h"
#include "sim/comm.h"
#include "usbsim/checkers.h"

namespace {

using namespace power_test;

constexpr uint64_t kToHost = 11;  // pattern seeds of the two streams
constexpr uint64_t kFromHost = 12;
constexpr size_t kStream = 48 * 1024;
constexpr size_t kPiece = 256;   // each write and read
constexpr size_t kBurst = 2048;  // what the modem sends at once: transfers take two frames

class Sleep : public SimTest {
 protected:
  void SetUp() override { options().tick_100ns = kMs; }
};

// Both directions at once on an open port: a writer thread sends pattern
// kFromHost, the modem sends pattern kToHost a burst every 2 ms, a
// reader thread checks what comes. `during` runs while both flow.
struct TwoStreams {
  std::shared_ptr<usbsim::ScriptedModem> modem;
  sim::app::File* file = nullptr;
  usbsim::PatternSource toHost{kToHost};
  usbsim::PatternSource fromHost{kFromHost};
  usbsim::StreamVerifier arrived{kToHost};
  size_t written = 0;  // bytes of completed writes
  bool failed = false;

  void Run(const std::function<void()>& during) {
    HANDLE writer = StartSystemThread([&] {
      while (written < kStream && !failed) {
        usbsim::Bytes piece = fromHost.Next(kPiece);
        sim::app::Result w = file->Write(piece.data(), ULONG(piece.size()));
        EXPECT_EQ(w.status, STATUS_SUCCESS);
        if (w.status != STATUS_SUCCESS || w.information != piece.size()) failed = true;
        written += w.information;
      }
    });
    HANDLE reader = StartSystemThread([&] {
      while (arrived.verified() < kStream && !failed) {
        sim::app::Result r = file->Read(ULONG(kPiece));
        if (r.status != STATUS_SUCCESS) {
          EXPECT_TRUE(failed) << sim::StatusName(r.status);
          failed = true;
        }
        arrived.Feed(r.data.data(), r.information);
      }
    });
    HANDLE pusher = StartSystemThread([&] {
      while (toHost.produced() < kStream) {
        modem->Push(toHost.Next(kBurst));
        SleepMs(2);
      }
    });
    WaitUntil([&] { return arrived.verified() >= kStream / 3; }, 5000);
    during();
    bool whole =
        WaitUntil([&] { return arrived.verified() >= kStream && written >= kStream; }, 20000);
    EXPECT_TRUE(whole) << "arrived " << arrived.verified() << ", written " << written;
    if (!whole) {
      // What never comes is not waited for.
      failed = true;
      file->CancelIo();
    }
    JoinSystemThread(pusher);
    JoinSystemThread(writer);
    JoinSystemThread(reader);
    EXPECT_TRUE(arrived.ok()) << arrived.Describe();
    // Every byte the application handed over reached the modem, in order.
    EXPECT_TRUE(WaitUntil([&] { return modem->received().size() >= kStream; }, 1000));
    usbsim::StreamVerifier sent(kFromHost);
    sent.Feed(modem->received());
    EXPECT_TRUE(sent.ok()) << sent.Describe();
    EXPECT_EQ(sent.verified(), kStream);
  }
};

struct SleepCase {
  const char* name;
  SYSTEM_POWER_STATE state;
  DEVICE_POWER_STATE device;  // what the bus's capabilities map it to
};
const SleepCase kSleeps[] = {
    {"S3", PowerSystemSleeping3, PowerDeviceD2},
    {"S4", PowerSystemHibernate, PowerDeviceD3},
};

TEST_F(Sleep, StreamsBothWaysCrossTheSleepWhole) {
  for (const SleepCase& c : kSleeps) {
    SCOPED_TRACE(c.name);
    ForEachSeed(6, [&] {
      auto modem = MakeModem<usbsim::ScriptedModem>();
      auto m = PlugModem(modem);
      std::unique_ptr<sim::app::File> file;
      ASSERT_EQ(sim::app::File::Open(m->ComPath(), &file), STATUS_SUCCESS);
      ASSERT_TRUE(sim::win32::EscapeCommFunction(file.get(), sim::win32::SETDTR));
      ASSERT_TRUE(sim::win32::EscapeCommFunction(file.get(), sim::win32::SETRTS));
      SleepMs(150);  // the receive loop runs
      const uint16_t lines = modem->control_lines();
      ASSERT_EQ(lines, usbsim::kDtr | usbsim::kRts);

      TwoStreams streams{modem, file.get()};
      streams.Run([&] {
        SleepSystem(c.state);
        EXPECT_EQ(PortState(*m), c.device);
        EXPECT_EQ(BusState(*m), c.device);
        EXPECT_EQ(Outstanding(m->usb, usbsim::kNotifyEndpoint), 0u);
        EXPECT_EQ(Outstanding(m->usb, usbsim::kBulkInEndpoint), 0u);
        SleepMs(200);
        WakeSystem();
        EXPECT_EQ(PortState(*m), PowerDeviceD0);
      });
      ExpectLoopsRunOnce(*m, true);
      // The device saw the lines drop and come back, and has them now.
      EXPECT_EQ(modem->control_lines(), lines);
      const std::vector<uint16_t>& states = modem->control_line_states();
      ASSERT_GE(states.size(), 2u);
      EXPECT_EQ(states[states.size() - 2], 0);
      EXPECT_EQ(states.back(), lines);
      file->Close();
      RemoveModem(m);
    });
  }
}

// Closed across the sleep: the notification loop is back after S0, so the
// port opens (a port whose loop had ended is refused as disconnected) and
// carries data.
TEST_F(Sleep, AClosedPortOpensAfterTheWake) {
  for (const SleepCase& c : kSleeps) {
    SCOPED_TRACE(c.name);
    ForEachSeed(4, [&] {
      auto modem = MakeModem<usbsim::LoopbackModem>();
      auto m = PlugModem(modem);
      SleepSystem(c.state);
      EXPECT_EQ(m->port()->virtualUart->notifyActive, 0);
      WakeSystem();
      ExpectLoopsRunOnce(*m, false);
      std::unique_ptr<sim::app::File> file;
      ASSERT_EQ(sim::app::File::Open(m->ComPath(), &file), STATUS_SUCCESS);
      auto read = file->ReadAsync(5);
      EXPECT_EQ(file->Write("hello").status, STATUS_SUCCESS);
      EXPECT_TRUE(WaitUntil([&] { return read->done(); }, 2000));
      if (!read->done()) read->Cancel();
      EXPECT_EQ(std::string(read->Wait().data.begin(), read->Wait().data.end()), "hello");
      file->Close();
      RemoveModem(m);
    });
  }
}

// Another device refuses the query: the transition is called off with
// set-power S0 while the port is still in D0. The power-up work that
// follows finds both loops running and starts neither again, the wait-wake
// asked for at the query is cancelled, and the device never sees the
// control lines drop (which would end a modem's call).
TEST_F(Sleep, ARefusedSleepLeavesThePortAsItWas) {
  ForEachSeed(8, [&] {
    toy::Machine other;
    other.Boot();
    other.PlugIn(1);  // started first, so asked last: after this port
    toy::State().query_power_answer = STATUS_UNSUCCESSFUL;
    auto modem = MakeModem<usbsim::LoopbackModem>("remote-wake");
    auto m = PlugModem(modem, WithDeviceValue("WakeOnRing", 1));
    std::unique_ptr<sim::app::File> file;
    ASSERT_EQ(sim::app::File::Open(m->ComPath(), &file), STATUS_SUCCESS);
    ASSERT_TRUE(sim::win32::EscapeCommFunction(file.get(), sim::win32::SETDTR));
    SleepMs(150);
    const size_t linesSent = modem->control_line_states().size();

    sim::PowerOutcome sleep = sim::PoSetSystemPower(PowerSystemSleeping3);
    EXPECT_EQ(sleep.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(sleep.reached, PowerSystemWorking);
    ASSERT_GE(sleep.steps.size(), 2u);
    EXPECT_EQ(sleep.steps[0].pdo, m->pdo);  // this port granted the query
    EXPECT_EQ(sleep.steps[0].status, STATUS_SUCCESS);
    SleepMs(10);

    ExpectLoopsRunOnce(*m, true);
    EXPECT_FALSE(m->usb->wait_wake_pending());
    EXPECT_EQ(m->port()->waitWakeRequested, 0);
    EXPECT_EQ(modem->control_line_states().size(), linesSent);
    EXPECT_EQ(PortState(*m), PowerDeviceD0);
    auto read = file->ReadAsync(4);
    EXPECT_EQ(file->Write("ping").status, STATUS_SUCCESS);
    EXPECT_TRUE(WaitUntil([&] { return read->done(); }, 1000));
    if (!read->done()) read->Cancel();
    const sim::app::Result& echoed = read->Wait();
    EXPECT_EQ(std::string(echoed.data.begin(), echoed.data.begin() + echoed.information), "ping");
    file->Close();
    RemoveModem(m);
  });
}

// "WakeOnRing" set, on a modem whose configuration offers remote wake-up:
// the sleep arms wait-wake, the call that comes in during S3 signals wake,
// the machine resumes by itself, and what the modem said while the machine
// slept is read after the wake. The device cannot wake the machine from
// hibernate: there the bus refuses the wait-wake. Without wake-up wanted
// nothing is armed. A call that wakes nothing waits for the machine's own
// wake.
TEST_F(Sleep, AnIncomingCallWakesTheMachineWhenWakeUpIsArmed) {
  struct Case {
    const char* name;
    SYSTEM_POWER_STATE state;
    uint32_t wakeOnRing;
    bool wakes;
  };
  const Case cases[] = {
      {"S3, WakeOnRing", PowerSystemSleeping3, 1, true},
      {"S4, WakeOnRing", PowerSystemHibernate, 1, false},
      {"S3 without WakeOnRing", PowerSystemSleeping3, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ForEachSeed(6, [&] {
      auto modem = MakeModem<usbsim::HayesModem>("remote-wake");
      auto m = PlugModem(modem, WithDeviceValue("WakeOnRing", c.wakeOnRing));
      std::unique_ptr<sim::app::File> file;
      ASSERT_EQ(sim::app::File::Open(m->ComPath(), &file), STATUS_SUCCESS);
      SleepMs(150);
      auto ring = file->ReadAsync(8);  // "\r\nRING\r\n"

      SleepSystem(c.state);
      EXPECT_EQ(m->usb->wait_wake_pending(), c.wakes);
      const ULONG woken = sim::PoWakeTransitions();
      SleepMs(500);
      EXPECT_EQ(sim::PoCurrentSystemPower(), c.state);
      modem->IncomingCall();
      EXPECT_EQ(WaitUntil([] { return sim::PoCurrentSystemPower() == PowerSystemWorking; }, 2000),
                c.wakes);
      EXPECT_EQ(sim::PoWakeTransitions(), woken + (c.wakes ? 1 : 0));
      if (!c.wakes) {
        EXPECT_FALSE(ring->done());
        WakeSystem();
      }
      EXPECT_TRUE(WaitUntil([&] { return ring->done(); }, 2000));
      if (!ring->done()) ring->Cancel();
      const sim::app::Result& r = ring->Wait();
      EXPECT_EQ(std::string(r.data.begin(), r.data.begin() + r.information), "\r\nRING\r\n");
      EXPECT_EQ(PortState(*m), PowerDeviceD0);
      ExpectLoopsRunOnce(*m, true);
      modem->RemoteHangUp();
      file->Close();
      RemoveModem(m);
    });
  }
}

// The call's wake signal and the machine's own wake race: the wait-wake
// request completes as the return to S0 cancels it. Exactly one of them
// finishes it, its count comes back, and the port works after the wake.
TEST_F(Sleep, AWakeSignalRacingTheWakeUp) {
  ForEachSeed(30, [&] {
    auto modem = MakeModem<usbsim::HayesModem>("remote-wake");
    auto m = PlugModem(modem, WithDeviceValue("WakeOnRing", 1));
    SleepSystem(PowerSystemSleeping3);
    ASSERT_TRUE(m->usb->wait_wake_pending());
    const int64_t ringAfter = int64_t(sim::World::Current()->Now() % 3);
    HANDLE ringer = StartSystemThread([&] {
      SleepMs(ringAfter);
      modem->IncomingCall();
    });
    sim::PoSetSystemPower(PowerSystemWorking);
    JoinSystemThread(ringer);
    EXPECT_TRUE(WaitUntil([] { return sim::PoCurrentSystemPower() == PowerSystemWorking; }, 100));
    SleepMs(50);
    EXPECT_FALSE(m->usb->wait_wake_pending());
    EXPECT_EQ(m->port()->waitWakeRequested, 0);
    EXPECT_EQ(PortState(*m), PowerDeviceD0);
    ExpectLoopsRunOnce(*m, false);
    EXPECT_EQ(m->port()->outstandingRequests, 2);  // the base and the notification loop
    modem->RemoteHangUp();
    RemoveModem(m);
  });
}

// The modem is pulled out around a transition, with the port open and a
// read waiting: while the machine sleeps, as it starts to wake, or while
// the power-up work runs. The read ends, the application's close lets the
// removal follow, and the driver leaves nothing behind.
TEST_F(Sleep, ThePortPulledOutAroundATransition) {
  struct Moment {
    const char* name;
    bool asleep;        // pulled out before the wake begins
    int64_t afterWake;  // else this many ms after it began
  };
  const Moment moments[] = {
      {"while asleep", true, 0},
      {"as the wake begins", false, 0},
      {"while the port resumes", false, 10},
      {"as the power-up work runs", false, 21},
  };
  for (const Moment& at : moments) {
    SCOPED_TRACE(at.name);
    ForEachSeed(10, [&] {
      auto modem = MakeModem<usbsim::HayesModem>("remote-wake");
      auto m = PlugModem(modem, WithDeviceValue("WakeOnRing", 1));
      std::unique_ptr<sim::app::File> file;
      ASSERT_EQ(sim::app::File::Open(m->ComPath(), &file), STATUS_SUCCESS);
      SleepMs(150);
      auto read = file->ReadAsync(16);
      SleepSystem(PowerSystemSleeping3);
      if (at.asleep) {
        PullOut(*m);
        sim::PnpFlush();
        EXPECT_EQ(m->node().state, sim::DeviceNodeState::SurpriseRemoved);
        sim::PoSetSystemPower(PowerSystemWorking);
      } else {
        HANDLE waker = StartSystemThread([] { sim::PoSetSystemPower(PowerSystemWorking); });
        SleepMs(at.afterWake);
        PullOut(*m);
        JoinSystemThread(waker);
        sim::PnpFlush();
      }
      EXPECT_TRUE(WaitUntil([&] { return read->done(); }, 1000));
      if (!read->done()) read->Cancel();
      EXPECT_NE(read->Wait().status, STATUS_SUCCESS);
      file->Close();
      file.reset();
      sim::PnpFlush();
      sim::PoFlush();
      EXPECT_EQ(m->node().state, sim::DeviceNodeState::Deleted);
      EXPECT_EQ(sim::PnpFindDriver(driver_test::kService), nullptr);
      m.reset();
      EXPECT_TRUE(sim::CurrentPool().ExpectNoBlocksWithTag(POOL_TAG));
    });
  }
}

}  // namespace
