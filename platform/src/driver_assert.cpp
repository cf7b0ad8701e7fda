// A driver contract check that failed on the host: report it to the verifier
// of the running world, so the test fails with the fiber, seed and trace.
#include "km/driver_assert.h"

#include <cstdio>
#include <cstdlib>

#include "sim/world.h"

extern "C" void DriverAssertFailed(const char* expression, const char* file, int line) {
  if (sim::World::Current() == nullptr) {
    // Driver code outside any world: there is nobody to report to.
    std::fprintf(stderr, "driver assertion failed: %s (%s:%d)\n", expression, file, line);
    std::abort();
  }
  sim::Report("driver.assert", sim::Format("%s (%s:%d)", expression, file, line));
}
