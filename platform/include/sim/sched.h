// The scheduler's records, shared by the platform's own sources (the kernel
// primitives block, wake and inspect fibers through them). Tests and tools
// use sim/world.h instead; nothing here is a stable interface.
#pragma once

#include <boost/context/detail/fcontext.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "km/ke.h"
#include "sim/kernel_objects.h"
#include "sim/world.h"

// The thread object of a fiber. Waitable: signalled once the fiber's body
// has returned.
struct _KTHREAD {
  DISPATCHER_HEADER Header;
  sim::Fiber* fiber;
  KPRIORITY priority;
};

namespace sim {

class SchedulingPolicy;  // platform/src/policy.h

enum class FiberState { Ready, Running, Blocked, Done };

// What a blocked fiber waits for, for the deadlock report.
enum class BlockReason { None, Objects, Delay, SpinLock, DpcIdle, FdIdle };

// Thrown inside a fiber to unwind it: PsTerminateSystemThread, a bug check,
// or the world being torn down with the fiber still blocked.
struct FiberExit {};

struct HeldLock {
  const void* lock;
  LockKind kind;
};

struct Fiber {
  uint32_t id = 0;
  FiberKind kind = FiberKind::Main;
  std::string name;
  std::function<void()> body;
  World::Impl* world = nullptr;
  void* context = nullptr;          // where to resume the fiber (a Boost.Context fcontext)
  FiberState state = FiberState::Ready;
  KIRQL irql = PASSIVE_LEVEL;
  bool killed = false;
  bool started = false;
  bool handle_open = false;         // PsCreateSystemThread's handle is not closed yet
  bool pinned = false;              // the record must stay (Run's main fiber)
  _KTHREAD thread{};                // its thread object
  Fiber* rr_next = nullptr;

  // Current wait.
  BlockReason block = BlockReason::None;
  WAIT_TYPE wait_type = WaitAny;
  ULONG wait_count = 0;
  KWAIT_BLOCK wait_blocks[MAXIMUM_WAIT_OBJECTS];
  NTSTATUS wait_status = STATUS_SUCCESS;
  bool has_deadline = false;
  std::pair<int64_t, uint64_t> deadline_key{0, 0};
  const KSPIN_LOCK* spinning_on = nullptr;
  const FAST_MUTEX* mutex_wait = nullptr;
  const char* wait_what = "";       // short description of the current wait

  std::vector<HeldLock> held;       // locks this fiber holds, oldest first

  // The object behind the handle PsCreateSystemThread returns. Closing it
  // may free the fiber's record, this object with it.
  struct Handle : HandleObject {
    Fiber* fiber = nullptr;
    const char* TypeName() const override { return "Thread"; }
    NTSTATUS Close() override;
    void* ReferenceBody() override { return &fiber->thread; }
  } handle;

  // The scheduling policy's own value for this fiber (PCT: its priority).
  uint64_t policy_rank = 0;
  // Race detector (race.cpp): the live watchpoints whose access happens
  // before this fiber's next step, one bit per watchpoint slot, and the
  // return addresses of the instrumented driver functions it is in.
  uint64_t race_before = 0;
  uint32_t race_id = 0;             // who the detector takes it for (a DPC run is its own)
  uint32_t race_ignore = 0;         // inside DRIVER_BENIGN_RACE: accesses not looked at
  static constexpr uint32_t kRaceFrames = 32;
  uint32_t race_depth = 0;
  const void* race_frames[kRaceFrames] = {};


  // The fiber's stack: a mapping whose lowest page is an inaccessible guard,
  // so an overflow faults instead of running into other memory.
  void* stack_mapping = nullptr;
  size_t stack_mapping_bytes = 0;
  const void* stack_bottom = nullptr;  // lowest usable address
  size_t stack_size = 0;               // usable bytes above it
  void* asan_fake_stack = nullptr;     // AddressSanitizer's fake stack while switched out
};

// The kernel objects the freed-memory check (CheckFreedRange) looks for,
// counted by the 64-byte line their address lies in: armed timers, objects
// a fiber is blocked on, held locks, locks in the lock-order graph. A free
// whose block holds none of them then costs a lookup per line of the block
// instead of a walk of every fiber, deadline and lock; pool blocks are
// whole lines, so a line of a freed block holds nothing of another. An
// object is added whenever it starts to need the check and removed when it
// surely no longer does; one left over only makes a later check walk the
// lists as before. An open-addressed table, so that the lock and wait
// paths that keep it allocate nothing.
class ObjectLines {
 public:
  void Add(const void* object);
  void Remove(const void* object);
  bool AnyIn(const void* begin, const void* end) const;

