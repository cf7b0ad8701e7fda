// Purges through the Win32 comm layer on a started port: the receive side
// (reads aborted, the read buffer emptied and the sender released), the
// transmit side (writes aborted with the bulk OUT transfer in flight, the
// transmit ring emptied), a write held by flow control or by a modem that
// takes nothing, and the races of a purge with writes in flight.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "control_helpers.h"
#include "engine_helpers.h"
#include "open_port_fixture.h"
#include "sim/comm.h"

namespace {

using namespace open_port_test;
using namespace engine_test;
using namespace sim::win32;
using control_test::Of;

class Purge : public EngineTest {
 protected:
  // A purge that must be done within `ms`: completed, and its dispatch
  // routine returned (PurgeComm returns then). A purge that is not is left
  // to whatever lets it go later, so that the test can go on and end.
  static bool PurgeEnds(sim::app::File* f, ULONG mask, int ms = 100) {
    auto purge = f->DeviceControlAsync(IOCTL_SERIAL_PURGE, &mask, sizeof mask, 0);
    if (!MustReturn(purge, ms, "the purge")) return false;
    EXPECT_EQ(purge->result().status, STATUS_SUCCESS);
    return true;
  }

  static ULONG Queued(StartedPort& p) {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    ULONG n = p.port->charsQueuedToWrite;
    IoReleaseCancelSpinLock(irql);
    return n;
  }
};

// Reads: the current one and those queued behind it end cancelled; the
// read buffer empties, and a sender that the full buffer had stopped (RTS
// dropped) may send again.
TEST_F(Purge, ReceiveSideAbortsReadsEmptiesTheBufferAndReleasesTheSender) {
  WithOpenPort([&](StartedPort& p, sim::app::File* f) {
    auto current = f->ReadAsync(10);
    SleepMs(1);
    auto queued = f->ReadAsync(10);
    SleepMs(1);
    ASSERT_TRUE(PurgeComm(f, PURGE_RXABORT));
    for (const auto& r : {current, queued}) {
      ASSERT_TRUE(MustEnd(r, 10, "a read"));
      EXPECT_EQ(r->result().status, STATUS_CANCELLED);
      EXPECT_EQ(r->result().information, 0u);
    }

    Scripted(p).Push("buffered");
    SleepMs(20);
    ASSERT_EQ(p.port->readBufferCount, 8u);
    ASSERT_TRUE(PurgeComm(f, PURGE_RXCLEAR));
    COMMTIMEOUTS at_once{MAXULONG, 0, 0, 0, 0};
    ASSERT_TRUE(SetCommTimeouts(f, &at_once));
    EXPECT_EQ(f->Read(8).information, 0u);

    // The buffer at its XOFF threshold drops RTS (the default handshake).
    Scripted(p).mutable_options().line_rate = 1'000'000;
    Scripted(p).Push(std::string(p.port->readBufferSize - p.port->handflow.XoffLimit, 'r'));
    for (int i = 0; i < 200 && (Scripted(p).control_lines() & usbsim::kRts); ++i) SleepMs(1);
    ASSERT_EQ(Scripted(p).control_lines() & usbsim::kRts, 0) << "the full buffer left RTS up";
    ASSERT_TRUE(PurgeComm(f, PURGE_RXCLEAR));
    EXPECT_NE(Scripted(p).control_lines() & usbsim::kRts, 0) << "the purge left the sender stopped";
    EXPECT_EQ(p.port->rxHoldReasons, 0u);
  });
}

// A long write into a modem that takes nothing: the transmit ring fills, a
// bulk OUT transfer waits with the modem, and the write waits for room.
// PURGE_TXABORT cancels the queued writes and the current one before it
// returns and aborts the transfer; nothing of the writes reaches the modem
// afterwards, and the next write goes out whole.
TEST_F(Purge, TransmitAbortEndsTheWritesOfAModemThatTakesNothing) {
  WithOpenPort([&](StartedPort& p, sim::app::File* f) {
    Scripted(p).SetAcceptingOut(false);
    const std::string block(10000, 'w');
    auto current = f->WriteAsync(block.data(), ULONG(block.size()));
    SleepMs(20);
    auto queued = f->WriteAsync("queued", 6);
    auto flush = f->FlushAsync();
    SleepMs(20);
    ASSERT_FALSE(current->done());
    ASSERT_NE(p.uart()->txBusy, 0) << "no bulk OUT transfer in flight";

    EXPECT_TRUE(PurgeEnds(f, PURGE_TXABORT));
    for (const auto& r : {current, queued, flush}) {
      EXPECT_TRUE(r->done()) << "a write-queue request outlived the purge";
      EXPECT_EQ(r->result().status, STATUS_CANCELLED);
      EXPECT_EQ(r->result().information, 0u);
    }
    EXPECT_EQ(Queued(p), 0u);
    EXPECT_EQ(p.TxQueued(), 0u);
    EXPECT_TRUE(p.Cts());
    bool aborted = false;
    for (const usbsim::UrbRecord& r : TransfersOn(p.usb, usbsim::kBulkOutEndpoint))
      aborted |= r.usbd_status == USBD_STATUS_CANCELED;
    EXPECT_TRUE(aborted) << "the bulk OUT transfer in flight was not aborted";

    Scripted(p).SetAcceptingOut(true);
    SleepMs(50);
    EXPECT_EQ(Scripted(p).received_text(), "");
    EXPECT_EQ(f->Write("next").status, STATUS_SUCCESS);
    SleepMs(20);
    EXPECT_EQ(Scripted(p).received_text(), "next");
  });
}

// A write held by flow control: the transmit path does not run for it, yet
// the purge returns, the write ends cancelled, and when the hold goes away
// none of its bytes reach the modem.
TEST_F(Purge, TransmitAbortEndsAHeldWrite) {
  struct Hold {
    const char* name;
    std::function<void(StartedPort&, sim::app::File*)> set, release;
  };
  auto handflow = [](sim::app::File* f, ULONG handshake) {
    auto got = f->DeviceControl(IOCTL_SERIAL_GET_HANDFLOW, nullptr, 0, sizeof(SERIAL_HANDFLOW));
    ASSERT_EQ(got.status, STATUS_SUCCESS);
    SERIAL_HANDFLOW h = control_test::As<SERIAL_HANDFLOW>(got);
    h.ControlHandShake = (h.ControlHandShake & ~SERIAL_OUT_HANDSHAKEMASK) | handshake;
    ASSERT_EQ(f->DeviceControl(IOCTL_SERIAL_SET_HANDFLOW, &h, sizeof h, 0).status, STATUS_SUCCESS);
  };
  const Hold holds[] = {
      {"XOFF", [](StartedPort&, sim::app::File* f) { ASSERT_TRUE(EscapeCommFunction(f, SETXOFF)); },
       [](StartedPort&, sim::app::File* f) { ASSERT_TRUE(EscapeCommFunction(f, SETXON)); }},
      {"break", [](StartedPort&, sim::app::File* f) { ASSERT_TRUE(SetCommBreak(f)); },
       [](StartedPort&, sim::app::File* f) { ASSERT_TRUE(ClearCommBreak(f)); }},
      {"DSR",
       [&](StartedPort&, sim::app::File* f) { handflow(f, SERIAL_DSR_HANDSHAKE); },
       [](StartedPort& p, sim::app::File*) {
         Scripted(p).PushSerialState(usbsim::kTxCarrier | usbsim::kRxCarrier);
       }},
      {"DCD",
       [&](StartedPort&, sim::app::File* f) { handflow(f, SERIAL_DCD_HANDSHAKE); },
       [](StartedPort& p, sim::app::File*) {
         Scripted(p).PushSerialState(usbsim::kTxCarrier | usbsim::kRxCarrier);
       }},
  };
  for (const Hold& hold : holds) {
    SCOPED_TRACE(hold.name);
    ResetWorld();
    WithOpenPort([&](StartedPort& p, sim::app::File* f) {
      hold.set(p, f);
      auto write = f->WriteAsync("held back", 9);
      SleepMs(20);
      ASSERT_FALSE(write->done());
      EXPECT_TRUE(PurgeEnds(f, PURGE_TXABORT));
      EXPECT_TRUE(write->done());
      EXPECT_EQ(write->result().status, STATUS_CANCELLED);
      EXPECT_EQ(write->result().information, 0u);
      EXPECT_EQ(Queued(p), 0u);
      hold.release(p, f);
      SleepMs(50);
      EXPECT_EQ(Scripted(p).received_text(), "");
      EXPECT_EQ(f->Write("after").status, STATUS_SUCCESS);
      SleepMs(20);
      EXPECT_EQ(Scripted(p).received_text(), "after");
    });
  }
}

// The handle closed and the modem pulled out as soon as a purge that
// aborted a held write has completed, while its thread may still wait for
// that write: the port is not deleted under that thread, and the purge
// returns.
TEST_F(Purge, CompletedPurgeRacingTheCloseAndTheRemoval) {
  ForEachSeed(60, [&] {
    InStartedPort(Modem(), [&](StartedPort& p) {
      std::unique_ptr<sim::app::File> file;
      ASSERT_EQ(p.Open(&file), STATUS_SUCCESS);
      SleepMs(100);
      ASSERT_TRUE(EscapeCommFunction(file.get(), SETXOFF));
      auto write = file->WriteAsync("held back", 9);
      write->WaitDispatched();
      ULONG mask = PURGE_TXABORT;
      auto purge = file->DeviceControlAsync(IOCTL_SERIAL_PURGE, &mask, sizeof mask, 0);
      if (!MustEnd(purge, 100, "the purge")) return;
      file->Close();
      p.bus->Unplug(p.usb);
      sim::PnpFlush();
      EXPECT_EQ(p.usb->pdo(), nullptr) << "the removal did not come";
      p.device = nullptr;  // removed with the modem
      EXPECT_TRUE(MustReturn(purge, 100, "the purge's thread"));
      EXPECT_EQ(write->result().status, STATUS_CANCELLED);
    });
  });
}

// No write in progress: the purge waits for nothing, a counting XOFF
// counter ends cancelled, and an immediate character waiting behind a
// break is not touched; PURGE_TXCLEAR alone empties the ring and cancels
// no write.
TEST_F(Purge, TransmitSideWithoutACurrentWrite) {
  WithOpenPort([&](StartedPort& p, sim::app::File* f) {
    SERIAL_XOFF_COUNTER counting{0, 5, 0x13};  // no time-out
    auto counter =
        f->DeviceControlAsync(IOCTL_SERIAL_XOFF_COUNTER, &counting, sizeof counting, 0);
    for (int i = 0; i < 50 && p.port->currentXoffCounter == nullptr; ++i) SleepMs(1);
    ASSERT_NE(p.port->currentXoffCounter, nullptr);
    // The immediate character waits behind a break.
    ASSERT_TRUE(SetCommBreak(f));
    auto immediate = f->DeviceControlAsync(IOCTL_SERIAL_IMMEDIATE_CHAR, "!", 1, 0);
    SleepMs(5);
    ASSERT_TRUE(PurgeEnds(f, PURGE_TXABORT));
    ASSERT_TRUE(MustEnd(counter, 10, "the XOFF counter"));
    EXPECT_EQ(counter->result().status, STATUS_CANCELLED);
    EXPECT_FALSE(immediate->done());
    ASSERT_TRUE(ClearCommBreak(f));
    ASSERT_TRUE(MustEnd(immediate, 50, "the immediate character"));
    EXPECT_EQ(immediate->result().status, STATUS_SUCCESS);
    SleepMs(20);
    EXPECT_EQ(Scripted(p).received_text(), "\x13!");

    // Bytes in the ring stay out of the modem; the write that put them
    // there is not cancelled.
    Scripted(p).ClearReceived();
    Scripted(p).SetAcceptingOut(false);
    const std::string block(2000, 'c');
    auto write = f->WriteAsync(block.data(), ULONG(block.size()));
    ASSERT_TRUE(MustEnd(write, 100, "the write into the ring"));
    EXPECT_EQ(write->result().status, STATUS_SUCCESS);
    SleepMs(20);  // the transmit thread has taken its chunk and waits with it
    ULONG inFlight = ULONG(block.size()) - p.TxQueued();
    ASSERT_TRUE(PurgeEnds(f, PURGE_TXCLEAR));
    EXPECT_EQ(p.TxQueued(), 0u);
    Scripted(p).SetAcceptingOut(true);
    SleepMs(50);
    EXPECT_EQ(Scripted(p).received().size(), inFlight);  // the bulk OUT transfer in flight only
  });
}

// All four actions at once, with a read waiting, characters buffered and a
// held write: everything pending ends cancelled and both sides are empty.
TEST_F(Purge, AllFourActionsAtOnce) {
  WithOpenPort([&](StartedPort& p, sim::app::File* f) {
    Scripted(p).Push("old data");
    SleepMs(20);
    auto read = f->ReadAsync(100);
    ASSERT_TRUE(EscapeCommFunction(f, SETXOFF));
    auto write = f->WriteAsync("held", 4);
    SleepMs(5);
    ASSERT_TRUE(PurgeEnds(f, PURGE_RXABORT | PURGE_RXCLEAR | PURGE_TXABORT | PURGE_TXCLEAR));
    for (const auto& r : {read, write}) {
      ASSERT_TRUE(r->done());
      EXPECT_EQ(r->result().status, STATUS_CANCELLED);
    }
    EXPECT_EQ(p.port->readBufferCount, 0u);
    EXPECT_EQ(p.TxQueued(), 0u);
    EXPECT_EQ(Queued(p), 0u);
  });
}

// A purge while a write goes out block by block over bulk OUT transfers
// that the bus delays: each request completes once, the purge returns, and
// the port sends the next write whole.
TEST_F(Purge, RacingAWriteInTheMiddleOfABulkOutTransfer) {
  ForEachSeed(40, [&] {
    InOpenPort([&](StartedPort& p, sim::app::File* f) {
      usbsim::Fault slow;
      slow.endpoint = usbsim::kBulkOutEndpoint;
      slow.action = usbsim::Fault::Action::Delay;
      slow.delay_100ns = 2 * kMs;
      p.usb->AddFault(slow);
      const std::string block(3000, 'b');
      auto write = f->WriteAsync(block.data(), ULONG(block.size()));
      write->WaitDispatched();
      auto behind = f->WriteAsync("behind", 6);
      behind->WaitDispatched();
      SleepMs(LONGLONG(seed() % 7));
      ULONG mask = PURGE_TXABORT | (seed() % 2 ? PURGE_TXCLEAR : 0);
      if (!PurgeEnds(f, mask)) return;
      for (const auto& r : {write, behind}) {
        if (!MustEnd(r, 10, "a write")) return;
        NTSTATUS status = r->result().status;
        EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_CANCELLED) << status;
      }
      EXPECT_EQ(Queued(p), 0u);
      p.usb->ClearFaults();
      SleepMs(50);
      Scripted(p).ClearReceived();
      EXPECT_EQ(f->Write("next").status, STATUS_SUCCESS);
      SleepMs(20);
      EXPECT_EQ(Scripted(p).received_text(), "next");
    });
  });
}

