// Peak memory against the number of requests: the same loopback (one-byte
// write and read requests on one open port) run for a few requests and for
// a hundred times as many, each in a child process of its own, and the
// peak resident sets the kernel reports for the two children set side by
// side. Memory that grows with every request shows as a ratio above 1.
//
// The verifier's bounded records (the freed-pool quarantine of 8 MiB, the
// 4,096 freed IRPs, the trace ring's 65,536 events, each device's latest
// 16,384 URBs) are not yet full after 10,000 requests, so the second pair,
// 100,000 against 1,000,000, shows whether memory stays flat once they are.
//
//   build/bench/port_bench --benchmark_filter=PeakMemory
//
// A request is one write or one read: a round trip is two.
// Counters: peak_MiB_small, peak_MiB_large, ratio (large / small).
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "port_rig.h"

namespace {

// The peak resident set of a child that runs `round_trips` loopback round
// trips, in bytes; 0 when the child failed.
uint64_t ChildPeak(uint64_t round_trips) {
  pid_t pid = fork();
  if (pid == 0) {
    bool ok = bench::WithOpenPorts({}, [&](std::vector<bench::RigPort>& ports, sim::World&) {
      if (!bench::LoopbackRounds(ports.front(), 1, round_trips)) _exit(2);
    });
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  struct rusage usage {};
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return 0;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 0;
  return uint64_t(usage.ru_maxrss) * 1024;
}

// Args: requests of the small run, requests of the large run.
void BM_PeakMemoryVsRequests(benchmark::State& state) {
  const uint64_t small = uint64_t(state.range(0)), large = uint64_t(state.range(1));
  uint64_t peak_small = 0, peak_large = 0;
  for (auto _ : state) {
    peak_small = ChildPeak(small / 2);
    peak_large = ChildPeak(large / 2);
    if (!peak_small || !peak_large) {
      state.SkipWithError("a child run failed");
      return;
    }
  }
  state.counters["peak_MiB_small"] = double(peak_small) / (1 << 20);
  state.counters["peak_MiB_large"] = double(peak_large) / (1 << 20);
  state.counters["ratio"] = double(peak_large) / double(peak_small);
}
BENCHMARK(BM_PeakMemoryVsRequests)
    ->ArgNames({"small", "large"})
    ->Args({10'000, 1'000'000})
    ->Args({100'000, 1'000'000})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
