// Peak memory against the number of requests: the same loopback (one-byte
// write and read requests on one open port) run for a few requests and for
// a hundred times as many, each in a process of its own, and the peak
// resident sets of the two set side by side. Memory that grows with every
// request shows as a ratio above 1.
//
// Each run is this program started afresh (port_bench --peak-child N), not
// a fork of it: a forked child's resident set starts with everything its
// parent had touched, the other benchmarks' memory included, which would
// hide the difference between the runs behind the parent's size.
//
// The second pair, 100,000 against 1,000,000, shows that memory stays flat
// once the verifier's bounded records (the freed-pool quarantine of 8 MiB,
// the 4,096 freed IRPs, the trace's 65,536 events, each device's latest
// 16,384 URBs) are full; they are full well before 10,000 requests.
//
//   build/bench/port_bench --benchmark_filter=PeakMemory
//
// A request is one write or one read: a round trip is two.
// Counters: peak_MiB_small, peak_MiB_large, ratio (large / small).
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "port_rig.h"

namespace bench {

int RunPeakChild(const char* round_trips) {
  const uint64_t n = std::strtoull(round_trips, nullptr, 10);
  bool ok = WithOpenPorts({}, [&](std::vector<RigPort>& ports, sim::World&) {
    if (!LoopbackRounds(ports.front(), 1, n)) std::_Exit(2);
  });
  if (!ok) return 1;
  std::printf("%llu\n", (unsigned long long)PeakResidentBytes());
  return 0;
}

}  // namespace bench

namespace {

// The peak resident set of a fresh process that runs `round_trips`
// loopback round trips, in bytes; 0 when it failed.
uint64_t ChildPeak(uint64_t round_trips) {
  int out[2];
  if (pipe(out) != 0) return 0;
  const std::string count = std::to_string(round_trips);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    execl("/proc/self/exe", "port_bench", "--peak-child", count.c_str(), (char*)nullptr);
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buffer[64];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(n));
  close(out[0]);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return 0;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 0;
  return std::strtoull(text.c_str(), nullptr, 10);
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
