/*
 * Turns the state left by a run into reports: a printed summary, a JSON document with largely the
 * same figures, and a filtered copy of the trace. Both summaries join three sources: the URB
 * tallies and line settings held by each port, the counters passed in by the caller, and IRP
 * counts won by parsing the trace dump as text. The parsing therefore depends on the dump's
 * layout, a header line and then time, fiber, kind and free text. The world and the machine are
 * only read, and nothing is kept between calls.
 */
#include "summary.h"

#include <cinttypes>
#include <cstring>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "options/output.h"

namespace comsim {
namespace {

// Pads to two digits but does not cut longer values: 8 gives 0x08 and 0x1234 gives 0x1234. The
// longest result, ten characters and the NUL, fits the buffer.
std::string Hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%02x", v);
  return buf;
}

// One trace line: "<seconds> #<fiber> <kind> <text>".
struct TraceLine {
  std::string kind;
  std::string text;
};

// Skips the header and drops lines with fewer than three fields. The text may be empty, as for a
// line that ends after its kind.
std::vector<TraceLine> ParseTrace(const std::string& dump) {
  std::vector<TraceLine> lines;
  std::istringstream in(dump);
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string time, fiber;
    TraceLine t;
    if (!(fields >> time >> fiber >> t.kind)) continue;
    std::getline(fields, t.text);
    // getline starts right after the kind, so the text still has its separating spaces in front.
    size_t first = t.text.find_first_not_of(' ');
    t.text = first == std::string::npos ? "" : t.text.substr(first);
    lines.push_back(std::move(t));
  }
  return lines;
}

// IRPs by the device they were sent to (every IoCallDriver, so a request
// passed down the stack counts once at each device it reaches), then by
// kind: the trace's name of the major and minor function, with the control
// code for device controls.
using IrpCounts = std::map<std::string, std::map<std::string, uint64_t>>;

IrpCounts IrpsByDevice(const std::vector<TraceLine>& trace) {
  IrpCounts counts;
  for (const TraceLine& t : trace) {
    if (t.kind != "io.send") continue;
    // The last arrow splits the text, and the first word of the request is left out of the key. A
    // text "a b c -> d" is thus counted under device "d" as "b c".
    size_t arrow = t.text.rfind(" -> ");
    if (arrow == std::string::npos) continue;
    std::string target = t.text.substr(arrow + 4);
    std::string request = t.text.substr(0, arrow);
    size_t space = request.find(' ');
    if (space == std::string::npos) continue;
    counts[target][request.substr(space + 1)]++;
  }
  return counts;
}

// Null for a function not in the list, so the caller needs a fallback; UrbKind shows the number in
// hex.
const char* UrbFunctionName(USHORT f) {
  switch (f) {
    case URB_FUNCTION_SELECT_CONFIGURATION: return "SELECT_CONFIGURATION";
    case URB_FUNCTION_SELECT_INTERFACE: return "SELECT_INTERFACE";
    case URB_FUNCTION_ABORT_PIPE: return "ABORT_PIPE";
    case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER: return "GET_CURRENT_FRAME_NUMBER";
    case URB_FUNCTION_CONTROL_TRANSFER: return "CONTROL_TRANSFER";
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER: return "BULK_OR_INTERRUPT_TRANSFER";
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE: return "GET_DESCRIPTOR_FROM_DEVICE";
    case URB_FUNCTION_GET_STATUS_FROM_DEVICE: return "GET_STATUS_FROM_DEVICE";
    case URB_FUNCTION_VENDOR_DEVICE: return "VENDOR_DEVICE";
    case URB_FUNCTION_VENDOR_INTERFACE: return "VENDOR_INTERFACE";
    case URB_FUNCTION_VENDOR_ENDPOINT: return "VENDOR_ENDPOINT";
    case URB_FUNCTION_CLASS_DEVICE: return "CLASS_DEVICE";
    case URB_FUNCTION_CLASS_INTERFACE: return "CLASS_INTERFACE";
    case URB_FUNCTION_CLASS_ENDPOINT: return "CLASS_ENDPOINT";
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL: return "SYNC_RESET_PIPE_AND_CLEAR_STALL";
    case URB_FUNCTION_GET_CONFIGURATION: return "GET_CONFIGURATION";
    case URB_FUNCTION_GET_INTERFACE: return "GET_INTERFACE";
    default: return nullptr;
  }
}

