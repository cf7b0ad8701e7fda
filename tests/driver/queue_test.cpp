// The request engine's common machinery: completion exactly once whoever
// drops the last hold, queue order, cancellation newest first, requests
// cancelled before they could be held, the write figure, error abort.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "port_fixture.h"
#include "sim/pool.h"

namespace {

using namespace port_test;

constexpr uint32_t kRaceStream = 0x51554555;  // "QUEU": this test's own random draws

class RequestEngine : public SimTest {
 protected:
  // The port with the test engine on its read queue, inside a run.
  void WithEngine(const std::function<void(TestPort&, TestEngine&)>& body) {
    Run([&] { InEngineWorld(body); });
  }

  void InEngineWorld(const std::function<void(TestPort&, TestEngine&)>& body) {
    TestPort t = CreateSerialTestPort();
    TestEngine engine;
    InstallTestEngine(t, engine);
    body(t, engine);
    testEngine = nullptr;
    DestroySerialTestPort(t);
  }

  int Pick(int n) { return int(world().Random(kRaceStream) % uint64_t(n)); }
  LONGLONG Ticks(int n) { return -LONGLONG(n) * options().tick_100ns; }
};

// The last party to drop a hold finished the request, with its own status;
// no party dropped twice.
void ExpectFinishedByLastDrop(const TestEngine& engine, const SentRequest& r) {
  EXPECT_EQ(r.completions, 1);
  std::vector<ULONG> bits;
  for (const TestEngine::Drop& d : engine.drops)
    if (d.irp == r.irp) bits.push_back(d.bit);
  if (bits.empty()) {
    // Never held: cancelled while queued, or seen cancelled by the start routine.
    EXPECT_EQ(r.status, STATUS_CANCELLED);
  } else {
    EXPECT_EQ(r.status, StatusOfHold(bits.back()));
    for (size_t i = 0; i < bits.size(); ++i)
      for (size_t j = i + 1; j < bits.size(); ++j) EXPECT_NE(bits[i], bits[j]);
  }
  if (r.status == STATUS_CANCELLED) {
    EXPECT_EQ(r.information, 0u);
  }
}

// The service path, the cancel routine, the total timer and the interval
// timer race for a current request and for the one queued behind it; the
// times are drawn from the seed, the interleaving is the scheduler's.
TEST_F(RequestEngine, EachRequestCompletesOnceWhoeverDropsTheLastHold) {
  ForEachSeed(150, [&] {
    InEngineWorld([&](TestPort& t, TestEngine& engine) {
      engine.holds = HOLD_BY_SERVICE | HOLD_BY_CANCEL;
      if (Pick(4) != 0) {
        engine.holds |= HOLD_BY_TOTAL_TIMER;
        engine.totalDue = Ticks(1 + Pick(3));
      }
      if (Pick(4) != 0) {
        engine.holds |= HOLD_BY_INTERVAL_TIMER;
        engine.intervalDue = Ticks(1 + Pick(3));
      }
      const bool serviceFinishes = Pick(4) != 0;
      const LONGLONG serviceAfter = Ticks(Pick(4));
      const LONGLONG cancelFirstAfter = Ticks(Pick(5));
      const LONGLONG cancelSecondAfter = Ticks(Pick(3));

      SentRequest first, second;
      EXPECT_EQ(SendRequest(t.device, first, IRP_MJ_READ), STATUS_PENDING);
      EXPECT_EQ(SendRequest(t.device, second, IRP_MJ_READ), STATUS_PENDING);
      HANDLE service = StartSystemThread([&] {
        DelayFor(serviceAfter);
        if (serviceFinishes) FinishService(t.port);
      });
      DelayFor(cancelFirstAfter);
      IoCancelIrp(first.irp);
      DelayFor(cancelSecondAfter);
      IoCancelIrp(second.irp);
      WaitCompleted(first);
      WaitCompleted(second);
      JoinSystemThread(service);

      ExpectFinishedByLastDrop(engine, first);
      ExpectFinishedByLastDrop(engine, second);
      ExpectIdle(t.port);
      FreeRequest(first);
      FreeRequest(second);
    });
  });
}

TEST_F(RequestEngine, QueuedRequestsAreServedInArrivalOrder) {
  WithEngine([&](TestPort& t, TestEngine& engine) {
    std::vector<SentRequest*> order;
    SentRequest r[4];
    for (SentRequest& each : r) {
      each.completionOrder = &order;
      EXPECT_EQ(SendRequest(t.device, each, IRP_MJ_READ), STATUS_PENDING);
    }
    EXPECT_EQ(t.port->currentRead, r[0].irp);  // started in the dispatching thread
    for (int i = 0; i < 4; ++i) {
      FinishService(t.port);
      KeFlushQueuedDpcs();
    }
    ASSERT_EQ(engine.started.size(), 4u);
    ASSERT_EQ(order.size(), 4u);
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(engine.started[i], r[i].irp) << i;
      EXPECT_EQ(order[i], &r[i]) << i;
      EXPECT_EQ(r[i].status, STATUS_SUCCESS);
      EXPECT_EQ(r[i].completions, 1);
    }
    ExpectIdle(t.port);
    for (SentRequest& each : r) FreeRequest(each);
  });
}

