// Costs of the scheduler's hot paths: a fiber switch (a yield point that
// hands over to another fiber), a yield point that does not switch, and an
// uncontended spin lock acquire/release pair.
#include <benchmark/benchmark.h>

#include "km/ke.h"
#include "sim/world.h"

namespace {

// Two fibers under round-robin ping-pong at every yield point; each
// iteration is one yield, i.e. one switch from the running fiber straight
// into the other.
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
  state.SetLabel("one yield = fiber -> other fiber");
}
BENCHMARK(BM_FiberSwitch);

// Alone in the world: a yield point finds nothing else ready and goes on,
// the price every kernel primitive pays when the scheduler does not switch.
void BM_YieldPointAlone(benchmark::State& state) {
  sim::World world;
  world.Run([&] {
    for (auto _ : state) sim::YieldPoint("bench");
  });
}
BENCHMARK(BM_YieldPointAlone);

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
