// Fault injection: making kernel services fail on purpose, deterministically.
//
// A fault site is a place where a service may fail: a site name (the service,
// e.g. "pool.ExAllocatePoolWithTag" or "registry.ZwSetValueKey"), a key that
// says what the call was about (the tag of an allocation, the value name of a
// registry write) and the location it was called from. Every hit on a site is
// counted, so a run can report which sites were reached, which fault settings
// were active and which of them fired.
//
// Settings live in one record, FaultOptions, per world:
//
//   sim::FaultOptions faults;
//   faults.fail_allocation_number = 3;             // the third allocation fails
//   faults.rules.push_back({"registry.ZwSetValueKey", "PortName"});
//   sim::CurrentFaults().Configure(faults);
//
// Services other than the pool plug in by calling sim::ShouldFail() once per
// attempt of the operation and failing it when that returns true:
//
//   if (sim::ShouldFail("registry.ZwSetValueKey", ValueNameAsUtf8,
//                       __builtin_return_address(0)))
//     return STATUS_INSUFFICIENT_RESOURCES;
//
// FailEachInTurn() is the systematic mode: it runs a scenario once to count
// the hits of a site, then once more for each k, failing hit k (or, for a
// persistent failure, hit k and every one after it), and reports the runs
// that crashed, leaked or broke a kernel rule.
//
// A scenario can name the phase it is in (SetPhase: "open", "close", ...);
// a rule with a phase sees only the hits made while that phase is current,
// so that "the third IRP allocation during close" is a rule of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "km/ex.h"
#include "sim/pool.h"
#include "sim/world.h"

namespace sim {

// The World::Random stream that probabilistic faults draw from, apart from
// the scheduler's, so that turning a fault on does not change interleavings
// until it fires.
inline constexpr uint32_t kFaultRandomStream = 0x4641554C;  // "FAUL"

// Pool allocation sites are named "pool.<entry point>" with the tag's four
// characters as key, so a rule can target them like any other site.
inline constexpr const char* kPoolSitePrefix = "pool.";

// A rule for named sites (any service, the pool included).
struct FaultRule {
  std::string site = {};          // site name; a trailing '*' matches a prefix ("registry.*")
  std::string key = {};           // empty: any key; else the hit's key must be equal
  uint64_t fail_hit_number = 0;   // 0: every matching hit may fail; N: only the Nth (1-based)
  double fail_probability = 1.0;  // chance that a hit chosen above fails (seeded draw)
  bool and_after = false;         // with fail_hit_number N: the Nth and every later hit
  std::string phase = {};         // empty: any phase; else only hits made in this phase
  // Empty: any calling location; else the hit's must be one of these (the
  // call sites a campaign found in a driver's code, for instance).
  std::vector<const void*> locations = {};
};

// Every fault setting of a world. Units are in the names; 0 or empty is off.
struct FaultOptions {
  bool enabled = true;  // false: nothing fails, hits are still counted

  // Pool allocations, counted over ExAllocatePool, ExAllocatePoolWithTag and
  // ExAllocatePoolWithQuotaTag. Must-succeed pool types never fail.
  uint64_t fail_allocation_number = 0;      // fail the Nth allocation call (1-based)
  ULONG allocation_count_tag = 0;           // nonzero: number and probability see only this tag
  std::vector<ULONG> fail_allocation_tags;  // every allocation with one of these tags fails
  std::vector<size_t> fail_allocation_sizes_bytes;  // every allocation of one of these sizes fails
  double fail_allocation_probability = 0.0;  // each counted allocation fails with this chance

  // Named sites: a hit fails when any rule says so.
  std::vector<FaultRule> rules;

