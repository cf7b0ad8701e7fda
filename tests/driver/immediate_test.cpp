// The immediate character (TransmitCommChar) and the XOFF counter on a
// started port: what goes out when under which hold, the time-outs, the
// share of charsQueuedToWrite, the counting and each way it ends, and the
// races of the immediate character with XOFF and a purge and of the XOFF
// counter with its time-out and the characters it counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>

#include "engine_helpers.h"
#include "open_port_fixture.h"
#include "sim/comm.h"

namespace {

using namespace open_port_test;
using namespace engine_test;
using namespace sim::win32;

constexpr char kXoff = 0x13;
constexpr char kXon = 0x11;

class Immediate : public EngineTest {
 protected:
  static sim::app::RequestPtr SendImmediate(sim::app::File* f, char c) {
    auto r = f->DeviceControlAsync(IOCTL_SERIAL_IMMEDIATE_CHAR, &c, 1, 0);
    r->WaitDispatched();
    return r;
  }
  static sim::app::RequestPtr StartXoffCounter(sim::app::File* f, ULONG timeoutMs, LONG counter) {
    SERIAL_XOFF_COUNTER x{timeoutMs, counter, UCHAR(kXoff)};
    auto r = f->DeviceControlAsync(IOCTL_SERIAL_XOFF_COUNTER, &x, sizeof x, 0);
    r->WaitDispatched();
    return r;
  }
  // Until the XOFF counter's character has gone and it counts.
  static bool Counting(StartedPort& p) {
    for (int i = 0; i < 100 && p.port->currentXoffCounter == nullptr; ++i) SleepMs(1);
    return p.port->currentXoffCounter != nullptr;
  }
  static void SetWriteTimeouts(sim::app::File* f, ULONG multiplier, ULONG constant) {
    COMMTIMEOUTS t{0, 0, 0, multiplier, constant};
    ASSERT_TRUE(SetCommTimeouts(f, &t));
  }
  // With the emulated CTS dropped for good: CTS output flow control on and
  // a modem that takes nothing while a write fills the transmit ring.
  static sim::app::RequestPtr HoldByCts(StartedPort& p, sim::app::File* f) {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    EXPECT_TRUE(GetCommState(f, &dcb));
    dcb.fOutxCtsFlow = TRUE;
    EXPECT_TRUE(SetCommState(f, &dcb));
    Scripted(p).SetAcceptingOut(false);
    static const std::string block(6000, 'w');
    auto write = f->WriteAsync(block.data(), ULONG(block.size()));
    for (int i = 0; i < 100 && (p.port->txHoldReasons & TX_HOLD_CTS) == 0; ++i) SleepMs(1);
    EXPECT_NE(p.port->txHoldReasons & TX_HOLD_CTS, 0u) << "CTS did not drop";
    return write;
  }
};

// Held by a received XOFF, the current write waits and the immediate
// character still goes out, ahead of the write's bytes; they follow when
// the hold ends, by a received XON or by the application's SET_XON (which
// must restart the idle transmitter itself: no other cause comes).
TEST_F(Immediate, GoesOutAheadOfAWriteThatXoffHolds) {
  struct Case {
    const char* name;
    std::function<void(StartedPort&, sim::app::File*)> release;
  };
  const Case cases[] = {
      {"received XON", [](StartedPort& p, sim::app::File*) { Scripted(p).Push(std::string(1, kXon)); }},
      {"SET_XON", [](StartedPort&, sim::app::File* f) {
         EXPECT_EQ(f->DeviceControl(IOCTL_SERIAL_SET_XON, nullptr, 0, 0).status, STATUS_SUCCESS);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WithOpenPort([&](StartedPort& p, sim::app::File* f) {
      DCB dcb{};
      dcb.DCBlength = sizeof dcb;
      ASSERT_TRUE(GetCommState(f, &dcb));
      dcb.fOutX = TRUE;
      ASSERT_TRUE(SetCommState(f, &dcb));
      Scripted(p).Push(std::string(1, kXoff));
      for (int i = 0; i < 50 && (p.port->txHoldReasons & TX_HOLD_XOFF) == 0; ++i) SleepMs(1);
      ASSERT_EQ(p.port->txHoldReasons, ULONG(TX_HOLD_XOFF));
      auto write = f->WriteAsync("held", 4);
      SleepMs(10);
      ASSERT_FALSE(write->done());

      auto immediate = SendImmediate(f, kXon);  // TransmitCommChar, bounded
      ASSERT_TRUE(MustEnd(immediate, 50, "the immediate character"));
      EXPECT_EQ(immediate->result().status, STATUS_SUCCESS);
      SleepMs(20);
      EXPECT_EQ(Scripted(p).received_text(), std::string(1, kXon));
      EXPECT_FALSE(write->done());
      c.release(p, f);
      ASSERT_TRUE(MustEnd(write, 100, "the held write"));
      EXPECT_EQ(write->result().status, STATUS_SUCCESS);
      SleepMs(20);
      EXPECT_EQ(Scripted(p).received_text(), std::string(1, kXon) + "held");
    });
  }
}

// Held by CTS flow control the character waits: with write time-outs for
// one character's time, then STATUS_TIMEOUT; without them it waits until
// CTS comes back, and goes out before the rest of the write. While it waits
// it counts in the output queue, and a second one is refused.
TEST_F(Immediate, WaitsForCtsWithItsOneCharacterTimeout) {
  WithOpenPort([&](StartedPort& p, sim::app::File* f) {
    SetWriteTimeouts(f, 20, 30);  // 50 ms for one character
    auto write = HoldByCts(p, f);
    auto timed = SendImmediate(f, 't');
    SleepMs(45);
    EXPECT_FALSE(timed->done());
    ASSERT_TRUE(MustEnd(timed, 20, "the timed immediate character"));
    EXPECT_EQ(timed->result().status, STATUS_TIMEOUT);

    SetWriteTimeouts(f, 0, 0);
    DWORD errors;
    COMSTAT before{};
    ASSERT_TRUE(ClearCommError(f, &errors, &before));
    auto waiting = SendImmediate(f, '!');
    COMSTAT during{};
    ASSERT_TRUE(ClearCommError(f, &errors, &during));
    EXPECT_EQ(during.cbOutQue, before.cbOutQue + 1);
    EXPECT_TRUE(during.fTxim);
    EXPECT_FALSE(TransmitCommChar(f, '?'));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    SleepMs(1000);
    EXPECT_FALSE(waiting->done()) << "no time-out without write time-outs";

    Scripted(p).SetAcceptingOut(true);
    ASSERT_TRUE(MustEnd(waiting, 200, "the immediate character"));
    EXPECT_EQ(waiting->result().status, STATUS_SUCCESS);
    ASSERT_TRUE(MustEnd(write, 200, "the write"));
    COMSTAT after{};
    ASSERT_TRUE(ClearCommError(f, &errors, &after));
    EXPECT_EQ(after.cbOutQue, 0u);
    EXPECT_FALSE(after.fTxim);
    SleepMs(50);
    std::string sent = Scripted(p).received_text();
    EXPECT_EQ(sent.size(), 6001u);
    EXPECT_EQ(sent.find('t'), std::string::npos) << "the timed-out character was sent";
    EXPECT_NE(sent.find('!'), std::string::npos);
  });
}

// A transmit ring that a modem taking nothing has filled: the character
// waits for room instead of being lost, and goes out once there is.
TEST_F(Immediate, WaitsForRoomInAFullTransmitRing) {
  WithOpenPort([&](StartedPort& p, sim::app::File* f) {
    Scripted(p).SetAcceptingOut(false);
    // The transmit thread first takes a few bytes into a transfer the modem
    // does not accept, so that it takes no chunk out of the ring the next
    // write fills (the ring is refilled only once it drains below its low
    // mark, and would keep that chunk's room free).
    ASSERT_EQ(f->Write("head", 4).status, STATUS_SUCCESS);
    for (int i = 0; i < 100 && !(p.uart()->txBusy && p.TxQueued() == 0); ++i) SleepMs(1);
    ASSERT_TRUE(p.uart()->txBusy && p.TxQueued() == 0) << "no transfer in flight";
    const std::string block(6000, 'w');
    auto write = f->WriteAsync(block.data(), ULONG(block.size()));
    for (int i = 0; i < 100 && p.TxQueued() < p.uart()->txRing.size; ++i) SleepMs(1);
    ASSERT_EQ(p.TxQueued(), p.uart()->txRing.size) << "the transmit ring did not fill";
    auto immediate = SendImmediate(f, '!');
    SleepMs(20);
    EXPECT_FALSE(immediate->done());
    Scripted(p).SetAcceptingOut(true);
    ASSERT_TRUE(MustEnd(immediate, 200, "the immediate character"));
    EXPECT_EQ(immediate->result().status, STATUS_SUCCESS);
    ASSERT_TRUE(MustEnd(write, 200, "the write"));
    SleepMs(50);
    std::string sent = Scripted(p).received_text();
    EXPECT_EQ(sent.size(), 4 + block.size() + 1);
    EXPECT_NE(sent.find('!'), std::string::npos) << "the immediate character was lost";
  });
}

// The XOFF counter sends its XOFF character, then counts: `Counter`
// characters complete it, fewer within `Timeout` time it out; either way
// with Information 0.
TEST_F(Immediate, XoffCounterCountsAfterItsCharacterAndTimesOut) {
  WithOpenPort([&](StartedPort& p, sim::app::File* f) {
    auto counter = StartXoffCounter(f, 1000, 3);
    ASSERT_TRUE(Counting(p));
    SleepMs(10);  // the transmit thread's pace
    EXPECT_EQ(Scripted(p).received_text(), std::string(1, kXoff));
    // A flush behind it is not held by the counting.
    EXPECT_EQ(f->Flush().status, STATUS_SUCCESS);
    Scripted(p).Push("ab");
    SleepMs(20);
    EXPECT_FALSE(counter->done());
    Scripted(p).Push("c");
    ASSERT_TRUE(MustEnd(counter, 50, "the counter"));
    EXPECT_EQ(counter->result().status, STATUS_SUCCESS);
    EXPECT_EQ(counter->result().information, 0u);

    counter = StartXoffCounter(f, 1000, 3);
    ASSERT_TRUE(Counting(p));
    Scripted(p).Push("de");
    SleepMs(900);
    EXPECT_FALSE(counter->done());
    ASSERT_TRUE(MustEnd(counter, 200, "the counter"));
    EXPECT_EQ(counter->result().status, STATUS_SERIAL_COUNTER_TIMEOUT);
    EXPECT_EQ(counter->result().information, 0u);
  });
}

// Without a time-out the counter waits for its characters; a write, a
// transmit purge or a cancel ends it instead. A write ends it before the
// write's own bytes go out.
TEST_F(Immediate, XoffCounterWithoutTimeoutEndsByAWriteAPurgeOrCancel) {
  struct Case {
    const char* name;
    std::function<void(sim::app::File*)> end;
    NTSTATUS status;
  };
  const Case cases[] = {
      {"write", [](sim::app::File* f) { EXPECT_EQ(f->Write("more").status, STATUS_SUCCESS); },
       STATUS_SERIAL_MORE_WRITES},
      {"purge", [](sim::app::File* f) { EXPECT_TRUE(PurgeComm(f, PURGE_TXABORT)); },
       STATUS_CANCELLED},
      {"cancel", [](sim::app::File* f) { f->CancelIo(); }, STATUS_CANCELLED},
  };
  WithOpenPort([&](StartedPort& p, sim::app::File* f) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Scripted(p).ClearReceived();
      auto counter = StartXoffCounter(f, 0, 2);
      ASSERT_TRUE(Counting(p));
      SleepMs(2000);
      EXPECT_FALSE(counter->done()) << "a counter without a time-out timed out";
      c.end(f);
      ASSERT_TRUE(MustEnd(counter, 50, "the counter"));
      EXPECT_EQ(counter->result().status, c.status);
      EXPECT_EQ(counter->result().information, 0u);
      EXPECT_EQ(p.port->currentXoffCounter, nullptr);
    }
    SleepMs(20);
    EXPECT_EQ(Scripted(p).received_text(), std::string(1, kXoff));  // the last case's
  });
}

// An immediate character (the XON that ends the other side's hold) sent as
// an XOFF arrives and a purge aborts the current write: each request
// completes once, and the port works afterwards.
TEST_F(Immediate, RacingXoffAndAPurge) {
  ForEachSeed(40, [&] {
    InOpenPort([&](StartedPort& p, sim::app::File* f) {
      DCB dcb{};
      dcb.DCBlength = sizeof dcb;
      ASSERT_TRUE(GetCommState(f, &dcb));
      dcb.fOutX = TRUE;
      ASSERT_TRUE(SetCommState(f, &dcb));
      const std::string block(3000, 'w');
      auto write = f->WriteAsync(block.data(), ULONG(block.size()));
      write->WaitDispatched();  // the purge is for this write
      Scripted(p).Push(std::string(1, kXoff));
      SleepMs(LONGLONG(seed() % 3));
      auto immediate = f->DeviceControlAsync(IOCTL_SERIAL_IMMEDIATE_CHAR, &kXon, 1, 0);
      ULONG mask = PURGE_TXABORT;
      auto purge = f->DeviceControlAsync(IOCTL_SERIAL_PURGE, &mask, sizeof mask, 0);
      if (!MustReturn(purge, 100, "the purge")) return;
      if (!MustEnd(immediate, 100, "the immediate character")) return;
      EXPECT_EQ(immediate->result().status, STATUS_SUCCESS);
      if (!MustEnd(write, 100, "the write")) return;
      NTSTATUS status = write->result().status;
      EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_CANCELLED) << status;
      Scripted(p).Push(std::string(1, kXon));
      SleepMs(50);
      Scripted(p).ClearReceived();
      EXPECT_EQ(f->Write("next").status, STATUS_SUCCESS);
      SleepMs(20);
      EXPECT_EQ(Scripted(p).received_text(), "next");
      EXPECT_EQ(p.port->charsQueuedToWrite, 0u);
    });
  });
}

