// Plug and Play dispatch: what each state admits, holds or refuses; the
// queries refused while the port is open; requests held across a stop and
// replayed, or cancelled by a removal; the names across stop, restart,
// surprise removal and removal; capabilities; a device that never started.
// Every device sits on a modem of the simulated bus and is driven by the
// Plug and Play manager unless a test says otherwise.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "naming/naming.h"
#include "pnp/admission.h"
#include "pnp/pnp.h"
#include "requests/requests.h"
#include "requests/rw.h"
#include "requests/wait.h"
#include "sim/faults.h"
#include "pnp_fixture.h"
#include "power_fixture.h"
#include "usb/virtual_uart.h"
#include "sim/app.h"
#include "sim/registry.h"

namespace {

using namespace pnp_test;
using driver_test::kServiceKey;

class PnpDispatch : public SimTest {
 protected:
  void SetUp() override { options().tick_100ns = 10'000; }

  // Removes the device through the manager and checks that the driver left
  // nothing behind once the manager unloaded it.
  static void RemoveAndCheckPool(Machine& m) {
    sim::PnpOutcome removed = sim::PnpRemove(m.pdo);
    EXPECT_EQ(removed.StatusOf(IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS) << removed.Describe();
    EXPECT_EQ(m.device(), nullptr);
    EXPECT_EQ(sim::PnpFindDriver(driver_test::kService), nullptr);
    EXPECT_TRUE(sim::CurrentPool().ExpectNoBlocksWithTag(POOL_TAG));
  }

  // Admitted requests beyond the base count and the notification loop's.
  static LONG AdmittedBeyondIdle(PortExtension* port) {
    LONG idle = 1;
    if (port->virtualUart->notifyPipe.PipeHandle != nullptr && port->virtualUart->notifyActive)
      idle++;
    return port->outstandingRequests - idle;
  }

  // A Plug and Play request built here and sent to the top of the stack,
  // outside the manager. `armed` runs once the request is allocated, so that
  // faults it arms meet the driver's own allocations only.
  static NTSTATUS SendPnpIrp(PDEVICE_OBJECT top, UCHAR minor,
                             const std::function<void()>& armed = {}) {
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    EXPECT_NE(irp, nullptr);
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = minor;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, SignalEventCompletion, &done, TRUE, TRUE, TRUE);
    if (armed) armed();
    IoCallDriver(top, irp);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    return status;
  }

  // The `k`-th IRP allocated from now on fails.
  static void FailIrpAllocation(uint64_t k) {
    sim::FaultOptions faults;
    faults.rules.push_back({"io.IoAllocateIrp", "", k});
    sim::CurrentFaults().Configure(faults);
  }

  static bool ComDbHolds(LONG number) {
    auto db = sim::CurrentRegistry().GetBinary(kServiceKey, "ComDB");
    if (!db) return false;
    ULONG bit = ULONG(number - 1);
    return bit / 8 < db->size() && ((*db)[bit / 8] >> (bit % 8)) & 1;
  }
};

TEST_F(PnpDispatch, QueriesAreRefusedWhileThePortIsOpen) {
  Run([&] {
    auto m = PlugScriptedModem();
    ASSERT_EQ(m->node().state, sim::DeviceNodeState::Started);
    std::unique_ptr<sim::app::File> file;
    ASSERT_EQ(sim::app::File::Open(m->ComPath(), &file), STATUS_SUCCESS);

    sim::PnpOutcome rebalance = sim::PnpRebalance(m->pdo);
    EXPECT_EQ(rebalance.StatusOf(IRP_MN_QUERY_STOP_DEVICE), STATUS_DEVICE_BUSY);
    EXPECT_FALSE(rebalance.Sent(IRP_MN_STOP_DEVICE));
    sim::PnpOutcome remove = sim::PnpRemove(m->pdo);
    EXPECT_EQ(remove.StatusOf(IRP_MN_QUERY_REMOVE_DEVICE), STATUS_DEVICE_BUSY);
    EXPECT_FALSE(remove.Sent(IRP_MN_REMOVE_DEVICE));

    // Nothing changed: the port still carries data.
    PortExtension* port = m->port();
    EXPECT_EQ(port->pnpState, PNP_STATE_STARTED);
    EXPECT_EQ(port->pnpFlags, 0u);
    EXPECT_EQ(file->Write("AT\r").status, STATUS_SUCCESS);
    file->Close();

    // Closed, both are granted.
    rebalance = sim::PnpRebalance(m->pdo);
    EXPECT_EQ(rebalance.status, STATUS_SUCCESS) << rebalance.Describe();
    EXPECT_EQ(m->port()->pnpState, PNP_STATE_STARTED);
    RemoveAndCheckPool(*m);
  });
}

TEST_F(PnpDispatch, RequestsHeldDuringAStopAreReplayedAfterTheRestart) {
  Run([&] {
    auto m = PlugScriptedModem();
    PDEVICE_OBJECT device = m->device();
    PortExtension* port = m->port();
    ASSERT_EQ(SendPnp(m->pdo, IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(port->pnpState, PNP_STATE_STOP_PENDING);

    auto read = SendToPort(device, IRP_MJ_READ);
    auto write = SendToPort(device, IRP_MJ_WRITE);
    auto cancelled = SendToPort(device, IRP_MJ_READ);
    EXPECT_EQ(read->returned, STATUS_PENDING);
    EXPECT_EQ(write->returned, STATUS_PENDING);
    ASSERT_EQ(cancelled->returned, STATUS_PENDING);
    EXPECT_EQ(AdmittedBeyondIdle(port), 0);  // held requests carry no count

    // A held request that is cancelled completes at once.
    IoCancelIrp(cancelled->irp);
    EXPECT_EQ(cancelled->Wait(), STATUS_CANCELLED);
    EXPECT_EQ(cancelled->iosb.Information, 0u);

    // The stop does not wait for held requests; they stay held.
    EXPECT_EQ(SendPnp(m->pdo, IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(port->pnpState, PNP_STATE_STOPPED);
    EXPECT_FALSE(read->completed());
    EXPECT_FALSE(write->completed());

    EXPECT_EQ(SendPnp(m->pdo, IRP_MN_START_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(read->Wait(), STATUS_SUCCESS);
    EXPECT_EQ(write->Wait(), STATUS_SUCCESS);
    EXPECT_EQ(port->pnpState, PNP_STATE_STARTED);
    EXPECT_EQ(port->pnpFlags, 0u);
    EXPECT_EQ(AdmittedBeyondIdle(port), 0);
    RemoveAndCheckPool(*m);
  });
}

// A stop called off replays what it held: a read held since the query-stop
// completes with the cancel-stop instead of waiting for a removal while
// later reads succeed.
TEST_F(PnpDispatch, RequestsHeldDuringAStopThatIsCalledOffAreReplayed) {
  Run([&] {
    auto m = PlugScriptedModem();
    PortExtension* port = m->port();
    ASSERT_EQ(SendPnp(m->pdo, IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
    auto read = SendToPort(m->device(), IRP_MJ_READ);
    ASSERT_EQ(read->returned, STATUS_PENDING);

    EXPECT_EQ(SendPnp(m->pdo, IRP_MN_CANCEL_STOP_DEVICE), STATUS_SUCCESS);
    EXPECT_TRUE(read->completed());
    EXPECT_EQ(read->Wait(), STATUS_SUCCESS);
    EXPECT_EQ(port->pnpState, PNP_STATE_STARTED);
    EXPECT_EQ(port->pnpFlags, 0u);
    EXPECT_TRUE(IsListEmpty(&port->stallQueue));
    EXPECT_EQ(AdmittedBeyondIdle(port), 0);
    RemoveAndCheckPool(*m);
  });
}

// An open that meets a query-stop on its way in is held; the stop called
// off, or the restart after it, dispatches it again, and it opens: by then
// the port is started and its notification loop runs. Across the sweep the
// open is held in some seeds and wins or is refused at once in others.
TEST_F(PnpDispatch, AnOpenHeldByAQueryStopOpensOnceTheStopEnds) {
  const bool pinned = std::getenv("SIM_SEED") != nullptr;
  for (bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "stop and restart" : "cancel-stop");
    int held = 0;
    ForEachSeed(50, [&] {
      auto m = PlugScriptedModem();
      PortExtension* port = m->port();
      const std::string path = m->ComPath();
      NTSTATUS opened = STATUS_PENDING;
      std::unique_ptr<sim::app::File> file;
      // The removal at the end comes after the open's dispatch routine has
      // left the port: the test waits for the opener, not only for its
      // status to appear.
      KEVENT openerDone;
      KeInitializeEvent(&openerDone, NotificationEvent, FALSE);
      sim::World::Current()->Spawn(sim::FiberKind::Application, "opener", [&] {
        opened = sim::app::File::Open(path, &file);
        KeSetEvent(&openerDone, IO_NO_INCREMENT, FALSE);
      });
      NTSTATUS query = SendPnp(m->pdo, IRP_MN_QUERY_STOP_DEVICE);
      port_test::DelayFor(-10'000);  // the open has got as far as it can
      if (query == STATUS_SUCCESS) {
        const bool wasHeld = !IsListEmpty(&port->stallQueue);
        held += wasHeld ? 1 : 0;
        if (restart) {
          EXPECT_EQ(SendPnp(m->pdo, IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
          EXPECT_EQ(SendPnp(m->pdo, IRP_MN_START_DEVICE), STATUS_SUCCESS);
        } else {
          EXPECT_EQ(SendPnp(m->pdo, IRP_MN_CANCEL_STOP_DEVICE), STATUS_SUCCESS);
        }
        port_test::DelayFor(-10'000);
        if (wasHeld) {
          EXPECT_EQ(opened, STATUS_SUCCESS);
        } else {
          EXPECT_EQ(opened, STATUS_INSUFFICIENT_RESOURCES);  // refused as not started
        }
      } else {
        EXPECT_EQ(query, STATUS_DEVICE_BUSY);
        EXPECT_EQ(opened, STATUS_SUCCESS);
      }
      KeWaitForSingleObject(&openerDone, Executive, KernelMode, FALSE, nullptr);
      if (file) file->Close();
      RemoveAndCheckPool(*m);
    });
    if (!pinned) {
      EXPECT_GT(held, 0);
    }
    if (HasFailure()) break;
  }
}

TEST_F(PnpDispatch, RemovalCancelsRequestsHeldSinceAQueryStop) {
  Run([&] {
    auto m = PlugScriptedModem();
    ASSERT_EQ(SendPnp(m->pdo, IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
    auto read = SendToPort(m->device(), IRP_MJ_READ);
    ASSERT_EQ(read->returned, STATUS_PENDING);

    RemoveAndCheckPool(*m);
    EXPECT_EQ(read->Wait(), STATUS_CANCELLED);
    EXPECT_EQ(read->iosb.Information, 0u);
  });
}

// The device goes away between a granted query-stop and the stop, without
// its transfers failing first: the surprise removal ends the notification
// loop itself (its drain would wait for the loop's count otherwise) and
// the removal cancels what was held.
TEST_F(PnpDispatch, SurpriseRemovalWhileAStopIsPendingEndsTheNotificationLoop) {
  Run([&] {
    auto m = PlugScriptedModem();
    ASSERT_TRUE(m->port()->virtualUart->notifyActive);
    ASSERT_EQ(SendPnp(m->pdo, IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
    auto held = SendToPort(m->device(), IRP_MJ_READ);
    ASSERT_EQ(held->returned, STATUS_PENDING);

    sim::PnpOutcome gone = sim::PnpSurpriseRemove(m->pdo);
    EXPECT_EQ(gone.StatusOf(IRP_MN_SURPRISE_REMOVAL), STATUS_SUCCESS) << gone.Describe();
    EXPECT_EQ(gone.StatusOf(IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS) << gone.Describe();
    EXPECT_EQ(held->Wait(), STATUS_CANCELLED);
    EXPECT_EQ(m->device(), nullptr);
    EXPECT_TRUE(sim::CurrentPool().ExpectNoBlocksWithTag(POOL_TAG));
  });
}

TEST_F(PnpDispatch, QueryRemoveRefusesRequestsUntilItIsCancelled) {
  Run([&] {
    auto m = PlugScriptedModem();
    PortExtension* port = m->port();
    ASSERT_EQ(SendPnp(m->pdo, IRP_MN_QUERY_REMOVE_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(port->pnpState, PNP_STATE_REMOVE_PENDING);

    auto refused = SendToPort(m->device(), IRP_MJ_READ);
    EXPECT_EQ(refused->returned, STATUS_DELETE_PENDING);
    EXPECT_EQ(refused->Wait(), STATUS_DELETE_PENDING);
    EXPECT_EQ(AdmittedBeyondIdle(port), 0);  // the refusal gave its count back
    // Plug and Play requests are still handled.
    EXPECT_NE(SendPnp(m->pdo, IRP_MN_QUERY_PNP_DEVICE_STATE), STATUS_DELETE_PENDING);

    EXPECT_EQ(SendPnp(m->pdo, IRP_MN_CANCEL_REMOVE_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(port->pnpState, PNP_STATE_STARTED);
    auto admitted = SendToPort(m->device(), IRP_MJ_READ);
    EXPECT_EQ(admitted->Wait(), STATUS_SUCCESS);
    RemoveAndCheckPool(*m);
  });
}

// A request admitted an instant before the surprise removal set its flag,
// whose dispatch reaches its queue only once the removal has cancelled
// everything and waits in its drain (for that request's own count, among
// others). The dispatch below is the driver's own for these requests, with
// that pause between its admission and its hand-over to the engine. Queued
// or started then, nothing would end the request, and the removal would
// wait for it until the application cancels it.
struct PausedDispatch {
  pnp_test::Machine* machine = nullptr;
  PLIST_ENTRY queue = nullptr;
  PIRP* currentSlot = nullptr;
  PSERIAL_START_ROUTINE start = nullptr;
  bool removalWaited = false;  // the removal had stopped USB I/O and not yet ended at the hand-over
};
PausedDispatch* pausedDispatch = nullptr;

NTSTATUS AdmitThenWaitForTheRemoval(PDEVICE_OBJECT deviceObject, PIRP irp) {
  PausedDispatch* paused = pausedDispatch;
  PortExtension* port = static_cast<PortExtension*>(deviceObject->DeviceExtension);
  NTSTATUS status = AdmitRequest(irp, port);
  EXPECT_EQ(status, STATUS_SUCCESS);
  if (status != STATUS_SUCCESS) return CompleteAdmittedRequest(port, irp, status);

  paused->machine->bus->Unplug(paused->machine->usb);
  paused->machine->usb = nullptr;
  while ((port->pnpFlags & PNP_SURPRISE_REMOVED) == 0) SleepMilliseconds(1);
  // Time enough for the removal to stop USB I/O, cancel and start draining.
  SleepMilliseconds(50);
  paused->removalWaited = port->virtualUart->ioStopped &&
                          paused->machine->node().state != sim::DeviceNodeState::SurpriseRemoved;

  irp->IoStatus.Information = 0;
  return EnqueueOrStart(port, irp, paused->queue, paused->currentSlot, paused->start);
}

TEST_F(PnpDispatch, ARequestAdmittedAsTheSurpriseRemovalBeginsIsNotLeftPending) {
  struct Case {
    const char* name;
    UCHAR major;
    LIST_ENTRY PortExtension::*queue;
    PIRP PortExtension::*current;
    PSERIAL_START_ROUTINE start;
  };
  const Case cases[] = {
      {"write", IRP_MJ_WRITE, &PortExtension::writeQueue, &PortExtension::currentWrite,
       ServeWriteQueue},
      {"read", IRP_MJ_READ, &PortExtension::readQueue, &PortExtension::currentRead, ServeReadQueue},
      {"wait on mask", IRP_MJ_DEVICE_CONTROL, &PortExtension::maskQueue,
       &PortExtension::currentMask, ServeMaskQueue},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Run([&] {
      auto m = PlugScriptedModem();
      PortExtension* port = m->port();
      std::unique_ptr<sim::app::File> file;
      ASSERT_EQ(sim::app::File::Open(m->ComPath(), &file), STATUS_SUCCESS);
      if (c.major == IRP_MJ_DEVICE_CONTROL) {
        ULONG mask = SERIAL_EV_RXCHAR;
        ASSERT_EQ(file->DeviceControl(IOCTL_SERIAL_SET_WAIT_MASK, &mask, sizeof(mask), 0).status,
                  STATUS_SUCCESS);
      }

      PausedDispatch paused;
      paused.machine = m.get();
      paused.queue = &(port->*c.queue);
      paused.currentSlot = &(port->*c.current);
      paused.start = c.start;
      pausedDispatch = &paused;
      PDRIVER_DISPATCH* slot = &m->device()->DriverObject->MajorFunction[c.major];
      PDRIVER_DISPATCH original = *slot;
      *slot = AdmitThenWaitForTheRemoval;

      sim::app::RequestPtr request;
      if (c.major == IRP_MJ_WRITE) {
        request = file->WriteAsync("AT\r", 3);
      } else if (c.major == IRP_MJ_READ) {
        request = file->ReadAsync(16);
      } else {
        request = file->DeviceControlAsync(IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, sizeof(ULONG));
      }
      request->WaitDispatched();
      *slot = original;
      pausedDispatch = nullptr;
      EXPECT_TRUE(paused.removalWaited);

      for (int ms = 0; ms < 1000 && !request->done(); ms++) SleepMilliseconds(1);
      EXPECT_TRUE(request->done()) << "left pending by the removal";
      if (!request->done()) request->Cancel();
      EXPECT_EQ(request->Wait().status, STATUS_DELETE_PENDING);
      sim::PnpFlush();
      EXPECT_EQ(m->node().state, sim::DeviceNodeState::SurpriseRemoved);

      file->Close();
      sim::PnpFlush();
      EXPECT_EQ(m->node().state, sim::DeviceNodeState::Deleted);
      EXPECT_TRUE(sim::CurrentPool().ExpectNoBlocksWithTag(POOL_TAG));
    });
    // Here, so that a finding is reported under this case's name.
    ResetWorld();
  }
}

// Every teardown of a started port aborts pipes and waits for their
// transfers to end: a close the bulk IN transfer, a sleep and a stop the
// notification loop, a removal both. With every allocation of the driver
// (pool and IRPs) failing for good from the teardown's start, each one
// still ends: its aborts travel in the request reserved at the start, and
// nothing the driver still has to do for the teardown waits for memory.
// Without that, each retried its abort for ever (until the platform lifted
// the fault and reported it). The modem stays plugged and silent, so the
// transfers end by the aborts alone.
TEST_F(PnpDispatch, TeardownsEndWithEveryAllocationFailing) {
  enum Act { kClose, kSleep, kStop, kRemoval, kSurpriseRemoval };
  struct Case {
    const char* name;
    Act act;
  };
  const Case cases[] = {{"close", kClose},
                        {"sleep", kSleep},
                        {"stop", kStop},
                        {"removal in order", kRemoval},
                        {"surprise removal of an open port", kSurpriseRemoval}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Run([&] {
      auto m = PlugScriptedModem();
      PortExtension* port = m->port();
      VirtualUart* uart = port->virtualUart;
      ASSERT_EQ(uart->notifyActive, 1);
      std::unique_ptr<sim::app::File> file;
      if (c.act == kClose || c.act == kSleep || c.act == kSurpriseRemoval) {
        ASSERT_EQ(sim::app::File::Open(m->ComPath(), &file), STATUS_SUCCESS);
        // The receive loop's first transfer is out once its start delay
        // has passed.
        SleepMilliseconds(200);
        ASSERT_TRUE(uart->rxIrpPending);
      }

      sim::FaultOptions faults;
      faults.rules.push_back({"pool.*", "COMX", 1, 1.0, true});
      faults.rules.push_back({"io.IoAllocateIrp", "", 1, 1.0, true});
      sim::CurrentFaults().Configure(faults);
      switch (c.act) {
        case kClose:
          EXPECT_EQ(file->Close(), STATUS_SUCCESS);
          EXPECT_FALSE(uart->rxIrpPending);
          break;
        case kSleep:
          power_test::SleepSystem(PowerSystemSleeping3);
          EXPECT_EQ(uart->notifyActive, 0);
          break;
        case kStop:
          ASSERT_EQ(SendPnp(m->pdo, IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
          EXPECT_EQ(SendPnp(m->pdo, IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
          EXPECT_EQ(uart->notifyActive, 0);
          EXPECT_EQ(AdmittedBeyondIdle(port), 0);
          break;
        case kRemoval:
          EXPECT_EQ(sim::PnpRemove(m->pdo).StatusOf(IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
          EXPECT_EQ(m->device(), nullptr);
          break;
        case kSurpriseRemoval:
          EXPECT_EQ(sim::PnpSurpriseRemove(m->pdo).StatusOf(IRP_MN_SURPRISE_REMOVAL),
                    STATUS_SUCCESS);
          EXPECT_FALSE(uart->rxIrpPending);
          EXPECT_EQ(uart->notifyActive, 0);
          break;
      }
      sim::CurrentFaults().Configure({});

      // What is left of the port still works, or goes cleanly.
      switch (c.act) {
        case kClose:
          RemoveAndCheckPool(*m);
          break;
        case kSleep:
          power_test::WakeSystem();
          EXPECT_EQ(file->Close(), STATUS_SUCCESS);
          RemoveAndCheckPool(*m);
          break;
        case kStop:
          ASSERT_EQ(SendPnp(m->pdo, IRP_MN_START_DEVICE), STATUS_SUCCESS);
          RemoveAndCheckPool(*m);
          break;
        case kRemoval:
          EXPECT_EQ(driver_test::Unload(), STATUS_SUCCESS);
          EXPECT_TRUE(sim::CurrentPool().ExpectNoBlocksWithTag(POOL_TAG));
          break;
        case kSurpriseRemoval:
          file->Close();
          sim::PnpFlush();
          EXPECT_EQ(m->node().state, sim::DeviceNodeState::Deleted);
          break;
      }
    });
    // Here, so that a finding is reported under this case's name.
    ResetWorld();
  }
}

// A counted DPC of the port that is running (on another processor) when the
// port's last file is closed after a surprise removal, or when a closed port
// is removed. It stands for any deferred routine of the serial core, which
// may use the read buffer and the UART until it gives its count back: the
// close frees the buffer, and the removal the UART, only after that.
struct BusyDpc {
  PortExtension* port = nullptr;
  bool open = false;  // the port has a read buffer to keep
  bool started = false;
  bool sawReadBuffer = false;
  bool sawUart = false;
};

VOID BusyDpcRoutine(PKDPC, PVOID context, PVOID, PVOID) {
  auto* busy = static_cast<BusyDpc*>(context);
  PortExtension* port = busy->port;
  busy->started = true;
  auto intact = [&] {
    return port->virtualUart != nullptr && (!busy->open || port->readBufferBase != nullptr);
  };
  for (int i = 0; i < 1000 && intact(); i++) sim::YieldPoint("test.busy-dpc");
  busy->sawReadBuffer = port->readBufferBase != nullptr;
  busy->sawUart = port->virtualUart != nullptr;
  CountedDpcDone(port);
}

TEST_F(PnpDispatch, CloseAndRemovalWaitForDeferredWorkThatIsRunning) {
  for (bool open : {true, false}) {
    SCOPED_TRACE(open ? "close after a surprise removal" : "removal of a closed port");
    ForEachSeed(25, [&] {
      auto m = PlugScriptedModem();
      PortExtension* port = m->port();
      std::unique_ptr<sim::app::File> file;
      if (open) {
        ASSERT_EQ(sim::app::File::Open(m->ComPath(), &file), STATUS_SUCCESS);
        m->bus->Unplug(m->usb);
        sim::PnpFlush();
        ASSERT_NE(port->readBufferBase, nullptr);
      }
      BusyDpc busy;
      busy.port = port;
      busy.open = open;
      KeInitializeDpc(&port->LineErrorDpc, BusyDpcRoutine, &busy);
      ASSERT_TRUE(QueueCountedDpc(&port->LineErrorDpc, port));
      while (!busy.started) sim::YieldPoint("test.wait-for-dpc");

      if (open) {
        file->Close();
        sim::PnpFlush();
        EXPECT_EQ(m->node().state, sim::DeviceNodeState::Deleted);
        EXPECT_TRUE(busy.sawReadBuffer);
      } else {
        EXPECT_EQ(sim::PnpRemove(m->pdo).StatusOf(IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
      }
      EXPECT_TRUE(busy.sawUart);
      EXPECT_EQ(m->device(), nullptr);
      EXPECT_TRUE(sim::CurrentPool().ExpectNoBlocksWithTag(POOL_TAG));
    });
    if (HasFailure()) break;
  }
}

// The UART's own timer DPCs (transmit pacing, receive start) are not
// counted. One whose timer fired just before USB I/O stopped may still run
// (on another processor) when the port is removed, and it reads the UART:
// the device goes only once it has returned.
struct BusyUartDpc {
  PDEVICE_OBJECT pdo = nullptr;
  bool started = false;
  bool sawDevice = false;
};

VOID BusyUartDpcRoutine(PKDPC, PVOID context, PVOID, PVOID) {
  auto* busy = static_cast<BusyUartDpc*>(context);
  busy->started = true;
  for (int i = 0; i < 1000 && busy->pdo->AttachedDevice != nullptr; i++) {
    sim::YieldPoint("test.busy-uart-dpc");
  }
  busy->sawDevice = busy->pdo->AttachedDevice != nullptr;
}

TEST_F(PnpDispatch, RemovalWaitsForATimerDpcOfTheUartThatIsRunning) {
  ForEachSeed(25, [&] {
    auto m = PlugScriptedModem();
    std::unique_ptr<sim::app::File> file;
    ASSERT_EQ(sim::app::File::Open(m->ComPath(), &file), STATUS_SUCCESS);
    file->Close();
    BusyUartDpc busy;
    busy.pdo = m->pdo;
    VirtualUart* uart = m->port()->virtualUart;
    KeInitializeDpc(&uart->txTimerDpc, BusyUartDpcRoutine, &busy);
    ASSERT_TRUE(KeInsertQueueDpc(&uart->txTimerDpc, nullptr, nullptr));
    while (!busy.started) sim::YieldPoint("test.wait-for-dpc");

    EXPECT_EQ(sim::PnpRemove(m->pdo).StatusOf(IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
    EXPECT_TRUE(busy.sawDevice);
    EXPECT_EQ(m->device(), nullptr);
    EXPECT_TRUE(sim::CurrentPool().ExpectNoBlocksWithTag(POOL_TAG));
  });
}

// A control-line request sent without waiting (as the receive flow control
// drops RTS under portLock) that the modem never answers is still out when
// the port has been closed and the device is removed, and the modem is
// pulled out meanwhile: the unplug ends the request on its own thread while
// the removal waits for it. Once the device is deleted nothing may touch the
// port, and whichever comes first, the removal ends.
TEST_F(PnpDispatch, RemovalOutwaitsAClassRequestThatAnUnplugEnds) {
  ForEachSeed(100, [&] {
    auto m = PlugScriptedModem();
    PortExtension* port = m->port();
    std::unique_ptr<sim::app::File> file;
    ASSERT_EQ(sim::app::File::Open(m->ComPath(), &file), STATUS_SUCCESS);
    usbsim::Fault silent;
    silent.target = usbsim::Fault::Target::ControlRequest;
    silent.action = usbsim::Fault::Action::NeverComplete;
    silent.request = usbsim::kSetControlLineState;
    silent.shots = 1;
    m->usb->AddFault(silent);
    KIRQL irql = AcquirePortLock(port);
    WriteModemControl(port, (UCHAR)(port->virtualUart->modemControl & ~MCR_RTS));
    ReleasePortLock(port, irql);
    file->Close();
    ASSERT_EQ(port->asyncUrbCount, 1);

    sim::PnpOutcome removed;
    HANDLE remover = StartSystemThread([&] { removed = sim::PnpRemove(m->pdo); });
    m->bus->Unplug(m->usb);
    JoinSystemThread(remover);
    sim::PnpFlush();
    // An unplug taken first leaves the manager's removal nothing to do.
    if (!removed.steps.empty()) {
      EXPECT_EQ(removed.StatusOf(IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS) << removed.Describe();
    }
    EXPECT_EQ(m->node().state, sim::DeviceNodeState::Deleted);
    EXPECT_EQ(m->device(), nullptr);
    EXPECT_TRUE(sim::CurrentPool().ExpectNoBlocksWithTag(POOL_TAG));
  });
}

// A restart that cannot bring the port state up (no pool for what it carries
// over) cancels what was held and leaves every request refused until a
// later start succeeds.
TEST_F(PnpDispatch, AFailedRestartRefusesEveryRequest) {
  Run([&] {
    auto m = PlugScriptedModem();
    PortExtension* port = m->port();
    ASSERT_EQ(SendPnp(m->pdo, IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
    auto held = SendToPort(m->device(), IRP_MJ_READ);
    ASSERT_EQ(held->returned, STATUS_PENDING);
    ASSERT_EQ(SendPnp(m->pdo, IRP_MN_STOP_DEVICE), STATUS_SUCCESS);

    sim::FaultOptions faults;
    faults.fail_allocation_sizes_bytes = {sizeof(StartSnapshot)};
    sim::CurrentFaults().Configure(faults);
    EXPECT_EQ(SendPnp(m->pdo, IRP_MN_START_DEVICE), STATUS_INSUFFICIENT_RESOURCES);
    sim::CurrentFaults().Configure(sim::FaultOptions{});
    ASSERT_EQ(port->pnpState, PNP_STATE_RESTARTING);
    EXPECT_NE(port->pnpFlags & PNP_REMOVING, 0u);
    EXPECT_EQ(port->startFlags & START_COMPLETED, 0u);

    EXPECT_EQ(held->Wait(), STATUS_CANCELLED);
    for (UCHAR major : {UCHAR(IRP_MJ_READ), UCHAR(IRP_MJ_WRITE)}) {
      auto refused = SendToPort(m->device(), major);
      EXPECT_EQ(refused->Wait(), STATUS_DELETE_PENDING) << int(major);
    }
    std::unique_ptr<sim::app::File> file;
    EXPECT_NE(sim::app::File::Open(m->ComPath(), &file), STATUS_SUCCESS);

    // A removal that is queried and called off changes none of that.
    sim::PnpOutcome called = sim::PnpCancelRemove(m->pdo);
    EXPECT_EQ(called.status, STATUS_SUCCESS) << called.Describe();
    EXPECT_EQ(port->pnpState, PNP_STATE_RESTARTING);
    EXPECT_NE(port->pnpFlags & PNP_REMOVING, 0u);
    EXPECT_EQ(SendToPort(m->device(), IRP_MJ_WRITE)->Wait(), STATUS_DELETE_PENDING);
    EXPECT_NE(sim::app::File::Open(m->ComPath(), &file), STATUS_SUCCESS);
    if (file) file->Close();

    // The next start is a first start again, and it works.
    ASSERT_EQ(SendPnp(m->pdo, IRP_MN_START_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(port->pnpState, PNP_STATE_STARTED);
    EXPECT_EQ(port->pnpFlags, 0u);
    EXPECT_EQ(SendToPort(m->device(), IRP_MJ_READ)->Wait(), STATUS_SUCCESS);
    RemoveAndCheckPool(*m);
  });
}

TEST_F(PnpDispatch, CapabilitiesAreRemovableAndGiveThePowerMap) {
  Run([&] {
    MachineOptions options;
    options.before_start = [](usbsim::UsbDevice* usb) {
      DEVICE_CAPABILITIES& caps = usb->capabilities();
      caps.Removable = 0;
      caps.SurpriseRemovalOK = 0;
      caps.DeviceState[PowerSystemWorking] = PowerDeviceD0;
      caps.DeviceState[PowerSystemSleeping1] = PowerDeviceD2;
      caps.DeviceState[PowerSystemSleeping2] = PowerDeviceD2;
      caps.DeviceState[PowerSystemSleeping3] = PowerDeviceD3;
      caps.DeviceState[PowerSystemHibernate] = PowerDeviceD3;
      caps.DeviceState[PowerSystemShutdown] = PowerDeviceD3;
      caps.SystemWake = PowerSystemSleeping3;
      caps.DeviceWake = PowerDeviceD2;
    };
    auto m = PlugScriptedModem(options);
    sim::DeviceNodeInfo node = m->node();
    ASSERT_TRUE(node.capabilities_valid);
    EXPECT_EQ(node.capabilities.Removable, 1u);
    EXPECT_EQ(node.capabilities.SurpriseRemovalOK, 1u);

    PortExtension* port = m->port();
    const LONG expected[SYSTEM_POWER_STATES] = {
        PowerDeviceUnspecified, PowerDeviceD0, PowerDeviceD2, PowerDeviceD2,
        PowerDeviceD3,          PowerDeviceD3, PowerDeviceD3};
    for (int s = 0; s < SYSTEM_POWER_STATES; ++s)
      EXPECT_EQ(port->systemToDevice[s], expected[s]) << s;
    EXPECT_EQ(port->systemWake, PowerSystemSleeping3);
    EXPECT_EQ(port->deviceWake, PowerDeviceD2);
    RemoveAndCheckPool(*m);
  });
}

// A stop and a restart leave the names alone; surprise removal withdraws
// them and gives the number back at once, and the removal after it does
// neither again: a second device that took the freed number keeps it.
TEST_F(PnpDispatch, NamesLiveFromFirstStartToSurpriseRemoval) {
  Run([&] {
    auto m = PlugScriptedModem();
    PortExtension* port = m->port();
    const LONG number = port->virtualUart->comNumber;
    const std::string com = "COM" + std::to_string(number);
    const std::string link = "\\DosDevices\\" + com;
    const std::string deviceName = sim::DeviceName(m->device());
    auto published = [&] {
      return sim::SymbolicLinkTarget(link) == deviceName &&
             sim::CurrentRegistry().GetString(driver_test::kSerialComm, deviceName) == com &&
             !sim::DeviceInterfaces(&GUID_DEVINTERFACE_COMPORT).empty();
    };
    ASSERT_TRUE(published());
    ASSERT_TRUE(ComDbHolds(number));
    size_t interfaceEvents = sim::DeviceInterfaceHistory().size();

    sim::PnpOutcome rebalance = sim::PnpRebalance(m->pdo);
    ASSERT_EQ(rebalance.status, STATUS_SUCCESS) << rebalance.Describe();
    EXPECT_TRUE(published());
    EXPECT_TRUE(ComDbHolds(number));
    EXPECT_EQ(sim::DeviceInterfaceHistory().size(), interfaceEvents);

    // An open handle keeps the removal back until it is closed.
    std::unique_ptr<sim::app::File> file;
    ASSERT_EQ(sim::app::File::Open(m->ComPath(), &file), STATUS_SUCCESS);
    m->bus->Unplug(m->usb);
    sim::PnpFlush();
    EXPECT_EQ(m->node().state, sim::DeviceNodeState::SurpriseRemoved);
    EXPECT_TRUE(sim::SymbolicLinkTarget(link).empty());
    EXPECT_FALSE(sim::CurrentRegistry().GetString(driver_test::kSerialComm, deviceName));
    EXPECT_TRUE(sim::DeviceInterfaces(&GUID_DEVINTERFACE_COMPORT).empty());
    EXPECT_FALSE(ComDbHolds(number));
    EXPECT_EQ(file->Read(1).status, STATUS_DELETE_PENDING);

    usbsim::UsbDevice* second = PlugAnother(*m, std::make_shared<usbsim::ScriptedModem>());
    PortExtension* secondPort = PortOf(second->pdo());
    ASSERT_NE(secondPort, nullptr);
    ASSERT_EQ(secondPort->virtualUart->comNumber, number);

    file->Close();
    file.reset();
    sim::PnpFlush();
    EXPECT_EQ(m->node().state, sim::DeviceNodeState::Deleted);
    EXPECT_TRUE(ComDbHolds(number));
    EXPECT_EQ(sim::SymbolicLinkTarget(link), sim::DeviceName(second->pdo()->AttachedDevice));

    sim::PnpOutcome removed = sim::PnpRemove(second->pdo());
    EXPECT_EQ(removed.StatusOf(IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
    EXPECT_FALSE(ComDbHolds(number));
    EXPECT_TRUE(sim::CurrentPool().ExpectNoBlocksWithTag(POOL_TAG));
  });
}

// The device instance keeps its number in its hardware key: built again
// after its removal, it takes that number, not the lowest free one.
TEST_F(PnpDispatch, TheNextAddDeviceForTheInstanceTakesItsPortNameAgain) {
  Run([&] {
    auto m = PlugScriptedModem();
    const LONG first = m->port()->virtualUart->comNumber;
    usbsim::UsbDevice* second = PlugAnother(*m, std::make_shared<usbsim::ScriptedModem>());
    const LONG secondNumber = PortOf(second->pdo())->virtualUart->comNumber;
    ASSERT_NE(first, secondNumber);
    EXPECT_EQ(sim::CurrentRegistry().GetString(
                  sim::Registry::DeviceParametersPath(second->instance_path()), "PortName"),
              "COM" + std::to_string(secondNumber));

    ASSERT_EQ(sim::PnpRemove(second->pdo()).StatusOf(IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
    ASSERT_EQ(sim::PnpRemove(m->pdo).StatusOf(IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
    EXPECT_FALSE(ComDbHolds(first));
    EXPECT_FALSE(ComDbHolds(secondNumber));

    sim::PnpReportDevice(second->pdo(), second->instance_path(), second->hardware_ids(),
                         second->compatible_ids());
    sim::PnpFlush();
    PortExtension* again = PortOf(second->pdo());
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->virtualUart->comNumber, secondNumber);
    EXPECT_EQ(sim::PnpRemove(second->pdo()).StatusOf(IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
    EXPECT_TRUE(sim::CurrentPool().ExpectNoBlocksWithTag(POOL_TAG));
  });
}

// A modem that comes back after its number went to another one: A has COM6
// and is removed, B is given COM6, A is plugged again. A's "PortName" is
// B's name now; A takes a fresh number, keeps it in its hardware key, and
// installs.
TEST_F(PnpDispatch, AReturningModemWhoseNumberWasTakenGetsAFreshOne) {
  Run([&] {
    auto m = PlugScriptedModem();
    const LONG first = m->port()->virtualUart->comNumber;
    const std::string aKey = sim::Registry::DeviceParametersPath(m->usb->instance_path());
    ASSERT_EQ(sim::PnpRemove(m->pdo).StatusOf(IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
    ASSERT_EQ(sim::CurrentRegistry().GetString(aKey, "PortName"), "COM" + std::to_string(first));

    usbsim::UsbDevice* b = PlugAnother(*m, std::make_shared<usbsim::ScriptedModem>());
    ASSERT_NE(PortOf(b->pdo()), nullptr);
    ASSERT_EQ(PortOf(b->pdo())->virtualUart->comNumber, first);

    sim::PnpReportDevice(m->pdo, m->usb->instance_path(), m->usb->hardware_ids(),
                         m->usb->compatible_ids());
    sim::PnpFlush();
    ASSERT_EQ(m->node().state, sim::DeviceNodeState::Started) << m->node().last.Describe();
    const LONG fresh = m->port()->virtualUart->comNumber;
    EXPECT_NE(fresh, first);
    EXPECT_EQ(sim::CurrentRegistry().GetString(aKey, "PortName"), "COM" + std::to_string(fresh));
    EXPECT_EQ(sim::SymbolicLinkTarget("\\DosDevices\\COM" + std::to_string(fresh)),
              sim::DeviceName(m->device()));
    EXPECT_EQ(sim::SymbolicLinkTarget("\\DosDevices\\COM" + std::to_string(first)),
              sim::DeviceName(b->pdo()->AttachedDevice));

    EXPECT_EQ(sim::PnpRemove(b->pdo()).StatusOf(IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
    RemoveAndCheckPool(*m);
  });
}

// A device that AddDevice created and nothing started: Plug and Play
// requests sent to it by hand, as a manager whose start never came would.
class NeverStarted : public PnpDispatch {};

TEST_F(NeverStarted, QueriesPassDownAndRemovalDeletesTheDevice) {
  Run([&] {
    ASSERT_EQ(driver_test::Load(), STATUS_SUCCESS);
    usbsim::BusOptions busOptions;
    busOptions.instant = true;
    busOptions.report_to_pnp = false;
    auto bus = std::make_unique<usbsim::Bus>(busOptions);
    PDEVICE_OBJECT pdo = bus->Plug(std::make_shared<usbsim::ScriptedModem>())->pdo();
    PDRIVER_OBJECT driver = sim::PnpFindDriver(driver_test::kService);
    ASSERT_EQ(driver->DriverExtension->AddDevice(driver, pdo), STATUS_SUCCESS);
    PDEVICE_OBJECT device = pdo->AttachedDevice;
    auto* port = static_cast<PortExtension*>(device->DeviceExtension);
    ASSERT_EQ(driverGlobals.nextDeviceIndex, 1);

    // Query-stop goes down untouched and leaves the state alone.
    SendPnpIrp(device, IRP_MN_QUERY_STOP_DEVICE);
    EXPECT_EQ(port->pnpState, PNP_STATE_NEVER_STARTED);
    EXPECT_EQ(port->pnpFlags, 0u);
    // A query-remove and its cancel leave the device as it was: never
    // started, so it does not open (an open port would carry requests no
    // running device serves).
    EXPECT_EQ(SendPnpIrp(device, IRP_MN_QUERY_REMOVE_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(port->pnpState, PNP_STATE_REMOVE_PENDING);
    EXPECT_EQ(SendPnpIrp(device, IRP_MN_CANCEL_REMOVE_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(port->pnpState, PNP_STATE_NEVER_STARTED);
    EXPECT_EQ(port->pnpFlags, 0u);
    EXPECT_EQ(port->outstandingRequests, 1);
    std::unique_ptr<sim::app::File> file;
    EXPECT_EQ(sim::app::File::Open(sim::DeviceName(device), &file), STATUS_INSUFFICIENT_RESOURCES);
    if (file) file->Close();

    EXPECT_EQ(SendPnpIrp(device, IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(pdo->AttachedDevice, nullptr);
    EXPECT_TRUE(sim::SymbolicLinkTarget("\\DosDevices\\KORV_TA4720_0").empty());
    EXPECT_EQ(driverGlobals.deviceCount, 0);
    EXPECT_EQ(driverGlobals.nextDeviceIndex, 0);  // the highest index comes back

    port_test::LetTheBusSettle();
    bus.reset();
    EXPECT_EQ(driver_test::Unload(), STATUS_SUCCESS);
    EXPECT_TRUE(sim::CurrentPool().ExpectNoBlocksWithTag(POOL_TAG));
  });
}

}  // namespace
