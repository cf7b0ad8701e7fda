// The power manager: system transitions sent to every started stack, the
// device power IRPs drivers ask for, declared power states, wait-wake
// parking for bus drivers, and the PoStartNextPowerIrp marks.
//
// Requested power IRPs are sent from a fiber of their own at PASSIVE_LEVEL,
// as the system sends power IRPs to pageable drivers from a worker thread:
// PoRequestPowerIrp may be called at DISPATCH_LEVEL (from a completion
// routine or a callback), and the driver's dispatch routine must not run
// nested inside its caller.

#include "sim/power.h"

#include <map>
#include <memory>
#include <set>

#include "km/kernel.h"
#include "sim/faults.h"
#include "sim/iomgr.h"
#include "sim/pnp.h"
#include "sim/world.h"

namespace sim {
namespace {

struct Requested {
  PDEVICE_OBJECT device = nullptr;  // as the caller named it
  PDEVICE_OBJECT top = nullptr;     // referenced until completion
  UCHAR minor = 0;
  POWER_STATE state{};
  PREQUEST_POWER_COMPLETE callback = nullptr;
  PVOID context = nullptr;
  bool counted = false;  // waited for by PoFlush
};

struct Declared {
  DEVICE_POWER_STATE device = PowerDeviceD0;
  SYSTEM_POWER_STATE system = PowerSystemWorking;
};

class PowerManager : public Component {
 public:
  PowerManager() { KeInitializeEvent(&idle, NotificationEvent, TRUE); }

