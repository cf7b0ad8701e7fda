// The liveness rule: after a cancel, a close or a removal, the requests it
// concerns complete within 5 s of virtual time, or the run ends with the
// finding io.liveness naming the request and its trace.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "io_toy_stack.h"
#include "sim/app.h"
#include "sim/iomgr.h"
#include "support/sim_test.h"

namespace {

using ::testing::HasSubstr;

// A driver that holds every read with a cancel routine and lets a thread
// of its own complete it `delay_ms` after the cancel, the close or the
// removal came (never, when negative).
struct Holder {
  PIRP held = nullptr;
  KEVENT trigger;
  int64_t delay_ms = 0;

  static Holder* current;

  static VOID Cancel(PDEVICE_OBJECT, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    KeSetEvent(&current->trigger, IO_NO_INCREMENT, FALSE);
  }

  void CompleteLater() {
    KeWaitForSingleObject(&trigger, Executive, KernelMode, FALSE, nullptr);
    if (delay_ms < 0) return;
    SleepMilliseconds(delay_ms);
    PIRP irp = held;
    held = nullptr;
    // Whether or not the cancel routine ran, the IRP is ours to complete.
    IoSetCancelRoutine(irp, nullptr);
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
  }

  NTSTATUS Dispatch(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    if (sp->MajorFunction == IRP_MJ_READ) {
      IoMarkIrpPending(irp);
      held = irp;
      IoSetCancelRoutine(irp, Cancel);
      return STATUS_PENDING;
    }
    // The cleanup and the removal leave the held read alone and only wake
    // the thread that completes it.
    if (sp->MajorFunction == IRP_MJ_CLEANUP || sp->MajorFunction == IRP_MJ_PNP)
      KeSetEvent(&trigger, IO_NO_INCREMENT, FALSE);
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
  }
};
Holder* Holder::current = nullptr;

enum class Event { Cancel, Close, Removal };

struct LivenessCase {
  const char* name;
  Event event;
  int64_t delay_ms;    // from the event to the completion; -1: never
  const char* reason;  // in the finding; null: no finding
};

void PrintTo(const LivenessCase& c, std::ostream* os) { *os << c.name; }

class LivenessTest : public SimTest, public ::testing::WithParamInterface<LivenessCase> {};

TEST_P(LivenessTest, RequestsEndWithinFiveSecondsOfTheirEvent) {
  const LivenessCase& c = GetParam();
  sim::RunOutcome outcome = Run([&] {
    Holder holder;
    Holder::current = &holder;
    KeInitializeEvent(&holder.trigger, NotificationEvent, FALSE);
    holder.delay_ms = c.delay_ms;
    toy::Stack stack;
    stack.Add([&](PDEVICE_OBJECT d, PIRP irp) { return holder.Dispatch(d, irp); },
              L"\\Device\\Holder");
    HANDLE completer = StartSystemThread([&] { holder.CompleteLater(); });

    std::unique_ptr<sim::app::File> file;
    ASSERT_EQ(sim::app::File::Open("\\Device\\Holder", &file), STATUS_SUCCESS);
    auto read = file->ReadAsync(4);
    read->WaitDispatched();
    switch (c.event) {
      case Event::Cancel:
        read->Cancel();
        break;
      case Event::Close:
        file->Cleanup();
        break;
      case Event::Removal: {
        sim::IrpRequest removal;
        removal.major = IRP_MJ_PNP;
        removal.minor = IRP_MN_REMOVE_DEVICE;
        sim::SendIrpAndWait(stack.top(), removal);
        break;
      }
    }
    // Time passes as it would with a driver's timers running.
    for (int waited = 0; waited < 20 && !read->done(); ++waited) SleepMilliseconds(1000);
    EXPECT_TRUE(read->done());
    if (c.event == Event::Close) file->Close();
    KeSetEvent(&holder.trigger, IO_NO_INCREMENT, FALSE);
    JoinSystemThread(completer);
    Holder::current = nullptr;
  });
  if (!c.reason) {
    EXPECT_EQ(outcome, sim::RunOutcome::Completed);
    return;
  }
  // The run stops at the finding: whatever waits for the request would wait
  // for ever on a real machine.
  EXPECT_EQ(outcome, sim::RunOutcome::Stopped);
  ASSERT_FALSE(world().findings().empty());
  const sim::Finding& f = world().findings().front();
  EXPECT_EQ(f.rule, "io.liveness");
  EXPECT_THAT(f.detail, HasSubstr("IRP_MJ_READ"));
  EXPECT_THAT(f.detail, HasSubstr(c.reason));
  EXPECT_THAT(f.detail, HasSubstr("its trace:"));
  EXPECT_THAT(f.detail, HasSubstr("io.send"));
  world().TakeFindings();
}

const LivenessCase kCases[] = {
    {"CancelCompletedAtOnce", Event::Cancel, 0, nullptr},
    {"CancelCompletedWithinTheLimit", Event::Cancel, 4900, nullptr},
    {"CancelCompletedTooLate", Event::Cancel, 5200, "cancelled at"},
    {"CancelNeverCompleted", Event::Cancel, -1, "cancelled at"},
    {"CloseLeavesTheReadPending", Event::Close, -1, "its file was closed"},
    {"CloseCompletesTheReadSoon", Event::Close, 100, nullptr},
    {"RemovalLeavesTheReadPending", Event::Removal, -1, "its device had a removal"},
};

INSTANTIATE_TEST_SUITE_P(Liveness, LivenessTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
