// Loading and unloading the driver: what a load leaves in the registry, the
// driver object it fills, and loads under failing allocations.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "driver_load.h"
#include "naming/comdb.h"
#include "naming/naming.h"
#include "pnp/admission.h"
#include "requests/cleanup.h"
#include "requests/rw.h"
#include "serial/device_control.h"
#include "sim/faults.h"
#include "sim/iomgr.h"
#include "sim/pool.h"
#include "usb/usb_io.h"

namespace {

using namespace driver_test;

class DriverEntryTest : public SimTest {};

TEST_F(DriverEntryTest, FirstLoadWritesBackTheFiveDefaultsOnly) {
  Run([] {
    sim::Registry& registry = sim::CurrentRegistry();
    ASSERT_EQ(Load(), STATUS_SUCCESS);

    const struct {
      const char* name;
      uint32_t value;
    } written[] = {
        {"ForceFifoEnable", 1}, {"RxFIFO", 8}, {"TxFIFO", 14}, {"PermitShare", 0}, {"LogFifo", 0},
    };
    for (const auto& w : written) {
      EXPECT_EQ(registry.GetDword(kServiceKey, w.name), w.value) << w.name;
    }
    EXPECT_FALSE(registry.GetValue(kServiceKey, "BreakOnEntry"));
    EXPECT_FALSE(registry.GetValue(kServiceKey, "DebugLevel"));

    const DriverDefaults& d = driverGlobals.driverDefaults;
    EXPECT_EQ(d.forceFifoEnable, 1u);
    EXPECT_EQ(d.rxFifo, 8u);
    EXPECT_EQ(d.txFifo, 14u);
    EXPECT_EQ(d.permitShare, 0u);
    EXPECT_EQ(d.logFifo, 0u);
    EXPECT_EQ(d.breakOnEntry, 0u);
    EXPECT_EQ(d.debugLevel, 0u);
    EXPECT_EQ(driverGlobals.osVersion, 60);  // the default machine runs 6.3

    // The path copy is the only block a load keeps, and unload frees it.
    PDRIVER_OBJECT driver = sim::PnpFindDriver(kService);
    ASSERT_NE(driver, nullptr);
    EXPECT_EQ(driver->DriverUnload, &::UnloadDriver);
    EXPECT_EQ(sim::CurrentPool().StatsForTag(POOL_TAG).live_blocks, 1u);
    EXPECT_EQ(Unload(), STATUS_SUCCESS);
    EXPECT_EQ(sim::CurrentPool().StatsForTag(POOL_TAG).live_blocks, 0u);
    EXPECT_EQ(driverGlobals.registryPath.Buffer, nullptr);
  });
}

TEST_F(DriverEntryTest, DispatchTableHoldsTheDriversRoutinesAndTheDefaultElsewhere) {
  // Requests of every major function without a routine of the driver get
  // the I/O manager's default answer: the table holds one and the same
  // routine there, which is not the driver's.
  const std::map<int, PDRIVER_DISPATCH> wired = {
      {IRP_MJ_CREATE, &OpenPort},
      {IRP_MJ_CLOSE, &ClosePort},
      {IRP_MJ_READ, &DispatchRead},
      {IRP_MJ_WRITE, &DispatchWrite},
      {IRP_MJ_QUERY_INFORMATION, &DispatchQueryInformation},
      {IRP_MJ_SET_INFORMATION, &DispatchSetInformation},
      {IRP_MJ_FLUSH_BUFFERS, &DispatchFlush},
      {IRP_MJ_DEVICE_CONTROL, &DispatchDeviceControl},
      {IRP_MJ_INTERNAL_DEVICE_CONTROL, &DispatchInternalDeviceControl},
      {IRP_MJ_CLEANUP, &DispatchCleanup},
      {IRP_MJ_POWER, &DispatchPower},
      {IRP_MJ_SYSTEM_CONTROL, &DispatchSystemControl},
      {IRP_MJ_PNP, &DispatchPnp},
  };
  Run([&] {
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    PDRIVER_OBJECT driver = sim::PnpFindDriver(kService);
    ASSERT_NE(driver, nullptr);
    PDRIVER_DISPATCH fallback = driver->MajorFunction[IRP_MJ_SHUTDOWN];
    EXPECT_NE(fallback, nullptr);
    for (int major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; ++major) {
      auto it = wired.find(major);
      EXPECT_EQ(driver->MajorFunction[major], it == wired.end() ? fallback : it->second)
          << sim::MajorFunctionName(UCHAR(major));
    }
    EXPECT_EQ(driver->DriverExtension->AddDevice, &AddDevice);
    Unload();
  });
}

TEST_F(DriverEntryTest, LoadSweepsOnlyThisDriversStaleDeviceMapValues) {
  Run([] {
    sim::Registry& registry = sim::CurrentRegistry();
    for (const char* index : {"0", "3", "42", "99"}) {
      registry.SetString(kSerialComm, std::string("\\Device\\KORV_TA4720_") + index, "COM9");
    }
    registry.SetString(kSerialComm, "\\Device\\KORV_TA4720_100", "COM10");  // beyond the indexes swept
    registry.SetString(kSerialComm, "\\Device\\KORV_TA4720_07", "COM11");   // not a name this driver makes
    registry.SetString(kSerialComm, "\\Device\\Serial0", "COM1");           // another driver's

    ASSERT_EQ(Load(), STATUS_SUCCESS);
    EXPECT_THAT(registry.ValueNames(kSerialComm),
                testing::UnorderedElementsAre("\\Device\\KORV_TA4720_100",
                                              "\\Device\\KORV_TA4720_07", "\\Device\\Serial0"));
    Unload();
  });
}

TEST_F(DriverEntryTest, LoadCopiesTheSystemComDbWhateverItsLength) {
  // Up to four bytes fit the first query; longer bitmaps need the second.
  for (size_t length : {0u, 1u, 4u, 5u, 32u, 200u}) {
    SCOPED_TRACE(length);
    ResetWorld();
    Run([&] {
      sim::Registry& registry = sim::CurrentRegistry();
      std::vector<uint8_t> bitmap(length);
      for (size_t i = 0; i < length; ++i) bitmap[i] = uint8_t(0x11 * (i + 1));
      registry.SetBinary(kArbiterKey, "ComDB", bitmap);
      registry.SetBinary(kServiceKey, "ComDB", Bytes({0xAA, 0xBB}));

      ASSERT_EQ(Load(), STATUS_SUCCESS);
      EXPECT_EQ(registry.GetBinary(kServiceKey, "ComDB"), bitmap);
      EXPECT_EQ(registry.GetBinary(kArbiterKey, "ComDB"), bitmap);  // never written
      Unload();
    });
  }
}

TEST_F(DriverEntryTest, LoadWithoutTheSystemComDbKeepsTheEarlierCopy) {
  const struct {
    const char* what;
    void (*remove)(sim::Registry&);
  } cases[] = {
      {"arbiter key missing", [](sim::Registry& r) { r.DeleteKey(kArbiterKey); }},
      {"ComDB value missing", [](sim::Registry& r) { r.DeleteValue(kArbiterKey, "ComDB"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ResetWorld();
    Run([&] {
      sim::Registry& registry = sim::CurrentRegistry();
      c.remove(registry);
      registry.SetBinary(kServiceKey, "ComDB", Bytes({0x2F, 0x01}));

      ASSERT_EQ(Load(), STATUS_SUCCESS);
      EXPECT_EQ(registry.GetBinary(kServiceKey, "ComDB"), Bytes({0x2F, 0x01}));
      EXPECT_EQ(AllocateComNumber(), 7);  // the copy still works
      Unload();
    });
  }
}

TEST_F(DriverEntryTest, OnlyAFailedPathCopyFailsTheLoad) {
  Run([] {
    sim::FaultOptions faults;
    faults.allocation_count_tag = POOL_TAG;
    faults.fail_allocation_number = 1;
    sim::CurrentFaults().Configure(faults);
    EXPECT_EQ(Load(), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(sim::CurrentPool().StatsForTag(POOL_TAG).live_blocks, 0u);
  });
}

TEST(DriverEntryFaultTest, EveryAllocationOfTheLoadFailingInTurn) {
  // Each of the load's allocations fails in one run of its own. Whatever
  // fails, nothing of the driver's stays allocated after unload, no kernel
  // rule breaks, and only the path copy's failure fails the load.
  sim::SystematicOptions options;
  options.world = sim::WorldOptions::FromEnvironment();
  options.target = {"pool.*", sim::TagName(POOL_TAG)};
  options.leak_check_tags = {POOL_TAG};
  sim::SystematicReport report = sim::FailEachInTurn(options, [] {
    // A stale value and a long system bitmap: every allocation the load can make.
    sim::CurrentRegistry().SetString(kSerialComm, "\\Device\\KORV_TA4720_5", "COM8");
    const NTSTATUS status = Load();
    if (NT_SUCCESS(status)) {
      Unload();
    } else if (status != STATUS_INSUFFICIENT_RESOURCES ||
               sim::CurrentPool().StatsForTag(POOL_TAG).allocations != 0) {
      sim::Report("test.load-failed", sim::Format("DriverEntry returned 0x%08x after its path "
                                                  "copy was allocated", unsigned(status)));
    }
  });
  EXPECT_TRUE(report.clean()) << report.Summary();
  EXPECT_EQ(report.counting_run.verdict, sim::RunVerdict::Clean) << report.Summary();
  // Path copy, parameter path, sweep name buffer, two bitmap reads, version scratch.
  EXPECT_EQ(report.hits_counted, 6u) << report.Summary();
  for (const sim::SystematicRun& run : report.runs) EXPECT_TRUE(run.fired) << run.Describe();
}

}  // namespace
