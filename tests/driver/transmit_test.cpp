// The transmit thread of an open port: chunking and pacing, the idle tick,
// the emulated CTS driven by the ring's fill level, and a stop that meets
// a pending kick. Bytes are put into the transmit ring the way the
// interrupt-service routine does, through the transmit register.
#include <gtest/gtest.h>

#include <vector>

#include "open_port_fixture.h"
#include "sim/faults.h"

namespace {

using namespace open_port_test;

class Transmit : public OpenPortTest {
 protected:
  static int64_t Now() { return sim::World::Current()->Now(); }

  static void Queue(StartedPort& p, ULONG count, UCHAR first = 0) {
    std::vector<UCHAR> bytes(count);
    for (ULONG i = 0; i < count; ++i) bytes[i] = UCHAR(first + i);
    ASSERT_EQ(WriteTransmitRegister(p.port, bytes.data(), count), count);
  }

  // Every bulk OUT transfer is held by the bus for `ms` before it is done.
  static void SlowBulkOut(StartedPort& p, int64_t ms) {
    usbsim::Fault slow;
    slow.target = usbsim::Fault::Target::Pipe;
    slow.action = usbsim::Fault::Action::Delay;
    slow.endpoint = usbsim::kBulkOutEndpoint;
    slow.delay_100ns = ms * kMs;
    p.usb->AddFault(slow);
  }
};

// A transfer is at most one chunk: 768 bytes at full speed, and at high
// speed a whole number of 512-byte packets (so no transfer but the last of
// a burst leaves part of a packet's bus time unused). While at least 20 % of
// the ring stays filled the next chunk follows at once; the remainder below
// the low mark waits for the 3 ms tick.
TEST_F(Transmit, QueuedBytesLeaveInChunksThenAfterOnePacingTick) {
  struct Case {
    usbsim::Speed speed;
    ULONG ring;    // txRing size (SET_QUEUE_SIZE's OutSize), 0 for the default
    ULONG queued;
    std::vector<uint32_t> sizes;
    size_t paced;  // the first transfer that waits for the tick
  } cases[] = {
      {usbsim::Speed::Full, 0, 3000, {768, 768, 768, 696}, 3},
      {usbsim::Speed::High, 0, 3000, {3000}, 1},
      {usbsim::Speed::High, 0, 4096, {4096}, 1},
      {usbsim::Speed::High, 10000, 10000, {4096, 4096, 1808}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.speed == usbsim::Speed::High ? "high" : "full")
                                    << " speed, " << c.queued << " bytes");
    ResetWorld();
    usbsim::BusOptions instant;
    instant.instant = true;
    auto modem = Modem<usbsim::ScriptedModem>();
    modem->mutable_options().speed = c.speed;
    WithStartedPort(modem, [&](StartedPort& p) {
      std::unique_ptr<sim::app::File> file;
      ASSERT_EQ(p.Open(&file), STATUS_SUCCESS);
      if (c.ring != 0) {
        SERIAL_QUEUE_SIZE q{4096, c.ring};
        ASSERT_EQ(file->DeviceControl(IOCTL_SERIAL_SET_QUEUE_SIZE, &q, sizeof q, 0).status,
                  STATUS_SUCCESS);
      }
      SleepMs(10);

      Queue(p, c.queued);
      SleepMs(20);
      std::vector<usbsim::UrbRecord> out = TransfersOn(p.usb, usbsim::kBulkOutEndpoint);
      std::vector<uint32_t> sizes;
      for (const auto& r : out) sizes.push_back(r.asked);
      EXPECT_EQ(sizes, c.sizes);
      for (size_t i = 1; i < out.size() && i < c.sizes.size(); ++i) {
        int64_t pause = out[i].submitted - out[i - 1].submitted;
        if (i < c.paced) {
          EXPECT_EQ(pause, 0) << "transfer " << i;
        } else {
          EXPECT_GE(pause, 3 * kMs) << "transfer " << i;
          EXPECT_LE(pause, 4 * kMs) << "transfer " << i;
        }
      }

      std::vector<uint8_t> expected(c.queued);
      for (size_t i = 0; i < expected.size(); ++i) expected[i] = uint8_t(i);
      EXPECT_EQ(modem->received(), expected);
      EXPECT_EQ(p.TxQueued(), 0u);
      file->Close();
    }, instant);
  }
}

TEST_F(Transmit, IdlePortTicksAndSendsNothing) {
  auto modem = Modem<usbsim::ScriptedModem>();
  WithStartedPort(modem, [&](StartedPort& p) {
    std::unique_ptr<sim::app::File> file;
    ASSERT_EQ(p.Open(&file), STATUS_SUCCESS);
    SleepMs(50);
    EXPECT_TRUE(TransfersOn(p.usb, usbsim::kBulkOutEndpoint).empty());

    // Too few bytes to wake the thread at once: the next tick takes them.
    int64_t queued = Now();
    Queue(p, 10);
    SleepMs(10);
    std::vector<usbsim::UrbRecord> out = TransfersOn(p.usb, usbsim::kBulkOutEndpoint);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].asked, 10u);
    EXPECT_LE(out[0].submitted - queued, 4 * kMs);
    EXPECT_EQ(modem->received().size(), 10u);
    file->Close();
  });
}

