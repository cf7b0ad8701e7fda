// The race build's side of DRIVER_BENIGN_RACE (driver/platform.h): the
// accesses between the two calls are left out of race detection. Served by
// platform/src/tsan_abi.cpp.
#pragma once

extern "C" void DriverRaceIgnoreBegin(void);
extern "C" void DriverRaceIgnoreEndNow(void);

// Ends the ignored stretch once `value` (the annotated expression) has been
// computed, and passes it on.
template <typename T>
inline T DriverRaceIgnoreEnd(T value) {
  DriverRaceIgnoreEndNow();
  return value;
}
