// A bare port device for tests of the USB side: a device object with a
// PortExtension and a fresh VirtualUart, whose lowerDevice is whatever the
// test puts below it (a simulated USB device's PDO, or a stand-in).
// Create and destroy it on a PASSIVE_LEVEL fiber of the world.
//
// For the serial core: CreateSerialTestPort adds what device creation and a
// first start (InitPortState) give the port; SendRequest sends the port
// requests of the test's own; TestEngine is a small request engine on
// readQueue that holds each request it starts by the parties the test
// chooses, so that the completion protocol can be raced.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "requests/requests.h"
#include "serial/line.h"
#include "serial/port_state.h"
#include "serial/serial.h"
#include "sim/iomgr.h"
#include "support/sim_test.h"
#include "usb/virtual_uart.h"

namespace port_test {

struct TestPort {
  PDRIVER_OBJECT driver = nullptr;
  PDEVICE_OBJECT device = nullptr;
  PortExtension* port = nullptr;
  VirtualUart* uart() const { return port->virtualUart; }
};

// The extension as device creation leaves it for what these tests touch.
inline TestPort CreateTestPort(PDEVICE_OBJECT lower, PCWSTR driverName = L"\\Driver\\porttest") {
  TestPort t;
  EXPECT_EQ(sim::IoCreateDriverObject(driverName, &t.driver), STATUS_SUCCESS);
  EXPECT_EQ(IoCreateDevice(t.driver, sizeof(PortExtension), nullptr, FILE_DEVICE_SERIAL_PORT, 0,
                           FALSE, &t.device),
            STATUS_SUCCESS);
  t.port = static_cast<PortExtension*>(t.device->DeviceExtension);
  std::memset(t.port, 0, sizeof(PortExtension));
  t.port->deviceObject = t.device;
  t.port->lowerDevice = lower;
  KeInitializeSpinLock(&t.port->portLock);
  EXPECT_EQ(InitVirtualUart(t.device), STATUS_SUCCESS);
  return t;
}

inline void DestroyTestPort(TestPort& t) {
  ReleaseVirtualUart(t.port);
  IoDeleteDevice(t.device);
  sim::IoDeleteDriverObject(t.driver);
  t = TestPort{};
}

// A lower device of the test's own below the port: the URBs the port sends
// down (IRP_MJ_INTERNAL_DEVICE_CONTROL) go to `dispatch`.
struct StandInLower {
  PDRIVER_OBJECT driver = nullptr;
  PDEVICE_OBJECT device = nullptr;
};

inline StandInLower CreateStandInLower(PCWSTR driverName, PDRIVER_DISPATCH dispatch) {
  StandInLower s;
  EXPECT_EQ(sim::IoCreateDriverObject(driverName, &s.driver), STATUS_SUCCESS);
  s.driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = dispatch;
  EXPECT_EQ(IoCreateDevice(s.driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &s.device),
            STATUS_SUCCESS);
  s.device->Flags &= ~DO_DEVICE_INITIALIZING;
  return s;
}

inline void DeleteStandInLower(StandInLower& s) {
  IoDeleteDevice(s.device);
  sim::IoDeleteDriverObject(s.driver);
  s = StandInLower{};
}

// A completion of the simulated bus runs inside the bus's own completion
// pass, which goes on after the waiter it woke has resumed. Waiting a moment
// lets that pass end before the bus is destroyed.
inline void LetTheBusSettle() {
  LARGE_INTEGER delay;
  delay.QuadPart = -10'000;  // 1 ms
  KeDelayExecutionThread(KernelMode, FALSE, &delay);
}


// ---------------------------------------------------------------------------
// Serial core.

// A first start with the driver parameters' defaults.
inline StartConfiguration FirstStartConfiguration() {
  StartConfiguration config;
  config.clockRate = DEFAULT_CLOCK_RATE;
  config.rxFifo = 8;
  config.txFifo = 14;
  config.permitShare = 0;
  return config;
}

// The port as device creation leaves it for the serial core and the request
// engine (queues, counts, events, the admission base count), then started
// once with InitPortState. With no lower device and no notification pipe,
// control-line and line-coding requests are not sent anywhere.
inline TestPort CreateSerialTestPort(PDEVICE_OBJECT lower = nullptr,
                                     const StartConfiguration& config = FirstStartConfiguration(),
                                     PCWSTR driverName = L"\\Driver\\serialtest") {
  TestPort t = CreateTestPort(lower, driverName);
  PortExtension* port = t.port;
  t.device->Flags |= DO_BUFFERED_IO;
  port->outstandingRequests = 1;
  KeInitializeEvent(&port->requestsDrained, SynchronizationEvent, FALSE);
  KeInitializeEvent(&port->startDoneEvent, SynchronizationEvent, FALSE);
  InitializeListHead(&port->stallQueue);
  ExInitializeFastMutex(&port->openMutex);
  ExInitializeFastMutex(&port->closeMutex);
  KeInitializeSpinLock(&port->stateFlagsLock);
  port->deviceAwake = 1;
  port->txFifoDepth = config.txFifo;
  InitializeListHead(&port->readQueue);
  InitializeListHead(&port->writeQueue);
  InitializeListHead(&port->maskQueue);
  InitializeListHead(&port->purgeQueue);
  port->pendingDpcCount = 1;
  KeInitializeEvent(&port->pendingDpcDrainEvent, SynchronizationEvent, FALSE);
  EXPECT_EQ(InitPortState(t.device, &config), STATUS_SUCCESS);
  return t;
}

inline void DestroySerialTestPort(TestPort& t) {
  if (t.port->interruptDispatchRecord != nullptr) {
    ExFreePoolWithTag(t.port->interruptDispatchRecord, POOL_TAG);
    t.port->interruptDispatchRecord = nullptr;
  }
  DestroyTestPort(t);
}

// A port as open leaves it, for tests of the serial core: the port state of
// a start, a read buffer of `readBufferSize` bytes with its limits, CTS, DSR
// and DCD up, PreparePortForOpen done, and the engines' done DPCs replaced
// by `engineDpc` (which must end with CountedDpcDone). Runs `body`, then
// checks that every counted DPC and timer has run or been cancelled. Call
// inside Run.
inline void WithOpenSerialPort(ULONG readBufferSize, PKDEFERRED_ROUTINE engineDpc,
                               const std::function<void(PortExtension*, VirtualUart*)>& body) {
  TestPort t = CreateSerialTestPort();
  PortExtension* port = t.port;
  VirtualUart* uart = t.uart();
  for (PKDPC dpc : {&port->WriteDoneDpc, &port->ReadDoneDpc, &port->WaitDoneDpc,
                    &port->ImmediateDoneDpc, &port->XoffCounterDoneDpc, &port->LineErrorDpc}) {
    KeInitializeDpc(dpc, engineDpc, port);
  }

  PUCHAR buffer =
      static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, readBufferSize, POOL_TAG));
  std::memset(buffer, 0, readBufferSize);
  port->readBufferBase = port->readFillBuffer = port->readFillPtr = port->readNextChar = buffer;
  port->readBufferSize = readBufferSize;
  port->readLastSlot = buffer + readBufferSize - 1;
  port->handflow.XonLimit = readBufferSize / 2;
  port->handflow.XoffLimit = readBufferSize / 8;
  port->readBufferHighMark = 3 * (readBufferSize / 4) + readBufferSize / 16;
  UartSetBits(&uart->modemStatus, MSR_CTS | MSR_DSR | MSR_DCD);
  PreparePortForOpen(port);

  body(port, uart);

  KeFlushQueuedDpcs();
  CancelCountedTimer(&port->RtsDropTimer, port);
  KeCancelTimer(&uart->rxTimer);
  KeFlushQueuedDpcs();
  EXPECT_EQ(port->pendingDpcCount, 1);

  ExFreePoolWithTag(buffer, POOL_TAG);
  DestroySerialTestPort(t);
}

