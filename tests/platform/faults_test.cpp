// Fault injection: each allocation mode, named sites for other services, the
// report of sites, and the systematic mode over small scenarios with known
// bugs on their failure paths.

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "km/ex.h"
#include "km/kernel.h"
#include "sim/faults.h"
#include "sim/iomgr.h"
#include "sim/pool.h"
#include "support/sim_test.h"

namespace {

constexpr ULONG kTag = sim::MakeTag("COMX");
constexpr ULONG kAbcd = sim::MakeTag("ABCD");

using ::testing::HasSubstr;

class FaultTest : public SimTest {};

// ---- The allocation modes, over one fixed sequence of allocations ----

struct Allocation {
  ULONG tag;
  SIZE_T size;
};
const Allocation kSequence[] = {{kTag, 16}, {kTag, 32}, {kAbcd, 16}, {kTag, 64}, {kAbcd, 32}};

// Runs the sequence and returns the 1-based numbers of the allocations that failed.
std::vector<int> FailedAllocations() {
  std::vector<int> failed;
  std::vector<void*> blocks;
  int n = 0;
  for (const Allocation& a : kSequence) {
    ++n;
    void* p = ExAllocatePoolWithTag(NonPagedPool, a.size, a.tag);
    if (p) {
      blocks.push_back(p);
    } else {
      failed.push_back(n);
    }
  }
  for (void* p : blocks) ExFreePool(p);
  return failed;
}

struct ModeCase {
  const char* name;
  std::function<void(sim::FaultOptions&)> configure;
  std::vector<int> failing;
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class AllocationFaultTest : public SimTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(AllocationFaultTest, FailsTheChosenAllocations) {
  const ModeCase& c = GetParam();
  Run([&] {
    sim::FaultOptions faults;
    c.configure(faults);
    sim::CurrentFaults().Configure(faults);
    EXPECT_EQ(FailedAllocations(), c.failing) << sim::CurrentFaults().Report();
    EXPECT_EQ(sim::CurrentFaults().firings().size(), c.failing.size());
    EXPECT_EQ(sim::CurrentPool().Stats().failures, c.failing.size());
    EXPECT_TRUE(sim::CurrentPool().ExpectEmpty());
  });
}

const ModeCase kModes[] = {
    {"NoFaults", [](sim::FaultOptions&) {}, {}},
    {"NthAllocation", [](sim::FaultOptions& f) { f.fail_allocation_number = 3; }, {3}},
    {"NthAllocationOfOneTag",
     [](sim::FaultOptions& f) {
       f.fail_allocation_number = 2;
       f.allocation_count_tag = kAbcd;
     },
     {5}},
    {"EveryAllocationOfATag",
     [](sim::FaultOptions& f) { f.fail_allocation_tags = {kAbcd}; },
     {3, 5}},
    {"EveryAllocationOfASize",
     [](sim::FaultOptions& f) {
       f.fail_allocation_sizes_bytes = {16, 64};
     },
     {1, 3, 4}},
    {"ProbabilityOne",
     [](sim::FaultOptions& f) { f.fail_allocation_probability = 1.0; },
     {1, 2, 3, 4, 5}},
    {"RuleOnThePoolSite",
     [](sim::FaultOptions& f) {
       f.rules = {{"pool.ExAllocatePoolWithTag", "COMX", 3}};
     },
     {4}},
    {"Disabled",
     [](sim::FaultOptions& f) {
       f.fail_allocation_tags = {kTag};
       f.enabled = false;
     },
     {}},
};

INSTANTIATE_TEST_SUITE_P(Faults, AllocationFaultTest, ::testing::ValuesIn(kModes),
                         [](const ::testing::TestParamInfo<ModeCase>& info) {
                           return std::string(info.param.name);
                         });

// The failures a probability produces in a fresh world of `seed`.
std::vector<bool> ProbabilisticFailures(uint64_t seed, double probability, int allocations) {
  sim::WorldOptions options;
  options.seed = seed;
  sim::World world(options);
  std::vector<bool> failed;
  world.Run([&] {
    sim::FaultOptions faults;
    faults.fail_allocation_probability = probability;
    sim::CurrentFaults().Configure(faults);
    for (int i = 0; i < allocations; ++i) {
      void* p = ExAllocatePoolWithTag(NonPagedPool, 8, kTag);
      failed.push_back(p == nullptr);
      if (p) ExFreePool(p);
    }
  });
  return failed;
}

TEST(ProbabilityFaultTest, FollowsTheSeed) {
  std::vector<bool> a = ProbabilisticFailures(7, 0.25, 400);
  EXPECT_EQ(a, ProbabilisticFailures(7, 0.25, 400));
  EXPECT_NE(a, ProbabilisticFailures(8, 0.25, 400));
  long failures = std::count(a.begin(), a.end(), true);
  EXPECT_GT(failures, 60);
  EXPECT_LT(failures, 140);
}

TEST_F(FaultTest, QuotaAllocationWithFailFlagReturnsNull) {
  Run([] {
    sim::FaultOptions faults;
    faults.fail_allocation_tags = {kTag};
    sim::CurrentFaults().Configure(faults);
    EXPECT_EQ(ExAllocatePoolWithQuotaTag(POOL_TYPE(NonPagedPool | POOL_QUOTA_FAIL_INSTEAD_OF_RAISE),
                                         64, kTag),
              nullptr);
  });
  // No finding: the caller asked for NULL instead of an exception.
}

// ---- Named sites: the extension point for other services ----

TEST_F(FaultTest, NamedSitesFailByRuleAndAreReported) {
  Run([] {
    sim::FaultOptions faults;
    faults.rules = {{"registry.ZwSetValueKey", "PortName", 2}, {"usb.*"}};
    sim::CurrentFaults().Configure(faults);

    std::vector<bool> results;
    for (int i = 0; i < 3; ++i)
      results.push_back(sim::ShouldFail("registry.ZwSetValueKey", "PortName"));
    results.push_back(sim::ShouldFail("registry.ZwSetValueKey", "Other"));
    results.push_back(sim::ShouldFail("registry.ZwQueryValueKey", "PortName"));
    results.push_back(sim::ShouldFail("usb.SubmitUrb"));
    EXPECT_EQ(results, (std::vector<bool>{false, true, false, false, false, true}));

    sim::Faults& f = sim::CurrentFaults();
    EXPECT_EQ(f.Hits("registry.*"), 5u);
    EXPECT_EQ(f.Hits("registry.ZwSetValueKey"), 4u);
    EXPECT_EQ(f.RuleMatches(0), 3u);
    ASSERT_EQ(f.firings().size(), 2u);
    EXPECT_EQ(f.firings()[0].site, "registry.ZwSetValueKey");
    EXPECT_EQ(f.firings()[0].site_hit, 2u);
    EXPECT_EQ(f.firings()[0].rule_index, 0);

    std::string report = f.Report();
    EXPECT_THAT(report,
                HasSubstr("registry.ZwSetValueKey key 'PortName' hit #2: matched 3, fired 1"));
    EXPECT_THAT(report, HasSubstr("usb.* every hit: matched 1, fired 1"));
    EXPECT_THAT(report, HasSubstr("registry.ZwSetValueKey ['PortName'] at "));
    EXPECT_THAT(report, HasSubstr("3 hits, 1 fired"));
    EXPECT_THAT(report, HasSubstr("registry.ZwQueryValueKey ['PortName'] at "));
    EXPECT_THAT(sim::World::Current()->TraceDump(),
                HasSubstr("registry.ZwSetValueKey ['PortName'] hit 2 failed"));
  });
}

// A caller that retries for as long as an allocation fails would never end
// under a fault that lasts: failing the same place many times in a row is a
// finding, the fault is lifted so that the retry gets through, and the log
// of firings stays bounded. A success in between starts the count again.
TEST_F(FaultTest, PersistentFaultIsAFindingNotAHang) {
  struct Case {
    int succeed_every;  // the fault lets one hit through after this many failures; 0: never
    bool persistent;
  } cases[] = {{0, true}, {40, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.succeed_every);
    ResetWorld();
    Run([&] {
      sim::FaultOptions faults;
      faults.rules.push_back({"io.IoAllocateIrp"});
      faults.persistent_after_firings = 50;
      faults.firings_kept = 10;
      sim::Faults& f = sim::CurrentFaults();
      f.Configure(faults);
      // A driver's retry loop: try again every millisecond until it works
      // (the test gives up after 200 tries).
      int failures = 0, successes = 0;
      for (int attempt = 0; attempt < 200; ++attempt) {
        bool let_through = c.succeed_every && failures == c.succeed_every;
        f.set_enabled(!let_through);
        PIRP irp = IoAllocateIrp(1, FALSE);
        f.set_enabled(true);
        if (irp) {
          IoFreeIrp(irp);
          if (!let_through) break;
          ++successes;
          failures = 0;
          continue;
        }
        ++failures;
        LARGE_INTEGER delay;
        delay.QuadPart = -10000;
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
      }
      EXPECT_EQ(f.firings().size(), 10u);
      uint64_t fired = f.firings().size() + f.firings_dropped();
      if (c.persistent) {
        EXPECT_EQ(fired, 50u);  // the 51st try got through
      } else {
        EXPECT_EQ(fired, 200u - successes);
        EXPECT_GT(successes, 0);
      }
    });
    if (c.persistent) {
      EXPECT_TRUE(ExpectFinding("fault.persistent"));
    } else {
      EXPECT_TRUE(world().findings().empty());
    }
  }
}

// A device service fails at its named site, keyed by the device's name, and
// leaves nothing half done.
TEST_F(FaultTest, AttachingADeviceFailsAtItsNamedSite) {
  Run([] {
    PDRIVER_OBJECT driver = nullptr;
    ASSERT_EQ(sim::IoCreateDriverObject(L"\\Driver\\faulttest", &driver), STATUS_SUCCESS);
    UNICODE_STRING lowerName, upperName;
    RtlInitUnicodeString(&lowerName, L"\\Device\\FaultLower");
    RtlInitUnicodeString(&upperName, L"\\Device\\FaultUpper");
    PDEVICE_OBJECT lower = nullptr, upper = nullptr;
    ASSERT_EQ(IoCreateDevice(driver, 0, &lowerName, FILE_DEVICE_UNKNOWN, 0, FALSE, &lower),
              STATUS_SUCCESS);
    ASSERT_EQ(IoCreateDevice(driver, 0, &upperName, FILE_DEVICE_UNKNOWN, 0, FALSE, &upper),
              STATUS_SUCCESS);

    sim::FaultOptions faults;
    faults.rules = {{"io.IoAttachDeviceToDeviceStack", "\\Device\\FaultUpper", 1}};
    sim::CurrentFaults().Configure(faults);
    EXPECT_EQ(IoAttachDeviceToDeviceStack(upper, lower), nullptr);
    EXPECT_EQ(lower->AttachedDevice, nullptr);
    EXPECT_EQ(upper->StackSize, 1);
    EXPECT_EQ(IoAttachDeviceToDeviceStack(upper, lower), lower);
    EXPECT_EQ(lower->AttachedDevice, upper);
    EXPECT_EQ(sim::CurrentFaults().Hits("io.IoAttachDeviceToDeviceStack"), 2u);
    EXPECT_EQ(sim::CurrentFaults().firings().size(), 1u);

    IoDetachDevice(lower);
    IoDeleteDevice(upper);
    IoDeleteDevice(lower);
    sim::IoDeleteDriverObject(driver);
  });
}

// A rule can see one phase of a scenario, one set of calling locations, and
// fail a hit and every later one.
TEST_F(FaultTest, RulesSeeAPhaseCallSitesAndPersistentFailures) {
  Run([] {
    sim::FaultOptions faults;
    faults.rules = {{"io.Op", "", 2, 1.0, /*and_after=*/true, "close"}};
    sim::CurrentFaults().Configure(faults);
    sim::Faults& f = sim::CurrentFaults();
    const void* where = reinterpret_cast<const void*>(0x1000);
    std::vector<bool> results;
    for (const char* phase : {"open", "open", "open", "close", "close", "close", "removal"}) {
      f.SetPhase(phase);
      results.push_back(sim::ShouldFail("io.Op", {}, where));
    }
    EXPECT_EQ(results, (std::vector<bool>{false, false, false, false, true, true, false}));
    EXPECT_EQ(f.RuleMatches(0), 3u);
    ASSERT_EQ(f.firings().size(), 2u);
    EXPECT_EQ(f.firings()[0].phase, "close");
    EXPECT_EQ(f.firings()[0].site_hit, 5u);
    EXPECT_THAT(f.Report(), HasSubstr("io.Op in phase 'close' hit #2 and after: matched 3, fired 2"));
    EXPECT_THAT(f.Report(), HasSubstr("7 hits, 2 fired (close 3, open 3, removal 1)"));
    EXPECT_THAT(sim::World::Current()->TraceDump(), ::testing::ContainsRegex("fault.phase +close"));

    // Two call sites of one service; the rule names one of them.
    auto call = [](int where) {
      return where == 0 ? sim::ShouldFail("io.Other", {}, reinterpret_cast<const void*>(0x1000))
                        : sim::ShouldFail("io.Other", {}, reinterpret_cast<const void*>(0x2000));
    };
    faults.rules = {{"io.Other"}};
    faults.rules[0].locations = {reinterpret_cast<const void*>(0x2000)};
    f.Configure(faults);
    EXPECT_FALSE(call(0));
    EXPECT_TRUE(call(1));
    EXPECT_EQ(f.RuleMatches(0), 1u);
  });
}

TEST_F(FaultTest, SystemThreadCreationIsAFaultSite) {
  Run([] {
    sim::FaultOptions faults;
    faults.rules = {{"ps.PsCreateSystemThread", "", 1}};
    sim::CurrentFaults().Configure(faults);
    HANDLE handle = nullptr;
    auto body = [](PVOID) {};
    EXPECT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, body,
                                   nullptr),
              STATUS_INSUFFICIENT_RESOURCES);
    HANDLE second = StartSystemThread([] {});
    JoinSystemThread(second);
    EXPECT_EQ(sim::CurrentFaults().Hits("ps.PsCreateSystemThread"), 2u);
  });
}

