// The entry points that the compiler's thread-sanitizer instrumentation
// calls (-fsanitize=thread on the driver sources of the race build), served
// by our race detector instead of the sanitizer library, which is not linked.
//
// Function entry and exit keep a shadow call stack per fiber (the callers a
// report names). Plain loads and stores go to the detector as accesses;
// atomics are accesses too and, by their memory order, acquire and release
// on their address. Nothing here allocates or takes a lock, and with no
// detector (race_point_probability 0) each call is one test of a pointer.
#if defined(COMSIM_RACE)

#include <cstdint>

#include "race.h"
#include "sim/sched.h"

namespace {

using sim::race::Kind;

inline sim::Fiber* Running() {
  sim::World::Impl* w = sim::CurrentImpl();
  return w ? w->current : nullptr;
}

#define SIM_PC __builtin_return_address(0)

inline void Plain(const void* a, size_t n, Kind k, const void* pc) {
  if (sim::race::g_detector) sim::race::DriverAccess(a, n, k, pc);
}

// Memory orders as the instrumentation numbers them.
enum { kRelaxed = 0, kConsume = 1, kAcquire = 2, kRelease = 3, kAcqRel = 4, kSeqCst = 5 };

inline bool Acquires(int mo) { return mo == kConsume || mo == kAcquire || mo == kAcqRel || mo == kSeqCst; }
inline bool Releases(int mo) { return mo == kRelease || mo == kAcqRel || mo == kSeqCst; }

// Order first, then the access (which may hold the fiber), then the
// operation itself: the atomic takes effect after any interleaving the
// access point allows, as on a multiprocessor where it could come later.
inline void Atomic(const volatile void* a, size_t n, bool writes, int mo, const void* pc) {
  if (!sim::race::g_detector) return;
  sim::race::DriverAccess(const_cast<const void*>(a), n, writes ? Kind::AtomicWrite : Kind::AtomicRead, pc);
  if (Acquires(mo)) sim::race::Acquire(const_cast<const void*>(a));
  if (writes && Releases(mo)) sim::race::Release(const_cast<const void*>(a));
}

}  // namespace

