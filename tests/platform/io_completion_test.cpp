// IRP completion: completion routines run bottom up, the invoke controls,
// STATUS_MORE_PROCESSING_REQUIRED, PendingReturned propagation, the default
// dispatch routine, and device objects.
#include <cstring>
#include <string>
#include <vector>

#include "io_toy_stack.h"
#include "sim/app.h"
#include "support/sim_test.h"

namespace {

class IoCompletionTest : public SimTest {};

struct RoutineLog {
  std::vector<std::string> calls;
  std::vector<bool> pending_returned;
  NTSTATUS result = STATUS_SUCCESS;  // what each routine returns
};

struct RoutineContext {
  RoutineLog* log;
  std::string who;
  KEVENT* done = nullptr;
};

NTSTATUS LogRoutine(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* c = static_cast<RoutineContext*>(context);
  c->log->calls.push_back(c->who);
  c->log->pending_returned.push_back(irp->PendingReturned != FALSE);
  if (c->done) {
    KeSetEvent(c->done, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
  }
  if (irp->PendingReturned) IoMarkIrpPending(irp);
  return c->log->result;
}

// A pass-down behaviour that sets a logging completion routine first.
toy::Behaviour PassDownLogged(RoutineContext* context) {
  return [context](PDEVICE_OBJECT d, PIRP irp) {
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, LogRoutine, context, TRUE, TRUE, TRUE);
    return IoCallDriver(toy::Ext(d)->lower, irp);
  };
}

// Sends a read to the top of the stack with a sender's routine in the first
// location and waits for it; returns the final status.
NTSTATUS SendRead(PDEVICE_OBJECT top, RoutineLog* log, NTSTATUS* returned = nullptr) {
  PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  RoutineContext sender{log, "sender", &done};
  IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
  IoSetCompletionRoutine(irp, LogRoutine, &sender, TRUE, TRUE, TRUE);
  NTSTATUS s = IoCallDriver(top, irp);
  if (returned) *returned = s;
  KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  NTSTATUS status = irp->IoStatus.Status;
  IoFreeIrp(irp);
  return status;
}

TEST_F(IoCompletionTest, RoutinesRunBottomUpAndPendingPropagates) {
  // The bottom device completes synchronously in one case and from another
  // fiber after returning STATUS_PENDING in the other; the order of the
  // routines is the same, and only the pending case shows PendingReturned.
  for (bool pend : {false, true}) {
    Run([&] {
      RoutineLog log;
      RoutineContext middle{&log, "middle"}, top{&log, "top"};
      toy::Stack stack;
      PIRP held = nullptr;
      KEVENT arrived;
      KeInitializeEvent(&arrived, NotificationEvent, FALSE);
      stack.Add([&](PDEVICE_OBJECT, PIRP irp) {
        if (!pend) {
          irp->IoStatus.Status = STATUS_SUCCESS;
          IoCompleteRequest(irp, IO_NO_INCREMENT);
          return STATUS_SUCCESS;
        }
        IoMarkIrpPending(irp);
        held = irp;
        KeSetEvent(&arrived, IO_NO_INCREMENT, FALSE);
        return STATUS_PENDING;
      });
      stack.Add(PassDownLogged(&middle));
      stack.Add(PassDownLogged(&top));
      if (pend) {
        sim::World::Current()->Spawn(sim::FiberKind::SystemThread, "completer", [&] {
          KeWaitForSingleObject(&arrived, Executive, KernelMode, FALSE, nullptr);
          held->IoStatus.Status = STATUS_SUCCESS;
          IoCompleteRequest(held, IO_NO_INCREMENT);
        });
      }
      NTSTATUS returned;
      EXPECT_EQ(SendRead(stack.top(), &log, &returned), STATUS_SUCCESS);
      EXPECT_EQ(returned, pend ? STATUS_PENDING : STATUS_SUCCESS);
      EXPECT_EQ(log.calls, (std::vector<std::string>{"middle", "top", "sender"}));
      EXPECT_EQ(log.pending_returned, (std::vector<bool>{pend, pend, pend}));
    });
    ResetWorld();
  }
}

TEST_F(IoCompletionTest, PendingPropagatesThroughLocationsWithoutRoutine) {
  // The upper device copies its location and sets no completion routine: the
  // I/O manager marks its location pending on the way up, so returning the
  // lower driver's STATUS_PENDING is correct and no rule fires.
  Run([&] {
    toy::Stack stack;
    PIRP held = nullptr;
    stack.Add([&](PDEVICE_OBJECT, PIRP irp) {
      IoMarkIrpPending(irp);
      held = irp;
      return STATUS_PENDING;
    });
    stack.Add(toy::PassDown());
    sim::World::Current()->Spawn(sim::FiberKind::SystemThread, "completer", [&] {
      while (!held) sim::YieldPoint("wait for the IRP");
      held->IoStatus.Status = STATUS_SUCCESS;
      IoCompleteRequest(held, IO_NO_INCREMENT);
    });
    RoutineLog log;
    EXPECT_EQ(SendRead(stack.top(), &log), STATUS_SUCCESS);
    EXPECT_EQ(log.pending_returned, std::vector<bool>{true});
  });
}

TEST_F(IoCompletionTest, MoreProcessingRequiredHaltsUntilTheOwnerCompletesAgain) {
  Run([&] {
    RoutineLog log;
    KEVENT middle_done;
    KeInitializeEvent(&middle_done, NotificationEvent, FALSE);
    RoutineContext middle{&log, "middle", &middle_done}, top{&log, "top"};
    toy::Stack stack;
    stack.Add(toy::CompleteWith(STATUS_SUCCESS, 7));
    // The middle device waits for the lower driver, then changes the result
    // and completes the IRP once more, as "pass down and wait" does.
    stack.Add([&](PDEVICE_OBJECT d, PIRP irp) {
      IoCopyCurrentIrpStackLocationToNext(irp);
      IoSetCompletionRoutine(irp, LogRoutine, &middle, TRUE, TRUE, TRUE);
      IoCallDriver(toy::Ext(d)->lower, irp);
      KeWaitForSingleObject(&middle_done, Executive, KernelMode, FALSE, nullptr);
      EXPECT_EQ(log.calls, std::vector<std::string>{"middle"});  // halted there
      irp->IoStatus.Information += 1;
      IoCompleteRequest(irp, IO_NO_INCREMENT);
      return STATUS_SUCCESS;
    });
    stack.Add(PassDownLogged(&top));

    PIRP irp = IoAllocateIrp(stack.top()->StackSize, FALSE);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    RoutineContext sender{&log, "sender", &done};
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
    IoSetCompletionRoutine(irp, LogRoutine, &sender, TRUE, TRUE, TRUE);
    IoCallDriver(stack.top(), irp);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(log.calls, (std::vector<std::string>{"middle", "top", "sender"}));
    EXPECT_EQ(irp->IoStatus.Information, 8u);
    IoFreeIrp(irp);
  });
}

// Two parties that each exchange a flag, the second of them completing the
// IRP (a cancel racing the completion it meets): the one in the completion
// routine may lose the processor right after its exchange, and the other
// completes the IRP while the routine has yet to return. That is right when
// the routine then returns STATUS_MORE_PROCESSING_REQUIRED, and a double
// completion when it lets its own completion go on.
TEST_F(IoCompletionTest, ACompletionWhileTheRoutineRunsIsJudgedByWhatItReturns) {
  struct Case {
    NTSTATUS routine_returns;
    bool completed_twice;
  };
  for (const Case& c : {Case{STATUS_MORE_PROCESSING_REQUIRED, false}, Case{STATUS_SUCCESS, true}}) {
    SCOPED_TRACE(c.completed_twice ? "the routine lets its completion go on"
                                   : "the routine stops its completion");
    Run([&] {
      struct Middle {
        KEVENT handed;
        NTSTATUS returns;
      } middle;
      KeInitializeEvent(&middle.handed, NotificationEvent, FALSE);
      middle.returns = c.routine_returns;
      PIRP held = nullptr;
      toy::Stack stack;
      stack.Add([&](PDEVICE_OBJECT, PIRP irp) {
        IoMarkIrpPending(irp);
        held = irp;
        return STATUS_PENDING;
      });
      stack.Add([&](PDEVICE_OBJECT d, PIRP irp) {
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(
            irp,
            [](PDEVICE_OBJECT, PIRP, PVOID context) -> NTSTATUS {
              auto* m = static_cast<Middle*>(context);
              KeSetEvent(&m->handed, IO_NO_INCREMENT, FALSE);
              SleepMilliseconds(10);  // the other party completes it meanwhile
              return m->returns;
            },
            &middle, TRUE, TRUE, TRUE);
        IoMarkIrpPending(irp);
        IoCallDriver(toy::Ext(d)->lower, irp);
        return STATUS_PENDING;
      });

      RoutineLog log;
      PIRP irp = IoAllocateIrp(stack.top()->StackSize, FALSE);
      KEVENT done;
      KeInitializeEvent(&done, NotificationEvent, FALSE);
      RoutineContext sender{&log, "sender", &done};
      IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
      IoSetCompletionRoutine(irp, LogRoutine, &sender, TRUE, TRUE, TRUE);
      ASSERT_EQ(IoCallDriver(stack.top(), irp), STATUS_PENDING);
      ASSERT_NE(held, nullptr);
      HANDLE completer = StartSystemThread([&] {
        held->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(held, IO_NO_INCREMENT);
      });
      HANDLE taker = StartSystemThread([&] {
        KeWaitForSingleObject(&middle.handed, Executive, KernelMode, FALSE, nullptr);
        IoCompleteRequest(irp, IO_NO_INCREMENT);
      });
      KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
      JoinSystemThread(taker);
      JoinSystemThread(completer);
      EXPECT_EQ(log.calls, std::vector<std::string>{"sender"});
      IoFreeIrp(irp);
    });
    if (c.completed_twice) ExpectFinding("io.irp-completed-twice");
    ResetWorld();  // any other finding fails the case
  }
}

TEST_F(IoCompletionTest, InvokeControlsSelectWhenARoutineRuns) {
  struct Case {
    NTSTATUS status;
    bool cancel;
    BOOLEAN on_success, on_error, on_cancel;
    bool invoked;
  };
  const Case cases[] = {
      {STATUS_SUCCESS, false, TRUE, FALSE, FALSE, true},
      {STATUS_SUCCESS, false, FALSE, TRUE, TRUE, false},
      {STATUS_UNSUCCESSFUL, false, FALSE, TRUE, FALSE, true},
      {STATUS_UNSUCCESSFUL, false, TRUE, FALSE, TRUE, false},
      {STATUS_CANCELLED, true, FALSE, FALSE, TRUE, true},
      {STATUS_CANCELLED, true, TRUE, FALSE, FALSE, false},
      {STATUS_BUFFER_OVERFLOW, false, FALSE, TRUE, FALSE, true},  // a warning is no success
  };
  Run([&] {
    for (const Case& c : cases) {
      RoutineLog log;
      RoutineContext mid{&log, "middle"};
      toy::Stack stack;
      stack.Add([&](PDEVICE_OBJECT, PIRP irp) {
        if (c.cancel) irp->Cancel = TRUE;
        irp->IoStatus.Status = c.status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return c.status;
      });
      stack.Add([&](PDEVICE_OBJECT d, PIRP irp) {
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, LogRoutine, &mid, c.on_success, c.on_error, c.on_cancel);
        return IoCallDriver(toy::Ext(d)->lower, irp);
      });
      EXPECT_EQ(SendRead(stack.top(), &log), c.status);
      bool invoked = !log.calls.empty() && log.calls.front() == "middle";
      EXPECT_EQ(invoked, c.invoked) << "status " << std::hex << c.status << " cancel " << c.cancel;
    }
  });
}

