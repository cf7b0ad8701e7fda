// The driver as the INF installs it, for everything on the host that loads
// it into a simulated machine: comsim's machine and the port benchmarks.
#pragma once

#include "sim/pnp.h"

namespace comsim {

// The service name.
extern const char* const kService;
// Where applications find the COM names: device name -> "COMn".
extern const char* const kSerialCommKey;

// The image: DriverEntry, the device IDs the INF names, and the reset of the
// driver's globals before each load (the host links one copy of the image,
// so they would otherwise outlive an unload).
sim::DriverImage DriverImage();

}  // namespace comsim
