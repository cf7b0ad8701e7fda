// The Interlocked family. The host runs one fiber at a time, so the
// operations are atomic by construction; what matters is the yield point in
// front of each, where another simulated processor may run first.
#include "sim/sched.h"

#define SIM_INTERLOCKED_POINT() sim::YieldPoint("interlocked")

LONG InterlockedIncrement(LONG volatile* Addend) {
  SIM_INTERLOCKED_POINT();
  return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
LONG InterlockedDecrement(LONG volatile* Addend) {
  SIM_INTERLOCKED_POINT();
  return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
LONG InterlockedExchange(LONG volatile* Target, LONG Value) {
  SIM_INTERLOCKED_POINT();
  return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
LONG InterlockedCompareExchange(LONG volatile* Destination, LONG Exchange, LONG Comperand) {
  SIM_INTERLOCKED_POINT();
  __atomic_compare_exchange_n(Destination, &Comperand, Exchange, false, __ATOMIC_SEQ_CST,
                              __ATOMIC_SEQ_CST);
  return Comperand;
}
LONG InterlockedExchangeAdd(LONG volatile* Addend, LONG Value) {
  SIM_INTERLOCKED_POINT();
  return __atomic_fetch_add(Addend, Value, __ATOMIC_SEQ_CST);
}
LONG InterlockedOr(LONG volatile* Destination, LONG Value) {
  SIM_INTERLOCKED_POINT();
  return __atomic_fetch_or(Destination, Value, __ATOMIC_SEQ_CST);
}
LONG InterlockedAnd(LONG volatile* Destination, LONG Value) {
  SIM_INTERLOCKED_POINT();
  return __atomic_fetch_and(Destination, Value, __ATOMIC_SEQ_CST);
}
LONGLONG InterlockedIncrement64(LONGLONG volatile* Addend) {
  SIM_INTERLOCKED_POINT();
  return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
LONGLONG InterlockedDecrement64(LONGLONG volatile* Addend) {
  SIM_INTERLOCKED_POINT();
  return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
LONGLONG InterlockedExchange64(LONGLONG volatile* Target, LONGLONG Value) {
  SIM_INTERLOCKED_POINT();
  return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
LONGLONG InterlockedExchangeAdd64(LONGLONG volatile* Addend, LONGLONG Value) {
  SIM_INTERLOCKED_POINT();
  return __atomic_fetch_add(Addend, Value, __ATOMIC_SEQ_CST);
}
LONGLONG InterlockedCompareExchange64(LONGLONG volatile* Destination, LONGLONG Exchange,
                                      LONGLONG Comperand) {
  SIM_INTERLOCKED_POINT();
  __atomic_compare_exchange_n(Destination, &Comperand, Exchange, false, __ATOMIC_SEQ_CST,
                              __ATOMIC_SEQ_CST);
  return Comperand;
}
PVOID InterlockedExchangePointer(PVOID volatile* Target, PVOID Value) {
  SIM_INTERLOCKED_POINT();
  return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
PVOID InterlockedCompareExchangePointer(PVOID volatile* Destination, PVOID Exchange,
                                        PVOID Comperand) {
  SIM_INTERLOCKED_POINT();
  __atomic_compare_exchange_n(Destination, &Comperand, Exchange, false, __ATOMIC_SEQ_CST,
                              __ATOMIC_SEQ_CST);
  return Comperand;
}
