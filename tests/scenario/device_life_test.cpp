// The whole life of a modem port through the Plug and Play manager: plug,
// start, open, traffic, close, stop and restart, traffic again, surprise
// removal, removal and driver unload; under many seeds, with every
// allocation of the driver failing in turn, and with I/O in flight when the
// modem is pulled out.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "../driver/pnp_fixture.h"
#include "driver/driver.h"
#include "sim/app.h"
#include "sim/faults.h"

namespace {

using namespace pnp_test;

constexpr int64_t kTick1ms = 10'000;

void Sleep(int64_t milliseconds) {
  LARGE_INTEGER delay;
  delay.QuadPart = -milliseconds * 10'000;
  KeDelayExecutionThread(KernelMode, FALSE, &delay);
}

// Waits up to `milliseconds` of virtual time for the request; a request that
// is still pending then is cancelled and waited for.
const sim::app::Result& Settle(const sim::app::RequestPtr& request, int64_t milliseconds) {
  for (int64_t waited = 0; waited < milliseconds && !request->done(); ++waited) Sleep(1);
  if (!request->done()) request->Cancel();
  return request->Wait();
}

// One open-write-read-close round on a loopback modem. Returns the bytes
// that came back; tolerates failures so that it can run with faults on.
std::string Traffic(Machine& m, const std::string& text) {
  if (m.port() == nullptr) return {};
  std::unique_ptr<sim::app::File> file;
  if (sim::app::File::Open(m.ComPath(), &file) != STATUS_SUCCESS) return {};
  auto read = file->ReadAsync(ULONG(text.size()));
  file->Write(text);
  const sim::app::Result& result = Settle(read, 2000);
  file->Close();
  return std::string(result.data.begin(), result.data.end());
}

// The life. With `checked`, every step must succeed; without, the steps
// only have to end (and leave nothing behind), whatever fails.
void Life(bool checked) {
  auto m = PlugModem(std::make_shared<usbsim::LoopbackModem>());
  if (checked) {
    ASSERT_EQ(m->node().state, sim::DeviceNodeState::Started) << m->node().last.Describe();
  }
  std::string echoed = Traffic(*m, "ATZ\r");
  if (checked) {
    EXPECT_EQ(echoed, "ATZ\r");
  }

  if (m->node().state == sim::DeviceNodeState::Started) {
    sim::PnpOutcome rebalance = sim::PnpRebalance(m->pdo);
    if (checked) {
      EXPECT_EQ(rebalance.status, STATUS_SUCCESS) << rebalance.Describe();
    }
  }
  echoed = Traffic(*m, "after restart");
  if (checked) {
    EXPECT_EQ(echoed, "after restart");
  }

  m->bus->Unplug(m->usb);
  sim::PnpFlush();
  if (checked) {
    EXPECT_EQ(m->node().state, sim::DeviceNodeState::Deleted);
    EXPECT_EQ(sim::PnpDriverUnloadCount(driver_test::kService), 1u);
  }
  m.reset();
}

class DeviceLife : public SimTest {
 protected:
  void SetUp() override { options().tick_100ns = kTick1ms; }
};

TEST_F(DeviceLife, WholeLifeUnderManySeeds) {
  ForEachSeed(20, [&] {
    Life(true);
    EXPECT_TRUE(sim::CurrentPool().ExpectEmpty());
  });
}

TEST_F(DeviceLife, WholeLifeWithEachDriverAllocationFailingInTurn) {
  sim::SystematicOptions systematic;
  systematic.world = options();
  // Only the driver's own allocations: the bus and the kernel are not on
  // trial here.
  systematic.target = sim::FaultRule{"pool.*", "COMX"};
  systematic.leak_check_tags = {POOL_TAG};
  sim::SystematicReport report = sim::FailEachInTurn(systematic, [] { Life(false); });
  EXPECT_GT(report.hits_counted, 0u);
  EXPECT_TRUE(report.clean()) << report.Summary();
}

// A run of the whole life with one fault armed, the life's checks off:
// whatever the fault breaks, the life ends with nothing left behind and
// nothing hangs.
static void ExpectEachFailingInTurnEndsClean(const sim::WorldOptions& world, const char* site) {
  SCOPED_TRACE(site);
  sim::SystematicOptions systematic;
  systematic.world = world;
  systematic.target = sim::FaultRule{site};
  systematic.leak_check_tags = {POOL_TAG};
  sim::SystematicReport report = sim::FailEachInTurn(systematic, [] { Life(false); });
  EXPECT_GT(report.hits_counted, 0u);
  EXPECT_TRUE(report.clean()) << report.Summary();
}

// The kernel's device services failing in turn, each site on its own:
// device creation (the bus's own for the modem's PDO included),
// attachment, symbolic links and the device interface. A life whose device
// never appears, never attaches or is never named still ends with nothing
// left behind, and the harness survives the faults it injects.
TEST_F(DeviceLife, WholeLifeWithEachDeviceServiceFailingInTurn) {
  for (const char* site : {"io.IoCreateDevice", "io.IoAttachDeviceToDeviceStack",
                           "io.IoCreateSymbolicLink", "io.IoRegisterDeviceInterface",
                           "io.IoSetDeviceInterfaceState"}) {
    ExpectEachFailingInTurnEndsClean(options(), site);
  }
}

// Every IRP the driver allocates in a life failing in turn (a stop's and a
// removal's pipe abort among them): no stop or removal hangs.
TEST_F(DeviceLife, WholeLifeWithEachDriverIrpFailingInTurn) {
  ExpectEachFailingInTurnEndsClean(options(), "io.IoAllocateIrp");
}

// Pulled out while a read waits for data and a write is stuck at the modem:
// the surprise removal completes both before it returns (its drain waits
// for every admitted request), the application's close lets the removal
// follow, and the driver leaves nothing behind.
TEST_F(DeviceLife, SurpriseRemovalWithReadAndWriteInFlight) {
  Run([&] {
    auto modem = std::make_shared<usbsim::ScriptedModem>();
    auto m = PlugModem(modem);
    ASSERT_EQ(m->node().state, sim::DeviceNodeState::Started);
    std::unique_ptr<sim::app::File> file;
    ASSERT_EQ(sim::app::File::Open(m->ComPath(), &file), STATUS_SUCCESS);
    Sleep(200);  // the receive loop is running

    // The modem takes nothing: one bulk OUT transfer stays with it, the
    // transmit ring fills, and the write waits for room.
    modem->SetAcceptingOut(false);
    const std::string block(8192, 'x');
    auto read = file->ReadAsync(16);
    auto write = file->WriteAsync(block.data(), ULONG(block.size()));
    Sleep(50);
    ASSERT_FALSE(read->done());
    ASSERT_FALSE(write->done());

    m->bus->Unplug(m->usb);
    sim::PnpFlush();
    EXPECT_EQ(m->node().state, sim::DeviceNodeState::SurpriseRemoved);
    ASSERT_TRUE(read->done());
    ASSERT_TRUE(write->done());
    EXPECT_EQ(read->result().status, STATUS_CANCELLED);
    EXPECT_NE(write->result().status, STATUS_PENDING);
    EXPECT_EQ(file->Read(1).status, STATUS_DELETE_PENDING);

    file->Close();
    file.reset();
    sim::PnpFlush();
    EXPECT_EQ(m->node().state, sim::DeviceNodeState::Deleted);
    EXPECT_EQ(sim::PnpFindDriver(driver_test::kService), nullptr);
    m.reset();
    EXPECT_TRUE(sim::CurrentPool().ExpectNoBlocksWithTag(POOL_TAG));
  });
}

}  // namespace
