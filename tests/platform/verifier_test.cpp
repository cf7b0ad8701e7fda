// Each verifier rule of the kernel core, provoked by a small fixture.
#include <map>
#include <string>
#include <vector>

#include "km/ex.h"
#include "km/ke.h"
#include "km/io.h"
#include "km/zw.h"
#include "sim/iomgr.h"
#include "sim/kernel_objects.h"
#include "sim/sched.h"
#include "support/sim_test.h"

namespace {

// Drives the simulated kernel into misuse and checks what its verifier reports. In the tables of
// RuleCase a body runs in a fresh world, ExpectFinding claims the findings it should cause, and
// ResetWorld fails on whatever is left, so a rule that reports too much is caught like one that
// stays silent. The deadlock tests also read the text of the report. The lock-order test checks
// the opposite, that no finding appears, and ObjectLinesTest needs no world, as it holds an index
// against a plain count.
class VerifierTest : public SimTest {};

constexpr ULONG kTag = 0x74736554;  // "Test" in memory

// A negative time counts from now, in units of 100 ns, so Relative(10000) is one millisecond.
LARGE_INTEGER Relative(int64_t units) {
  LARGE_INTEGER t;
  t.QuadPart = -units;
  return t;
}

// A DPC routine is entered at DISPATCH_LEVEL and has to return there; this one returns at
// PASSIVE_LEVEL.
void LowerToPassiveDpc(PKDPC, PVOID, PVOID, PVOID) { KeLowerIrql(PASSIVE_LEVEL); }
void NothingDpc(PKDPC, PVOID, PVOID, PVOID) {}

VOID ReturnAtOnce(PVOID) {}

// What a dispatch routine does when it starts a thread: in an application's
// fiber, create it and close the handle.
void CreateThreadFromApplication(POBJECT_ATTRIBUTES attributes) {
  // Static, so the fiber's lambda can use it without a capture; it is set up again on each call.
  static KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  // The fiber's kind is what matters: a handle made in it without OBJ_KERNEL_HANDLE belongs to the
  // application's process. The attributes are captured as a pointer, which holds because this
  // function waits for done before it returns.
  sim::World::Current()->Spawn(sim::FiberKind::Application, "app", [attributes] {
    HANDLE handle;
    EXPECT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, attributes, nullptr, nullptr,
                                   ReturnAtOnce, nullptr),
              STATUS_SUCCESS);
    ZwClose(handle);
    KeSetEvent(&done, 0, FALSE);
  });
  KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  // Without this millisecond the run could end while the thread still lives, and
  // thread.alive-at-end would join the expected findings.
  LARGE_INTEGER d = Relative(10000);
  KeDelayExecutionThread(KernelMode, FALSE, &d);  // the thread has returned
}

// One row of the tables. A row with no rules is a counter-example: its body must cause no finding
// at all.
struct RuleCase {
  const char* name;
  std::vector<const char*> rules;  // findings the body must produce, and no others
  std::function<void()> body;
};

