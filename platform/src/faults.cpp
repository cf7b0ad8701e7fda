// Fault injection: per-world settings, site bookkeeping, and the systematic
// mode that fails each hit of a site in turn.

#include "sim/faults.h"

#include <execinfo.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace sim {
namespace {

// A trailing '*' makes the pattern a prefix: "pool.*" matches any site that starts with "pool.",
// and "*" alone matches every site. Without it the whole name must be equal, so an empty pattern
// matches only an empty site.
bool SiteMatches(std::string_view pattern, std::string_view site) {
  if (!pattern.empty() && pattern.back() == '*') {
    pattern.remove_suffix(1);
    return site.substr(0, pattern.size()) == pattern;
  }
  return pattern == site;
}

std::string DescribeRule(const FaultRule& rule) {
  std::string s = rule.site;
  if (!rule.key.empty()) s += " key '" + rule.key + "'";
  if (!rule.locations.empty()) s += Format(" from %zu call site(s)", rule.locations.size());
  if (!rule.phase.empty()) s += " in phase '" + rule.phase + "'";
  s += rule.fail_hit_number ? Format(" hit #%llu%s", (unsigned long long)rule.fail_hit_number,
                                     rule.and_after ? " and after" : "")
                            : std::string(" every hit");
  if (rule.fail_probability < 1.0) s += Format(" with probability %g", rule.fail_probability);
  return s;
}

// Whether `rule` can see a place, in some phase.
bool RuleSeesPlace(const FaultRule& rule, std::string_view site, std::string_view key,
                   const void* call_site) {
  // An empty key or an empty location list puts no limit on the rule. The phase is left out on
  // purpose: PlaceFor keeps this answer for the life of the place while the phase may change, so
  // Decide tests the phase on each hit.
  if (!SiteMatches(rule.site, site) || (!rule.key.empty() && rule.key != key)) return false;
  return rule.locations.empty() ||
         std::find(rule.locations.begin(), rule.locations.end(), call_site) !=
             rule.locations.end();
}

// A place is found by its calling location and its key (often a device's
// or a value's name, the same location serving many); the site's name is
// read only for places without a location.
uint64_t PlaceHash(std::string_view site, std::string_view key, const void* call_site) {
  std::hash<std::string_view> h;
  // The hash need not be unique. Two sites with names of equal length at one location and key get
  // the same value, and FindPlace then tells them apart by comparing location, site and key in
  // full.
  uint64_t x = uint64_t(reinterpret_cast<uintptr_t>(call_site));
  x = x * 0x9E3779B97F4A7C15ull ^ site.size();
  x = x * 0x9E3779B97F4A7C15ull ^ h(key);
  if (!call_site) x = x * 0x9E3779B97F4A7C15ull ^ h(site);
  return x;
}

bool RuleChoosesHit(const FaultRule& rule, uint64_t n) {
  // Hit numbers start at 1, so 0 is free to mean every hit. With fail_hit_number 3, only the third
  // hit is chosen; with and_after set as well, hits 3, 4, 5 and so on are.
  if (rule.fail_hit_number == 0) return true;
  return rule.and_after ? n >= rule.fail_hit_number : n == rule.fail_hit_number;
}

std::string DescribeSite(const std::string& site, const std::string& key, const void* location) {
  std::string s = site;
  if (!key.empty()) s += " ['" + key + "']";
  return s + " at " + DescribeCallSite(location);
}

}  // namespace

// Starts all counting afresh. The per-rule vectors are sized to the new rules here, which lets
// Decide index them without a check. Places hold pointers and indexes into the site and name
// tables, so these must be cleared together. The current phase is kept.
void Faults::Configure(const FaultOptions& options) {
  options_ = options;
  allocation_count_ = 0;
  rule_matches_.assign(options_.rules.size(), 0);
  rule_fired_.assign(options_.rules.size(), 0);
  number_fired_ = tags_fired_ = sizes_fired_ = probability_fired_ = 0;
  places_.clear();
  sites_.clear();
  hits_by_name_.clear();
  firings_.clear();
  firings_dropped_ = 0;
  first_firing_by_rule_.assign(options_.rules.size(), FaultFiring{});
  rule_has_fired_.assign(options_.rules.size(), false);
}

