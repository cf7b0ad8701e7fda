// Bulk OUT throughput in virtual time beside the bus limit: an application
// writes to a port whose modem takes everything and sends nothing back, and
// the bytes the bus moved on the bulk OUT pipe, from the first transfer's
// submission to the last one's completion, are set against what the bus
// carries at that speed (packets per frame x packet size / frame length).
//
//   build/bench/port_bench --benchmark_filter=BulkOut
//
// Counters: MB_per_s (virtual), bus_limit_MB_per_s, share_of_limit.
#include <benchmark/benchmark.h>

#include <algorithm>

#include "port_rig.h"
#include "usbsim/timing.h"

namespace {

constexpr uint32_t kWrite = 64 * 1024;

// Args: speed (0 full, 1 high), bytes written per iteration.
void BM_BulkOutVsBusLimit(benchmark::State& state) {
  bench::RigOptions o;
  o.speed = state.range(0) ? usbsim::Speed::High : usbsim::Speed::Full;
  o.sink = true;
  const uint64_t total = uint64_t(state.range(1));
  std::vector<uint8_t> data(kWrite, 0x5A);
  uint64_t moved = 0;
  int64_t busy_100ns = 0;
  bool ok = bench::WithOpenPorts(o, [&](std::vector<bench::RigPort>& ports, sim::World& world) {
    bench::RigPort& port = ports.front();
    for (auto _ : state) {
      int64_t begun = world.Now();
      for (uint64_t at = 0; at < total; at += kWrite) {
        sim::app::Result w = port.file->Write(data.data(), kWrite);
        if (w.status != STATUS_SUCCESS || w.information != kWrite) {
          state.SkipWithError("a write failed");
          return;
        }
      }
      // A write completes once its bytes are in the transmit ring: wait
      // until the bus has taken them all.
      auto sink = static_cast<usbsim::ScriptedModem*>(port.modem.get());
      while (sink->received().size() < total) {
        LARGE_INTEGER d;
        d.QuadPart = -10'000;
        KeDelayExecutionThread(KernelMode, FALSE, &d);
      }
      std::vector<usbsim::UrbRecord> urbs = port.device->urbs();
      int64_t start = -1, end = -1;
      for (const usbsim::UrbRecord& r : urbs) {
        if (r.endpoint != usbsim::kBulkOutEndpoint || r.completed < 0 || r.submitted < begun)
          continue;
        if (start < 0) start = r.submitted;
        end = std::max(end, r.completed);
        moved += r.moved;
      }
      busy_100ns += end - start;
      sink->ClearReceived();
    }
  });
  if (!ok) {
    state.SkipWithError("the rig failed");
    return;
  }
  usbsim::BusTiming t = usbsim::TimingFor(o.speed);
  double limit = double(t.packets_per_frame) * t.bulk_packet * 1e7 / double(t.frame_100ns);
  double rate = double(moved) * 1e7 / double(busy_100ns);
  state.counters["MB_per_s"] = rate / 1e6;
  state.counters["bus_limit_MB_per_s"] = limit / 1e6;
  state.counters["share_of_limit"] = rate / limit;
}
BENCHMARK(BM_BulkOutVsBusLimit)
    ->ArgNames({"high_speed", "bytes"})
    ->Args({0, 1 << 20})
    ->Args({1, 8 << 20})
    ->Unit(benchmark::kMillisecond);

}  // namespace
