// The wait on an event mask through the Win32 comm layer on a started port:
// every event a wait can see, each raised by the path that really raises it
// (the modem's data and notifications, the transmit ring, a write, the read
// buffer), the answers a new mask gives, the refusals, cancellation, and
// the races of a wait with its cancel, a mask change, a close and a
// surprise removal.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "engine_helpers.h"
#include "open_port_fixture.h"
#include "sim/comm.h"
#include "sim/pnp.h"

namespace {

using namespace open_port_test;
using namespace engine_test;
using namespace sim::win32;

class Wait : public EngineTest {};

// One event: the mask that selects it and what makes it happen.
struct EventCase {
  const char* name;
  DWORD event;
  std::function<void(StartedPort&, sim::app::File*)> raise;
  std::function<void(StartedPort&, sim::app::File*)> after;  // puts the port back, when needed
};

TEST_F(Wait, EachEventIsReportedToAWaitOnItsMask) {
  const std::string full(6000, 'f');
  const EventCase cases[] = {
      {"RXCHAR", EV_RXCHAR, [](StartedPort& p, sim::app::File*) { Scripted(p).Push("a"); }, {}},
      {"RXFLAG", EV_RXFLAG,
       [](StartedPort& p, sim::app::File* f) {
         DCB dcb{};
         dcb.DCBlength = sizeof dcb;
         ASSERT_TRUE(GetCommState(f, &dcb));
         dcb.EvtChar = '!';
         ASSERT_TRUE(SetCommState(f, &dcb));
         Scripted(p).Push("ab!");
       },
       {}},
      {"TXEMPTY", EV_TXEMPTY,
       [](StartedPort&, sim::app::File* f) { EXPECT_EQ(f->Write("sent").status, STATUS_SUCCESS); },
       {}},
      // The emulated CTS is the transmit ring's back-pressure: a modem that
      // takes nothing lets the ring fill past 80 %.
      {"CTS", EV_CTS,
       [&full](StartedPort& p, sim::app::File* f) {
         Scripted(p).SetAcceptingOut(false);
         f->WriteAsync(full.data(), ULONG(full.size()));
       },
       [](StartedPort& p, sim::app::File* f) {
         Scripted(p).SetAcceptingOut(true);
         EXPECT_TRUE(PurgeComm(f, PURGE_TXABORT | PURGE_TXCLEAR));
       }},
      {"DSR", EV_DSR,
       [](StartedPort& p, sim::app::File*) { Scripted(p).PushSerialState(usbsim::kTxCarrier); },
       {}},
      {"RLSD", EV_RLSD,
       [](StartedPort& p, sim::app::File*) { Scripted(p).PushSerialState(usbsim::kRxCarrier); },
       {}},
      {"RING", EV_RING,
       [](StartedPort& p, sim::app::File*) { Scripted(p).PushSerialState(usbsim::kRingSignal); },
       {}},
      {"ERR", EV_ERR,
       [](StartedPort& p, sim::app::File*) { Scripted(p).PushSerialState(usbsim::kFraming); }, {}},
      {"BREAK", EV_BREAK,
       [](StartedPort& p, sim::app::File*) { Scripted(p).PushSerialState(usbsim::kBreak); }, {}},
      // The read buffer (64 KiB) reaching 53,248 characters.
      {"RX80FULL", EV_RX80FULL,
       [](StartedPort& p, sim::app::File* f) {
         EXPECT_TRUE(PurgeComm(f, PURGE_RXCLEAR));
         Scripted(p).mutable_options().line_rate = 1'000'000;
         Scripted(p).Push(std::string(p.port->readBufferHighMark, 'r'));
       },
       [](StartedPort&, sim::app::File* f) { EXPECT_TRUE(PurgeComm(f, PURGE_RXCLEAR)); }},
  };
  WithOpenPort([&](StartedPort& p, sim::app::File* f) {
    for (const EventCase& c : cases) {
      SCOPED_TRACE(c.name);
      // What the last case left on the line comes in unrecorded.
      ASSERT_TRUE(SetCommMask(f, 0));
      SleepMs(20);
      ASSERT_TRUE(SetCommMask(f, c.event));
      OVERLAPPED ov;
      DWORD events;
      ArmWait(f, &events, &ov);
      c.raise(p, f);
      if (OverlappedEnds(f, &ov, 10000, c.name)) {
        EXPECT_EQ(events, c.event);
        EXPECT_EQ(ov.InternalHigh, sizeof(DWORD));
      }
      if (c.after) c.after(p, f);
      Scripted(p).PushSerialState(0);
    }
  });
}

// A new mask answers the armed wait with no events; recorded events it
// still selects go to the next wait at once, the others are dropped.
TEST_F(Wait, NewMaskAnswersTheArmedWaitAndKeepsTheEventsItSelects) {
  WithOpenPort([&](StartedPort& p, sim::app::File* f) {
    ASSERT_TRUE(SetCommMask(f, EV_RXCHAR | EV_DSR));
    OVERLAPPED ov;
    DWORD events;
    ArmWait(f, &events, &ov);
    ASSERT_TRUE(SetCommMask(f, EV_RXCHAR | EV_DSR | EV_RLSD));
    ASSERT_TRUE(OverlappedEnds(f, &ov, 10, "the armed wait"));
    EXPECT_EQ(events, 0u);
    EXPECT_EQ(ov.InternalHigh, sizeof(DWORD));

    // No wait armed: both events are recorded.
    Scripted(p).Push("a");
    Scripted(p).PushSerialState(usbsim::kTxCarrier);
    SleepMs(20);
    ASSERT_TRUE(SetCommMask(f, EV_RXCHAR | EV_RLSD));
    OVERLAPPED at_once;
    events = 0;
    sim::win32::BOOL done = WaitCommEvent(f, &events, &at_once);
    if (!done) {
      EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    }
    ASSERT_TRUE(OverlappedEnds(f, &at_once, 10, "the wait after the events"));
    EXPECT_EQ(events, DWORD(EV_RXCHAR));

    // The history is empty again: the next wait waits.
    OVERLAPPED next;
    ArmWait(f, &events, &next);
    SleepMs(20);
    EXPECT_FALSE(HasOverlappedIoCompleted(&next));
    Scripted(p).PushSerialState(usbsim::kTxCarrier | usbsim::kRxCarrier);
    ASSERT_TRUE(OverlappedEnds(f, &next, 100, "the next wait"));
    EXPECT_EQ(events, DWORD(EV_RLSD));
  });
}

// No mask, or a wait already outstanding: refused, and the armed wait
// stays armed. A cancelled wait leaves room for the next one.
TEST_F(Wait, RefusedWithoutAMaskOrBesideAnotherAndCancelledLeavesRoomForTheNext) {
  WithOpenPort([&](StartedPort& p, sim::app::File* f) {
    DWORD events = 0;
    ASSERT_TRUE(SetCommMask(f, 0));
    EXPECT_FALSE(WaitCommEvent(f, &events, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    ASSERT_TRUE(SetCommMask(f, EV_RXCHAR));
    OVERLAPPED first;
    DWORD firstEvents;
    ArmWait(f, &firstEvents, &first);
    OVERLAPPED second;
    DWORD secondEvents;
    EXPECT_FALSE(WaitCommEvent(f, &secondEvents, &second));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(HasOverlappedIoCompleted(&first));

    ASSERT_TRUE(CancelIoEx(f, &first));
    EXPECT_FALSE(OverlappedEnds(f, &first, 10, "the cancelled wait"));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    EXPECT_EQ(first.InternalHigh, 0u);

    ArmWait(f, &firstEvents, &first);
    Scripted(p).Push("x");
    ASSERT_TRUE(OverlappedEnds(f, &first, 100, "the wait after the cancelled one"));
    EXPECT_EQ(firstEvents, DWORD(EV_RXCHAR));
  });
}

// SERIAL_EV_TXEMPTY needs something sent after the wait was armed: a flush
// with nothing to send reports nothing; a write does, and so does the
// immediate character once it is out.
TEST_F(Wait, TransmitterEmptyOnlyAfterSomethingWasSentSinceTheWaitWasArmed) {
  WithOpenPort([&](StartedPort&, sim::app::File* f) {
    EXPECT_EQ(f->Write("before").status, STATUS_SUCCESS);
    // The write's transmitter-empty check runs right after its completion.
    SleepMs(1);
    ASSERT_TRUE(SetCommMask(f, EV_TXEMPTY));
    OVERLAPPED ov;
    DWORD events;
    ArmWait(f, &events, &ov);
    EXPECT_EQ(f->Flush().status, STATUS_SUCCESS);
    SleepMs(20);
    EXPECT_FALSE(HasOverlappedIoCompleted(&ov));
    EXPECT_EQ(f->Write("after").status, STATUS_SUCCESS);
    ASSERT_TRUE(OverlappedEnds(f, &ov, 100, "after a write"));
    EXPECT_EQ(events, DWORD(EV_TXEMPTY));

    ArmWait(f, &events, &ov);
    ASSERT_TRUE(TransmitCommChar(f, 'i'));
    ASSERT_TRUE(OverlappedEnds(f, &ov, 100, "after the immediate character"));
    EXPECT_EQ(events, DWORD(EV_TXEMPTY));
  });
}

// A wait racing its cancel while characters arrive: it completes once,
// cancelled with nothing, or with the character event; the next wait arms.
TEST_F(Wait, RacingItsCancelWhileEventsArriveCompletesOnce) {
  ForEachSeed(30, [&] {
    InOpenPort([&](StartedPort& p, sim::app::File* f) {
      for (ULONG round = 0; round < 4; ++round) {
        // The characters of the last round are in; none is recorded.
        for (int i = 0; i < 50 && p.port->readBufferCount < 3 * round; ++i) SleepMs(1);
        ASSERT_EQ(p.port->readBufferCount, 3 * round);
        ASSERT_TRUE(SetCommMask(f, 0));
        ASSERT_TRUE(SetCommMask(f, EV_RXCHAR));
        OVERLAPPED ov;
        DWORD events;
        ASSERT_TRUE(ArmWait(f, &events, &ov));
        Scripted(p).Push("abc");
        SleepMs(LONGLONG(round));
        CancelIoEx(f, &ov);
        if (!OverlappedMustEnd(f, &ov, 100, "the wait")) return;
        if (StatusOf(ov) == STATUS_CANCELLED) {
          EXPECT_EQ(ov.InternalHigh, 0u);
        } else {
          EXPECT_EQ(StatusOf(ov), STATUS_SUCCESS);
          EXPECT_EQ(ov.InternalHigh, sizeof(DWORD));
          EXPECT_EQ(events, DWORD(EV_RXCHAR));
        }
      }
    });
  });
}

// A wait racing a mask change from another thread while characters
// arrive: it completes once, with the character event or with nothing.
TEST_F(Wait, RacingAMaskChangeCompletesOnce) {
  ForEachSeed(30, [&] {
    InOpenPort([&](StartedPort& p, sim::app::File* f) {
      ASSERT_TRUE(SetCommMask(f, EV_RXCHAR));
      OVERLAPPED ov;
      DWORD events;
      ArmWait(f, &events, &ov);
      const ULONG mask = EV_RXCHAR | EV_DSR;
      Scripted(p).Push("abc");
      auto set = f->DeviceControlAsync(IOCTL_SERIAL_SET_WAIT_MASK, &mask, sizeof mask, 0);
      if (!MustEnd(set, 100, "the new mask")) return;
      EXPECT_EQ(set->result().status, STATUS_SUCCESS);
      if (!OverlappedEnds(f, &ov, 100, "the wait")) return;
      EXPECT_TRUE(events == 0 || events == DWORD(EV_RXCHAR)) << events;
      EXPECT_EQ(ov.InternalHigh, sizeof(DWORD));
    });
  });
}

// A new mask and a character at the same moment: the character's event
// goes to the armed wait or stays for the next one, never both, never
// neither.
TEST_F(Wait, NewMaskRacingAnEventReportsItOnce) {
  ForEachSeed(30, [&] {
    InOpenPort([&](StartedPort& p, sim::app::File* f) {
      ASSERT_TRUE(SetCommMask(f, EV_RXCHAR));
      OVERLAPPED old;
      DWORD oldEvents;
      ArmWait(f, &oldEvents, &old);
      const ULONG mask = EV_RXCHAR;
      Scripted(p).Push("z");
      SleepMs(1);  // the bulk IN transfer of the character is about to complete
      auto set = f->DeviceControlAsync(IOCTL_SERIAL_SET_WAIT_MASK, &mask, sizeof mask, 0);
      if (!MustEnd(set, 100, "the new mask")) return;
      if (!OverlappedEnds(f, &old, 100, "the old wait")) return;
      // The character has been through the service routine by now.
      for (int i = 0; i < 50 && p.port->readBufferCount == 0; ++i) SleepMs(1);
      ASSERT_EQ(p.port->readBufferCount, 1u);

      OVERLAPPED next;
      DWORD nextEvents = 0;
      WaitCommEvent(f, &nextEvents, &next);
      for (int i = 0; i < 20 && !HasOverlappedIoCompleted(&next); ++i) SleepMs(1);
      bool nextGotIt = HasOverlappedIoCompleted(&next);
      if (nextGotIt) {
        EXPECT_EQ(StatusOf(next), STATUS_SUCCESS);
        EXPECT_EQ(nextEvents, DWORD(EV_RXCHAR));
      } else {
        CancelIoEx(f, &next);
        OverlappedMustEnd(f, &next, 100, "the next wait");
      }
      const bool oldGotIt = (oldEvents & EV_RXCHAR) != 0;
      EXPECT_NE(oldGotIt, nextGotIt) << "reported " << (oldGotIt + nextGotIt) << " times";
    });
  });
}

// The last handle's cleanup, or the modem unplugged, while a wait is armed
// and characters arrive: the wait completes once and nothing is left.
TEST_F(Wait, RacingCleanupAndSurpriseRemovalCompletesOnce) {
  for (bool unplug : {false, true}) {
    SCOPED_TRACE(unplug ? "surprise removal" : "cleanup");
    ForEachSeed(30, [&] {
      InStartedPort(Modem(), [&](StartedPort& p) {
        std::unique_ptr<sim::app::File> file;
        ASSERT_EQ(p.Open(&file), STATUS_SUCCESS);
        SleepMs(100);
        ASSERT_TRUE(SetCommMask(file.get(), EV_RXCHAR));
        OVERLAPPED ov;
        DWORD events;
        ArmWait(file.get(), &events, &ov);
        Scripted(p).Push("abc");
        SleepMs(1);
        if (unplug) {
          p.bus->Unplug(p.usb);
          sim::PnpFlush();
        } else {
          EXPECT_EQ(file->Cleanup(), STATUS_SUCCESS);
        }
        if (!OverlappedMustEnd(file.get(), &ov, 100, "the wait")) return;
        NTSTATUS status = StatusOf(ov);
        EXPECT_TRUE(status == STATUS_CANCELLED || status == STATUS_SUCCESS) << status;
        EXPECT_EQ(p.port->currentWait, nullptr);
        file->Close();
        if (unplug) {
          sim::PnpFlush();
          EXPECT_EQ(p.usb->pdo(), nullptr) << "the removal did not come";
          p.device = nullptr;  // removed with the modem
        }
      });
    });
  }
}

}  // namespace
