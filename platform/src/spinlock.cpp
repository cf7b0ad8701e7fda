// Spin locks. A KSPIN_LOCK holds 0 when free, else the owning fiber (1 when
// taken by code outside any fiber). Acquire and release are yield points; an
// acquirer that finds the lock held blocks until the owner releases it,
// which on a multiprocessor is the moment its spinning would succeed.
#include "race.h"
#include "sim/sched.h"

namespace sim {
namespace {

constexpr ULONG_PTR kOutsideOwner = 1;

void AcquireLock(PKSPIN_LOCK lock) {
  World::Impl* w = CurrentImpl();
  Fiber* f = w ? w->current : nullptr;
  if (!f) {
    if (*lock != 0) Report("spinlock.contended-outside-fiber", ObjectTag(lock, "spinlock") + " is held");
    *lock = kOutsideOwner;
    return;
  }
  ULONG_PTR me = reinterpret_cast<ULONG_PTR>(f);
  if (*lock == me)
    Report("spinlock.recursive-acquire",
           Format("%s acquires %s, which it already holds", f->name.c_str(),
                  ObjectTag(lock, "spinlock").c_str()));
  NoteLockOrder(f, lock, LockKind::SpinLock);
  w->Yield(f);
  while (*lock != 0) {
    f->spinning_on = lock;
    f->wait_what = "spinning";
    w->spinners.push_back(f);
    w->Block(f, BlockReason::SpinLock);
    f->spinning_on = nullptr;
  }
  *lock = me;
  SIM_RACE(Acquire(lock));
  NoteLockAcquired(f, lock, LockKind::SpinLock);
}

void ReleaseLock(PKSPIN_LOCK lock) {
  World::Impl* w = CurrentImpl();
  Fiber* f = w ? w->current : nullptr;
  ULONG_PTR me = f ? reinterpret_cast<ULONG_PTR>(f) : kOutsideOwner;
  if (*lock != me) {
    Report("spinlock.release-not-owner",
           Format("%s releases %s, which %s", CurrentFiberName(), ObjectTag(lock, "spinlock").c_str(),
                  *lock == 0 ? "is not held" : "another fiber holds"));
    // Leave another holder's lock alone: the run goes on as if the bad
    // release had not happened.
    return;
  }
  SIM_RACE(Release(lock));
  *lock = 0;
  if (!f) return;
  NoteLockReleased(f, lock);
  auto& s = w->spinners;
  for (size_t i = 0; i < s.size();) {
    if (s[i]->spinning_on == lock) {
      Fiber* waiter = s[i];
      s[i] = s.back();
      s.pop_back();
      w->Wake(waiter);
    } else {
      ++i;
    }
  }
}

void RequireDispatch(const char* routine) {
  KIRQL irql = KeGetCurrentIrql();
  if (irql < DISPATCH_LEVEL)
    Report("irql.dpc-lock-below-dispatch", Format("%s at %s", routine, IrqlName(irql)));
}

}  // namespace
}  // namespace sim

VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock) {
  SIM_RACE(Forget(SpinLock));
  *SpinLock = 0;
  sim::ForgetLock(SpinLock);
  sim::ForgetObjectName(SpinLock);
}

KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock) {
  SIM_RACE(Touch(SpinLock, sizeof *SpinLock, sim::race::Kind::AtomicWrite, __builtin_return_address(0)));
  KIRQL old = KeRaiseIrqlToDpcLevel();
  sim::AcquireLock(SpinLock);
  return old;
}

VOID KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
  sim::ReleaseLock(SpinLock);
  KeLowerIrql(NewIrql);
  sim::YieldPoint("spinlock.release");
}

VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
  SIM_RACE(Touch(SpinLock, sizeof *SpinLock, sim::race::Kind::AtomicWrite, __builtin_return_address(0)));
  sim::RequireDispatch("KeAcquireSpinLockAtDpcLevel");
  sim::AcquireLock(SpinLock);
}

VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock) {
  sim::RequireDispatch("KeReleaseSpinLockFromDpcLevel");
  sim::ReleaseLock(SpinLock);
  sim::YieldPoint("spinlock.release");
}