const char* CdcRequestName(uint8_t request) {
  switch (request) {
    case usbsim::kSendEncapsulatedCommand: return "SEND_ENCAPSULATED_COMMAND";
    case usbsim::kSetLineCoding: return "SET_LINE_CODING";
    case usbsim::kGetLineCoding: return "GET_LINE_CODING";
    case usbsim::kSetControlLineState: return "SET_CONTROL_LINE_STATE";
    case usbsim::kSendBreak: return "SEND_BREAK";
    default: return nullptr;
  }
}

struct UrbCount {
  uint64_t count = 0;
  uint64_t bytes = 0;
};

struct PortTotals {
  uint64_t bulk_out = 0, bulk_in = 0;
  std::map<std::string, UrbCount> urbs;
};

// Sums the port's tally by printed kind. The bulk figures take in only the two data endpoints;
// transfers on another endpoint show up in the URB table alone.
PortTotals Totals(const Port& port) {
  PortTotals t;
  uint8_t in_endpoint = port.modem->data_in_endpoint();
  for (const auto& [u, tally] : port.UrbTally()) {
    // Added to, not assigned: tally entries that differ only in a field UrbKind does not print
    // share one text and so one row.
    UrbCount& k = t.urbs[UrbKind(u)];
    k.count += tally.count;
    k.bytes += tally.moved;
    if (u.function != URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) continue;
    if (u.endpoint == usbsim::kBulkOutEndpoint) t.bulk_out += tally.moved;
    if (u.endpoint == in_endpoint) t.bulk_in += tally.moved;
  }
  return t;
}

// A CDC line coding: dwDTERate, bCharFormat (0 1, 1 1.5, 2 2 stop bits),
// bParityType (0 N, 1 O, 2 E, 3 M, 4 S), bDataBits.
std::string LineCodingText(const usbsim::Bytes& c, uint32_t* rate) {
  *rate = 0;
  if (c.size() != 7) return "?";
  // The rate is little-endian in the coding, so a plain copy gives the right number on a
  // little-endian host.
  std::memcpy(rate, c.data(), 4);
  static const char* const kStop[] = {"1", "1.5", "2"};
  static const char kParity[] = "NOEMS";
  // The bytes 00 C2 01 00 00 00 08 give the rate 115200 and the text "8N1". Parity or stop codes
  // outside the tables print as "?".
  return std::to_string(c[6]) + (c[5] < 5 ? kParity[c[5]] : '?') + (c[4] < 3 ? kStop[c[4]] : "?");
}

const char* SpeedName(usbsim::Speed s) { return s == usbsim::Speed::High ? "high" : "full"; }

}  // namespace

// The text is both the row label and the key under which Totals merges counts, so a change here
// also changes the grouping and the JSON keys. Bulk and interrupt transfers are told apart by
// endpoint, class requests to an interface by request, as in "CLASS_INTERFACE SET_LINE_CODING".
std::string UrbKind(const usbsim::UrbKind& u) {
  const char* name = UrbFunctionName(u.function);
  std::string kind = name ? name : "URB_FUNCTION(" + Hex(u.function) + ")";
  if (u.function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) {
    kind += " ep " + Hex(u.endpoint);
  } else if (u.function == URB_FUNCTION_CLASS_INTERFACE) {
    const char* request = CdcRequestName(u.request);
    // The temporary string from Hex lives until the end of the whole statement, so its pointer is
    // still good when it is appended.
    kind += std::string(" ") + (request ? request : Hex(u.request).c_str());
  }
  return kind;
}