TEST_F(IoCompletionTest, UnsetMajorFunctionAnswersInvalidDeviceRequest) {
  Run([&] {
    PDRIVER_OBJECT driver;
    ASSERT_EQ(sim::IoCreateDriverObject(L"\\Driver\\bare", &driver), STATUS_SUCCESS);
    PDEVICE_OBJECT d;
    ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &d),
              STATUS_SUCCESS);
    sim::IrpRequest request;
    request.major = IRP_MJ_DEVICE_CONTROL;
    request.initial_status = STATUS_SUCCESS;
    IO_STATUS_BLOCK iosb = sim::SendIrpAndWait(d, request);
    EXPECT_EQ(iosb.Status, STATUS_INVALID_DEVICE_REQUEST);
    IoDeleteDevice(d);
    sim::IoDeleteDriverObject(driver);
  });
}

TEST_F(IoCompletionTest, CreateDeviceZeroesExtensionAndRefusesANameInUse) {
  Run([&] {
    PDRIVER_OBJECT driver;
    sim::IoCreateDriverObject(L"\\Driver\\dev", &driver);
    UNICODE_STRING name = toy::Name(L"\\Device\\Toy0");
    PDEVICE_OBJECT first = nullptr, second = nullptr;
    ASSERT_EQ(IoCreateDevice(driver, 300, &name, FILE_DEVICE_SERIAL_PORT, 0, FALSE, &first),
              STATUS_SUCCESS);
    std::vector<unsigned char> zeros(300, 0);
    EXPECT_EQ(std::memcmp(first->DeviceExtension, zeros.data(), 300), 0);
    EXPECT_EQ(first->DeviceType, ULONG(FILE_DEVICE_SERIAL_PORT));
    EXPECT_EQ(first->StackSize, 1);
    EXPECT_TRUE(first->Flags & DO_DEVICE_INITIALIZING);
    EXPECT_EQ(driver->DeviceObject, first);

    UNICODE_STRING same = toy::Name(L"\\Device\\TOY0");  // names ignore case
    EXPECT_EQ(IoCreateDevice(driver, 8, &same, FILE_DEVICE_UNKNOWN, 0, FALSE, &second),
              STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(second, nullptr);

    // Deleting frees the name.
    IoDeleteDevice(first);
    EXPECT_EQ(driver->DeviceObject, nullptr);
    ASSERT_EQ(IoCreateDevice(driver, 8, &same, FILE_DEVICE_UNKNOWN, 0, FALSE, &second),
              STATUS_SUCCESS);
    IoDeleteDevice(second);
    sim::IoDeleteDriverObject(driver);
  });
}

TEST_F(IoCompletionTest, StackSizeGrowsWithAttachmentAndDetachUnlinks) {
  Run([&] {
    toy::Stack stack;
    PDEVICE_OBJECT pdo = stack.Add(toy::CompleteWith(STATUS_SUCCESS));
    PDEVICE_OBJECT fdo = stack.Add(toy::PassDown());
    EXPECT_EQ(fdo->StackSize, 2);
    EXPECT_EQ(toy::Ext(fdo)->lower, pdo);
    EXPECT_EQ(pdo->AttachedDevice, fdo);
    EXPECT_EQ(IoGetAttachedDevice(pdo), fdo);
    EXPECT_EQ(sim::PhysicalDeviceOf(fdo), nullptr);  // no instance: not a PDO yet
    sim::SetDeviceInstance(pdo, "ROOT\\TOY\\0000");
    EXPECT_EQ(sim::PhysicalDeviceOf(fdo), pdo);
    EXPECT_EQ(sim::DeviceInstancePath(fdo), "ROOT\\TOY\\0000");
    IoDetachDevice(pdo);
    EXPECT_EQ(pdo->AttachedDevice, nullptr);
    IoDeleteDevice(fdo);
    IoDeleteDevice(pdo);
  });
}

TEST_F(IoCompletionTest, WorkItemRunsOnAWorkerFiberAtPassiveLevel) {
  Run([&] {
    toy::Stack stack;
    PDEVICE_OBJECT d = stack.Add(toy::CompleteWith(STATUS_SUCCESS));
    struct Seen {
      KEVENT done;
      KIRQL irql = HIGH_LEVEL;
      std::string fiber;
      PDEVICE_OBJECT device = nullptr;
    } seen;
    KeInitializeEvent(&seen.done, NotificationEvent, FALSE);
    PIO_WORKITEM item = IoAllocateWorkItem(d);
    ASSERT_NE(item, nullptr);
    // Queued from DISPATCH_LEVEL, as a completion routine would.
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    IoQueueWorkItem(
        item,
        [](PDEVICE_OBJECT device, PVOID context) {
          auto* s = static_cast<Seen*>(context);
          s->irql = KeGetCurrentIrql();
          s->fiber = sim::CurrentFiberName();
          s->device = device;
          KeSetEvent(&s->done, IO_NO_INCREMENT, FALSE);
        },
        CriticalWorkQueue, &seen);
    KeLowerIrql(old);
    KeWaitForSingleObject(&seen.done, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(seen.irql, PASSIVE_LEVEL);
    EXPECT_EQ(seen.device, d);
    EXPECT_NE(seen.fiber.find("work item"), std::string::npos) << seen.fiber;
    IoFreeWorkItem(item);
  });
}

// A work item may not be queued for a device that is gone, and a device
// may not go while an item of it waits to run: either way the routine
// would run on a device its driver has torn down.
TEST_F(IoCompletionTest, AWorkItemMeetingADeletedDeviceIsReported) {
  for (bool queuedFirst : {false, true}) {
    SCOPED_TRACE(queuedFirst ? "deleted with the item queued" : "item for a deleted device");
    ResetWorld();
    Run([&] {
      PDRIVER_OBJECT driver = nullptr;
      ASSERT_EQ(sim::IoCreateDriverObject(L"\\Driver\\workitems", &driver), STATUS_SUCCESS);
      PDEVICE_OBJECT device = nullptr;
      ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device),
                STATUS_SUCCESS);
      auto routine = [](PDEVICE_OBJECT, PVOID context) {
        IoFreeWorkItem(static_cast<PIO_WORKITEM>(context));
      };
      if (queuedFirst) {
        PIO_WORKITEM item = IoAllocateWorkItem(device);
        IoQueueWorkItem(item, routine, DelayedWorkQueue, item);
        IoDeleteDevice(device);
      } else {
        IoDeleteDevice(device);
        PIO_WORKITEM item = IoAllocateWorkItem(device);
        IoQueueWorkItem(item, routine, DelayedWorkQueue, item);
      }
      LARGE_INTEGER moment;
      moment.QuadPart = -10'000;
      KeDelayExecutionThread(KernelMode, FALSE, &moment);
      sim::IoDeleteDriverObject(driver);
    });
    EXPECT_TRUE(
        ExpectFinding(queuedFirst ? "io.workitem-device-deleted" : "io.workitem-deleted-device"));
  }
}

}  // namespace
