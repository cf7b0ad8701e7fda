// A write taken back from the transmit path (cancel, total time-out) while
// another write waits behind it: the take-back must end only the write it
// was meant for. The write started behind it by the same completion has to
// go out in full, whenever the transmit path runs.
#include <gtest/gtest.h>

#include <string>

#include "rw_port.h"

namespace rw_test {
namespace {

class WriteTakeBackTest : public RwPortTest {
 protected:
  void SetUp() override { options().tick_100ns = 10000; }  // 1 ms clock tick

  // Checks what went out: a prefix of `first` at least as long as its
  // Information (a block already on its way when the write was taken back
  // may still go out), then all of `second`, which completed successfully.
  void ExpectSecondSentInFull(const std::string& first, const sim::app::Result& f,
                              const std::string& second, const sim::app::Result& s) {
    EXPECT_EQ(s.status, STATUS_SUCCESS);
    EXPECT_EQ(s.information, second.size());
    std::string sent = TakeTransmitted();
    ASSERT_GE(sent.size(), second.size()) << sent;
    std::string head = sent.substr(0, sent.size() - second.size());
    EXPECT_EQ(sent.substr(head.size()), second);
    EXPECT_GE(head.size(), f.information);
    EXPECT_EQ(head, first.substr(0, head.size()));
    EXPECT_EQ(CharsQueuedToWrite(), 0u);
  }
};

const std::string kFirst(600, 'f');  // several blocks of the transmit path
const std::string kSecond = "second";

// Transmission resumes and the first write is cancelled at once: the cancel
// lands at a point of its hand-over that the schedule decides (before it
// starts, between blocks, inside a block, or after its last block).
TEST_F(WriteTakeBackTest, CancelledWriteLeavesTheNextOneWhole) {
  ForEachSeed(200, [&] {
    OpenPort();
    HoldTransmit();
    auto first = file_->WriteAsync(kFirst.data(), (ULONG)kFirst.size());
    SleepMs(1);  // arrives before the next one
    auto second = file_->WriteAsync(kSecond.data(), (ULONG)kSecond.size());
    SleepMs(1);
    ReleaseTransmit();
    first->Cancel();
    const sim::app::Result& f = first->Wait();
    EXPECT_TRUE(f.status == STATUS_CANCELLED || f.status == STATUS_SUCCESS) << f.status;
    // Waited for with a bound, so that a lost write fails rather than hangs.
    SleepMs(50);
    EXPECT_TRUE(second->done()) << "the write behind the cancelled one was never sent";
    if (!second->done()) {
      second->Cancel();
    }
    second->Wait();
    ExpectSecondSentInFull(kFirst, f, kSecond, second->result());
    ClosePort();
  });
}

// The total time-out of the first write fires at the moment transmission
// resumes; the time-out's completion starts the second write.
TEST_F(WriteTakeBackTest, TimedOutWriteLeavesTheNextOneWhole) {
  ForEachSeed(200, [&] {
    OpenPort();
    SetTimeouts(0, 0, 0, 0, 5);  // 5 ms for each write
    HoldTransmit();
    auto first = file_->WriteAsync(kFirst.data(), (ULONG)kFirst.size());
    SleepMs(1);  // arrives before the next one
    auto second = file_->WriteAsync(kSecond.data(), (ULONG)kSecond.size());
    SleepMs(4);  // the first write's time-out is due now
    ReleaseTransmit();
    const sim::app::Result& f = first->Wait();
    EXPECT_TRUE(f.status == STATUS_TIMEOUT || f.status == STATUS_SUCCESS) << f.status;
    SleepMs(50);
    EXPECT_TRUE(second->done()) << "the write behind the timed-out one was never sent";
    if (!second->done()) {
      second->Cancel();
    }
    second->Wait();
    ExpectSecondSentInFull(kFirst, f, kSecond, second->result());
    ClosePort();
  });
}

// A short write fits in one block: the take-back can land after the
// transmit path gave its last byte to the transmit register. Whichever
// party finishes it, the write completes (successfully or with the
// take-back's status) and nothing is left behind.
TEST_F(WriteTakeBackTest, WriteTakenBackAsItsOnlyBlockGoesCompletes) {
  enum class TakeBack { Cancel, TotalTimeout, LineErrorAbort };
  struct Case {
    const char* name;
    TakeBack how;
    NTSTATUS status;  // the take-back's own status
  };
  const Case cases[] = {
      {"cancel", TakeBack::Cancel, STATUS_CANCELLED},
      {"total time-out", TakeBack::TotalTimeout, STATUS_TIMEOUT},
      {"line-error abort", TakeBack::LineErrorAbort, STATUS_CANCELLED},
  };
  const std::string data = "0123456789";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ForEachSeed(200, [&] {
      OpenPort();
      if (c.how == TakeBack::TotalTimeout) SetTimeouts(0, 0, 0, 0, 2);
      if (c.how == TakeBack::LineErrorAbort) {
        KIRQL irql = AcquirePortLock(port_);
        port_->handflow.ControlHandShake |= SERIAL_ERROR_ABORT;
        ReleasePortLock(port_, irql);
      }
      HoldTransmit();
      auto write = file_->WriteAsync(data.data(), (ULONG)data.size());
      if (c.how == TakeBack::TotalTimeout) SleepMs(1);  // the time-out is due at the next tick
      ReleaseTransmit();
      switch (c.how) {
        case TakeBack::Cancel:
          write->Cancel();
          break;
        case TakeBack::TotalTimeout:
          break;
        case TakeBack::LineErrorAbort:
          UartSetBits(&uart()->lineStatus, LSR_PARITY_ERROR);
          RaiseUartInterrupt(uart(), PENDING_LINE_STATUS);
          break;
      }
      // Waited for with a bound, so that a stranded write fails, not hangs.
      SleepMs(20);
      EXPECT_TRUE(write->done()) << "the write was never completed";
      if (!write->done()) {
        // Only its service hold is left: finish it as its done DPC would.
        QueueCountedDpc(&port_->WriteDoneDpc, port_);
      }
      const sim::app::Result& r = write->Wait();
      EXPECT_TRUE(r.status == STATUS_SUCCESS || r.status == c.status) << r.status;
      if (r.status == STATUS_SUCCESS) {
        EXPECT_EQ(r.information, data.size());
      }
      std::string sent = TakeTransmitted();
      EXPECT_EQ(sent, data.substr(0, sent.size()));
      EXPECT_EQ(CharsQueuedToWrite(), 0u);
      EXPECT_EQ(port_->currentWrite, nullptr);
      ClosePort();
    });
  }
}

}  // namespace
}  // namespace rw_test