// Returns null for an index out of range as well as for a rule that has not fired. The pointer
// leads into this object's own vector, so it is good only until the next Configure or the end of
// the world.
const FaultFiring* Faults::FirstFiringOfRule(size_t index) const {
  return index < rule_has_fired_.size() && rule_has_fired_[index] ? &first_firing_by_rule_[index]
                                                                  : nullptr;
}

bool Faults::Draw(double probability) {
  // Certain outcomes return before the random stream is touched, so a rule with probability 0 or 1
  // does not shift the numbers that other draws on this stream get.
  if (probability <= 0.0) return false;
  if (probability >= 1.0) return true;
  World* world = World::Current();
  if (!world) return false;
  // Keeps the top 53 bits, as many as a double holds exactly, and scales them by 2^-53. The result
  // lies in [0, 1), so it is below `probability` in just that share of the draws.
  double u = double(world->Random(kFaultRandomStream) >> 11) * 0x1.0p-53;
  return u < probability;
}

// Tries the allocation settings in a fixed order: number, tag, size, probability. The first that
// applies supplies the reason and alone adds to its fired count. The result then goes to Decide,
// which counts the hit and lets the rules have their say.
bool Faults::ShouldFailAllocation(PoolEntry entry, POOL_TYPE type, size_t size_bytes, ULONG tag,
                                  const void* call_site) {
  (void)type;
  // "pool." and the entry's name, made without the heap.
  char site_text[64];
  const char* name = PoolEntryName(entry);
  const size_t prefix = std::strlen(kPoolSitePrefix);
  // A name too long for the buffer is cut to the room left after the prefix. The view below
  // carries its own length, so no terminating zero is needed.
  const size_t n = std::min(std::strlen(name), sizeof site_text - prefix);
  std::memcpy(site_text, kPoolSitePrefix, prefix);
  std::memcpy(site_text + prefix, name, n);
  const std::string_view site(site_text, prefix + n);
  const std::string key = TagName(tag);
  Place* place = FindPlace(site, key, call_site);
  // FindPlace only looks and creates nothing. A place not seen before cannot have been lifted, so
  // null counts as not lifted. A lifted place skips every setting below, which keeps their fired
  // counts equal to the failures really returned.
  bool on = options_.enabled && (!place || !sites_[place->record].lifted);
  bool counted = options_.allocation_count_tag == 0 || tag == options_.allocation_count_tag;
  bool fire = false;
  std::string reason;
  if (counted) {
    // Counted even with faults disabled or the place lifted, so the numbering stays the same. It
    // is raised before the comparison: the first counted allocation is number 1, and a setting of
    // 0 never matches.
    ++allocation_count_;
    if (on && options_.fail_allocation_number == allocation_count_) {
      fire = true;
      ++number_fired_;
      reason = Format("allocation #%llu", (unsigned long long)allocation_count_);
    }
  }
  if (on && !fire) {
    auto& tags = options_.fail_allocation_tags;
    if (std::find(tags.begin(), tags.end(), tag) != tags.end()) {
      fire = true;
      ++tags_fired_;
      reason = "tag '" + TagName(tag) + "'";
    }
  }
  if (on && !fire) {
    auto& sizes = options_.fail_allocation_sizes_bytes;
    if (std::find(sizes.begin(), sizes.end(), size_bytes) != sizes.end()) {
      fire = true;
      ++sizes_fired_;
      reason = Format("size %zu bytes", size_bytes);
    }
  }
  // The draw stands last in the condition, so a random number is used up only for a counted
  // allocation that no earlier setting has already failed.
  if (on && !fire && counted && Draw(options_.fail_allocation_probability)) {
    fire = true;
    ++probability_fired_;
    reason = Format("probability %g", options_.fail_allocation_probability);
  }
  return Decide(site, key, call_site, fire, std::move(reason));
}

// Sites other than pool allocations have no settings of their own, so Decide starts from "not
// fired" and only the rules can fail them.
bool Faults::ShouldFail(std::string_view site, std::string_view key, const void* call_site) {
  return Decide(site, key, call_site, false, {});
}

