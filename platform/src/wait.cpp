// Dispatcher objects and waits: events, the signalling protocol shared with
// timers and thread objects, KeWaitForSingleObject/KeWaitForMultipleObjects
// and KeDelayExecutionThread.
//
// A waiting fiber links one wait block per object into the object's wait
// list, in arrival order. Signalling an object walks its list from the
// oldest waiter: a wait-any waiter is satisfied by this object (its index is
// the wait status), a wait-all waiter only when all its objects are
// signalled. A synchronization object is consumed (reset) by the first waiter
// it satisfies, so it releases exactly one.
#include "race.h"
#include "sim/sched.h"

namespace sim {
namespace io {
bool ObjectInReleasedDevice(const void* object, std::string* device);  // io_core.cpp
}  // namespace io
namespace {

void InitList(LIST_ENTRY* head) { head->Flink = head->Blink = head; }

void InsertTail(LIST_ENTRY* head, LIST_ENTRY* entry) {
  entry->Flink = head;
  entry->Blink = head->Blink;
  head->Blink->Flink = entry;
  head->Blink = entry;
}

void Unlink(LIST_ENTRY* entry) {
  entry->Blink->Flink = entry->Flink;
  entry->Flink->Blink = entry->Blink;
  entry->Flink = entry->Blink = entry;
}

// A zeroed, never-initialised object: report once and make it usable so the
// run goes on deterministically.
DISPATCHER_HEADER* Checked(PVOID object, const char* where) {
  auto* h = static_cast<DISPATCHER_HEADER*>(object);
  std::string device;
  if (io::ObjectInReleasedDevice(object, &device)) {
    Report("io.released-device-memory",
           Format("%s on an object in %s, which was deleted with nothing holding it", where,
                  device.c_str()));
  }
  if (h->WaitListHead.Flink == nullptr) {
    Report("ke.uninitialized-object", Format("%s on an object that was never initialised", where));
    InitList(&h->WaitListHead);
  }
  return h;
}

// "wait": what waits, on which objects (threads by name, timers and events
// by number), and for how long when the wait has a time-out (`delay` < 0:
// none). The text reads "KeWaitForSingleObject event#4 for 30000".
void TraceWait(const char* what, ULONG count, PVOID objects[], int64_t delay) {
  if (count > 3) {
    std::string tags;
    for (ULONG i = 0; i < count; ++i) {
      if (i) tags += ',';
      auto* h = static_cast<DISPATCHER_HEADER*>(objects[i]);
      tags += h->Type == ThreadObject ? static_cast<_KTHREAD*>(objects[i])->fiber->name
              : h->Type >= TimerNotificationObject ? ObjectTag(h, "timer")
                                                   : ObjectTag(h, "event");
    }
    if (delay >= 0) {
      Trace("wait", "%s %s for %lld", what, tags, static_cast<long long>(delay));
    } else {
      Trace("wait", "%s %s", what, tags);
    }
    return;
  }
  static const char* const kUntimed[] = {"%s ", "%s %s", "%s %s,%s", "%s %s,%s,%s"};
  static const char* const kTimed[] = {"%s  for %lld", "%s %s for %lld", "%s %s,%s for %lld",
                                       "%s %s,%s,%s for %lld"};
  trace_args::Encoder e;
  e.Put(what);
  for (ULONG i = 0; i < count; ++i) {
    auto* h = static_cast<DISPATCHER_HEADER*>(objects[i]);
    if (h->Type == ThreadObject) {
      e.Put(static_cast<_KTHREAD*>(objects[i])->fiber->name);
    } else {
      e.Put(NameOf(h, h->Type >= TimerNotificationObject ? "timer" : "event"));
    }
  }
  if (delay >= 0) e.Put(static_cast<long long>(delay));
  trace_args::Record("wait", (delay >= 0 ? kTimed : kUntimed)[count], e.data(), e.size());
}

// An object in freed pool: report the use, and leave the memory alone.
bool InFreedPool(PVOID object, const char* where) {
  std::string freed;
  if (!InFreedMemory(object, &freed)) return false;
  Report("lifetime.freed-object-used", Format("%s on an object in %s", where, freed.c_str()));
  return true;
}

bool IsSynchronization(const DISPATCHER_HEADER* h) {
  return h->Type == EventSynchronizationObject || h->Type == TimerSynchronizationObject;
}

void Consume(DISPATCHER_HEADER* h) {
  if (IsSynchronization(h)) h->SignalState = 0;
}

// Satisfies the wait at once if it can, consuming what it takes.
bool TrySatisfy(ULONG count, PVOID objects[], WAIT_TYPE type, NTSTATUS* status) {
  if (type == WaitAny) {
    for (ULONG i = 0; i < count; ++i) {
      auto* h = static_cast<DISPATCHER_HEADER*>(objects[i]);
      if (h->SignalState > 0) {
        Consume(h);
        *status = STATUS_WAIT_0 + static_cast<NTSTATUS>(i);
        return true;
      }
    }
    return false;
  }
  for (ULONG i = 0; i < count; ++i)
    if (static_cast<DISPATCHER_HEADER*>(objects[i])->SignalState <= 0) return false;
  for (ULONG i = 0; i < count; ++i) Consume(static_cast<DISPATCHER_HEADER*>(objects[i]));
  *status = STATUS_WAIT_0;
  return true;
}

}  // namespace

void EndWait(Fiber* f, NTSTATUS status) {
  World::Impl* w = CurrentImpl();
  for (ULONG i = 0; i < f->wait_count; ++i) {
    Unlink(&f->wait_blocks[i].WaitListEntry);
    if (w) w->checked_objects.Remove(f->wait_blocks[i].Object);
    // A finished thread waited on together with other objects keeps its
    // record while the wait lasts. (The object is not read: it may lie in
    // freed memory by now.)
    if (w && !w->finished_but_held.empty()) {
      auto held = w->finished_but_held.find(f->wait_blocks[i].Object);
      if (held != w->finished_but_held.end()) w->Reclaim(held->second);
    }
  }
  f->wait_count = 0;
  if (f->has_deadline) {
    if (w) w->RemoveDeadline(f->deadline_key);
    f->has_deadline = false;
  }
  f->wait_status = status;
  if (w) w->Wake(f);
}

void SatisfyWaiters(DISPATCHER_HEADER* h) {
  if (h->WaitListHead.Flink == nullptr) return;
  LIST_ENTRY* head = &h->WaitListHead;
  // Restart from the head after each release: a release unlinks all of the
  // waiter's blocks, which may include the next entry.
  bool again = true;
  while (again && h->SignalState > 0) {
    again = false;
    for (LIST_ENTRY* e = head->Flink; e != head; e = e->Flink) {
      KWAIT_BLOCK* wb = CONTAINING_RECORD(e, KWAIT_BLOCK, WaitListEntry);
      Fiber* f = wb->Thread->fiber;
      if (f->wait_type == WaitAny) {
        Consume(h);
        EndWait(f, STATUS_WAIT_0 + wb->WaitKey);
        again = true;
        break;
      }
      bool all = true;
      for (ULONG i = 0; i < f->wait_count; ++i)
        if (static_cast<DISPATCHER_HEADER*>(f->wait_blocks[i].Object)->SignalState <= 0) all = false;
      if (all) {
        for (ULONG i = 0; i < f->wait_count; ++i)
          Consume(static_cast<DISPATCHER_HEADER*>(f->wait_blocks[i].Object));
        EndWait(f, STATUS_WAIT_0);
        again = true;
        break;
      }
    }
  }
}

NTSTATUS WaitForObjects(ULONG count, PVOID objects[], WAIT_TYPE type, PLARGE_INTEGER timeout,
                        bool check_irql, const char* what) {
  World::Impl* w = CurrentImpl();
  if (check_irql && KeGetCurrentIrql() >= DISPATCH_LEVEL && (!timeout || timeout->QuadPart != 0)) {
    Report("irql.wait-at-dispatch",
           Format("%s with %s time-out at %s", what, timeout ? "a non-zero" : "no",
                  IrqlName(KeGetCurrentIrql())));
  }
  if (count > MAXIMUM_WAIT_OBJECTS) {
    Report("ke.wait-too-many-objects", Format("%s on %u objects", what, count));
    return STATUS_INVALID_PARAMETER;
  }
  YieldPoint("wait");
  for (ULONG i = 0; i < count; ++i)
    if (InFreedPool(objects[i], what)) return STATUS_INVALID_PARAMETER;
  for (ULONG i = 0; i < count; ++i) Checked(objects[i], what);

  NTSTATUS status;
  if (count > 0 && TrySatisfy(count, objects, type, &status)) {
    SIM_RACE(AcquireSatisfied(count, objects, type == WaitAll, status));
    return status;
  }
  if (timeout && timeout->QuadPart == 0) return STATUS_TIMEOUT;

  Fiber* f = w ? w->current : nullptr;
  int64_t due = 0;
  if (timeout) {
    due = DueTimeOf(w ? w->now : 0, timeout->QuadPart);
    if (due <= (w ? w->now : 0)) return STATUS_TIMEOUT;
  }
  if (!f) {
    Report("sim.wait-outside-fiber", Format("%s would block outside any fiber", what));
    return STATUS_TIMEOUT;
  }

  for (ULONG i = 0; i < count; ++i) {
    KWAIT_BLOCK* wb = &f->wait_blocks[i];
    wb->Thread = &f->thread;
    wb->Object = objects[i];
    wb->WaitKey = static_cast<USHORT>(i);
    wb->WaitType = static_cast<UCHAR>(type);
    InsertTail(&static_cast<DISPATCHER_HEADER*>(objects[i])->WaitListHead, &wb->WaitListEntry);
    w->checked_objects.Add(objects[i]);
  }
  f->wait_count = count;
  f->wait_type = type;
  f->wait_what = what;
  f->wait_status = STATUS_TIMEOUT;
  if (timeout) {
    f->deadline_key = w->AddDeadline(due, DeadlineKind::Wait, f);
    f->has_deadline = true;
  }
  TraceWait(what, count, objects, timeout ? due - w->now : -1);
  w->Block(f, count ? BlockReason::Objects : BlockReason::Delay);
  Trace("wait.end", "%s 0x%X", what, static_cast<unsigned>(f->wait_status));
  SIM_RACE(AcquireSatisfied(count, objects, type == WaitAll, f->wait_status));
  return f->wait_status;
}

}  // namespace sim