TEST_F(RequestEngine, CancelQueueAndCurrentCancelsNewestFirstAndTheCurrentLast) {
  WithEngine([&](TestPort& t, TestEngine&) {
    std::vector<SentRequest*> order;
    SentRequest r[4];
    for (SentRequest& each : r) {
      each.completionOrder = &order;
      SendRequest(t.device, each, IRP_MJ_READ);
    }
    CancelQueueAndCurrent(t.device, &t.port->readQueue, &t.port->currentRead, FALSE);
    KeFlushQueuedDpcs();
    ASSERT_EQ(order.size(), 4u);
    EXPECT_EQ(order[0], &r[3]);
    EXPECT_EQ(order[1], &r[2]);
    EXPECT_EQ(order[2], &r[1]);
    EXPECT_EQ(order[3], &r[0]);
    for (SentRequest& each : r) {
      EXPECT_EQ(each.status, STATUS_CANCELLED);
      EXPECT_EQ(each.information, 0u);
      EXPECT_EQ(each.completions, 1);
    }
    ExpectIdle(t.port);
    for (SentRequest& each : r) FreeRequest(each);
  });
}

// The queue advances to the next request, which is cancelled before its
// start routine has held it: the cancel finds no cancel routine, and the
// start routine completes the request cancelled and serves the one after.
TEST_F(RequestEngine, RequestCancelledBeforeItIsHeldIsFinishedByItsStartRoutine) {
  WithEngine([&](TestPort& t, TestEngine& engine) {
    SentRequest first, second, third;
    SendRequest(t.device, first, IRP_MJ_READ);
    SendRequest(t.device, second, IRP_MJ_READ);
    SendRequest(t.device, third, IRP_MJ_READ);
    BOOLEAN cancelRoutineCalled = TRUE;
    engine.beforeStart = [&](PIRP irp) {
      if (irp == second.irp) cancelRoutineCalled = IoCancelIrp(irp);
    };
    FinishService(t.port);
    KeFlushQueuedDpcs();

    EXPECT_FALSE(cancelRoutineCalled);
    EXPECT_EQ(first.status, STATUS_SUCCESS);
    EXPECT_EQ(second.completions, 1);
    EXPECT_EQ(second.status, STATUS_CANCELLED);
    EXPECT_EQ(second.information, 0u);
    EXPECT_EQ(third.completions, 0);
    EXPECT_EQ(t.port->currentRead, third.irp);
    EXPECT_EQ(*HoldBitsOf(third.irp), ULONG(HOLD_BY_SERVICE | HOLD_BY_CANCEL));

    engine.beforeStart = nullptr;
    EXPECT_TRUE(IoCancelIrp(third.irp));
    EXPECT_EQ(third.status, STATUS_CANCELLED);
    ExpectIdle(t.port);
    FreeRequest(first);
    FreeRequest(second);
    FreeRequest(third);
  });
}