Faults::Place* Faults::FindPlace(std::string_view site, std::string_view key,
                                 const void* call_site) {
  auto [begin, end] = places_.equal_range(PlaceHash(site, key, call_site));
  for (auto it = begin; it != end; ++it) {
    const FaultSiteRecord& r = sites_[it->second.record];
    if (r.location == call_site && r.site == site && r.key == key) return &it->second;
  }
  return nullptr;
}

// The first hit of a place creates its record and works out which rules can ever see it, so later
// hits walk only that short list. The indexes are stored in ascending order, which gives the
// earlier rule precedence in Decide.
Faults::Place& Faults::PlaceFor(std::string_view site, std::string_view key,
                                const void* call_site) {
  if (Place* place = FindPlace(site, key, call_site)) return *place;
  Place place;
  place.record = sites_.size();
  sites_.push_back(FaultSiteRecord{std::string(site), std::string(key), call_site});
  for (size_t i = 0; i < options_.rules.size(); ++i)
    if (RuleSeesPlace(options_.rules[i], site, key, call_site)) place.rules.push_back(uint32_t(i));
  // All places with the same site name share this counter, so site hit numbers run on across keys
  // and call sites. The place keeps a raw pointer to it, so the map's values must keep their
  // addresses while it grows.
  place.name_hits = &hits_by_name_.try_emplace(std::string(site), 0).first->second;
  return places_.emplace(PlaceHash(site, key, call_site), std::move(place))->second;
}

void Faults::SetPhase(std::string_view phase) {
  if (phase == phase_) return;
  phase_ = std::string(phase);
  // Each place remembers the serial of the phase its cached counter belongs to. Raising the serial
  // makes every place look its counter up again on its next hit, without a walk over all of them
  // here.
  ++phase_serial_;
  Trace("fault.phase", phase_);
}

// The one path on which hits are counted and failures recorded. `fired` and `reason` bring in a
// decision already made by an allocation setting; a rule can turn "no" into "yes", but only a
// lifted place turns "yes" into "no".
bool Faults::Decide(std::string_view site, std::string_view key, const void* call_site,
                    bool fired, std::string reason) {
  Place& place = PlaceFor(site, key, call_site);
  FaultSiteRecord& record = sites_[place.record];
  // A lifted place still counts its hits (rules and site numbers too), so
  // that hit numbers do not change; it only fails no more.
  if (record.lifted) fired = false;
  // Stays -1 when an allocation setting caused the failure, so such a firing is not booked to any
  // rule.
  int rule_index = -1;
  // Every matching rule counts the hit, whether or not an earlier setting
  // already decided, so that hit numbers do not depend on other settings.
  for (uint32_t i : place.rules) {
    const FaultRule& rule = options_.rules[i];
    // Hits outside the rule's phase are not counted for it. A rule for hit #2 in phase 'start'
    // thus means the second hit within that phase, however many came before.
    if (!rule.phase.empty() && rule.phase != phase_) continue;
    uint64_t n = ++rule_matches_[i];
    // After one rule has fired, the later ones go on counting but cannot fire on the same hit, so
    // a failure belongs to one rule at most.
    if (fired || !options_.enabled || record.lifted) continue;
    if (!RuleChoosesHit(rule, n)) continue;
    if (!Draw(rule.fail_probability)) continue;
    fired = true;
    rule_index = int(i);
    ++rule_fired_[i];
    reason = "rule " + DescribeRule(rule);
  }

  ++record.hits;
  // The lookup by phase name is done once per place and phase; until the phase changes, a hit only
  // raises the counter through the pointer.
  if (place.phase_serial != phase_serial_) {
    place.phase_hits = &record.hits_by_phase[phase_];
    place.phase_serial = phase_serial_;
  }
  ++*place.phase_hits;
  uint64_t site_hit = ++*place.name_hits;
  if (!fired) {
    // Any hit that passes breaks the run of failures, so only a caller that fails without a break
    // reaches the persistent limit below.
    record.fired_in_a_row = 0;
    return false;
  }

  ++record.fired;
  World* world = World::Current();
  FaultFiring firing{std::string(site), std::string(key), call_site, site_hit, phase_,
                     reason,            rule_index,       world ? world->Now() : 0};
  // Kept apart from firings_, which stops growing at firings_kept: a rule that first fires after
  // that point can still be asked where it did.
  if (rule_index >= 0 && !rule_has_fired_[size_t(rule_index)]) {
    rule_has_fired_[size_t(rule_index)] = true;
    first_firing_by_rule_[size_t(rule_index)] = firing;
  }
  if (firings_.size() < options_.firings_kept) {
    firings_.push_back(firing);
  } else {
    ++firings_dropped_;
  }
  // No addresses in the trace: its hash must not depend on where the host
  // put things.
  Trace("fault", "%s ['%s'] hit %llu failed: %s", site, key,
        (unsigned long long)site_hit, reason.c_str());
  // A limit of 0 turns this off. With a limit of 3, the third failure in a row lifts the place but
  // is itself still returned as a failure; the next hit is the first to pass. This lets a loop
  // that retries until it succeeds come to an end.
  if (options_.persistent_after_firings &&
      ++record.fired_in_a_row >= options_.persistent_after_firings) {
    record.lifted = true;
    if (world) {
      world->Report("fault.persistent",
                    Format("%s failed %llu times in a row and its caller kept trying; the fault is "
                           "lifted so that the run can end (%s)",
                           DescribeSite(record.site, record.key, call_site).c_str(),
                           (unsigned long long)record.fired_in_a_row, reason.c_str()));
    }
  }
  return true;
}

