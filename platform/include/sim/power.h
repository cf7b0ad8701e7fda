// The power manager of the simulated machine: system power transitions,
// the device power IRPs that drivers request, declared power states and
// wait-wake parking for bus drivers, and the bookkeeping behind the rule
// that a driver calls PoStartNextPowerIrp before it lets a power IRP go.
//
// For tests, tools and simulated bus drivers; the function driver uses only
// km/po.h.
#pragma once

#include <string>
#include <vector>

#include "km/po.h"

namespace sim {

// One system power request and what the stack answered.
struct PowerStep {
  PDEVICE_OBJECT pdo = nullptr;  // the node's physical device
  UCHAR minor = 0;               // IRP_MN_QUERY_POWER or IRP_MN_SET_POWER
  SYSTEM_POWER_STATE state = PowerSystemUnspecified;
  NTSTATUS status = STATUS_SUCCESS;
};

struct PowerOutcome {
  NTSTATUS status = STATUS_SUCCESS;  // STATUS_SUCCESS, or the first refusal of a query
  std::vector<PowerStep> steps;      // in the order sent
  SYSTEM_POWER_STATE reached = PowerSystemWorking;
};

// Moves the machine to `state` (from PASSIVE_LEVEL on a fiber; runs on the
// manager fiber). To a sleeping state S1..S5 from S0: IRP_MN_QUERY_POWER to
// every started stack, the most recently started first; when one refuses,
// the transition is abandoned and the stacks already queried get
// IRP_MN_SET_POWER for S0; else IRP_MN_SET_POWER for the state to every
// stack in the same order. Back to S0: IRP_MN_SET_POWER for S0 to every
// stack, the earliest started first. Each request is sent to the top of the
// stack and waited for.
PowerOutcome PoSetSystemPower(SYSTEM_POWER_STATE state);
SYSTEM_POWER_STATE PoCurrentSystemPower();

// A wake event: a wait-wake request asked for with PoRequestPowerIrp that
// completes with success makes the sleeping machine resume, as the wake
// signal of the device's bus does. The manager then runs the transition to
// S0 (as PoSetSystemPower(S0)) once the work before it is done, a sleep
// still under way included; a machine that is working by then stays as it
// is. The count of such wakes, and of the transitions they ran.
ULONG PoWakeEvents();
ULONG PoWakeTransitions();

// The state the device last declared with PoSetPowerState; a device that
// never declared one is in D0 / S0.
DEVICE_POWER_STATE PoDeclaredDeviceState(PDEVICE_OBJECT device);
SYSTEM_POWER_STATE PoDeclaredSystemState(PDEVICE_OBJECT device);

// Waits until every power IRP requested with PoRequestPowerIrp so far has
// completed and its callback has run, except wait-wake requests, which stay
// pending until their device wakes.
void PoFlush();

// ---------------------------------------------------------------------------
// Wait-wake, for bus drivers. A PDO's IRP_MN_WAIT_WAKE handler hands the
// request over with PoHoldWaitWake and returns its result: STATUS_PENDING
// (the request is parked, cancellable), or STATUS_DEVICE_BUSY with the
// request completed when one is already parked there.
NTSTATUS PoHoldWaitWake(PDEVICE_OBJECT pdo, PIRP irp);
// The bus saw the device signal wake: the parked request completes with
// STATUS_SUCCESS. FALSE when none was parked (the signal is lost, as with
// hardware whose wake was not armed). Any fiber, at or below DISPATCH_LEVEL.
BOOLEAN SignalWake(PDEVICE_OBJECT pdo);
// The device went away: a parked request completes with
// STATUS_NO_SUCH_DEVICE. Bus drivers call it on removal of the PDO.
VOID PoCancelWaitWake(PDEVICE_OBJECT pdo);
BOOLEAN PoWaitWakePending(PDEVICE_OBJECT pdo);

// ---------------------------------------------------------------------------
// The rule "a power IRP is passed down or completed only after the driver
// holding it called PoStartNextPowerIrp". PoStartNextPowerIrp marks the
// current stack location; the I/O manager asks here when a power IRP leaves
// a driver: passed down by IoCallDriver/PoCallDriver without a completion
// routine of the caller's (which may still call it there), completed by
// IoCompleteRequest, or let go by a completion routine that did not return
// STATUS_MORE_PROCESSING_REQUIRED.
BOOLEAN PoNextPowerIrpStarted(PIRP irp);
// Reports "power.start-next-missing" when the driver holding `irp` at its
// current location did not call PoStartNextPowerIrp; `how` says what the
// driver did ("passed down", "completed"). Not a power IRP, or no driver
// holding it: nothing.
VOID PoCheckStartNext(PIRP irp, const char* how);
// Forgets every mark of `irp`: the I/O manager calls it when an IRP is
// allocated, reused or freed.
VOID PoForgetIrp(PIRP irp);

const char* PowerMinorName(UCHAR minor);
const char* SystemPowerStateName(SYSTEM_POWER_STATE state);
const char* DevicePowerStateName(DEVICE_POWER_STATE state);

}  // namespace sim
