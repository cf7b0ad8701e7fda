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

int64_t PipeClock::Reserve(int64_t not_before, uint32_t packets) {
  int64_t scaled_start = std::max(scaled_free_, not_before * int64_t(timing_.packets_per_frame));
  scaled_free_ = scaled_start + int64_t(packets) * timing_.frame_100ns;
  return free_at();
}

int64_t PipeClock::free_at() const {
  int64_t n = timing_.packets_per_frame;
  return (scaled_free_ + n - 1) / n;
}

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
