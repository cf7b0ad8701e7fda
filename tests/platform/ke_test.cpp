// Return values and semantics of the kernel core primitives.
#include <cstdlib>
#include <set>
#include <vector>

#include "km/ex.h"
#include "km/ke.h"
#include "km/zw.h"
#include "sim/pool.h"
#include "support/sim_test.h"

namespace {

// Checks the simulated kernel's events, waits, DPCs, timers, locks, interlocked operations and
// threads against exact return values, object states and simulated time. Plain semantics are
// tested in a single Run. Behaviour that depends on thread order is repeated over many seeds, and
// two of those tests also demand that the sweep shows both possible outcomes. Times are in units
// of 100 ns, and Relative turns them into due times. Threads capture the test's locals by
// reference in many places, so they are joined before those locals go out of scope.
class KeTest : public SimTest {};

// A negative due time counts from now, a positive one is absolute. Relative(10000) gives -10000,
// which is 1 ms from now; the argument must be positive.
LARGE_INTEGER Relative(int64_t units) {
  LARGE_INTEGER t;
  t.QuadPart = -units;
  return t;
}

// --- events

struct EventCase {
  const char* name;
  EVENT_TYPE type;
  BOOLEAN initial;
  LONG set_returns;      // KeSetEvent on the initial state
  LONG reset_returns;    // KeResetEvent right after
  LONG read_after_reset;
};

// Set and reset both return the state from before the call: on a clear event the set returns 0 and
// the reset after it returns 1. With nobody waiting, a synchronization event stays signalled like
// a notification event, so the rows are the same for both types.
TEST_F(KeTest, EventSetAndResetReturnThePreviousState) {
  const EventCase cases[] = {
      {"notification, clear", NotificationEvent, FALSE, 0, 1, 0},
      {"notification, set", NotificationEvent, TRUE, 1, 1, 0},
      {"synchronization, clear", SynchronizationEvent, FALSE, 0, 1, 0},
      {"synchronization, set", SynchronizationEvent, TRUE, 1, 1, 0},
  };
  Run([&] {
    for (const EventCase& c : cases) {
      KEVENT e;
      KeInitializeEvent(&e, c.type, c.initial);
      EXPECT_EQ(KeReadStateEvent(&e), c.initial ? 1 : 0) << c.name;
      EXPECT_EQ(KeSetEvent(&e, 0, FALSE), c.set_returns) << c.name;
      EXPECT_EQ(KeResetEvent(&e), c.reset_returns) << c.name;
      EXPECT_EQ(KeReadStateEvent(&e), c.read_after_reset) << c.name;
      // Signals the event again so that KeClearEvent has something to clear. It returns nothing,
      // hence the read afterwards.
      KeSetEvent(&e, 0, FALSE);
      KeClearEvent(&e);
      EXPECT_EQ(KeReadStateEvent(&e), 0) << c.name;
    }
  });
}

// Both vectors need three entries, because the test indexes them for three events.
struct WaitCase {
  const char* name;
  std::vector<int> signalled;  // initial state of each object (synchronization events)
  WAIT_TYPE type;
  NTSTATUS expected;
  std::vector<int> after;      // state of each object after the wait
};

// WaitAny takes the signalled object with the lowest index and resets only that one: {0, 1, 1}
// returns STATUS_WAIT_1 and leaves {0, 0, 1}. WaitAll takes all of them or none, so {1, 0, 1}
// times out unchanged.
TEST_F(KeTest, WaitStatusAndConsumptionOfSynchronizationEvents) {
  const WaitCase cases[] = {
      {"any, one signalled", {0, 1, 0}, WaitAny, STATUS_WAIT_1, {0, 0, 0}},
      {"any, lowest of several", {0, 1, 1}, WaitAny, STATUS_WAIT_1, {0, 0, 1}},
      {"any, first", {1, 1, 1}, WaitAny, STATUS_WAIT_0, {0, 1, 1}},
      {"any, none: poll times out", {0, 0, 0}, WaitAny, STATUS_TIMEOUT, {0, 0, 0}},
      {"all, all signalled", {1, 1, 1}, WaitAll, STATUS_WAIT_0, {0, 0, 0}},
      {"all, one missing: nothing taken", {1, 0, 1}, WaitAll, STATUS_TIMEOUT, {1, 0, 1}},
  };
  Run([&] {
    for (const WaitCase& c : cases) {
      KEVENT events[3];
      PVOID objects[3];
      for (int i = 0; i < 3; ++i) {
        KeInitializeEvent(&events[i], SynchronizationEvent, c.signalled[i] ? TRUE : FALSE);
        objects[i] = &events[i];
      }
      // A zero timeout makes the wait return at once; a null pointer would wait without limit.
      LARGE_INTEGER poll{};
      // The wait block array may be null because three objects still fit in the blocks built into
      // the thread.
      EXPECT_EQ(KeWaitForMultipleObjects(3, objects, c.type, Executive, KernelMode, FALSE, &poll, nullptr),
                c.expected)
          << c.name;
      // Reading the state does not consume the event, so this sees exactly what the wait left.
      for (int i = 0; i < 3; ++i) EXPECT_EQ(KeReadStateEvent(&events[i]), c.after[i]) << c.name << " #" << i;
    }
  });
}

TEST_F(KeTest, WaitAnyWakesWithTheIndexOfTheObjectSignalledLater) {
  Run([&] {
    KEVENT a, b;
    KeInitializeEvent(&a, NotificationEvent, FALSE);
    KeInitializeEvent(&b, NotificationEvent, FALSE);
    HANDLE t = StartSystemThread([&] {
      // The 1 ms delay lets the main thread block first, so it is woken by the set and does not
      // find `b` already signalled.
      LARGE_INTEGER d = Relative(10000);
      KeDelayExecutionThread(KernelMode, FALSE, &d);
      KeSetEvent(&b, 0, FALSE);
    });
    PVOID objects[2] = {&a, &b};
    EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr),
              STATUS_WAIT_1);
    JoinSystemThread(t);
  });
}

