// The Interlocked family. The host runs one fiber at a time, so the
// operations are atomic by construction; what matters are the interleaving
// points on both sides of each: before it, another simulated processor may
// change the value first; after it, another may act on the new value before
// this one does (a count that reached zero, say, before the event that says
// so is set).
#include "race.h"
#include "sim/sched.h"

namespace {

// The race detector sees each operation as an atomic access of its target
// (a possible interleaving point of its own) that both acquires and releases
// at the moment the value changes, with no interleaving point between the
// two, so whoever reads the new value later is ordered after this caller.
template <typename T, typename Operation>
inline auto Interleaved(T volatile* target, const void* caller, Operation operation) {
  SIM_RACE(Touch((const void*)target, sizeof *target, sim::race::Kind::AtomicWrite, caller));
  sim::YieldPoint("interlocked");
  SIM_RACE(AcquireRelease((const void*)target));
  auto result = operation();
  sim::YieldPoint("interlocked");
  return result;
}

}  // namespace

LONG InterlockedIncrement(LONG volatile* Addend) {
  return Interleaved(Addend, __builtin_return_address(0),
                     [&] { return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST); });
}
LONG InterlockedDecrement(LONG volatile* Addend) {
  return Interleaved(Addend, __builtin_return_address(0),
                     [&] { return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST); });
}
LONG InterlockedExchange(LONG volatile* Target, LONG Value) {
  return Interleaved(Target, __builtin_return_address(0),
                     [&] { return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST); });
}
LONG InterlockedCompareExchange(LONG volatile* Destination, LONG Exchange, LONG Comperand) {
  return Interleaved(Destination, __builtin_return_address(0), [&] {
    __atomic_compare_exchange_n(Destination, &Comperand, Exchange, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    return Comperand;
  });
}
LONG InterlockedExchangeAdd(LONG volatile* Addend, LONG Value) {
  return Interleaved(Addend, __builtin_return_address(0),
                     [&] { return __atomic_fetch_add(Addend, Value, __ATOMIC_SEQ_CST); });
}
LONG InterlockedOr(LONG volatile* Destination, LONG Value) {
  return Interleaved(Destination, __builtin_return_address(0),
                     [&] { return __atomic_fetch_or(Destination, Value, __ATOMIC_SEQ_CST); });
}
LONG InterlockedAnd(LONG volatile* Destination, LONG Value) {
  return Interleaved(Destination, __builtin_return_address(0),
                     [&] { return __atomic_fetch_and(Destination, Value, __ATOMIC_SEQ_CST); });
}
LONGLONG InterlockedIncrement64(LONGLONG volatile* Addend) {
  return Interleaved(Addend, __builtin_return_address(0),
                     [&] { return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST); });
}
LONGLONG InterlockedDecrement64(LONGLONG volatile* Addend) {
  return Interleaved(Addend, __builtin_return_address(0),
                     [&] { return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST); });
}
LONGLONG InterlockedExchange64(LONGLONG volatile* Target, LONGLONG Value) {
  return Interleaved(Target, __builtin_return_address(0),
                     [&] { return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST); });
}
LONGLONG InterlockedExchangeAdd64(LONGLONG volatile* Addend, LONGLONG Value) {
  return Interleaved(Addend, __builtin_return_address(0),
                     [&] { return __atomic_fetch_add(Addend, Value, __ATOMIC_SEQ_CST); });
}
LONGLONG InterlockedCompareExchange64(LONGLONG volatile* Destination, LONGLONG Exchange,
                                      LONGLONG Comperand) {
  return Interleaved(Destination, __builtin_return_address(0), [&] {
    __atomic_compare_exchange_n(Destination, &Comperand, Exchange, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    return Comperand;
  });
}
PVOID InterlockedExchangePointer(PVOID volatile* Target, PVOID Value) {
  return Interleaved(Target, __builtin_return_address(0),
                     [&] { return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST); });
}
PVOID InterlockedCompareExchangePointer(PVOID volatile* Destination, PVOID Exchange,
                                        PVOID Comperand) {
  return Interleaved(Destination, __builtin_return_address(0), [&] {
    __atomic_compare_exchange_n(Destination, &Comperand, Exchange, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    return Comperand;
  });
}