void PrintSummary(const sim::World& world, const Machine& machine,
                  const std::vector<PortCounters>& counters) {
  Say("summary:\n");
  for (const auto& port : machine.ports()) {
    PortTotals t = Totals(*port);
    // A port with no entry in the counters is reported with default ones instead of reading past
    // the end.
    PortCounters c = size_t(port->index) < counters.size() ? counters[port->index] : PortCounters{};
    Say("  %s (%s):\n", port->com_name.empty() ? "no COM port" : port->com_name.c_str(),
        port->spec.KindName().c_str());
    // The two figures come from different ends, the caller's counters and the URB tally, so they
    // need not agree.
    Say("  bytes to the modem:   %" PRIu64 " written by the application, %" PRIu64
        " on bulk OUT\n",
        c.written, t.bulk_out);
    Say("  bytes from the modem: %" PRIu64 " read by the application (%" PRIu64 " reads, %" PRIu64
        " cancelled), %" PRIu64 " on bulk IN\n",
        c.read, c.read_requests, c.reads_cancelled, t.bulk_in);
    std::string codings;
    for (const usbsim::Bytes& lc : port->modem->line_codings()) {
      uint32_t rate;
      std::string format = LineCodingText(lc, &rate);
      codings += " " + std::to_string(rate) + " " + format;
    }
    if (!codings.empty()) Say("  line codings set:%s\n", codings.c_str());
    uint64_t urb_total = 0;
    for (const auto& [kind, k] : t.urbs) urb_total += k.count;
    Say("  URBs: %" PRIu64 "\n", urb_total);
    for (const auto& [kind, k] : t.urbs)
      Say("    %-45s %6" PRIu64 " %8" PRIu64 " bytes\n", kind.c_str(), k.count, k.bytes);
  }

  std::string dump = world.TraceDump();
  std::vector<TraceLine> trace = ParseTrace(dump);
  unsigned long long events = 0, kept = 0;
  // The header tells how many events happened and how many the trace still holds. When some were
  // dropped, the IRP counts below cover only the rest; the URB figures come from the ports and are
  // not affected.
  if (std::sscanf(dump.c_str(), "trace: %llu events, %llu kept", &events, &kept) == 2 &&
      kept < events)
    Say("  (IRPs counted over the last %llu of %llu trace events)\n", kept, events);
  for (const auto& [target, kinds] : IrpsByDevice(trace)) {
    uint64_t total = 0;
    for (const auto& [kind, n] : kinds) total += n;
    const char* what = "device";
    for (const auto& port : machine.ports()) {
      if (target == port->port_device_name) what = "the port device";
      if (target == port->usb_device_name) what = "the modem's USB device";
    }
    Say("  IRPs sent to %s %s: %" PRIu64 "\n", what, target.c_str(), total);
    for (const auto& [kind, n] : kinds) Say("    %-60s %6" PRIu64 "\n", kind.c_str(), n);
  }

  Say("  verifier findings: %zu\n", world.findings().size());
  for (const sim::Finding& f : world.findings()) {
    // A detail of several lines keeps its lines under the finding.
    std::string detail;
    // Six spaces after each line break line the detail up under its finding. Trailing breaks and
    // spaces are then removed, since Say adds the final newline.
    for (char ch : f.detail) detail += ch == '\n' ? std::string("\n      ") : std::string(1, ch);
    while (!detail.empty() && (detail.back() == ' ' || detail.back() == '\n')) detail.pop_back();
    Say("    %s in %s: %s\n", f.rule.c_str(), f.fiber.c_str(), detail.c_str());
  }
}