inline void DelayFor(LONGLONG relative100ns) {
  if (relative100ns == 0) return;
  LARGE_INTEGER delay;
  delay.QuadPart = relative100ns;
  KeDelayExecutionThread(KernelMode, FALSE, &delay);
}

// Runs the receive timer's DPC as another processor would while a start of
// the loop is pending (rxRestartPending set by the caller), and holds the
// start up at portLock, where it reads the ring's count: a thread of its own
// takes the lock first and keeps it until `release()` is true, checked once
// the start has begun. Returns once the start runs, with the holding thread
// to join.
//
// The holder spins at DISPATCH_LEVEL, where it may not wait, so both of its
// spins are bounded: under a scheduler that keeps running the fiber of the
// highest priority (SIM_POLICY=pct), an unbounded spin would never let the
// fiber it waits for run. The caller's own waits block for a tick instead.
inline HANDLE HoldReceiveStartAtPortLock(PortExtension* port, std::function<bool()> release) {
  constexpr int kSpinBound = 100'000;
  static volatile bool holding;
  static volatile bool started;
  holding = false;
  started = false;
  VirtualUart* uart = port->virtualUart;
  HANDLE holder = StartSystemThread([port, uart, release] {
    KIRQL held = AcquirePortLock(port);
    holding = true;
    // The start runs once it has cleared the flag; it is then held here
    // (a start that fails sets the flag again only after the lock).
    for (int i = 0; uart->rxRestartPending && i < kSpinBound; ++i) KeStallExecutionProcessor(1);
    started = true;
    for (int i = 0; !release() && i < kSpinBound; ++i) KeStallExecutionProcessor(1);
    ReleasePortLock(port, held);
  });
  while (!holding) DelayFor(-1);
  KIRQL irql;
  KeRaiseIrql(DISPATCH_LEVEL, &irql);
  KeInsertQueueDpc(&uart->rxTimerDpc, nullptr, nullptr);
  KeLowerIrql(irql);
  while (!started) DelayFor(-1);
  return holder;
}

