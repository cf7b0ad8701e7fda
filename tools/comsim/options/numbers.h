// Parsing and range checks of the numbers comsim takes: seeds, the clock
// tick, durations and rates. Each returns false with a message that says
// what was wrong, for a usage error.
#pragma once

#include <cstdint>
#include <string>

namespace comsim {

// Bounds of --tick, in 100-ns units: 1 µs to 1 s. Below, the clock would
// run timers faster than anything the driver arms; above, every 100 ms
// time-out of the driver would last a second.
inline constexpr int64_t kMinTick = 10;
inline constexpr int64_t kMaxTick = 10'000'000;

// A seed is an unsigned 64-bit decimal: digits only, no sign, no base
// prefix, no more than 18446744073709551615.
bool ParseSeed(const std::string& text, uint64_t* seed, std::string* error);

// A decimal integer in [min, max].
bool ParseBounded(const std::string& text, int64_t min, int64_t max, int64_t* value,
                  std::string* error);

// A duration: a number with a unit, "250ms", "1.5s", "2min"; the result in
// 100-ns units, at most a day.
bool ParseDuration(const std::string& text, int64_t* duration_100ns, std::string* error);

}  // namespace comsim