// A request already cancelled when it reaches EnqueueOrStart: with the queue
// idle its start routine is called and finishes it; behind a busy queue it
// is completed at once.
TEST_F(RequestEngine, AlreadyCancelledRequestIsRefusedIdleOrBusy) {
  WithEngine([&](TestPort& t, TestEngine& engine) {
    SentRequest idle;
    EXPECT_EQ(SendRequest(t.device, idle, IRP_MJ_READ, {}, true), STATUS_CANCELLED);
    EXPECT_EQ(engine.started.size(), 1u);
    EXPECT_EQ(idle.status, STATUS_CANCELLED);

    SentRequest current, busy;
    SendRequest(t.device, current, IRP_MJ_READ);
    EXPECT_EQ(SendRequest(t.device, busy, IRP_MJ_READ, {}, true), STATUS_CANCELLED);
    EXPECT_EQ(busy.completions, 1);
    EXPECT_EQ(busy.status, STATUS_CANCELLED);
    EXPECT_EQ(engine.started.size(), 2u);
    IoCancelIrp(current.irp);
    ExpectIdle(t.port);
    FreeRequest(idle);
    FreeRequest(current);
    FreeRequest(busy);
  });
}

// ---------------------------------------------------------------------------
// Requests parked in a slot or queue without an engine of their own, for the
// write figure and for CancelAllRequests.

struct Parking {
  PLIST_ENTRY queue = nullptr;
  PIRP* slot = nullptr;
  enum { kQueue, kWait, kStall } where = kQueue;
};
Parking parking;

// Start routine: leaves the request current, unheld (no cancel routine).
NTSTATUS LeaveCurrent(PortExtension*) {
  IoMarkIrpPending(*parking.slot);
  return STATUS_PENDING;
}

VOID CancelParkedWait(PDEVICE_OBJECT device, PIRP irp) {
  PortExtension* port = static_cast<PortExtension*>(device->DeviceExtension);
  DropCurrentReference(port, nullptr, irp->CancelIrql, STATUS_CANCELLED, &port->currentWait,
                       nullptr, nullptr, nullptr, nullptr, nullptr, HOLD_BY_CANCEL);
}

// What a parked (stalled) request's cancel routine does: it holds no count.
VOID CancelParkedStall(PDEVICE_OBJECT, PIRP irp) {
  RemoveEntryList(&irp->Tail.Overlay.ListEntry);
  irp->IoStatus.Status = STATUS_CANCELLED;
  irp->IoStatus.Information = 0;
  IoReleaseCancelSpinLock(irp->CancelIrql);
  IoCompleteRequest(irp, IO_NO_INCREMENT);
}

NTSTATUS ParkingDispatch(PDEVICE_OBJECT device, PIRP irp) {
  PortExtension* port = static_cast<PortExtension*>(device->DeviceExtension);
  KIRQL irql;
  switch (parking.where) {
    case Parking::kQueue:
      AdmitForTest(device);
      return EnqueueOrStart(port, irp, parking.queue, parking.slot, LeaveCurrent);
    case Parking::kWait:
      AdmitForTest(device);
      IoAcquireCancelSpinLock(&irql);
      port->currentWait = irp;
      ResetHoldBits(irp);
      *HoldBitsOf(irp) = HOLD_BY_CANCEL;
      IoSetCancelRoutine(irp, CancelParkedWait);
      IoMarkIrpPending(irp);
      IoReleaseCancelSpinLock(irql);
      return STATUS_PENDING;
    case Parking::kStall:
      IoAcquireCancelSpinLock(&irql);
      IoMarkIrpPending(irp);
      InsertTailList(&port->stallQueue, &irp->Tail.Overlay.ListEntry);
      IoSetCancelRoutine(irp, CancelParkedStall);
      IoReleaseCancelSpinLock(irql);
      return STATUS_PENDING;
  }
  return STATUS_UNSUCCESSFUL;
}