// A synchronization event releases exactly one waiter per set; a
// notification event releases them all.
TEST_F(KeTest, EventTypeDecidesHowManyWaitersWake) {
  for (EVENT_TYPE type : {SynchronizationEvent, NotificationEvent}) {
    // Gives each event type its own world.
    ResetWorld();
    Run([&] {
      KEVENT e, done;
      KeInitializeEvent(&e, type, FALSE);
      // A notification event, so a single set at the end releases all three threads whatever type
      // `e` has.
      KeInitializeEvent(&done, NotificationEvent, FALSE);
      LONG woken = 0;
      std::vector<HANDLE> threads;
      for (int i = 0; i < 3; ++i)
        threads.push_back(StartSystemThread([&] {
          KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, nullptr);
          InterlockedIncrement(&woken);
          KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        }));
      LARGE_INTEGER d = Relative(10000);
      KeDelayExecutionThread(KernelMode, FALSE, &d);  // everyone waits now
      KeSetEvent(&e, 0, FALSE);
      // Gives the woken threads time to count themselves before `woken` is read.
      KeDelayExecutionThread(KernelMode, FALSE, &d);
      EXPECT_EQ(woken, type == SynchronizationEvent ? 1 : 3);
      // A synchronization event goes back to clear when it releases its waiter; a notification
      // event stays set.
      EXPECT_EQ(KeReadStateEvent(&e), type == SynchronizationEvent ? 0 : 1);
      if (type == SynchronizationEvent) {
        // Two sets in a row must release the two remaining waiters, 1 + 2 = 3. If the first set
        // only left the event signalled, the second would be lost.
        KeSetEvent(&e, 0, FALSE);
        KeSetEvent(&e, 0, FALSE);
        KeDelayExecutionThread(KernelMode, FALSE, &d);
        EXPECT_EQ(woken, 3);
      }
      KeSetEvent(&done, 0, FALSE);
      for (HANDLE h : threads) JoinSystemThread(h);
    });
  }
}

