/*
 * Produces a test stream in which each byte depends only on seed and position, and checks received
 * bytes against the same function; source and verifier share just the seed, and both count from
 * offset 0.
 */
#include "usbsim/checkers.h"

#include <cstdio>

namespace usbsim {

uint8_t PatternByte(uint64_t seed, uint64_t index) {
  // splitmix64 of (seed, index): neighbouring bytes are unrelated, so a
  // shifted or repeated stretch is caught at its first byte.
  uint64_t z = seed * 0x9E3779B97F4A7C15ULL + index + 1;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return uint8_t(z ^ (z >> 31));
}

Bytes PatternSource::Next(size_t count) {
  Bytes out(count);
  for (size_t i = 0; i < count; ++i) out[i] = PatternByte(seed_, next_++);
  return out;
}

bool StreamVerifier::Feed(const uint8_t* data, size_t length) {
  for (size_t i = 0; i < length; ++i, ++next_) {
    uint8_t expected = PatternByte(seed_, next_);
    // Only the first mismatch is kept, since one lost byte shifts all that follow. next_ advances
    // regardless, so verified() counts wrong bytes too.
    if (first_error_ < 0 && data[i] != expected) {
      first_error_ = int64_t(next_);
      expected_ = expected;
      got_ = data[i];
    }
  }
  return ok();
}

std::string StreamVerifier::Describe() const {
  if (ok()) return "stream intact, " + std::to_string(next_) + " bytes";
  char buf[128];
  std::snprintf(buf, sizeof buf, "stream broken at byte %lld: expected 0x%02x, got 0x%02x",
                (long long)first_error_, expected_, got_);
  return buf;
}

}  // namespace usbsim