  SYSTEM_POWER_STATE system_state = PowerSystemWorking;
  std::map<PDEVICE_OBJECT, Declared> declared;
  std::map<PDEVICE_OBJECT, PIRP> parked;  // wait-wake, guarded by the cancel spin lock
  std::map<PIRP, std::set<PIO_STACK_LOCATION>> started_next;  // PoStartNextPowerIrp marks
  ULONG in_flight = 0;                                        // requested IRPs PoFlush waits for
  KEVENT idle;                                                // signalled while in_flight is 0
  uint64_t request_serial = 0;
  ULONG wake_events = 0;       // requested wait-wakes that completed with success
  ULONG wake_transitions = 0;  // resumes to S0 that such a wake ran
};

PowerManager& Power() { return World::Current()->Get<PowerManager>(); }

std::string StatusText(NTSTATUS status) { return StatusName(status); }

// A location belongs to a driver while the IRP is between the driver's
// dispatch routine and its completion; the originator's extra position past
// the last location is nobody's.
bool HeldByDriver(PIRP irp) { return irp->CurrentLocation <= irp->StackCount; }

void CountIn(PowerManager& p) {
  if (p.in_flight++ == 0) KeClearEvent(&p.idle);
}

void CountOut(PowerManager& p) {
  if (p.in_flight > 0 && --p.in_flight == 0) KeSetEvent(&p.idle, IO_NO_INCREMENT, FALSE);
}

void WakeMachine();

NTSTATUS RequestedIrpDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  std::unique_ptr<Requested> r(static_cast<Requested*>(context));
  Trace("power", "requested %s done: %s", PowerMinorName(r->minor),
        StatusText(irp->IoStatus.Status).c_str());
  if (r->minor == IRP_MN_WAIT_WAKE && NT_SUCCESS(irp->IoStatus.Status)) WakeMachine();
  if (r->callback) {
    IO_STATUS_BLOCK status = irp->IoStatus;
    r->callback(r->device, r->minor, r->state, r->context, &status);
  }
  PoForgetIrp(irp);
  IoFreeIrp(irp);
  ObDereferenceObject(r->top);
  PowerManager& p = Power();
  if (r->counted) CountOut(p);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS SignalEvent(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

POWER_ACTION ActionFor(SYSTEM_POWER_STATE s) {
  switch (s) {
    case PowerSystemSleeping1:
    case PowerSystemSleeping2:
    case PowerSystemSleeping3:
      return PowerActionSleep;
    case PowerSystemHibernate:
      return PowerActionHibernate;
    case PowerSystemShutdown:
      return PowerActionShutdown;
    default:
      return PowerActionNone;
  }
}

// One system power IRP to the top of `pdo`'s stack, waited for.
NTSTATUS SendSystemIrp(PDEVICE_OBJECT pdo, UCHAR minor, SYSTEM_POWER_STATE state) {
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
  PIRP irp = AllocateManagerIrp(top->StackSize, "power-manager");
  if (!irp) {
    ObDereferenceObject(top);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  PoForgetIrp(irp);
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  irp->IoStatus.Information = 0;
  PIO_STACK_LOCATION l = IoGetNextIrpStackLocation(irp);
  l->MajorFunction = IRP_MJ_POWER;
  l->MinorFunction = minor;
  l->Parameters.Power.SystemContext = 0;
  l->Parameters.Power.Type = SystemPowerState;
  l->Parameters.Power.State.SystemState = state;
  l->Parameters.Power.ShutdownType = ActionFor(state);

  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IoSetCompletionRoutine(irp, SignalEvent, &done, TRUE, TRUE, TRUE);
  std::string where = DeviceInstancePath(pdo);
  Trace("power", "%s: send %s %s", where.c_str(), PowerMinorName(minor),
        SystemPowerStateName(state));
  IoCallDriver(top, irp);
  KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  NTSTATUS status = irp->IoStatus.Status;
  PoForgetIrp(irp);
  IoFreeIrp(irp);
  ObDereferenceObject(top);
  Trace("power", "%s: %s %s -> %s", where.c_str(), PowerMinorName(minor),
        SystemPowerStateName(state), StatusText(status).c_str());
  return status;
}

VOID ParkedWaitWakeCancel(PDEVICE_OBJECT, PIRP irp) {
  PowerManager& p = Power();
  for (auto it = p.parked.begin(); it != p.parked.end(); ++it) {
    if (it->second == irp) {
      p.parked.erase(it);
      break;
    }
  }
  IoReleaseCancelSpinLock(irp->CancelIrql);
  Trace("power", "parked wait-wake cancelled");
  PoStartNextPowerIrp(irp);
  irp->IoStatus.Status = STATUS_CANCELLED;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// Takes the parked wait-wake of `pdo` out so that its taker completes it;
// nullptr when none is parked or its cancel routine already runs.
PIRP UnparkWaitWake(PDEVICE_OBJECT pdo) {
  PowerManager& p = Power();
  KIRQL old;
  IoAcquireCancelSpinLock(&old);
  auto it = p.parked.find(pdo);
  if (it == p.parked.end()) {
    IoReleaseCancelSpinLock(old);
    return nullptr;
  }
  PIRP irp = it->second;
  if (!IoSetCancelRoutine(irp, nullptr)) {
    // Cancellation won; the cancel routine unparks and completes it.
    IoReleaseCancelSpinLock(old);
    return nullptr;
  }
  p.parked.erase(it);
  IoReleaseCancelSpinLock(old);
  return irp;
}

// The transition back to S0: set-power S0 to every started stack, the
// earliest started first. On the manager fiber.
void ToWorking(PowerOutcome& outcome) {
  PowerManager& p = Power();
  Trace("power", "system transition to S0");
  for (PDEVICE_OBJECT pdo : PnpStartedDevices()) {
    NTSTATUS s = SendSystemIrp(pdo, IRP_MN_SET_POWER, PowerSystemWorking);
    outcome.steps.push_back({pdo, IRP_MN_SET_POWER, PowerSystemWorking, s});
  }
  p.system_state = PowerSystemWorking;
  PoFlush();
  outcome.reached = p.system_state;
}

// A device's wake signal reached the power manager: the machine resumes
// once the manager is free (a sleep under way finishes first, and is then
// woken from), unless it is working by then.
void WakeMachine() {
  PowerManager& p = Power();
  ++p.wake_events;
  Trace("power", "wake event: a wait-wake request completed");
  PnpPostToManager([] {
    PowerManager& q = Power();
    if (q.system_state == PowerSystemWorking) return;
    Trace("power", "the wake resumes the system from %s", SystemPowerStateName(q.system_state));
    ++q.wake_transitions;
    PowerOutcome outcome;
    ToWorking(outcome);
  });
}

}  // namespace

// ---------------------------------------------------------------------------
// Kernel services.

}  // namespace sim

using sim::Format;
using sim::Trace;

NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                           PREQUEST_POWER_COMPLETE CompletionFunction, PVOID Context, PIRP* Irp) {
  if (!DeviceObject) return STATUS_INVALID_PARAMETER_1;
  if (MinorFunction != IRP_MN_SET_POWER && MinorFunction != IRP_MN_QUERY_POWER &&
      MinorFunction != IRP_MN_WAIT_WAKE) {
    return STATUS_INVALID_PARAMETER_2;
  }
  if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
    sim::Report("power.request-irql", "PoRequestPowerIrp called above DISPATCH_LEVEL");
  }
  sim::PowerManager& p = sim::Power();
  // The request may fail for want of memory, as the real one may; that is a
  // site of its own, for the driver that asked, not one of its IRP
  // allocations.
  if (sim::ShouldFail("power.PoRequestPowerIrp", {}, __builtin_return_address(0))) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(DeviceObject);
  PIRP irp = sim::AllocateManagerIrp(top->StackSize, "power-manager");
  if (!irp) {
    ObDereferenceObject(top);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  sim::PoForgetIrp(irp);
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  irp->IoStatus.Information = 0;
  PIO_STACK_LOCATION l = IoGetNextIrpStackLocation(irp);
  l->MajorFunction = IRP_MJ_POWER;
  l->MinorFunction = MinorFunction;
  if (MinorFunction == IRP_MN_WAIT_WAKE) {
    l->Parameters.WaitWake.PowerState = PowerState.SystemState;
  } else {
    l->Parameters.Power.SystemContext = 0;
    l->Parameters.Power.Type = DevicePowerState;
    l->Parameters.Power.State = PowerState;
    l->Parameters.Power.ShutdownType = PowerActionNone;
  }

  auto* r = new sim::Requested;
  r->device = DeviceObject;
  r->top = top;
  r->minor = MinorFunction;
  r->state = PowerState;
  r->callback = CompletionFunction;
  r->context = Context;
  // A wait-wake may stay pending for the whole run; flushing waits for the rest.
  r->counted = MinorFunction != IRP_MN_WAIT_WAKE;
  if (r->counted) sim::CountIn(p);
  IoSetCompletionRoutine(irp, sim::RequestedIrpDone, r, TRUE, TRUE, TRUE);
  // The caller may keep the IRP (to cancel a wait-wake) before it can complete.
  if (Irp) *Irp = irp;

  std::string what = MinorFunction == IRP_MN_WAIT_WAKE
                         ? Format("%s %s", sim::PowerMinorName(MinorFunction),
                                  sim::SystemPowerStateName(PowerState.SystemState))
                         : Format("%s %s", sim::PowerMinorName(MinorFunction),
                                  sim::DevicePowerStateName(PowerState.DeviceState));
  Trace("power", "request " + what);
  sim::World::Current()->Spawn(sim::FiberKind::Manager,
                               Format("po-request-%llu", (unsigned long long)++p.request_serial),
                               [top, irp, what] {
                                 Trace("power", "send requested " + what);
                                 IoCallDriver(top, irp);
                               });
  return STATUS_PENDING;
}

// A driver passing a power IRP down must have called PoStartNextPowerIrp at
// its own stack location, unless it copied that location and set a
// completion routine, where it may still call it. A driver that copied its
// location is still at it (the next one carries the same device object); one
// that skipped it handed that very location on, and sits one above it.
NTSTATUS PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
  if (next->MajorFunction == IRP_MJ_POWER) {
    bool skipped = !sim::HeldByDriver(Irp) ||
                   IoGetCurrentIrpStackLocation(Irp)->DeviceObject != next->DeviceObject;
    PIO_STACK_LOCATION own = skipped ? next : IoGetCurrentIrpStackLocation(Irp);
    sim::PowerManager& p = sim::Power();
    auto it = p.started_next.find(Irp);
    bool marked = it != p.started_next.end() && it->second.count(own);
    if (!marked && (skipped || !next->CompletionRoutine)) {
      sim::Report("power.start-next-missing", Format("%s passed down without PoStartNextPowerIrp",
                                                     sim::PowerMinorName(next->MinorFunction)));
    }
  }
  return IoCallDriver(DeviceObject, Irp);
}

VOID PoStartNextPowerIrp(PIRP Irp) {
  if (!Irp || !sim::HeldByDriver(Irp)) {
    sim::Report("power.start-next-not-held", "PoStartNextPowerIrp on an IRP that no driver holds");
    return;
  }
  PIO_STACK_LOCATION current = IoGetCurrentIrpStackLocation(Irp);
  if (current->MajorFunction != IRP_MJ_POWER) {
    sim::Report(
        "power.start-next-not-power",
        Format("PoStartNextPowerIrp on an IRP with major function %u", current->MajorFunction));
    return;
  }
  sim::Power().started_next[Irp].insert(current);
}

POWER_STATE PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type, POWER_STATE State) {
  sim::Declared& d = sim::Power().declared[DeviceObject];
  POWER_STATE previous{};
  if (Type == SystemPowerState) {
    previous.SystemState = d.system;
    d.system = State.SystemState;
    Trace("power", "PoSetPowerState %s", sim::SystemPowerStateName(State.SystemState));
  } else {
    previous.DeviceState = d.device;
    d.device = State.DeviceState;
    Trace("power", "PoSetPowerState %s", sim::DevicePowerStateName(State.DeviceState));
  }
  return previous;
}

