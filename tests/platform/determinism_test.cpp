// Determinism: a seed fixes the interleaving and the trace; different seeds
// explore different interleavings.
#include <set>
#include <string>
#include <vector>

#include "io_toy_stack.h"
#include "km/ke.h"
#include "sim/iomgr.h"
#include "support/sim_test.h"

namespace {

class DeterminismTest : public SimTest {};

// A deliberately racy toy: three threads bump a shared counter with a
// non-atomic read-modify-write split by a scheduling point, logging the
// order in which they run. A timer and its DPC add to the trace.
struct Toy {
  LONG counter = 0;
  std::string order;
};

void TimerDpc(PKDPC, PVOID context, PVOID, PVOID) { static_cast<Toy*>(context)->order += 'D'; }

void RunToy(Toy& toy) {
  KTIMER timer;
  KDPC dpc;
  KeInitializeTimer(&timer);
  KeInitializeDpc(&dpc, TimerDpc, &toy);
  LARGE_INTEGER due;
  due.QuadPart = -1;
  KeSetTimer(&timer, due, &dpc);
  std::vector<HANDLE> threads;
  for (int t = 0; t < 3; ++t)
    threads.push_back(StartSystemThread([&toy, t] {
      for (int i = 0; i < 5; ++i) {
        LONG seen = toy.counter;
        toy.order += static_cast<char>('a' + t);
        sim::YieldPoint("toy");
        toy.counter = seen + 1;
        if (i == 2) {
          LARGE_INTEGER d;
          d.QuadPart = -1;
          KeDelayExecutionThread(KernelMode, FALSE, &d);
        }
      }
    }));
  for (HANDLE h : threads) JoinSystemThread(h);
  KeFlushQueuedDpcs();
}

struct Outcome {
  uint64_t hash;
  std::string order;
  LONG counter;
};

Outcome RunOnce(uint64_t seed, sim::SchedulePolicy policy = sim::SchedulePolicy::Random) {
  sim::WorldOptions o;
  o.seed = seed;
  o.policy = policy;
  sim::World world(o);
  Toy toy;
  EXPECT_EQ(world.Run([&] { RunToy(toy); }), sim::RunOutcome::Completed);
  EXPECT_TRUE(world.findings().empty());
  return {world.TraceHash(), toy.order, toy.counter};
}

TEST_F(DeterminismTest, SameSeedGivesSameInterleavingAndTraceHash) {
  for (uint64_t seed : {uint64_t{1}, uint64_t{42}, seed()}) {
    Outcome a = RunOnce(seed);
    Outcome b = RunOnce(seed);
    EXPECT_EQ(a.hash, b.hash) << "seed " << seed;
    EXPECT_EQ(a.order, b.order) << "seed " << seed;
    EXPECT_EQ(a.counter, b.counter) << "seed " << seed;
  }
}

TEST_F(DeterminismTest, DifferentSeedsGiveDifferentInterleavings) {
  std::set<std::string> orders;
  std::set<uint64_t> hashes;
  std::set<LONG> counters;
  for (uint64_t seed = 1; seed <= 20; ++seed) {
    Outcome o = RunOnce(seed);
    orders.insert(o.order);
    hashes.insert(o.hash);
    counters.insert(o.counter);
  }
  EXPECT_GE(orders.size(), 10u);
  EXPECT_GE(hashes.size(), 10u);
  EXPECT_GE(counters.size(), 2u) << "the lost-update race never showed";
}

TEST_F(DeterminismTest, RoundRobinTakesTurnsAndIgnoresTheSeed) {
  Outcome a = RunOnce(1, sim::SchedulePolicy::RoundRobin);
  Outcome b = RunOnce(2, sim::SchedulePolicy::RoundRobin);
  EXPECT_EQ(a.order, b.order);
  // Every scheduling point hands over, so no thread runs its loop alone.
  EXPECT_EQ(a.order.find("aaaaa"), std::string::npos) << a.order;
}

// The trace names objects in the order of events, so it does not depend on
// where the host puts them: an event placed where an earlier one was (as
// one allocator reuses memory at once and the sanitizer's never does) is a
// new object with a number of its own, and a buffer a Plug and Play request
// returns in its Information shows as a buffer, not as its address. The two
// runs differ only in placement and hash the same.
TEST_F(DeterminismTest, TraceDoesNotDependOnWhereObjectsLie) {
  alignas(KEVENT) unsigned char events[2][sizeof(KEVENT)];
  static WCHAR ids[2][8] = {{L'I', L'D', 0, 0}, {L'I', L'D', 0, 0}};
  auto run = [&](int placement) {
    sim::World w(options());
    w.Run([&] {
      for (int i = 0; i < 2; ++i) {
        auto* event = reinterpret_cast<PKEVENT>(events[placement == 0 ? 0 : i]);
        KeInitializeEvent(event, NotificationEvent, FALSE);
        LARGE_INTEGER timeout;
        timeout.QuadPart = -1;
        EXPECT_EQ(KeWaitForSingleObject(event, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
      }
      toy::Stack stack;
      PDEVICE_OBJECT d = stack.Add([&](PDEVICE_OBJECT, PIRP irp) {
        irp->IoStatus.Status = STATUS_SUCCESS;
        irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(ids[placement]);
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
      });
      sim::IrpRequest query;
      query.major = IRP_MJ_PNP;
      query.minor = IRP_MN_QUERY_ID;
      EXPECT_EQ(sim::SendIrpAndWait(d, query).Status, STATUS_SUCCESS);
    });
    return w.TraceHash();
  };
  EXPECT_EQ(run(0), run(1));
}

TEST_F(DeterminismTest, RandomStreamsAreSeededAndIndependent) {
  sim::WorldOptions o;
  o.seed = 7;
  sim::World a(o), b(o);
  uint64_t a1 = a.Random(1);
  EXPECT_EQ(a1, b.Random(1));
  EXPECT_NE(a.Random(2), a1);
  o.seed = 8;
  sim::World c(o);
  EXPECT_NE(c.Random(1), a1);
}

}  // namespace
