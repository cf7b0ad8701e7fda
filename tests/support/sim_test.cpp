/*
 * Holds at most one simulated world per fixture, built from options_ on first use. Run drives a
 * body in it, and ResetWorld turns leftover findings into test failures before destroying it.
 * ForEachSeed repeats that cycle for each seed, and TearDown ends the last one.
 */
#include "support/sim_test.h"

#include <cstdlib>
#include <sstream>

#include "km/zw.h"

namespace {

// The replay command of a run with `options` under `seed` (policy and race
// settings included when they are not the defaults).
std::string ReplayHint(sim::WorldOptions options, uint64_t seed) {
  const ::testing::TestInfo* t = ::testing::UnitTest::GetInstance()->current_test_info();
  options.seed = seed;
  std::ostringstream s;
  s << "replay: " << options.ReplayEnvironment() << " ctest -R '";
  if (t) s << t->test_suite_name() << "." << t->name();
  // ctest -R takes a regular expression; the closing $ keeps out tests whose longer names begin
  // the same.
  s << "$' --output-on-failure";
  return s.str();
}

void RunThreadBody(PVOID context) {
  // Takes ownership, so the function is freed once the body has run.
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(context));
  (*body)();
}

}  // namespace

HANDLE StartSystemThread(std::function<void()> body) {
  HANDLE handle = nullptr;
  // On the heap because the thread may run after this call has returned. The thread frees it; only
  // a failed creation leaves that to the caller.
  auto* context = new std::function<void()>(std::move(body));
  NTSTATUS status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                         RunThreadBody, context);
  EXPECT_EQ(status, STATUS_SUCCESS);
  if (status != STATUS_SUCCESS) delete context;
  return handle;
}

void JoinSystemThread(HANDLE handle) {
  PVOID thread = nullptr;
  ASSERT_EQ(ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &thread, nullptr),
            STATUS_SUCCESS);
  EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
  ObDereferenceObject(thread);
  EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
}

void SleepMilliseconds(int64_t milliseconds) {
  LARGE_INTEGER delay;
  // Negative means relative, in units of 100 ns: 5 ms gives -50,000.
  delay.QuadPart = -milliseconds * 10'000;
  KeDelayExecutionThread(KernelMode, FALSE, &delay);
}

sim::World& SimTest::world() {
  if (!world_) world_ = std::make_unique<sim::World>(options_);
  return *world_;
}

sim::RunOutcome SimTest::Run(std::function<void()> body) { return world().Run(std::move(body)); }

bool SimTest::ExpectFinding(const std::string& rule) {
  // Takes every finding out of the world, so those of other rules must be reported again below.
  std::vector<sim::Finding> all = world().TakeFindings();
  bool found = false;
  std::string others;
  for (auto& f : all) {
    if (f.rule == rule) {
      found = true;
    } else {
      others += " " + f.rule;
      world_->Report(f.rule.c_str(), f.detail);  // keep it for TearDown
    }
  }
  EXPECT_TRUE(found) << "expected a finding of rule " << rule
                     << (others.empty() ? std::string(" (there were none)") : "; got:" + others);
  return found;
}

void SimTest::FailOnFindings() {
  // With fail_on_finding off, leftover findings go unreported.
  if (!world_ || !options_.fail_on_finding) return;
  for (const sim::Finding& f : world_->TakeFindings()) {
    ADD_FAILURE() << "verifier finding " << f.rule << " in fiber " << f.fiber << ": " << f.detail
                  << "\nseed=" << f.seed << "\ntrace tail:\n"
                  << f.trace_tail << ReplayHint(options_, f.seed);
  }
}

void SimTest::ResetWorld() {
  FailOnFindings();
  world_.reset();
}

void SimTest::ForEachSeed(int count, const std::function<void()>& body) {
  // An empty SIM_SEED counts as unset.
  const bool pinned = std::getenv("SIM_SEED") && *std::getenv("SIM_SEED");
  const uint64_t first = options_.seed;
  if (pinned) count = 1;
  for (int i = 0; i < count; ++i) {
    // world() builds a world only when none is held, so the old one must go first for the new seed
    // to count. With first = 20260101 and count = 300, the last seed is 20260400.
    ResetWorld();
    options_.seed = first + static_cast<uint64_t>(i);
    bool failed_before = HasFailure();
    Run(body);
    // Looks at the findings without taking them, so they are still there for TearDown.
    bool bad = HasFailure() != failed_before || !world().findings().empty();
    if (bad) {
      ADD_FAILURE() << "failing seed " << options_.seed << "\n" << ReplayHint(options_, options_.seed);
      return;  // TearDown reports this world's findings
    }
  }
}

void SimTest::TearDown() { ResetWorld(); }
