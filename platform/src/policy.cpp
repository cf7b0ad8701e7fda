// Scheduling policies (see policy.h) and their names in SIM_POLICY.
#include "policy.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "sim/sched.h"

namespace sim {
namespace {

// Keeps the top 53 bits, as many as a double holds exactly, and scales them into [0, 1): r = 2^63
// gives 2^52 * 2^-53 = 0.5. The result never reaches 1, so a keep probability of 1 always keeps
// and 0 never does.
double Unit(uint64_t r) { return double(r >> 11) * 0x1.0p-53; }

class RandomPolicy : public SchedulingPolicy {
 public:
  explicit RandomPolicy(std::function<uint64_t()> random) : random_(std::move(random)) {}
  size_t AtYield(const RunQueue& ready, Fiber*) override {
    size_t n = ready.size();
    // One draw covers n + 1 outcomes: with three ready fibers, 0 to 2 are indexes and 3 means keep
    // running.
    size_t r = static_cast<size_t>(random_() % (n + 1));
    return r == n ? kKeepRunning : r;
  }
  size_t Next(const RunQueue& ready) override {
    // The queue must not be empty here, or the modulo divides by zero.
    return static_cast<size_t>(random_() % ready.size());
  }

 protected:
  std::function<uint64_t()> random_;
};

class RoundRobinPolicy : public SchedulingPolicy {
 public:
  size_t AtYield(const RunQueue&, Fiber*) override { return 0; }
  size_t Next(const RunQueue&) override { return 0; }
};

class LazyPolicy : public RandomPolicy {
 public:
  LazyPolicy(std::function<uint64_t()> random, double keep)
      : RandomPolicy(std::move(random)), keep_(keep) {}
  // Keeping costs one draw and switching two, so the keep probability also shifts which random
  // numbers later decisions see.
  size_t AtYield(const RunQueue& ready, Fiber*) override {
    if (Unit(random_()) < keep_) return kKeepRunning;
    return Next(ready);
  }

 private:
  double keep_;
};

class PriorityPolicy : public SchedulingPolicy {
 public:
  PriorityPolicy(std::function<uint64_t()> random, uint32_t depth, uint64_t steps)
      : random_(std::move(random)), depth_(std::max<uint32_t>(depth, 1)) {
    // Zero would divide by zero in the draw below.
    if (steps == 0) steps = 1;
    // d-1 distinct change points in 1..k, in increasing order; the i-th one
    // met (1-based) lowers the running fiber to priority d-i.
    while (change_points_.size() + 1 < depth_ && change_points_.size() < steps) {
      uint64_t s = 1 + random_() % steps;
      // Step waits for one point at a time by equality, so a duplicate would never match and would
      // block every later point. Sorting matters for the same reason.
      if (std::find(change_points_.begin(), change_points_.end(), s) == change_points_.end())
        change_points_.push_back(s);
    }
    std::sort(change_points_.begin(), change_points_.end());
  }

  void Admit(Fiber* f) override {
    // Initial priorities sit above every change-point priority (at most
    // d-1 < 64); the low bits carry the id, so no two fibers tie.
    f->policy_rank = (uint64_t{1} << 48) | (random_() & 0xFFFFFF) << 20 | (f->id & 0xFFFFF);
  }

  size_t AtYield(const RunQueue& ready, Fiber* running) override {
    // Counting comes first so that a change point met at this very step already lowers the running
    // fiber before the comparison.
    Step(running);
    size_t best = Highest(ready);
    return ready.At(best)->policy_rank > running->policy_rank ? best : kKeepRunning;
  }

  size_t Next(const RunQueue& ready) override {
    // No fiber is running, so a change point met here is used up without lowering anyone.
    Step(nullptr);
    return Highest(ready);
  }

  // The running fiber's rank is not compared, since it must give way even to a lower one. The
  // inherited version would go through Next and lose the demotion.
  size_t Other(const RunQueue& ready, Fiber* running) override {
    Step(running);
    return Highest(ready);
  }

 private:
  void Step(Fiber* running) {
    ++steps_;
    if (next_change_ < change_points_.size() && steps_ == change_points_[next_change_]) {
      ++next_change_;
      // With depth 4 the successive ranks are 3, 2 and 1, so a fiber lowered later ranks below
      // those lowered earlier.
      if (running) running->policy_rank = depth_ - next_change_;
    }
  }

  // Returns 0 for an empty queue too, so callers need at least one ready fiber before using the
  // index.
  static size_t Highest(const RunQueue& ready) {
    size_t best = 0;
    for (size_t i = 1; i < ready.size(); ++i)
      if (ready.At(i)->policy_rank > ready.At(best)->policy_rank) best = i;
    return best;
  }