TEST_F(VerifierTest, EachBrokenRuleIsReported) {
  const RuleCase cases[] = {
      {"wait without time-out at DISPATCH_LEVEL", {"irql.wait-at-dispatch"},
       [] {
         KEVENT e;
         // The event starts signalled, so the wait is satisfied at once and the case cannot hang.
         // What breaks the rule is waiting without a time-out at this level.
         KeInitializeEvent(&e, NotificationEvent, TRUE);
         KIRQL old;
         KeRaiseIrql(DISPATCH_LEVEL, &old);
         KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, nullptr);
         KeLowerIrql(old);
       }},
      {"delay at DISPATCH_LEVEL", {"irql.wait-at-dispatch"},
       [] {
         KIRQL old = KeRaiseIrqlToDpcLevel();
         LARGE_INTEGER d = Relative(10000);
         KeDelayExecutionThread(KernelMode, FALSE, &d);
         KeLowerIrql(old);
       }},
      {"at-DPC-level acquire below DISPATCH_LEVEL", {"irql.dpc-lock-below-dispatch"},
       [] {
         KSPIN_LOCK lock;
         KeInitializeSpinLock(&lock);
         // This form does not raise the IRQL, it relies on the caller being at DISPATCH_LEVEL
         // already. Here the caller is still at PASSIVE_LEVEL.
         KeAcquireSpinLockAtDpcLevel(&lock);
         KeReleaseSpinLockFromDpcLevel(&lock);
       }},
      {"KeLowerIrql to a higher level", {"irql.lower-to-higher"},
       [] {
         // The body starts at PASSIVE_LEVEL, so this lowering really goes up. The next call brings
         // the level back, so that the body does not also end at the wrong one.
         KeLowerIrql(DISPATCH_LEVEL);
         KeLowerIrql(PASSIVE_LEVEL);
       }},
      {"KeRaiseIrql to a lower level", {"irql.raise-to-lower"},
       [] {
         KIRQL old, ignored;
         KeRaiseIrql(DISPATCH_LEVEL, &old);
         // The second raise has a variable of its own, so old still holds the level to return to.
         KeRaiseIrql(PASSIVE_LEVEL, &ignored);
         KeLowerIrql(old);
       }},
      {"release of a spin lock nobody holds", {"spinlock.release-not-owner"},
       [] {
         KSPIN_LOCK lock;
         KeInitializeSpinLock(&lock);
         // Raised first so that the release is wrong in one respect only, the missing owner. The
         // release itself goes back to old, which is why no KeLowerIrql follows.
         KIRQL old = KeRaiseIrqlToDpcLevel();
         KeReleaseSpinLock(&lock, old);
       }},
      {"release of another thread's spin lock", {"spinlock.release-not-owner"},
       [] {
         KSPIN_LOCK lock;
         KeInitializeSpinLock(&lock);
         KEVENT taken, done;
         KeInitializeEvent(&taken, NotificationEvent, FALSE);
         KeInitializeEvent(&done, NotificationEvent, FALSE);
         // The thread holds the lock at DISPATCH_LEVEL, where a wait for done would be a finding
         // of its own, so it polls the event and yields instead.
         HANDLE t = StartSystemThread([&] {
           KIRQL old;
           KeAcquireSpinLock(&lock, &old);
           KeSetEvent(&taken, 0, FALSE);
           while (KeReadStateEvent(&done) == 0) sim::YieldPoint("test");
           KeReleaseSpinLock(&lock, old);
         });
         KeWaitForSingleObject(&taken, Executive, KernelMode, FALSE, nullptr);
         KIRQL old = KeRaiseIrqlToDpcLevel();
         KeReleaseSpinLock(&lock, old);
         // Set only after the wrong release, so the other thread is sure to own the lock when that
         // release happens.
         KeSetEvent(&done, 0, FALSE);
         JoinSystemThread(t);
       }},
      {"DPC returns at another IRQL", {"irql.routine-return-mismatch"},
       [] {
         KDPC dpc;
         KeInitializeDpc(&dpc, LowerToPassiveDpc, nullptr);
         KeInsertQueueDpc(&dpc, nullptr, nullptr);
         // The DPC lies on this stack, so it must have run before the body returns.
         KeFlushQueuedDpcs();
       }},
      {"system thread returns at DISPATCH_LEVEL", {"irql.routine-return-mismatch"},
       [] {
         // Raises and returns without lowering, and holds no lock, so only the level is reported.
         JoinSystemThread(StartSystemThread([] { KeRaiseIrqlToDpcLevel(); }));
       }},
      {"system thread returns holding a lock", {"lock.held-at-routine-return", "irql.routine-return-mismatch"},
       [] {
         static KSPIN_LOCK lock;
         KeInitializeSpinLock(&lock);
         // Two findings belong together here: taking the lock also raised the IRQL, and the thread
         // gives back neither.
         JoinSystemThread(StartSystemThread([] {
           KIRQL old;
           KeAcquireSpinLock(&lock, &old);
         }));
       }},
      {"fast mutex at DISPATCH_LEVEL", {"irql.fast-mutex-at-dispatch"},
       [] {
         FAST_MUTEX m;
         ExInitializeFastMutex(&m);
         KIRQL old = KeRaiseIrqlToDpcLevel();
         ExAcquireFastMutex(&m);
         ExReleaseFastMutex(&m);
         KeLowerIrql(old);
       }},
      {"release of a fast mutex owned by nobody", {"mutex.release-not-owner"},
       [] {
         FAST_MUTEX m;
         ExInitializeFastMutex(&m);
         ExReleaseFastMutex(&m);
       }},
      {"spin locks taken in both orders, one thread, no deadlock", {"lockorder.cycle"},
       [] {
         KSPIN_LOCK a, b;
         KeInitializeSpinLock(&a);
         KeInitializeSpinLock(&b);
         KIRQL old;
         KeAcquireSpinLock(&a, &old);
         KeAcquireSpinLockAtDpcLevel(&b);
         KeReleaseSpinLockFromDpcLevel(&b);
         KeReleaseSpinLock(&a, old);
         // The order a, b is on record from above, so taking b first closes a cycle. Neither lock
         // is ever contended: the rule judges the orders seen over time, not an actual deadlock.
         KeAcquireSpinLock(&b, &old);
         KeAcquireSpinLockAtDpcLevel(&a);
         KeReleaseSpinLockFromDpcLevel(&a);
         KeReleaseSpinLock(&b, old);
       }},
      {"three-lock cycle across threads and lock kinds", {"lockorder.cycle"},
       [] {
         static FAST_MUTEX m1, m2;
         static KSPIN_LOCK s;
         ExInitializeFastMutex(&m1);
         ExInitializeFastMutex(&m2);
         KeInitializeSpinLock(&s);
         // Each thread is joined before the next one starts, so they never compete for a lock. The
         // cycle exists only in the orders remembered from all three.
         JoinSystemThread(StartSystemThread([] {  // m1 -> m2
           ExAcquireFastMutex(&m1);
           ExAcquireFastMutex(&m2);
           ExReleaseFastMutex(&m2);
           ExReleaseFastMutex(&m1);
         }));
         JoinSystemThread(StartSystemThread([] {  // m2 -> s
           ExAcquireFastMutex(&m2);
           KIRQL old;
           KeAcquireSpinLock(&s, &old);
           KeReleaseSpinLock(&s, old);
           ExReleaseFastMutex(&m2);
         }));
         JoinSystemThread(StartSystemThread([] {  // m1 -> s is consistent; s -> m1 is not possible
           ExAcquireFastMutex(&m1);             // at DISPATCH_LEVEL, so close the cycle
           KIRQL old;                           // through m2 -> m1 instead
           KeAcquireSpinLock(&s, &old);
           KeReleaseSpinLock(&s, old);
           ExReleaseFastMutex(&m1);
           ExAcquireFastMutex(&m2);
           // The edge that closes the cycle: the first thread already took m1 before m2.
           ExAcquireFastMutex(&m1);
           ExReleaseFastMutex(&m1);
           ExReleaseFastMutex(&m2);
         }));
       }},
      {"system thread still running at the end", {"thread.alive-at-end"},
       [] {
         // Static, because the thread still waits on it after the body has returned. Closing the
         // handle gives up only the reference, it does not end the thread.
         static KEVENT never;
         KeInitializeEvent(&never, NotificationEvent, FALSE);
         ZwClose(StartSystemThread(
             [] { KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr); }));
       }},
      {"bug check", {"ke.bugcheck"}, [] { KeBugCheckEx(0xDEAD, 1, 2, 3, 4); }},
      {"event in the extension of a device deleted with nothing holding it",
       {"io.released-device-memory"},
       [] {
         PDRIVER_OBJECT driver = nullptr;
         ASSERT_EQ(sim::IoCreateDriverObject(L"\\Driver\\released", &driver), STATUS_SUCCESS);
         PDEVICE_OBJECT device = nullptr;
         ASSERT_EQ(IoCreateDevice(driver, sizeof(KEVENT), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE,
                                  &device),
                   STATUS_SUCCESS);
         auto* event = static_cast<PKEVENT>(device->DeviceExtension);
         KeInitializeEvent(event, NotificationEvent, FALSE);
         KeSetEvent(event, 0, FALSE);  // still there: fine
         // Nothing has the device open, so it goes at once and takes its extension along. The same
         // KeSetEvent that passed before is then a use of released memory.
         IoDeleteDevice(device);
         KeSetEvent(event, 0, FALSE);
         sim::IoDeleteDriverObject(driver);
       }},
      {"thread made in an application's context with a handle of its process",
       {"ob.handle-in-user-process"},
       [] { CreateThreadFromApplication(nullptr); }},
      {"thread made in an application's context with a kernel handle", {},
       [] {
         OBJECT_ATTRIBUTES attributes;
         // With OBJ_KERNEL_HANDLE the handle does not belong to the application's process. This is
         // the counterpart of the case above and must stay without findings.
         InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
         CreateThreadFromApplication(&attributes);
       }},
  };
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new world for each row keeps lock orders and findings of one case out of the next.
    ResetWorld();
    Run(c.body);
    for (const char* rule : c.rules) ExpectFinding(rule);
    ResetWorld();  // any other finding fails here
  }
}

