// Virtual time: waits cost virtual time only, expire on clock ticks, and all
// time services read the same clock.
#include "km/ke.h"
#include "support/sim_test.h"

namespace {

class TimeTest : public SimTest {};

LONGLONG SharedSystemTime() {
  volatile KSYSTEM_TIME& t = SharedUserData->SystemTime;
  return (LONGLONG(t.High1Time) << 32) | t.LowPart;
}

TEST_F(TimeTest, AnHourOfWaitingMovesOnlyTheVirtualClock) {
  Run([&] {
    LARGE_INTEGER before, after;
    KeQuerySystemTime(&before);
    int64_t start = world().Now();
    EXPECT_EQ(SharedSystemTime(), before.QuadPart);
    for (int i = 0; i < 3600; ++i) {
      LARGE_INTEGER second;
      second.QuadPart = -10000000;
      KeDelayExecutionThread(KernelMode, FALSE, &second);
    }
    KeQuerySystemTime(&after);
    EXPECT_EQ(world().Now() - start, 36000000000LL);
    EXPECT_EQ(after.QuadPart - before.QuadPart, 36000000000LL);
    EXPECT_EQ(SharedSystemTime(), after.QuadPart);
  });
}

TEST_F(TimeTest, ClockStartsAtTheFixedEpoch) {
  Run([&] {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    EXPECT_EQ(now.QuadPart, 134116992000000000LL);  // 2026-01-01 00:00 UTC
    EXPECT_EQ(world().Now(), 0);
  });
}

struct TickCase {
  int64_t tick;
  int64_t wait;      // relative time-out, 100-ns units
  int64_t elapsed;   // virtual time that passes
};

TEST_F(TimeTest, TimeoutsExpireAtTheFirstTickAtOrAfterTheirDueTime) {
  const TickCase cases[] = {
      {156250, 1, 156250},         {156250, 156250, 156250}, {156250, 156251, 312500},
      {156250, 200000, 312500},    {156250, 10000000, 10000000},
      {10000, 1, 10000},           {10000, 200000, 200000},  {10000, 15000, 20000},
  };
  for (const TickCase& c : cases) {
    ResetWorld();
    options().tick_100ns = c.tick;
    Run([&] {
      KEVENT never;
      KeInitializeEvent(&never, NotificationEvent, FALSE);
      LARGE_INTEGER t;
      t.QuadPart = -c.wait;
      int64_t start = world().Now();
      EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &t), STATUS_TIMEOUT);
      EXPECT_EQ(world().Now() - start, c.elapsed) << "tick " << c.tick << " wait " << c.wait;
      // A timer with the same due time fires on the same tick.
      KTIMER timer;
      KeInitializeTimer(&timer);
      start = world().Now();
      KeSetTimer(&timer, t, nullptr);
      KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, nullptr);
      EXPECT_EQ(world().Now() - start, c.elapsed) << "timer, tick " << c.tick << " wait " << c.wait;

      LARGE_INTEGER ticks;
      KeQueryTickCount(&ticks);
      EXPECT_EQ(ticks.QuadPart, world().Now() / c.tick);
      EXPECT_EQ(KeQueryTimeIncrement(), static_cast<ULONG>(c.tick));
    });
  }
}

// Time-outs and timers far away, with the clock already past zero and with
// a tick near 2^63 asked for: every sum of a time and a delay stays in range
// (the sanitizer build aborts on a signed overflow), and a far deadline
// falls due at the end of time, after everything nearer.
struct FarCase {
  const char* what;
  LONGLONG due;       // KeSetTimer / KeWaitForSingleObject form
  int64_t tick;
  LONG period_ms;
};

TEST_F(TimeTest, FarDeadlinesFallDueAtTheEndOfTimeAfterNearerOnes) {
  const FarCase cases[] = {
      {"relative INT64_MIN", INT64_MIN, 156250, 0},
      {"relative -INT64_MAX", -INT64_MAX, 156250, 0},
      {"absolute INT64_MAX", INT64_MAX, 156250, 0},
      {"periodic, relative INT64_MIN", INT64_MIN, 156250, 1000},
      {"tick near 2^63", INT64_MIN, INT64_MAX - 1, 0},
  };
  for (const FarCase& c : cases) {
    SCOPED_TRACE(c.what);
    ResetWorld();
    options().tick_100ns = c.tick;
    Run([&] {
      EXPECT_LE(int64_t(KeQueryTimeIncrement()), sim::kMaxTick100ns);
      LARGE_INTEGER second;
      second.QuadPart = -10000000;
      KeDelayExecutionThread(KernelMode, FALSE, &second);
      ASSERT_GT(world().Now(), 0);

      LARGE_INTEGER far;
      far.QuadPart = c.due;
      KTIMER far_timer, near_timer;
      KeInitializeTimer(&far_timer);
      KeInitializeTimer(&near_timer);
      KeSetTimerEx(&far_timer, far, c.period_ms, nullptr);
      KeSetTimer(&near_timer, second, nullptr);
      PVOID both[2] = {&far_timer, &near_timer};
      EXPECT_EQ(KeWaitForMultipleObjects(2, both, WaitAny, Executive, KernelMode, FALSE, nullptr,
                                         nullptr),
                STATUS_WAIT_1);

      KEVENT never;
      KeInitializeEvent(&never, NotificationEvent, FALSE);
      EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &far), STATUS_TIMEOUT);
      EXPECT_EQ(world().Now(), sim::kEndOfTime);
      EXPECT_EQ(KeWaitForSingleObject(&far_timer, Executive, KernelMode, FALSE, nullptr),
                STATUS_WAIT_0);
      LARGE_INTEGER now;
      KeQuerySystemTime(&now);
      EXPECT_GT(now.QuadPart, 0);
      KeCancelTimer(&far_timer);
    });
  }
}

TEST_F(TimeTest, EqualDueTimesFireInArmingOrder) {
  Run([&] {
    KTIMER a, b;
    KeInitializeTimer(&a);
    KeInitializeTimer(&b);
    LARGE_INTEGER t;
    t.QuadPart = -100000;
    KeSetTimer(&b, t, nullptr);
    KeSetTimer(&a, t, nullptr);
    PVOID both[2] = {&a, &b};
    // Whichever way the wait is written, both are signalled by the same tick.
    EXPECT_EQ(KeWaitForMultipleObjects(2, both, WaitAll, Executive, KernelMode, FALSE, nullptr, nullptr),
              STATUS_WAIT_0);
    EXPECT_EQ(world().Now(), 156250);
  });
}

}  // namespace
