// Bus timing in virtual time. Bulk packets share frames (full speed: 1 ms
// frames, 64-byte packets, at most 19 a frame) or microframes (high speed:
// 125 us, 512-byte packets, at most 13 each). A pipe's position is kept in
// packet slots, so a transfer that ends part-way through a frame leaves the
// rest of the frame to the next transfer, and a long stream runs at
// packet size x packets per frame / frame length (1,216,000 bytes/s at full
// speed). Interrupt endpoints are served at their polling interval.
#pragma once

#include <cstdint>

#include "usbsim/model.h"

namespace usbsim {

struct BusTiming {
  int64_t frame_100ns;        // 10000 (1 ms) or 1250 (125 us)
  uint32_t packets_per_frame;  // bulk packets per (micro)frame
  uint16_t bulk_packet;        // bytes
};
BusTiming TimingFor(Speed speed);

// Packets a transfer of `bytes` takes with packets of `max_packet`; a
// zero-length transfer still takes one.
uint32_t PacketCount(uint64_t bytes, uint16_t max_packet);

// A pipe's clock in slots: 1 slot = frame / packets_per_frame. Stored scaled
// (100-ns x packets_per_frame) so no rounding accumulates.
class PipeClock {
 public:
  explicit PipeClock(const BusTiming& timing) : timing_(timing) {}
  // Starts `packets` packets no earlier than `not_before` and no earlier than
  // the end of the previous transfer; returns the time the last one ends.
  int64_t Reserve(int64_t not_before, uint32_t packets);
  int64_t free_at() const;  // rounded up to 100 ns
  void Reset() { scaled_free_ = 0; }

 private:
  BusTiming timing_;
  int64_t scaled_free_ = 0;
};

// The first polling time of an interrupt endpoint at or after `t`. The
// interval is bInterval frames at full speed, 2^(bInterval-1) microframes at
// high speed.
int64_t NextPoll(int64_t t, Speed speed, uint8_t interval);
int64_t PollPeriod(Speed speed, uint8_t interval);

}  // namespace usbsim
