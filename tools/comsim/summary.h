// What a run prints at its end: bytes each way, IRPs by device and kind
// (from the trace), URBs by function and class request, the line codings
// the modem was given, verifier findings; and the same as JSON for --json.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "machine.h"
#include "options/run_options.h"
#include "sim/world.h"

namespace comsim {

// What the application side of a port counted.
struct PortCounters {
  uint64_t written = 0;       // bytes written by the application
  uint64_t read = 0;          // bytes read by the application
  uint64_t read_requests = 0;
  uint64_t reads_cancelled = 0;
  uint64_t opens = 0;
};

struct RunResult {
  sim::RunOutcome outcome = sim::RunOutcome::Completed;
  std::string failure;        // the first failed step, empty when none
  int exit_status = 0;
};

// The name the summary and the trace give a URB: its function, with the
// endpoint of a transfer or the CDC request of a class request.
std::string UrbKind(const usbsim::UrbKind& u);

void PrintSummary(const sim::World& world, const Machine& machine,
                  const std::vector<PortCounters>& counters);
std::string JsonSummary(const sim::World& world, const Machine& machine,
                        const std::vector<PortCounters>& counters, const RunOptions& options,
                        const RunResult& result);
// The trace, filtered by kind, as TraceDump prints it.
std::string FilteredTrace(const sim::World& world, const TraceFilter& filter);

}  // namespace comsim