// Lifetimes: a pool block freed while the kernel still uses what it holds.
struct Block {
  // Also the DPC that the timer queues in the armed timer case.
  KDPC dpc;
  KTIMER timer;
  KEVENT event;
  KSPIN_LOCK lock;
};

// Sets up all four members but leaves them idle, so that a case brings to life just the one it is
// about. The block is to be freed with the same tag.
Block* NewBlock() {
  auto* b = static_cast<Block*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(Block), kTag));
  KeInitializeDpc(&b->dpc, NothingDpc, nullptr);
  KeInitializeTimer(&b->timer);
  KeInitializeEvent(&b->event, NotificationEvent, FALSE);
  KeInitializeSpinLock(&b->lock);
  return b;
}

TEST_F(VerifierTest, FreeingLiveKernelObjectsIsReported) {
  const RuleCase cases[] = {
      {"queued DPC", {"lifetime.freed-queued-dpc"},
       [] {
         // Outside the DPC fiber's reach: raise, queue and free before it can run.
         Block* b = NewBlock();
         KeInsertQueueDpc(&b->dpc, nullptr, nullptr);
         ExFreePoolWithTag(b, kTag);
       }},
      {"armed timer", {"lifetime.freed-armed-timer"},
       [] {
         Block* b = NewBlock();
         // Due after one second, while the delay below lasts two, so the due time passes when the
         // block is already gone.
         LARGE_INTEGER due = Relative(10000000);
         KeSetTimer(&b->timer, due, &b->dpc);
         ExFreePoolWithTag(b, kTag);
         LARGE_INTEGER d = Relative(20000000);
         KeDelayExecutionThread(KernelMode, FALSE, &d);  // the timer must not fire into freed memory
       }},
      {"awaited event", {"lifetime.freed-waited-object"},
       [] {
         Block* b = NewBlock();
         sim::World::Current()->Spawn(sim::FiberKind::Application, "waiter", [b] {
           KeWaitForSingleObject(&b->event, Executive, KernelMode, FALSE, nullptr);
         });
         // Gives the waiter a millisecond to reach its wait; freed earlier, the event would have
         // nobody waiting on it.
         LARGE_INTEGER d = Relative(10000);
         KeDelayExecutionThread(KernelMode, FALSE, &d);
         ExFreePoolWithTag(b, kTag);
       }},
      {"DPC whose routine runs", {"lifetime.freed-running-dpc"},
       [] {
         // The routine waits at a spin lock the freeing thread holds, as a
         // routine on another processor would still be running.
         static KSPIN_LOCK gate;
         static volatile bool entered;
         KeInitializeSpinLock(&gate);
         entered = false;
         Block* b = NewBlock();
         // Sets the DPC up a second time, to replace the routine that NewBlock gave it.
         KeInitializeDpc(&b->dpc,
                         [](PKDPC, PVOID, PVOID, PVOID) {
                           entered = true;
                           KeAcquireSpinLockAtDpcLevel(&gate);
                           KeReleaseSpinLockFromDpcLevel(&gate);
                         },
                         nullptr);
         KIRQL old;
         KeAcquireSpinLock(&gate, &old);
         // The loop below holds back the free until the routine has begun. Freed sooner, the DPC
         // would count as queued and not as running.
         KeInsertQueueDpc(&b->dpc, nullptr, nullptr);
         while (!entered) KeStallExecutionProcessor(1);
         ExFreePoolWithTag(b, kTag);
         // The routine can leave the gate only now. The flush after it waits for the routine to
         // end before the body returns.
         KeReleaseSpinLock(&gate, old);
         KeFlushQueuedDpcs();
       }},
      {"held spin lock", {"lifetime.freed-held-lock"},
       [] {
         Block* b = NewBlock();
         KIRQL old;
         KeAcquireSpinLock(&b->lock, &old);
         ExFreePoolWithTag(b, kTag);
         // The level is lowered by hand: KeReleaseSpinLock would do it too, but would write to a
         // lock in freed memory.
         KeLowerIrql(old);
       }},
  };
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.name);
    ResetWorld();
    // The row is picked by its name, so renaming it in the table would send it through Run, where
    // the DPC could run before the free.
    if (std::string(c.name) == "queued DPC") {
      world();
      c.body();  // outside any fiber the DPC cannot run first
    } else {
      Run(c.body);
    }
    for (const char* rule : c.rules) ExpectFinding(rule);
    ResetWorld();
  }
}

