// Scheduling policies: who runs at an interleaving point.
//
// The scheduler (sched.cpp) owns the fibers, the run queue and the switches;
// a policy only answers "which one?". It is asked in three situations:
//   AtYield  the running fiber reached a yield point and others are ready:
//            keep it (kKeepRunning) or name the ready fiber to run instead;
//   Next     nothing runs (the last fiber blocked or ended): which ready
//            fiber runs;
//   Other    the running fiber must make way (a held access of the race
//            detector): which other ready fiber runs.
// Every answer is an index into the run queue (RunQueue::At). A policy draws
// only on the world's scheduler stream, so one seed gives one interleaving.
//
// Random: at a yield point with n others ready, keeps the running fiber with
// probability 1/(n+1), else hands over to one of them uniformly. Most
// switches happen at nearly every point, which explores short windows well
// and long uninterrupted stretches badly.
//
// Lazy(P): keeps the running fiber with probability P at each yield point,
// else hands over to a uniformly chosen other. Fibers run on for about
// 1/(1-P) points, so orderings that need one fiber to get far before the
// other moves (a write completing while the next is still being queued) show.
//
// Priority (PCT, d change points over k steps): each fiber gets a random
// priority on creation, all distinct and above d; the highest-priority
// runnable fiber always runs. At d-1 steps drawn at random from 1..k (a step
// is every scheduling decision) the running fiber's priority drops to d-i for
// the i-th change point, below every initial priority. An ordering bug that
// needs d specific orderings between events is hit with probability at least
// 1/(n k^(d-1)) per run for n fibers; k is a setting (WorldOptions::pct_steps,
// the third field of SIM_POLICY=pct:D:K) because a run's length is known only
// afterwards: the "sched.steps" count that ends every run's trace is the
// number to put there for a targeted sweep.
//
// RoundRobin: always the fiber that waited longest; ignores the seed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "sim/world.h"

namespace sim {

class RunQueue;

class SchedulingPolicy {
 public:
  static constexpr size_t kKeepRunning = ~size_t{0};

  virtual ~SchedulingPolicy() = default;
  virtual void Admit(Fiber* f) { (void)f; }
  virtual size_t AtYield(const RunQueue& ready, Fiber* running) = 0;
  virtual size_t Next(const RunQueue& ready) = 0;
  virtual size_t Other(const RunQueue& ready, Fiber* running) {
    (void)running;
    return Next(ready);
  }
};

// The policy the options name; `random` is the world's scheduler stream.
std::unique_ptr<SchedulingPolicy> MakeSchedulingPolicy(const WorldOptions& options,
                                                       std::function<uint64_t()> random);

}  // namespace sim