using sim::Format;

VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State) {
  SIM_RACE(Forget(Event));
  sim::ForgetObjectName(Event);
  Event->Header.Type = Type == SynchronizationEvent ? EventSynchronizationObject : EventNotificationObject;
  Event->Header.Absolute = 0;
  Event->Header.Size = sizeof(KEVENT);
  Event->Header.Inserted = 0;
  Event->Header.SignalState = State ? 1 : 0;
  sim::InitList(&Event->Header.WaitListHead);
}

// Setting and resetting an event are interleaving points on both sides:
// another processor may act on what came before, or on the new state,
// before this one goes on.
LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait) {
  (void)Increment;
  (void)Wait;
  SIM_RACE(Touch(Event, sizeof(DISPATCHER_HEADER), sim::race::Kind::AtomicWrite,
                 __builtin_return_address(0)));
  sim::YieldPoint("event.set");
  if (sim::InFreedPool(Event, "KeSetEvent")) return 0;
  DISPATCHER_HEADER* h = sim::Checked(Event, "KeSetEvent");
  LONG previous = h->SignalState;
  SIM_RACE(Release(Event));
  h->SignalState = 1;
  sim::SatisfyWaiters(h);
  sim::YieldPoint("event.set");
  return previous;
}

VOID KeClearEvent(PRKEVENT Event) {
  SIM_RACE(Touch(Event, sizeof(DISPATCHER_HEADER), sim::race::Kind::AtomicWrite,
                 __builtin_return_address(0)));
  sim::YieldPoint("event.reset");
  if (sim::InFreedPool(Event, "KeClearEvent")) return;
  sim::Checked(Event, "KeClearEvent")->SignalState = 0;
  sim::YieldPoint("event.reset");
}

