// The soak: a large amount of data through the loopback modem in one open
// port, byte for byte, in each flow-control mode, outside ctest.
//
//   soak [--mode none|rts-cts|dtr-dsr|xon-xoff|all] [--mib N] [--seed N]
//
// An application writes 64 KiB blocks from one thread while another reads
// 64 KiB blocks and compares them with what was written (a pattern computed
// from the byte's offset, so nothing grows with the amount). Every 64 MiB a
// line shows the progress, the virtual time and the resident memory, which
// must stay flat. The exit status is 0 when every byte came back in order
// and the world raised no finding; scripts/soak.sh runs it with the wall
// time and peak memory measured.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "serial/serial.h"
#include "sim/app.h"
#include "sim/comm.h"
#include "sim/pnp.h"
#include "sim/pool.h"
#include "sim/world.h"
#include "usbsim/bus.h"
#include "usbsim/cdc_modem.h"

namespace {

constexpr ULONG kBlock = 64 * 1024;
constexpr uint64_t kMiB = 1024 * 1024;

struct Mode {
  const char* name;
  void (*configure)(sim::win32::DCB&);
  bool avoids_flow_characters;  // the data must not hold XON and XOFF
};

const Mode kModes[] = {
    {"none", [](sim::win32::DCB&) {}, false},
    {"rts-cts",
     [](sim::win32::DCB& d) {
       d.fOutxCtsFlow = TRUE;
       d.fRtsControl = sim::win32::RTS_CONTROL_HANDSHAKE;
     },
     false},
    {"dtr-dsr",
     [](sim::win32::DCB& d) {
       d.fOutxDsrFlow = TRUE;
       d.fDtrControl = sim::win32::DTR_CONTROL_HANDSHAKE;
     },
     false},
    {"xon-xoff",
     [](sim::win32::DCB& d) {
       d.fOutX = TRUE;
       d.fInX = TRUE;
       d.XonChar = 0x11;
       d.XoffChar = 0x13;
       d.XonLim = 2048;
       d.XoffLim = 2048;
     },
     true},
};

// The byte at `offset` of the stream: a hash of the offset, with XON and
// XOFF moved aside when the mode uses them as flow control.
uint8_t PatternAt(uint64_t offset, bool avoid) {
  uint64_t x = (offset + 1) * 0x9E3779B97F4A7C15ull;
  x ^= x >> 29;
  x *= 0xBF58476D1CE4E5B9ull;
  uint8_t b = uint8_t(x >> 56);
  if (avoid && (b == 0x11 || b == 0x13)) b ^= 0x40;
  return b;
}

long ResidentKiB() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * 4;
}

void ZeroDriverGlobals() { std::memset(&driverGlobals, 0, sizeof(driverGlobals)); }

void Sleep(int64_t milliseconds) {
  LARGE_INTEGER delay;
  delay.QuadPart = -milliseconds * 10'000;
  KeDelayExecutionThread(KernelMode, FALSE, &delay);
}