 private:
  struct Slot {
    uintptr_t line = 0;
    uint32_t count = 0;  // 0: empty
  };
  size_t Find(uintptr_t line) const;  // its slot, or the empty one where it would go
  std::vector<Slot> slots_ = std::vector<Slot>(256);
  size_t used_ = 0;
};

// Entries of the deadline queue, ordered by due time and then by the
// sequence number given at insertion so that ties break the same way on
// every run.
enum class DeadlineKind { Timer, Wait };
struct Deadline {
  DeadlineKind kind;
  void* target;  // PKTIMER or Fiber*
};

// The run queue: a ring of ready fibers. The scheduling policy (policy.h)
// names the one to run by its index, 0 being the one that waited longest;
// taking one from the middle moves the newest into its place.
class RunQueue {
 public:
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  void Push(Fiber* f);
  Fiber* TakeAt(size_t i);  // i-th oldest
  Fiber* At(size_t i) const { return ring_[(head_ + i) & (ring_.size() - 1)]; }

 private:
  std::vector<Fiber*> ring_ = std::vector<Fiber*>(64);
  size_t head_ = 0;
  size_t count_ = 0;
};

// One trace event in binary form (sim/trace.h): the kind and the format are
// literals, the values encoded; text is made only when it is printed. The
// values live in the world's byte ring (World::Impl::TraceArgs), so that
// recording an event allocates nothing and the ring's memory is fixed.
struct TraceEvent {
  int64_t time;
  uint32_t fiber;
  uint32_t args_length;  // bytes of encoded values
  uint64_t args_at;      // where they start, counted over all bytes ever recorded
  const char* kind;
  const char* format;
};

struct World::Impl {
  WorldOptions options;
  World* previous_world = nullptr;  // World::Current() before this one

  // Fibers, by id (the order they were made). A finished fiber's record goes
  // once nothing can reach it any more (see Reclaim); its stack goes back to
  // a few spare ones at once.
  std::map<uint32_t, std::unique_ptr<Fiber>> fibers;
  std::unordered_map<const void*, Fiber*> finished_but_held;  // by thread object
  struct SpareStack {
    void* mapping;
    size_t bytes;
  };
  std::vector<SpareStack> spare_stacks;
  Fiber* current = nullptr;         // running fiber; nullptr on the scheduler
  Fiber* next = nullptr;            // chosen by a yield point, runs next
  RunQueue ready;
  void* scheduler = nullptr;        // the scheduler's context while a fiber runs
  // The stack the scheduler runs on (the caller of Run(), or of ~World),
  // learnt on every switch into a fiber, and its fake stack meanwhile.
  const void* scheduler_stack_bottom = nullptr;
  size_t scheduler_stack_size = 0;
  void* scheduler_fake_stack = nullptr;
  bool running = false;             // inside Run()
  bool main_done = false;
  bool stop = false;                // a bug check ends the run
  bool tearing_down = false;        // ~World is killing the fibers
  KIRQL outside_irql = PASSIVE_LEVEL;  // IRQL of code running outside any fiber
  uint32_t next_fiber_id = 1;

  // Clock.
  int64_t now = 0;
  uint64_t deadline_sequence = 0;
  std::map<std::pair<int64_t, uint64_t>, Deadline> deadlines;
  std::chrono::steady_clock::time_point wall_start;
  KUSER_SHARED_DATA shared{};
  struct WatchedFd {
    int fd;
    std::function<void()> on_readable;
  };
  std::vector<WatchedFd> watched;

  // Random streams, each a splitmix64 state derived from the seed.
  std::unordered_map<uint32_t, uint64_t> random_streams;
  uint64_t scheduler_random = 0;

