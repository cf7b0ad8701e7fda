// The power manager with the toy drivers: a system sleep and wake with the
// device power IRPs a policy owner requests, a vetoed transition, and
// wait-wake parked at the bus until the device signals.

#include <gtest/gtest.h>

#include <algorithm>

#include "support/sim_test.h"
#include "toy_drivers.h"

namespace {

using Log = std::vector<std::string>;

class PowerTest : public SimTest {
 protected:
  toy::Machine machine;

  static Log LogSince(size_t mark) {
    const Log& all = toy::State().log;
    return Log(all.begin() + static_cast<long>(mark), all.end());
  }

  static void Sleep(LONGLONG ms) {
    LARGE_INTEGER interval;
    interval.QuadPart = -ms * 10000;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
  }
};

TEST_F(PowerTest, SleepAndWakeMapSystemStatesToDeviceStates) {
  Run([&] {
    machine.Boot();
    PDEVICE_OBJECT first = machine.PlugIn(1);
    PDEVICE_OBJECT second = machine.PlugIn(2);
    PDEVICE_OBJECT fdo = toy::Machine::FdoOf(first);

    size_t mark = toy::State().log.size();
    sim::PowerOutcome sleep = sim::PoSetSystemPower(PowerSystemSleeping3);
    EXPECT_EQ(sleep.status, STATUS_SUCCESS);
    EXPECT_EQ(sleep.reached, PowerSystemSleeping3);
    // Every stack is queried before any is set, the last started first.
    ASSERT_EQ(sleep.steps.size(), 4u);
    EXPECT_EQ(sleep.steps[0].pdo, second);
    EXPECT_EQ(sleep.steps[0].minor, IRP_MN_QUERY_POWER);
    EXPECT_EQ(sleep.steps[1].pdo, first);
    EXPECT_EQ(sleep.steps[2].pdo, second);
    EXPECT_EQ(sleep.steps[2].minor, IRP_MN_SET_POWER);
    EXPECT_EQ(sleep.steps[3].pdo, first);
    for (const sim::PowerStep& s : sleep.steps) EXPECT_EQ(s.status, STATUS_SUCCESS);

    // The policy owner asked for the capabilities' D2 after the system IRP
    // went down, and finished the system IRP only after the device IRP.
    Log seen = LogSince(mark);
    Log first_device;
    for (size_t i = 0; i < seen.size(); ++i) {
      if (seen[i] == "fdo:SET_POWER D2") first_device.push_back(seen[i]);
    }
    EXPECT_EQ(first_device.size(), 2u) << "one device request per stack";
    EXPECT_EQ(sim::PoDeclaredDeviceState(fdo), PowerDeviceD2);
    EXPECT_EQ(sim::PoDeclaredDeviceState(first), PowerDeviceD2);
    EXPECT_EQ(sim::PoCurrentSystemPower(), PowerSystemSleeping3);

    sim::PowerOutcome wake = sim::PoSetSystemPower(PowerSystemWorking);
    EXPECT_EQ(wake.status, STATUS_SUCCESS);
    ASSERT_EQ(wake.steps.size(), 2u);
    EXPECT_EQ(wake.steps[0].pdo, first) << "the earliest started wakes first";
    EXPECT_EQ(wake.steps[0].minor, IRP_MN_SET_POWER);
    EXPECT_EQ(sim::PoDeclaredDeviceState(fdo), PowerDeviceD0);
    EXPECT_EQ(sim::PoDeclaredDeviceState(first), PowerDeviceD0);
    EXPECT_EQ(sim::PoCurrentSystemPower(), PowerSystemWorking);
  });
}

TEST_F(PowerTest, SystemPowerIrpsTravelTheWholeStackInOrder) {
  Run([&] {
    machine.Boot();
    machine.PlugIn(1);
    size_t mark = toy::State().log.size();
    sim::PoSetSystemPower(PowerSystemSleeping1);
    EXPECT_EQ(LogSince(mark), (Log{"fdo:QUERY_POWER S1", "pdo:QUERY_POWER S1", "fdo:SET_POWER S1",
                                   "pdo:SET_POWER S1", "fdo:SET_POWER D1", "pdo:SET_POWER D1"}));
    mark = toy::State().log.size();
    sim::PoSetSystemPower(PowerSystemWorking);
    EXPECT_EQ(LogSince(mark), (Log{"fdo:SET_POWER S0", "pdo:SET_POWER S0", "fdo:SET_POWER D0",
                                   "pdo:SET_POWER D0"}));
  });
}

TEST_F(PowerTest, RefusedQueryCallsTheTransitionOff) {
  Run([&] {
    machine.Boot();
    PDEVICE_OBJECT pdo = machine.PlugIn(1);
    toy::State().query_power_answer = STATUS_UNSUCCESSFUL;
    size_t mark = toy::State().log.size();

    sim::PowerOutcome outcome = sim::PoSetSystemPower(PowerSystemHibernate);
    EXPECT_EQ(outcome.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(outcome.reached, PowerSystemWorking);
    ASSERT_EQ(outcome.steps.size(), 2u);
    EXPECT_EQ(outcome.steps[0].minor, IRP_MN_QUERY_POWER);
    EXPECT_EQ(outcome.steps[0].status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(outcome.steps[1].minor, IRP_MN_SET_POWER);
    EXPECT_EQ(outcome.steps[1].state, PowerSystemWorking);
    EXPECT_EQ(LogSince(mark), (Log{"fdo:QUERY_POWER S4", "fdo:SET_POWER S0", "pdo:SET_POWER S0",
                                   "fdo:SET_POWER D0", "pdo:SET_POWER D0"}));
    EXPECT_EQ(sim::PoDeclaredDeviceState(pdo), PowerDeviceD0);
  });
}

TEST_F(PowerTest, AWakeSignalEndsTheWaitWakeAndResumesTheMachine) {
  Run([&] {
    machine.Boot();
    PDEVICE_OBJECT pdo = machine.PlugIn(1);
    PDEVICE_OBJECT fdo = toy::Machine::FdoOf(pdo);
    ASSERT_EQ(toy::ArmWake(fdo), STATUS_PENDING);
    EXPECT_NE(toy::Fdo(fdo)->wait_wake, nullptr);

    sim::PoSetSystemPower(PowerSystemSleeping3);
    Sleep(60 * 1000);
    EXPECT_TRUE(sim::PoWaitWakePending(pdo));
    EXPECT_TRUE(toy::State().wake_results.empty());

    size_t mark = toy::State().log.size();
    EXPECT_TRUE(sim::SignalWake(pdo));
    sim::PoFlush();
    EXPECT_EQ(toy::State().wake_results, std::vector<NTSTATUS>{STATUS_SUCCESS});
    EXPECT_FALSE(sim::PoWaitWakePending(pdo));
    // The policy owner brought its woken device back to D0 itself.
    EXPECT_EQ(sim::PoDeclaredDeviceState(fdo), PowerDeviceD0);
    EXPECT_EQ(sim::PoDeclaredDeviceState(pdo), PowerDeviceD0);
    // The wake resumed the machine: the manager sent set-power S0.
    sim::PnpFlush();
    EXPECT_EQ(sim::PoCurrentSystemPower(), PowerSystemWorking);
    EXPECT_EQ(sim::PoWakeEvents(), 1u);
    EXPECT_EQ(sim::PoWakeTransitions(), 1u);
    Log seen = LogSince(mark);
    EXPECT_NE(std::find(seen.begin(), seen.end(), "fdo:SET_POWER S0"), seen.end());
    // A wake that nobody armed is lost.
    EXPECT_FALSE(sim::SignalWake(pdo));

    // A wake while the machine works resumes nothing.
    ASSERT_EQ(toy::ArmWake(fdo), STATUS_PENDING);
    Sleep(10);
    EXPECT_TRUE(sim::SignalWake(pdo));
    sim::PoFlush();
    sim::PnpFlush();
    EXPECT_EQ(sim::PoWakeEvents(), 2u);
    EXPECT_EQ(sim::PoWakeTransitions(), 1u);
  });
}

TEST_F(PowerTest, ParkedWaitWakeEndsByCancelRefusalOrRemoval) {
  Run([&] {
    machine.Boot();
    PDEVICE_OBJECT pdo = machine.PlugIn(1);
    PDEVICE_OBJECT fdo = toy::Machine::FdoOf(pdo);

    // The bus holds one wait-wake at a time.
    ASSERT_EQ(toy::ArmWake(fdo), STATUS_PENDING);
    PIRP armed = toy::Fdo(fdo)->wait_wake;
    Sleep(10);
    ASSERT_TRUE(sim::PoWaitWakePending(pdo));
    ASSERT_EQ(toy::ArmWake(fdo), STATUS_PENDING);
    Sleep(10);
    EXPECT_EQ(toy::State().wake_results, std::vector<NTSTATUS>{STATUS_DEVICE_BUSY});
    EXPECT_TRUE(sim::PoWaitWakePending(pdo));

    // The owner cancels it.
    IoCancelIrp(armed);
    Sleep(10);
    EXPECT_EQ(toy::State().wake_results.back(), STATUS_CANCELLED);
    EXPECT_FALSE(sim::PoWaitWakePending(pdo));

    // The device goes away with a wait-wake parked.
    ASSERT_EQ(toy::ArmWake(fdo), STATUS_PENDING);
    Sleep(10);
    ASSERT_TRUE(sim::PoWaitWakePending(pdo));
    machine.Unplug(pdo);
    sim::PnpFlush();
    EXPECT_EQ(toy::State().wake_results.back(), STATUS_NO_SUCH_DEVICE);
  });
}

// A driver that lets a power IRP go without PoStartNextPowerIrp is caught
// whether it passes the IRP down or completes it.
TEST_F(PowerTest, PowerIrpLetGoWithoutStartNextIsReported) {
  for (NTSTATUS answer : {STATUS_SUCCESS, STATUS_UNSUCCESSFUL}) {
    SCOPED_TRACE(answer == STATUS_SUCCESS ? "passed down" : "completed");
    ResetWorld();
    Run([&] {
      machine.Boot();
      machine.PlugIn(1);
      toy::State().forget_start_next = true;
      toy::State().query_power_answer = answer;
      sim::PoSetSystemPower(PowerSystemSleeping1);
      sim::PoSetSystemPower(PowerSystemWorking);
    });
    EXPECT_TRUE(ExpectFinding("power.start-next-missing"));
  }
}

TEST_F(PowerTest, RequestPowerIrpRejectsMinorsItCannotBuild) {
  Run([&] {
    machine.Boot();
    PDEVICE_OBJECT pdo = machine.PlugIn(1);
    POWER_STATE s;
    s.DeviceState = PowerDeviceD3;
    for (UCHAR minor : {UCHAR(IRP_MN_POWER_SEQUENCE), UCHAR(0x7F)}) {
      PIRP irp = reinterpret_cast<PIRP>(1);
      EXPECT_EQ(PoRequestPowerIrp(pdo, minor, s, nullptr, nullptr, &irp),
                STATUS_INVALID_PARAMETER_2);
      EXPECT_EQ(irp, reinterpret_cast<PIRP>(1)) << "no IRP handed out";
    }
  });
}

}  // namespace
