// Services for simulated hardware (the USB bus and its devices), which keeps
// its own exact schedule rather than the kernel's clock ticks.
#pragma once

#include <cstdint>

#include "km/ke.h"

namespace sim {

// Arms `timer` to fire at exactly `due` (virtual time, 100-ns units since the
// world's epoch), not at the next clock tick as KeSetTimer would. Returns TRUE
// when the timer was already set. Cancel it with KeCancelTimer.
BOOLEAN SetTimerExact(PKTIMER timer, int64_t due, PKDPC dpc);

}  // namespace sim
