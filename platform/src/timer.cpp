// Timers. An armed timer sits in the world's deadline queue. When the clock
// reaches its due time the timer is signalled (waking its waiters; a
// synchronization timer releases one), re-armed if periodic, and its DPC, if
// any, is queued once with the system time as its arguments.
#include <algorithm>

#include "sim/hardware.h"
#include "race.h"
#include "sim/sched.h"

namespace sim {

void ExpireTimer(PKTIMER timer) {
  World::Impl* w = CurrentImpl();
  timer->Header.Inserted = 0;
  Trace("timer.fire", "%s", NameOf(timer, "timer"));
  timer->Header.SignalState = 1;
  SatisfyWaiters(&timer->Header);
  // At the end of time a periodic timer would fall due again at once, for
  // ever: it stays signalled instead.
  if (timer->Period > 0 && w->now < kEndOfTime) {
    auto key = w->AddDeadline(TimeAfter(w->now, uint64_t(timer->Period) * 10000), DeadlineKind::Timer,
                              timer);
    timer->DueTime.QuadPart = static_cast<ULONGLONG>(key.first);
    timer->QueueKey = key.second;
    timer->Header.Inserted = 1;
  }
  if (timer->Dpc) {
    SIM_RACE(Carry(timer, timer->Dpc));
    LARGE_INTEGER t;
    KeQuerySystemTime(&t);
    KeInsertQueueDpc(timer->Dpc, reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(t.LowPart)),
                     reinterpret_cast<PVOID>(static_cast<LONG_PTR>(t.HighPart)));
  }
}

}  // namespace sim

VOID KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type) {
  SIM_RACE(Forget(Timer));
  sim::ForgetObjectName(Timer);
  Timer->Header.Type = Type == SynchronizationTimer ? TimerSynchronizationObject : TimerNotificationObject;
  Timer->Header.Absolute = 0;
  Timer->Header.Size = sizeof(KTIMER);
  Timer->Header.Inserted = 0;
  Timer->Header.SignalState = 0;
  Timer->Header.WaitListHead.Flink = Timer->Header.WaitListHead.Blink = &Timer->Header.WaitListHead;
  Timer->DueTime.QuadPart = 0;
  Timer->TimerListEntry.Flink = Timer->TimerListEntry.Blink = &Timer->TimerListEntry;
  Timer->Dpc = nullptr;
  Timer->Period = 0;
  Timer->QueueKey = 0;
}

VOID KeInitializeTimer(PKTIMER Timer) { KeInitializeTimerEx(Timer, NotificationTimer); }

static BOOLEAN SetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc,
                       bool exact) {
  sim::World::Impl* w = sim::CurrentImpl();
  if (!w) return FALSE;
  if (Timer->Header.WaitListHead.Flink == nullptr) {
    sim::Report("ke.uninitialized-object", "KeSetTimer on a timer that was never initialised");
    KeInitializeTimer(Timer);
  }
  SIM_RACE(Release(Timer));
  BOOLEAN was_set = Timer->Header.Inserted ? TRUE : FALSE;
  if (was_set) w->RemoveDeadline({static_cast<int64_t>(Timer->DueTime.QuadPart), Timer->QueueKey});
  Timer->Header.SignalState = 0;
  Timer->Header.Absolute = DueTime.QuadPart > 0;
  Timer->Dpc = Dpc;
  Timer->Period = Period > 0 ? Period : 0;
  int64_t due = sim::DueTimeOf(w->now, DueTime.QuadPart);
  auto key = w->AddDeadline(due, sim::DeadlineKind::Timer, Timer, exact);
  Timer->DueTime.QuadPart = static_cast<ULONGLONG>(key.first);
  Timer->QueueKey = key.second;
  Timer->Header.Inserted = 1;
  sim::ObjectName name = sim::NameOf(Timer, "timer");
  long long delay = static_cast<long long>(due - w->now);
  if (Period > 0) {
    sim::Trace("timer.set", was_set ? "%s in %lld every %d ms (was set)" : "%s in %lld every %d ms",
               name, delay, Period);
  } else {
    sim::Trace("timer.set", was_set ? "%s in %lld (was set)" : "%s in %lld", name, delay);
  }
  return was_set;
}

// Setting and cancelling a timer go through the kernel's timer table, under
// its lock: other processors (a DPC of this timer taken from the queue at an
// earlier expiry, for one) may run between that and the caller's next step.
// Hardware deadlines (SetTimerExact) are the simulator's own and no such point.
BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc) {
  SIM_RACE(Touch(Timer, sizeof(DISPATCHER_HEADER), sim::race::Kind::AtomicWrite,
                 __builtin_return_address(0)));
  BOOLEAN was_set = SetTimer(Timer, DueTime, Period, Dpc, false);
  sim::YieldPoint("timer.set");
  return was_set;
}

BOOLEAN sim::SetTimerExact(PKTIMER Timer, int64_t due, PKDPC Dpc) {
  LARGE_INTEGER absolute;
  absolute.QuadPart = std::clamp<int64_t>(due, 0, sim::kEndOfTime) + sim::kSystemTimeAtEpoch;
  return SetTimer(Timer, absolute, 0, Dpc, true);
}

BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc) {
  return KeSetTimerEx(Timer, DueTime, 0, Dpc);
}

BOOLEAN KeCancelTimer(PKTIMER Timer) {
  SIM_RACE(Touch(Timer, sizeof(DISPATCHER_HEADER), sim::race::Kind::AtomicWrite,
                 __builtin_return_address(0)));
  BOOLEAN was_set = FALSE;
  if (Timer->Header.Inserted) {
    if (sim::World::Impl* w = sim::CurrentImpl())
      w->RemoveDeadline({static_cast<int64_t>(Timer->DueTime.QuadPart), Timer->QueueKey});
    Timer->Header.Inserted = 0;
    sim::Trace("timer.cancel", "%s", sim::NameOf(Timer, "timer"));
    was_set = TRUE;
  }
  sim::YieldPoint("timer.cancel");
  return was_set;
}

BOOLEAN KeReadStateTimer(PKTIMER Timer) { return Timer->Header.SignalState > 0 ? TRUE : FALSE; }
