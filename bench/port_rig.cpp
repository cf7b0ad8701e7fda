/*
 * Builds and tears down the simulated machine the port benchmarks run on, and runs the same
 * checked byte stream through a simulated port or through a pty pair. WithOpenPorts loads the
 * driver, plugs in and opens the ports, hands them to the caller's body, then undoes it all from
 * the files down to the driver. LoopbackRounds and PtyPair::Rounds draw their bytes from
 * FillRound, so both sides carry identical data and compare every byte that returns.
 */
#include "port_rig.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>

#include "km/kernel.h"
#include "sim/iomgr.h"
#include "sim/pnp.h"
#include "sim/registry.h"
#include "tools/comsim/machine.h"
#include "usbsim/bus.h"

namespace bench {
namespace {

// Bytes of round `round` of a stream: every round differs from the last, so
// a byte lost or repeated shows.
void FillRound(std::vector<uint8_t>& buffer, uint64_t round) {
  // The narrowing keeps the low byte: round 0 starts at 11, round 1 at 48, and round 7 at 270 -
  // 256 = 14. As 37 is odd, starting bytes repeat only after 256 rounds, so even one-byte requests
  // differ between neighbouring rounds.
  uint8_t x = uint8_t(round * 37 + 11);
  for (uint8_t& b : buffer) b = x++;
}

}  // namespace

double WallSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

uint64_t PeakResidentBytes() {
  // VmHWM: the high-water mark of this process image, from its exec on
  // (getrusage's figure would include what a process had before its exec).
  uint64_t kib = 0;
  // If the file cannot be opened or has no such line, the result stays 0, which the parent of a
  // --peak-child run takes as failure.
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f))
      if (std::sscanf(line, "VmHWM: %llu kB", (unsigned long long*)&kib) == 1) break;
    std::fclose(f);
  }
  return kib * 1024;
}

bool WithOpenPorts(const RigOptions& o,
                   const std::function<void(std::vector<RigPort>& ports, sim::World& world)>& body) {
  sim::WorldOptions w;
  w.seed = o.seed;
  w.tick_100ns = o.tick_100ns;
  sim::World world(w);
  std::string failure;
  world.Run([&] {
    sim::PnpInstallDriver(comsim::DriverImage());
    if (!NT_SUCCESS(sim::PnpLoadDriver(comsim::kService))) {
      failure = "the driver did not load";
      return;
    }
    {
      // This scope destroys the ports and the bus before the driver is unloaded below.
      usbsim::Bus bus;
      std::vector<RigPort> ports;
      std::vector<usbsim::UsbDevice*> devices;
      for (int i = 0; i < o.ports && failure.empty(); ++i) {
        usbsim::ModemOptions m;
        m.speed = o.speed;
        m.line_rate = o.line_rate;
        RigPort port;
        if (o.sink)
          port.modem = std::make_shared<usbsim::ScriptedModem>(m);
        else
          port.modem = std::make_shared<usbsim::LoopbackModem>(m);
        usbsim::UsbDevice* device = bus.Plug(port.modem, o.speed);
        sim::PnpFlush();
        // The COM name is filed in the registry under the name of the topmost device, so the walk
        // starts at the bus's device and climbs the stack.
        PDEVICE_OBJECT top = device->pdo();
        while (top->AttachedDevice) top = top->AttachedDevice;
        std::optional<std::string> com =
            sim::CurrentRegistry().GetString(comsim::kSerialCommKey, sim::DeviceName(top));
        if (!com) {
          failure = "modem " + std::to_string(i + 1) + " became no COM port";
          break;
        }
        port.com_name = *com;
        NTSTATUS status = sim::app::File::Open("\\\\.\\" + port.com_name, &port.file);
        if (!NT_SUCCESS(status)) {
          failure = "open " + port.com_name + ": " + sim::StatusName(status);
          break;
        }
        port.device = device;
        devices.push_back(device);
        ports.push_back(std::move(port));
      }
      // The body never sees a partly built rig, while the teardown below runs either way.
      if (failure.empty()) body(ports, world);
      for (RigPort& p : ports)
        if (p.file) p.file->Close();
      for (usbsim::UsbDevice* d : devices) bus.Unplug(d);
      sim::PnpFlush();
      // Let the bus's last completion pass end before the bus goes.
      comsim::Sleep(comsim::kMillisecond);
    }
    if (sim::PnpFindDriver(comsim::kService)) sim::PnpUnloadDriver(comsim::kService);
  });
  // Checked after the run ends, so findings from teardown and unload count too; an earlier failure
  // keeps its own message.
  if (failure.empty() && !world.findings().empty())
    failure = "finding " + world.findings().front().rule + ": " + world.findings().front().detail;
  if (!failure.empty()) std::fprintf(stderr, "rig: %s\n", failure.c_str());
  return failure.empty();
}

