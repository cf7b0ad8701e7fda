// The scheduler and the virtual clock.
//
// Fibers. Every simulated thread of execution (system threads, the DPC
// processor, workers, the test's main body) is a stackful fiber on
// Boost.Context, all on one OS thread. The scheduler itself runs on the stack
// of the caller of World::Run(). A fiber that yields or blocks hands over
// straight to the fiber that runs next, chosen with the same draw the
// scheduler would make, so one switch does what two did; the scheduler runs
// only when a fiber ends, when nothing else is ready (to move the clock),
// and, so that they are seen at once, after Stop() and in real-time mode.
// Stack switches are announced to AddressSanitizer when COMSIM_ASAN is
// defined (see "fibers" below).
//
// Scheduling points. A fiber gives up the processor only at a yield point
// (sim::YieldPoint, called by every kernel primitive where a multiprocessor
// could interleave: spin locks, interlocked operations, event set and wait,
// DPC insertion, I/O calls; in the race build also instrumented driver
// accesses) or when it blocks. Which fiber runs next is the scheduling
// policy's choice (policy.h: random, lazy, priority-based, round-robin); the
// policies draw only on the world's seeded scheduler stream, so one seed gives
// one interleaving. The run queue is a ring buffer: a pick is O(1) and a
// yield allocates nothing.
//
// Blocking. A waiting fiber links wait blocks into the objects it waits on
// and leaves the run queue; whoever signals the object moves it back. A
// spinning acquirer of a held spin lock blocks too, until the lock is
// released, so a lock held across a long wait neither burns the host CPU nor
// hides a deadlock.
//
// Clock. Virtual time counts 100-ns units from the fixed epoch (Now() == 0 at
// 1 January 2026). It never moves while any fiber can run. When all are
// blocked, it jumps to the earliest deadline (armed timers and timed waits)
// rounded up to the next clock tick, and everything due by then expires in
// order of due time and then of arming. Deadlines are kept in an ordered map
// keyed by (due time, sequence), so ties break the same way in every run.
//
// Real-time mode (interactive tools): the clock follows the host's monotonic
// clock instead, expired deadlines fire on every pass of the scheduler, and
// an idle scheduler sleeps in poll() until the next deadline or until a
// watched descriptor becomes readable.
//
// Records. A finished fiber's stack goes back at once (a few are kept for the
// next fibers) and its record as soon as nothing can reach its thread object
// (see Reclaim), so a run of millions of short-lived fibers (one for each
// request) stays in flat memory.
//
// End of a run. Run() returns once its main fiber has finished and nothing is
// ready; blocked fibers may remain (their deadlines are not served any more).
// If nothing is ready, no deadline is left and main has not finished, the run
// is a deadlock: a finding lists every fiber, what it waits on and the locks
// it holds. System threads still alive when main has finished are a finding.
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include <boost/context/detail/fcontext.hpp>

#include "policy.h"
#include "race.h"
#include "sim/sched.h"

#if defined(COMSIM_ASAN)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define ASAN_START(save, bottom, size) __sanitizer_start_switch_fiber(save, bottom, size)
#define ASAN_FINISH(save, bottom, size) __sanitizer_finish_switch_fiber(save, bottom, size)
#define ASAN_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#define NO_ASAN __attribute__((no_sanitize("address")))
#else
#define ASAN_START(save, bottom, size) ((void)(save), (void)(bottom), (void)(size))
#define ASAN_FINISH(save, bottom, size) ((void)(save), (void)(bottom), (void)(size))
#define ASAN_UNPOISON(p, n) ((void)(p), (void)(n))
#define NO_ASAN
#endif

