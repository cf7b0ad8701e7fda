/*
 * Works out in virtual time when bulk packets, interrupt polls and serial bytes happen, in
 * integers so that remainders are carried and not lost. Reserve moves one shared position forward
 * and reports the span it took, which Release needs to give the slots back. PacedLine queues
 * bursts: Send fixes where each starts, Arrived derives from the current time how many bytes are
 * there, and Take and NextArrival work from the front of the queue, which keeps the bytes in
 * order.
 */
#include "usbsim/timing.h"

#include <algorithm>

namespace usbsim {

BusTiming TimingFor(Speed speed) {
  return speed == Speed::High ? BusTiming{1250, 13, 512} : BusTiming{10000, 19, 64};
}

uint32_t PacketCount(uint64_t bytes, uint16_t max_packet) {
  if (max_packet == 0) max_packet = 8;
  return bytes == 0 ? 1 : uint32_t((bytes + max_packet - 1) / max_packet);
}

static_assert(PacketClock::kSlotScale % 19 == 0 && PacketClock::kSlotScale % 13 == 0,
              "a slot of either speed is a whole number of scaled units");

int64_t PacketClock::Reserve(int64_t not_before, uint32_t packets, const BusTiming& timing,
                             Span* span) {
  // Exact for both speeds: 10000 x 247 / 19 = 130000 at full speed, 1250 x 247 / 13 = 23750 at
  // high speed.
  int64_t slot = timing.frame_100ns * kSlotScale / timing.packets_per_frame;
  int64_t start = std::max(scaled_free_, not_before * kSlotScale);
  scaled_free_ = start + int64_t(packets) * slot;
  if (span) *span = Span{start, scaled_free_};
  return free_at();
}

void PacketClock::Release(const Span& span, int64_t now) {
  int64_t scaled_now = now * kSlotScale;
  // Only the latest reservation can be undone, since a later one starts at or after its end. Slots
  // that have already run stay used.
  if (span.end != scaled_free_ || span.end <= scaled_now) return;
  scaled_free_ = std::max(span.start, scaled_now);
}

int64_t PacketClock::free_at() const { return (scaled_free_ + kSlotScale - 1) / kSlotScale; }

int64_t PollPeriod(Speed speed, uint8_t interval) {
  if (speed == Speed::High) {
    uint8_t exponent = std::clamp<uint8_t>(interval, 1, 16);
    return 1250LL << (exponent - 1);
  }
  return 10000LL * std::max<uint8_t>(interval, 1);
}

int64_t NextPoll(int64_t t, Speed speed, uint8_t interval) {
  int64_t period = PollPeriod(speed, interval);
  // Polls lie on multiples of the period: with 10000, t = 10001 gives 20000, while 20000 stays.
  return (t + period - 1) / period * period;
}

namespace {
constexpr int64_t kSecond = 10'000'000;  // 100-ns units
}  // namespace

void PacedLine::Send(const uint8_t* data, size_t length, int64_t now, uint32_t rate) {
  if (length == 0) return;
  Burst b;
  b.bytes.assign(data, data + length);
  b.rate = rate;
  if (rate == 0) {
    b.t0 = now;
  } else {
    // Start where the line is free, or now. A line that was last used at
    // another rate is taken as free from the next whole 100 ns.
    int64_t t0 = end_t0_, frac = end_frac_;
    if (end_rate_ != rate && frac != 0) ++t0, frac = 0;
    if (t0 < now) t0 = now, frac = 0;
    b.t0 = t0;
    b.frac = frac;
    // At rate 11520 one byte takes 10,000,000 / 11520: 868 whole units go to end_t0_ and the
    // remainder 640 to end_frac_.
    __int128 end = __int128(frac) + __int128(length) * kSecond;
    end_t0_ = t0 + int64_t(end / rate);
    end_frac_ = int64_t(end % rate);
    end_rate_ = rate;
  }
  pending_ += length;
  bursts_.push_back(std::move(b));
}

void PacedLine::Unread(const uint8_t* data, size_t length, int64_t now) {
  if (length == 0) return;
  Burst b;
  b.bytes.assign(data, data + length);
  b.t0 = now;  // rate 0: there at once
  pending_ += length;
  bursts_.push_front(std::move(b));
}

// Bytes of `b` that have arrived by `now`, those taken included.
size_t PacedLine::Arrived(const Burst& b, int64_t now) const {
  if (b.rate == 0) return b.bytes.size();
  if (now <= b.t0) return 0;
  // Each 10,000,000 here is one byte. At rate 11520 with frac 0, 868 units give 9,999,360 and no
  // byte yet; 869 give the first, the time NextArrival reports.
  __int128 on_line = __int128(now - b.t0) * b.rate - b.frac;
  if (on_line < kSecond) return 0;
  __int128 n = on_line / kSecond;
  return n >= __int128(b.bytes.size()) ? b.bytes.size() : size_t(n);
}

size_t PacedLine::Take(int64_t now, size_t max_length, Bytes* out) {
  size_t got = 0;
  while (!bursts_.empty() && got < max_length) {
    Burst& b = bursts_.front();
    size_t ready = Arrived(b, now) - b.taken;
    size_t n = std::min(ready, max_length - got);
    out->insert(out->end(), b.bytes.begin() + ptrdiff_t(b.taken), b.bytes.begin() + ptrdiff_t(b.taken + n));
    b.taken += n;
    got += n;
    pending_ -= n;
    // A rate 0 burst counts as arrived at once, so this stop is what holds it behind slower bytes
    // sent earlier.
    if (b.taken < b.bytes.size()) break;  // the rest is still on the line
    bursts_.pop_front();
  }
  return got;
}

int64_t PacedLine::NextArrival() const {
  if (bursts_.empty()) return -1;
  const Burst& b = bursts_.front();
  if (b.rate == 0) return b.t0;
  __int128 at = __int128(b.frac) + __int128(b.taken + 1) * kSecond;
  return b.t0 + int64_t((at + b.rate - 1) / b.rate);
}

void PacedLine::Clear() {
  bursts_.clear();
  pending_ = 0;
  end_t0_ = end_frac_ = 0;
  end_rate_ = 0;
}

}  // namespace usbsim
