// Time services. They all read the world's clock (virtual unless the world
// runs in real-time mode); nothing here reads the host's clock.
#include "sim/sched.h"

namespace {
int64_t NowOrZero() {
  sim::World::Impl* w = sim::CurrentImpl();
  return w ? w->now : 0;
}
int64_t Tick() {
  sim::World::Impl* w = sim::CurrentImpl();
  return w ? w->options.tick_100ns : 156250;
}
}  // namespace

VOID KeQuerySystemTime(PLARGE_INTEGER CurrentTime) {
  CurrentTime->QuadPart = NowOrZero() + sim::kSystemTimeAtEpoch;
}

VOID KeQueryTickCount(PLARGE_INTEGER TickCount) { TickCount->QuadPart = NowOrZero() / Tick(); }

ULONG KeQueryTimeIncrement(void) { return static_cast<ULONG>(Tick()); }

ULONGLONG KeQueryInterruptTime(void) { return static_cast<ULONGLONG>(NowOrZero()); }

// A busy wait of a few microseconds: costs no virtual time (the clock only
// moves when everything is blocked), but another processor may run.
VOID KeStallExecutionProcessor(ULONG MicroSeconds) {
  (void)MicroSeconds;
  sim::YieldPoint("stall");
}

PKUSER_SHARED_DATA HostSharedUserData(void) {
  static KUSER_SHARED_DATA no_world{};
  sim::World::Impl* w = sim::CurrentImpl();
  return w ? &w->shared : &no_world;
}
