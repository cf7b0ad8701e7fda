// Scheduling policies: each is a function of the seed, lazy runs fibers on,
// the priority-based one runs the highest-priority fiber and switches only at
// its change points, and SIM_POLICY names them all.
#include <set>
#include <string>
#include <vector>

#include "support/sim_test.h"

namespace {

// Three threads log their letter at each of `steps` yield points.
std::string Interleave(const sim::WorldOptions& o, int steps = 6) {
  sim::World world(o);
  std::string order;
  world.Run([&] {
    std::vector<HANDLE> threads;
    for (int t = 0; t < 3; ++t)
      threads.push_back(StartSystemThread([&order, t, steps] {
        for (int i = 0; i < steps; ++i) {
          order += static_cast<char>('a' + t);
          sim::YieldPoint("toy");
        }
      }));
    for (HANDLE h : threads) JoinSystemThread(h);
  });
  EXPECT_TRUE(world.findings().empty());
  return order;
}

sim::WorldOptions Policy(const char* name, uint64_t seed) {
  sim::WorldOptions o;
  o.seed = seed;
  EXPECT_TRUE(o.ParsePolicy(name)) << name;
  return o;
}

// Switches between different letters in an order string.
int Switches(const std::string& order) {
  int n = 0;
  for (size_t i = 1; i < order.size(); ++i) n += order[i] != order[i - 1];
  return n;
}

TEST(PolicyTest, EachPolicyIsAFunctionOfTheSeed) {
  for (const char* name : {"random", "lazy:0.8", "pct:3:60", "roundrobin"}) {
    std::set<std::string> orders;
    for (uint64_t seed = 1; seed <= 12; ++seed) {
      std::string a = Interleave(Policy(name, seed));
      EXPECT_EQ(a, Interleave(Policy(name, seed))) << name << " seed " << seed;
      orders.insert(a);
    }
    if (std::string(name) == "roundrobin") {
      EXPECT_EQ(orders.size(), 1u);
    } else {
      EXPECT_GE(orders.size(), 4u) << name << " hardly depends on the seed";
    }
  }
}

TEST(PolicyTest, LazyRunsTheCurrentFiberOn) {
  int random = 0, lazy = 0;
  for (uint64_t seed = 1; seed <= 20; ++seed) {
    random += Switches(Interleave(Policy("random", seed), 20));
    lazy += Switches(Interleave(Policy("lazy:0.95", seed), 20));
  }
  EXPECT_LT(lazy * 4, random) << "lazy " << lazy << " switches, random " << random;
}

TEST(PolicyTest, PriorityRunsOneFiberUntilItsPriorityDrops) {
  std::set<std::string> orders;
  for (uint64_t seed = 1; seed <= 20; ++seed) {
    // Depth 1: no change point, so each thread runs its loop to the end
    // once it is the highest-priority runnable one.
    std::string order = Interleave(Policy("pct:1", seed));
    EXPECT_EQ(Switches(order), 2) << order;
    orders.insert(order);
    // Depth 2: one change point, so at most one extra switch.
    EXPECT_LE(Switches(Interleave(Policy("pct:2:40", seed))), 4);
  }
  EXPECT_GE(orders.size(), 4u) << "the priorities hardly depend on the seed";
}

TEST(PolicyTest, NamesParseAndRoundTrip) {
  struct Case {
    const char* text;
    const char* name;  // nullptr: refused
  };
  const Case cases[] = {
      {"random", "random"},       {"roundrobin", "roundrobin"}, {"lazy", "lazy:0.9"},
      {"lazy:0.75", "lazy:0.75"}, {"pct", "pct:3:20000"},       {"pct:2", "pct:2:20000"},
      {"pct:4:500", "pct:4:500"}, {"lazy:1.5", nullptr},        {"lazy:x", nullptr},
      {"pct:0", nullptr},         {"pct:3:0", nullptr},         {"pct:-1", nullptr},
      {"random:1", nullptr},      {"fifo", nullptr},            {"", nullptr},
  };
  for (const Case& c : cases) {
    sim::WorldOptions o;
    o.seed = 9;
    bool ok = o.ParsePolicy(c.text);
    EXPECT_EQ(ok, c.name != nullptr) << c.text;
    if (!ok) {
      EXPECT_EQ(o.policy, sim::SchedulePolicy::Random) << c.text << " changed the options";
      continue;
    }
    EXPECT_EQ(o.PolicyName(), c.name);
    sim::WorldOptions again;
    ASSERT_TRUE(again.ParsePolicy(o.PolicyName()));
    EXPECT_EQ(again.PolicyName(), o.PolicyName());
  }
}

TEST(PolicyTest, ReplayEnvironmentNamesWhatIsNotTheDefault) {
  sim::WorldOptions o;
  o.seed = 42;
  EXPECT_EQ(o.ReplayEnvironment(), "SIM_SEED=42");
  ASSERT_TRUE(o.ParsePolicy("pct:2:900"));
  EXPECT_EQ(o.ReplayEnvironment(), "SIM_SEED=42 SIM_POLICY=pct:2:900");
  o.race_point_probability = 0.05;
  EXPECT_EQ(o.ReplayEnvironment(), "SIM_SEED=42 SIM_POLICY=pct:2:900 SIM_RACE=0.05");
}

}  // namespace
