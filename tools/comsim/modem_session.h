// The modem session of `comsim demo`: the driver loaded through the Plug and
// Play manager, one Hayes AT modem on the simulated bus, and an application
// that opens the port, holds a short AT dialogue and closes it again.
#pragma once

#include <cstdint>
#include <string>

namespace comsim {

struct SessionOptions {
  uint64_t seed = 1;
  int64_t tick_100ns = 156250;
  bool full_trace = false;      // print the whole kernel, IRP and URB trace
  std::string pcap_path;        // USB capture, none when empty
  std::string registry_file;    // .reg text applied over the default machine
  std::string export_registry;  // where the machine's registry goes afterwards
};

// Exit statuses of a session.
inline constexpr int kExitClean = 0;
inline constexpr int kExitFindings = 1;    // the verifier reported something
inline constexpr int kExitIncomplete = 2;  // deadlock, or the run was stopped
inline constexpr int kExitStepFailed = 3;  // a step of the session did not work

// Runs the whole session in a world of its own, prints it, the summary and,
// last, "seed=<n> trace=<16 hex digits>"; returns the exit status.
int RunModemSession(const SessionOptions& options);

}  // namespace comsim
