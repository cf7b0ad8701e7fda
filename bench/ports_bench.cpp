// Many ports moving data at once beside one port alone: every open port of
// the machine runs the same loopback (4 KiB write and read requests) on an
// application fiber of its own, all at the same time, and the wall time of
// the whole divided by the number of ports is set against one port's cost
// for the same share: one port alone moves all of it, and its wall time is
// divided by the same number (so both sides run long enough to be timed
// well on a busy machine). 94 ports is every COM number the driver hands
// out (COM6 to COM99).
//
//   build/bench/port_bench --benchmark_filter=ManyPorts
//
// Counters: one_port_ms, per_port_ms (many ports), ratio (per_port / one).
#include <benchmark/benchmark.h>

#include "km/kernel.h"
#include "port_rig.h"

namespace {

constexpr uint32_t kRequest = 4096;

// Wall seconds for every port of a rig of `count` ports to do `rounds`
// round trips at once; negative when something failed.
double AllPortsAtOnce(int count, uint64_t rounds) {
  bench::RigOptions o;
  o.ports = count;
  double seconds = -1;
  bool ok = bench::WithOpenPorts(o, [&](std::vector<bench::RigPort>& ports, sim::World& world) {
    // One round each first, so that no port pays for first use inside the
    // measurement.
    for (bench::RigPort& p : ports)
      if (!bench::LoopbackRounds(p, kRequest, 1)) return;
    KEVENT all_done;
    KeInitializeEvent(&all_done, NotificationEvent, FALSE);
    int left = count;
    bool all_ok = true;
    double t0 = bench::WallSeconds();
    for (bench::RigPort& p : ports) {
      world.Spawn(sim::FiberKind::Application, "loopback " + p.com_name, [&, port = &p] {
        if (!bench::LoopbackRounds(*port, kRequest, rounds)) all_ok = false;
        if (--left == 0) KeSetEvent(&all_done, IO_NO_INCREMENT, FALSE);
      });
    }
    KeWaitForSingleObject(&all_done, Executive, KernelMode, FALSE, nullptr);
    double t1 = bench::WallSeconds();
    if (all_ok) seconds = t1 - t0;
  });
  return ok ? seconds : -1;
}

// Args: number of ports, round trips of each port per iteration.
void BM_ManyPortsVsOnePort(benchmark::State& state) {
  const int count = int(state.range(0));
  const uint64_t rounds = uint64_t(state.range(1));
  double one = 0, many = 0;
  for (auto _ : state) {
    double a = AllPortsAtOnce(1, rounds * uint64_t(count)) / count;
    double b = AllPortsAtOnce(count, rounds);
    if (a < 0 || b < 0) {
      state.SkipWithError("a loopback failed");
      return;
    }
    one += a;
    many += b;
    state.SetIterationTime(b);
  }
  double n = double(state.iterations());
  state.counters["one_port_ms"] = one * 1e3 / n;
  state.counters["per_port_ms"] = many * 1e3 / n / count;
  state.counters["ratio"] = many / count / one;
}
BENCHMARK(BM_ManyPortsVsOnePort)
    ->ArgNames({"ports", "rounds"})
    ->Args({94, 64})
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
