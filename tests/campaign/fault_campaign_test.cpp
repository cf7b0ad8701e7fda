// Every fault site of the driver failed in turn in every phase of the
// device's life, once and persistently (campaign/campaign.h). One test per
// class of site; the budget (seeds, phases) comes from the environment.
#include <gtest/gtest.h>

#include <string>

#include "campaign/campaign.h"
#include "support/sim_test.h"

namespace {

using campaign::SiteClass;

// Takes a census of a fault-free life for each seed, then passes the entry for the test's own
// class to FailEverySite, whose failures decide the result. The census has to come first, because
// both the campaign and a replay work from its ClassCensus. A campaign gets its seed through a
// copy of the fixture's options, while a replay writes the seed into those options after
// ResetWorld and runs through Run.
class FaultCampaign : public SimTest, public ::testing::WithParamInterface<SiteClass> {
 protected:
  void SetUp() override { options().tick_100ns = 10'000; }  // 1 ms
};

// Needs a running test, since current_test_info() is null outside one.
std::string TestName() {
  const ::testing::TestInfo* t = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(t->test_suite_name()) + "." + t->name();
}

std::string Join(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += l + "\n";
  return s;
}

TEST_P(FaultCampaign, EveryHitFailsInTurnInEveryPhase) {
  const SiteClass& c = GetParam();
  campaign::OnlyRun only = campaign::OnlyRunFromEnvironment();
  if (!only.site_class.empty() && only.site_class != c.name) GTEST_SKIP();
  for (uint64_t seed : campaign::CampaignSeeds(options().seed)) {
    sim::WorldOptions world = options();
    world.seed = seed;
    std::vector<std::string> findings;
    campaign::Census census = campaign::TakeCensus(world, &findings);
    // Ends the test at this seed, because faulted runs could not be judged against a life that
    // already fails without faults.
    ASSERT_TRUE(findings.empty()) << "the life without faults, seed " << seed << ":\n"
                                  << Join(findings);
    const campaign::ClassCensus& cc = census[c.name];
    if (!only.site_class.empty()) {
      // The replay of one run: in this process, its findings and trace shown.
      ResetWorld();
      options().seed = seed;
      Run([&] { campaign::RunOnly(only, cc); });
      // A replay covers the first seed only.
      return;
    }
    campaign::CampaignResult result = campaign::FailEverySite(c, world, cc, TestName());
    std::string phases;
    // Walking kPhases prints the hits in the order of the life, not the map's alphabetical order;
    // hits counted under "check" are left out.
    for (const std::string& phase : campaign::kPhases) {
      auto it = cc.hits.find(phase);
      if (it != cc.hits.end()) phases += " " + phase + "=" + std::to_string(it->second);
    }
    std::printf("campaign %s seed=%llu: %llu runs, %zu call sites; hits by phase:%s\n",
                c.name.c_str(), (unsigned long long)seed, (unsigned long long)result.runs,
                cc.locations.size(), phases.c_str());
    for (const std::string& r : cc.routines) std::printf("  from %s\n", r.c_str());
    for (const std::string& k : cc.keys) std::printf("  about %s\n", k.c_str());
    for (const std::string& k : result.known) std::printf("known failure: %s\n", k.c_str());
    // EXPECT lets the remaining seeds run after a failure.
    EXPECT_TRUE(result.failures.empty()) << Join(result.failures);
  }
}

INSTANTIATE_TEST_SUITE_P(Sites, FaultCampaign, ::testing::ValuesIn(campaign::SiteClasses()),
                         [](const auto& info) {
                           std::string n;
                           // GoogleTest accepts only letters, digits and underscores here, so
                           // "registry.ZwOpenKey" becomes "registry_ZwOpenKey"; class names must
                           // stay distinct after this.
                           for (char ch : info.param.name) n += std::isalnum((unsigned char)ch) ? ch : '_';
                           return n;
                         });

}  // namespace