// A lock in memory that is given back leaves the lock-order graph, as the
// source of an edge and as its target: the next lock at that address is
// another lock, and taking it in the opposite order is no cycle. (The
// memory here is the test's, handed to the check as a free would.)
TEST_F(VerifierTest, FreedLocksLeaveTheLockOrderGraph) {
  // Both directions are needed, because an edge has to go whether the freed lock is its first or
  // its second end.
  for (bool freed_is_source : {false, true}) {
    SCOPED_TRACE(freed_is_source ? "freed lock taken first" : "freed lock taken second");
    ResetWorld();
    Run([&] {
      static KSPIN_LOCK kept;
      alignas(16) static unsigned char memory[64];
      // The lock lies 16 bytes into the range, so the check has to find it by containment and not
      // by the address of the block.
      auto* reused = reinterpret_cast<PKSPIN_LOCK>(memory + 16);
      KeInitializeSpinLock(&kept);
      KeInitializeSpinLock(reused);
      // Takes the two locks nested and so records one edge, from first to second.
      auto in_order = [](PKSPIN_LOCK first, PKSPIN_LOCK second) {
        KIRQL old;
        KeAcquireSpinLock(first, &old);
        KeAcquireSpinLockAtDpcLevel(second);
        KeReleaseSpinLockFromDpcLevel(second);
        KeReleaseSpinLock(first, old);
      };
      if (freed_is_source) {
        in_order(reused, &kept);
      } else {
        in_order(&kept, reused);
      }
      // Has to drop the edge recorded above. If it stayed, the opposite order below would close a
      // cycle and be reported.
      sim::CheckFreedRange(memory, sizeof memory);
      *reused = 0;
      if (freed_is_source) {
        in_order(&kept, reused);
      } else {
        in_order(reused, &kept);
      }
    });
    // The message is evaluated only on failure, when the list has a first element, so front() is
    // never called on an empty one.
    EXPECT_TRUE(world().findings().empty()) << world().findings().front().rule;
  }
}

