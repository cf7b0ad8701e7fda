// The world record: construction and teardown, random streams, findings,
// components and the small shorthands of sim/world.h. The scheduler and the
// clock are in sched.cpp, the trace in trace.cpp, handles in handles.cpp.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/mman.h>

#include "policy.h"
#include "race.h"
#include "sim/sched.h"

namespace sim {
namespace {

// The innermost living world. The constructor saves the old value in previous_world and the
// destructor puts it back, so worlds can nest.
World* g_current_world = nullptr;

// Steps the state by an odd constant, so it visits all 2^64 values before repeating, then
// scrambles a copy. The caller's state moves on with each draw.
uint64_t SplitMix(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// The + 1 keeps stream 0 from multiplying the constant by zero, which would leave the seed
// unchanged. What comes back is the advanced state, not a random output.
uint64_t StreamSeed(uint64_t seed, uint32_t stream) {
  uint64_t s = seed ^ (0xD1B54A32D192ED03ull * (uint64_t(stream) + 1));
  SplitMix(s);
  return s;
}

}  // namespace

// An unset or empty variable keeps the default. Base 0 lets SIM_SEED be written in hex: 0x10 gives
// 16.
WorldOptions WorldOptions::FromEnvironment(uint64_t fallback_seed) {
  WorldOptions o;
  o.seed = fallback_seed;
  if (const char* s = std::getenv("SIM_SEED"); s && *s) o.seed = std::strtoull(s, nullptr, 0);
  if (const char* s = std::getenv("SIM_POLICY"); s && *s && !o.ParsePolicy(s)) {
    std::fprintf(stderr,
                 "SIM_POLICY=%s: not a policy (random, roundrobin, lazy:P, pct:D or pct:D:K)\n", s);
    std::exit(2);
  }
  if (const char* s = std::getenv("SIM_RACE"); s && *s) {
    char* end = nullptr;
    double p = std::strtod(s, &end);
    // Written as a negated range test so that NaN, for which both comparisons are false, is
    // refused too. "0.5x" fails because end stops at the x.
    if (*end != '\0' || !(p >= 0.0 && p <= 1.0)) {
      std::fprintf(stderr, "SIM_RACE=%s: not a probability between 0 and 1\n", s);
      std::exit(2);
    }
    o.race_point_probability = p;
  }
  return o;
}

World::World(const WorldOptions& options) : impl_(new Impl) {
  Impl& w = *impl_;
  w.options = options;
  // 156250 units of 100 ns are 15.625 ms.
  if (w.options.tick_100ns <= 0) w.options.tick_100ns = 156250;
  if (w.options.tick_100ns > kMaxTick100ns) w.options.tick_100ns = kMaxTick100ns;
  if (w.options.trace_capacity == 0) w.options.trace_capacity = 1;
  // Not value-initialised: the pages stay uncommitted until events use them.
  w.trace.reset(new TraceEvent[w.options.trace_capacity]);
  w.trace_bytes_size = w.options.trace_capacity * Impl::kTraceBytesPerEvent;
  w.trace_bytes.reset(new char[w.trace_bytes_size]);
  if (w.options.fiber_stack_bytes < 64 * 1024) w.options.fiber_stack_bytes = 64 * 1024;
  // The scheduler draws from stream 0, and Random(0) seeds itself from stream 1, so a program's
  // own draws do not shift the schedule. Seeded before the policy is made, which is handed this
  // generator.
  w.scheduler_random = StreamSeed(options.seed, 0);
  w.policy = MakeSchedulingPolicy(w.options, [&w] { return w.NextRandom(); });
  w.wall_start = std::chrono::steady_clock::now();
  // An empty circular list: the head links to itself.
  w.dpc_queue.Flink = w.dpc_queue.Blink = &w.dpc_queue;
  w.previous_world = g_current_world;
  // Set before the calls below, so that a lookup of the current world inside them finds this one.
  g_current_world = this;
  KeInitializeEvent(&w.dpc_drained, NotificationEvent, TRUE);
  w.SetNow(0);
  race::WorldChanged(this);
}

World::~World() {
  Impl& w = *impl_;
  World* saved = g_current_world;
  // The world being destroyed need not be the current one. It is made current while its fibers and
  // components go, because their code may ask for World::Current().
  g_current_world = this;
  race::WorldChanged(this);
  w.KillAll();
  race::WorldChanged(nullptr);
  // Components go before the fibers' records: their destructors may still
  // look at thread objects.
  while (!w.components.empty()) w.components.pop_back();
  // A fiber that could not be unwound keeps its stack until here.
  for (auto& [id, f] : w.fibers) w.ReleaseStack(f.get());
  for (auto& spare : w.spare_stacks) ::munmap(spare.mapping, spare.bytes);
  // Handle objects belong to whoever made them; only the table goes.
  w.handles.clear();
  // If this world was current, its predecessor takes over; otherwise the world that was current
  // stays so.
  g_current_world = saved == this ? w.previous_world : saved;
  race::WorldChanged(g_current_world);
}

World* World::Current() { return g_current_world; }

const WorldOptions& World::options() const { return impl_->options; }
uint64_t World::seed() const { return impl_->options.seed; }
int64_t World::Now() const { return impl_->now; }

uint64_t World::Random(uint32_t stream) {
  auto it = impl_->random_streams.find(stream);
  if (it == impl_->random_streams.end())
    it = impl_->random_streams.emplace(stream, StreamSeed(impl_->options.seed, stream + 1)).first;
  return SplitMix(it->second);
}

uint64_t World::Impl::NextRandom() { return SplitMix(scheduler_random); }

// The event is recorded before the tail is taken, so that the tail can include the finding itself.
void World::Report(const char* rule, const std::string& detail) {
  Finding f;
  f.rule = rule;
  f.fiber = CurrentFiberName();
  f.detail = detail;
  f.seed = impl_->options.seed;
  trace_args::Encoder e;
  e.Put(f.rule + ": " + detail);
  impl_->RecordEvent("finding", "%s", e.data(), e.size(), f.rule);
  f.trace_tail = TraceTail(40);
  impl_->findings.push_back(f);
  // The handler gets a reference into the findings vector, which a further Report or a
  // TakeFindings inside the handler would invalidate.
  if (impl_->on_finding) impl_->on_finding(impl_->findings.back());
}

const std::vector<Finding>& World::findings() const { return impl_->findings; }

std::vector<Finding> World::TakeFindings() {
  std::vector<Finding> out;
  out.swap(impl_->findings);
  return out;
}

void World::SetFindingHandler(std::function<void(const Finding&)> handler) {
  impl_->on_finding = std::move(handler);
}

void World::WatchFd(int fd, std::function<void()> on_readable) {
  // Drops an earlier watch first, so a descriptor has at most one entry and UnwatchFd can stop at
  // its first match.
  UnwatchFd(fd);
  impl_->watched.push_back({fd, std::move(on_readable)});
}

void World::UnwatchFd(int fd) {
  auto& v = impl_->watched;
  for (size_t i = 0; i < v.size(); ++i)
    if (v[i].fd == fd) {
      v.erase(v.begin() + i);
      return;
    }
}

void World::Stop() { impl_->stop = true; }

std::vector<std::string> World::LiveFibers() const {
  std::vector<std::string> out;
  for (auto& [id, f] : impl_->fibers)
    if (f->started && f->state != FiberState::Done) out.push_back(f->name);
  return out;
}

uint64_t World::InterleavingPoints() const { return impl_->interleaving_points; }

void World::AtInterleavingPoint(uint64_t point, FiberKind kind, std::string name,
                                std::function<void()> body) {
  // Only a point still ahead is kept: with 10 points passed, 11 is stored as 11, but 10 becomes 0.
  impl_->point_action_at = point > impl_->interleaving_points ? point : 0;
  impl_->point_action_kind = kind;
  impl_->point_action_name = std::move(name);
  impl_->point_action = std::move(body);
}

size_t World::FiberRecords() const { return impl_->fibers.size(); }

Component* World::FindComponent(const void* key) {
  for (auto& [k, c] : impl_->components)
    if (k == key) return c.get();
  return nullptr;
}

Component* World::AddComponent(const void* key, std::unique_ptr<Component> c) {
  // Keys are not checked for duplicates; FindComponent returns the earliest. The returned pointer
  // survives growth of the vector, which moves only the owning pointers. The destructor removes
  // components from the back, newest first.
  impl_->components.emplace_back(key, std::move(c));
  return impl_->components.back().second.get();
}

World::Impl* CurrentImpl() {
  World* w = World::Current();
  return w ? &w->impl() : nullptr;
}

// Null both without a world and when the world has no current fiber; CurrentFiberName gives
// "(scheduler)" for either.
Fiber* CurrentFiber() {
  World::Impl* w = CurrentImpl();
  return w ? w->current : nullptr;
}

void Report(const char* rule, const std::string& detail) {
  if (World* w = World::Current()) {
    w->Report(rule, detail);
    return;
  }
  std::fprintf(stderr, "finding outside any world: %s: %s\n", rule, detail.c_str());
}

void Trace(const char* kind, const std::string& text) {
  if (World* w = World::Current()) w->Trace(kind, text);
}

std::string Format(const char* fmt, ...) {
  char small[256];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  if (n < 0) return std::string();
  // The length excludes the terminator: 255 characters fit in the buffer, 256 need the second
  // pass.
  if (size_t(n) < sizeof small) return std::string(small, size_t(n));
  std::string out(size_t(n) + 1, '\0');
  // The first pass used up the argument list, so it has to be started again.
  va_start(ap, fmt);
  std::vsnprintf(out.data(), out.size(), fmt, ap);
  va_end(ap);
  out.resize(size_t(n));
  return out;
}

const char* CurrentFiberName() {
  Fiber* f = CurrentFiber();
  return f ? f->name.c_str() : "(scheduler)";
}

}  // namespace sim
