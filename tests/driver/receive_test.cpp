// The bulk receive loop of an open port: the size of each transfer from
// the room left in the receive ring, zero-length and failed transfers, the
// restart after an abort, and the pause under the RTS receive hold.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "open_port_fixture.h"

namespace {

using namespace open_port_test;

class Receive : public OpenPortTest {
 protected:
  static int64_t Now() { return sim::World::Current()->Now(); }

  static std::vector<usbsim::UrbRecord> BulkInSince(StartedPort& p, int64_t since) {
    std::vector<usbsim::UrbRecord> out;
    for (const auto& r : TransfersOn(p.usb, usbsim::kBulkInEndpoint))
      if (r.submitted >= since) out.push_back(r);
    return out;
  }

  static void FillReceiveRing(StartedPort& p, ULONG count) {
    std::vector<UCHAR> bytes(count, 0x55);
    KIRQL irql = AcquirePortLock(p.port);
    ASSERT_EQ(ByteRingPut(p.port, &p.uart()->rxRing, bytes.data(), count), count);
    ReleasePortLock(p.port, irql);
  }

  static void PipeFault(StartedPort& p, usbsim::Fault::Action action,
                        USBD_STATUS status = USBD_STATUS_REQUEST_FAILED) {
    usbsim::Fault f;
    f.target = usbsim::Fault::Target::Pipe;
    f.action = action;
    f.endpoint = usbsim::kBulkInEndpoint;
    f.status = status;
    f.shots = 1;
    p.usb->AddFault(f);
  }