  // Who runs at an interleaving point (policy.h), and how many scheduling
  // decisions the run has taken.
  std::unique_ptr<SchedulingPolicy> policy;
  uint64_t steps = 0;

  // DPCs.
  LIST_ENTRY dpc_queue;
  Fiber* dpc_fiber = nullptr;
  bool dpc_running = false;
  PKDPC dpc_current = nullptr;      // the DPC whose routine runs, while dpc_running
  KEVENT dpc_drained;               // set whenever the queue runs empty

  // Spinners blocked until a lock is released.
  std::vector<Fiber*> spinners;

  // Lock order: for each lock, the locks acquired while it was held.
  struct OrderEdge {
    const void* to;
    std::string fiber;  // who first took `to` while holding the source
  };
  std::unordered_map<const void*, std::vector<OrderEdge>> lock_order;
  std::set<std::pair<const void*, const void*>> reported_cycles;

  // What the freed-memory check looks for (see ObjectLines).
  ObjectLines checked_objects;

  // Names of kernel objects for traces and reports ("event#3"), numbered in
  // the order they are first named. A number belongs to one object: it is
  // forgotten when the object is initialised again or its memory is freed,
  // so an object that the host allocator happens to place where an earlier
  // one was gets a number of its own. The trace then depends on the order of
  // events only, not on where the host put things (the plain and the
  // sanitizer build place and reuse memory differently).
  std::map<uintptr_t, uint32_t> object_ids;
  uint32_t next_object_id = 1;

  // Trace: the latest events, oldest at trace_first, in a ring of
  // options.trace_capacity slots, their encoded values in a byte ring of
  // kTraceBytesPerEvent bytes a slot. When the values of the newest events
  // need more room than that, the oldest events go before every slot is
  // used. Both rings are allocated whole when the world is made and are not
  // written before they are used, so that the host commits their pages as
  // the trace grows and a world that records little costs little.
  static constexpr size_t kTraceBytesPerEvent = 96;
  std::unique_ptr<TraceEvent[]> trace;  // options.trace_capacity slots
  size_t trace_first = 0;               // slot of the oldest kept event
  size_t trace_kept = 0;                // events kept
  std::unique_ptr<char[]> trace_bytes;  // trace_bytes_size bytes
  size_t trace_bytes_size = 0;
  uint64_t trace_bytes_end = 0;  // bytes ever recorded into trace_bytes (ring position: mod size)
  size_t trace_bytes_at = 0;     // trace_bytes_end's position in the ring
  uint64_t trace_count = 0;      // events ever recorded
  const TraceEvent& TraceAt(size_t i) const {  // 0: the oldest kept
    return trace[(trace_first + i) % options.trace_capacity];
  }
  std::string_view TraceArgs(const TraceEvent& e) const {
    return {trace_bytes.get() + e.args_at % trace_bytes_size, e.args_length};
  }
  uint64_t trace_hash = 0xcbf29ce484222325ull;
  // Hashes of the kinds' and formats' text, by address (trace.cpp).
  static constexpr size_t kTraceTextHashSlots = 512;
  struct TraceTextHash {
    const char* text = nullptr;
    uint64_t hash = 0;
  };
  TraceTextHash trace_text_hashes[kTraceTextHashSlots];

  // Findings.
  std::vector<Finding> findings;
  std::function<void(const Finding&)> on_finding;

  // Components, destroyed in reverse order of creation.
  std::vector<std::pair<const void*, std::unique_ptr<Component>>> components;

  // Interleaving points (World::AtInterleavingPoint).
  uint64_t interleaving_points = 0;
  uint64_t point_action_at = 0;  // 0: none armed
  FiberKind point_action_kind = FiberKind::Main;
  std::string point_action_name;
  std::function<void()> point_action;

  // Handles and referenced object bodies.
  std::unordered_map<uintptr_t, HandleObject*> handles;
  uintptr_t next_handle = 0x100;
  std::unordered_map<const void*, LONG_PTR> references;