TEST_F(KeTest, TimedWaitReturnsTimeoutAtItsDueTime) {
  Run([&] {
    KEVENT e;
    KeInitializeEvent(&e, NotificationEvent, FALSE);
    int64_t start = world().Now();
    LARGE_INTEGER t = Relative(10000000);
    EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &t), STATUS_TIMEOUT);
    // Simulated time lands exactly on the due time: 10000000 units, or one second.
    EXPECT_EQ(world().Now() - start, 10000000);
    LARGE_INTEGER abs;
    KeQuerySystemTime(&abs);
    // Positive, so absolute. One second has already passed and two are added, which puts the due
    // time at start + 30000000.
    abs.QuadPart += 20000000;
    EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &abs), STATUS_TIMEOUT);
    EXPECT_EQ(world().Now() - start, 30000000);
    LARGE_INTEGER past;
    KeQuerySystemTime(&past);
    // A due time already past ends the wait at once, so the clock below has not moved.
    past.QuadPart -= 1;
    EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &past), STATUS_TIMEOUT);
    EXPECT_EQ(world().Now() - start, 30000000);
  });
}

// --- DPCs

struct DpcLog {
  int runs = 0;
  KIRQL irql = PASSIVE_LEVEL;
  PVOID context = nullptr, arg1 = nullptr, arg2 = nullptr;
};

// The context is the log itself. `runs` adds up over all runs, while the other fields keep only
// what the latest run saw.
void LogDpc(PKDPC, PVOID context, PVOID arg1, PVOID arg2) {
  auto* log = static_cast<DpcLog*>(context);
  ++log->runs;
  log->irql = KeGetCurrentIrql();
  log->context = context;
  log->arg1 = arg1;
  log->arg2 = arg2;
}

TEST_F(KeTest, DpcQueueRemoveAndRun) {
  // Queued from outside any fiber, the DPC cannot run before the world runs,
  // so the queue's states can be checked one by one.
  DpcLog log;
  KDPC dpc;
  world();
  KeInitializeDpc(&dpc, LogDpc, &log);
  // KeRemoveQueueDpc returns whether the DPC was queued, KeInsertQueueDpc whether this call queued
  // it.
  EXPECT_FALSE(KeRemoveQueueDpc(&dpc));
  EXPECT_TRUE(KeInsertQueueDpc(&dpc, reinterpret_cast<PVOID>(1), reinterpret_cast<PVOID>(2)));
  // A DPC already queued is refused and its first arguments are kept, so 3 and 4 are dropped.
  EXPECT_FALSE(KeInsertQueueDpc(&dpc, reinterpret_cast<PVOID>(3), reinterpret_cast<PVOID>(4)));
  EXPECT_TRUE(KeRemoveQueueDpc(&dpc));
  EXPECT_FALSE(KeRemoveQueueDpc(&dpc));
  EXPECT_TRUE(KeInsertQueueDpc(&dpc, reinterpret_cast<PVOID>(5), reinterpret_cast<PVOID>(6)));
  EXPECT_FALSE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
  Run([&] {
    // Returns only after the queued DPC has run, so the log can be read next.
    KeFlushQueuedDpcs();
    EXPECT_EQ(log.runs, 1);  // queued twice, ran once, with the first insertion's arguments
    EXPECT_EQ(log.irql, DISPATCH_LEVEL);
    EXPECT_EQ(log.context, &log);
    EXPECT_EQ(log.arg1, reinterpret_cast<PVOID>(5));
    EXPECT_EQ(log.arg2, reinterpret_cast<PVOID>(6));
    EXPECT_FALSE(KeRemoveQueueDpc(&dpc));
    EXPECT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));  // can be queued again after running
    KeFlushQueuedDpcs();
    EXPECT_EQ(log.runs, 2);
  });
}

