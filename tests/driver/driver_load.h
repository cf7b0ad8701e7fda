// Loading the driver in a simulated machine, for the driver's own tests.
//
// The host links one copy of the driver's image, so its globals (the record
// `driverGlobals`) outlive an unload. The image installed here zeroes that
// record before every DriverEntry, as the Windows loader's fresh image would
// be zero, so each test and each load starts from nothing.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "sim/pnp.h"
#include "sim/registry.h"
#include "support/sim_test.h"

namespace driver_test {

inline const std::string kService = "korvcom";
inline const std::string kServiceKey = sim::Registry::ServiceKeyPath(kService);
inline const std::string kArbiterKey =
    "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\COM Name Arbiter";
inline const std::string kSerialComm = "\\Registry\\Machine\\HARDWARE\\DEVICEMAP\\SERIALCOMM";
inline const std::string kVersionKey =
    "\\Registry\\Machine\\Software\\Microsoft\\Windows NT\\CurrentVersion";

inline void ZeroDriverGlobals() { std::memset(&driverGlobals, 0, sizeof(driverGlobals)); }

inline sim::DriverImage DriverImageForTests() {
  sim::DriverImage image;
  image.service = kService;
  image.entry = &DriverEntry;
  image.reset_globals = &ZeroDriverGlobals;
  return image;
}

// Installs the image and loads it through the Plug and Play manager.
// Call on a PASSIVE_LEVEL fiber (inside Run).
inline NTSTATUS Load() {
  sim::PnpInstallDriver(DriverImageForTests());
  return sim::PnpLoadDriver(kService);
}

inline NTSTATUS Unload() { return sim::PnpUnloadDriver(kService); }

inline std::vector<uint8_t> Bytes(std::initializer_list<uint8_t> bytes) { return bytes; }
inline std::vector<uint8_t> Repeat(size_t count, uint8_t byte) {
  return std::vector<uint8_t>(count, byte);
}

}  // namespace driver_test
