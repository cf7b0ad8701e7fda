// The options every command that runs the driver shares, parsed and
// checked by main.cpp, with the output files already open.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "options/modem_spec.h"
#include "options/output.h"

namespace comsim {

struct TraceFilter {
  std::vector<std::string> kinds;  // empty: every kind
  // A kind passes when it equals a word, starts with a word followed by
  // '.', or starts with a word that ends in '*' less the star.
  bool Passes(const std::string& kind) const;
};

struct RunOptions {
  std::string command = "run";       // for the replay line: "demo", "run FILE", "serve"
  uint64_t seed = 1;
  int64_t tick_100ns = 156250;
  std::vector<ModemSpec> modems;     // --modem, defaults applied
  ModemSpec default_modem;           // --speed, --layout, --line-rate on a loopback plug
  std::string registry_file;         // applied before the driver loads
  std::string export_registry;       // written afterwards
  std::string pcap_path;             // USB capture; "-": standard output
  TraceFilter trace_filter;
  std::unique_ptr<OutputFile> trace;  // --trace
  std::unique_ptr<OutputFile> json;   // --json
};

}  // namespace comsim
