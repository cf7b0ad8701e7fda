// System threads: each is a fiber whose thread object (waitable, signalled
// at exit) is reached through the handle PsCreateSystemThread returns.
// The priorities a driver sets are recorded but do not steer the
// scheduler: on a multiprocessor any ready thread may run at any
// interleaving point. (The priority-based policy draws priorities of its
// own, from the seed.)
#include "km/zw.h"
#include "sim/faults.h"
#include "sim/sched.h"

namespace sim {
namespace {

void CheckThreadExit(Fiber* f, const char* how) {
  if (f->irql != PASSIVE_LEVEL) {
    Report("irql.routine-return-mismatch",
           Format("system thread %s %s at %s; it started at PASSIVE_LEVEL", f->name.c_str(), how,
                  IrqlName(f->irql)));
  }
  if (!f->held.empty()) {
    Report("lock.held-at-routine-return",
           Format("system thread %s %s holding %zu lock(s)", f->name.c_str(), how, f->held.size()));
  }
}

}  // namespace

NTSTATUS Fiber::Handle::Close() {
  Fiber* f = fiber;
  f->handle_open = false;
  f->world->Reclaim(f);  // `this` may be gone from here on
  return STATUS_SUCCESS;
}

}  // namespace sim

NTSTATUS PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess,
                              struct _OBJECT_ATTRIBUTES* ObjectAttributes, HANDLE ProcessHandle,
                              PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine,
                              PVOID StartContext) {
  (void)DesiredAccess;
  (void)ProcessHandle;
  sim::World::Impl* w = sim::CurrentImpl();
  if (!w || !ThreadHandle || !StartRoutine) return STATUS_INVALID_PARAMETER;
  // A dispatch routine runs in the context of the calling application, and
  // a handle made there without OBJ_KERNEL_HANDLE lands in that process's
  // handle table, where the application can use or close it.
  if (w->current && w->current->kind == sim::FiberKind::Application &&
      (!ObjectAttributes || (ObjectAttributes->Attributes & OBJ_KERNEL_HANDLE) == 0)) {
    sim::Report("ob.handle-in-user-process",
                sim::Format("PsCreateSystemThread from %s without OBJ_KERNEL_HANDLE: the thread "
                            "handle goes into the calling application's handle table",
                            w->current->name.c_str()));
  }
  if (KeGetCurrentIrql() != PASSIVE_LEVEL)
    sim::Report("irql.create-thread-above-passive",
                sim::Format("PsCreateSystemThread at %s", sim::IrqlName(KeGetCurrentIrql())));
  // Thread creation needs a thread object, a stack and a handle: it fails
  // when memory is short, as any allocation does.
  if (sim::ShouldFail("ps.PsCreateSystemThread", {}, __builtin_return_address(0)))
    return STATUS_INSUFFICIENT_RESOURCES;
  sim::Fiber* f = w->NewFiber(sim::FiberKind::SystemThread, "", nullptr);
  f->name = sim::Format("system%u", f->id);
  f->body = [f, StartRoutine, StartContext] {
    StartRoutine(StartContext);
    sim::CheckThreadExit(f, "returned");
  };
  *ThreadHandle = sim::MakeHandle(&f->handle);
  f->handle_open = true;
  if (ClientId) {
    ClientId->UniqueProcess = reinterpret_cast<HANDLE>(uintptr_t{4});
    ClientId->UniqueThread = reinterpret_cast<HANDLE>(uintptr_t{f->id} * 4);
  }
  std::string routine = sim::RoutineName(reinterpret_cast<const void*>(StartRoutine));
  sim::Trace("thread.create", routine.empty() ? f->name : f->name + " " + routine);
  sim::YieldPoint("thread.create");
  return STATUS_SUCCESS;
}

NTSTATUS PsTerminateSystemThread(NTSTATUS ExitStatus) {
  sim::Fiber* f = sim::CurrentFiber();
  if (!f || f->kind != sim::FiberKind::SystemThread) {
    sim::Report("thread.terminate-not-system-thread",
                sim::Format("PsTerminateSystemThread(0x%08X) outside a system thread",
                            static_cast<unsigned>(ExitStatus)));
    return STATUS_INVALID_PARAMETER;
  }
  sim::CheckThreadExit(f, "terminated");
  sim::Trace("thread.terminate", "%s status 0x%08X", f->name.c_str(),
                                             static_cast<unsigned>(ExitStatus));
  throw sim::FiberExit{};
}

PKTHREAD KeGetCurrentThread(void) {
  static _KTHREAD outside{};
  sim::Fiber* f = sim::CurrentFiber();
  return f ? &f->thread : &outside;
}

KPRIORITY KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority) {
  KPRIORITY old = Thread->priority;
  Thread->priority = Priority;
  if (Thread->fiber)
    sim::Trace("thread.priority", "%s %d -> %d", Thread->fiber->name.c_str(), old, Priority);
  return old;
}

VOID KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR BugCheckParameter1, ULONG_PTR BugCheckParameter2,
                  ULONG_PTR BugCheckParameter3, ULONG_PTR BugCheckParameter4) {
  sim::Report("ke.bugcheck",
              sim::Format("KeBugCheckEx(0x%X, 0x%llX, 0x%llX, 0x%llX, 0x%llX)", BugCheckCode,
                          static_cast<unsigned long long>(BugCheckParameter1),
                          static_cast<unsigned long long>(BugCheckParameter2),
                          static_cast<unsigned long long>(BugCheckParameter3),
                          static_cast<unsigned long long>(BugCheckParameter4)));
  sim::World::Impl* w = sim::CurrentImpl();
  if (w && w->current) {
    w->stop = true;
    throw sim::FiberExit{};
  }
  std::abort();
}
