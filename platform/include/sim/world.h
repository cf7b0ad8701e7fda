// The simulated machine: one world record owns the virtual clock, the run
// queue of fibers, the seeded random source, the trace and the verifier's
// findings. Tests and tools create a World, then Run() code inside it; the
// kernel API (km/*.h) finds the world it belongs to through World::Current().
//
// This header is for tests and tools and for the platform's own sources. The
// driver never includes it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "km/ntdef.h"
#include "sim/trace.h"

namespace sim {

// How the scheduler picks the next fiber at an interleaving point (the
// policies are described in platform/src/policy.h):
//   Random      any ready fiber or the running one, uniformly (the default)
//   RoundRobin  the fiber that has waited longest; ignores the seed
//   Lazy        keeps the running fiber with lazy_keep_probability, else random
//   Priority    probabilistic concurrency testing: random distinct priorities,
//               the highest-priority runnable fiber runs, and at pct_depth - 1
//               random steps of the run the running fiber drops below all others
enum class SchedulePolicy { Random, RoundRobin, Lazy, Priority };

// The clock tick is at most one second; the world takes a larger one as this.
inline constexpr int64_t kMaxTick100ns = 10'000'000;
// The latest virtual time (some 28,000 years after the epoch, with room for
// the system time's base and one tick). A deadline further away, such as a
// relative time-out of INT64_MIN, falls due here, so no sum of a time and a
// delay can overflow.
inline constexpr int64_t kEndOfTime = INT64_MAX - 134116992000000000LL - kMaxTick100ns;

struct WorldOptions {
  uint64_t seed = 1;                         // master seed; every random choice derives from it
  SchedulePolicy policy = SchedulePolicy::Random;
  double lazy_keep_probability = 0.9;        // Lazy: a yield point keeps the running fiber
  uint32_t pct_depth = 3;                    // Priority: d, the depth of the orderings aimed at
  uint64_t pct_steps = 20000;                // Priority: k, scheduling steps the change points fall in
  // Race build only (COMSIM_RACE): the chance that one instrumented load or
  // store of driver code is an interleaving point. A taken point also arms a
  // watchpoint on the access.
  double race_point_probability = 0.002;
  int64_t tick_100ns = 156250;               // clock tick: timers expire on tick boundaries (1 to kMaxTick100ns)
  bool real_time = false;                    // clock follows the wall clock (interactive tools)
  size_t trace_capacity = 1 << 16;           // events kept in the ring for reports and dumps
  size_t fiber_stack_bytes = 256 * 1024;
  bool fail_on_finding = true;               // findings left at the end fail the test (SimTest) or the tool

  // Seed from SIM_SEED when set, else `fallback`; the policy from
  // SIM_POLICY ("random", "roundrobin", "lazy:P", "pct:D" or "pct:D:K") and
  // the race point probability from SIM_RACE, when set. A value that does not
  // parse ends the program with a message: a typo must not quietly run the
  // default schedule.
  static WorldOptions FromEnvironment(uint64_t fallback_seed = 1);

  // Parses a SIM_POLICY value into policy and its parameters; false (and
  // the options unchanged) when it does not parse.
  bool ParsePolicy(const std::string& text);
  // The policy as SIM_POLICY spells it ("lazy:0.9", "pct:3:20000").
  std::string PolicyName() const;
  // The environment that replays a run with these options, for example
  // "SIM_SEED=12 SIM_POLICY=pct:3:20000" (settings left at their defaults
  // are not named).
  std::string ReplayEnvironment() const;
};

// What a fiber is running as; decides its starting IRQL and how it is reported.
enum class FiberKind { Main, SystemThread, Dpc, Worker, Application, Manager };

struct Fiber;  // opaque, owned by the scheduler

// One verifier finding: a broken kernel rule.
struct Finding {
  std::string rule;      // short stable name, for example "irql.wait-at-dispatch"
  std::string fiber;     // the fiber that broke it
  std::string detail;    // what happened
  uint64_t seed = 0;
  std::string trace_tail;
};

// A per-world piece of state owned by one platform service (pool, registry,
// object namespace, ...). Each is created on first use and destroyed with the
// world, the last created first.
struct Component {
  virtual ~Component() = default;
  // Called when Run() returns, for end-of-run checks (leaks, threads alive).
  virtual void AtEndOfRun() {}
  // Called when virtual time jumps forward to `now`, before anything due
  // then fires: every fiber was blocked until now (deadline checks).
  virtual void AtClockAdvance(int64_t now) { (void)now; }
};

// Kernel objects reachable through a HANDLE (registry keys, thread handles).
struct HandleObject {
  virtual ~HandleObject() = default;
  virtual const char* TypeName() const = 0;
  // ZwClose: the handle is gone afterwards; the object decides its own life.
  virtual NTSTATUS Close() = 0;
  // ObReferenceObjectByHandle: the object body handed out (for example the
  // thread object a driver waits on), or nullptr when it cannot be referenced.
  virtual void* ReferenceBody() { return nullptr; }
};

enum class RunOutcome { Completed, Deadlock, Stopped };

class World {
 public:
  explicit World(const WorldOptions& options = WorldOptions{});
  ~World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  // The world the calling code runs in (the innermost one alive).
  static World* Current();

