// Fast mutexes: owned by one thread, acquired at or below APC_LEVEL and held
// at APC_LEVEL. Contenders block on the mutex's synchronization event.
#include "race.h"
#include "sim/sched.h"

namespace sim {
namespace {

bool CheckIrql(const char* routine) {
  KIRQL irql = KeGetCurrentIrql();
  if (irql > APC_LEVEL) {
    Report("irql.fast-mutex-at-dispatch", Format("%s at %s", routine, IrqlName(irql)));
    return false;
  }
  return true;
}

// The caller must have just seen Count nonzero. `old` is the IRQL from before the raise, kept in
// the mutex so that the release can restore it.
void Take(PFAST_MUTEX m, KIRQL old) {
  m->Count = 0;
  m->Owner = KeGetCurrentThread();
  m->OldIrql = old;
  SIM_RACE(Acquire(m));
  if (Fiber* f = CurrentFiber()) NoteLockAcquired(f, m, LockKind::FastMutex);
}

// From PASSIVE_LEVEL this returns PASSIVE_LEVEL and leaves the fiber at APC_LEVEL; at APC_LEVEL or
// above it changes nothing and returns the current level.
KIRQL RaiseToApc() {
  KIRQL old = KeGetCurrentIrql();
  if (old < APC_LEVEL) {
    KeRaiseIrql(APC_LEVEL, &old);
  }
  return old;
}

}  // namespace
}  // namespace sim

VOID ExInitializeFastMutex(PFAST_MUTEX FastMutex) {
  SIM_RACE(Forget(FastMutex));
  // Count is 1 while the mutex is free and 0 while it is held.
  FastMutex->Count = 1;
  FastMutex->Owner = nullptr;
  FastMutex->Contention = 0;
  FastMutex->OldIrql = PASSIVE_LEVEL;
  KeInitializeEvent(&FastMutex->Event, SynchronizationEvent, FALSE);
  sim::ForgetLock(FastMutex);
  sim::ForgetObjectName(FastMutex);
}

VOID ExAcquireFastMutex(PFAST_MUTEX FastMutex) {
  sim::CheckIrql("ExAcquireFastMutex");
  KIRQL old = sim::RaiseToApc();
  sim::YieldPoint("mutex.acquire");
  PKTHREAD me = KeGetCurrentThread();
  if (FastMutex->Owner == me)
    sim::Report("mutex.recursive-acquire",
                sim::Format("%s acquires %s, which it already owns", sim::CurrentFiberName(),
                            sim::ObjectTag(FastMutex, "fastmutex").c_str()));
  sim::Fiber* f = sim::CurrentFiber();
  // Noted before the wait, so the order is on record even if this acquire blocks for good.
  if (f) sim::NoteLockOrder(f, FastMutex, sim::LockKind::FastMutex);
  // A wake-up does not hand over ownership, so Count is tested again. An uncontended release also
  // leaves the event set: the next contender's first wait then returns at once, finds Count still
  // 0 and waits again.
  while (FastMutex->Count == 0) {
    ++FastMutex->Contention;
    PVOID objects[1] = {&FastMutex->Event};
    if (f) f->mutex_wait = FastMutex;
    sim::WaitForObjects(1, objects, WaitAny, nullptr, false, "ExAcquireFastMutex");
    if (f) f->mutex_wait = nullptr;
  }
  sim::Take(FastMutex, old);
}

BOOLEAN ExTryToAcquireFastMutex(PFAST_MUTEX FastMutex) {
  sim::CheckIrql("ExTryToAcquireFastMutex");
  sim::YieldPoint("mutex.try-acquire");
  // Tested before the raise, so a failed try leaves the IRQL as it was.
  if (FastMutex->Count == 0) return FALSE;
  KIRQL old = sim::RaiseToApc();
  // A try cannot deadlock, so it adds nothing to the lock order.
  sim::Take(FastMutex, old);
  return TRUE;
}

VOID ExReleaseFastMutex(PFAST_MUTEX FastMutex) {
  if (FastMutex->Owner != KeGetCurrentThread()) {
    sim::Report("mutex.release-not-owner",
                sim::Format("%s releases %s, which %s", sim::CurrentFiberName(),
                            sim::ObjectTag(FastMutex, "fastmutex").c_str(),
                            FastMutex->Owner ? "another thread owns" : "is not owned"));
    // The mutex and the IRQL stay untouched, so a real owner keeps its hold.
    return;
  }
  // Read before the mutex is freed, because the next owner's Take overwrites it.
  KIRQL old = static_cast<KIRQL>(FastMutex->OldIrql);
  SIM_RACE(Release(FastMutex));
  FastMutex->Owner = nullptr;
  FastMutex->Count = 1;
  if (sim::Fiber* f = sim::CurrentFiber()) sim::NoteLockReleased(f, FastMutex);
  KeLowerIrql(old);
  // Set last: another thread may run here and take the mutex, so its state and this thread's IRQL
  // must already be settled.
  KeSetEvent(&FastMutex->Event, 0, FALSE);  // yields
}
