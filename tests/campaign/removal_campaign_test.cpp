// A surprise removal at every interleaving point of a session: open, a read
// and a write in flight, close. One run counts the session's interleaving
// points; then the session runs again once for each point, with the modem
// unplugged right there, on a fiber that preempts whatever ran at that
// point. Each run happens in a child process (a crash is a verdict) and is
// judged by the life's rules (campaign/life.h): no finding, no leak, every
// request completed within 5 s of the removal, the device deleted and the
// driver unloaded.
//
// Budget, from the environment: CAMPAIGN_SEEDS=N seeds (default 1) and
// CAMPAIGN_STRIDE=S, every S-th point (default 1: all of them; the
// sanitizer build's ctest takes a stride, see tests/CMakeLists.txt).
// CAMPAIGN_POINT=P replays one point in this process, its findings shown;
// CAMPAIGN_TRACE=1 adds the whole trace.
#include <gtest/gtest.h>
#include <cstdlib>
#include <string>
#include <vector>

#include "campaign/campaign.h"
#include "campaign/life.h"
#include "driver/driver.h"
#include "sim/faults.h"
#include "sim/pool.h"
#include "support/sim_test.h"

namespace {

constexpr ULONG kUsbdTag = sim::MakeTag("USBD");

uint64_t EnvNumber(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

// The session, with the unplug armed `point` interleaving points after the
// modem started (0: never; the life unplugs at its end). Returns the points
// the session took, counted from the start.
uint64_t Session(uint64_t point) {
  sim::World* world = sim::World::Current();
  uint64_t start = 0;
  campaign::LifeOptions life;
  life.removal_session_only = true;
  life.after_start = [&](std::function<void()> unplug) {
    start = world->InterleavingPoints();
    if (point) {
      world->AtInterleavingPoint(start + point, sim::FiberKind::Application, "unplug",
                                 [unplug] { unplug(); });
    }
  };
  campaign::Life(life);
  return world->InterleavingPoints() - start;
}

// What became of one run in a world of its own: its findings and leaks, one
// line each; empty when it was clean.
std::vector<std::string> Judge(sim::World& world) {
  std::vector<std::string> problems;
  for (const sim::Finding& f : world.TakeFindings()) problems.push_back(f.rule + ": " + f.detail);
  for (ULONG tag : {ULONG(POOL_TAG), kUsbdTag}) {
    std::string leaks = world.Get<sim::Pool>().DescribeLiveBlocks(tag);
    if (!leaks.empty()) problems.push_back(leaks);
  }
  return problems;
}

// Runs the session unplugged at `point` in a child process; the verdict as
// lines (empty: clean).
std::string RunInChild(const sim::WorldOptions& options, uint64_t point) {
  sim::ChildOutcome child = sim::RunInChildProcess(
      [&] {
        std::string out;
        sim::WorldOptions o = options;
        o.fail_on_finding = false;
        sim::World world(o);
        sim::RunOutcome outcome = world.Run([point] { Session(point); });
        if (outcome != sim::RunOutcome::Completed && world.findings().empty())
          out += "the run did not complete\n";
        for (const std::string& p : Judge(world)) out += p.substr(0, 2000) + "\n";
        return out;
      },
      60);
  return child.finished ? child.output : "crashed: " + child.crash + "\n";
}

class RemovalCampaign : public SimTest {
 protected:
  void SetUp() override { options().tick_100ns = 10'000; }  // 1 ms
};

TEST_F(RemovalCampaign, SurpriseRemovalAtEveryInterleavingPointOfASession) {
  const uint64_t stride = campaign::CampaignStride();
  const uint64_t only = EnvNumber("CAMPAIGN_POINT", 0);
  if (only) {
    // CAMPAIGN_TRACE=1 prints the whole trace of the replay.
    Run([&] { Session(only); });
    if (std::getenv("CAMPAIGN_TRACE")) std::printf("%s", world().TraceDump().c_str());
    return;
  }
  for (uint64_t seed : campaign::CampaignSeeds(options().seed)) {
    sim::WorldOptions options = this->options();
    options.seed = seed;
    uint64_t points = 0;
    {
      sim::WorldOptions o = options;
      o.fail_on_finding = false;
      sim::World world(o);
      world.Run([&] { points = Session(0); });
      std::vector<std::string> problems = Judge(world);
      ASSERT_TRUE(problems.empty()) << "the session without a removal, seed " << seed << ": "
                                    << problems.front();
    }
    ASSERT_GT(points, 0u);
    std::string failures, known;
    uint64_t runs = 0, failed = 0, known_failed = 0;
    for (uint64_t point = 1; point <= points; point += stride) {
      ++runs;
      std::string verdict = RunInChild(options, point);
      if (verdict.empty()) continue;
      std::string line = sim::Format(
          "point %llu of %llu, seed %llu:\n%s    replay: CAMPAIGN_POINT=%llu SIM_SEED=%llu "
          "%s --gtest_filter='RemovalCampaign.*'\n",
          (unsigned long long)point, (unsigned long long)points, (unsigned long long)seed,
          verdict.c_str(), (unsigned long long)point, (unsigned long long)seed,
          ::testing::internal::GetArgvs()[0].c_str());
      const campaign::KnownFailure* match = nullptr;
      for (const campaign::KnownFailure& k : campaign::KnownFailures()) {
        if (k.Covers("removal", "*", "*") && verdict.find(k.match) != std::string::npos) match = &k;
      }
      if (match) {
        ++known_failed;
        known += line + "    known: " + match->note + "\n";
      } else {
        ++failed;
        failures += line;
      }
    }
    std::printf("removal campaign seed=%llu: %llu interleaving points, %llu runs (stride %llu), "
                "%llu failed, %llu known\n%s",
                (unsigned long long)seed, (unsigned long long)points, (unsigned long long)runs,
                (unsigned long long)stride, (unsigned long long)failed,
                (unsigned long long)known_failed, known.c_str());
    EXPECT_EQ(failed, 0u) << failures;
  }
}

}  // namespace
