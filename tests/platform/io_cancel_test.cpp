// Cancellation: the system cancel spin lock, IoSetCancelRoutine and
// IoCancelIrp, raced against a driver that queues reads with the usual
// pattern and a completer that serves them.
#include <cstdlib>
#include <set>
#include <string>

#include "io_toy_stack.h"
#include "sim/app.h"
#include "support/sim_test.h"

namespace {

// These tests check who gets to complete a queued read when cancellation and normal completion
// compete for it. Reads sent through a file object reach a toy device, which queues them under the
// system cancel spin lock. From there either its cancel routine or its completer unlinks a read
// under that same lock, and whichever does so completes it. Event waits and yield points place the
// cancel before queueing, after completion or in a seeded race. The last test sends a hand-built
// IRP to record the conditions a cancel routine runs under.
class IoCancelTest : public SimTest {};

// A device that queues reads under the cancel spin lock.
struct QueueingDevice {
  // Changed only with the cancel spin lock held, so a linked read has exactly one taker.
  LIST_ENTRY queue;
  KEVENT arrived;        // a read was queued
  KEVENT gate;           // when gated, dispatch waits here before queueing
  bool gated = false;
  int completions = 0;

  static VOID CancelQueued(PDEVICE_OBJECT device, PIRP irp) {
    (void)device;
    // Entered with the cancel spin lock held. Unlinking before the release keeps CompleteOne from
    // finding a read that is about to be completed here.
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    IoReleaseCancelSpinLock(irp->CancelIrql);
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
  }

  NTSTATUS Dispatch(PDEVICE_OBJECT, PIRP irp) {
    if (IoGetCurrentIrpStackLocation(irp)->MajorFunction != IRP_MJ_READ) {
      irp->IoStatus.Status = STATUS_SUCCESS;
      IoCompleteRequest(irp, IO_NO_INCREMENT);
      return STATUS_SUCCESS;
    }
    // The wait comes before the lock is taken, since holding a spin lock raises the IRQL to
    // DISPATCH_LEVEL, where a thread must not block.
    if (gated) KeWaitForSingleObject(&gate, Executive, KernelMode, FALSE, nullptr);
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    // Checked under the lock that IoCancelIrp also takes, so a cancel is either seen here or finds
    // the routine set below; none falls between.
    if (irp->Cancel) {
      // Cancelled before a cancel routine was set: IoCancelIrp found none.
      IoReleaseCancelSpinLock(irql);
      irp->IoStatus.Status = STATUS_CANCELLED;
      IoCompleteRequest(irp, IO_NO_INCREMENT);
      return STATUS_CANCELLED;
    }
    // Marking, queueing and setting the routine all precede the release, because the read may be
    // completed as soon as the lock is free. After that, Dispatch no longer touches the IRP.
    IoMarkIrpPending(irp);
    InsertTailList(&queue, &irp->Tail.Overlay.ListEntry);
    IoSetCancelRoutine(irp, CancelQueued);
    IoReleaseCancelSpinLock(irql);
    KeSetEvent(&arrived, IO_NO_INCREMENT, FALSE);
    return STATUS_PENDING;
  }

  // Completes the oldest queued read with data, unless its cancel routine
  // got it first. Returns whether it completed one.
  bool CompleteOne() {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    if (IsListEmpty(&queue)) {
      IoReleaseCancelSpinLock(irql);
      return false;
    }
    PIRP irp = CONTAINING_RECORD(queue.Flink, IRP, Tail.Overlay.ListEntry);
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    // Clearing the routine under the lock makes a later IoCancelIrp find nothing to call and
    // return FALSE, which leaves completion to this method.
    IoSetCancelRoutine(irp, nullptr);
    IoReleaseCancelSpinLock(irql);
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_SERIAL_INCREMENT);
    return true;
  }
};

struct Fixture {
  // Declared before the stack and the file, so it is destroyed after them; the dispatch lambda
  // refers to it through this.
  QueueingDevice dev;
  toy::Stack stack;
  std::unique_ptr<sim::app::File> file;