// ---------------------------------------------------------------------------
// Requests sent by the test: IoAllocateIrp, a stack location for the port,
// IoCallDriver. The completion keeps the IRP (the test frees it) and notes
// what it came back with.

struct SentRequest {
  PIRP irp = nullptr;
  NTSTATUS dispatchStatus = STATUS_PENDING;  // what the dispatch routine returned
  int completions = 0;
  NTSTATUS status = STATUS_PENDING;
  ULONG_PTR information = 0;
  std::vector<SentRequest*>* completionOrder = nullptr;  // appended to at completion
  KEVENT done;
};

inline NTSTATUS NoteCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* r = static_cast<SentRequest*>(context);
  r->completions++;
  r->status = irp->IoStatus.Status;
  r->information = irp->IoStatus.Information;
  if (r->completionOrder != nullptr) r->completionOrder->push_back(r);
  KeSetEvent(&r->done, IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

using FillLocation = std::function<void(PIO_STACK_LOCATION)>;

// Sends a request of `major` to `device`; `fill` completes the stack
// location, `cancelled` marks it cancelled before it is sent (as a request
// whose cancel found no cancel routine). Returns the dispatch status.
inline NTSTATUS SendRequest(PDEVICE_OBJECT device, SentRequest& r, UCHAR major,
                            const FillLocation& fill = {}, bool cancelled = false) {
  KeInitializeEvent(&r.done, NotificationEvent, FALSE);
  r.irp = IoAllocateIrp(device->StackSize, FALSE);
  EXPECT_NE(r.irp, nullptr);
  PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(r.irp);
  sp->MajorFunction = major;
  if (fill) fill(sp);
  r.irp->Cancel = cancelled ? TRUE : FALSE;
  r.irp->IoStatus.Status = STATUS_SUCCESS;
  IoSetCompletionRoutine(r.irp, NoteCompletion, &r, TRUE, TRUE, TRUE);
  r.dispatchStatus = IoCallDriver(device, r.irp);
  return r.dispatchStatus;
}

inline FillLocation DeviceControl(ULONG code) {
  return [code](PIO_STACK_LOCATION sp) { sp->Parameters.DeviceIoControl.IoControlCode = code; };
}

inline FillLocation WriteOf(ULONG length) {
  return [length](PIO_STACK_LOCATION sp) { sp->Parameters.Write.Length = length; };
}

inline void WaitCompleted(SentRequest& r) {
  KeWaitForSingleObject(&r.done, Executive, KernelMode, FALSE, nullptr);
}

inline void FreeRequest(SentRequest& r) {
  if (r.irp != nullptr) IoFreeIrp(r.irp);
  r.irp = nullptr;
}

// Stand-in for the admission check: counts the request as admitted.
inline void AdmitForTest(PDEVICE_OBJECT device) {
  InterlockedIncrement(&static_cast<PortExtension*>(device->DeviceExtension)->outstandingRequests);
}

// ---------------------------------------------------------------------------
// TestEngine: a request engine of the tests' own on readQueue/currentRead,
// with the read timers and DPCs. Its start routine finishes a cancelled
// request at once and serves the next; any other request it holds by the
// parties in `holds`: the service path (until FinishService queues
// ReadDoneDpc), a cancel routine, ReadTotalTimer and ReadIntervalTimer.
// Each party drops its bit with its own status, the cancel routine and the
// timers first taking the request back from the service path.

struct TestEngine {
  struct Drop {
    PIRP irp;
    ULONG bit;
  };

  ULONG holds = HOLD_BY_SERVICE | HOLD_BY_CANCEL;
  LONGLONG totalDue = 0;     // relative, 100 ns; with HOLD_BY_TOTAL_TIMER
  LONGLONG intervalDue = 0;  // relative, 100 ns; with HOLD_BY_INTERVAL_TIMER
  // Runs at the top of each start, before the request's Cancel flag is seen.
  std::function<void(PIRP)> beforeStart;

  std::vector<PIRP> started;  // in the order the start routine met them
  std::vector<Drop> drops;    // every DropCurrentReference call; cancel spin lock
  PIRP withService = nullptr; // the request the service path holds; portLock
};

inline TestEngine* testEngine = nullptr;

// The status each party finishes with.
inline NTSTATUS StatusOfHold(ULONG bit) {
  switch (bit) {
    case HOLD_BY_SERVICE:
      return STATUS_SUCCESS;
    case HOLD_BY_CANCEL:
      return STATUS_CANCELLED;
    case HOLD_BY_TOTAL_TIMER:
      return STATUS_TIMEOUT;
    case HOLD_BY_INTERVAL_TIMER:
      return STATUS_IO_TIMEOUT;
    default:
      return STATUS_UNSUCCESSFUL;
  }
}

inline NTSTATUS ServeTestQueue(PortExtension* port);

// Synchronisation step: the request leaves the service path, if it is there.
inline VOID TakeBackFromService(PortExtension* port) {
  KIRQL irql = AcquirePortLock(port);
  if (testEngine->withService != nullptr && testEngine->withService == port->currentRead) {
    testEngine->withService = nullptr;
    *HoldBitsOf(port->currentRead) &= ~HOLD_BY_SERVICE;
  }
  ReleasePortLock(port, irql);
}

// One party's drop. Entered with the cancel spin lock held.
inline VOID DropTestHold(PortExtension* port, KIRQL irql, ULONG bit, PSERIAL_SYNC_STEP step) {
  testEngine->drops.push_back({port->currentRead, bit});
  DropCurrentReference(port, step, irql, StatusOfHold(bit), &port->currentRead, &port->readQueue,
                       &port->ReadIntervalTimer, &port->ReadTotalTimer, ServeTestQueue,
                       AdvanceQueue, bit);
}

inline VOID TestCancelRoutine(PDEVICE_OBJECT device, PIRP irp) {
  PortExtension* port = static_cast<PortExtension*>(device->DeviceExtension);
  EXPECT_EQ(irp, port->currentRead);
  DropTestHold(port, irp->CancelIrql, HOLD_BY_CANCEL, TakeBackFromService);
}

inline VOID TestTimerDpc(PortExtension* port, ULONG bit) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  // A timer that fires holds its bit: whoever cancelled it in time took
  // the bit away, and then the timer does not fire.
  EXPECT_NE(port->currentRead, nullptr);
  if (port->currentRead != nullptr) {
    EXPECT_NE(*HoldBitsOf(port->currentRead) & bit, 0u);
  }
  DropTestHold(port, irql, bit, TakeBackFromService);
  CountedDpcDone(port);
}