  // A persistent fault is a finding, not a hang: a place (site, key and
  // calling location) that has failed this many times in a row, with no
  // hit there that succeeded between, is reported as "fault.persistent"
  // and fails no more, so that a caller that retries for as long as the
  // fault lasts gets through and the run can end. 0: no limit.
  uint64_t persistent_after_firings = 10000;
  // The log of firings keeps the first this many; later ones are counted
  // (firings_dropped) and traced, not kept.
  size_t firings_kept = 1000;
};

// One place that was hit: site name, key and calling location.
struct FaultSiteRecord {
  std::string site;
  std::string key;
  const void* location = nullptr;
  uint64_t hits = 0;
  uint64_t fired = 0;
  uint64_t fired_in_a_row = 0;  // since the last hit here that succeeded
  bool lifted = false;          // found persistent: it fails no more
  std::map<std::string, uint64_t> hits_by_phase = {};  // the same hits, by the phase they came in
};

// One failure that was injected, in the order they happened.
struct FaultFiring {
  std::string site;
  std::string key;
  const void* location = nullptr;
  uint64_t site_hit = 0;   // the hit number on this site name
  std::string phase;       // the scenario's phase when it failed
  std::string reason;      // which setting made it fail
  int rule_index = -1;     // index into FaultOptions::rules, or -1 for a pool setting
  int64_t time_100ns = 0;  // virtual time of the failure
};

class Faults : public Component {
 public:
  // Replaces the settings and starts counting again from zero.
  void Configure(const FaultOptions& options);
  const FaultOptions& options() const { return options_; }
  // A run can switch faults off for a recovery phase and check that the
  // system comes back; counting goes on.
  void set_enabled(bool enabled) { options_.enabled = enabled; }

  // Called by the pool before every allocation.
  bool ShouldFailAllocation(PoolEntry entry, POOL_TYPE type, size_t size_bytes, ULONG tag,
                            const void* call_site);
  // Called by a service before an operation that may fail (see the top).
  bool ShouldFail(std::string_view site, std::string_view key, const void* call_site);

  // The phase of the scenario that hits are made in ("" before the first);
  // rules with a phase match only while it is current. Traced.
  void SetPhase(std::string_view phase);
  const std::string& phase() const { return phase_; }

  // Hits of every site whose name matches `site` (exact, or prefix with '*').
  uint64_t Hits(std::string_view site) const;
  // Hits that matched rule `index` of options().rules.
  uint64_t RuleMatches(size_t index) const;
  uint64_t allocation_count() const { return allocation_count_; }  // counted allocations
  // The first FaultOptions::firings_kept failures, in order.
  const std::vector<FaultFiring>& firings() const { return firings_; }
  uint64_t firings_dropped() const { return firings_dropped_; }
  // The first failure rule `index` caused, or nullptr (kept even when the
  // log was full).
  const FaultFiring* FirstFiringOfRule(size_t index) const;
  std::vector<FaultSiteRecord> Sites() const;  // in the order first reached
  // Active settings with how often each fired, then every site reached.
  std::string Report() const;

 private:
  // What a hit of a place needs, found once when the place is first hit:
  // its record, the rules that can see it (site, key and locations
  // compared then; the phase on each hit), and its name's hit counter. A
  // hit that no rule can see compares no strings.
  struct Place {
    size_t record;                     // into sites_
    std::vector<uint32_t> rules;       // indexes into options_.rules
    uint64_t* name_hits;               // the node of hits_by_name_
    uint64_t* phase_hits = nullptr;    // record's hits_by_phase[phase_] ...
    uint64_t phase_serial = 0;         // ... while phase_serial_ is this
  };
  Place* FindPlace(std::string_view site, std::string_view key, const void* call_site);
  Place& PlaceFor(std::string_view site, std::string_view key, const void* call_site);
  bool Decide(std::string_view site, std::string_view key, const void* call_site, bool fired,
              std::string reason);
  bool Draw(double probability);