namespace sim {

// ---------------------------------------------------------------------------
// Controls.

PowerOutcome PoSetSystemPower(SYSTEM_POWER_STATE state) {
  PowerOutcome outcome;
  PnpRunAsManager([&] {
    PowerManager& p = Power();
    std::vector<PDEVICE_OBJECT> stacks = PnpStartedDevices();
    if (state == PowerSystemWorking) {
      ToWorking(outcome);
      return;
    }
    if (state <= PowerSystemWorking || state > PowerSystemShutdown ||
        p.system_state != PowerSystemWorking) {
      outcome.status = STATUS_INVALID_PARAMETER;
      outcome.reached = p.system_state;
      return;
    }
    Trace("power", "system transition to %s", SystemPowerStateName(state));
    // Leaves first: the most recently started stacks sleep first.
    std::vector<PDEVICE_OBJECT> order(stacks.rbegin(), stacks.rend());
    std::vector<PDEVICE_OBJECT> queried;
    for (PDEVICE_OBJECT pdo : order) {
      NTSTATUS s = SendSystemIrp(pdo, IRP_MN_QUERY_POWER, state);
      outcome.steps.push_back({pdo, IRP_MN_QUERY_POWER, state, s});
      queried.push_back(pdo);
      if (!NT_SUCCESS(s)) {
        outcome.status = s;
        break;
      }
    }
    if (!NT_SUCCESS(outcome.status)) {
      // The vetoed transition is called off by telling the queried stacks
      // that the machine stays working.
      Trace("power", "system transition refused");
      for (PDEVICE_OBJECT pdo : queried) {
        NTSTATUS s = SendSystemIrp(pdo, IRP_MN_SET_POWER, PowerSystemWorking);
        outcome.steps.push_back({pdo, IRP_MN_SET_POWER, PowerSystemWorking, s});
      }
      PoFlush();
      outcome.reached = p.system_state;
      return;
    }
    for (PDEVICE_OBJECT pdo : order) {
      NTSTATUS s = SendSystemIrp(pdo, IRP_MN_SET_POWER, state);
      outcome.steps.push_back({pdo, IRP_MN_SET_POWER, state, s});
    }
    p.system_state = state;
    PoFlush();
    outcome.reached = p.system_state;
  });
  return outcome;
}

SYSTEM_POWER_STATE PoCurrentSystemPower() { return Power().system_state; }

ULONG PoWakeEvents() { return Power().wake_events; }
ULONG PoWakeTransitions() { return Power().wake_transitions; }

DEVICE_POWER_STATE PoDeclaredDeviceState(PDEVICE_OBJECT device) {
  auto& d = Power().declared;
  auto it = d.find(device);
  return it == d.end() ? PowerDeviceD0 : it->second.device;
}

SYSTEM_POWER_STATE PoDeclaredSystemState(PDEVICE_OBJECT device) {
  auto& d = Power().declared;
  auto it = d.find(device);
  return it == d.end() ? PowerSystemWorking : it->second.system;
}

void PoFlush() {
  PowerManager& p = Power();
  if (p.in_flight == 0) return;
  if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
    Report("power.flush-above-passive", "PoFlush waited above PASSIVE_LEVEL");
  }
  KeWaitForSingleObject(&p.idle, Executive, KernelMode, FALSE, nullptr);
}