  Fixture() {
    InitializeListHead(&dev.queue);
    // Each satisfied wait resets this event, whereas the gate stays open once set.
    KeInitializeEvent(&dev.arrived, SynchronizationEvent, FALSE);
    KeInitializeEvent(&dev.gate, NotificationEvent, FALSE);
    stack.Add([this](PDEVICE_OBJECT d, PIRP irp) { return dev.Dispatch(d, irp); },
              L"\\Device\\Queueing");
    EXPECT_EQ(sim::app::File::Open("\\Device\\Queueing", &file), STATUS_SUCCESS);
  }
};

TEST_F(IoCancelTest, CancelBeforeTheCancelRoutineIsSet) {
  Run([&] {
    Fixture f;
    f.dev.gated = true;
    auto read = f.file->ReadAsync(8);
    while (!sim::OutstandingIrps().size()) sim::YieldPoint("wait for the read to go out");
    // The dispatch routine waits at its gate: nothing is set to call.
    EXPECT_FALSE(read->Cancel());
    // The failed cancel still left the Cancel flag set, so Dispatch now completes the read as
    // cancelled without ever queueing it.
    KeSetEvent(&f.dev.gate, IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(read->Wait().status, STATUS_CANCELLED);
    EXPECT_TRUE(IsListEmpty(&f.dev.queue));
    EXPECT_EQ(f.file->Close(), STATUS_SUCCESS);
  });
}

TEST_F(IoCancelTest, CancelAfterTheDriverTookTheRequestBack) {
  Run([&] {
    Fixture f;
    auto read = f.file->ReadAsync(8);
    KeWaitForSingleObject(&f.dev.arrived, Executive, KernelMode, FALSE, nullptr);
    ASSERT_TRUE(f.dev.CompleteOne());
    EXPECT_FALSE(read->Cancel());
    EXPECT_EQ(read->Wait().status, STATUS_SUCCESS);
    EXPECT_EQ(read->result().priority_boost, IO_SERIAL_INCREMENT);
    EXPECT_EQ(f.file->Close(), STATUS_SUCCESS);
  });
}

TEST_F(IoCancelTest, CancelRacingTheCompleterCompletesExactlyOnce) {
  // The completer and the canceller run on different fibers, each after a
  // seeded number of scheduling points; either may win, never both.
  std::set<NTSTATUS> outcomes;
  ForEachSeed(40, [&] {
    Fixture f;
    auto read = f.file->ReadAsync(8);
    KeWaitForSingleObject(&f.dev.arrived, Executive, KernelMode, FALSE, nullptr);
    // Each side yields 0 to 3 times before acting.
    int completer_delay = int(sim::World::Current()->Random(7) % 4);
    int canceller_delay = int(sim::World::Current()->Random(7) % 4);
    KEVENT completer_done;
    KeInitializeEvent(&completer_done, NotificationEvent, FALSE);
    sim::World::Current()->Spawn(sim::FiberKind::SystemThread, "completer", [&] {
      for (int i = 0; i < completer_delay; ++i) sim::YieldPoint("completer");
      f.dev.CompleteOne();
      KeSetEvent(&completer_done, IO_NO_INCREMENT, FALSE);
    });
    for (int i = 0; i < canceller_delay; ++i) sim::YieldPoint("canceller");
    read->Cancel();
    NTSTATUS status = read->Wait().status;
    // The completer uses this body's locals by reference, so they must outlive it. If the cancel
    // won, CompleteOne just finds an empty queue.
    KeWaitForSingleObject(&completer_done, Executive, KernelMode, FALSE, nullptr);
    EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_CANCELLED) << std::hex << status;
    outcomes.insert(status);
    EXPECT_TRUE(IsListEmpty(&f.dev.queue));
    EXPECT_EQ(f.file->Close(), STATUS_SUCCESS);
  });
  // Replaying one seed (SIM_SEED) shows one outcome; the full sweep shows both.
  if (std::getenv("SIM_SEED") == nullptr) {
    EXPECT_EQ(outcomes.size(), 2u) << "the seeds should let each side win at least once";
  }
}