uint64_t Faults::Hits(std::string_view site) const {
  uint64_t n = 0;
  for (const auto& [name, hits] : hits_by_name_) {
    if (SiteMatches(site, name)) n += hits;
  }
  return n;
}

uint64_t Faults::RuleMatches(size_t index) const {
  return index < rule_matches_.size() ? rule_matches_[index] : 0;
}

std::vector<FaultSiteRecord> Faults::Sites() const { return {sites_.begin(), sites_.end()}; }

std::string Faults::Report() const {
  const FaultOptions& o = options_;
  std::string s = o.enabled ? "faults enabled\n" : "faults disabled\n";
  std::string active;
  std::string only = o.allocation_count_tag
                         ? " (counting tag '" + TagName(o.allocation_count_tag) + "' only)"
                         : std::string();
  if (o.fail_allocation_number) {
    active += Format("  fail allocation #%llu%s: fired %llu\n",
                     (unsigned long long)o.fail_allocation_number, only.c_str(),
                     (unsigned long long)number_fired_);
  }
  for (ULONG tag : o.fail_allocation_tags) {
    active += "  fail allocations tagged '" + TagName(tag) + "'\n";
  }
  if (!o.fail_allocation_tags.empty()) {
    active += Format("    by tag: fired %llu\n", (unsigned long long)tags_fired_);
  }
  for (size_t size : o.fail_allocation_sizes_bytes) {
    active += Format("  fail allocations of %zu bytes\n", size);
  }
  if (!o.fail_allocation_sizes_bytes.empty()) {
    active += Format("    by size: fired %llu\n", (unsigned long long)sizes_fired_);
  }
  if (o.fail_allocation_probability > 0) {
    active +=
        Format("  fail allocations with probability %g%s: fired %llu\n",
               o.fail_allocation_probability, only.c_str(), (unsigned long long)probability_fired_);
  }
  for (size_t i = 0; i < o.rules.size(); ++i) {
    active += Format("  %s: matched %llu, fired %llu\n", DescribeRule(o.rules[i]).c_str(),
                     (unsigned long long)rule_matches_[i], (unsigned long long)rule_fired_[i]);
  }
  s += "active settings:\n" + (active.empty() ? std::string("  (none)\n") : active);
  s += Format("allocations counted: %llu\n", (unsigned long long)allocation_count_);
  s += "sites reached:\n";
  if (sites_.empty()) s += "  (none)\n";
  for (const FaultSiteRecord& r : sites_) {
    std::string phases;
    // A site whose hits all fell outside any named phase gets no phase list, since it would only
    // repeat the total.
    if (r.hits_by_phase.size() > 1 || !r.hits_by_phase.count("")) {
      for (const auto& [phase, hits] : r.hits_by_phase) {
        phases += Format("%s%s %llu", phases.empty() ? " (" : ", ",
                         phase.empty() ? "no phase" : phase.c_str(), (unsigned long long)hits);
      }
      phases += ")";
    }
    s += Format("  %s: %llu hit%s, %llu fired%s\n", DescribeSite(r.site, r.key, r.location).c_str(),
                (unsigned long long)r.hits, r.hits == 1 ? "" : "s", (unsigned long long)r.fired,
                phases.c_str());
  }
  return s;
}