TEST(NamedSiteTest, NothingFailsOutsideAWorld) {
  EXPECT_FALSE(sim::ShouldFail("registry.ZwSetValueKey", "PortName"));
}

TEST_F(FaultTest, ReportListsActiveSettingsAndSitesReached) {
  Run([] {
    sim::FaultOptions faults;
    faults.fail_allocation_number = 2;
    faults.fail_allocation_sizes_bytes = {999};
    sim::CurrentFaults().Configure(faults);
    FailedAllocations();
    std::string report = sim::CurrentFaults().Report();
    EXPECT_THAT(report, HasSubstr("fail allocation #2: fired 1"));
    EXPECT_THAT(report, HasSubstr("fail allocations of 999 bytes\n    by size: fired 0"));
    EXPECT_THAT(report, HasSubstr("allocations counted: 5"));
    // The pool's sites are keyed by tag and call site: here one call site, two tags.
    EXPECT_THAT(report, HasSubstr("pool.ExAllocatePoolWithTag ['COMX'] at "));
    EXPECT_THAT(report, HasSubstr("pool.ExAllocatePoolWithTag ['ABCD'] at "));
    EXPECT_EQ(sim::CurrentFaults().Sites().size(), 2u);
  });
}

// ---- Systematic mode ----

// A small "open" path with three allocations, the way driver code does it.
// Its failure path after the second allocation forgets the first block;
// `bug_on_third` chooses what the failure path of the third does wrong.
enum class ThirdFailure { Correct, DoubleFree, Crash };

