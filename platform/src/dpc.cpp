// DPCs. Queued DPCs run one at a time, in queue order, at DISPATCH_LEVEL on
// the world's DPC fiber, which is created on first use and sleeps while the
// queue is empty. High-importance DPCs go to the front of the queue.
#include "race.h"
#include "sim/sched.h"

namespace sim {
namespace {

bool QueueEmpty(const World::Impl& w) { return w.dpc_queue.Flink == &w.dpc_queue; }

}  // namespace

void DpcFiberBody() {
  World::Impl* w = CurrentImpl();
  Fiber* self = w->current;
  for (;;) {
    while (!QueueEmpty(*w)) {
      LIST_ENTRY* e = w->dpc_queue.Flink;
      e->Blink->Flink = e->Flink;
      e->Flink->Blink = e->Blink;
      e->Flink = e->Blink = e;
      PKDPC dpc = CONTAINING_RECORD(e, KDPC, DpcListEntry);
      dpc->DpcData = nullptr;
      PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
      PVOID context = dpc->DeferredContext;
      PVOID a1 = dpc->SystemArgument1;
      PVOID a2 = dpc->SystemArgument2;
      ObjectName tag = NameOf(dpc, "dpc");
      std::string name = RoutineName(reinterpret_cast<const void*>(routine));
      if (name.empty()) {
        Trace("dpc.run", "%s", tag);
      } else {
        Trace("dpc.run", "%s %s", tag, name);
      }
      self->irql = DISPATCH_LEVEL;
      w->dpc_running = true;
      w->dpc_current = dpc;
      // The routine may free the DPC's memory: nothing below touches `dpc`.
      // To the race detector each run is a processor of its own that has
      // seen what the queuer did.
      SIM_RACE(DpcStarts(self, dpc));
      routine(dpc, context, a1, a2);
      SIM_RACE(DpcEnds(self, dpc, &w->dpc_drained));
      w->dpc_running = false;
      w->dpc_current = nullptr;
      if (self->irql != DISPATCH_LEVEL) {
        Report("irql.routine-return-mismatch",
               Format("DPC %s#%u returned at %s; it was called at DISPATCH_LEVEL", tag.prefix,
                      tag.number, IrqlName(self->irql)));
        self->irql = DISPATCH_LEVEL;
      }
      if (!self->held.empty()) {
        Report("lock.held-at-routine-return",
               Format("DPC %s#%u returned holding %zu lock(s)", tag.prefix, tag.number,
                      self->held.size()));
        self->held.clear();
      }
    }
    // Drained only with the queue empty, and set without an interleaving
    // point between that look and the set (KeSetEvent has one on each side):
    // a DPC queued in between would otherwise find a flush already over.
    if (!QueueEmpty(*w)) continue;
    SIM_RACE(Release(&w->dpc_drained));
    w->dpc_drained.Header.SignalState = 1;
    SatisfyWaiters(&w->dpc_drained.Header);
    self->wait_what = "idle";
    w->Block(self, BlockReason::DpcIdle);
  }
}

}  // namespace sim

VOID KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext) {
  SIM_RACE(Forget(Dpc));
  sim::ForgetObjectName(Dpc);
  Dpc->Type = 0x13;
  Dpc->Importance = MediumImportance;
  Dpc->Number = 0;
  Dpc->DpcListEntry.Flink = Dpc->DpcListEntry.Blink = &Dpc->DpcListEntry;
  Dpc->DeferredRoutine = DeferredRoutine;
  Dpc->DeferredContext = DeferredContext;
  Dpc->SystemArgument1 = nullptr;
  Dpc->SystemArgument2 = nullptr;
  Dpc->DpcData = nullptr;
}

VOID KeSetImportanceDpc(PRKDPC Dpc, KDPC_IMPORTANCE Importance) {
  Dpc->Importance = static_cast<UCHAR>(Importance);
}

// An interleaving point on both sides: another processor may queue the same
// DPC first, or run it before this one goes on.
BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2) {
  sim::World::Impl* w = sim::CurrentImpl();
  if (!w) return FALSE;
  sim::YieldPoint("dpc.insert");
  std::string freed;
  if (sim::InFreedMemory(Dpc, &freed)) {
    sim::Report("lifetime.freed-object-used",
                sim::Format("KeInsertQueueDpc on a DPC in %s", freed.c_str()));
    return FALSE;
  }
  BOOLEAN inserted = FALSE;
  SIM_RACE(Touch(Dpc, sizeof *Dpc, sim::race::Kind::AtomicWrite, __builtin_return_address(0)));
  SIM_RACE(Release(Dpc));
  if (!Dpc->DpcData) {
    Dpc->SystemArgument1 = SystemArgument1;
    Dpc->SystemArgument2 = SystemArgument2;
    Dpc->DpcData = &w->dpc_queue;
    LIST_ENTRY* head = &w->dpc_queue;
    LIST_ENTRY* e = &Dpc->DpcListEntry;
    if (Dpc->Importance == HighImportance) {
      e->Blink = head;
      e->Flink = head->Flink;
      head->Flink->Blink = e;
      head->Flink = e;
    } else {
      e->Flink = head;
      e->Blink = head->Blink;
      head->Blink->Flink = e;
      head->Blink = e;
    }
    w->dpc_drained.Header.SignalState = 0;
    if (!w->dpc_fiber) {
      w->dpc_fiber = w->NewFiber(sim::FiberKind::Dpc, "dpc", sim::DpcFiberBody);
    } else if (w->dpc_fiber->block == sim::BlockReason::DpcIdle) {
      w->Wake(w->dpc_fiber);
    }
    sim::Trace("dpc.queue", "%s", sim::NameOf(Dpc, "dpc"));
    inserted = TRUE;
  }
  sim::YieldPoint("dpc.insert");
  return inserted;
}

BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc) {
  if (!Dpc->DpcData) return FALSE;
  LIST_ENTRY* e = &Dpc->DpcListEntry;
  e->Blink->Flink = e->Flink;
  e->Flink->Blink = e->Blink;
  e->Flink = e->Blink = e;
  Dpc->DpcData = nullptr;
  sim::Trace("dpc.remove", "%s", sim::NameOf(Dpc, "dpc"));
  if (sim::World::Impl* w = sim::CurrentImpl()) {
    if (w->dpc_queue.Flink == &w->dpc_queue && !w->dpc_running) {
      w->dpc_drained.Header.SignalState = 1;
      sim::SatisfyWaiters(&w->dpc_drained.Header);
    }
  }
  return TRUE;
}

VOID KeFlushQueuedDpcs(void) {
  sim::World::Impl* w = sim::CurrentImpl();
  if (!w) return;
  if (KeGetCurrentIrql() != PASSIVE_LEVEL)
    sim::Report("irql.flush-dpcs-above-passive",
                sim::Format("KeFlushQueuedDpcs at %s", sim::IrqlName(KeGetCurrentIrql())));
  PVOID objects[1] = {&w->dpc_drained};
  sim::WaitForObjects(1, objects, WaitAny, nullptr, false, "KeFlushQueuedDpcs");
}