  FaultOptions options_;
  uint64_t allocation_count_ = 0;
  std::vector<uint64_t> rule_matches_;
  std::vector<uint64_t> rule_fired_;
  uint64_t number_fired_ = 0, tags_fired_ = 0, sizes_fired_ = 0, probability_fired_ = 0;
  // Places by a hash of site, key and location; equal hashes are told
  // apart by the record. A deque: a record, and so its hits_by_phase
  // nodes, stay where they are as places are added.
  std::unordered_multimap<uint64_t, Place> places_;
  std::deque<FaultSiteRecord> sites_;
  uint64_t phase_serial_ = 1;  // counts phase changes
  std::map<std::string, uint64_t, std::less<>> hits_by_name_;
  std::vector<FaultFiring> firings_;
  uint64_t firings_dropped_ = 0;
  std::vector<FaultFiring> first_firing_by_rule_;
  std::vector<bool> rule_has_fired_;
  std::string phase_;
};

// The fault settings of World::Current().
Faults& CurrentFaults();

// For services: true when this attempt at `site` must fail. Outside a world
// it is always false. Pass the return address of the kernel entry point as
// `call_site` so reports name the driver's call, not the platform's.
bool ShouldFail(std::string_view site, std::string_view key = {}, const void* call_site = nullptr);

// ---- Child processes ----

// What became of a body run in a child process.
struct ChildOutcome {
  bool finished = false;  // the body returned and what it returned arrived whole
  std::string output;     // what it returned
  std::string crash;      // otherwise how the child ended, with what it printed on its way
                          // out (a sanitizer's report, or the frames of the fault)
};

// Runs `body` in a forked child process and hands back what it returned, so
// that a crash is the caller's verdict rather than its end. A child running
// longer than `wall_limit_seconds` (0: no limit) is killed.
ChildOutcome RunInChildProcess(const std::function<std::string()>& body,
                               unsigned wall_limit_seconds);

// ---- Systematic mode ----

struct SystematicOptions {
  WorldOptions world;          // the seed and clock of every run; findings never abort the run
  FaultRule target{"pool.*"};  // which hits are counted and failed one at a time
  // Persistent failures: run k fails hit k of the target and every later
  // one (still within target.phase when it has one), instead of hit k alone.
  bool persistent = false;
  // Nonzero: the target's hits are known (from a counting run of the
  // caller's), so the counting run is skipped and k runs from 1 to this.
  uint64_t hits_known = 0;
  FaultOptions base_faults;    // other settings active in every run (usually none)
  bool check_leaks = true;     // after each run the pool must hold nothing under leak_check_tags
  std::vector<ULONG> leak_check_tags;  // empty: the whole pool must be empty
  // Each run in a child process, so that a crash is reported, not suffered.
  bool isolate_runs_in_child_process = true;
  unsigned run_wall_limit_seconds = 300;  // a child that hangs this long is killed
  uint64_t max_runs = 0;                  // 0: one run per counted hit
  uint64_t stride = 1;                    // fail hits 1, 1 + stride, 1 + 2 stride, ... (a sample)
};

enum class RunVerdict { Clean, Findings, Leaked, Crashed, NotFired };
const char* RunVerdictName(RunVerdict verdict);

struct SystematicRun {
  uint64_t k = 0;  // the hit failed in this run; 0 for the counting run
  RunVerdict verdict = RunVerdict::Clean;
  bool fired = false;                 // hit k was reached and failed
  std::string fired_at;               // site, key and call site of the failed hit
  std::vector<std::string> findings;  // "rule: detail" of every finding
  std::string leaks;                  // the live blocks left behind
  std::string crash;                  // how the child process ended, when it crashed
  std::string Describe() const;
};

struct SystematicReport {
  uint64_t seed = 0;
  uint64_t hits_counted = 0;  // hits of the target in the counting run
  SystematicRun counting_run;
  std::vector<SystematicRun> runs;  // k = 1 .. hits_counted

  // The values of k whose run was not clean (crash, leak or finding).
  std::vector<uint64_t> Failing() const;
  const SystematicRun* Find(uint64_t k) const;
  bool clean() const;
  std::string Summary() const;  // one line per run that was not clean
};

// Runs `scenario` in a fresh world (made from options.world) once per k; the
// scenario typically calls world.Run(...). Call from outside any Run(). A
// run is judged by its findings, leaks and crash only: in a child process,
// GoogleTest assertions inside the scenario do not reach the calling test.
SystematicReport FailEachInTurn(const SystematicOptions& options,
                                const std::function<void(World&)>& scenario);
// The same for a body that runs on a PASSIVE_LEVEL fiber: world.Run(body).
SystematicReport FailEachInTurn(const SystematicOptions& options,
                                const std::function<void()>& body);

}  // namespace sim