namespace sim {

namespace fctx = boost::context::detail;

// --- run queue

void RunQueue::Push(Fiber* f) {
  if (count_ == ring_.size()) {
    std::vector<Fiber*> bigger(ring_.size() * 2);
    for (size_t i = 0; i < count_; ++i) bigger[i] = At(i);
    ring_.swap(bigger);
    head_ = 0;
  }
  ring_[(head_ + count_) & (ring_.size() - 1)] = f;
  ++count_;
}

Fiber* RunQueue::TakeAt(size_t i) {
  size_t mask = ring_.size() - 1;
  Fiber* f = ring_[(head_ + i) & mask];
  if (i == 0) {
    head_ = (head_ + 1) & mask;
  } else {
    ring_[(head_ + i) & mask] = ring_[(head_ + count_ - 1) & mask];
  }
  --count_;
  return f;
}

// --- fibers
//
// Every switch is announced to AddressSanitizer: the side that leaves calls
// __sanitizer_start_switch_fiber with the stack it is going to (and a place
// for its own fake stack, or none when it leaves for good), and the side that
// arrives calls __sanitizer_finish_switch_fiber first thing, giving back its
// fake stack and learning the stack it came from. Without that the sanitizer
// believes the fibers run on the stack of the thread: it skips the clean-up
// of frames that an exception unwinds, mixes the fake frames of different
// fibers, and its leftover poison on a stack that is given back shows up as
// a false report on whatever memory is mapped there next.
//
// Boost.Context's fiber class makes switches of its own that cannot be
// announced (its constructor enters the new stack and comes back, its
// destructor unwinds a suspended fiber), so the scheduler uses the plain
// context switch underneath it and owns the stacks.

namespace {

// What a switch carries to the side it arrives at: who left, so that its
// context can be kept, and who arrives, for a fiber's first entry. It lives
// on the stack of the side that left, which stays put until it runs again.
struct Hop {
  Fiber* from;  // nullptr: the scheduler
  Fiber* to;
};

size_t PageBytes() {
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

// The first code a fiber runs, on its own stack. It takes nothing from the
// stack before the sanitizer knows the switch, and never returns: the last
// switch away leaves the stack to the scheduler, which gives it back.
[[noreturn]] NO_ASAN void FiberEntry(fctx::transfer_t from) {
  Fiber* f = static_cast<Hop*>(from.data)->to;
  World::Impl* w = f->world;
  w->Arrive(from, nullptr);
  w->RunBody(f);
  w->current = nullptr;
  Hop last{f, nullptr};
  ASAN_START(nullptr, w->scheduler_stack_bottom, w->scheduler_stack_size);
  fctx::jump_fcontext(w->scheduler, &last);
  __builtin_unreachable();
}

}  // namespace

// A few stacks of finished fibers are kept for the next ones: mapping a
// stack costs system calls and page faults, and a world may start a fiber
// for every request.
constexpr size_t kSpareStacks = 16;

Fiber* World::Impl::NewFiber(FiberKind kind, std::string name, std::function<void()> body) {
  auto record = std::make_unique<Fiber>();
  Fiber* f = record.get();
  f->id = next_fiber_id++;
  fibers.emplace(f->id, std::move(record));
  f->kind = kind;
  f->name = name.empty() ? Format("fiber%u", f->id) : std::move(name);
  f->body = std::move(body);
  f->world = this;
  f->irql = kind == FiberKind::Dpc ? DISPATCH_LEVEL : PASSIVE_LEVEL;
  f->thread.Header.Type = ThreadObject;
  f->thread.Header.WaitListHead.Flink = f->thread.Header.WaitListHead.Blink =
      &f->thread.Header.WaitListHead;
  f->thread.fiber = f;
  f->thread.priority = 8;
  f->handle.fiber = f;
  f->held.reserve(8);
  policy->Admit(f);

  const size_t page = PageBytes();
  const size_t usable = (options.fiber_stack_bytes + page - 1) / page * page;
  const size_t bytes = usable + page;
  void* mapping = nullptr;
  if (!spare_stacks.empty()) {
    mapping = spare_stacks.back().mapping;
    spare_stacks.pop_back();
  } else {
    mapping = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED || ::mprotect(mapping, page, PROT_NONE) != 0) {
      std::fprintf(stderr, "cannot map a %zu-byte fiber stack\n", bytes);
      std::abort();
    }
  }
  f->stack_mapping = mapping;
  f->stack_mapping_bytes = bytes;
  f->stack_bottom = static_cast<char*>(mapping) + page;
  f->stack_size = usable;
  f->context = fctx::make_fcontext(static_cast<char*>(mapping) + bytes, usable, FiberEntry);
  SIM_RACE(Spawned(current, f));
  ready.Push(f);
  return f;
}

void World::Impl::RunBody(Fiber* f) {
  if (!f->killed) {
    f->started = true;
    try {
      f->body();
    } catch (const FiberExit&) {
    } catch (const std::exception& e) {
      sim::Report("sim.fiber-exception", Format("%s threw: %s", f->name.c_str(), e.what()));
    } catch (...) {
      sim::Report("sim.fiber-exception", Format("%s threw an unknown exception", f->name.c_str()));
    }
    f->body = nullptr;
    sim::Trace("thread.exit", f->name);
  }
  f->state = FiberState::Done;
  SIM_RACE(Ended(f));
  f->thread.Header.SignalState = 1;
  SatisfyWaiters(&f->thread.Header);
}

// Called on the scheduler once the fiber has left its stack for good. The
// sanitizer's shadow of the stack is cleared first: frames still on it when
// it ended keep their poison, and the next mapping at the same address (or
// the next fiber given the spare stack) would inherit it.
void World::Impl::ReleaseStack(Fiber* f) {
  if (!f->stack_mapping) return;
  ForgetObjectNames(f->stack_bottom, f->stack_size);
  ASAN_UNPOISON(f->stack_mapping, f->stack_mapping_bytes);
  if (spare_stacks.size() < kSpareStacks) {
    spare_stacks.push_back({f->stack_mapping, f->stack_mapping_bytes});
  } else {
    ::munmap(f->stack_mapping, f->stack_mapping_bytes);
  }
  f->stack_mapping = nullptr;
  f->stack_bottom = nullptr;
  f->stack_size = 0;
  f->context = nullptr;
}

// A finished fiber's record is freed as soon as nothing can reach it: no
// open handle and no reference to its thread object, nobody waiting on that
// object, and no lock left held (a lock names its owner). Whoever removes
// the last of these calls again. While the world is torn down nothing is
// freed: fibers killed in the middle of a wait stay linked into the objects
// they waited on (which may be gone already), and another fiber's end may
// still walk those lists.
void World::Impl::Reclaim(Fiber* f) {
  if (tearing_down || f->state != FiberState::Done || f->stack_mapping) return;
  const LIST_ENTRY* waiters = &f->thread.Header.WaitListHead;
  if (f->pinned || f->handle_open || f == dpc_fiber || !f->held.empty() ||
      waiters->Flink != waiters || references.count(&f->thread)) {
    finished_but_held.emplace(&f->thread, f);
    return;
  }
  finished_but_held.erase(&f->thread);
  // The next fiber whose thread object lands here starts with no ordering.
  SIM_RACE(Forget(&f->thread));
  fibers.erase(f->id);
}

// Leaves `from` for `to` (nullptr on either side: the scheduler) and
// returns once something switches back to `from`.
void World::Impl::Jump(Fiber* from, Fiber* to) {
  current = to;
  if (to) to->state = FiberState::Running;
  Hop hop{from, to};
  ASAN_START(from ? &from->asan_fake_stack : &scheduler_fake_stack,
             to ? to->stack_bottom : scheduler_stack_bottom,
             to ? to->stack_size : scheduler_stack_size);
  fctx::transfer_t back = fctx::jump_fcontext(to ? to->context : scheduler, &hop);
  Arrive(back, from ? from->asan_fake_stack : scheduler_fake_stack);
}

// First thing on the side a switch arrives at: finish the sanitizer's
// switch, then keep the context of the side that left. A fiber that has
// ended leaves only ever for the scheduler, which gives its stack back.
void World::Impl::Arrive(fctx::transfer_t back, void* fake_stack) {
  const void* bottom = nullptr;
  size_t size = 0;
  ASAN_FINISH(fake_stack, &bottom, &size);
  Fiber* left = static_cast<Hop*>(back.data)->from;
  if (!left) {
    scheduler = back.fctx;
    scheduler_stack_bottom = bottom;
    scheduler_stack_size = size;
  } else if (left->state == FiberState::Done) {
    ReleaseStack(left);
    Reclaim(left);
  } else {
    left->context = back.fctx;
  }
}

void World::Impl::SwitchIn(Fiber* f) { Jump(nullptr, f); }

// The fiber to run after one that yields or blocks: what the scheduler's
// loop would choose, or nullptr to go through the loop (nothing else is
// ready, Stop() was asked, or the clock follows the wall).
void World::Impl::SwitchOut(Fiber* f, Fiber* to) {
  if (stop || options.real_time) {
    next = to;
    to = nullptr;
  }
  Jump(f, to);
  if (f->killed && std::uncaught_exceptions() == 0) throw FiberExit{};
}

void World::Impl::Yield(Fiber* f) {
  if (ready.empty() || f->killed) return;
  ++steps;
  size_t i = policy->AtYield(ready, f);
  if (i == SchedulingPolicy::kKeepRunning) return;
  Fiber* to = ready.TakeAt(i);
  f->state = FiberState::Ready;
  ready.Push(f);
  SwitchOut(f, to);
}

void World::Impl::Hold(Fiber* f, int switches) {
  for (int n = 0; n < switches && !ready.empty() && !f->killed; ++n) {
    ++steps;
    Fiber* to = ready.TakeAt(policy->Other(ready, f));
    f->state = FiberState::Ready;
    ready.Push(f);
    SwitchOut(f, to);
  }
}

void World::Impl::Block(Fiber* f, BlockReason reason) {
  if (f->killed) {
    if (std::uncaught_exceptions() == 0) throw FiberExit{};
    return;
  }
  f->block = reason;
  f->state = FiberState::Blocked;
  // The choice the scheduler's loop would make next.
  Fiber* to = nullptr;
  if (!stop && !options.real_time && !ready.empty()) {
    ++steps;
    to = ready.TakeAt(policy->Next(ready));
  }
  SwitchOut(f, to);
  f->block = BlockReason::None;
}

void World::Impl::Wake(Fiber* f) {
  if (f->state != FiberState::Blocked) return;
  f->state = FiberState::Ready;
  ready.Push(f);
}

// In order of creation, fibers made meanwhile included. A fiber's record
// may go when it ends, so the walk goes on from its id.
void World::Impl::KillAll() {
  tearing_down = true;
  for (auto it = fibers.begin(); it != fibers.end();) {
    Fiber* f = it->second.get();
    uint32_t id = it->first;
    if (f->state != FiberState::Done) {
      f->killed = true;
      SwitchIn(f);
    }
    it = fibers.upper_bound(id);
  }
}

// --- clock

// The tick is at most kMaxTick100ns and t at most kEndOfTime, so the sum
// stays in range; the result is kept at the end of time.
int64_t RoundUpToTick(const WorldOptions& o, int64_t t) {
  int64_t tick = o.tick_100ns;
  if (t <= 0) return 0;
  if (t > kEndOfTime) t = kEndOfTime;
  return std::min(((t + tick - 1) / tick) * tick, kEndOfTime);
}

int64_t TimeAfter(int64_t now, uint64_t delay) {
  if (now >= kEndOfTime) return kEndOfTime;
  uint64_t room = static_cast<uint64_t>(kEndOfTime - now);
  return delay >= room ? kEndOfTime : now + static_cast<int64_t>(delay);
}

int64_t DueTimeOf(int64_t now, LONGLONG timeout) {
  if (timeout < 0) return TimeAfter(now, 0 - static_cast<uint64_t>(timeout));
  int64_t due = timeout - kSystemTimeAtEpoch;
  return due < now ? now : std::min(due, kEndOfTime);
}

void World::Impl::SetNow(int64_t t) {
  now = t;
  auto put = [](volatile KSYSTEM_TIME& k, int64_t v) {
    k.High2Time = static_cast<LONG>(v >> 32);
    k.LowPart = static_cast<ULONG>(v);
    k.High1Time = static_cast<LONG>(v >> 32);
  };
  put(shared.InterruptTime, t);
  put(shared.SystemTime, t + kSystemTimeAtEpoch);
  put(shared.TickCount, t / options.tick_100ns);
  shared.TickCountLowDeprecated = static_cast<ULONG>(t / options.tick_100ns);
}

std::pair<int64_t, uint64_t> World::Impl::AddDeadline(int64_t due, DeadlineKind kind,
                                                      void* target, bool exact) {
  if (due < now) due = now;
  if (due > kEndOfTime) due = kEndOfTime;
  if (!exact) due = RoundUpToTick(options, due);
  std::pair<int64_t, uint64_t> key{due, ++deadline_sequence};
  deadlines.emplace(key, Deadline{kind, target});
  if (kind == DeadlineKind::Timer) checked_objects.Add(target);
  return key;
}

void World::Impl::RemoveDeadline(std::pair<int64_t, uint64_t> key) {
  auto it = deadlines.find(key);
  if (it == deadlines.end()) return;
  if (it->second.kind == DeadlineKind::Timer) checked_objects.Remove(it->second.target);
  deadlines.erase(it);
}

void World::Impl::FireDeadline(const Deadline& d) {
  if (d.kind == DeadlineKind::Timer) {
    ExpireTimer(static_cast<PKTIMER>(d.target));
  } else {
    Fiber* f = static_cast<Fiber*>(d.target);
    f->has_deadline = false;
    EndWait(f, STATUS_TIMEOUT);
  }
}

void World::Impl::FireExpired() {
  while (!deadlines.empty() && deadlines.begin()->first.first <= now) {
    Deadline d = deadlines.begin()->second;
    deadlines.erase(deadlines.begin());
    if (d.kind == DeadlineKind::Timer) checked_objects.Remove(d.target);
    FireDeadline(d);
  }
}

bool World::Impl::AdvanceClock() {
  if (deadlines.empty()) return false;
  int64_t due = deadlines.begin()->first.first;
  // Deadline keys already carry their firing time (see AddDeadline).
  int64_t t = std::max(due, now);
  if (t > now) {
    SetNow(t);
    sim::Trace("clock", "advanced to %lld", static_cast<long long>(t));
    // By index: a check may create a component.
    for (size_t i = 0; i < components.size(); ++i) components[i].second->AtClockAdvance(t);
  }
  FireExpired();
  return true;
}

bool World::Impl::RealTimeIdle() {
  if (deadlines.empty() && watched.empty()) return false;
  int timeout_ms = -1;
  if (!deadlines.empty()) {
    int64_t wait = deadlines.begin()->first.first - now;
    timeout_ms = wait <= 0 ? 0 : static_cast<int>(std::min<int64_t>((wait + 9999) / 10000, 1 << 30));
  }
  std::vector<pollfd> fds;
  fds.reserve(watched.size());
  for (auto& w : watched) fds.push_back({w.fd, POLLIN, 0});
  int n = ::poll(fds.data(), fds.size(), timeout_ms);
  if (n > 0) {
    // Callbacks may change the watch list; act on a copy.
    std::vector<std::function<void()>> due_callbacks;
    for (size_t i = 0; i < fds.size(); ++i)
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) due_callbacks.push_back(watched[i].on_readable);
    for (auto& cb : due_callbacks) cb();
  }
  return true;
}

