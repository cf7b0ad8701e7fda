// The read engine: the time-out decision table, the interval clock, buffer
// delivery across the wrap, the read-buffer enlargement, queued reads,
// cancellation while the receive path fills a read, and the total timer
// racing the receive path.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pnp/admission.h"
#include "rw_port.h"

namespace rw_test {
namespace {

constexpr ULONG MAX = MAXULONG;

int64_t NowMs() { return sim::World::Current()->Now() / 10000; }

class ReadTest : public RwPortTest {
 protected:
  void SetUp() override { options().tick_100ns = 10000; }  // 1 ms clock tick
};

struct Arrival {
  int atMs;           // after the read was issued
  std::string bytes;
};

struct TimeoutCase {
  const char* name;
  ULONG ri, rtm, rtc;
  ULONG length;
  std::string buffered;  // in the read buffer before the read
  std::vector<Arrival> arrivals;
  NTSTATUS status;
  std::string data;
  int doneMinMs, doneMaxMs;  // when the read completed, after it was issued
};

const TimeoutCase kTimeoutCases[] = {
    {"ReturnAtOnceEmpty", MAX, 0, 0, 8, "", {}, STATUS_SUCCESS, "", 0, 0},
    {"ReturnAtOnceBuffered", MAX, 0, 0, 8, "abc", {}, STATUS_SUCCESS, "abc", 0, 0},
    {"ReturnAtOnceTakesOnlyLength", MAX, 0, 0, 2, "abc", {}, STATUS_SUCCESS, "ab", 0, 0},
    {"WaitForOneBuffered", MAX, MAX, 100, 8, "xy", {}, STATUS_SUCCESS, "xy", 0, 0},
    {"WaitForOneFirstChar", MAX, MAX, 100, 8, "", {{20, "pq"}}, STATUS_SUCCESS, "p", 20, 21},
    {"WaitForOneTimesOut", MAX, MAX, 100, 8, "", {}, STATUS_TIMEOUT, "", 100, 101},
    {"WaitForOneNoConstant", MAX, MAX, 0, 8, "", {}, STATUS_TIMEOUT, "", 0, 1},
    {"ReturnIfAnyWithMultiplier", MAX, 10, 0, 8, "", {{10, "abc"}}, STATUS_TIMEOUT, "abc", 80,
     81},
    {"ReturnIfAnyFull", MAX, 10, 0, 4, "", {{10, "abcd"}}, STATUS_SUCCESS, "abcd", 10, 11},
    {"NoTimeoutConstantMax", MAX, 0, MAX, 4, "", {{300, "ab"}, {600, "cd"}}, STATUS_SUCCESS,
     "abcd", 600, 601},
    {"NoTimeoutAllZero", 0, 0, 0, 4, "a", {{300, "b"}, {600, "cde"}}, STATUS_SUCCESS, "abcd",
     600, 601},
    {"TotalOnly", 0, 2, 40, 5, "", {{10, "ab"}}, STATUS_TIMEOUT, "ab", 50, 51},
    {"TotalFilledFirst", 0, 2, 40, 5, "a", {{10, "bcdef"}}, STATUS_SUCCESS, "abcde", 10, 11},
    {"IntervalStartsAtFirstChar", 50, 0, 0, 8, "", {{200, "c"}}, STATUS_TIMEOUT, "c", 250, 252},
    {"IntervalFromReadStartWhenCopied", 50, 0, 0, 8, "ab", {}, STATUS_TIMEOUT, "ab", 50, 51},
    {"IntervalRestartsOnNewChars", 50, 0, 0, 8, "", {{10, "a"}, {40, "b"}}, STATUS_TIMEOUT, "ab",
     90, 92},
    {"IntervalWithTotalFirst", 50, 0, 30, 8, "", {{10, "a"}}, STATUS_TIMEOUT, "a", 30, 31},
    {"IntervalFilled", 50, 0, 0, 3, "", {{10, "a"}, {40, "bc"}}, STATUS_SUCCESS, "abc", 40, 41},
    {"LongIntervalCheckedEachSecond", 30000, 0, 0, 8, "", {{10, "a"}}, STATUS_TIMEOUT, "a",
     31000, 31002},
};

TEST_F(ReadTest, TimeoutDecisionTable) {
  for (const TimeoutCase& c : kTimeoutCases) {
    SCOPED_TRACE(c.name);
    ResetWorld();
    Run([&] {
      OpenPort();
      SetTimeouts(c.ri, c.rtm, c.rtc);
      if (!c.buffered.empty()) {
        Receive(c.buffered);
        SleepMs(2);
        ASSERT_EQ(port_->readBufferCount, c.buffered.size());
      }
      int64_t start = NowMs();
      auto read = file_->ReadAsync(c.length);
      for (const Arrival& a : c.arrivals) {
        int64_t wait = start + a.atMs - NowMs();
        if (wait > 0) SleepMs(wait);
        Receive(a.bytes);
      }
      while (!read->done()) SleepMs(1);  // returns at most one tick late
      int64_t done = NowMs() - start;
      const sim::app::Result& r = read->result();
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(Text(r), c.data);
      EXPECT_GE(done, c.doneMinMs);
      EXPECT_LE(done, c.doneMaxMs + 1);  // the poll below runs once a tick
      ClosePort();
    });
  }
}

TEST_F(ReadTest, ZeroLengthCompletesAtOnce) {
  Run([&] {
    OpenPort();
    SetTimeouts(0, 0, 0);
    sim::app::Result r = file_->Read(0);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 0u);
    ClosePort();
  });
}

// Characters that wrap around the end of the read buffer come out in order,
// and the buffer is back in its resting state afterwards.
TEST_F(ReadTest, WrapAroundDeliveryInOrder) {
  Run([&] {
    OpenPort(16);
    SetTimeouts(MAX, 0, 0);
    Receive("0123456789");
    SleepMs(2);
    EXPECT_EQ(Text(file_->Read(10)), "0123456789");
    Receive("abcdefghijkl");
    SleepMs(2);
    ASSERT_EQ(port_->readBufferCount, 12u);
    ASSERT_GT(port_->readNextChar + 12, port_->readLastSlot);  // the characters wrap
    EXPECT_EQ(Text(file_->Read(5)), "abcde");
    EXPECT_EQ(Text(file_->Read(20)), "fghijkl");
    EXPECT_EQ(port_->readBufferCount, 0u);
    EXPECT_EQ(port_->readFillPtr, port_->readNextChar);
    ClosePort();
  });
}

// More arrives than the read buffer takes before its XOFF threshold, with
// RTS control off (so no hold keeps the rest in rxRing): a read waiting for
// all of it still gets every byte.
TEST_F(ReadTest, ReadGetsWhatWaitedInTheReceiveRingPastTheThreshold) {
  Run([&] {
    OpenPort(64);
    SetTimeouts(0, 0, 0);
    KIRQL irql = AcquirePortLock(port_);
    port_->handflow.FlowReplace &= ~SERIAL_RTS_MASK;
    ReleasePortLock(port_, irql);
    std::string sent;
    for (int i = 0; i < 100; ++i) sent += char('A' + i % 26);
    Receive(sent);
    SleepMs(2);
    auto read = file_->ReadAsync((ULONG)sent.size());
    SleepMs(20);
    EXPECT_TRUE(read->done()) << uart()->rxRing.count << " bytes left in the receive ring";
    if (!read->done()) read->Cancel();
    const sim::app::Result& r = read->Wait();
    EXPECT_EQ(Text(r), sent);
    ClosePort();
  });
}

// A total time-out whose length × multiplier × 10,000 does not fit in 63
// bits is as good as none: neither a read nor a write ends early for it.
TEST_F(ReadTest, TotalTimeoutsBeyondSixtyThreeBitsDoNotExpire) {
  // × (MAX - 1) ms × 10,000 lies just below 2^64: negated as a 64-bit signed
  // value it would be an absolute time in the seventeenth century.
  const ULONG length = 428000;
  for (bool write : {false, true}) {
    SCOPED_TRACE(write ? "write" : "read");
    ResetWorld();
    Run([&] {
      OpenPort();
      if (write) {
        SetTimeouts(0, 0, 0, MAX - 1, 0);
        HoldTransmit();
      } else {
        SetTimeouts(0, MAX - 1, 0);
      }
      std::string data(length, 'w');
      auto request = write ? file_->WriteAsync(data.data(), length) : file_->ReadAsync(length);
      SleepMs(100);
      EXPECT_FALSE(request->done()) << "ended with 0x" << std::hex << request->result().status;
      request->Cancel();
      EXPECT_EQ(request->Wait().status, STATUS_CANCELLED);
      ClosePort();
    });
  }
}

// A stand-in for the device-control dispatcher's part of
// IOCTL_SERIAL_SET_QUEUE_SIZE: it allocates the new buffer and queues the
// request on readQueue.
NTSTATUS QueueSizeDispatch(PDEVICE_OBJECT device, PIRP irp) {
  PortExtension* port = (PortExtension*)device->DeviceExtension;
  // Admitted as every dispatch routine admits: the queue's completion gives
  // the admission back.
  if (AdmitRequest(irp, port) != STATUS_SUCCESS) {
    ADD_FAILURE() << "the started port refused the request";
    return STATUS_UNSUCCESSFUL;
  }
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  ULONG inSize = ((PSERIAL_QUEUE_SIZE)irp->AssociatedIrp.SystemBuffer)->InSize;
  stack->Parameters.DeviceIoControl.Type3InputBuffer =
      ExAllocatePoolWithTag(NonPagedPool, inSize, POOL_TAG);
  return EnqueueOrStart(port, irp, &port->readQueue, &port->currentRead, ServeReadQueue);
}

TEST_F(ReadTest, EnlargementKeepsEveryCharacter) {
  Run([&] {
    OpenPort(16);
    driver_->MajorFunction[IRP_MJ_DEVICE_CONTROL] = QueueSizeDispatch;
    SetTimeouts(MAX, 0, 0);
    Receive("0123456789");
    SleepMs(2);
    EXPECT_EQ(Text(file_->Read(8)), "01234567");
    Receive("abcdefghij");  // wraps: 8 and 9 at the end, the rest from the start
    SleepMs(2);
    ASSERT_EQ(port_->readBufferCount, 12u);

    SERIAL_QUEUE_SIZE smaller = {8, 0};
    EXPECT_EQ(file_->DeviceControl(IOCTL_SERIAL_SET_QUEUE_SIZE, &smaller, sizeof smaller, 0).status,
              STATUS_SUCCESS);
    EXPECT_EQ(port_->readBufferSize, 16u);

    SERIAL_QUEUE_SIZE larger = {64, 0};
    EXPECT_EQ(file_->DeviceControl(IOCTL_SERIAL_SET_QUEUE_SIZE, &larger, sizeof larger, 0).status,
              STATUS_SUCCESS);
    EXPECT_EQ(port_->readBufferSize, 64u);
    EXPECT_EQ(port_->handflow.XonLimit, 32);
    EXPECT_EQ(port_->handflow.XoffLimit, 8);
    EXPECT_EQ(port_->readBufferHighMark, 64u / 16 + 3 * (64u / 4));
    EXPECT_EQ(port_->readBufferCount, 12u);

    Receive("KLMNOPQRSTUVWXYZ");  // more than the old buffer could hold
    SleepMs(2);
    EXPECT_EQ(Text(file_->Read(64)), "89abcdefghijKLMNOPQRSTUVWXYZ");
    // A request is released right after its completion, which may wake the
    // reader first; once the clock moves, every release has run.
    SleepMs(1);
    EXPECT_EQ(port_->outstandingRequests, 1);  // every admission given back once
    ClosePort();
  });
}

// The second read starts when the first completes and finds in the read
// buffer what arrived meanwhile.
TEST_F(ReadTest, TwoQueuedReads) {
  Run([&] {
    OpenPort();
    SetTimeouts(0, 0, 0);
    auto first = file_->ReadAsync(3);
    SleepMs(1);  // arrives before the next one
    auto second = file_->ReadAsync(3);
    SleepMs(1);  // arrives before the next one
    SleepMs(1);
    EXPECT_FALSE(first->done());
    Receive("abcdef");
    EXPECT_EQ(Text(first->Wait()), "abc");
    EXPECT_EQ(Text(second->Wait()), "def");
    EXPECT_EQ(first->result().status, STATUS_SUCCESS);
    EXPECT_EQ(second->result().status, STATUS_SUCCESS);
    ClosePort();
  });
}

TEST_F(ReadTest, CancelWhileHandedOver) {
  Run([&] {
    OpenPort();
    SetTimeouts(0, 0, 0);
    auto read = file_->ReadAsync(8);
    SleepMs(1);
    Receive("ab");
    SleepMs(2);
    ASSERT_NE(port_->readFillBuffer, port_->readBufferBase);  // filled directly
    read->Cancel();
    const sim::app::Result& r = read->Wait();
    EXPECT_EQ(r.status, STATUS_CANCELLED);
    EXPECT_EQ(r.information, 0u);
    EXPECT_EQ(port_->readFillBuffer, port_->readBufferBase);  // buffering again
    Receive("cd");
    SleepMs(2);
    SetTimeouts(MAX, 0, 0);
    EXPECT_EQ(Text(file_->Read(8)), "cd");
    ClosePort();
  });
}

// The total timer expires just as the receive path fills the read: the read
// completes once (the I/O verifier would report a second completion), with
// a prefix of what arrived, and the rest stays in the read buffer.
TEST_F(ReadTest, TotalTimerRacingReceivePathCompletesOnce) {
  ForEachSeed(12, [&] {
    OpenPort();
    SetTimeouts(0, 0, 10);
    auto read = file_->ReadAsync(4);
    SleepMs(9);
    Sleep100ns(5000 + (sim::World::Current()->Now() % 7) * 1000);
    Receive("wxyz");
    const sim::app::Result& r = read->Wait();
    EXPECT_TRUE(r.status == STATUS_SUCCESS || r.status == STATUS_TIMEOUT) << r.status;
    if (r.status == STATUS_SUCCESS) {
      EXPECT_EQ(r.information, 4u);
    }
    SleepMs(2);
    SetTimeouts(MAX, 0, 0);
    EXPECT_EQ(Text(r) + Text(file_->Read(8)), "wxyz");
    ClosePort();
  });
}

}  // namespace
}  // namespace rw_test