struct ToyPort {
  void* a = nullptr;
  void* b = nullptr;
  void* c = nullptr;
};

NTSTATUS OpenToyPort(ToyPort* port, ThirdFailure third) {
  port->a = ExAllocatePoolWithTag(NonPagedPool, 64, kTag);
  if (!port->a) return STATUS_INSUFFICIENT_RESOURCES;
  port->b = ExAllocatePoolWithTag(NonPagedPool, 128, kTag);
  if (!port->b) return STATUS_INSUFFICIENT_RESOURCES;  // the leak: a is not freed
  port->c = ExAllocatePoolWithTag(PagedPool, 32, kTag);
  if (!port->c) {
    switch (third) {
      case ThirdFailure::Correct:
        break;
      case ThirdFailure::DoubleFree:
        ExFreePool(port->b);
        break;
      case ThirdFailure::Crash:
        std::abort();
    }
    ExFreePool(port->b);
    ExFreePool(port->a);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  return STATUS_SUCCESS;
}

void CloseToyPort(ToyPort* port) {
  ExFreePool(port->c);
  ExFreePool(port->b);
  ExFreePool(port->a);
}

std::function<void()> ToyScenario(ThirdFailure third) {
  return [third] {
    ToyPort port;
    if (NT_SUCCESS(OpenToyPort(&port, third))) CloseToyPort(&port);
  };
}

sim::SystematicOptions Systematic(bool isolated) {
  sim::SystematicOptions options;
  options.world = sim::WorldOptions::FromEnvironment();
  options.isolate_runs_in_child_process = isolated;
  return options;
}

TEST(SystematicFaultTest, FindsTheLeakOnOneFailurePath) {
  for (bool isolated : {true, false}) {
    SCOPED_TRACE(isolated ? "in child processes" : "in this process");
    sim::SystematicReport report =
        sim::FailEachInTurn(Systematic(isolated), ToyScenario(ThirdFailure::Correct));
    EXPECT_EQ(report.counting_run.verdict, sim::RunVerdict::Clean) << report.Summary();
    EXPECT_EQ(report.hits_counted, 3u);
    ASSERT_EQ(report.runs.size(), 3u);
    EXPECT_EQ(report.Failing(), std::vector<uint64_t>{2}) << report.Summary();
    EXPECT_FALSE(report.clean());

    const sim::SystematicRun* leak = report.Find(2);
    ASSERT_NE(leak, nullptr);
    EXPECT_EQ(leak->verdict, sim::RunVerdict::Leaked);
    EXPECT_TRUE(leak->fired);
    EXPECT_THAT(leak->fired_at, HasSubstr("pool.ExAllocatePoolWithTag ['COMX']"));
    EXPECT_THAT(leak->leaks, HasSubstr("'COMX' 64 bytes NonPagedPool x1"));
    EXPECT_THAT(report.Summary(), HasSubstr("k=2: leaked"));
    for (uint64_t k : {1u, 3u}) EXPECT_TRUE(report.Find(k)->fired);
  }
}

TEST(SystematicFaultTest, TellsFindingsAndCrashesApart) {
  sim::SystematicReport report =
      sim::FailEachInTurn(Systematic(true), ToyScenario(ThirdFailure::DoubleFree));
  EXPECT_EQ(report.Failing(), (std::vector<uint64_t>{2, 3})) << report.Summary();
  ASSERT_EQ(report.runs.size(), 3u);
  EXPECT_EQ(report.Find(3)->verdict, sim::RunVerdict::Findings);
  ASSERT_FALSE(report.Find(3)->findings.empty());
  EXPECT_THAT(report.Find(3)->findings[0], HasSubstr("pool.double-free"));

  report = sim::FailEachInTurn(Systematic(true), ToyScenario(ThirdFailure::Crash));
  EXPECT_EQ(report.Failing(), (std::vector<uint64_t>{2, 3})) << report.Summary();
  ASSERT_EQ(report.runs.size(), 3u);
  EXPECT_EQ(report.Find(3)->verdict, sim::RunVerdict::Crashed);
  EXPECT_THAT(report.Find(3)->crash, HasSubstr("signal 6"));
}

TEST(SystematicFaultTest, TargetsOneTagOrANamedSite) {
  // Only the COMX allocations are counted and failed; the other tag's
  // allocation never fails and is not a run of its own.
  sim::SystematicOptions options = Systematic(false);
  options.target = {"pool.*", "COMX"};
  sim::SystematicReport report = sim::FailEachInTurn(options, [] {
    void* other = ExAllocatePoolWithTag(NonPagedPool, 8, kAbcd);
    ToyScenario(ThirdFailure::Correct)();
    ExFreePool(other);
  });
  EXPECT_EQ(report.hits_counted, 3u);
  EXPECT_EQ(report.Failing(), std::vector<uint64_t>{2}) << report.Summary();

  // A service's named site plugs into the same mode: here a configuration
  // step that leaks its scratch block when the second write fails.
  options.target = {"registry.*"};
  report = sim::FailEachInTurn(options, [] {
    void* scratch = ExAllocatePoolWithTag(PagedPool, 20, kTag);
    if (sim::ShouldFail("registry.ZwSetValueKey", "PortName")) {
      ExFreePool(scratch);
      return;
    }
    if (sim::ShouldFail("registry.ZwSetValueKey", "ComDB")) return;
    ExFreePool(scratch);
  });
  EXPECT_EQ(report.hits_counted, 2u);
  EXPECT_EQ(report.Failing(), std::vector<uint64_t>{2}) << report.Summary();
  EXPECT_THAT(report.Find(2)->fired_at, HasSubstr("registry.ZwSetValueKey ['ComDB']"));
}

// Persistent failures and a count the caller already has: run k fails hit k
// and every later one; no counting run of its own.
TEST(SystematicFaultTest, PersistentFailuresWithKnownHits) {
  sim::SystematicOptions options = Systematic(false);
  options.target = {"io.Op"};
  options.persistent = true;
  options.hits_known = 3;
  std::vector<int> failed_per_run;
  sim::SystematicReport report = sim::FailEachInTurn(options, [&] {
    int failed = 0;
    for (int i = 0; i < 3; ++i) failed += sim::ShouldFail("io.Op");
    failed_per_run.push_back(failed);
  });
  EXPECT_EQ(report.runs.size(), 3u);
  EXPECT_TRUE(report.clean()) << report.Summary();
  EXPECT_EQ(failed_per_run, (std::vector<int>{3, 2, 1}));
}

// A body in a child process hands back what it returns; one that crashes is
// a verdict naming why: the fault's frames, or the sanitizer's report.
TEST(ChildProcessTest, ReturnsTheOutputOrSaysWhyTheChildDied) {
  sim::ChildOutcome fine = sim::RunInChildProcess([] { return std::string("a\nresult"); }, 10);
  EXPECT_TRUE(fine.finished);
  EXPECT_EQ(fine.output, "a\nresult");

  sim::ChildOutcome crashed = sim::RunInChildProcess(
      [] {
        volatile int* nowhere = nullptr;
        *nowhere = 1;
        return std::string("never");
      },
      10);
  EXPECT_FALSE(crashed.finished);
#if defined(COMSIM_ASAN)
  EXPECT_THAT(crashed.crash, HasSubstr("the run exited with status"));
  EXPECT_THAT(crashed.crash, ::testing::ContainsRegex("AddressSanitizer|runtime error"));
#else
  EXPECT_THAT(crashed.crash, HasSubstr("killed by signal 11"));
  EXPECT_THAT(crashed.crash, HasSubstr("ReturnsTheOutputOrSaysWhyTheChildDied"));
#endif

  sim::ChildOutcome hung = sim::RunInChildProcess(
      [] {
        for (volatile bool forever = true; forever;) {
        }
        return std::string();
      },
      1);
  EXPECT_THAT(hung.crash, HasSubstr("wall-clock limit"));
}

}  // namespace