inline VOID TestTotalTimeoutDpc(PKDPC, PVOID context, PVOID, PVOID) {
  TestTimerDpc(static_cast<PortExtension*>(context), HOLD_BY_TOTAL_TIMER);
}

inline VOID TestIntervalTimeoutDpc(PKDPC, PVOID context, PVOID, PVOID) {
  TestTimerDpc(static_cast<PortExtension*>(context), HOLD_BY_INTERVAL_TIMER);
}

inline VOID TestServiceDoneDpc(PKDPC, PVOID context, PVOID, PVOID) {
  PortExtension* port = static_cast<PortExtension*>(context);
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  DropTestHold(port, irql, HOLD_BY_SERVICE, nullptr);
  CountedDpcDone(port);
}

// The service path finishing what it holds: queues ReadDoneDpc. Any IRQL
// up to DISPATCH_LEVEL.
inline void FinishService(PortExtension* port) {
  KIRQL irql = AcquirePortLock(port);
  if (testEngine->withService != nullptr) {
    testEngine->withService = nullptr;
    QueueCountedDpc(&port->ReadDoneDpc, port);
  }
  ReleasePortLock(port, irql);
}

inline NTSTATUS ServeTestQueue(PortExtension* port) {
  NTSTATUS first = STATUS_PENDING;
  bool haveFirst = false;
  for (;;) {
    PIRP irp = port->currentRead;
    if (testEngine->beforeStart) testEngine->beforeStart(irp);
    KIRQL cancelIrql;
    IoAcquireCancelSpinLock(&cancelIrql);
    testEngine->started.push_back(irp);
    if (irp->Cancel) {
      IoReleaseCancelSpinLock(cancelIrql);
      irp->IoStatus.Status = STATUS_CANCELLED;
      irp->IoStatus.Information = 0;
      if (!haveFirst) {
        first = STATUS_CANCELLED;
        haveFirst = true;
      }
      PIRP next = nullptr;
      AdvanceQueue(&port->currentRead, &port->readQueue, &next, TRUE, port);
      if (next == nullptr) return first;
      continue;
    }
    ULONG holds = testEngine->holds;
    ResetHoldBits(irp);
    *HoldBitsOf(irp) = holds;
    if (holds & HOLD_BY_CANCEL) IoSetCancelRoutine(irp, TestCancelRoutine);
    if (holds & HOLD_BY_SERVICE) {
      KIRQL irql = AcquirePortLock(port);
      testEngine->withService = irp;
      ReleasePortLock(port, irql);
    }
    if (holds & HOLD_BY_TOTAL_TIMER) {
      ArmCountedTimer(port, &port->ReadTotalTimer, testEngine->totalDue);
    }
    if (holds & HOLD_BY_INTERVAL_TIMER) {
      ArmCountedTimer(port, &port->ReadIntervalTimer, testEngine->intervalDue);
    }
    IoMarkIrpPending(irp);
    IoReleaseCancelSpinLock(cancelIrql);
    return haveFirst ? first : STATUS_PENDING;
  }
}