extern "C" {

void __tsan_init() {}

void __tsan_func_entry(void* caller) {
  if (sim::Fiber* f = Running()) {
    if (f->race_depth < sim::Fiber::kRaceFrames) f->race_frames[f->race_depth] = caller;
    ++f->race_depth;
  }
}

void __tsan_func_exit() {
  if (sim::Fiber* f = Running())
    if (f->race_depth) --f->race_depth;
}

#define SIM_PLAIN(n)                                                                \
  void __tsan_read##n(void* a) { Plain(a, n, Kind::Read, SIM_PC); }                \
  void __tsan_write##n(void* a) { Plain(a, n, Kind::Write, SIM_PC); }              \
  void __tsan_unaligned_read##n(void* a) { Plain(a, n, Kind::Read, SIM_PC); }      \
  void __tsan_unaligned_write##n(void* a) { Plain(a, n, Kind::Write, SIM_PC); }    \
  void __tsan_volatile_read##n(void* a) { Plain(a, n, Kind::Read, SIM_PC); }       \
  void __tsan_volatile_write##n(void* a) { Plain(a, n, Kind::Write, SIM_PC); }
SIM_PLAIN(1)
SIM_PLAIN(2)
SIM_PLAIN(4)
SIM_PLAIN(8)
SIM_PLAIN(16)
#undef SIM_PLAIN

void __tsan_read_range(void* a, unsigned long n) { Plain(a, n, Kind::Read, SIM_PC); }
void __tsan_write_range(void* a, unsigned long n) { Plain(a, n, Kind::Write, SIM_PC); }

// Virtual table pointers: the driver has no virtual functions; a kernel
// object's never races.
void __tsan_vptr_update(void**, void*) {}
void __tsan_vptr_read(void**) {}

void __tsan_atomic_thread_fence(int) {}
void __tsan_atomic_signal_fence(int) {}

#define SIM_ATOMIC(bits, T)                                                                     \
  T __tsan_atomic##bits##_load(const volatile T* a, int mo) {                                   \
    Atomic(a, sizeof(T), false, mo, SIM_PC);                                                    \
    return __atomic_load_n(a, __ATOMIC_SEQ_CST);                                                \
  }                                                                                             \
  void __tsan_atomic##bits##_store(volatile T* a, T v, int mo) {                                \
    Atomic(a, sizeof(T), true, mo, SIM_PC);                                                     \
    __atomic_store_n(a, v, __ATOMIC_SEQ_CST);                                                   \
  }                                                                                             \
  T __tsan_atomic##bits##_exchange(volatile T* a, T v, int mo) {                                \
    Atomic(a, sizeof(T), true, mo, SIM_PC);                                                     \
    return __atomic_exchange_n(a, v, __ATOMIC_SEQ_CST);                                         \
  }                                                                                             \
  T __tsan_atomic##bits##_fetch_add(volatile T* a, T v, int mo) {                               \
    Atomic(a, sizeof(T), true, mo, SIM_PC);                                                     \
    return __atomic_fetch_add(a, v, __ATOMIC_SEQ_CST);                                          \
  }                                                                                             \
  T __tsan_atomic##bits##_fetch_sub(volatile T* a, T v, int mo) {                               \
    Atomic(a, sizeof(T), true, mo, SIM_PC);                                                     \
    return __atomic_fetch_sub(a, v, __ATOMIC_SEQ_CST);                                          \
  }                                                                                             \
  T __tsan_atomic##bits##_fetch_and(volatile T* a, T v, int mo) {                               \
    Atomic(a, sizeof(T), true, mo, SIM_PC);                                                     \
    return __atomic_fetch_and(a, v, __ATOMIC_SEQ_CST);                                          \
  }                                                                                             \
  T __tsan_atomic##bits##_fetch_or(volatile T* a, T v, int mo) {                                \
    Atomic(a, sizeof(T), true, mo, SIM_PC);                                                     \
    return __atomic_fetch_or(a, v, __ATOMIC_SEQ_CST);                                           \
  }                                                                                             \
  T __tsan_atomic##bits##_fetch_xor(volatile T* a, T v, int mo) {                               \
    Atomic(a, sizeof(T), true, mo, SIM_PC);                                                     \
    return __atomic_fetch_xor(a, v, __ATOMIC_SEQ_CST);                                          \
  }                                                                                             \
  T __tsan_atomic##bits##_fetch_nand(volatile T* a, T v, int mo) {                              \
    Atomic(a, sizeof(T), true, mo, SIM_PC);                                                     \
    return __atomic_fetch_nand(a, v, __ATOMIC_SEQ_CST);                                         \
  }                                                                                             \
  int __tsan_atomic##bits##_compare_exchange_strong(volatile T* a, T* c, T v, int mo, int) {    \
    Atomic(a, sizeof(T), true, mo, SIM_PC);                                                     \
    return __atomic_compare_exchange_n(a, c, v, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);     \
  }                                                                                             \
  int __tsan_atomic##bits##_compare_exchange_weak(volatile T* a, T* c, T v, int mo, int) {      \
    Atomic(a, sizeof(T), true, mo, SIM_PC);                                                     \
    return __atomic_compare_exchange_n(a, c, v, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);     \
  }                                                                                             \
  T __tsan_atomic##bits##_compare_exchange_val(volatile T* a, T c, T v, int mo, int) {          \
    Atomic(a, sizeof(T), true, mo, SIM_PC);                                                     \
    __atomic_compare_exchange_n(a, &c, v, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);           \
    return c;                                                                                   \
  }
SIM_ATOMIC(8, unsigned char)
SIM_ATOMIC(16, unsigned short)
SIM_ATOMIC(32, unsigned int)
SIM_ATOMIC(64, unsigned long)
#undef SIM_ATOMIC

// DRIVER_BENIGN_RACE (driver/platform.h): the accesses of one expression are
// not looked at.
void DriverRaceIgnoreBegin() {
  if (sim::Fiber* f = Running()) ++f->race_ignore;
}
void DriverRaceIgnoreEndNow() {
  if (sim::Fiber* f = Running())
    if (f->race_ignore) --f->race_ignore;
}

}  // extern "C"

#endif  // COMSIM_RACE