  const WorldOptions& options() const;
  uint64_t seed() const;

  // Runs `main` on a new PASSIVE_LEVEL fiber and drives the scheduler until
  // `main` returns and nothing is runnable or pending except blocked system
  // threads; a state in which every fiber waits with no deadline left is a
  // deadlock and is reported as a finding.
  RunOutcome Run(std::function<void()> main);

  // Starts a fiber. Callable from inside or outside Run(). The record it
  // returns is freed once the fiber has finished.
  Fiber* Spawn(FiberKind kind, std::string name, std::function<void()> body);

  // Virtual time, 100-ns units since the fixed epoch (1 January 2026, UTC).
  int64_t Now() const;

  // Deterministic random numbers for subsystem `stream` (scheduler, faults,
  // device models each use their own stream, derived from the seed).
  uint64_t Random(uint32_t stream);

  // Verifier.
  void Report(const char* rule, const std::string& detail);
  const std::vector<Finding>& findings() const;
  std::vector<Finding> TakeFindings();

  // Trace: structured events with virtual time and the fiber that caused them
  // (sim/trace.h records them in binary form; this one records a text).
  void Trace(const char* kind, const std::string& text);
  uint64_t TraceHash() const;            // stable hash of every event so far
  std::string TraceTail(size_t events) const;
  std::string TraceDump() const;         // whole ring, oldest first

  // Called with every finding as it is reported (tests print it at once).
  void SetFindingHandler(std::function<void(const Finding&)> handler);

  // Real-time mode: while idle, the scheduler also waits for `fd` to become
  // readable and then calls `on_readable` on the scheduler (it may Spawn or
  // set events). UnwatchFd stops it.
  void WatchFd(int fd, std::function<void()> on_readable);
  void UnwatchFd(int fd);

  // Ends the current Run() at the next scheduling point (RunOutcome::Stopped).
  void Stop();

  // Fibers that have started and not yet finished, by name.
  std::vector<std::string> LiveFibers() const;
  // Fiber records the world holds: fibers not finished, and finished ones
  // whose thread object is still reachable (an open handle, a reference).
  size_t FiberRecords() const;

  // Interleaving points met so far: calls of YieldPoint on a fiber, in every
  // run of this world. Deterministic for a seed and inputs, so a campaign can
  // count the points of a run and then act at each of them in turn.
  uint64_t InterleavingPoints() const;
  // When the count reaches `point`, `body` starts on a new fiber of `kind`
  // that runs at once, preempting the fiber at that point as another
  // processor would (a surprise removal there, say). One such action at a
  // time; a point already passed never comes.
  void AtInterleavingPoint(uint64_t point, FiberKind kind, std::string name,
                           std::function<void()> body);

  template <typename T>
  T& Get() {
    static const char key = 0;
    Component* c = FindComponent(&key);
    if (!c) c = AddComponent(&key, std::unique_ptr<Component>(new T()));
    return *static_cast<T*>(c);
  }

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  Component* FindComponent(const void* key);
  Component* AddComponent(const void* key, std::unique_ptr<Component> c);
  std::unique_ptr<Impl> impl_;
};

// Shorthands for platform code: they act on World::Current().
void YieldPoint(const char* where);   // the scheduler may switch fibers here
void Report(const char* rule, const std::string& detail);
void Trace(const char* kind, const std::string& text);  // a text; sim/trace.h for values
std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
const char* CurrentFiberName();

// Names of routines for the trace: a tool that can name code (from the
// symbols of its own executable) sets a namer, and then DPC and system
// thread events carry the name of their routine. No namer, no names, and
// the trace is as before.
void SetRoutineNamer(std::function<std::string(const void* routine)> namer);
std::string RoutineName(const void* routine);  // empty when unknown

// Handles.
HANDLE MakeHandle(HandleObject* object);
HandleObject* LookupHandle(HANDLE handle);  // nullptr when not a live handle
void DropHandle(HANDLE handle);

}  // namespace sim
