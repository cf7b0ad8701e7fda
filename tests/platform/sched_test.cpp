// The world record itself: components, handles, fibers spawned from
// outside a run, real-time mode with a watched descriptor, stopping, and
// the life of fibers' stacks and records.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "km/ke.h"
#include "km/zw.h"
#include "io_toy_stack.h"
#include "sim/app.h"
#include "support/sim_test.h"

#if defined(COMSIM_ASAN)
#include <sanitizer/asan_interface.h>
// The sanitizer's allocator statistics (GCC installs no header for them).
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

namespace {

class SchedTest : public SimTest {};

std::vector<std::string>* g_log = nullptr;

struct First : sim::Component {
  int uses = 0;
  void AtEndOfRun() override { g_log->push_back("first at end"); }
  ~First() override { g_log->push_back("first destroyed"); }
};
struct Second : sim::Component {
  ~Second() override { g_log->push_back("second destroyed"); }
};

TEST_F(SchedTest, ComponentsAreCreatedOnceCheckedAtEndAndDestroyedInReverse) {
  std::vector<std::string> log;
  g_log = &log;
  {
    sim::World w;
    w.Get<First>().uses++;
    w.Get<Second>();
    w.Get<First>().uses++;
    EXPECT_EQ(w.Get<First>().uses, 2);
    w.Run([] {});
  }
  EXPECT_EQ(log, (std::vector<std::string>{"first at end", "second destroyed", "first destroyed"}));
  g_log = nullptr;
}

struct Counted : sim::HandleObject {
  int closes = 0;
  const char* TypeName() const override { return "Counted"; }
  NTSTATUS Close() override {
    ++closes;
    return STATUS_SUCCESS;
  }
};

TEST_F(SchedTest, HandlesLookUpCloseAndRejectUnknownValues) {
  Counted object;
  world();
  HANDLE a = sim::MakeHandle(&object);
  HANDLE b = sim::MakeHandle(&object);
  EXPECT_NE(a, b);
  EXPECT_EQ(sim::LookupHandle(a), &object);
  EXPECT_EQ(ZwClose(a), STATUS_SUCCESS);
  EXPECT_EQ(object.closes, 1);
  EXPECT_EQ(sim::LookupHandle(a), nullptr);
  EXPECT_EQ(ZwClose(a), STATUS_INVALID_HANDLE);
  EXPECT_EQ(ZwClose(nullptr), STATUS_INVALID_HANDLE);
  PVOID body = nullptr;  // not a thread: cannot be referenced as one
  EXPECT_EQ(ObReferenceObjectByHandle(b, 0, *PsThreadType, KernelMode, &body, nullptr),
            STATUS_OBJECT_TYPE_MISMATCH);
  sim::DropHandle(b);
  EXPECT_EQ(object.closes, 1);
}

TEST_F(SchedTest, FibersSpawnedBeforeRunRunInsideIt) {
  std::string order;
  KEVENT go;
  KeInitializeEvent(&go, NotificationEvent, FALSE);
  world().Spawn(sim::FiberKind::Application, "app", [&] {
    KeWaitForSingleObject(&go, Executive, KernelMode, FALSE, nullptr);
    order += "app";
  });
  EXPECT_EQ(Run([&] {
              order += "main,";
              KeSetEvent(&go, 0, FALSE);
              LARGE_INTEGER d;
              d.QuadPart = -1;
              KeDelayExecutionThread(KernelMode, FALSE, &d);
            }),
            sim::RunOutcome::Completed);
  EXPECT_EQ(order, "main,app");
}

TEST_F(SchedTest, RealTimeModeWakesOnAWatchedDescriptor) {
  options().real_time = true;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  KEVENT readable;
  KeInitializeEvent(&readable, NotificationEvent, FALSE);
  char got = 0;
  world().WatchFd(fds[0], [&] {
    ASSERT_EQ(read(fds[0], &got, 1), 1);
    world().UnwatchFd(fds[0]);
    KeSetEvent(&readable, 0, FALSE);
  });
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  Run([&] { KeWaitForSingleObject(&readable, Executive, KernelMode, FALSE, nullptr); });
  EXPECT_EQ(got, 'x');
  close(fds[0]);
  close(fds[1]);
}

TEST_F(SchedTest, StopEndsTheRun) {
  EXPECT_EQ(Run([&] {
              world().Stop();
              sim::YieldPoint("test");
              LARGE_INTEGER d;
              d.QuadPart = -10000000;
              KeDelayExecutionThread(KernelMode, FALSE, &d);
              ADD_FAILURE() << "ran on after Stop";
            }),
            sim::RunOutcome::Stopped);
}

// The stack a fiber used, from its deepest frame to the frame of its body.
struct StackSpan {
  uintptr_t deepest = UINTPTR_MAX;
  uintptr_t body = 0;
};

enum class End { Return, Terminate, KilledWithTheWorld };

// Leaves a closed scope and a live frame on every level of the stack, the
// way driver code does, then ends the fiber by `how`.
__attribute__((noinline)) int DeepFrames(int depth, End how, StackSpan* span) {
  volatile char frame[96];
  {
    volatile char scoped[32];
    scoped[0] = static_cast<char>(depth);
    frame[0] = scoped[0];
  }
  span->deepest = std::min(span->deepest, reinterpret_cast<uintptr_t>(&frame[0]));
  if (depth > 0) return DeepFrames(depth - 1, how, span) + frame[0];
  if (how == End::Terminate) PsTerminateSystemThread(STATUS_SUCCESS);
  if (how == End::KilledWithTheWorld) {
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr);
  }
  return frame[0];
}

