// Costs of the scheduler's hot paths: a fiber switch (a yield point that
// hands over to another fiber and back) and an uncontended spin lock
// acquire/release pair.
#include <benchmark/benchmark.h>

#include "km/ke.h"
#include "sim/world.h"

namespace {

// Two fibers under round-robin ping-pong at every yield point; each
// iteration is one yield, i.e. one switch away from the running fiber and
// one switch into the next (through the scheduler).
void BM_FiberSwitch(benchmark::State& state) {
  sim::WorldOptions o;
  o.policy = sim::SchedulePolicy::RoundRobin;
  sim::World world(o);
  bool done = false;
  world.Run([&] {
    world.Spawn(sim::FiberKind::Application, "partner", [&] {
      while (!done) sim::YieldPoint("bench");
    });
    for (auto _ : state) sim::YieldPoint("bench");
    done = true;
  });
  state.SetLabel("one yield = fiber -> scheduler -> other fiber");
}
BENCHMARK(BM_FiberSwitch);

// With random scheduling a yield keeps running or hands over by lot.
void BM_YieldRandomTwoFibers(benchmark::State& state) {
  sim::World world;
  bool done = false;
  world.Run([&] {
    world.Spawn(sim::FiberKind::Application, "partner", [&] {
      while (!done) sim::YieldPoint("bench");
    });
    for (auto _ : state) sim::YieldPoint("bench");
    done = true;
  });
}
BENCHMARK(BM_YieldRandomTwoFibers);

// Alone in the world: acquire and release never switch.
void BM_SpinLockUncontended(benchmark::State& state) {
  sim::World world;
  world.Run([&] {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    for (auto _ : state) {
      KIRQL old;
      KeAcquireSpinLock(&lock, &old);
      KeReleaseSpinLock(&lock, old);
    }
  });
}
BENCHMARK(BM_SpinLockUncontended);

void BM_SpinLockAtDpcLevelUncontended(benchmark::State& state) {
  sim::World world;
  world.Run([&] {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old = KeRaiseIrqlToDpcLevel();
    for (auto _ : state) {
      KeAcquireSpinLockAtDpcLevel(&lock);
      KeReleaseSpinLockFromDpcLevel(&lock);
    }
    KeLowerIrql(old);
  });
}
BENCHMARK(BM_SpinLockAtDpcLevelUncontended);

}  // namespace

BENCHMARK_MAIN();