// --- the loop

RunOutcome World::Impl::Loop(Fiber* main) {
  for (;;) {
    if (stop) return RunOutcome::Stopped;
    if (options.real_time) {
      auto wall = std::chrono::steady_clock::now() - wall_start;
      int64_t t = std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count() / 100;
      if (t > now) SetNow(t);
      FireExpired();
    }
    Fiber* f = next;
    next = nullptr;
    if (!f && !ready.empty()) {
      ++steps;
      f = ready.TakeAt(policy->Next(ready));
    }
    if (f) {
      SwitchIn(f);
      continue;
    }
    if (main->state == FiberState::Done) return RunOutcome::Completed;
    if (options.real_time ? RealTimeIdle() : AdvanceClock()) continue;
    return RunOutcome::Deadlock;
  }
}

RunOutcome World::Run(std::function<void()> main) {
  Impl& w = *impl_;
  if (w.running) {
    Report("sim.nested-run", "World::Run called from inside a run");
    return RunOutcome::Stopped;
  }
  World* saved = Current();
  (void)saved;
  w.running = true;
  w.stop = false;
  Fiber* m = w.NewFiber(FiberKind::Main, "main", std::move(main));
  m->pinned = true;
  Trace("run.start", Format("seed=%llu", static_cast<unsigned long long>(w.options.seed)));
  RunOutcome outcome = w.Loop(m);
  w.running = false;
  m->pinned = false;
  w.Reclaim(m);

  if (outcome == RunOutcome::Deadlock) {
    Report("sched.deadlock", "every fiber is blocked and no deadline is left\n" + w.DescribeFibers());
  } else if (outcome == RunOutcome::Completed) {
    for (auto& [id, f] : w.fibers) {
      if (f->kind == FiberKind::SystemThread && f->state != FiberState::Done) {
        Report("thread.alive-at-end",
               Format("system thread %s has not terminated (%s)", f->name.c_str(),
                      f->state == FiberState::Blocked ? f->wait_what : "runnable"));
      }
    }
  }
  for (auto& [key, c] : w.components) c->AtEndOfRun();
  Trace("run.end", Format("%s after %llu scheduling steps",
                          outcome == RunOutcome::Completed  ? "completed"
                          : outcome == RunOutcome::Deadlock ? "deadlock"
                                                            : "stopped",
                          static_cast<unsigned long long>(w.steps)));
  return outcome;
}

