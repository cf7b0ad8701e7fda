/*
 * Runs one fuzz input inside a fresh simulated world and turns whatever that world reports
 * afterwards into an abort. RunInWorld drives the body to its end, then gathers an unfinished run,
 * live pool blocks and verifier findings into one text. Within the body, Plug installs the driver
 * image before it attaches the modem, and Unplug takes the modem and its bus away again, so that
 * this has happened before the pool is searched for leaks.
 */
#include "fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "driver/driver.h"
#include "serial/serial.h"
#include "sim/pnp.h"
#include "sim/pool.h"
#include "sim/world.h"

namespace fuzz {
namespace {

constexpr ULONG kUsbdTag = sim::MakeTag("USBD");

void ZeroDriverGlobals() { std::memset(&driverGlobals, 0, sizeof(driverGlobals)); }

sim::DriverImage Image() {
  sim::DriverImage image;
  image.service = "korvcom";
  image.entry = &DriverEntry;
  image.reset_globals = &ZeroDriverGlobals;
  image.ids = {"USB\\VID_1209&PID_7A01"};
  return image;
}

[[noreturn]] void Fail(const char* harness, const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", harness, what.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace

void RunInWorld(const char* harness, const std::function<void()>& body) {
  sim::WorldOptions options = sim::WorldOptions::FromEnvironment(1);
  options.tick_100ns = 10'000;
  options.fail_on_finding = false;
  std::string problems;
  {
    sim::World world(options);
    sim::RunOutcome outcome = world.Run(body);
    // Findings already explain an unfinished run, so this line is added just when there are none.
    if (outcome != sim::RunOutcome::Completed && world.findings().empty())
      problems += "the run did not complete\n";
    for (ULONG tag : {ULONG(POOL_TAG), kUsbdTag}) {
      std::string leaks = world.Get<sim::Pool>().DescribeLiveBlocks(tag);
      if (!leaks.empty()) problems += leaks + "\n";
    }
    for (const sim::Finding& f : world.TakeFindings()) {
      problems += "verifier finding " + f.rule + " in fiber " + f.fiber + ": " + f.detail +
                  "\ntrace tail:\n" + f.trace_tail + "\n";
    }
  }
  if (!problems.empty()) Fail(harness, problems);
}

std::unique_ptr<Machine> Machine::Plug(std::shared_ptr<usbsim::CdcModem> model) {
  sim::PnpInstallDriver(Image());
  auto m = std::make_unique<Machine>();
  m->bus = std::make_unique<usbsim::Bus>();
  m->usb = m->bus->Plug(std::move(model), usbsim::Speed::Full);
  m->pdo = m->usb ? m->usb->pdo() : nullptr;
  sim::PnpFlush();
  return m;
}

bool Machine::started() const {
  return pdo && sim::PnpQueryDevice(pdo).state == sim::DeviceNodeState::Started;
}

std::string Machine::ComPath() const {
  PDEVICE_OBJECT top = pdo ? pdo->AttachedDevice : nullptr;
  auto* port = top ? static_cast<PortExtension*>(top->DeviceExtension) : nullptr;
  if (!port || !port->virtualUart) return {};
  return "\\\\.\\COM" + std::to_string(port->virtualUart->comNumber);
}

void Machine::Unplug() {
  // bus is null after the first call, so the destructor can follow an explicit Unplug.
  if (!bus) return;
  if (usb) bus->Unplug(usb);
  sim::PnpFlush();
  Sleep(1);
  bus.reset();
}

Machine::~Machine() { Unplug(); }

void Sleep(int64_t milliseconds) {
  LARGE_INTEGER delay;
  // A negative value is a delay relative to now, in units of 100 ns: 20 ms becomes -200,000.
  delay.QuadPart = -milliseconds * 10'000;
  KeDelayExecutionThread(KernelMode, FALSE, &delay);
}

}  // namespace fuzz