// The index behind the freed-memory check never forgets an object that is
// still there: random adds and removes, against a plain count of what was
// added, with every range asked about. (The addresses are only compared.)
TEST(ObjectLinesTest, AnswersAsAFullCountDoes) {
  sim::ObjectLines index;
  // Keyed by address divided by 64, the same lines that the index is asked about.
  std::map<uintptr_t, int> counts;  // by line
  // A fixed seed makes the sequence the same on each run, so a failing step can be reached again.
  uint64_t x = 12345;
  auto random = [&](uint64_t below) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    // The low bits of such a generator repeat after short periods, so the upper ones are used.
    return (x >> 33) % below;
  };
  const uintptr_t base = uintptr_t(1) << 32;
  for (int step = 0; step < 200000; ++step) {
    // Few distinct lines, so that clusters, wraps and deletions in the
    // middle of a run of slots all happen.
    uintptr_t line = base / 64 + random(3000);
    // A random place within the line. An object added at offset 5 may be removed by way of offset
    // 40, so the index must go by the line and not by the exact address.
    const void* p = reinterpret_cast<const void*>(line * 64 + random(64));
    // Where the count is zero it always adds, so Remove is never called for a line that holds
    // nothing.
    if (random(2) == 0 || counts[line] == 0) {
      index.Add(p);
      counts[line]++;
    } else {
      index.Remove(p);
      counts[line]--;
    }
    uintptr_t first = base / 64 + random(3000);
    uintptr_t lines = 1 + random(8);
    bool expected = false;
    for (uintptr_t l = first; l < first + lines; ++l) expected = expected || counts[l] > 0;
    // Tests for equality, so a false hit fails just as a forgotten object does.
    ASSERT_EQ(index.AnyIn(reinterpret_cast<const void*>(first * 64),
                          reinterpret_cast<const void*>((first + lines) * 64)),
              expected)
        << "step " << step;
  }
}