Fiber* World::Spawn(FiberKind kind, std::string name, std::function<void()> body) {
  Fiber* f = impl_->NewFiber(kind, std::move(name), std::move(body));
  Trace("thread.spawn", f->name);
  return f;
}

// --- reports

const char* IrqlName(KIRQL irql) {
  switch (irql) {
    case PASSIVE_LEVEL: return "PASSIVE_LEVEL";
    case APC_LEVEL: return "APC_LEVEL";
    case DISPATCH_LEVEL: return "DISPATCH_LEVEL";
    default: return "above DISPATCH_LEVEL";
  }
}

ObjectName NameOf(const void* object, const char* prefix) {
  World::Impl* w = CurrentImpl();
  if (!w) return {prefix, 0};
  auto [it, inserted] = w->object_ids.emplace(reinterpret_cast<uintptr_t>(object), w->next_object_id);
  if (inserted) ++w->next_object_id;
  return {prefix, it->second};
}

std::string ObjectTag(const void* object, const char* prefix) {
  if (!CurrentImpl()) return prefix;
  return Format("%s#%u", prefix, NameOf(object, prefix).number);
}

void ForgetObjectName(const void* object) {
  if (World::Impl* w = CurrentImpl()) w->object_ids.erase(reinterpret_cast<uintptr_t>(object));
}

