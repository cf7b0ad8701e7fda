// port_bench's entry: Google Benchmark's, and the fresh process the memory
// benchmark starts for each of its runs (--peak-child N).
#include <benchmark/benchmark.h>

#include <cstring>

#include "port_rig.h"

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--peak-child") == 0) return bench::RunPeakChild(argv[2]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
