// SERIAL_STATE notifications through the notification loop: the modem's
// interrupt pipe delivers the input as a series of packets of any length
// and content (a length byte, then that many bytes, each), while the port
// is open; the application then asks for the modem and line status, and
// the port is closed and the modem unplugged. Any broken kernel rule or
// leak is a crash.
#include <cstddef>
#include <cstdint>
#include <deque>

#include "fuzz_support.h"
#include "km/ntddser.h"
#include "sim/app.h"

namespace {

// Hands out one packet per poll of the interrupt pipe, then stays silent.
class FuzzedNotifyModem : public usbsim::LoopbackModem {
 public:
  explicit FuzzedNotifyModem(std::deque<usbsim::Bytes> packets) : packets_(std::move(packets)) {}
  usbsim::InResult In(uint8_t endpoint, size_t max_length) override {
    if (endpoint != usbsim::kNotifyEndpoint) return LoopbackModem::In(endpoint, max_length);
    usbsim::InResult r;
    if (packets_.empty()) return r;
    r.reply = usbsim::Reply::Ack;
    r.data = std::move(packets_.front());
    packets_.pop_front();
    return r;
  }

 private:
  std::deque<usbsim::Bytes> packets_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  std::deque<usbsim::Bytes> packets;
  while (!in.empty() && packets.size() < 64) {
    std::string p = in.Bytes(in.Byte() % 17);
    packets.emplace_back(p.begin(), p.end());
  }
  fuzz::RunInWorld("serial state", [&] {
    auto model = std::make_shared<FuzzedNotifyModem>(packets);
    auto m = fuzz::Machine::Plug(model);
    std::unique_ptr<sim::app::File> file;
    if (m->started() && sim::app::File::Open(m->ComPath(), &file) == STATUS_SUCCESS) {
      // The pipe is polled every 16 ms: long enough for every packet.
      fuzz::Sleep(16 * int64_t(packets.size() + 4));
      file->DeviceControl(IOCTL_SERIAL_GET_MODEMSTATUS, nullptr, 0, sizeof(ULONG));
      file->DeviceControl(IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, sizeof(SERIAL_STATUS));
      file->Close();
    }
    m->Unplug();
  });
  return 0;
}