// A flush waits for every DPC queued before it, also one queued while the
// DPC processor is on its way to saying the queue has drained.
TEST_F(KeTest, FlushWaitsForADpcQueuedAsTheQueueDrains) {
  ForEachSeed(300, [&] {
    // Static because a lambda passed as a DPC routine cannot capture, and volatile so that the
    // loop below reads it afresh each time.
    static volatile int runs;
    // The static outlives each seed's run and must be cleared by hand.
    runs = 0;
    KDPC first, second;
    KeInitializeDpc(&first, [](PKDPC, PVOID, PVOID, PVOID) { ++runs; }, nullptr);
    KeInitializeDpc(&second, [](PKDPC, PVOID, PVOID, PVOID) { ++runs; }, nullptr);
    KeInsertQueueDpc(&first, nullptr, nullptr);
    LONG volatile spin = 0;
    // Waits briefly for the first DPC but stops as soon as it has run, to queue the second close
    // to the moment the queue drains. The limit of four also covers seeds where the first is still
    // waiting; the result must be 2 either way.
    for (int i = 0; i < 4 && runs == 0; ++i) InterlockedIncrement(&spin);
    KeInsertQueueDpc(&second, nullptr, nullptr);
    KeFlushQueuedDpcs();
    EXPECT_EQ(runs, 2);
  });
}

// --- timers