bool LoopbackRounds(RigPort& port, uint32_t request, uint64_t rounds) {
  std::vector<uint8_t> out(request);
  for (uint64_t r = 0; r < rounds; ++r) {
    FillRound(out, r);
    sim::app::Result w = port.file->Write(out.data(), request);
    if (w.status != STATUS_SUCCESS || w.information != request) return false;
    // One read must return the whole request; a short one fails the round.
    sim::app::Result in = port.file->Read(request);
    if (in.status != STATUS_SUCCESS || in.information != request) return false;
    if (std::memcmp(in.data.data(), out.data(), request) != 0) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// The pty pair.

PtyPair::PtyPair() {
  char tmpl[] = "/tmp/korvbench.XXXXXX";
  if (!mkdtemp(tmpl)) {
    error_ = "no scratch directory";
    return;
  }
  dir_ = tmpl;
  std::string a = dir_ + "/a", b = dir_ + "/b";
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    std::string end_a = "pty,raw,echo=0,link=" + a, end_b = "pty,raw,echo=0,link=" + b;
    execlp("socat", "socat", end_a.c_str(), end_b.c_str(), (char*)nullptr);
    // Reached only when exec fails; _exit skips the exit handlers and stdio buffers copied from
    // the parent.
    _exit(127);
  }
  pid_ = pid;
  // socat makes the links once both ptys exist.
  for (int i = 0; i < 500; ++i) {
    struct stat st;
    // Polls for at most 500 x 10 ms, about 5 seconds; after that the opens below fail and report
    // the error.
    if (lstat(a.c_str(), &st) == 0 && lstat(b.c_str(), &st) == 0) break;
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child is already reaped, so the destructor must not signal or wait for this pid.
      pid_ = -1;
      error_ = "socat ended at once (is it installed? scripts/setup.sh installs it)";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  a_ = open(a.c_str(), O_RDWR | O_NOCTTY);
  b_ = open(b.c_str(), O_RDWR | O_NOCTTY);
  if (a_ < 0 || b_ < 0) {
    error_ = "the pty ends of socat did not open";
    return;
  }
  // Raw mode matters because the stream runs through every byte value, control characters and line
  // ends included.
  for (int fd : {a_, b_}) {
    struct termios t;
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
  }
  ok_ = true;
}

PtyPair::~PtyPair() {
  if (a_ >= 0) close(a_);
  if (b_ >= 0) close(b_);
  // The check also matters because kill with -1 would signal every process it may reach.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  if (!dir_.empty()) {
    unlink((dir_ + "/a").c_str());
    unlink((dir_ + "/b").c_str());
    rmdir(dir_.c_str());
  }
}

bool PtyPair::Rounds(uint32_t request, uint64_t rounds) {
  std::vector<uint8_t> out(request), in(request);
  for (uint64_t r = 0; r < rounds; ++r) {
    FillRound(out, r);
    // A pty may take or give fewer bytes than asked, hence the loops. Nothing is read until the
    // whole request is written, so a request must fit in what the ptys and socat can buffer, or
    // the write blocks for good.
    for (uint32_t at = 0; at < request;) {
      ssize_t n = write(a_, out.data() + at, request - at);
      if (n <= 0) return false;
      at += uint32_t(n);
    }
    for (uint32_t at = 0; at < request;) {
      ssize_t n = read(b_, in.data() + at, request - at);
      if (n <= 0) return false;
      at += uint32_t(n);
    }
    if (std::memcmp(in.data(), out.data(), request) != 0) return false;
  }
  return true;
}

}  // namespace bench
