// The Interlocked family. The host runs one fiber at a time, so the
// operations are atomic by construction; what matters is the yield point in
// front of each, where another simulated processor may run first.
#include "race.h"
#include "sim/sched.h"

// The race detector sees each operation as an atomic access of its target
// (a possible interleaving point of its own) that both acquires and releases.
#define SIM_INTERLOCKED_POINT(target)                                                    \
  SIM_RACE(Touch((const void*)(target), sizeof *(target), sim::race::Kind::AtomicWrite, \
                 __builtin_return_address(0)));                                          \
  sim::YieldPoint("interlocked");                                                        \
  SIM_RACE(AcquireRelease((const void*)(target)))

LONG InterlockedIncrement(LONG volatile* Addend) {
  SIM_INTERLOCKED_POINT(Addend);
  return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
LONG InterlockedDecrement(LONG volatile* Addend) {
  SIM_INTERLOCKED_POINT(Addend);
  return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
LONG InterlockedExchange(LONG volatile* Target, LONG Value) {
  SIM_INTERLOCKED_POINT(Target);
  return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
LONG InterlockedCompareExchange(LONG volatile* Destination, LONG Exchange, LONG Comperand) {
  SIM_INTERLOCKED_POINT(Destination);
  __atomic_compare_exchange_n(Destination, &Comperand, Exchange, false, __ATOMIC_SEQ_CST,
                              __ATOMIC_SEQ_CST);
  return Comperand;
}
LONG InterlockedExchangeAdd(LONG volatile* Addend, LONG Value) {
  SIM_INTERLOCKED_POINT(Addend);
  return __atomic_fetch_add(Addend, Value, __ATOMIC_SEQ_CST);
}
LONG InterlockedOr(LONG volatile* Destination, LONG Value) {
  SIM_INTERLOCKED_POINT(Destination);
  return __atomic_fetch_or(Destination, Value, __ATOMIC_SEQ_CST);
}
LONG InterlockedAnd(LONG volatile* Destination, LONG Value) {
  SIM_INTERLOCKED_POINT(Destination);
  return __atomic_fetch_and(Destination, Value, __ATOMIC_SEQ_CST);
}
LONGLONG InterlockedIncrement64(LONGLONG volatile* Addend) {
  SIM_INTERLOCKED_POINT(Addend);
  return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
LONGLONG InterlockedDecrement64(LONGLONG volatile* Addend) {
  SIM_INTERLOCKED_POINT(Addend);
  return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
LONGLONG InterlockedExchange64(LONGLONG volatile* Target, LONGLONG Value) {
  SIM_INTERLOCKED_POINT(Target);
  return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
LONGLONG InterlockedExchangeAdd64(LONGLONG volatile* Addend, LONGLONG Value) {
  SIM_INTERLOCKED_POINT(Addend);
  return __atomic_fetch_add(Addend, Value, __ATOMIC_SEQ_CST);
}
LONGLONG InterlockedCompareExchange64(LONGLONG volatile* Destination, LONGLONG Exchange,
                                      LONGLONG Comperand) {
  SIM_INTERLOCKED_POINT(Destination);
  __atomic_compare_exchange_n(Destination, &Comperand, Exchange, false, __ATOMIC_SEQ_CST,
                              __ATOMIC_SEQ_CST);
  return Comperand;
}
PVOID InterlockedExchangePointer(PVOID volatile* Target, PVOID Value) {
  SIM_INTERLOCKED_POINT(Target);
  return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
PVOID InterlockedCompareExchangePointer(PVOID volatile* Destination, PVOID Exchange,
                                        PVOID Comperand) {
  SIM_INTERLOCKED_POINT(Destination);
  __atomic_compare_exchange_n(Destination, &Comperand, Exchange, false, __ATOMIC_SEQ_CST,
                              __ATOMIC_SEQ_CST);
  return Comperand;
}
