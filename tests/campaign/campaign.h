// The fault campaign: every fault site the driver reaches, failed in turn in
// every phase of its life (campaign/life.h), once (the hit alone) and
// persistently (the hit and every later one in that phase), over seeds.
//
// A counting run without faults takes the census: for each class of site
// (pool, IRP allocation, work items, thread creation, each registry
// operation, device creation, links, interfaces, each USB failure) the hits
// the driver's own calls make in each phase, and the calling routines. Then
// each hit k of each (class, phase) is failed in a run of its own, in a child
// process (sim::FailEachInTurn), and judged: no finding, no leak, no crash.
//
// Budget, from the environment:
//   CAMPAIGN_SEEDS=N        seeds per class (default 1), from SIM_SEED on
//   CAMPAIGN_PHASES=a,b     only these phases (default all)
//   CAMPAIGN_STRIDE=S       every S-th hit of each (class, phase, mode) and,
//                           for the removal campaign, every S-th point
//                           (default 1: all)
//   CAMPAIGN_ONLY=CLASS/PHASE/MODE/K   one run, in this process, with its
//                           findings and trace printed: what a replay line says
//   CAMPAIGN_KNOWN=FILE     the known failures (default
//                           tests/campaign/known_failures.txt; /dev/null
//                           shows every failure)
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "campaign/life.h"
#include "sim/faults.h"
#include "sim/world.h"

namespace campaign {

// A class of fault sites.
struct SiteClass {
  std::string name;        // as replay lines and the docs name it: "irp", "registry.ZwOpenKey"
  std::string site;        // the rule's site (a trailing '*' matches a prefix)
  std::string key;         // the rule's key, "" for any
  bool driver_calls_only;  // only hits whose call site lies in the driver's code
  bool reception_may_end;  // see LifeOptions
};

// For test names.
inline void PrintTo(const SiteClass& c, std::ostream* os) { *os << c.name; }

// Every class, in the order the campaign runs them.
const std::vector<SiteClass>& SiteClasses();
const SiteClass* FindSiteClass(const std::string& name);

// What a counting run found for one class.
struct ClassCensus {
  std::vector<const void*> locations;         // the driver's call sites reached
  std::map<std::string, uint64_t> hits;       // by phase
  std::set<std::string> routines;             // the calling routines, by name
  std::set<std::string> keys;                 // what the hits were about (URB kinds, tags)
};
using Census = std::map<std::string, ClassCensus>;  // by class name

// Runs the life once without faults and counts. Findings of that run are
// returned in `findings` (a life that fails without faults is a failure of
// its own).
Census TakeCensus(const sim::WorldOptions& world, std::vector<std::string>* findings);

// Whether `location` lies in a routine of the driver's own sources (the
// routine names come from the driver library's symbol table).
bool IsDriverCode(const void* location);
std::string RoutineOf(const void* location);

// A failure a campaign found and a fix elsewhere has not reached yet: runs
// whose class, phase, mode and description match are reported apart and do
// not fail the test (tests/campaign/known_failures.txt). A match of
// "(not run)" leaves those runs out altogether: they hang until the fix.
struct KnownFailure {
  std::string site_class;  // a class, a prefix with '*' ("usb.*"), "*" for any
  std::string phase;       // "*" for any
  std::string mode;        // "one-shot", "persistent" or "*"
  std::string match;       // text the run's description contains
  std::string note;        // the issue that fixes it
  bool Covers(const std::string& c, const std::string& p, const std::string& m) const {
    bool prefix = !site_class.empty() && site_class.back() == '*';
    bool class_matches = prefix ? c.compare(0, site_class.size() - 1, site_class, 0,
                                            site_class.size() - 1) == 0
                                : site_class == c;
    return class_matches && (phase == "*" || phase == p) && (mode == "*" || mode == m);
  }
};
const std::vector<KnownFailure>& KnownFailures();

struct CampaignResult {
  uint64_t runs = 0;
  std::vector<std::string> failures;  // one line each, with the replay line
  std::vector<std::string> known;     // failures listed as known
  // Coverage: phase -> hits failed (one-shot runs; persistent runs as many).
  std::map<std::string, uint64_t> hits_by_phase;
};

// Fails every hit of `site_class` in each phase in turn, one-shot and
// persistent, for one seed. `test_name` goes into the replay lines.
CampaignResult FailEverySite(const SiteClass& site_class, const sim::WorldOptions& world,
                             const ClassCensus& census, const std::string& test_name);

// The budget: seeds to run, phases to cover, the stride of the sample.
std::vector<uint64_t> CampaignSeeds(uint64_t first);
uint64_t CampaignStride();
std::vector<std::string> CampaignPhases();

// CAMPAIGN_ONLY, parsed; empty `site_class` when unset.
struct OnlyRun {
  std::string site_class, phase;
  bool persistent = false;
  uint64_t k = 0;
};
OnlyRun OnlyRunFromEnvironment();
// Runs that one run in this world and returns its findings' count.
void RunOnly(const OnlyRun& only, const ClassCensus& census);

}  // namespace campaign
