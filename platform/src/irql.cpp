// IRQL of the running fiber. Each fiber carries its own; code outside any
// fiber (test set-up, the scheduler's callbacks) has one of its own too.
#include "sim/sched.h"

KIRQL KeGetCurrentIrql(void) { return sim::CurrentIrqlRef(); }

VOID KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql) {
  KIRQL& irql = sim::CurrentIrqlRef();
  if (NewIrql < irql)
    sim::Report("irql.raise-to-lower", sim::Format("KeRaiseIrql to %s from %s", sim::IrqlName(NewIrql),
                                                   sim::IrqlName(irql)));
  *OldIrql = irql;
  irql = NewIrql;
}

VOID KeLowerIrql(KIRQL NewIrql) {
  KIRQL& irql = sim::CurrentIrqlRef();
  if (NewIrql > irql)
    sim::Report("irql.lower-to-higher", sim::Format("KeLowerIrql to %s from %s", sim::IrqlName(NewIrql),
                                                    sim::IrqlName(irql)));
  irql = NewIrql;
}

KIRQL KeRaiseIrqlToDpcLevel(void) {
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  return old;
}

VOID KeEnterCriticalRegion(void) {}
VOID KeLeaveCriticalRegion(void) {}