Faults& CurrentFaults() {
  World* world = World::Current();
  // Settings belong to a world, so there is nothing to return a reference to here. ShouldFail
  // below answers false instead, as code under test may also run without a world.
  if (!world) {
    std::fprintf(stderr, "fault settings used outside a simulated world\n");
    std::abort();
  }
  return world->Get<Faults>();
}

// Must not be inlined: __builtin_return_address(0) would then give the return address of the
// enclosing function, and places would be told apart by the wrong location.
__attribute__((noinline)) bool ShouldFail(std::string_view site, std::string_view key,
                                          const void* call_site) {
  World* world = World::Current();
  if (!world) return false;
  if (!call_site) call_site = __builtin_return_address(0);
  return world->Get<Faults>().ShouldFail(site, key, call_site);
}

// ---- Child processes ----

namespace {

#if !defined(COMSIM_ASAN)
// In a child without a sanitizer (which prints its own report), a fault
// prints the frames it happened in before the child dies of it. Symbolizing
// is not safe in a signal handler; the child is lost anyway.
void PrintFaultFrames(int sig) {
  void* frames[24];
  int n = backtrace(frames, 24);
  std::fprintf(stderr, "fault: signal %d (%s), frames:\n", sig, strsignal(sig));
  // Frames 0 and 1 belong to the handler and the signal's delivery, so printing starts at 2 and
  // numbers from 0. WhyItDied recognises these lines by their leading "  #" and the header by
  // "fault: ", so the formats must change together.
  for (int i = 2; i < n; ++i) std::fprintf(stderr, "  #%d %s\n", i - 2, DescribeCallSite(frames[i]).c_str());
  std::fflush(stderr);
  // With the default action restored, the signal raised again kills the child, and the parent's
  // WIFSIGNALED branch can name the signal that really struck.
  signal(sig, SIG_DFL);
  raise(sig);
}
#endif

// The lines of a dead child's standard error that say why it died: a
// sanitizer's report or the fault frames above, at most `limit` of them.
std::string WhyItDied(const std::string& err, size_t limit) {
  std::string out;
  size_t lines = 0, frames = 0;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line) && lines < limit;) {
    bool frame = line.find(" in ") != std::string::npos && line.find('#') != std::string::npos;
    bool report = line.find("ERROR: ") != std::string::npos || line.find("runtime error") != std::string::npos ||
                  line.find("SUMMARY: ") != std::string::npos || line.rfind("fault: ", 0) == 0 ||
                  line.rfind("  #", 0) == 0;
    // Only the first eight sanitizer frames are kept, but the scan goes on, so that a long stack
    // does not use up `limit` before the closing SUMMARY line.
    if (frame && ++frames > 8) continue;
    if (!report && !frame) continue;
    out += "\n    " + line;
    ++lines;
  }
  return out;
}

}  // namespace

// Forks, runs `body` in the child and brings its string back through a pipe. A crash, an early
// exit or a timeout there becomes text in outcome.crash. Anything else `body` changes in memory
// stays in the child and is lost to the caller.
ChildOutcome RunInChildProcess(const std::function<std::string()>& body,
                               unsigned wall_limit_seconds) {
  ChildOutcome outcome;
  int fds[2];
  if (pipe(fds) != 0) {
    outcome.crash = Format("could not start the run: pipe failed (%s)", std::strerror(errno));
    return outcome;
  }
  // The child's standard error goes to a file of its own, read back when it
  // dies: what a sanitizer or the fault handler printed says why.
  const char* tmp = std::getenv("TMPDIR");
  std::string err_path = std::string(tmp && *tmp ? tmp : "/tmp") + "/child-stderr.XXXXXX";
  // mkstemp writes the real name over the X's in err_path, which is why it gets the string's own
  // buffer. If it fails, the run goes on with the inherited standard error and a crash is
  // described without its details.
  int err_fd = mkstemp(err_path.data());
  std::fflush(nullptr);  // or the child would print the parent's buffered output again
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    if (err_fd >= 0) close(err_fd), unlink(err_path.c_str());
    outcome.crash = Format("could not start the run: fork failed (%s)", std::strerror(errno));
    return outcome;
  }
  if (pid == 0) {
    close(fds[0]);
    if (err_fd >= 0) dup2(err_fd, STDERR_FILENO);
#if !defined(COMSIM_ASAN)
    for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) signal(sig, PrintFaultFrames);