void ForgetObjectNames(const void* begin, size_t bytes) {
  World::Impl* w = CurrentImpl();
  if (!w || w->object_ids.empty()) return;
  uintptr_t b = reinterpret_cast<uintptr_t>(begin);
  w->object_ids.erase(w->object_ids.lower_bound(b), w->object_ids.lower_bound(b + bytes));
}

namespace {

std::string LockName(const void* lock, LockKind kind) {
  if (kind == LockKind::SpinLock) {
    ULONG_PTR v = *static_cast<const KSPIN_LOCK*>(lock);
    std::string owner = v == 0 ? "free" : v == 1 ? "held outside any fiber"
                                                 : "held by " + reinterpret_cast<Fiber*>(v)->name;
    return ObjectTag(lock, "spinlock") + " (" + owner + ")";
  }
  auto* m = static_cast<const FAST_MUTEX*>(lock);
  std::string owner = m->Owner ? "owned by " + static_cast<PKTHREAD>(m->Owner)->fiber->name : "free";
  return ObjectTag(lock, "fastmutex") + " (" + owner + ")";
}

}  // namespace

std::string DescribeObject(const void* object) {
  auto* h = static_cast<const DISPATCHER_HEADER*>(object);
  const char* state = h->SignalState > 0 ? "signalled" : "not signalled";
  switch (h->Type) {
    case EventNotificationObject:
      return ObjectTag(object, "event") + " (notification, " + state + ")";
    case EventSynchronizationObject:
      return ObjectTag(object, "event") + " (synchronization, " + state + ")";
    case TimerNotificationObject:
    case TimerSynchronizationObject:
      return ObjectTag(object, "timer") + (h->Inserted ? " (armed)" : " (not armed)");
    case ThreadObject:
      return "thread " + static_cast<const _KTHREAD*>(object)->fiber->name;
    default:
      return ObjectTag(object, "object") + " (unknown type)";
  }
}