TEST_F(IoCancelTest, CancelIoCancelsEveryPendingRequestOfTheFile) {
  Run([&] {
    Fixture f;
    auto first = f.file->ReadAsync(1);
    auto second = f.file->ReadAsync(1);
    KeWaitForSingleObject(&f.dev.arrived, Executive, KernelMode, FALSE, nullptr);
    KeWaitForSingleObject(&f.dev.arrived, Executive, KernelMode, FALSE, nullptr);
    f.file->CancelIo();
    EXPECT_EQ(first->Wait().status, STATUS_CANCELLED);
    EXPECT_EQ(second->Wait().status, STATUS_CANCELLED);
    EXPECT_EQ(first->Wait().information, 0u);
    EXPECT_EQ(f.file->Close(), STATUS_SUCCESS);
  });
}

// Except for release, which is the test's input, the defaults differ from the values expected
// later, so a routine that never ran fails the checks.
struct CancelSeen {
  KIRQL irql = PASSIVE_LEVEL;
  KIRQL cancel_irql = HIGH_LEVEL;
  BOOLEAN cancel = FALSE;
  PDEVICE_OBJECT device = nullptr;
  bool release = true;
};
// Global because a cancel routine receives no context pointer.
CancelSeen g_seen;

VOID RecordingCancel(PDEVICE_OBJECT device, PIRP irp) {
  // Read before the release, which would lower the IRQL to CancelIrql and hide the level the
  // routine was entered at.
  g_seen.irql = KeGetCurrentIrql();
  g_seen.cancel_irql = irp->CancelIrql;
  g_seen.cancel = irp->Cancel;
  g_seen.device = device;
  if (g_seen.release) IoReleaseCancelSpinLock(irp->CancelIrql);
  irp->IoStatus.Status = STATUS_CANCELLED;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
}

TEST_F(IoCancelTest, CancelRoutineRunsWithTheLockHeldAndReleasesItAtCancelIrql) {
  for (bool release : {true, false}) {
    Run([&] {
      g_seen = CancelSeen{};
      g_seen.release = release;
      toy::Stack stack;
      PDEVICE_OBJECT d = stack.Add([](PDEVICE_OBJECT, PIRP irp) {
        IoMarkIrpPending(irp);
        IoSetCancelRoutine(irp, RecordingCancel);
        return STATUS_PENDING;
      });
      // One location per device plus one for the sender: a lone device has StackSize 1, giving 2.
      PIRP irp = IoAllocateIrp(d->StackSize + 1, FALSE);
      IoSetNextIrpStackLocation(irp);  // the sender's own location
      IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
      // Stopping completion here keeps the IRP allocated, so the test can read its status and free
      // it itself.
      IoSetCompletionRoutine(
          irp, [](PDEVICE_OBJECT, PIRP, PVOID) { return STATUS_MORE_PROCESSING_REQUIRED; },
          nullptr, TRUE, TRUE, TRUE);
      EXPECT_EQ(IoCallDriver(d, irp), STATUS_PENDING);
      // The cancel routine runs inside this call, so g_seen can be read straight afterwards.
      EXPECT_TRUE(IoCancelIrp(irp));
      EXPECT_EQ(g_seen.irql, DISPATCH_LEVEL);
      EXPECT_EQ(g_seen.cancel_irql, PASSIVE_LEVEL);
      EXPECT_TRUE(g_seen.cancel);
      EXPECT_EQ(g_seen.device, d);
      // Expected in both passes, even when the routine kept the lock.
      EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
      EXPECT_EQ(irp->IoStatus.Status, STATUS_CANCELLED);
      IoFreeIrp(irp);
    });
    // Only the pass that keeps the lock should produce this finding.
    if (!release) ExpectFinding("io.cancel-routine-kept-lock");
    ResetWorld();
  }
}

}  // namespace
