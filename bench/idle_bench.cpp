// An open port with nothing to do: the wall time one hour of virtual time
// takes at the default clock tick, beside the one second it should stay
// under. The port's threads still wake (the transmit pacing, the receive
// loop waiting on the bus), so this is the cost of a port left open.
//
//   build/bench/port_bench --benchmark_filter=IdlePort
//
// Counters: wall_s_per_virtual_hour, ratio (against one second).
#include <benchmark/benchmark.h>

#include "km/kernel.h"
#include "port_rig.h"

namespace {

constexpr int64_t kHour = 3600LL * 10'000'000;  // 100-ns units

void BM_IdlePortVirtualHour(benchmark::State& state) {
  double seconds = 0;
  bool ok = bench::WithOpenPorts({}, [&](std::vector<bench::RigPort>&, sim::World&) {
    for (auto _ : state) {
      double t0 = bench::WallSeconds();
      LARGE_INTEGER d;
      d.QuadPart = -kHour;
      KeDelayExecutionThread(KernelMode, FALSE, &d);
      double t1 = bench::WallSeconds();
      seconds += t1 - t0;
      state.SetIterationTime(t1 - t0);
    }
  });
  if (!ok) {
    state.SkipWithError("the rig failed");
    return;
  }
  double per_hour = seconds / double(state.iterations());
  state.counters["wall_s_per_virtual_hour"] = per_hour;
  state.counters["ratio"] = per_hour / 1.0;
}
BENCHMARK(BM_IdlePortVirtualHour)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
