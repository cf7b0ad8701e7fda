// A short demonstration of the simulated kernel: two system threads, a
// periodic timer with its DPC, and an event handshake between the threads.
#pragma once

#include "sim/world.h"

namespace comsim {

// Runs the demonstration in `world`; returns the run's outcome.
sim::RunOutcome RunPlatformDemo(sim::World& world);

}  // namespace comsim