std::string JsonSummary(const sim::World& world, const Machine& machine,
                        const std::vector<PortCounters>& counters, const RunOptions& options,
                        const RunResult& result) {
  using nlohmann::json;
  json j;
  j["command"] = options.command;
  j["seed"] = world.seed();
  char hash[24];
  // Written as a string of 16 hex digits because many JSON readers hold numbers as doubles, which
  // are exact only up to 2^53.
  std::snprintf(hash, sizeof hash, "%016" PRIx64, world.TraceHash());
  j["trace_hash"] = hash;
  j["outcome"] = result.outcome == sim::RunOutcome::Completed  ? "completed"
                 : result.outcome == sim::RunOutcome::Deadlock ? "deadlock"
                                                               : "stopped";
  j["exit_status"] = result.exit_status;
  j["failure"] = result.failure.empty() ? json(nullptr) : json(result.failure);
  // Made an array at once so that an empty list is written as [] and not null; the other lists and
  // objects here are started the same way.
  j["ports"] = json::array();
  for (const auto& port : machine.ports()) {
    PortTotals t = Totals(*port);
    PortCounters c = size_t(port->index) < counters.size() ? counters[port->index] : PortCounters{};
    json p;
    p["com_name"] = port->com_name;
    p["modem"] = port->spec.KindName();
    p["layout"] = port->spec.layout;
    p["speed"] = SpeedName(port->spec.speed);
    p["line_rate"] = port->spec.line_rate;
    p["opens"] = c.opens;
    p["bytes_written"] = c.written;
    p["bytes_read"] = c.read;
    p["read_requests"] = c.read_requests;
    p["reads_cancelled"] = c.reads_cancelled;
    p["bulk_out_bytes"] = t.bulk_out;
    p["bulk_in_bytes"] = t.bulk_in;
    p["line_codings"] = json::array();
    for (const usbsim::Bytes& lc : port->modem->line_codings()) {
      uint32_t rate;
      std::string format = LineCodingText(lc, &rate);
      p["line_codings"].push_back({{"baud", rate}, {"format", format}});
    }
    p["control_line_states"] = json::array();
    for (uint16_t s : port->modem->control_line_states())
      p["control_line_states"].push_back({{"dtr", bool(s & usbsim::kDtr)}, {"rts", bool(s & usbsim::kRts)}});
    json urbs = json::object();
    for (const auto& [kind, k] : t.urbs) urbs[kind] = {{"count", k.count}, {"bytes", k.bytes}};
    p["urbs"] = urbs;
    j["ports"].push_back(p);
  }
  json irps = json::object();
  // The map returned here lives for the whole loop, and its strings are copies, so the parsed
  // trace may go away before the loop starts.
  for (const auto& [target, kinds] : IrpsByDevice(ParseTrace(world.TraceDump())))
    for (const auto& [kind, n] : kinds) irps[target][kind] = n;
  j["irps"] = irps;
  j["findings"] = json::array();
  for (const sim::Finding& f : world.findings())
    j["findings"].push_back({{"rule", f.rule}, {"fiber", f.fiber}, {"detail", f.detail}});
  return j.dump(2) + "\n";
}

// With no kinds given, everything passes. Otherwise one match is enough: the exact kind, a prefix
// ending in "*", or a parent before a dot. "io" passes "io.send" but not "iox.send", while "io*"
// passes both.
bool TraceFilter::Passes(const std::string& kind) const {
  if (kinds.empty()) return true;
  for (const std::string& k : kinds) {
    if (kind == k) return true;
    if (!k.empty() && k.back() == '*' && kind.compare(0, k.size() - 1, k, 0, k.size() - 1) == 0)
      return true;
    if (kind.size() > k.size() && kind.compare(0, k.size(), k) == 0 && kind[k.size()] == '.')
      return true;
  }
  return false;
}

// Labels are learned from each parsed line before the filter is asked, so hidden thread.create and
// dpc.run lines still name the fibers in the lines shown. The header is kept whatever the filter,
// and lines with fewer than three fields are dropped.
std::string FilteredTrace(const sim::World& world, const TraceFilter& filter) {
  // Each line's fiber is named by the routine it runs when the trace knows
  // it: a system thread by its start routine (thread.create "systemN
  // Routine"), the DPC fiber by the routine of the DPC it ran last.
  std::map<std::string, std::string> label;  // "#6" -> "ServiceThread"
  std::istringstream in(world.TraceDump());
  std::string line, out;
  std::getline(in, line);
  out = line + "\n";
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string time, fiber, kind, first, second;
    if (!(fields >> time >> fiber >> kind)) continue;
    // Either may stay empty when the line has little or no text; the checks below allow for that.
    fields >> first >> second;
    if (kind == "thread.create" && first.rfind("system", 0) == 0 && !second.empty())
      label["#" + first.substr(6)] = second;
    // Replaced at each run, so a line carries the routine current at that point in the trace, and
    // the dpc.run line itself already shows the new one.
    if (kind == "dpc.run") label[fiber] = second;
    if (!filter.Passes(kind)) continue;
    auto it = label.find(fiber);
    if (it != label.end() && !it->second.empty()) {
      // The fiber was read from this same line, so find succeeds. With the label "ServiceThread",
      // "#6" becomes "#6:ServiceThread".
      size_t at = line.find(fiber);
      line.replace(at, fiber.size(), fiber + ":" + it->second);
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace comsim
