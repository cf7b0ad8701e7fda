// comsim: the command-line front end of the simulation.
//
//   comsim demo [--seed N] [--tick N] [--trace] [--pcap FILE]
//               [--registry FILE.reg] [--export-registry FILE.reg]
//       The modem session: the driver loaded through Plug and Play, one
//       Hayes AT modem at full speed, an AT dialogue on its COM port.
//   comsim platform-demo [--seed N] [--tick N] [--trace]
//       The kernel alone: system threads, a periodic timer and its DPC.
//
// Every run ends with the line "seed=<n> trace=<hash>"; the same seed gives
// the same line. The exit status is 0 for a clean run, 1 when the verifier
// reported findings, 2 for a deadlock or a stopped run, 3 when a step of the
// modem session did not work.
#include <CLI/CLI.hpp>

#include <cinttypes>
#include <cstdio>

#include "modem_session.h"
#include "platform_demo.h"
#include "sim/world.h"

namespace {

struct CommonOptions {
  uint64_t seed = 1;
  int64_t tick = 156250;
  bool full_trace = false;
};

constexpr size_t kExcerptEvents = 40;

void AddCommonOptions(CLI::App* command, CommonOptions& o) {
  command->add_option("--seed", o.seed, "scheduler seed (same seed, same run)")
      ->capture_default_str();
  command->add_option("--tick", o.tick, "clock tick in 100-ns units")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
}

// Prints what the platform demonstration left behind and returns the exit status.
int FinishPlatformDemo(const sim::World& world, sim::RunOutcome outcome, const CommonOptions& o) {
  if (o.full_trace) {
    std::fputs(world.TraceDump().c_str(), stdout);
  } else {
    std::printf("last %zu trace events:\n", kExcerptEvents);
    std::fputs(world.TraceTail(kExcerptEvents).c_str(), stdout);
  }
  for (const sim::Finding& f : world.findings())
    std::fprintf(stderr, "finding %s in %s: %s\n", f.rule.c_str(), f.fiber.c_str(),
                 f.detail.c_str());
  if (!world.findings().empty())
    std::fprintf(stderr, "replay with: comsim platform-demo --seed %" PRIu64 "\n", world.seed());
  std::printf("seed=%" PRIu64 " trace=%016" PRIx64 "\n", world.seed(), world.TraceHash());
  if (outcome != sim::RunOutcome::Completed) return comsim::kExitIncomplete;
  return world.findings().empty() ? comsim::kExitClean : comsim::kExitFindings;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"comsim: a USB modem's serial-port driver on a simulated kernel"};
  app.require_subcommand(1);

  CommonOptions session_common;
  comsim::SessionOptions session;
  CLI::App* demo = app.add_subcommand(
      "demo", "plug in a Hayes AT modem, talk to it through its COM port, unplug it");
  AddCommonOptions(demo, session_common);
  demo->add_flag("--trace", session_common.full_trace, "print the kernel, IRP and URB trace");
  demo->add_option("--pcap", session.pcap_path, "write the USB capture to FILE (pcap)");
  demo->add_option("--registry", session.registry_file,
                   "apply FILE.reg to the default machine before the session")
      ->check(CLI::ExistingFile);
  demo->add_option("--export-registry", session.export_registry,
                   "save the machine's registry to FILE.reg afterwards");

  CommonOptions platform_common;
  CLI::App* platform = app.add_subcommand(
      "platform-demo", "run the kernel demonstration (threads, timer, DPC) and print its trace");
  AddCommonOptions(platform, platform_common);
  platform->add_flag("--trace", platform_common.full_trace,
                     "print the whole trace instead of its tail");

  CLI11_PARSE(app, argc, argv);

  if (demo->parsed()) {
    session.seed = session_common.seed;
    session.tick_100ns = session_common.tick;
    session.full_trace = session_common.full_trace;
    return comsim::RunModemSession(session);
  }
  if (platform->parsed()) {
    sim::WorldOptions w;
    w.seed = platform_common.seed;
    w.tick_100ns = platform_common.tick;
    w.fail_on_finding = true;
    sim::World world(w);
    sim::RunOutcome outcome = comsim::RunPlatformDemo(world);
    return FinishPlatformDemo(world, outcome, platform_common);
  }
  return 0;
}