LONG KeResetEvent(PRKEVENT Event) {
  SIM_RACE(Touch(Event, sizeof(DISPATCHER_HEADER), sim::race::Kind::AtomicWrite,
                 __builtin_return_address(0)));
  sim::YieldPoint("event.reset");
  if (sim::InFreedPool(Event, "KeResetEvent")) return 0;
  DISPATCHER_HEADER* h = sim::Checked(Event, "KeResetEvent");
  LONG previous = h->SignalState;
  h->SignalState = 0;
  sim::YieldPoint("event.reset");
  return previous;
}

LONG KeReadStateEvent(PRKEVENT Event) {
  SIM_RACE(Touch(Event, sizeof(DISPATCHER_HEADER), sim::race::Kind::AtomicRead,
                 __builtin_return_address(0)));
  SIM_RACE(Acquire(Event));
  return Event->Header.SignalState;
}

NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                               BOOLEAN Alertable, PLARGE_INTEGER Timeout) {
  (void)WaitReason;
  (void)WaitMode;
  (void)Alertable;
  PVOID objects[1] = {Object};
  return sim::WaitForObjects(1, objects, WaitAny, Timeout, true, "KeWaitForSingleObject");
}

NTSTATUS KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType,
                                  KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                                  BOOLEAN Alertable, PLARGE_INTEGER Timeout,
                                  PKWAIT_BLOCK WaitBlockArray) {
  (void)WaitReason;
  (void)WaitMode;
  (void)Alertable;
  if (Count > THREAD_WAIT_OBJECTS && !WaitBlockArray) {
    sim::Report("ke.wait-block-array-missing",
                Format("KeWaitForMultipleObjects on %u objects needs a wait block array", Count));
  }
  if (Count == 0) {
    sim::Report("ke.wait-too-many-objects", "KeWaitForMultipleObjects on no objects");
    return STATUS_INVALID_PARAMETER;
  }
  return sim::WaitForObjects(Count, Object, WaitType, Timeout, true, "KeWaitForMultipleObjects");
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                PLARGE_INTEGER Interval) {
  (void)WaitMode;
  (void)Alertable;
  if (!Interval) {
    sim::Report("ke.delay-without-interval", "KeDelayExecutionThread with no interval");
    return STATUS_INVALID_PARAMETER;
  }
  NTSTATUS s = sim::WaitForObjects(0, nullptr, WaitAny, Interval, true, "KeDelayExecutionThread");
  return s == STATUS_TIMEOUT ? STATUS_SUCCESS : s;
}