// One mode: true when every byte came back in order.
bool Soak(const Mode& mode, uint64_t bytes, uint64_t seed) {
  sim::WorldOptions options;
  options.seed = seed;
  options.tick_100ns = 10'000;
  options.fail_on_finding = false;
  auto wall_start = std::chrono::steady_clock::now();
  bool ok = true;
  uint64_t compared = 0;
  int64_t virtual_end = 0;
  std::string failure;
  sim::World world(options);
  world.Run([&] {
    sim::DriverImage image;
    image.service = "korvcom";
    image.entry = &DriverEntry;
    image.reset_globals = &ZeroDriverGlobals;
    image.ids = {"USB\\VID_1209&PID_7A01"};
    sim::PnpInstallDriver(image);
    usbsim::ModemOptions modem_options;
    modem_options.line_rate = 4'000'000;  // faster than the bus: the bus sets the pace
    auto modem = std::make_shared<usbsim::LoopbackModem>(modem_options);
    auto bus = std::make_unique<usbsim::Bus>();
    usbsim::UsbDevice* usb = bus->Plug(modem, usbsim::Speed::Full);
    sim::PnpFlush();
    PDEVICE_OBJECT top = usb->pdo()->AttachedDevice;
    auto* port = top ? static_cast<PortExtension*>(top->DeviceExtension) : nullptr;
    std::unique_ptr<sim::app::File> file;
    if (!port || sim::app::File::Open("\\\\.\\COM" + std::to_string(port->virtualUart->comNumber),
                                      &file) != STATUS_SUCCESS) {
      failure = "the port did not open";
      ok = false;
      return;
    }
    using namespace sim::win32;
    SetupComm(file.get(), kBlock, kBlock);
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    GetCommState(file.get(), &dcb);
    BuildCommDCB("baud=115200 parity=N data=8 stop=1", &dcb);
    mode.configure(dcb);
    if (!SetCommState(file.get(), &dcb)) {
      failure = "SetCommState failed with " + std::to_string(GetLastError());
      ok = false;
    }
    COMMTIMEOUTS timeouts{};  // every read waits for its whole length
    SetCommTimeouts(file.get(), &timeouts);

    bool writer_done = false;
    world.Spawn(sim::FiberKind::Application, "writer", [&] {
      std::vector<uint8_t> block(kBlock);
      for (uint64_t at = 0; at < bytes && ok; at += kBlock) {
        for (ULONG i = 0; i < kBlock; ++i) block[i] = PatternAt(at + i, mode.avoids_flow_characters);
        sim::app::Result w = file->Write(block.data(), kBlock);
        if (w.status != STATUS_SUCCESS || w.information != kBlock) {
          failure = sim::Format("a write at offset %llu ended 0x%08X with %llu written",
                                (unsigned long long)at, unsigned(w.status),
                                (unsigned long long)w.information);
          ok = false;
        }
      }
      writer_done = true;
    });
    uint64_t next_report = 64 * kMiB;
    while (compared < bytes && ok) {
      sim::app::Result r = file->Read(kBlock);
      // What the plug received is the stream compared here, once it comes
      // back: its record would grow with every byte.
      modem->ClearReceived();
      if (r.status != STATUS_SUCCESS) {
        failure = sim::Format("a read at offset %llu ended 0x%08X", (unsigned long long)compared,
                              unsigned(r.status));
        ok = false;
        break;
      }
      for (size_t i = 0; i < r.data.size(); ++i, ++compared) {
        if (r.data[i] != PatternAt(compared, mode.avoids_flow_characters)) {
          failure = sim::Format("byte %llu came back as 0x%02X, not 0x%02X",
                                (unsigned long long)compared, r.data[i],
                                PatternAt(compared, mode.avoids_flow_characters));
          ok = false;
          break;
        }
      }
      if (compared >= next_report) {
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
        std::printf("  %s: %llu MiB, virtual %.1f s, wall %.1f s, resident %ld KiB\n", mode.name,
                    (unsigned long long)(compared / kMiB), double(sim::World::Current()->Now()) / 1e7,
                    wall, ResidentKiB());
        std::fflush(stdout);
        next_report += 64 * kMiB;
      }
    }
    while (!writer_done) Sleep(10);
    virtual_end = sim::World::Current()->Now();
    file->Close();
    bus->Unplug(usb);
    sim::PnpFlush();
    Sleep(1);
    bus.reset();
  });
  for (const sim::Finding& f : world.TakeFindings()) {
    failure += "\nverifier finding " + f.rule + ": " + f.detail;
    ok = false;
  }
  std::string leaks = world.Get<sim::Pool>().DescribeLiveBlocks(POOL_TAG);
  if (!leaks.empty()) {
    failure += "\n" + leaks;
    ok = false;
  }
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  std::printf("soak %s: %llu bytes %s, virtual %.1f s, wall %.1f s, seed %llu%s%s\n", mode.name,
              (unsigned long long)compared, ok ? "byte-exact" : "FAILED",
              double(virtual_end) / 1e7, wall, (unsigned long long)seed, ok ? "" : ": ",
              failure.c_str());
  if (!ok) std::printf("replay: %s\n", sim::Format("soak --mode %s --mib %llu --seed %llu", mode.name,
                                                   (unsigned long long)(bytes / kMiB),
                                                   (unsigned long long)seed).c_str());
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = "all";
  uint64_t mib = 1024, seed = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--mode") mode = argv[i + 1];
    else if (a == "--mib") mib = std::strtoull(argv[i + 1], nullptr, 10);
    else if (a == "--seed") seed = std::strtoull(argv[i + 1], nullptr, 10);
    else {
      std::fprintf(stderr, "usage: soak [--mode none|rts-cts|dtr-dsr|xon-xoff|all] [--mib N] [--seed N]\n");
      return 2;
    }
  }
  bool ok = true, ran = false;
  for (const Mode& m : kModes) {
    if (mode != "all" && mode != m.name) continue;
    ran = true;
    ok = Soak(m, mib * kMiB, seed) && ok;
  }
  if (!ran) {
    std::fprintf(stderr, "soak: unknown mode %s\n", mode.c_str());
    return 2;
  }
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("peak resident memory: %ld KiB\n", usage.ru_maxrss);
  return ok ? 0 : 1;
}