// Fibers end in every way a thread can (returning, terminating deep inside
// nested frames, torn down with the world while blocked), each leaving
// frames and closed scopes on its stack. The sanitizer build must hear of
// every switch and clear each stack it gives back: the host maps later
// stacks over the same addresses at other offsets, and poison left there
// shows up as false reports deep inside unrelated code.
TEST_F(SchedTest, FibersEndingEveryWayLeaveTheirStacksClean) {
  std::vector<StackSpan> spans(12);
  {
    sim::World w(options());
    w.Run([&] {
      for (size_t i = 0; i < spans.size(); i += 3) {
        StackSpan* s = &spans[i];
        w.Spawn(sim::FiberKind::Application, "returns", [s] {
          s[0].body = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
          DeepFrames(40, End::Return, &s[0]);
        });
        w.Spawn(sim::FiberKind::Application, "blocks", [s] {
          s[1].body = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
          DeepFrames(40, End::KilledWithTheWorld, &s[1]);
        });
        StartSystemThread([s] {
          s[2].body = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
          DeepFrames(40, End::Terminate, &s[2]);
        });
      }
      LARGE_INTEGER d;
      d.QuadPart = -10000;
      KeDelayExecutionThread(KernelMode, FALSE, &d);
    });
    EXPECT_TRUE(w.findings().empty()) << w.findings()[0].rule << ": " << w.findings()[0].detail;
  }
  for (const StackSpan& s : spans) {
    ASSERT_LT(s.deepest, s.body) << "a fiber never ran";
#if defined(COMSIM_ASAN)
    // The frames above the body (the scheduler's entry into the fiber) are
    // the last to leave the stack.
    const uintptr_t from = s.deepest - 512, to = s.body + 2048;
    void* poisoned = __asan_region_is_poisoned(reinterpret_cast<void*>(from), to - from);
    EXPECT_EQ(poisoned, nullptr) << "poison left " << (to - reinterpret_cast<uintptr_t>(poisoned))
                                 << " bytes below the top of the checked span";
#endif
  }
}

TEST_F(SchedTest, FindingsCarryRuleFiberSeedAndTraceTail) {
  Run([&] {
    sim::Trace("test", "before the finding");
    sim::Report("test.rule", "something broke");
  });
  ASSERT_EQ(world().findings().size(), 1u);
  const sim::Finding& f = world().findings()[0];
  EXPECT_EQ(f.rule, "test.rule");
  EXPECT_EQ(f.fiber, "main");
  EXPECT_EQ(f.seed, seed());
  EXPECT_NE(f.trace_tail.find("before the finding"), std::string::npos) << f.trace_tail;
  ExpectFinding("test.rule");
}

// A campaign counts the interleaving points of a run, then reruns it once
// for each point with an action (a surprise removal, say) starting there.
TEST_F(SchedTest, AnActionRunsAtTheChosenInterleavingPoint) {
  auto body = [](LONG* x) {
    return [x] {
      for (int i = 0; i < 5; ++i) InterlockedIncrement(x);
    };
  };
  uint64_t points = 0;
  {
    LONG x = 0;
    sim::World w(options());
    w.Run(body(&x));
    points = w.InterleavingPoints();
  }
  ASSERT_GE(points, 5u);
  LONG last_seen = 0;
  for (uint64_t k = 1; k <= points; ++k) {
    LONG x = 0;
    int actions = 0;
    uint64_t at = 0;
    LONG seen = -1;
    sim::World w(options());
    w.AtInterleavingPoint(k, sim::FiberKind::Application, "action", [&] {
      ++actions;
      at = sim::World::Current()->InterleavingPoints();
      seen = x;
    });
    EXPECT_EQ(w.Run(body(&x)), sim::RunOutcome::Completed);
    EXPECT_EQ(actions, 1) << "k=" << k;
    EXPECT_EQ(at, k);
    // It ran before the fiber it preempted went on (the last point comes
    // after the last increment).
    EXPECT_GE(seen, last_seen);
    EXPECT_LE(seen, 5);
    last_seen = seen;
    EXPECT_EQ(x, 5);
  }
  // A point already passed never comes.
  sim::World w(options());
  LONG x = 0;
  w.Run(body(&x));
  int actions = 0;
  w.AtInterleavingPoint(1, sim::FiberKind::Application, "late", [&] { ++actions; });
  w.Run([] {});
  EXPECT_EQ(actions, 0);
}

// Bytes the host allocator has handed out and not taken back.
size_t HeapInUse() {
#if defined(COMSIM_ASAN)
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

// Every request runs on a fiber of its own, and so does every system
// thread. Once finished, their records and stacks go (or come back for the
// next ones), so a long run of short ones stays in flat memory: after the
// quarantines of IRPs and freed pool have filled, many thousands more leave
// the heap where it was.
TEST_F(SchedTest, ShortLivedFibersAndRequestsRunInFlatMemory) {
  options().trace_capacity = 256;
  Run([&] {
    toy::Stack stack;
    stack.Add(toy::CompleteWith(STATUS_SUCCESS, 1), L"\\Device\\Sink", DO_BUFFERED_IO);
    std::unique_ptr<sim::app::File> file;
    ASSERT_EQ(sim::app::File::Open("\\Device\\Sink", &file), STATUS_SUCCESS);
    auto requests_and_threads = [&](int n) {
      for (int i = 0; i < n; ++i) {
        ASSERT_EQ(file->Write("x", 1).status, STATUS_SUCCESS);
        if (i % 8 == 0) JoinSystemThread(StartSystemThread([] {}));
      }
    };
    requests_and_threads(5000);
    const size_t warm = HeapInUse();
    requests_and_threads(15000);
    EXPECT_LT(HeapInUse(), warm + 256 * 1024) << "warm: " << warm;
    EXPECT_LE(world().FiberRecords(), 4u);
    EXPECT_EQ(file->Close(), STATUS_SUCCESS);
  });
}

}  // namespace