  std::function<uint64_t()> random_;
  uint32_t depth_;
  std::vector<uint64_t> change_points_;
  size_t next_change_ = 0;
  uint64_t steps_ = 0;
};

}  // namespace

std::unique_ptr<SchedulingPolicy> MakeSchedulingPolicy(const WorldOptions& options,
                                                       std::function<uint64_t()> random) {
  switch (options.policy) {
    case SchedulePolicy::RoundRobin: return std::make_unique<RoundRobinPolicy>();
    case SchedulePolicy::Lazy:
      return std::make_unique<LazyPolicy>(std::move(random), options.lazy_keep_probability);
    case SchedulePolicy::Priority:
      return std::make_unique<PriorityPolicy>(std::move(random), options.pct_depth,
                                              options.pct_steps);
    case SchedulePolicy::Random: break;
  }
  return std::make_unique<RandomPolicy>(std::move(random));
}

// --- names

namespace {

bool ParseUnsigned(const std::string& s, uint64_t* out) {
  // Rejects signs and spaces, which strtoull would accept. Values too large for 64 bits saturate,
  // so an oversized depth still fails the limit of 64.
  if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos) return false;
  *out = std::strtoull(s.c_str(), nullptr, 10);
  return true;
}

bool ParseProbability(const std::string& s, double* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  // The negated range test also rejects NaN, for which both comparisons are false.
  if (*end != '\0' || !(v >= 0.0 && v <= 1.0)) return false;
  *out = v;
  return true;
}

// Empty fields are kept: "pct::5" gives "pct", "" and "5", and empty text gives one empty field,
// so f[0] exists for every input.
std::vector<std::string> Fields(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t colon = text.find(':', start);
    out.push_back(text.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (colon == std::string::npos) return out;
    start = colon + 1;
  }
}

// Tries growing precision until the text reads back as the same double: 0.25 fails as "0.2" and
// stops at "0.25". Seventeen digits suffice for any finite double.
std::string Shortest(double v) {
  char buf[32];
  for (int digits = 1; digits <= 17; ++digits) {
    std::snprintf(buf, sizeof buf, "%.*g", digits, v);
    if (std::strtod(buf, nullptr) == v) break;
  }
  return buf;
}

}  // namespace

bool WorldOptions::ParsePolicy(const std::string& text) {
  std::vector<std::string> f = Fields(text);
  // Edits go to a copy, so a rejected text leaves the options untouched, and omitted fields keep
  // their current values.
  WorldOptions o = *this;
  if (f[0] == "random" && f.size() == 1) {
    o.policy = SchedulePolicy::Random;
  } else if (f[0] == "roundrobin" && f.size() == 1) {
    o.policy = SchedulePolicy::RoundRobin;
  } else if (f[0] == "lazy" && f.size() <= 2) {
    o.policy = SchedulePolicy::Lazy;
    if (f.size() == 2 && !ParseProbability(f[1], &o.lazy_keep_probability)) return false;
  } else if (f[0] == "pct" && f.size() <= 3) {
    o.policy = SchedulePolicy::Priority;
    uint64_t d = o.pct_depth, k = o.pct_steps;
    if (f.size() >= 2 && (!ParseUnsigned(f[1], &d) || d < 1 || d > 64)) return false;
    if (f.size() == 3 && (!ParseUnsigned(f[2], &k) || k < 1)) return false;
    o.pct_depth = static_cast<uint32_t>(d);
    o.pct_steps = k;
  } else {
    return false;
  }
  *this = o;
  return true;
}

// Writes the form ParsePolicy reads, with parameters spelled out.
std::string WorldOptions::PolicyName() const {
  switch (policy) {
    case SchedulePolicy::Random: return "random";
    case SchedulePolicy::RoundRobin: return "roundrobin";
    case SchedulePolicy::Lazy: return "lazy:" + Shortest(lazy_keep_probability);
    case SchedulePolicy::Priority:
      return Format("pct:%u:%llu", pct_depth, static_cast<unsigned long long>(pct_steps));
  }
  return "random";
}

std::string WorldOptions::ReplayEnvironment() const {
  // A default-constructed object is the baseline, while the seed is always printed.
  const WorldOptions defaults;
  std::string out = Format("SIM_SEED=%llu", static_cast<unsigned long long>(seed));
  if (policy != defaults.policy) out += " SIM_POLICY=" + PolicyName();
  if (race_point_probability != defaults.race_point_probability)
    out += " SIM_RACE=" + Shortest(race_point_probability);
  return out;
}

}  // namespace sim