TEST_F(Transmit, CtsDroppedAboveEightyPercentReturnsOnlyBelowTheLowMark) {
  auto modem = Modem<usbsim::ScriptedModem>();
  WithStartedPort(modem, [&](StartedPort& p) {
    std::unique_ptr<sim::app::File> file;
    ASSERT_EQ(p.Open(&file), STATUS_SUCCESS);
    SleepMs(10);
    ASSERT_TRUE(p.Cts());
    SlowBulkOut(p, 5);

    Queue(p, 4096);  // above 80 % of the 4096-byte ring
    EXPECT_FALSE(p.Cts());

    // Chunks leave every 5 ms: 3328, 2560, 1792, 1024 and then 256 bytes
    // remain. Only the last is below the low mark of 819 bytes.
    bool sawCtsBack = false;
    for (int ms = 0; ms < 60 && p.TxQueued() != 0; ++ms) {
      ULONG queued = p.TxQueued();
      bool cts = p.Cts();
      if (queued >= 819) {
        EXPECT_FALSE(cts) << queued << " bytes still queued";
      } else {
        EXPECT_TRUE(cts) << queued << " bytes still queued";
        sawCtsBack = sawCtsBack || cts;
      }
      SleepMs(1);
    }
    EXPECT_TRUE(sawCtsBack);
    SleepMs(20);
    EXPECT_EQ(modem->received().size(), 4096u);
    EXPECT_TRUE(p.Cts());
    file->Close();
  });
}

TEST_F(Transmit, StopWithAKickPendingEndsBothThreads) {
  auto modem = Modem<usbsim::ScriptedModem>();
  WithStartedPort(modem, [&](StartedPort& p) {
    std::unique_ptr<sim::app::File> file;
    ASSERT_EQ(p.Open(&file), STATUS_SUCCESS);
    SleepMs(10);
    SlowBulkOut(p, 20);

    Queue(p, 3000);
    SleepMs(1);                 // the first chunk is on the wire
    Queue(p, 500, 0x80);        // and another kick waits behind it
    StopUsbIo(p.port);

    // The transfer in flight was aborted, and at most one more chunk went
    // before the thread saw the stop.
    EXPECT_EQ(p.uart()->ioStopped, 1);
    EXPECT_EQ(p.uart()->txBusy, 0);
    std::vector<usbsim::UrbRecord> out = TransfersOn(p.usb, usbsim::kBulkOutEndpoint);
    EXPECT_GE(out.size(), 1u);
    EXPECT_LE(out.size(), 2u);
    for (const auto& r : out) EXPECT_GE(r.completed, 0) << "a bulk OUT transfer is still out";
    EXPECT_GE(p.TxQueued(), 3500u - 2 * 768u);
    EXPECT_EQ(p.uart()->rxIrpPending, 0);

    // Nothing runs any more: no chunk leaves later.
    SleepMs(50);
    EXPECT_EQ(TransfersOn(p.usb, usbsim::kBulkOutEndpoint).size(), out.size());
    file->Close();
    EXPECT_EQ(p.port->openCount, 0);
  });
}

// What the port reports as written reaches the modem, also when a bulk OUT
// transfer fails on the way: a halted pipe is reset and the chunk sent
// again, a failed transfer or a transfer whose URB could not be allocated
// is sent again after the pacing delay.
TEST_F(Transmit, WrittenBytesReachTheModemThroughTransferFailures) {
  enum class Trouble { Stall, Fail, NoMemory };
  struct Case {
    const char* name;
    Trouble trouble;
  };
  const Case cases[] = {
      {"stall halts the pipe", Trouble::Stall},
      {"transfer fails once", Trouble::Fail},
      {"no memory for the URBs", Trouble::NoMemory},
  };
  std::vector<uint8_t> data(3000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 13);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetWorld();
    auto modem = Modem<usbsim::ScriptedModem>();
    WithStartedPort(modem, [&](StartedPort& p) {
      std::unique_ptr<sim::app::File> file;
      ASSERT_EQ(p.Open(&file), STATUS_SUCCESS);
      SleepMs(10);
      if (c.trouble == Trouble::NoMemory) {
        sim::FaultOptions faults;
        faults.fail_allocation_sizes_bytes = {sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER)};
        sim::CurrentFaults().Configure(faults);
      } else {
        usbsim::Fault f;
        f.target = usbsim::Fault::Target::Pipe;
        f.action = c.trouble == Trouble::Stall ? usbsim::Fault::Action::Stall
                                               : usbsim::Fault::Action::Fail;
        f.endpoint = usbsim::kBulkOutEndpoint;
        f.shots = 1;
        p.usb->AddFault(f);
      }
      sim::app::Result w = file->Write(data.data(), (ULONG)data.size());
      EXPECT_EQ(w.status, STATUS_SUCCESS);
      EXPECT_EQ(w.information, data.size());
      SleepMs(20);
      sim::CurrentFaults().Configure(sim::FaultOptions{});
      SleepMs(50);
      EXPECT_EQ(modem->received(), data);
      EXPECT_EQ(p.TxQueued(), 0u);
      file->Close();
    });
  }
}

}  // namespace