NTSTATUS PoHoldWaitWake(PDEVICE_OBJECT pdo, PIRP irp) {
  PowerManager& p = Power();
  KIRQL old;
  IoAcquireCancelSpinLock(&old);
  if (p.parked.count(pdo)) {
    IoReleaseCancelSpinLock(old);
    Trace("power", "wait-wake refused: one is already pending");
    PoStartNextPowerIrp(irp);
    irp->IoStatus.Status = STATUS_DEVICE_BUSY;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_DEVICE_BUSY;
  }
  IoMarkIrpPending(irp);
  IoSetCancelRoutine(irp, ParkedWaitWakeCancel);
  if (irp->Cancel && IoSetCancelRoutine(irp, nullptr)) {
    // Cancelled before it was parked: nobody else will complete it.
    IoReleaseCancelSpinLock(old);
    PoStartNextPowerIrp(irp);
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_PENDING;
  }
  p.parked[pdo] = irp;
  IoReleaseCancelSpinLock(old);
  Trace("power", "%s: wait-wake pending at the bus", DeviceInstancePath(pdo).c_str());
  return STATUS_PENDING;
}

BOOLEAN SignalWake(PDEVICE_OBJECT pdo) {
  PIRP irp = UnparkWaitWake(pdo);
  if (!irp) {
    Trace("power", "%s: wake signalled, none armed", DeviceInstancePath(pdo).c_str());
    return FALSE;
  }
  Trace("power", "%s: device signalled wake", DeviceInstancePath(pdo).c_str());
  PoStartNextPowerIrp(irp);
  irp->IoStatus.Status = STATUS_SUCCESS;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return TRUE;
}

