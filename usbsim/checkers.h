// Byte-stream integrity checks, kept apart from the device models: a
// deterministic pattern generator and a verifier that tells where a stream
// first went wrong (lost, duplicated, reordered or corrupted bytes).
#pragma once

#include <cstdint>
#include <string>

#include "usbsim/descriptors.h"

namespace usbsim {

// Byte i of stream `seed` is a function of (seed, i) alone, so a verifier can
// check any stretch without keeping what was sent.
uint8_t PatternByte(uint64_t seed, uint64_t index);

class PatternSource {
 public:
  explicit PatternSource(uint64_t seed) : seed_(seed) {}
  Bytes Next(size_t count);
  uint64_t produced() const { return next_; }

 private:
  uint64_t seed_;
  uint64_t next_ = 0;
};

class StreamVerifier {
 public:
  explicit StreamVerifier(uint64_t seed) : seed_(seed) {}
  // Checks bytes in arrival order; false once any byte was wrong.
  bool Feed(const uint8_t* data, size_t length);
  bool Feed(const Bytes& data) { return Feed(data.data(), data.size()); }
  bool ok() const { return first_error_ < 0; }
  uint64_t verified() const { return next_; }   // bytes checked
  int64_t first_error() const { return first_error_; }  // offset, -1 when none
  std::string Describe() const;

 private:
  uint64_t seed_;
  uint64_t next_ = 0;
  int64_t first_error_ = -1;
  uint8_t expected_ = 0, got_ = 0;
};

}  // namespace usbsim