  // What the receive path does when the read buffer reaches its threshold
  // under RTS flow control.
  static void HoldReceptionByRts(StartedPort& p) {
    WriteModemControl(p.port, UCHAR(p.uart()->modemControl & ~MCR_RTS));
    SetHoldReasons(&p.port->rxHoldReasons, RX_HOLD_RTS);
  }
};

struct ChunkCase {
  ULONG room;       // bytes free in the receive ring when the loop starts
  uint32_t asked;   // length of the first bulk IN transfer; 0: none at all
};

TEST_F(Receive, TransferLengthFollowsTheRoomLeftInTheRing) {
  const ChunkCase cases[] = {
      {100, 64},     // rounded down to a multiple of 64
      {63, 0},       // no room: the loop pauses without a transfer
      {4096, 4096},
      {4097, 4096},  // never more than the staging buffer
      {RX_RING_SIZE, 4096},
  };
  WithStartedPort(Modem<usbsim::ScriptedModem>(), [&](StartedPort& p) {
    for (const ChunkCase& c : cases) {
      SCOPED_TRACE(c.room);
      std::unique_ptr<sim::app::File> file;
      int64_t opened = Now();
      ASSERT_EQ(p.Open(&file), STATUS_SUCCESS);
      // The loop starts 100 ms after open; fill the ring before that.
      FillReceiveRing(p, RX_RING_SIZE - c.room);
      SleepMs(150);
      std::vector<usbsim::UrbRecord> in = BulkInSince(p, opened);
      if (c.asked == 0) {
        EXPECT_TRUE(in.empty());
        EXPECT_EQ(p.uart()->rxStalled, 1);
        EXPECT_EQ(p.uart()->rxActive, 0);
      } else {
        ASSERT_EQ(in.size(), 1u);
        EXPECT_EQ(in[0].asked, c.asked);
        EXPECT_EQ(p.uart()->rxActive, 1);
      }
      file->Close();
      EXPECT_EQ(p.RxQueued(), 0u);
    }
  });
}

TEST_F(Receive, ZeroLengthCompletionRaisesDataAvailableAndTheLoopGoesOn) {
  WithStartedPort(Modem<usbsim::ScriptedModem>(), [&](StartedPort& p) {
    PipeFault(p, usbsim::Fault::Action::Fail, USBD_STATUS_SUCCESS);  // done, 0 bytes
    std::unique_ptr<sim::app::File> file;
    int64_t opened = Now();
    ASSERT_EQ(p.Open(&file), STATUS_SUCCESS);
    SleepMs(150);
    std::vector<usbsim::UrbRecord> in = BulkInSince(p, opened);
    ASSERT_EQ(in.size(), 2u);
    EXPECT_EQ(in[0].moved, 0u);
    EXPECT_EQ(in[0].usbd_status, USBD_STATUS_SUCCESS);
    EXPECT_EQ(in[1].completed, -1);  // the next one waits for data
    // The service routine found the ring empty and cleared data ready.
    EXPECT_EQ(p.uart()->lineStatus & LSR_DATA_READY, 0);
    EXPECT_EQ(p.uart()->rxActive, 1);
    file->Close();
  });
}

TEST_F(Receive, StallEndsTheLoopUntilTheNextOpen) {
  auto modem = Modem<usbsim::ScriptedModem>();
  WithStartedPort(modem, [&](StartedPort& p) {
    PipeFault(p, usbsim::Fault::Action::Stall);
    std::unique_ptr<sim::app::File> file;
    int64_t opened = Now();
    ASSERT_EQ(p.Open(&file), STATUS_SUCCESS);
    SleepMs(150);
    modem->Push("lost");
    SleepMs(100);
    std::vector<usbsim::UrbRecord> in = BulkInSince(p, opened);
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(in[0].usbd_status, USBD_STATUS_STALL_PID);
    EXPECT_EQ(p.uart()->rxActive, 0);
    EXPECT_EQ(p.uart()->rxIrpPending, 0);
    EXPECT_EQ(p.RxQueued(), 0u);
    file->Close();
  });
}

TEST_F(Receive, AbortWhileOpenRestartsTheLoopThreeMillisecondsLater) {
  auto modem = Modem<usbsim::ScriptedModem>();
  WithStartedPort(modem, [&](StartedPort& p) {
    std::unique_ptr<sim::app::File> file;
    ASSERT_EQ(p.Open(&file), STATUS_SUCCESS);
    SleepMs(150);
    ASSERT_EQ(p.uart()->rxActive, 1);

    int64_t aborted = Now();
    ASSERT_EQ(AbortPipe(p.port, &p.uart()->bulkInPipe), STATUS_SUCCESS);
    SleepMs(10);
    std::vector<usbsim::UrbRecord> in = BulkInSince(p, aborted);
    ASSERT_EQ(in.size(), 1u);
    EXPECT_GE(in[0].submitted - aborted, 3 * kMs);
    EXPECT_LE(in[0].submitted - aborted, 4 * kMs);

    // The restarted loop carries data again.
    modem->Push("abc");
    SleepMs(20);
    EXPECT_EQ(p.port->readBufferCount, 3u);
    file->Close();
  });
}

TEST_F(Receive, RtsReceiveHoldPausesTheLoopUntilReleased) {
  auto modem = Modem<usbsim::ScriptedModem>();
  WithStartedPort(modem, [&](StartedPort& p) {
    std::unique_ptr<sim::app::File> file;
    ASSERT_EQ(p.Open(&file), STATUS_SUCCESS);
    SleepMs(150);
    HoldReceptionByRts(p);

    int64_t pushed = Now();
    modem->Push("hello");
    SleepMs(30);
    // The completion kept its bytes in the ring and did not send the IRP
    // down again; the service routine left them there.
    std::vector<usbsim::UrbRecord> in = BulkInSince(p, pushed);
    EXPECT_TRUE(in.empty());
    EXPECT_EQ(p.uart()->rxStalled, 1);
    EXPECT_EQ(p.uart()->rxActive, 0);
    EXPECT_GE(p.RxQueued(), 1u);
    EXPECT_EQ(p.port->readBufferCount, 0u);

    // Releasing the hold raises RTS, which raises data available for the
    // waiting bytes, and restarts the loop for the rest.
    KIRQL irql = AcquirePortLock(p.port);
    ResumeReceiveFlow(p.port);
    ReleasePortLock(p.port, irql);
    SleepMs(30);
    EXPECT_EQ(p.port->readBufferCount, 5u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(p.port->readNextChar), 5), "hello");
    EXPECT_EQ(p.uart()->rxActive, 1);
    EXPECT_EQ(p.uart()->rxStalled, 0);
    file->Close();
  });
}

}  // namespace