TEST_F(VerifierTest, DeadlockReportNamesWaitersAndHolders) {
  FAST_MUTEX a, b;
  KEVENT both;
  ExInitializeFastMutex(&a);
  ExInitializeFastMutex(&b);
  KeInitializeEvent(&both, NotificationEvent, FALSE);
  LONG ready = 0;
  // Returns the body of a thread. The two mutex pointers are captured by value, since the
  // parameters are gone when the thread runs; the rest is captured by reference and lives in the
  // test.
  auto grab = [&](PFAST_MUTEX first, PFAST_MUTEX second) {
    return [&, first, second] {
      ExAcquireFastMutex(first);
      // A meeting point: the increment gives 1 to the first thread and 2 to the second, which
      // releases both. Neither tries its second mutex before each holds its first, so the deadlock
      // does not depend on the schedule.
      if (InterlockedIncrement(&ready) == 2) KeSetEvent(&both, 0, FALSE);
      KeWaitForSingleObject(&both, Executive, KernelMode, FALSE, nullptr);
      ExAcquireFastMutex(second);
      ExReleaseFastMutex(second);
      ExReleaseFastMutex(first);
    };
  };
  sim::RunOutcome outcome = Run([&] {
    HANDLE t1 = StartSystemThread(grab(&a, &b));
    HANDLE t2 = StartSystemThread(grab(&b, &a));
    JoinSystemThread(t1);
    JoinSystemThread(t2);
  });
  EXPECT_EQ(outcome, sim::RunOutcome::Deadlock);
  std::string report;
  for (const sim::Finding& f : world().findings())
    if (f.rule == "sched.deadlock") report = f.detail;
  // Three fibers are stuck: main in its join, and each thread at the mutex that the other holds.
  // The threads show APC_LEVEL because holding a fast mutex raises them to it.
  EXPECT_NE(report.find("main at PASSIVE_LEVEL: waits"), std::string::npos) << report;
  EXPECT_NE(report.find("thread system2"), std::string::npos) << report;
  EXPECT_NE(report.find("system2 at APC_LEVEL: waits for fastmutex"), std::string::npos) << report;
  EXPECT_NE(report.find("owned by system3"), std::string::npos) << report;
  EXPECT_NE(report.find("holds fastmutex"), std::string::npos) << report;
  ExpectFinding("sched.deadlock");
  // The second acquires also take a and b in both orders, so the lock-order rule reports the same
  // fault besides the scheduler.
  ExpectFinding("lockorder.cycle");
}

TEST_F(VerifierTest, SpinningOnALockHeldForeverIsADeadlock) {
  sim::RunOutcome outcome = Run([&] {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    // The lock is already held by this same fiber, which can never get to release it while it
    // spins.
    KeAcquireSpinLock(&lock, &old);
  });
  EXPECT_EQ(outcome, sim::RunOutcome::Deadlock);
  // The deadlock is the later of the two findings, after the recursive acquire that leads to it,
  // so it is the last in the list. The test for empty keeps back() from being called without an
  // element.
  std::string report = world().findings().empty() ? "" : world().findings().back().detail;
  EXPECT_NE(report.find("spins on spinlock"), std::string::npos) << report;
  EXPECT_NE(report.find("held by main"), std::string::npos) << report;
  ExpectFinding("spinlock.recursive-acquire");
  ExpectFinding("sched.deadlock");
}

}  // namespace