// IRP_MJ_READ of the test driver: admission stand-in, error abort, queue.
inline NTSTATUS TestEngineDispatch(PDEVICE_OBJECT device, PIRP irp) {
  AdmitForTest(device);
  if (RefuseIfErrorAbort(device, irp) == STATUS_CANCELLED) return STATUS_CANCELLED;
  PortExtension* port = static_cast<PortExtension*>(device->DeviceExtension);
  return EnqueueOrStart(port, irp, &port->readQueue, &port->currentRead, ServeTestQueue);
}

// Puts the engine on the port: its DPC routines on the read DPCs and its
// dispatch routine on IRP_MJ_READ of the test driver.
inline void InstallTestEngine(TestPort& t, TestEngine& engine) {
  testEngine = &engine;
  KeInitializeDpc(&t.port->ReadDoneDpc, TestServiceDoneDpc, t.port);
  KeInitializeDpc(&t.port->ReadTotalTimeoutDpc, TestTotalTimeoutDpc, t.port);
  KeInitializeDpc(&t.port->ReadIntervalTimeoutDpc, TestIntervalTimeoutDpc, t.port);
  t.driver->MajorFunction[IRP_MJ_READ] = TestEngineDispatch;
}

// The port has nothing left of the engine's work: no request, no count.
inline void ExpectIdle(PortExtension* port) {
  KeFlushQueuedDpcs();
  EXPECT_EQ(port->currentRead, nullptr);
  EXPECT_TRUE(IsListEmpty(&port->readQueue));
  EXPECT_EQ(port->pendingDpcCount, 1);
  EXPECT_EQ(port->outstandingRequests, 1);
}

}  // namespace port_test
