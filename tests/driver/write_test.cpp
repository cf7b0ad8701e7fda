// The write engine: total time-outs, flushes behind writes, cancellation,
// the charsQueuedToWrite figure, SERIAL_EV_TXEMPTY, transmit-toggle RTS,
// and the queue served after a transmit purge ended the current write.
#include <gtest/gtest.h>

#include <string>

#include "rw_port.h"

namespace rw_test {
namespace {

int64_t NowMs() { return sim::World::Current()->Now() / 10000; }

class WriteTest : public RwPortTest {
 protected:
  void SetUp() override { options().tick_100ns = 10000; }  // 1 ms clock tick
};

const std::string k50(50, 'w');

TEST_F(WriteTest, TotalTimeoutEndsAHeldWrite) {
  Run([&] {
    OpenPort();
    SetTimeouts(0, 0, 0, 2, 100);  // 50 bytes: 2 * 50 + 100 = 200 ms
    HoldTransmit();
    int64_t start = NowMs();
    auto write = file_->WriteAsync(k50.data(), 50);
    const sim::app::Result& r = write->Wait();
    EXPECT_EQ(r.status, STATUS_TIMEOUT);
    EXPECT_EQ(r.information, 0u);  // nothing reached the transmit register
    EXPECT_GE(NowMs() - start, 200);
    EXPECT_LE(NowMs() - start, 202);
    EXPECT_EQ(CharsQueuedToWrite(), 0u);

    // The next write goes out in full once transmission resumes.
    ReleaseTransmit();
    sim::app::Result next = file_->Write("hello");
    EXPECT_EQ(next.status, STATUS_SUCCESS);
    EXPECT_EQ(next.information, 5u);
    EXPECT_EQ(TakeTransmitted(), "hello");
    ClosePort();
  });
}

TEST_F(WriteTest, NoTimeoutWithoutMultiplierAndConstant) {
  Run([&] {
    OpenPort();
    SetTimeouts(0, 0, 0, 0, 0);
    HoldTransmit();
    auto write = file_->WriteAsync(k50.data(), 50);
    SleepMs(1000);
    EXPECT_FALSE(write->done());
    ReleaseTransmit();
    EXPECT_EQ(write->Wait().status, STATUS_SUCCESS);
    EXPECT_EQ(write->result().information, 50u);
    EXPECT_EQ(TakeTransmitted(), k50);
    ClosePort();
  });
}

TEST_F(WriteTest, FlushCompletesBehindTheWritesAheadOfIt) {
  Run([&] {
    OpenPort();
    EXPECT_EQ(file_->Flush().status, STATUS_SUCCESS);  // idle queue: at once

    HoldTransmit();
    auto first = file_->WriteAsync("first", 5);
    SleepMs(1);  // arrives before the next one
    auto second = file_->WriteAsync("second", 6);
    SleepMs(1);  // arrives before the next one
    auto flush = file_->FlushAsync();
    SleepMs(5);
    EXPECT_FALSE(flush->done());
    EXPECT_EQ(CharsQueuedToWrite(), 11u);
    ReleaseTransmit();
    EXPECT_EQ(flush->Wait().status, STATUS_SUCCESS);
    EXPECT_TRUE(first->done());
    EXPECT_TRUE(second->done());
    EXPECT_EQ(TakeTransmitted(), "firstsecond");
    EXPECT_EQ(CharsQueuedToWrite(), 0u);
    EXPECT_EQ(port_->currentWrite, nullptr);
    ClosePort();
  });
}

// A flush on its way in does not turn away the requests beside it.
TEST_F(WriteTest, WriteBesideAFlushIsServed) {
  ForEachSeed(200, [&] {
    OpenPort();
    auto flush = file_->FlushAsync();
    auto write = file_->WriteAsync("beside", 6);
    auto read = file_->ReadAsync(0);
    EXPECT_EQ(flush->Wait().status, STATUS_SUCCESS);
    EXPECT_EQ(write->Wait().status, STATUS_SUCCESS);
    EXPECT_EQ(write->result().information, 6u);
    EXPECT_EQ(read->Wait().status, STATUS_SUCCESS);
    EXPECT_EQ(TakeTransmitted(), "beside");
    ClosePort();
  });
}

TEST_F(WriteTest, CancelCurrentAndQueuedWrites) {
  Run([&] {
    OpenPort();
    HoldTransmit();
    auto current = file_->WriteAsync("current", 7);
    SleepMs(1);  // arrives before the next one
    auto queued = file_->WriteAsync("queued", 6);
    SleepMs(1);  // arrives before the next one
    auto last = file_->WriteAsync("last", 4);
    SleepMs(1);
    EXPECT_EQ(CharsQueuedToWrite(), 17u);

    queued->Cancel();
    EXPECT_EQ(queued->Wait().status, STATUS_CANCELLED);
    EXPECT_EQ(CharsQueuedToWrite(), 11u);

    current->Cancel();
    EXPECT_EQ(current->Wait().status, STATUS_CANCELLED);
    EXPECT_EQ(current->result().information, 0u);

    // The write behind the cancelled one is started by the cancel.
    ReleaseTransmit();
    EXPECT_EQ(last->Wait().status, STATUS_SUCCESS);
    EXPECT_EQ(TakeTransmitted(), "last");
    EXPECT_EQ(CharsQueuedToWrite(), 0u);
    ClosePort();
  });
}

// The wait engine is not part of the driver yet: with the event in the mask
// and no wait armed, the event is kept in the history.
TEST_F(WriteTest, TransmitterEmptyRecordedAfterTheLastWrite) {
  Run([&] {
    OpenPort();
    port_->waitMask = SERIAL_EV_TXEMPTY;
    port_->transmittedSinceWait = 0;
    HoldTransmit();
    auto first = file_->WriteAsync("ab", 2);
    SleepMs(1);  // arrives before the next one
    auto second = file_->WriteAsync("cd", 2);
    SleepMs(1);  // arrives before the next one
    ReleaseTransmit();
    first->Wait();
    second->Wait();
    SleepMs(1);
    EXPECT_EQ(port_->eventHistory & SERIAL_EV_TXEMPTY, (ULONG)SERIAL_EV_TXEMPTY);

    // Nothing sent since the wait was armed: no event.
    port_->eventHistory = 0;
    port_->transmittedSinceWait = 0;
    file_->Flush();
    EXPECT_EQ(port_->eventHistory, 0u);
    ClosePort();
  });
}

TEST_F(WriteTest, TransmitToggleRaisesRts) {
  Run([&] {
    OpenPort();
    SERIAL_HANDFLOW toggle = port_->handflow;
    toggle.FlowReplace = (toggle.FlowReplace & ~SERIAL_RTS_MASK) | SERIAL_TRANSMIT_TOGGLE;
    HoldTransmit();
    ApplyHandflow(port_, &toggle);
    WriteModemControl(port_, (UCHAR)(uart()->modemControl & ~MCR_RTS));
    auto write = file_->WriteAsync("x", 1);
    SleepMs(1);
    EXPECT_FALSE(write->done());
    EXPECT_NE(uart()->modemControl & MCR_RTS, 0);
    ReleaseTransmit();
    EXPECT_EQ(write->Wait().status, STATUS_SUCCESS);
    ClosePort();
  });
}

// A transmit purge ends the current write through txDiscard while another
// write is queued behind it: the aborted write completes cancelled, and the
// queued one is started and sent.
TEST_F(WriteTest, QueueServedAfterTransmitDiscard) {
  Run([&] {
    OpenPort();
    HoldTransmit();
    auto aborted = file_->WriteAsync("aborted", 7);
    SleepMs(1);  // arrives before the next one
    auto behind = file_->WriteAsync("behind", 6);
    SleepMs(1);
    // What the purge does to the current write (abort in place).
    uart()->txDiscard = 1;
    ReleaseTransmit();
    EXPECT_EQ(aborted->Wait().status, STATUS_CANCELLED);
    EXPECT_EQ(aborted->result().information, 0u);
    const sim::app::Result& r = behind->Wait();
    // Signalled once the aborted write had completed, before the next one
    // was started.
    EXPECT_EQ(KeReadStateEvent(&uart()->txDiscardDoneEvent), 1);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 6u);
    EXPECT_EQ(uart()->txDiscard, 0);
    EXPECT_EQ(TakeTransmitted(), "behind");
    EXPECT_EQ(CharsQueuedToWrite(), 0u);
    ClosePort();
  });
}

}  // namespace
}  // namespace rw_test