VOID PoCancelWaitWake(PDEVICE_OBJECT pdo) {
  PIRP irp = UnparkWaitWake(pdo);
  if (!irp) return;
  PoStartNextPowerIrp(irp);
  irp->IoStatus.Status = STATUS_NO_SUCH_DEVICE;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
}

BOOLEAN PoWaitWakePending(PDEVICE_OBJECT pdo) {
  PowerManager& p = Power();
  KIRQL old;
  IoAcquireCancelSpinLock(&old);
  BOOLEAN pending = p.parked.count(pdo) != 0;
  IoReleaseCancelSpinLock(old);
  return pending;
}

BOOLEAN PoNextPowerIrpStarted(PIRP irp) {
  if (!HeldByDriver(irp)) return TRUE;
  auto& marks = Power().started_next;
  auto it = marks.find(irp);
  return it != marks.end() && it->second.count(IoGetCurrentIrpStackLocation(irp)) != 0;
}

VOID PoCheckStartNext(PIRP irp, const char* how) {
  if (!HeldByDriver(irp)) return;
  PIO_STACK_LOCATION current = IoGetCurrentIrpStackLocation(irp);
  if (current->MajorFunction != IRP_MJ_POWER) return;
  if (PoNextPowerIrpStarted(irp)) return;
  Report("power.start-next-missing",
         Format("%s %s without PoStartNextPowerIrp", PowerMinorName(current->MinorFunction), how));
}

VOID PoForgetIrp(PIRP irp) { Power().started_next.erase(irp); }

const char* PowerMinorName(UCHAR minor) {
  switch (minor) {
    case IRP_MN_WAIT_WAKE:
      return "IRP_MN_WAIT_WAKE";
    case IRP_MN_POWER_SEQUENCE:
      return "IRP_MN_POWER_SEQUENCE";
    case IRP_MN_SET_POWER:
      return "IRP_MN_SET_POWER";
    case IRP_MN_QUERY_POWER:
      return "IRP_MN_QUERY_POWER";
  }
  return "IRP_MN_(unknown power)";
}

const char* SystemPowerStateName(SYSTEM_POWER_STATE state) {
  switch (state) {
    case PowerSystemUnspecified:
      return "PowerSystemUnspecified";
    case PowerSystemWorking:
      return "S0";
    case PowerSystemSleeping1:
      return "S1";
    case PowerSystemSleeping2:
      return "S2";
    case PowerSystemSleeping3:
      return "S3";
    case PowerSystemHibernate:
      return "S4";
    case PowerSystemShutdown:
      return "S5";
    default:
      return "PowerSystem(unknown)";
  }
}

const char* DevicePowerStateName(DEVICE_POWER_STATE state) {
  switch (state) {
    case PowerDeviceUnspecified:
      return "PowerDeviceUnspecified";
    case PowerDeviceD0:
      return "D0";
    case PowerDeviceD1:
      return "D1";
    case PowerDeviceD2:
      return "D2";
    case PowerDeviceD3:
      return "D3";
    default:
      return "PowerDevice(unknown)";
  }
}

}  // namespace sim
