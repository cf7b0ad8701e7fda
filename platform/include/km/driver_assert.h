// Hook behind the driver's DRIVER_ASSERT on the host build (see
// driver/platform.h). A failed contract check becomes the verifier finding
// "driver.assert" in the current world.
#pragma once

extern "C" void DriverAssertFailed(const char* expression, const char* file, int line);
