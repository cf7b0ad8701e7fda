// What every fuzz harness shares: a fresh simulated machine per input, the
// driver installed as the package installs it, a modem on the bus, and the
// verdict. Any verifier finding (or a leak of the driver's pool) ends the
// process with the findings printed and abort(), which libFuzzer takes for a
// crash: it keeps the input, and `harness FILE` replays it, the same run
// every time (the world's seed is fixed; SIM_SEED changes it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "km/kernel.h"
#include "usbsim/bus.h"
#include "usbsim/cdc_modem.h"

namespace fuzz {

// Runs `body` on a PASSIVE_LEVEL fiber of a fresh world with a 1 ms tick and
// judges the world afterwards.
void RunInWorld(const char* harness, const std::function<void()>& body);

// A modem on a bus of its own, reported to the Plug and Play manager with
// the driver installed; the manager has built and started the stack (or
// failed to) when Plug returns.
struct Machine {
  std::unique_ptr<usbsim::Bus> bus;
  usbsim::UsbDevice* usb = nullptr;
  PDEVICE_OBJECT pdo = nullptr;

  static std::unique_ptr<Machine> Plug(std::shared_ptr<usbsim::CdcModem> model);
  bool started() const;
  std::string ComPath() const;  // "\\.\COMn", or "" without a port
  // Unplugs the modem, lets the removal finish and takes the bus down.
  void Unplug();
  ~Machine();
};

// Lets virtual time pass on the calling fiber.
void Sleep(int64_t milliseconds);

// Reads input front to back; past the end every read gives zeros.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::string Bytes(size_t n) {
    n = std::min(n, size_ - std::min(at_, size_));
    std::string s(reinterpret_cast<const char*>(data_ + at_), n);
    at_ += n;
    return s;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

}  // namespace fuzz
