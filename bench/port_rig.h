// What the port benchmarks share: a simulated PC (the driver loaded through
// the Plug and Play manager, a USB bus, loopback or sink modems plugged in,
// each port opened by an application), and the yardstick most of them are
// measured against, a pty pair joined by socat.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/app.h"
#include "sim/world.h"
#include "usbsim/bus.h"
#include "usbsim/cdc_modem.h"

namespace bench {

struct RigOptions {
  int ports = 1;
  usbsim::Speed speed = usbsim::Speed::High;
  // Bytes per second the loopback sends back; the default is above what a
  // high-speed bulk pipe carries, so the bus, not the modem, sets the pace.
  uint32_t line_rate = 64'000'000;
  bool sink = false;  // a modem that takes bulk OUT and sends nothing back
  uint64_t seed = 1;
  int64_t tick_100ns = 156250;  // the default clock tick
};

// One open port of the rig.
struct RigPort {
  std::string com_name;
  std::shared_ptr<usbsim::CdcModem> modem;
  usbsim::UsbDevice* device = nullptr;
  std::unique_ptr<sim::app::File> file;
};

// Runs `body` on a fiber of a fresh world with every port of `options`
// open; closes them, unplugs everything and unloads the driver afterwards.
// Returns false (with a message on standard error) when the rig could not
// be built or the world reported findings.
bool WithOpenPorts(const RigOptions& options,
                   const std::function<void(std::vector<RigPort>& ports, sim::World& world)>& body);

// Writes `request` bytes and reads them back, `rounds` times, on one open
// port; false when a request failed or the data came back changed.
bool LoopbackRounds(RigPort& port, uint32_t request, uint64_t rounds);

// A pty pair joined by socat, as `socat pty,raw,echo=0 pty,raw,echo=0`
// makes it: what is written to one end comes out of the other.
class PtyPair {
 public:
  PtyPair();  // starts socat; ok() says whether both ends opened
  ~PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  // As LoopbackRounds: writes into one end and reads the same bytes from the
  // other.
  bool Rounds(uint32_t request, uint64_t rounds);

 private:
  bool ok_ = false;
  std::string error_;
  std::string dir_;
  int pid_ = -1;
  int a_ = -1, b_ = -1;
};

// Seconds on the monotonic clock.
double WallSeconds();

// Peak resident set of this process image so far, in bytes.
uint64_t PeakResidentBytes();

// `port_bench --peak-child N`: runs N one-byte loopback round trips in a
// fresh process and prints its peak resident set in bytes (memory_bench.cpp).
int RunPeakChild(const char* round_trips);

}  // namespace bench