TEST_F(KeTest, TimerSetCancelAndExpiry) {
  Run([&] {
    DpcLog log;
    KDPC dpc;
    KeInitializeDpc(&dpc, LogDpc, &log);
    KTIMER timer;
    KeInitializeTimer(&timer);
    // KeCancelTimer and KeSetTimer both return whether the timer was set before the call.
    EXPECT_FALSE(KeCancelTimer(&timer));
    EXPECT_FALSE(KeSetTimer(&timer, Relative(10000000), &dpc));
    EXPECT_TRUE(KeSetTimer(&timer, Relative(20000000), &dpc));  // replaces the first due time
    EXPECT_TRUE(KeCancelTimer(&timer));
    EXPECT_FALSE(KeCancelTimer(&timer));
    // Cancelling takes the timer out of the queue without signalling it.
    EXPECT_FALSE(KeReadStateTimer(&timer));

    int64_t start = world().Now();
    EXPECT_FALSE(KeSetTimer(&timer, Relative(10000000), &dpc));
    EXPECT_TRUE(KeSetTimer(&timer, Relative(20000000), &dpc));
    EXPECT_EQ(KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
    EXPECT_EQ(world().Now() - start, 20000000);  // only the replacing due time fired
    // KeInitializeTimer makes a notification timer, which stays signalled after a wait.
    EXPECT_TRUE(KeReadStateTimer(&timer));
    // The wait proves that the timer expired, not that its DPC has run.
    KeFlushQueuedDpcs();
    EXPECT_EQ(log.runs, 1);
    EXPECT_FALSE(KeCancelTimer(&timer));  // expired: no longer set
    // Five seconds is well past both due times, so a stray second expiry would show up in the
    // count.
    LARGE_INTEGER d = Relative(50000000);
    KeDelayExecutionThread(KernelMode, FALSE, &d);
    EXPECT_EQ(log.runs, 1);  // a one-shot timer queues its DPC once
  });
}

// Setting or cancelling a timer lets other processors run: a DPC queued
// before (an earlier expiry's) may run between the call and the caller's
// next step, in some seeds and not in others.
TEST_F(KeTest, SettingAndCancellingATimerAreInterleavingPoints) {
  // Holds true if some seed ran the DPC inside the timer calls and false if some seed did not.
  std::set<bool> ranInside;
  ForEachSeed(40, [&] {
    static volatile bool ran;
    ran = false;
    KDPC dpc;
    KeInitializeDpc(&dpc, [](PKDPC, PVOID, PVOID, PVOID) { ran = true; }, nullptr);
    KTIMER timer;
    KeInitializeTimer(&timer);
    KIRQL irql;
    // At DISPATCH_LEVEL the caller's own processor holds DPCs back, so a run seen before
    // KeLowerIrql took place on another one.
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
    // If the DPC ran before the timer calls, the seed says nothing about them and is not counted.
    bool before = ran;
    // The timer has no DPC of its own, so `ran` can be set only by the one queued above.
    KeSetTimer(&timer, Relative(10000000), nullptr);
    bool afterSet = ran;
    KeCancelTimer(&timer);
    bool afterCancel = ran;
    KeLowerIrql(irql);
    if (!before) ranInside.insert(afterSet || afterCancel);
    // Makes sure the DPC has finished before its KDPC on the stack goes away.
    KeFlushQueuedDpcs();
    EXPECT_TRUE(ran);
  });
  // Replaying one seed (SIM_SEED) shows one outcome; the full sweep shows both.
  if (std::getenv("SIM_SEED") == nullptr) {
    EXPECT_EQ(ranInside.size(), 2u) << "the seeds should let the DPC run inside the calls, and not";
  }
}

TEST_F(KeTest, PeriodicTimerFiresEveryPeriodUntilCancelled) {
  // Makes a clock tick 1 ms, finer than the 10 ms period, and is set before Run starts the world.
  options().tick_100ns = 10000;
  Run([&] {
    DpcLog log;
    KDPC dpc;
    KeInitializeDpc(&dpc, LogDpc, &log);
    KTIMER timer;
    KeInitializeTimerEx(&timer, SynchronizationTimer);
    // The two times use different units: the due time is in 100 ns and the period in milliseconds,
    // so 100000 and 10 are the same length.
    KeSetTimerEx(&timer, Relative(100000), 10, &dpc);  // 10 ms, then every 10 ms
    int64_t start = world().Now();
    for (int i = 1; i <= 3; ++i) {
      EXPECT_EQ(KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
      // Expiries are measured from the start and must not drift: 100000, 200000, 300000.
      EXPECT_EQ(world().Now() - start, i * 100000);
      EXPECT_FALSE(KeReadStateTimer(&timer));  // a synchronization timer is consumed by its waiter
    }
    // A periodic timer is queued again at each expiry, so it still counts as set, unlike an
    // expired one-shot timer.
    EXPECT_TRUE(KeCancelTimer(&timer));
    // Waits ten more periods; the count of 3 shows that none of them fired.
    LARGE_INTEGER d = Relative(1000000);
    KeDelayExecutionThread(KernelMode, FALSE, &d);
    EXPECT_EQ(log.runs, 3);
  });
}

// --- locks

TEST_F(KeTest, SpinLockExcludesAndRestoresIrql) {
  ForEachSeed(20, [&] {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    int counter = 0;
    std::vector<HANDLE> threads;
    for (int t = 0; t < 3; ++t)
      threads.push_back(StartSystemThread([&] {
        for (int i = 0; i < 20; ++i) {
          KIRQL old;
          KeAcquireSpinLock(&lock, &old);
          EXPECT_EQ(old, PASSIVE_LEVEL);
          EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
          // The increment is split into a read and a write with a yield between them. Without the
          // lock, two threads could read the same value and lose a count; with it, 3 threads times
          // 20 rounds give 60.
          int seen = counter;
          sim::YieldPoint("test");
          counter = seen + 1;
          KeReleaseSpinLock(&lock, old);
          EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
        }
      }));
    for (HANDLE h : threads) JoinSystemThread(h);
    EXPECT_EQ(counter, 60);
  });
}

TEST_F(KeTest, FastMutexExcludesAndHoldsAtApcLevel) {
  ForEachSeed(20, [&] {
    FAST_MUTEX m;
    ExInitializeFastMutex(&m);
    int counter = 0;
    std::vector<HANDLE> threads;
    for (int t = 0; t < 3; ++t)
      threads.push_back(StartSystemThread([&] {
        for (int i = 0; i < 10; ++i) {
          ExAcquireFastMutex(&m);
          EXPECT_EQ(KeGetCurrentIrql(), APC_LEVEL);
          // The same split increment as in the spin lock test: 3 threads times 10 rounds must give
          // 30.
          int seen = counter;
          sim::YieldPoint("test");
          counter = seen + 1;
          ExReleaseFastMutex(&m);
          EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
        }
      }));
    for (HANDLE h : threads) JoinSystemThread(h);
    EXPECT_EQ(counter, 30);
    // The two events fix the order: the other thread tries only once the mutex is held, and the
    // mutex is released only after that try. Otherwise the try could find it free and succeed.
    KEVENT owned, tried;
    KeInitializeEvent(&owned, NotificationEvent, FALSE);
    KeInitializeEvent(&tried, NotificationEvent, FALSE);
    HANDLE other = StartSystemThread([&] {
      KeWaitForSingleObject(&owned, Executive, KernelMode, FALSE, nullptr);
      EXPECT_FALSE(ExTryToAcquireFastMutex(&m));
      KeSetEvent(&tried, 0, FALSE);
    });
    EXPECT_TRUE(ExTryToAcquireFastMutex(&m));
    KeSetEvent(&owned, 0, FALSE);
    KeWaitForSingleObject(&tried, Executive, KernelMode, FALSE, nullptr);
    ExReleaseFastMutex(&m);
    JoinSystemThread(other);
  });
}

// --- interlocked

TEST_F(KeTest, InterlockedReturnValues) {
  Run([&] {
    struct Case {
      const char* name;
      LONG start;
      // A plain function pointer is enough because the lambdas in the table capture nothing.
      LONG (*op)(LONG volatile*);
      LONG returns;
      LONG after;
    };
    // Increment and decrement return the new value, all the others the old one. Compare-exchange
    // takes the new value before the comparand: (7, 5) on 5 stores 7, (7, 4) leaves 5, and both
    // return 5.
    const Case cases[] = {
        {"increment", 5, [](LONG volatile* p) { return InterlockedIncrement(p); }, 6, 6},
        {"decrement", 5, [](LONG volatile* p) { return InterlockedDecrement(p); }, 4, 4},
        {"exchange", 5, [](LONG volatile* p) { return InterlockedExchange(p, 9); }, 5, 9},
        {"exchange-add", 5, [](LONG volatile* p) { return InterlockedExchangeAdd(p, 3); }, 5, 8},
        {"compare-exchange hit", 5, [](LONG volatile* p) { return InterlockedCompareExchange(p, 7, 5); }, 5, 7},
        {"compare-exchange miss", 5, [](LONG volatile* p) { return InterlockedCompareExchange(p, 7, 4); }, 5, 5},
        {"or", 5, [](LONG volatile* p) { return InterlockedOr(p, 2); }, 5, 7},
        {"and", 5, [](LONG volatile* p) { return InterlockedAnd(p, 4); }, 5, 4},
    };
    for (const Case& c : cases) {
      LONG v = c.start;
      EXPECT_EQ(c.op(&v), c.returns) << c.name;
      EXPECT_EQ(v, c.after) << c.name;
    }
    int a = 0, b = 0;
    PVOID p = &a;
    EXPECT_EQ(InterlockedExchangePointer(&p, &b), &a);
    // The miss and the hit below both return &b, so only the value of `p` tells them apart.
    EXPECT_EQ(InterlockedCompareExchangePointer(&p, &a, &a), &b);  // miss
    EXPECT_EQ(p, &b);
    EXPECT_EQ(InterlockedCompareExchangePointer(&p, &a, &b), &b);  // hit
    EXPECT_EQ(p, &a);
  });
}

// A toy driver's teardown fault: the owner of a record takes a drained
// count for a finished record and frees it, while the worker that drained
// it still has to set the record's event. Whether the free lands between
// "the count reached zero" and "the event was set" is up to the
// interleaving; over a sweep of seeds it must happen (the set on freed pool
// is a finding) and must also not.
TEST_F(KeTest, FreeBetweenTheCountReachingZeroAndTheEventIsFoundUnderSomeSeeds) {
  // `pending` counts the workers still to finish; `idle` is set by the one that brings it to zero.
  struct Record {
    LONG pending;
    KEVENT idle;
  };
  const ULONG kTag = sim::MakeTag("TRec");
  const bool pinned = std::getenv("SIM_SEED") && *std::getenv("SIM_SEED");
  // Read before the loop, which overwrites the option for each seed.
  const uint64_t first = options().seed;
  int freed_before_the_set = 0, clean = 0;
  for (uint64_t i = 0; i < (pinned ? 1u : 200u); ++i) {
    ResetWorld();
    // The seed belongs to the new world, so it is set after the reset and before Run.
    options().seed = first + i;
    Run([&] {
      auto* rec = static_cast<Record*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(Record), kTag));
      // Must match the number of workers started below, or the count would not end at exactly
      // zero.
      rec->pending = 2;
      KeInitializeEvent(&rec->idle, NotificationEvent, FALSE);
      std::vector<HANDLE> workers;
      for (int w = 0; w < 2; ++w)
        workers.push_back(StartSystemThread([rec] {
          // The decrement returns the new value, so just one worker sees zero. The decrement and
          // the set are separate steps, and the owner can run between them.
          if (InterlockedDecrement(&rec->pending) == 0) KeSetEvent(&rec->idle, 0, FALSE);
        }));
      // Exchanging 0 for 0 changes nothing and serves as an atomic read.
      while (InterlockedCompareExchange(&rec->pending, 0, 0) != 0) {
      }
      ExFreePoolWithTag(rec, kTag);  // should have waited for rec->idle
      for (HANDLE h : workers) JoinSystemThread(h);
    });
    std::vector<sim::Finding> findings = world().TakeFindings();
    // A seed may end with no finding or with this one; any other rule fails the test.
    for (const sim::Finding& f : findings) EXPECT_EQ(f.rule, "lifetime.freed-object-used") << f.detail;
    (findings.empty() ? clean : freed_before_the_set)++;
  }
  // One pinned seed can show only one outcome, so both are required only of the full sweep.
  if (!pinned) {
    EXPECT_GT(freed_before_the_set, 0) << "the window between the decrement and the set never opened";
    EXPECT_GT(clean, 0);
  }
}

