// The I/O verifier rules: each faulty driver behaviour below must be caught
// with its rule, and a correct driver must raise none.
#include <string>

#include "io_toy_stack.h"
#include "sim/app.h"
#include "support/sim_test.h"

namespace {

// Builds small device stacks whose drivers break one I/O manager rule at a time, sends IRPs into
// them and checks that the expected finding was raised. A table-driven test covers faults that a
// single IRP sent to the top device can show. The other tests allocate IRPs by hand or go through
// an opened file, because their faults concern freeing, ownership or an IRP that is never
// finished. Devices and IRPs are created inside Run, findings are checked after it, and ResetWorld
// comes between two worlds of the same test.
class IoVerifierTest : public SimTest {};

// Does nothing, since no test cancels an IRP that carries it. The case using it needs only a
// non-null cancel routine still set at completion.
VOID NoCancel(PDEVICE_OBJECT, PIRP) {}

// Lets completion go on up the stack without calling IoMarkIrpPending when irp->PendingReturned is
// set, the omission that the lost-pending case relies on.
NTSTATUS ContinueCompletion(PDEVICE_OBJECT, PIRP, PVOID) { return STATUS_SUCCESS; }

// Frees the IRP and then tells the I/O manager to go on completing it, so the manager's next
// access touches a freed IRP.
NTSTATUS FreeAndContinue(PDEVICE_OBJECT, PIRP irp, PVOID) {
  IoFreeIrp(irp);
  return STATUS_SUCCESS;  // must have been STATUS_MORE_PROCESSING_REQUIRED
}

// One faulty stack and the finding it must raise. The bottom behaviour is added first and the
// upper one, if set, is attached above it, so the IRP enters at the upper device.
struct FaultCase {
  const char* what;
  const char* rule;
  UCHAR major;
  toy::Behaviour bottom;
  toy::Behaviour upper;  // null: a one-device stack
};

// In the two-device rows the bottom driver behaves correctly, so the finding can come only from
// how the upper driver passes the IRP on.
std::vector<FaultCase> FaultCases() {
  std::vector<FaultCase> cases;
  cases.push_back({"completed twice", "io.irp-completed-twice", IRP_MJ_READ,
                   [](PDEVICE_OBJECT, PIRP irp) {
                     irp->IoStatus.Status = STATUS_SUCCESS;
                     IoCompleteRequest(irp, IO_NO_INCREMENT);
                     IoCompleteRequest(irp, IO_NO_INCREMENT);
                     return STATUS_SUCCESS;
                   },
                   nullptr});
  cases.push_back({"completed with a cancel routine set", "io.completed-with-cancel-routine",
                   IRP_MJ_READ,
                   [](PDEVICE_OBJECT, PIRP irp) {
                     // A driver must take its cancel routine out before completing. Here it is
                     // still in the IRP when IoCompleteRequest runs.
                     IoSetCancelRoutine(irp, NoCancel);
                     irp->IoStatus.Status = STATUS_SUCCESS;
                     IoCompleteRequest(irp, IO_NO_INCREMENT);
                     return STATUS_SUCCESS;
                   },
                   nullptr});
  cases.push_back({"completed with STATUS_PENDING", "io.completed-with-pending-status",
                   IRP_MJ_READ,
                   [](PDEVICE_OBJECT, PIRP irp) {
                     // STATUS_PENDING may be returned from a dispatch routine but is not a valid
                     // final status. The return value below is a final one, so only IoStatus is
                     // wrong.
                     irp->IoStatus.Status = STATUS_PENDING;
                     IoCompleteRequest(irp, IO_NO_INCREMENT);
                     return STATUS_SUCCESS;
                   },
                   nullptr});
  cases.push_back({"STATUS_PENDING returned, not marked", "io.pending-not-marked", IRP_MJ_WRITE,
                   [](PDEVICE_OBJECT, PIRP irp) {
                     irp->IoStatus.Status = STATUS_SUCCESS;
                     IoCompleteRequest(irp, IO_NO_INCREMENT);
                     // The stack location was not marked with IoMarkIrpPending, so the return
                     // value and the mark disagree.
                     return STATUS_PENDING;
                   },
                   nullptr});
  // The upper driver's completion routine forgets to propagate the pending
  // mark, and the upper dispatch returns the lower driver's STATUS_PENDING.
  cases.push_back({"pending lost by a completion routine", "io.pending-not-marked", IRP_MJ_READ,
                   [](PDEVICE_OBJECT, PIRP irp) {
                     IoMarkIrpPending(irp);
                     irp->IoStatus.Status = STATUS_SUCCESS;
                     IoCompleteRequest(irp, IO_NO_INCREMENT);
                     return STATUS_PENDING;
                   },
                   [](PDEVICE_OBJECT d, PIRP irp) {
                     IoCopyCurrentIrpStackLocationToNext(irp);
                     // Once a completion routine is set, the I/O manager leaves it to that routine
                     // to carry the pending mark up to this driver's location.
                     IoSetCompletionRoutine(irp, ContinueCompletion, nullptr, TRUE, TRUE, TRUE);
                     return IoCallDriver(toy::Ext(d)->lower, irp);
                   }});
  cases.push_back({"marked pending, final status returned", "io.marked-pending-not-returned",
                   IRP_MJ_READ,
                   [](PDEVICE_OBJECT, PIRP irp) {
                     // The reverse mismatch: the mark promises STATUS_PENDING, but the dispatch
                     // routine returns the final status.
                     IoMarkIrpPending(irp);
                     irp->IoStatus.Status = STATUS_SUCCESS;
                     IoCompleteRequest(irp, IO_NO_INCREMENT);
                     return STATUS_SUCCESS;
                   },
                   nullptr});
  cases.push_back({"power IRP completed without PoStartNextPowerIrp", "power.start-next-missing",
                   IRP_MJ_POWER, toy::CompleteWith(STATUS_SUCCESS), nullptr});
  cases.push_back({"power IRP passed down without PoStartNextPowerIrp",
                   "power.start-next-missing", IRP_MJ_POWER,
                   [](PDEVICE_OBJECT, PIRP irp) {
                     PoStartNextPowerIrp(irp);
                     irp->IoStatus.Status = STATUS_SUCCESS;
                     IoCompleteRequest(irp, IO_NO_INCREMENT);
                     return STATUS_SUCCESS;
                   },
                   [](PDEVICE_OBJECT d, PIRP irp) {
                     IoCopyCurrentIrpStackLocationToNext(irp);
                     // The lower driver's PoStartNextPowerIrp does not count for this one; each
                     // driver in the stack owes its own call.
                     return PoCallDriver(toy::Ext(d)->lower, irp);
                   }});
  return cases;
}

TEST_F(IoVerifierTest, EachFaultyBehaviourIsCaughtByItsRule) {
  for (FaultCase& c : FaultCases()) {
    SCOPED_TRACE(c.what);
    Run([&] {
      toy::Stack stack;
      stack.Add(c.bottom);
      if (c.upper) stack.Add(c.upper);
      sim::IrpRequest request;
      request.major = c.major;
      // Power rows need a real minor code; for reads and writes zero is the normal one.
      request.minor = c.major == IRP_MJ_POWER ? IRP_MN_SET_POWER : 0;
      request.initial_status = STATUS_SUCCESS;
      sim::SendIrpAndWait(stack.top(), request);
    });
    ExpectFinding(c.rule);
    ResetWorld();
  }
}

// Repeats the two-layer power path of the faulty row, with both drivers calling
// PoStartNextPowerIrp.
TEST_F(IoVerifierTest, CorrectPowerHandlingRaisesNothing) {
  Run([&] {
    toy::Stack stack;
    stack.Add([](PDEVICE_OBJECT, PIRP irp) {
      PoStartNextPowerIrp(irp);
      irp->IoStatus.Status = STATUS_SUCCESS;
      IoCompleteRequest(irp, IO_NO_INCREMENT);
      return STATUS_SUCCESS;
    });
    stack.Add([](PDEVICE_OBJECT d, PIRP irp) {
      // Must come before the skip, while the current stack location is still this driver's.
      PoStartNextPowerIrp(irp);
      IoSkipCurrentIrpStackLocation(irp);
      return PoCallDriver(toy::Ext(d)->lower, irp);
    });
    sim::IrpRequest request;
    request.major = IRP_MJ_POWER;
    request.minor = IRP_MN_SET_POWER;
    EXPECT_EQ(sim::SendIrpAndWait(stack.top(), request).Status, STATUS_SUCCESS);
  });
}

// Reaches a freed IRP in three ways, each in its own world: by sending it, by cancelling it and by
// continuing its completion.
TEST_F(IoVerifierTest, UseOfAFreedIrpIsCaught) {
  Run([&] {
    toy::Stack stack;
    PDEVICE_OBJECT d = stack.Add(toy::CompleteWith(STATUS_SUCCESS));
    PIRP irp = IoAllocateIrp(1, FALSE);
    IoFreeIrp(irp);
    IoCallDriver(d, irp);
  });
  ExpectFinding("io.irp-used-after-free");
  ResetWorld();
  Run([&] {
    PIRP irp = IoAllocateIrp(1, FALSE);
    IoFreeIrp(irp);
    IoCancelIrp(irp);
  });
  ExpectFinding("io.irp-used-after-free");
  ResetWorld();
  // A completion routine that frees its IRP must stop the completion.
  Run([&] {
    toy::Stack stack;
    PDEVICE_OBJECT d = stack.Add(toy::CompleteWith(STATUS_SUCCESS));
    PIRP irp = IoAllocateIrp(d->StackSize, FALSE);
    // IoCallDriver makes the next location current for the target, so the sender fills in that
    // one.
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
    IoSetCompletionRoutine(irp, FreeAndContinue, nullptr, TRUE, TRUE, TRUE);
    IoCallDriver(d, irp);
  });
  ExpectFinding("io.irp-used-after-free");
}

TEST_F(IoVerifierTest, AllocatedIrpCompletedPastItsSenderIsCaught) {
  Run([&] {
    toy::Stack stack;
    PDEVICE_OBJECT d = stack.Add(toy::CompleteWith(STATUS_SUCCESS));
    PIRP irp = IoAllocateIrp(d->StackSize, FALSE);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
    IoCallDriver(d, irp);  // no routine of the sender's to take it back
  });
  ExpectFinding("io.allocated-irp-not-reclaimed");
}

TEST_F(IoVerifierTest, RequestsNeverCompletedAreReportedAsLeaked) {
  Run([&] {
    toy::Stack stack;
    PIRP kept = nullptr;
    KEVENT read_kept;
    KeInitializeEvent(&read_kept, NotificationEvent, FALSE);
    stack.Add(
        [&](PDEVICE_OBJECT, PIRP irp) {
          // Opening the file sends a create request through this same behaviour. It must succeed,
          // or Open would fail before any read is sent.
          if (IoGetCurrentIrpStackLocation(irp)->MajorFunction != IRP_MJ_READ) {
            irp->IoStatus.Status = STATUS_SUCCESS;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return STATUS_SUCCESS;
          }
          // Mark and return value agree here, so the missing completion is the only fault.
          IoMarkIrpPending(irp);
          kept = irp;  // and forgotten
          // Set after `kept` is stored, so the waiting test finds the pointer filled in.
          KeSetEvent(&read_kept, IO_NO_INCREMENT, FALSE);
          return STATUS_PENDING;
        },
        L"\\Device\\Forgetful");
    std::unique_ptr<sim::app::File> file;
    ASSERT_EQ(sim::app::File::Open("\\Device\\Forgetful", &file), STATUS_SUCCESS);
    auto read = file->ReadAsync(4);
    // However many interleaving points the read passes on its way down.
    KeWaitForSingleObject(&read_kept, Executive, KernelMode, FALSE, nullptr);
    ASSERT_NE(kept, nullptr);
    EXPECT_FALSE(read->done());
    auto outstanding = sim::OutstandingIrps();
    // The create request has been completed, so only the read remains.
    ASSERT_EQ(outstanding.size(), 1u);
    EXPECT_EQ(outstanding[0].major, IRP_MJ_READ);
    EXPECT_EQ(outstanding[0].origin, "application");
  });
  ExpectFinding("io.irp-leaked");
}

}  // namespace