// Finishes a request left current without a cancel routine, as its engine
// would once it saw the Cancel flag.
void FinishParked(PortExtension* port, PIRP* slot) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  PIRP irp = *slot;
  *slot = nullptr;
  IoReleaseCancelSpinLock(irql);
  irp->IoStatus.Status = STATUS_CANCELLED;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  ReleaseRequest(port);
}

class ParkedRequests : public RequestEngine {
 protected:
  void Park(TestPort& t, SentRequest& r, PLIST_ENTRY queue, PIRP* slot, UCHAR major,
            const FillLocation& fill = {}, bool cancelled = false) {
    t.driver->MajorFunction[major] = ParkingDispatch;
    parking = Parking{queue, slot, Parking::kQueue};
    SendRequest(t.device, r, major, fill, cancelled);
  }
};

TEST_F(ParkedRequests, CharsQueuedToWriteFollowsQueuedAndCancelledRequests) {
  WithEngine([&](TestPort& t, TestEngine&) {
    PortExtension* port = t.port;
    SentRequest current, queued, counter, late, stillQueued;
    Park(t, current, &port->writeQueue, &port->currentWrite, IRP_MJ_WRITE, WriteOf(10));
    EXPECT_EQ(port->charsQueuedToWrite, 10u);
    Park(t, queued, &port->writeQueue, &port->currentWrite, IRP_MJ_WRITE, WriteOf(20));
    EXPECT_EQ(queued.dispatchStatus, STATUS_PENDING);
    EXPECT_EQ(port->charsQueuedToWrite, 30u);
    Park(t, counter, &port->writeQueue, &port->currentWrite, IRP_MJ_DEVICE_CONTROL,
         DeviceControl(IOCTL_SERIAL_XOFF_COUNTER));
    EXPECT_EQ(port->charsQueuedToWrite, 31u);
    // Already cancelled behind a busy queue: refused, the figure unchanged.
    Park(t, late, &port->writeQueue, &port->currentWrite, IRP_MJ_WRITE, WriteOf(5), true);
    EXPECT_EQ(late.dispatchStatus, STATUS_CANCELLED);
    EXPECT_EQ(port->charsQueuedToWrite, 31u);
    Park(t, stillQueued, &port->writeQueue, &port->currentWrite, IRP_MJ_WRITE, WriteOf(7));
    EXPECT_EQ(port->charsQueuedToWrite, 38u);

    EXPECT_TRUE(IoCancelIrp(queued.irp));
    EXPECT_EQ(queued.status, STATUS_CANCELLED);
    EXPECT_EQ(port->charsQueuedToWrite, 18u);
    EXPECT_TRUE(IoCancelIrp(counter.irp));
    EXPECT_EQ(port->charsQueuedToWrite, 17u);

    // The current request is the engine's to finish; the next one moves up.
    PIRP next = nullptr;
    current.irp->IoStatus.Status = STATUS_SUCCESS;
    AdvanceQueue(&port->currentWrite, &port->writeQueue, &next, TRUE, port);
    EXPECT_EQ(next, stillQueued.irp);
    EXPECT_EQ(current.status, STATUS_SUCCESS);
    EXPECT_FALSE(IoCancelIrp(stillQueued.irp));  // no cancel routine once current
    FinishParked(port, &port->currentWrite);
    EXPECT_EQ(port->outstandingRequests, 1);
    for (SentRequest* r : {&current, &queued, &counter, &late, &stillQueued}) {
      EXPECT_EQ(r->completions, 1);
      FreeRequest(*r);
    }
  });
}

