/*
 * Builds the record through which the Plug and Play manager finds and starts the driver linked
 * into this program.
 */
#include "driver_image.h"

#include <cstring>

#include "driver/driver.h"

namespace comsim {

const char* const kService = "korvcom";
const char* const kSerialCommKey = "\\Registry\\Machine\\HARDWARE\\DEVICEMAP\\SERIALCOMM";

namespace {

// Gives the driver the zeroed globals a freshly loaded image would start with.
void ZeroDriverGlobals() { std::memset(&driverGlobals, 0, sizeof(driverGlobals)); }

}  // namespace

sim::DriverImage DriverImage() {
  sim::DriverImage image;
  image.service = kService;
  image.entry = &DriverEntry;
  image.ids = {"USB\\VID_1209&PID_7A01", "USB\\Class_02&SubClass_02"};
  image.reset_globals = &ZeroDriverGlobals;
  return image;
}

}  // namespace comsim
