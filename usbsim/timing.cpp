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
  int64_t slot = timing.frame_100ns * kSlotScale / timing.packets_per_frame;
  int64_t start = std::max(scaled_free_, not_before * kSlotScale);
  scaled_free_ = start + int64_t(packets) * slot;
  if (span) *span = Span{start, scaled_free_};
  return free_at();
}

void PacketClock::Release(const Span& span, int64_t now) {
  int64_t scaled_now = now * kSlotScale;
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
  return (t + period - 1) / period * period;
}

}  // namespace usbsim