std::string World::Impl::DescribeFibers() const {
  std::string out;
  for (auto& [id, up] : fibers) {
    const Fiber* f = up.get();
    if (f->state == FiberState::Done) continue;
    if (f->block == BlockReason::DpcIdle) continue;
    out += Format("  %s at %s: ", f->name.c_str(), IrqlName(f->irql));
    switch (f->state) {
      case FiberState::Ready: out += "runnable"; break;
      case FiberState::Running: out += "running"; break;
      case FiberState::Done: break;
      case FiberState::Blocked:
        if (f->spinning_on) {
          out += "spins on " + LockName(f->spinning_on, LockKind::SpinLock);
        } else if (f->mutex_wait) {
          out += "waits for " + LockName(f->mutex_wait, LockKind::FastMutex);
        } else if (f->wait_count > 0) {
          out += Format("waits (%s, %s) for ", f->wait_what, f->wait_type == WaitAll ? "all" : "any");
          for (ULONG i = 0; i < f->wait_count; ++i) {
            if (i) out += ", ";
            out += DescribeObject(f->wait_blocks[i].Object);
          }
        } else {
          out += Format("blocked (%s)", f->wait_what);
        }
        break;
    }
    if (!f->held.empty()) {
      out += "; holds ";
      for (size_t i = 0; i < f->held.size(); ++i) {
        if (i) out += ", ";
        out += LockName(f->held[i].lock, f->held[i].kind);
      }
    }
    out += '\n';
  }
  return out;
}

// --- shorthands

void YieldPoint(const char* where) {
  (void)where;
  World* w = World::Current();
  if (!w) return;
  World::Impl& impl = w->impl();
  Fiber* f = impl.current;
  if (!f) return;
  if (++impl.interleaving_points == impl.point_action_at && !f->killed) {
    impl.point_action_at = 0;
    Fiber* action = w->Spawn(impl.point_action_kind, std::move(impl.point_action_name),
                             std::move(impl.point_action));
    impl.point_action = nullptr;
    // The new fiber runs now: it is the newest in the run queue.
    (void)action;
    Fiber* to = impl.ready.TakeAt(impl.ready.size() - 1);
    f->state = FiberState::Ready;
    impl.ready.Push(f);
    impl.SwitchOut(f, to);
    return;
  }
  impl.Yield(f);
}

KIRQL& CurrentIrqlRef() {
  static KIRQL no_world = PASSIVE_LEVEL;
  World::Impl* w = CurrentImpl();
  if (!w) return no_world;
  return w->current ? w->current->irql : w->outside_irql;
}

}  // namespace sim