  // --- scheduler (sched.cpp)
  Fiber* NewFiber(FiberKind kind, std::string name, std::function<void()> body);
  void SwitchIn(Fiber* f);          // scheduler -> fiber
  void SwitchOut(Fiber* f, Fiber* to);  // fiber -> `to`, or the scheduler when nullptr
  void Jump(Fiber* from, Fiber* to);    // nullptr on either side: the scheduler
  void Arrive(boost::context::detail::transfer_t back, void* fake_stack);
  void RunBody(Fiber* f);           // on the fiber's own stack
  void ReleaseStack(Fiber* f);
  void Reclaim(Fiber* f);           // frees a finished fiber's record if nothing reaches it
  void Yield(Fiber* f);
  // Makes `f` give way to other ready fibers for up to `switches` turns (a
  // held access of the race detector); returns at once if none is ready.
  void Hold(Fiber* f, int switches);
  void Block(Fiber* f, BlockReason reason);
  void Wake(Fiber* f);
  RunOutcome Loop(Fiber* main);
  bool RealTimeIdle();
  void FireExpired();
  bool AdvanceClock();
  void FireDeadline(const Deadline& d);
  void KillAll();
  std::string DescribeFibers() const;
  uint64_t NextRandom();
  void SetNow(int64_t t);

  // --- trace (trace.cpp): one event in binary form. `hashed`, when given,
  // is hashed in place of the values (a finding: by its rule, since its
  // detail may name host addresses).
  void RecordEvent(const char* kind, const char* format, const char* args, size_t length,
                   std::string_view hashed = {});

  // --- deadlines
  // Kernel timers and timed waits expire on the first clock tick at or after
  // their due time, so their key is the tick they fire on. Simulated hardware
  // (the USB bus) uses exact deadlines: a device completes a transfer when its
  // packets are done, not on a tick.
  std::pair<int64_t, uint64_t> AddDeadline(int64_t due, DeadlineKind kind, void* target,
                                           bool exact = false);
  void RemoveDeadline(std::pair<int64_t, uint64_t> key);
};

// Platform-internal helpers.
World::Impl* CurrentImpl();            // nullptr when no world exists
Fiber* CurrentFiber();                 // nullptr outside any fiber
KIRQL& CurrentIrqlRef();
int64_t RoundUpToTick(const WorldOptions& o, int64_t t);
// now + delay, at most kEndOfTime. `delay` is unsigned so that the length of
// any relative time-out, INT64_MIN included, can be given.
int64_t TimeAfter(int64_t now, uint64_t delay);
// The due time of a kernel time-out value (negative: relative; positive:
// absolute system time), never before `now` nor after kEndOfTime.
int64_t DueTimeOf(int64_t now, LONGLONG timeout);
std::string ObjectTag(const void* object, const char* prefix);  // "event#3"
ObjectName NameOf(const void* object, const char* prefix);      // the same, for sim/trace.h
void ForgetObjectName(const void* object);                       // initialised anew
void ForgetObjectNames(const void* begin, size_t bytes);         // memory given back
std::string DescribeObject(const void* object);                 // for wait reports
constexpr int64_t kSystemTimeAtEpoch = 134116992000000000LL;    // 2026-01-01 in 1601-based units
static_assert(kEndOfTime == INT64_MAX - kSystemTimeAtEpoch - kMaxTick100ns);

// Waits. `check_irql` is off for the platform's own internal waits.
NTSTATUS WaitForObjects(ULONG count, PVOID objects[], WAIT_TYPE type, PLARGE_INTEGER timeout,
                        bool check_irql, const char* what);

// Dispatcher (wait.cpp).
void SatisfyWaiters(DISPATCHER_HEADER* object);
void EndWait(Fiber* f, NTSTATUS status);
void ExpireTimer(PKTIMER timer);
void DpcFiberBody();

// Locks (verifier.cpp).
// Before a blocking acquire, so that the order is known even when the
// acquire never completes.
void NoteLockOrder(Fiber* f, const void* lock, LockKind kind);
void NoteLockAcquired(Fiber* f, const void* lock, LockKind kind);
void NoteLockReleased(Fiber* f, const void* lock);
bool HoldsLock(const Fiber* f, const void* lock);
void ForgetLock(const void* lock);

}  // namespace sim