#endif
    // A safety net against a body that spins without ever blocking; virtual
    // time cannot end such a loop.
    if (wall_limit_seconds) alarm(wall_limit_seconds);
    std::string out = body();
    // The length goes ahead of the text so that the parent can tell a whole result from a cut one:
    // "hello" is sent as "5\nhello".
    out = std::to_string(out.size()) + "\n" + out;
    for (size_t done = 0; done < out.size();) {
      ssize_t n = write(fds[1], out.data() + done, out.size() - done);
      if (n <= 0) break;
      done += size_t(n);
    }
    std::fflush(nullptr);
    // Skips the exit handlers and static destructors copied from the parent, which must run only
    // there. _exit does not flush stdio, hence the flush just before.
    _exit(0);
  }
  // The parent's copy of the write end has to go, or the read loop below would never see end of
  // file, even after the child is dead.
  close(fds[1]);
  std::string in;
  char buffer[4096];
  // The pipe is emptied before waitpid. In the other order, a child with more output than the pipe
  // holds would block in write while the parent waited for it to exit.
  for (;;) {
    ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n > 0) {
      in.append(buffer, size_t(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::string err;
  if (err_fd >= 0) {
    // Parent and child share one file offset, which the child's writes have moved to the end, so
    // it is set back before reading.
    lseek(err_fd, 0, SEEK_SET);
    for (ssize_t n; (n = read(err_fd, buffer, sizeof buffer)) > 0;) err.append(buffer, size_t(n));
    close(err_fd);
    unlink(err_path.c_str());
  }
  size_t newline = in.find('\n');
  // A clean exit alone is not enough; the announced length must match too. For "5\nhello" the size
  // is 7 and the newline is at 1, so 7 - 1 - 1 = 5 agrees.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && newline != std::string::npos &&
      std::strtoull(in.c_str(), nullptr, 10) == in.size() - newline - 1) {
    outcome.finished = true;
    outcome.output = in.substr(newline + 1);
    if (!err.empty()) std::fwrite(err.data(), 1, err.size(), stderr);
    return outcome;
  }
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    outcome.crash = Format("the run was killed by signal %d (%s)%s", sig, strsignal(sig),
                           sig == SIGALRM ? ": it ran past its wall-clock limit" : "");
  } else if (WIFEXITED(status)) {
    outcome.crash = Format("the run exited with status %d before it finished", WEXITSTATUS(status));
  } else {
    outcome.crash = "the run ended before it finished";
  }
  outcome.crash += WhyItDied(err, 16);
  return outcome;
}

// ---- Systematic mode ----

const char* RunVerdictName(RunVerdict verdict) {
  switch (verdict) {
    case RunVerdict::Clean:
      return "clean";
    case RunVerdict::Findings:
      return "findings";
    case RunVerdict::Leaked:
      return "leaked";
    case RunVerdict::Crashed:
      return "crashed";
    case RunVerdict::NotFired:
      return "fault not reached";
  }
  return "?";
}

std::string SystematicRun::Describe() const {
  std::string s = k ? Format("k=%llu: %s", (unsigned long long)k, RunVerdictName(verdict))
                    : Format("counting run: %s", RunVerdictName(verdict));
  if (fired) s += "; failed " + fired_at;
  if (!crash.empty()) s += "\n    " + crash;
  for (const std::string& f : findings) s += "\n    finding " + f;
  if (!leaks.empty()) s += "\n    " + leaks;
  return s;
}

std::vector<uint64_t> SystematicReport::Failing() const {
  std::vector<uint64_t> ks;
  for (const SystematicRun& r : runs) {
    // A run whose fault was never reached is listed too, since it tested nothing. The counting run
    // is not in `runs`; clean() looks at it separately.
    if (r.verdict != RunVerdict::Clean) ks.push_back(r.k);
  }
  return ks;
}