// A cancelled read-buffer enlargement gives back the buffer that came with
// it, whether it was cancelled while queued or before it was queued.
TEST_F(ParkedRequests, CancelledQueueSizeRequestFreesItsBuffer) {
  WithEngine([&](TestPort& t, TestEngine&) {
    PortExtension* port = t.port;
    auto withBuffer = [](PIO_STACK_LOCATION sp) {
      sp->Parameters.DeviceIoControl.IoControlCode = IOCTL_SERIAL_SET_QUEUE_SIZE;
      sp->Parameters.DeviceIoControl.Type3InputBuffer =
          ExAllocatePoolWithTag(NonPagedPool, 8192, POOL_TAG);
    };
    SentRequest current, queued, late;
    Park(t, current, &port->readQueue, &port->currentRead, IRP_MJ_READ);
    Park(t, queued, &port->readQueue, &port->currentRead, IRP_MJ_DEVICE_CONTROL, withBuffer);
    Park(t, late, &port->readQueue, &port->currentRead, IRP_MJ_DEVICE_CONTROL, withBuffer, true);
    EXPECT_EQ(late.status, STATUS_CANCELLED);
    EXPECT_TRUE(IoCancelIrp(queued.irp));
    EXPECT_EQ(queued.status, STATUS_CANCELLED);
    for (const sim::PoolBlock& block : sim::CurrentPool().LiveBlocks(POOL_TAG))
      EXPECT_NE(block.size_bytes, 8192u) << "a read-buffer enlargement's buffer is still live";
    FinishParked(port, &port->currentRead);
    for (SentRequest* r : {&current, &queued, &late}) FreeRequest(*r);
  });
}

// CancelAllRequests: the write, read, purge and mask queues in that order,
// each newest first and its current request last, then the armed wait, then
// the stalled requests newest first. A current request without a cancel
// routine is only flagged.
TEST_F(ParkedRequests, CancelAllRequestsCancelsInItsOrder) {
  WithEngine([&](TestPort& t, TestEngine&) {
    PortExtension* port = t.port;
    std::vector<SentRequest*> order;
    std::map<std::string, SentRequest> r;
    auto park = [&](const std::string& name, PLIST_ENTRY queue, PIRP* slot, UCHAR major,
                    FillLocation fill = {}) {
      r[name].completionOrder = &order;
      Park(t, r[name], queue, slot, major, fill);
    };
    park("write0", &port->writeQueue, &port->currentWrite, IRP_MJ_WRITE, WriteOf(1));
    park("write1", &port->writeQueue, &port->currentWrite, IRP_MJ_WRITE, WriteOf(1));
    park("write2", &port->writeQueue, &port->currentWrite, IRP_MJ_WRITE, WriteOf(1));
    park("purge0", &port->purgeQueue, &port->currentPurge, IRP_MJ_DEVICE_CONTROL,
         DeviceControl(IOCTL_SERIAL_PURGE));
    park("mask0", &port->maskQueue, &port->currentMask, IRP_MJ_DEVICE_CONTROL,
         DeviceControl(IOCTL_SERIAL_SET_WAIT_MASK));
    park("mask1", &port->maskQueue, &port->currentMask, IRP_MJ_DEVICE_CONTROL,
         DeviceControl(IOCTL_SERIAL_WAIT_ON_MASK));
    // The read queue: the engine's held request and one behind it.
    t.driver->MajorFunction[IRP_MJ_READ] = TestEngineDispatch;
    for (const char* name : {"read0", "read1"}) {
      r[name].completionOrder = &order;
      SendRequest(t.device, r[name], IRP_MJ_READ);
    }
    parking.where = Parking::kWait;
    r["wait"].completionOrder = &order;
    SendRequest(t.device, r["wait"], IRP_MJ_DEVICE_CONTROL);
    parking.where = Parking::kStall;
    t.driver->MajorFunction[IRP_MJ_CREATE] = ParkingDispatch;
    for (const char* name : {"stall0", "stall1"}) {
      r[name].completionOrder = &order;
      SendRequest(t.device, r[name], IRP_MJ_CREATE);
    }

    CancelAllRequests(t.device);

    std::vector<std::string> names;
    for (SentRequest* done : order)
      for (auto& [name, each] : r)
        if (&each == done) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"write2", "write1", "read1", "read0", "mask1",
                                               "wait", "stall1", "stall0"}));
    for (const char* flagged : {"write0", "purge0", "mask0"}) {
      EXPECT_EQ(r[flagged].completions, 0) << flagged;
      EXPECT_TRUE(r[flagged].irp->Cancel) << flagged;
    }
    FinishParked(port, &port->currentWrite);
    FinishParked(port, &port->currentPurge);
    FinishParked(port, &port->currentMask);
    for (auto& [name, each] : r) {
      EXPECT_EQ(each.completions, 1) << name;
      EXPECT_EQ(each.status, STATUS_CANCELLED) << name;
      FreeRequest(each);
    }
    EXPECT_TRUE(IsListEmpty(&port->stallQueue));
    EXPECT_EQ(port->currentWait, nullptr);
    ExpectIdle(port);
  });
}

