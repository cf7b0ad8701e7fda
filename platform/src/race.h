// What the kernel primitives tell the race detector (race.cpp): the
// synchronisation they perform and the memory they touch for the driver.
//
// Only the race build (COMSIM_RACE) has a detector; elsewhere every hook
// compiles to nothing. Within the race build a world whose
// race_point_probability is 0 has none either, so the hooks cost one test of
// a global pointer.
//
//   SIM_RACE(Release(object))          the fiber publishes what it did so far
//   SIM_RACE(Acquire(object))          the fiber has seen what was published
//   SIM_RACE(AcquireRelease(object))   both, as an interlocked operation does
//   SIM_RACE(Forget(object))           the object was initialised anew
//   SIM_RACE(Touch(address, bytes, kind, pc))
//                                      a kernel routine acts on driver memory
//                                      for the caller at `pc` (an event set,
//                                      a lock, a free): checked like a driver
//                                      access and a possible interleaving point
//   SIM_RACE(Fresh(address, bytes))    memory handed out anew: what was
//                                      watched there belongs to its old life
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim {
struct Fiber;
class World;

namespace race {

enum class Kind : uint8_t { Read, Write, AtomicRead, AtomicWrite, Free };

#if defined(COMSIM_RACE)

class Detector;
extern Detector* g_detector;  // the current world's, or null

void Release(const void* object);
void Acquire(const void* object);
void AcquireRelease(const void* object);
void Forget(const void* object);
// `what` names memory that is not the driver's own (static text).
void Touch(const void* address, size_t bytes, Kind kind, const void* pc,
           const char* what = nullptr);
void Fresh(const void* address, size_t bytes);
// A fiber starts after what its creator did; one ends and its stack goes.
void Spawned(Fiber* parent, Fiber* child);
void Ended(Fiber* f);
// Ordering handed from one object to another on the clock's behalf (a timer
// that queues its DPC).
void Carry(const void* from, const void* to);
// A wait that returned `status` (STATUS_WAIT_0 + i) has seen what the
// objects' signallers did: the i-th of a wait-any, all of a wait-all.
void AcquireSatisfied(unsigned long count, void* const objects[], bool wait_all, long status);
// A DPC run on the DPC fiber is a processor of its own: it knows what its
// queuer published and nothing of the DPC runs before it; what it did is
// published to the DPC's next run and to KeFlushQueuedDpcs' event.
void DpcStarts(Fiber* dpc_fiber, const void* dpc);
void DpcEnds(Fiber* dpc_fiber, const void* dpc, const void* drained_event);
// An instrumented load or store of driver code (tsan_abi.cpp).
void DriverAccess(const void* address, size_t bytes, Kind kind, const void* pc);

// The world that becomes current (or null) decides which detector is on.
void WorldChanged(World* current);

#define SIM_RACE(call) (::sim::race::g_detector ? ::sim::race::call : (void)0)

#else

inline void WorldChanged(World*) {}
#define SIM_RACE(call) ((void)0)

#endif

}  // namespace race
}  // namespace sim