// --- threads and handles

TEST_F(KeTest, SystemThreadsHandlesAndTermination) {
  Run([&] {
    bool after_terminate = false;
    HANDLE h = StartSystemThread([&] {
      EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
      // Returns the previous priority: 8 for a new thread, then the value set here on the next
      // call.
      EXPECT_EQ(KeSetPriorityThread(KeGetCurrentThread(), LOW_REALTIME_PRIORITY), 8);
      EXPECT_EQ(KeSetPriorityThread(KeGetCurrentThread(), 10), LOW_REALTIME_PRIORITY);
      // Does not return when it succeeds, so the assignment after it must not be reached.
      PsTerminateSystemThread(STATUS_SUCCESS);
      after_terminate = true;
    });
    PVOID object = nullptr;
    // No handle with this value was opened here, so the lookup must fail.
    EXPECT_EQ(ObReferenceObjectByHandle(reinterpret_cast<HANDLE>(uintptr_t{0x7770}), 0, *PsThreadType,
                                        KernelMode, &object, nullptr),
              STATUS_INVALID_HANDLE);
    JoinSystemThread(h);
    // Checked after the join, when the thread can no longer change the flag.
    EXPECT_FALSE(after_terminate);
    EXPECT_EQ(ZwClose(h), STATUS_INVALID_HANDLE);  // already closed by the join
  });
}

}  // namespace