// An immediate character that waits behind CTS while a transmit purge
// aborts the write that filled the ring: the purge empties the ring, which
// raises CTS again, and the character goes out while the aborted write is
// still being finished. It reaches the modem once, whichever comes first.
TEST_F(Immediate, WaitingBehindCtsSurvivesATransmitPurge) {
  ForEachSeed(40, [&] {
    InOpenPort([&](StartedPort& p, sim::app::File* f) {
      auto write = HoldByCts(p, f);
      auto immediate = SendImmediate(f, '!');
      SleepMs(LONGLONG(seed() % 3));
      EXPECT_FALSE(immediate->done());
      Scripted(p).ClearReceived();
      ULONG mask = PURGE_TXABORT;
      auto purge = f->DeviceControlAsync(IOCTL_SERIAL_PURGE, &mask, sizeof mask, 0);
      Scripted(p).SetAcceptingOut(true);
      if (!MustReturn(purge, 100, "the purge")) return;
      if (!MustEnd(write, 100, "the write")) return;
      EXPECT_EQ(write->result().status, STATUS_CANCELLED);
      if (!MustEnd(immediate, 100, "the immediate character")) return;
      EXPECT_EQ(immediate->result().status, STATUS_SUCCESS);
      SleepMs(20);
      std::string sent = Scripted(p).received_text();
      EXPECT_EQ(std::count(sent.begin(), sent.end(), '!'), 1) << "sent after the purge: " << sent.size()
                                                              << " bytes";
      EXPECT_EQ(p.port->charsQueuedToWrite, 0u);
    });
  });
}

// The counter's last character arrives as its time-out fires: it completes
// once, counted or timed out, with Information 0.
TEST_F(Immediate, XoffCounterRacingItsTimeoutAndACharacter) {
  ForEachSeed(40, [&] {
    InOpenPort([&](StartedPort& p, sim::app::File* f) {
      auto counter = StartXoffCounter(f, 20, 1);
      if (!Counting(p)) return;
      SleepMs(LONGLONG(17 + seed() % 5));
      Scripted(p).Push(std::string(1, kXon));
      if (!MustEnd(counter, 100, "the counter")) return;
      NTSTATUS status = counter->result().status;
      EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_SERIAL_COUNTER_TIMEOUT) << status;
      EXPECT_EQ(counter->result().information, 0u);
      EXPECT_EQ(p.port->currentXoffCounter, nullptr);
    });
  });
}

}  // namespace