// The current write cancelled while a block of it is on its way into the
// transmit ring, the write behind it handed over at once, and a purge
// aborting that one: the block must not end the new write in the old
// one's name, or both the new write and the purge wait for good.
TEST_F(Purge, RacingACancelThatReplacesTheWriteInTheMiddleOfABlock) {
  ForEachSeed(40, [&] {
    InOpenPort([&](StartedPort& p, sim::app::File* f) {
      const std::string block(2000, 'x');
      auto first = f->WriteAsync(block.data(), ULONG(block.size()));
      first->WaitDispatched();
      auto second = f->WriteAsync(block.data(), ULONG(block.size()));
      second->WaitDispatched();
      SleepMs(LONGLONG(seed() % 3));
      first->Cancel();
      ULONG mask = PURGE_TXABORT;
      auto purge = f->DeviceControlAsync(IOCTL_SERIAL_PURGE, &mask, sizeof mask, 0);
      if (!MustReturn(purge, 100, "the purge")) return;
      for (const auto& r : {first, second}) {
        if (!MustEnd(r, 10, "a write")) return;
        NTSTATUS status = r->result().status;
        EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_CANCELLED) << status;
      }
      EXPECT_EQ(p.port->currentWrite, nullptr);
      EXPECT_EQ(Queued(p), 0u);
    });
  });
}

}  // namespace
