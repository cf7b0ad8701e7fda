// Wall time per MiB of a loopback through the whole simulated machine (an
// application's write and read requests, the driver, the USB bus, a
// loopback modem on high speed) beside the same traffic through a pty pair
// joined by socat. Each iteration moves the same bytes through both, one
// after the other, so a change in the machine's speed meets both sides.
//
//   build/bench/port_bench --benchmark_filter=Loopback
//
// Counters: driver_ms_per_MiB, pty_ms_per_MiB and ratio (driver / pty).
#include <benchmark/benchmark.h>

#include "port_rig.h"

namespace {

constexpr double kMiB = 1024.0 * 1024.0;

// Args: request size in bytes, bytes moved per iteration on each side.
void BM_LoopbackVsPtyPair(benchmark::State& state) {
  const uint32_t request = uint32_t(state.range(0));
  const uint64_t rounds = uint64_t(state.range(1)) / request;
  bench::PtyPair pty;
  if (!pty.ok()) {
    state.SkipWithError(pty.error().c_str());
    return;
  }
  double driver_seconds = 0, pty_seconds = 0;
  bool ok = bench::WithOpenPorts({}, [&](std::vector<bench::RigPort>& ports, sim::World&) {
    bench::RigPort& port = ports.front();
    // One round each way first, so that neither side pays for first use.
    if (!bench::LoopbackRounds(port, request, 1) || !pty.Rounds(request, 1)) {
      state.SkipWithError("a warm-up round failed");
      return;
    }
    for (auto _ : state) {
      double t0 = bench::WallSeconds();
      bool driver_ok = bench::LoopbackRounds(port, request, rounds);
      double t1 = bench::WallSeconds();
      bool pty_ok = pty.Rounds(request, rounds);
      double t2 = bench::WallSeconds();
      if (!driver_ok || !pty_ok) {
        state.SkipWithError(driver_ok ? "the pty pair lost data" : "the port lost data");
        return;
      }
      driver_seconds += t1 - t0;
      pty_seconds += t2 - t1;
      state.SetIterationTime(t1 - t0);
    }
  });
  if (!ok) {
    state.SkipWithError("the rig failed");
    return;
  }
  double mib = double(rounds * request) * double(state.iterations()) / kMiB;
  state.counters["driver_ms_per_MiB"] = driver_seconds * 1e3 / mib;
  state.counters["pty_ms_per_MiB"] = pty_seconds * 1e3 / mib;
  state.counters["ratio"] = driver_seconds / pty_seconds;
  state.SetBytesProcessed(int64_t(rounds * request) * state.iterations());
}
BENCHMARK(BM_LoopbackVsPtyPair)
    ->ArgNames({"request", "bytes"})
    ->Args({4096, 1 << 20})
    ->Args({1, 1 << 13})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// The driver's side alone, once: for instruction counts under callgrind,
// which are repeatable where wall time is not. The difference between two
// sizes is the cost of the bytes alone, without the machine's start and end
// (scripts/bench.sh --instructions does this).
void BM_DriverLoopbackOnce(benchmark::State& state) {
  const uint32_t request = uint32_t(state.range(0));
  const uint64_t rounds = uint64_t(state.range(1)) / request;
  bool ok = bench::WithOpenPorts({}, [&](std::vector<bench::RigPort>& ports, sim::World&) {
    for (auto _ : state)
      if (!bench::LoopbackRounds(ports.front(), request, rounds)) state.SkipWithError("lost data");
  });
  if (!ok) state.SkipWithError("the rig failed");
  state.SetBytesProcessed(int64_t(rounds * request) * state.iterations());
}
BENCHMARK(BM_DriverLoopbackOnce)
    ->ArgNames({"request", "bytes"})
    ->Args({4096, 1 << 20})
    ->Args({4096, 2 << 20})
    ->Args({1, 1 << 12})
    ->Args({1, 2 << 12})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
