/*
 * Runs one simulated device life without faults to learn which fault sites are hit in which phase,
 * then runs the life again with those hits failing in turn. TakeCensus has to come first, because
 * RuleFor and FailEverySite take their call locations and hit counts from its result. A run that
 * is not clean is reported with a replay line, which OnlyRunFromEnvironment parses and RunOnly
 * carries out. The class, routine and known-failure tables are function-local statics built at
 * first use, so later changes to their files or to CAMPAIGN_KNOWN have no effect in the same
 * process.
 */
#include "campaign/campaign.h"

#include <cxxabi.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include "driver/driver.h"
#include "sim/pool.h"
#include "usbsim/bus.h"

namespace campaign {
namespace {

// Blocks with this tag are leak-checked beside the driver's own, since the library allocates them
// on the driver's request.
constexpr ULONG kUsbdTag = sim::MakeTag("USBD");

// A trailing '*' makes the pattern a prefix: "pool.*" compares the first five characters, "pool.",
// and a shorter site cannot match. Anywhere else '*' is an ordinary character.
bool Matches(const std::string& pattern, const std::string& site) {
  if (!pattern.empty() && pattern.back() == '*')
    return site.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
  return pattern == site;
}

// A name that does not demangle comes back unchanged, so plain C names can stand in the same list.
std::string Demangled(const std::string& name) {
  int status = 0;
  char* d = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  std::string s = status == 0 && d ? d : name;
  std::free(d);
  return s;
}

// The names are demangled because IsDriverCode looks up the text RoutineOf returns. If the file
// cannot be opened the set is empty, no location counts as driver code, and classes with
// driver_calls_only get no census entry.
const std::set<std::string>& DriverRoutines() {
  static const std::set<std::string> names = [] {
    std::set<std::string> out;
    std::ifstream in(DRIVER_ROUTINES_FILE);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.insert(Demangled(line));
    return out;
  }();
  return names;
}

// Unset and empty variables look the same to callers; both mean the default.
std::string Environment(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string ExecutablePath() {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  // readlink writes no terminating zero, so the string is built from the returned length.
  return n > 0 ? std::string(path, size_t(n)) : "campaign_tests";
}

// Text with fewer newlines than lines comes back whole. With lines = 2, "a\nb\nc" moves the
// position to 2, then 4, and gives the first two lines followed by the "..." line.
std::string FirstLines(const std::string& text, int lines) {
  size_t at = 0;
  for (int i = 0; i < lines && at != std::string::npos; ++i) {
    at = text.find('\n', at);
    if (at != std::string::npos) ++at;
  }
  return at == std::string::npos ? text : text.substr(0, at) + "    ...\n";
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  size_t e = s.find_last_not_of(" \t");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// The locations are raw code addresses, so the census must come from the same process that uses
// the rule.
sim::FaultRule RuleFor(const SiteClass& c, const ClassCensus& census, const std::string& phase) {
  sim::FaultRule rule{c.site, c.key};
  rule.phase = phase;
  if (c.driver_calls_only) {
    rule.locations = census.locations;
    // A class the driver never reaches must not fail everybody's calls.
    if (rule.locations.empty()) rule.locations.push_back(nullptr);
  }
  return rule;
}

}  // namespace

// The two pool classes are told apart by tag, the key, and not by caller. Class names must not
// contain '/', because CAMPAIGN_ONLY is split there.
const std::vector<SiteClass>& SiteClasses() {
  static const std::vector<SiteClass> classes = [] {
    std::vector<SiteClass> v = {
        // Every pool allocation of the driver (its URBs, transfer buffers,
        // rings, contexts, path copies); USBD's configuration request, which
        // the driver asks for, is allocated by the library.
        {"pool", "pool.*", "COMX", false, false},
        {"usbd-pool", "pool.*", "USBD", false, false},
        {"irp", "io.IoAllocateIrp", "", true, false},
        {"workitem", "io.IoAllocateWorkItem", "", true, false},
        {"thread", "ps.PsCreateSystemThread", "", true, false},
        {"device", "io.IoCreateDevice", "", true, false},
        {"link", "io.IoCreateSymbolicLink", "", true, false},
        {"interface", "io.IoRegisterDeviceInterface", "", true, false},
        {"interface-state", "io.IoSetDeviceInterfaceState", "", true, false},
    };
    for (const char* op : {"ZwOpenKey", "ZwCreateKey", "ZwDeleteKey", "ZwQueryValueKey",
                           "ZwSetValueKey", "ZwDeleteValueKey", "ZwEnumerateValueKey",
                           "ZwEnumerateKey"}) {
      std::string site = std::string("registry.") + op;
      v.push_back({site, site, "", true, false});
    }
    // Every URB the driver sends that carries a transfer, completed with each
    // failure the bus can give. A failed bulk IN transfer may end reception
    // until the next open.
    for (const usbsim::UrbFailure& f : usbsim::UrbFailures()) {
      std::string site = f.site;
      // Drops the eight characters of "usb.urb.", so site usb.urb.X becomes class usb.X. A site
      // shorter than that would make substr throw.
      v.push_back({"usb." + site.substr(std::string("usb.urb.").size()), site, "", false, true});
    }
    return v;
  }();
  return classes;
}

// The pointer refers into the static table and stays valid; an unknown name gives null.
const SiteClass* FindSiteClass(const std::string& name) {
  for (const SiteClass& c : SiteClasses())
    if (c.name == name) return &c;
  return nullptr;
}

// Cuts the offset, so "Foo+0x1a" becomes "Foo" and all calls within one routine compare equal.
std::string RoutineOf(const void* location) {
  std::string s = sim::DescribeCallSite(location);
  size_t plus = s.rfind("+0x");
  return plus == std::string::npos ? s : s.substr(0, plus);
}

bool IsDriverCode(const void* location) {
  return location && DriverRoutines().count(RoutineOf(location)) != 0;
}

Census TakeCensus(const sim::WorldOptions& world, std::vector<std::string>* findings) {
  sim::WorldOptions options = world;
  // Findings are to be collected for the caller here, not to fail the run.
  options.fail_on_finding = false;
  Census census;
  sim::World w(options);
  sim::Faults& faults = w.Get<sim::Faults>();
  faults.Configure({});
  sim::RunOutcome outcome = w.Run([] { Life({}); });
  if (outcome != sim::RunOutcome::Completed) findings->push_back("the life did not complete");
  // Remembers the answer for each address, as the same location can turn up in several records and
  // classes.
  std::map<const void*, bool> driver_code;
  for (const sim::FaultSiteRecord& r : faults.Sites()) {
    for (const SiteClass& c : SiteClasses()) {
      if (!Matches(c.site, r.site) || (!c.key.empty() && c.key != r.key)) continue;
      if (c.driver_calls_only) {
        auto [it, fresh] = driver_code.emplace(r.location, false);
        if (fresh) it->second = IsDriverCode(r.location);
        if (!it->second) continue;
      }
      ClassCensus& cc = census[c.name];
      if (std::find(cc.locations.begin(), cc.locations.end(), r.location) == cc.locations.end())
        cc.locations.push_back(r.location);
      // Hits are summed over all matching locations: two call sites with 3 and 2 hits in a phase
      // give 5, the number FailEverySite passes on as hits_known.
      for (const auto& [phase, hits] : r.hits_by_phase) cc.hits[phase] += hits;
      cc.routines.insert(RoutineOf(r.location));
      if (!c.driver_calls_only) cc.keys.insert(r.key);
    }
  }
  // The pool is inspected after the life has ended but while the world still exists.
  sim::Pool& pool = w.Get<sim::Pool>();
  for (ULONG tag : {ULONG(POOL_TAG), kUsbdTag}) {
    std::string leaks = pool.DescribeLiveBlocks(tag);
    if (!leaks.empty()) findings->push_back("left in the pool: " + leaks);
  }
  for (const sim::Finding& f : w.TakeFindings()) findings->push_back(f.rule + ": " + f.detail);
  return census;
}

const std::vector<KnownFailure>& KnownFailures() {
  static const std::vector<KnownFailure> known = [] {
    std::vector<KnownFailure> v;
    std::string path = Environment("CAMPAIGN_KNOWN");
    std::ifstream in(path.empty() ? CAMPAIGN_KNOWN_FILE : path);
    for (std::string line; std::getline(in, line);) {
      if (line.empty() || line[0] == '#') continue;
      std::vector<std::string> fields;
      std::stringstream s(line);
      for (std::string f; std::getline(s, f, '|');) fields.push_back(Trim(f));
      // Only lines with exactly five fields count. "a|b|c|d|" splits into four, since getline
      // yields no field after a final '|', and is ignored; so is a note that itself contains '|'.
      if (fields.size() == 5) v.push_back({fields[0], fields[1], fields[2], fields[3], fields[4]});
    }
    return v;
  }();
  return known;
}

// Each phase with census hits gets two batches, one-shot and then persistent. Phases without hits
// are left out of hits_by_phase as well.
CampaignResult FailEverySite(const SiteClass& site_class, const sim::WorldOptions& world,
                             const ClassCensus& census, const std::string& test_name) {
  CampaignResult result;
  for (const std::string& phase : CampaignPhases()) {
    auto hits = census.hits.find(phase);
    if (hits == census.hits.end() || hits->second == 0) continue;
    result.hits_by_phase[phase] = hits->second;
    for (bool persistent : {false, true}) {
      const char* mode = persistent ? "persistent" : "one-shot";
      // An entry whose match text is "(not run)" suppresses the whole batch, which is then listed
      // as known and adds nothing to runs. If several apply, the last one supplies the note.
      const KnownFailure* skipped = nullptr;
      for (const KnownFailure& k : KnownFailures()) {
        if (k.match == "(not run)" && k.Covers(site_class.name, phase, mode)) skipped = &k;
      }
      if (skipped) {
        result.known.push_back(sim::Format("%s %s %s: not run (%s)", site_class.name.c_str(),
                                           phase.c_str(), mode, skipped->note.c_str()));
        continue;
      }
      sim::SystematicOptions o;
      o.world = world;
      o.target = RuleFor(site_class, census, phase);
      o.persistent = persistent;
      o.hits_known = hits->second;
      o.leak_check_tags = {POOL_TAG, kUsbdTag};
      o.run_wall_limit_seconds = 30;
      o.stride = CampaignStride();
      LifeOptions life;
      life.faulted_phase = phase;
      life.reception_may_end = site_class.reception_may_end;
      sim::SystematicReport report = sim::FailEachInTurn(o, [life] { Life(life); });
      result.runs += report.runs.size();
      for (const sim::SystematicRun& run : report.runs) {
        if (run.verdict == sim::RunVerdict::Clean) continue;
        std::string description = run.Describe();
        // The CAMPAIGN_ONLY value must keep the four-part form class/phase/mode/k that
        // OnlyRunFromEnvironment expects.
        std::string line = sim::Format(
            "%s %s %s seed=%llu %s\n    replay: CAMPAIGN_ONLY=%s/%s/%s/%llu SIM_SEED=%llu %s "
            "--gtest_filter='%s'",
            site_class.name.c_str(), phase.c_str(), mode, (unsigned long long)world.seed,
            FirstLines(description, 8).c_str(), site_class.name.c_str(), phase.c_str(), mode,
            (unsigned long long)run.k, (unsigned long long)world.seed, ExecutablePath().c_str(),
            test_name.c_str());
        bool is_known = false;
        // The match text is sought in the full description, not in the eight lines shown. The
        // first fitting entry wins, and an empty match text accepts any failure the entry covers.
        for (const KnownFailure& k : KnownFailures()) {
          if (k.Covers(site_class.name, phase, mode) &&
              description.find(k.match) != std::string::npos) {
            result.known.push_back(line + "\n    known: " + k.note);
            is_known = true;
            break;
          }
        }
        if (!is_known) result.failures.push_back(line);
      }
    }
  }
  return result;
}

// With first = 7 and CAMPAIGN_SEEDS=3 the seeds are 7, 8 and 9. A value of 0, or one that is not a
// number, gives an empty list.
std::vector<uint64_t> CampaignSeeds(uint64_t first) {
  uint64_t count = 1;
  std::string n = Environment("CAMPAIGN_SEEDS");
  if (!n.empty()) count = std::strtoull(n.c_str(), nullptr, 10);
  std::vector<uint64_t> seeds;
  for (uint64_t i = 0; i < count; ++i) seeds.push_back(first + i);
  return seeds;
}

uint64_t CampaignStride() {
  std::string n = Environment("CAMPAIGN_STRIDE");
  uint64_t stride = n.empty() ? 1 : std::strtoull(n.c_str(), nullptr, 10);
  // Zero, also the result of parsing a non-number, becomes 1.
  return stride ? stride : 1;
}

// Empty parts are dropped, but blanks are kept and names are not checked; FailEverySite passes
// over a phase the census does not know.
std::vector<std::string> CampaignPhases() {
  std::string list = Environment("CAMPAIGN_PHASES");
  if (list.empty()) return kPhases;
  std::vector<std::string> phases;
  std::stringstream s(list);
  for (std::string p; std::getline(s, p, ',');)
    if (!p.empty()) phases.push_back(p);
  return phases;
}

// An unset variable returns a default OnlyRun, while a wrong number of parts ends the process with
// code 2. Any mode other than "persistent" is taken as one-shot.
OnlyRun OnlyRunFromEnvironment() {
  OnlyRun only;
  std::string v = Environment("CAMPAIGN_ONLY");
  if (v.empty()) return only;
  std::vector<std::string> parts;
  std::stringstream s(v);
  for (std::string p; std::getline(s, p, '/');) parts.push_back(p);
  if (parts.size() != 4) {
    std::fprintf(stderr, "CAMPAIGN_ONLY=%s: expected CLASS/PHASE/one-shot|persistent/K\n", v.c_str());
    std::exit(2);
  }
  only.site_class = parts[0];
  only.phase = parts[1];
  only.persistent = parts[2] == "persistent";
  only.k = std::strtoull(parts[3].c_str(), nullptr, 10);
  return only;
}

// Works on the current faults object and creates no world, so the caller must provide one. An
// unknown class returns without running the life.
void RunOnly(const OnlyRun& only, const ClassCensus& census) {
  const SiteClass* c = FindSiteClass(only.site_class);
  if (!c) return;
  sim::FaultOptions faults;
  sim::FaultRule rule = RuleFor(*c, census, only.phase);
  rule.fail_hit_number = only.k;
  // With k = 3, one-shot fails only the third matching hit; persistent fails the third and those
  // after it.
  rule.and_after = only.persistent;
  faults.rules.push_back(rule);
  sim::CurrentFaults().Configure(faults);
  LifeOptions life;
  life.faulted_phase = only.phase;
  life.reception_may_end = c->reception_may_end;
  Life(life);
  std::printf("%s", sim::CurrentFaults().Report().c_str());
}

}  // namespace campaign