const SystematicRun* SystematicReport::Find(uint64_t k) const {
  for (const SystematicRun& r : runs) {
    if (r.k == k) return &r;
  }
  return nullptr;
}

bool SystematicReport::clean() const {
  return counting_run.verdict == RunVerdict::Clean && Failing().empty();
}

std::string SystematicReport::Summary() const {
  std::string s =
      Format("seed=%llu: %llu hits counted, %zu of %zu runs not clean", (unsigned long long)seed,
             (unsigned long long)hits_counted, Failing().size(), runs.size());
  if (counting_run.verdict != RunVerdict::Clean) s += "\n  " + counting_run.Describe();
  for (const SystematicRun& r : runs) {
    if (r.verdict != RunVerdict::Clean) s += "\n  " + r.Describe();
  }
  return s;
}

namespace {

// Runs one world and returns what became of it, plus the hits the target saw.
SystematicRun RunOnce(const SystematicOptions& options, const std::function<void(World&)>& scenario,
                      uint64_t k, uint64_t* target_hits) {
  FaultOptions faults = options.base_faults;
  FaultRule target = options.target;
  // The counting run uses a rule that sees every hit and never fires: Decide raises rule_matches_
  // before it draws, and a probability of 0 always draws false.
  if (k == 0) {
    target.fail_hit_number = 0;
    target.fail_probability = 0.0;  // count only
  } else {
    target.fail_hit_number = k;
    target.fail_probability = 1.0;
    target.and_after = options.persistent;
  }
  // Added last, so the base rules keep their indexes and go first. If a base setting already fails
  // hit k, the target only counts it, and without `persistent` the run ends as NotFired.
  faults.rules.push_back(target);
  size_t target_index = faults.rules.size() - 1;

  WorldOptions world_options = options.world;
  world_options.fail_on_finding = false;  // collect findings; the report judges

  SystematicRun run;
  run.k = k;
  {
    World world(world_options);
    Faults& f = world.Get<Faults>();
    f.Configure(faults);
    scenario(world);

    if (target_hits) *target_hits = f.RuleMatches(target_index);
    if (const FaultFiring* firing = f.FirstFiringOfRule(target_index)) {
      run.fired = true;
      run.fired_at = DescribeSite(firing->site, firing->key, firing->location);
    }
    if (options.check_leaks) {
      Pool& pool = world.Get<Pool>();
      if (options.leak_check_tags.empty()) {
        run.leaks = pool.DescribeLiveBlocks(0);
      } else {
        for (ULONG tag : options.leak_check_tags) {
          std::string leaks = pool.DescribeLiveBlocks(tag);
          if (!leaks.empty()) run.leaks += (run.leaks.empty() ? "" : "\n    ") + leaks;
        }
      }
    }
    for (const Finding& finding : world.TakeFindings()) {
      run.findings.push_back(finding.rule + ": " + finding.detail);
    }
  }
  // The gravest result wins: findings hide a leak, and a leak hides a fault that was not reached.
  // Leaks and `fired` stay in the run, so Describe still shows them.
  if (!run.findings.empty()) {
    run.verdict = RunVerdict::Findings;
  } else if (!run.leaks.empty()) {
    run.verdict = RunVerdict::Leaked;
  } else if (k != 0 && !run.fired) {
    run.verdict = RunVerdict::NotFired;
  }
  return run;
}

// A small length-prefixed encoding for handing a run's result from the
// child process back to the parent.
void PutString(std::string& out, const std::string& s) {
  out += std::to_string(s.size());
  out += ':';
  out += s;
}

// Reads one field at `pos` and moves past it. In "5:hello1:x", from 0, the colon is at 1 and n is
// 5, giving "hello" and pos 7. On failure `pos` and `s` are left unchanged.
bool GetString(const std::string& in, size_t& pos, std::string& s) {
  size_t colon = in.find(':', pos);
  if (colon == std::string::npos) return false;
  size_t n = std::strtoull(in.c_str() + pos, nullptr, 10);
  if (colon + 1 + n > in.size()) return false;
  s = in.substr(colon + 1, n);
  pos = colon + 1 + n;
  return true;
}

// Decode reads the fields in this same order, so a change here needs the same change there. The
// number of findings precedes them, and the final "end" shows that nothing was lost.
std::string Encode(const SystematicRun& run, uint64_t hits) {
  std::string out;
  PutString(out, std::to_string(int(run.verdict)));
  PutString(out, run.fired ? "1" : "0");
  PutString(out, run.fired_at);
  PutString(out, run.leaks);
  PutString(out, std::to_string(hits));
  PutString(out, std::to_string(run.findings.size()));
  for (const std::string& f : run.findings) PutString(out, f);
  PutString(out, "end");
  return out;
}

bool Decode(const std::string& in, SystematicRun& run, uint64_t& hits) {
  size_t pos = 0;
  std::string verdict, fired, count, end, h;
  if (!GetString(in, pos, verdict) || !GetString(in, pos, fired) ||
      !GetString(in, pos, run.fired_at) || !GetString(in, pos, run.leaks) ||
      !GetString(in, pos, h) || !GetString(in, pos, count)) {
    return false;
  }
  run.verdict = RunVerdict(std::stoi(verdict));
  run.fired = fired == "1";
  hits = std::stoull(h);
  for (size_t i = 0, n = std::stoull(count); i < n; ++i) {
    std::string f;
    if (!GetString(in, pos, f)) return false;
    run.findings.push_back(f);
  }
  return GetString(in, pos, end) && end == "end";
}

SystematicRun RunIsolated(const SystematicOptions& options,
                          const std::function<void(World&)>& scenario, uint64_t k,
                          uint64_t* target_hits) {
  ChildOutcome child = RunInChildProcess(
      [&] {
        uint64_t hits = 0;
        SystematicRun run = RunOnce(options, scenario, k, &hits);
        return Encode(run, hits);
      },
      options.run_wall_limit_seconds);
  SystematicRun run;
  run.k = k;
  uint64_t hits = 0;
  if (child.finished && Decode(child.output, run, hits)) {
    if (target_hits) *target_hits = hits;
    return run;
  }
  // Decode may have filled in some fields before it failed, so the crash is reported from a fresh
  // run. *target_hits is not written on this path.
  run = SystematicRun{};
  run.k = k;
  run.verdict = RunVerdict::Crashed;
  run.crash = child.finished ? "the run's result did not arrive whole" : child.crash;
  return run;
}

}  // namespace

