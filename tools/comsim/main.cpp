// comsim: the command-line front end of the simulation.
//
//   comsim demo [--seed N] [--tick N] [--trace]
//
// Every run ends with the line "seed=<n> trace=<hash>"; the same seed gives
// the same line. The exit status is 0 for a clean run, 1 when the verifier
// reported findings, 2 for a deadlock or a stopped run.
#include <CLI/CLI.hpp>

#include <cinttypes>
#include <cstdio>

#include "platform_demo.h"
#include "sim/world.h"

namespace {

struct CommonOptions {
  uint64_t seed = 1;
  int64_t tick = 156250;
  bool full_trace = false;
};

constexpr size_t kExcerptEvents = 40;

// Prints what the run left behind and returns the exit status.
int Finish(const sim::World& world, sim::RunOutcome outcome, const CommonOptions& o) {
  if (o.full_trace) {
    std::fputs(world.TraceDump().c_str(), stdout);
  } else {
    std::printf("last %zu trace events:\n", kExcerptEvents);
    std::fputs(world.TraceTail(kExcerptEvents).c_str(), stdout);
  }
  for (const sim::Finding& f : world.findings())
    std::fprintf(stderr, "finding %s in %s: %s\n", f.rule.c_str(), f.fiber.c_str(), f.detail.c_str());
  if (!world.findings().empty())
    std::fprintf(stderr, "replay with: comsim demo --seed %" PRIu64 "\n", world.seed());
  std::printf("seed=%" PRIu64 " trace=%016" PRIx64 "\n", world.seed(), world.TraceHash());
  if (outcome != sim::RunOutcome::Completed) return 2;
  return world.findings().empty() ? 0 : 1;
}

sim::WorldOptions WorldOptionsFrom(const CommonOptions& o) {
  sim::WorldOptions w;
  w.seed = o.seed;
  w.tick_100ns = o.tick;
  w.fail_on_finding = true;
  return w;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"comsim: a USB modem's serial-port driver on a simulated kernel"};
  app.require_subcommand(1);

  CommonOptions common;
  CLI::App* demo = app.add_subcommand("demo", "run the platform demonstration and print its trace");
  demo->add_option("--seed", common.seed, "scheduler seed (same seed, same run)")->capture_default_str();
  demo->add_option("--tick", common.tick, "clock tick in 100-ns units")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  demo->add_flag("--trace", common.full_trace, "print the whole trace instead of its tail");

  CLI11_PARSE(app, argc, argv);

  if (demo->parsed()) {
    sim::World world(WorldOptionsFrom(common));
    sim::RunOutcome outcome = comsim::RunPlatformDemo(world);
    return Finish(world, outcome, common);
  }
  return 0;
}