// ---------------------------------------------------------------------------
// Error abort.

NTSTATUS ErrorAbortDispatch(PDEVICE_OBJECT device, PIRP irp) {
  AdmitForTest(device);
  NTSTATUS status = RefuseIfErrorAbort(device, irp);
  if (status == STATUS_CANCELLED) return status;
  PortExtension* port = static_cast<PortExtension*>(device->DeviceExtension);
  if (IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode ==
          IOCTL_SERIAL_GET_COMMSTATUS &&
      IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_DEVICE_CONTROL) {
    port->commErrors = 0;  // reading the status clears the error word
  }
  irp->IoStatus.Status = STATUS_SUCCESS;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  ReleaseRequest(port);
  return STATUS_SUCCESS;
}

TEST_F(RequestEngine, ErrorAbortRefusesEverythingButGetCommStatusUntilTheErrorsAreRead) {
  struct Case {
    const char* name;
    UCHAR major;
    ULONG code;
  };
  const Case cases[] = {
      {"read", IRP_MJ_READ, 0},
      {"write", IRP_MJ_WRITE, 0},
      {"flush", IRP_MJ_FLUSH_BUFFERS, 0},
      {"query information", IRP_MJ_QUERY_INFORMATION, 0},
      {"set information", IRP_MJ_SET_INFORMATION, 0},
      {"get baud rate", IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_GET_BAUD_RATE},
      {"internal control with the commstatus code", IRP_MJ_INTERNAL_DEVICE_CONTROL,
       IOCTL_SERIAL_GET_COMMSTATUS},
  };
  WithEngine([&](TestPort& t, TestEngine&) {
    PortExtension* port = t.port;
    for (UCHAR major : {IRP_MJ_READ, IRP_MJ_WRITE, IRP_MJ_FLUSH_BUFFERS, IRP_MJ_QUERY_INFORMATION,
                        IRP_MJ_SET_INFORMATION, IRP_MJ_DEVICE_CONTROL,
                        IRP_MJ_INTERNAL_DEVICE_CONTROL})
      t.driver->MajorFunction[major] = ErrorAbortDispatch;
    auto send = [&](const Case& c) {
      SentRequest r;
      NTSTATUS status = SendRequest(t.device, r, c.major, DeviceControl(c.code));
      EXPECT_EQ(r.completions, 1) << c.name;
      EXPECT_EQ(r.status, status) << c.name;
      EXPECT_EQ(r.information, 0u) << c.name;
      FreeRequest(r);
      return status;
    };
    const Case commStatus = {"get commstatus", IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_GET_COMMSTATUS};

    // Errors recorded without error abort, and error abort without errors.
    port->commErrors = SERIAL_ERROR_PARITY;
    for (const Case& c : cases) EXPECT_EQ(send(c), STATUS_SUCCESS) << c.name;
    port->commErrors = 0;
    port->handflow.ControlHandShake |= SERIAL_ERROR_ABORT;
    for (const Case& c : cases) EXPECT_EQ(send(c), STATUS_SUCCESS) << c.name;

    port->commErrors = SERIAL_ERROR_FRAMING;
    for (const Case& c : cases) EXPECT_EQ(send(c), STATUS_CANCELLED) << c.name;
    EXPECT_EQ(port->commErrors, ULONG(SERIAL_ERROR_FRAMING));
    EXPECT_EQ(send(commStatus), STATUS_SUCCESS);
    for (const Case& c : cases) EXPECT_EQ(send(c), STATUS_SUCCESS) << c.name;
    EXPECT_EQ(port->outstandingRequests, 1);
  });
}

}  // namespace
