// GoogleTest fixture for code that runs inside a simulated world.
//
//   class MyTest : public SimTest {};
//   TEST_F(MyTest, Something) {
//     options().tick_100ns = 10000;     // optional, before the first Run
//     Run([&] { ... kernel calls at PASSIVE_LEVEL ... });
//   }
//
// The world is seeded from SIM_SEED (default fixed). Any verifier finding
// left at the end fails the test with its rule, fiber, seed, the tail of the
// trace and the command that replays it. Tests of verifier rules consume the
// findings they provoke with ExpectFinding("rule").
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "km/ke.h"
#include "sim/world.h"

// Starts a system thread (PsCreateSystemThread) that runs `body`; returns its
// handle. Call inside a run.
HANDLE StartSystemThread(std::function<void()> body);
// Waits for the thread behind `handle` to end and closes the handle.
void JoinSystemThread(HANDLE handle);
// Lets `milliseconds` of virtual time pass on the calling fiber.
void SleepMilliseconds(int64_t milliseconds);

class SimTest : public ::testing::Test {
 protected:
  static constexpr uint64_t kDefaultSeed = 20260101;

  // Options of the world; change them before the first call of world() or Run().
  sim::WorldOptions& options() { return options_; }
  sim::World& world();
  uint64_t seed() const { return options_.seed; }

  // Runs `body` on a PASSIVE_LEVEL fiber and drives the world until it ends.
  sim::RunOutcome Run(std::function<void()> body);

  // Asserts that a finding of `rule` was reported and consumes every finding
  // of that rule. Returns whether one was found.
  bool ExpectFinding(const std::string& rule);

  // Runs `body` in a fresh world for each of `count` seeds (starting at the
  // fixture's seed; only that one when SIM_SEED is set) and stops at the
  // first seed with a test failure or a finding, naming it.
  void ForEachSeed(int count, const std::function<void()>& body);

  // Destroys the world (ending its fibers) after checking its findings.
  void ResetWorld();

  void TearDown() override;

 private:
  void FailOnFindings();
  sim::WorldOptions options_ = sim::WorldOptions::FromEnvironment(kDefaultSeed);
  std::unique_ptr<sim::World> world_;
};