// Counts the target's hits in one run, then makes a run for each chosen k in which hit k fails.
// Every run builds a new world from the same options, seed included, so that hit k is the one that
// was counted.
SystematicReport FailEachInTurn(const SystematicOptions& options,
                                const std::function<void(World&)>& scenario) {
  auto run_one = [&](uint64_t k, uint64_t* hits) {
    return options.isolate_runs_in_child_process ? RunIsolated(options, scenario, k, hits)
                                                 : RunOnce(options, scenario, k, hits);
  };
  SystematicReport report;
  report.seed = options.world.seed;
  if (options.hits_known) {
    report.hits_counted = options.hits_known;  // counted by the caller
  } else {
    report.counting_run = run_one(0, &report.hits_counted);
  }
  uint64_t last = report.hits_counted;
  // This caps the highest k, not the number of runs. With 10 hits and a stride of 3, k takes 1, 4,
  // 7 and 10; with max_runs at 5 it takes 1 and 4.
  if (options.max_runs && options.max_runs < last) last = options.max_runs;
  const uint64_t stride = options.stride ? options.stride : 1;
  for (uint64_t k = 1; k <= last; k += stride) report.runs.push_back(run_one(k, nullptr));
  return report;
}

SystematicReport FailEachInTurn(const SystematicOptions& options,
                                const std::function<void()>& body) {
  // The explicit std::function type picks the overload above. Holding `body` by reference is
  // enough, as every run is over before that call returns.
  return FailEachInTurn(options, std::function<void(World&)>([&body](World& world) {
                          RunOutcome outcome = world.Run(body);
                          // A run that stopped early without a finding could otherwise pass as
                          // clean, so one is added. If there are findings already, the run is
                          // marked by them.
                          if (outcome != RunOutcome::Completed && world.findings().empty()) {
                            world.Report("run.incomplete", outcome == RunOutcome::Deadlock
                                                               ? "the run ended in a deadlock"
                                                               : "the run was stopped");
                          }
                        }));
}

}  // namespace sim
