// Bus timing in virtual time. Bulk packets share frames (full speed: 1 ms
// frames, 64-byte packets, at most 19 a frame) or microframes (high speed:
// 125 us, 512-byte packets, at most 13 each). Positions are kept in packet
// slots, so a transfer that ends part-way through a frame leaves the rest of
// the frame to the next one, and a long stream runs at packet size x packets
// per frame / frame length (1,216,000 bytes/s at full speed).
//
// One host controller has one such budget for bulk traffic, whichever pipe
// and whichever device the packets belong to: two streams at once get half
// of it each. Interrupt endpoints are periodic: their bandwidth is reserved
// when the configuration is selected, so each is served at its polling
// interval on a clock of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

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

// A clock of packet slots: a slot is frame / packets_per_frame of the
// packet's speed. Positions are stored in 1/kSlotScale of 100 ns, which
// both speeds divide evenly, so no rounding accumulates and full- and
// high-speed packets can share one clock.
class PacketClock {
 public:
  static constexpr int64_t kSlotScale = 19 * 13;

  // Where a reservation lies on the clock, in scaled units.
  struct Span {
    int64_t start = 0;
    int64_t end = 0;
  };

  // Reserves `packets` slots of `timing` back to back, starting no earlier
  // than `not_before` (100 ns) and no earlier than the end of the latest
  // reservation; returns the time the last one ends, rounded up to 100 ns.
  int64_t Reserve(int64_t not_before, uint32_t packets, const BusTiming& timing,
                  Span* span = nullptr);
  // A transfer that ended before its packets ran (cancelled, aborted, its
  // device gone) gives its slots back when nothing was reserved after them;
  // the clock never goes back before `now`.
  void Release(const Span& span, int64_t now);
  int64_t free_at() const;  // rounded up to 100 ns

 private:
  int64_t scaled_free_ = 0;
};

// The first polling time of an interrupt endpoint at or after `t`. The
// interval is bInterval frames at full speed, 2^(bInterval-1) microframes at
// high speed.
int64_t NextPoll(int64_t t, Speed speed, uint8_t interval);
int64_t PollPeriod(Speed speed, uint8_t interval);

// A serial line towards the host that carries `rate` bytes a second: byte k
// of what was sent is there once its last bit is, 1/rate after the byte
// before it. Positions on the line are kept in 1/rate of 100 ns, so no
// rounding accumulates and a rate above one byte per 100 ns is as exact as
// a slow one; only the moment a byte is looked for is in whole 100 ns. A
// rate of 0 carries bytes at once (behind those still on the line).
class PacedLine {
 public:
  // Puts `length` bytes on the line at `now` (100 ns), after what is on it.
  void Send(const uint8_t* data, size_t length, int64_t now, uint32_t rate);
  // Puts bytes taken earlier back in front of the rest, there at once (they
  // had arrived).
  void Unread(const uint8_t* data, size_t length, int64_t now);
  // Appends to `out` up to `max_length` bytes that have arrived by `now`,
  // oldest first; returns how many.
  size_t Take(int64_t now, size_t max_length, Bytes* out);
  // When the next byte arrives (100 ns, rounded up); -1 when none is on the way.
  int64_t NextArrival() const;
  size_t pending() const { return pending_; }
  void Clear();

 private:
  // Bytes sent together. Byte k arrives at t0 + (frac + (k+1) x 10^7 / rate)
  // in 100 ns, with frac in 1/rate of 100 ns.
  struct Burst {
    Bytes bytes;
    size_t taken = 0;
    int64_t t0 = 0;
    int64_t frac = 0;
    uint32_t rate = 0;
  };
  size_t Arrived(const Burst& b, int64_t now) const;

  std::deque<Burst> bursts_;
  size_t pending_ = 0;
  // Where the line is free again, in the same form.
  int64_t end_t0_ = 0;
  int64_t end_frac_ = 0;
  uint32_t end_rate_ = 0;
};

}  // namespace usbsim
