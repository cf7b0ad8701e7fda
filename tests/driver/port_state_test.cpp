// Port state: the defaults of a start and what a restart keeps, the FIFO
// settings, allocation failure, the character time, and the counting of
// deferred work with its drain.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "port_fixture.h"
#include "requests/rw.h"
#include "serial/isr.h"
#include "serial/line.h"
#include "sim/faults.h"
#include "sim/sched.h"

namespace {

using namespace port_test;

// Checks what InitPortState leaves in a port extension and how deferred work is counted, on a port
// with no lower device. Each test hands its body to WithPort, which has CreateSerialTestPort start
// the port once and so gives the body the state after a first start. Tests of a restart call
// InitPortState again on that port. The counting tests put their own routines on the port's DPCs
// and share file-level arrays with them. They rest on one invariant: pendingDpcCount is 1 when
// idle, a bias held by the port itself, and armed timers, queued DPCs and service runs add to it.
class PortState : public SimTest {
 protected:
  // An ASSERT that fails inside `body` returns from that lambda alone, so the port is still
  // destroyed. The body must leave the port fit for DestroySerialTestPort, which frees
  // interruptDispatchRecord unless it is null.
  void WithPort(const std::function<void(TestPort&)>& body,
                const StartConfiguration& config = FirstStartConfiguration()) {
    Run([&] {
      TestPort t = CreateSerialTestPort(nullptr, config);
      body(t);
      DestroySerialTestPort(t);
    });
  }
};

TEST_F(PortState, FirstStartSetsTheDefaults) {
  WithPort([&](TestPort& t) {
    PortExtension* port = t.port;
    EXPECT_EQ(port->baudRate, 19200u);
    EXPECT_EQ(port->supportedBauds, 0x46B70u);
    EXPECT_EQ(port->portLineControl, 0x03);
    EXPECT_EQ(port->receiveDataMask, 0xFF);
    EXPECT_EQ(port->handflow.ControlHandShake, ULONG(SERIAL_DTR_CONTROL));
    EXPECT_EQ(port->handflow.FlowReplace, ULONG(SERIAL_RTS_CONTROL));
    EXPECT_EQ(port->specialChars.XonChar, 0x11);
    EXPECT_EQ(port->specialChars.XoffChar, 0x13);
    // No read buffer before the first open.
    EXPECT_EQ(port->handflow.XonLimit, 0);
    EXPECT_EQ(port->handflow.XoffLimit, 0);
    EXPECT_EQ(port->readBufferHighMark, 0u);
    EXPECT_EQ(port->shortIntervalDelay, -1);
    EXPECT_EQ(port->longIntervalDelay, -10000000);
    EXPECT_EQ(port->intervalCutover, 200000000);
    EXPECT_EQ(port->clockRate, 1843200u);
    // Follows from rxFifo 8 in FirstStartConfiguration; the FIFO test below covers other settings.
    EXPECT_EQ(port->rxFifoTrigger, 0x80);
    EXPECT_EQ(port->txFifoDepth, 14u);
    EXPECT_FALSE(port->portOpen);
    EXPECT_EQ(port->interruptRoutine, (PVOID)ServiceUartInterrupt);
    EXPECT_EQ(port->interruptContext, port);
    auto* record = static_cast<InterruptDispatchRecord*>(port->interruptDispatchRecord);
    // Stops here on null, since the next line reads through the record.
    ASSERT_NE(record, nullptr);
    EXPECT_TRUE(IsListEmpty(&record->listHead));

    // The routines are compared by address and not run. The context matters as much as the
    // routine: the DPC routines get the port extension through it.
    const struct {
      PKDPC dpc;
      PKDEFERRED_ROUTINE routine;
    } dpcs[] = {
        {&port->WriteDoneDpc, WriteDoneDpcRoutine},
        {&port->ReadDoneDpc, ReadDoneDpcRoutine},
        {&port->ReadTotalTimeoutDpc, ReadTotalTimeoutDpcRoutine},
        {&port->ReadIntervalTimeoutDpc, ReadIntervalTimeoutDpcRoutine},
        {&port->WriteTotalTimeoutDpc, WriteTotalTimeoutDpcRoutine},
        {&port->LineErrorDpc, LineErrorDpcRoutine},
        {&port->RtsDropTimerDpc, StartRtsDropTimer},
        {&port->RtsDropDpc, RtsDropTimerExpired},
        {&port->DpcDrainDpc, SignalDpcDrain},
    };
    for (const auto& d : dpcs) {
      EXPECT_EQ(d.dpc->DeferredRoutine, d.routine);
      EXPECT_EQ(d.dpc->DeferredContext, port);
    }
  });
}

TEST_F(PortState, FifoSettingsOfTheStartConfiguration) {
  struct Case {
    ULONG rxFifo, txFifo;
    UCHAR trigger;
    ULONG depth;
  };
  // Receive settings 1, 4, 8 and 14 have trigger codes of their own; others, here 2 and 16, are
  // expected to fall back to 0x00. Transmit depths from 1 to 16 are kept, while 0 and 17 lie just
  // outside that range and give 1.
  const Case cases[] = {
      {1, 0, 0x00, 1},  {2, 1, 0x00, 1},   {4, 16, 0x40, 16},
      {8, 17, 0x80, 1}, {14, 8, 0xC0, 8},  {16, 14, 0x00, 14},
  };
  for (const Case& c : cases) {
    StartConfiguration config = FirstStartConfiguration();
    config.rxFifo = c.rxFifo;
    config.txFifo = c.txFifo;
    // Clock rate and sharing differ from the first start's 1843200 and 0, so the checks below show
    // that they come from the configuration and not from a constant.
    config.clockRate = 7372800;
    config.permitShare = 1;
    // WithPort enters Run once per case, so the world is reset before each of them.
    ResetWorld();
    WithPort(
        [&](TestPort& t) {
          EXPECT_EQ(t.port->rxFifoTrigger, c.trigger) << "rxFifo " << c.rxFifo;
          EXPECT_EQ(t.port->txFifoDepth, c.depth) << "txFifo " << c.txFifo;
          EXPECT_EQ(t.port->clockRate, 7372800u);
          EXPECT_EQ(t.port->permitShare, 1u);
        },
        config);
  }
}

// A restart resets the rate, format, handshake and flow characters, keeps
// the time-outs and the other special characters, recomputes the limits for
// the read buffer the port has, and reuses the dispatch record.
TEST_F(PortState, RestartKeepsTimeoutsAndCharactersAndResetsTheLine) {
  WithPort([&](TestPort& t) {
    PortExtension* port = t.port;
    // Kept to show that the restart neither replaces nor reallocates the record.
    PVOID record = port->interruptDispatchRecord;
    // Every value from here on differs from the first start's, so that a kept field and a reset
    // one can be told apart afterwards.
    port->baudRate = 57600;
    port->portLineControl = 0x1A;
    port->handflow.ControlHandShake = SERIAL_DTR_HANDSHAKE | SERIAL_CTS_HANDSHAKE;
    port->handflow.FlowReplace = SERIAL_AUTO_TRANSMIT;
    port->timeouts.ReadIntervalTimeout = 7;
    port->timeouts.WriteTotalTimeoutConstant = 300;
    port->specialChars.EofChar = 0x1A;
    port->specialChars.ErrorChar = '?';
    port->specialChars.BreakChar = '!';
    port->specialChars.EventChar = '\n';
    port->specialChars.XonChar = 'Q';
    port->specialChars.XoffChar = 'S';
    // Just the size is set, with no buffer behind it: the limits are computed from the size, and
    // the teardown frees no read buffer.
    port->readBufferSize = 65536;

    StartConfiguration config = FirstStartConfiguration();
    ASSERT_EQ(InitPortState(t.device, &config), STATUS_SUCCESS);
    EXPECT_EQ(port->interruptDispatchRecord, record);
    EXPECT_EQ(port->baudRate, 19200u);
    EXPECT_EQ(port->portLineControl, 0x03);
    EXPECT_EQ(port->handflow.ControlHandShake, ULONG(SERIAL_DTR_CONTROL));
    EXPECT_EQ(port->handflow.FlowReplace, ULONG(SERIAL_RTS_CONTROL));
    EXPECT_EQ(port->specialChars.XonChar, 0x11);
    EXPECT_EQ(port->specialChars.XoffChar, 0x13);
    EXPECT_EQ(port->timeouts.ReadIntervalTimeout, 7u);
    EXPECT_EQ(port->timeouts.WriteTotalTimeoutConstant, 300u);
    EXPECT_EQ(port->specialChars.EofChar, 0x1A);
    EXPECT_EQ(port->specialChars.ErrorChar, '?');
    EXPECT_EQ(port->specialChars.BreakChar, '!');
    EXPECT_EQ(port->specialChars.EventChar, '\n');
    // From 65536 bytes: XonLimit is a half, 32768, and XoffLimit an eighth, 8192. The high mark is
    // three quarters plus a sixteenth, 49152 + 4096 = 53248.
    EXPECT_EQ(port->handflow.XonLimit, 32768);
    EXPECT_EQ(port->handflow.XoffLimit, 8192);
    EXPECT_EQ(port->readBufferHighMark, 53248u);
  });
}

TEST_F(PortState, NoPoolForTheDispatchRecordChangesNothing) {
  WithPort([&](TestPort& t) {
    PortExtension* port = t.port;
    // With a record in place a restart would reuse it and allocate nothing, so it is freed to
    // force the allocation. The pointer must be cleared as well, or the teardown would free the
    // record a second time.
    ExFreePoolWithTag(port->interruptDispatchRecord, POOL_TAG);
    port->interruptDispatchRecord = nullptr;
    // Markers that a start would overwrite with 19200 and SERIAL_RTS_CONTROL. They survive only if
    // the allocation comes before the first change to the line settings.
    port->baudRate = 1234;
    port->handflow.FlowReplace = SERIAL_AUTO_RECEIVE;
    sim::FaultOptions faults;
    // The fault picks its victim by size, so it hits the allocation of the record.
    faults.fail_allocation_sizes_bytes = {sizeof(InterruptDispatchRecord)};
    sim::CurrentFaults().Configure(faults);

    StartConfiguration config = FirstStartConfiguration();
    EXPECT_EQ(InitPortState(t.device, &config), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(port->interruptDispatchRecord, nullptr);
    EXPECT_EQ(port->baudRate, 1234u);
    EXPECT_EQ(port->handflow.FlowReplace, ULONG(SERIAL_AUTO_RECEIVE));
    sim::CurrentFaults().Configure(sim::FaultOptions{});
  });
}

TEST_F(PortState, CharacterTime) {
  struct Case {
    ULONG baud;
    UCHAR lineControl;
    ULONG charTime;
  };
  // The bit time is 10,000,000 / baud in 100 ns units, rounded up: 19200 gives 520.8, so 521. It
  // is multiplied by the bits of a character, start bit included. Format 0x1E has 1 start, 7 data,
  // 1 parity and 2 stop bits, 11 in all, and 1042 * 11 = 11462.
  const Case cases[] = {
      {19200, 0x03, 5210},   // 8N1: bit time 521
      {9600, 0x1E, 11462},   // 7E2: bit time 1042, 11 bits
      {57600, 0x03, 1740},   // 8N1: bit time 174
      {300, 0x00, 33334 * 7},  // 5N1
      {0, 0x03, 33334 * 10},   // no rate yet: counted as 300
  };
  WithPort([&](TestPort& t) {
    for (const Case& c : cases) {
      t.port->baudRate = c.baud;
      t.port->portLineControl = c.lineControl;
      EXPECT_EQ(CharTime100ns(t.port), c.charTime) << c.baud << " baud, format " << int(c.lineControl);
    }
  });
}

// ---------------------------------------------------------------------------
// Deferred work.

int runsOf[6];
// Slot i names the DPC whose runs are counted in runsOf[i]. Both are at file level because the
// DPC's context is already taken by the port. A test fills its slots before it queues anything.
PKDPC dpcOf[6];

// Finds the slot by the DPC's address, so one routine serves several DPCs. It must end with
// CountedDpcDone, which gives back the count taken when the timer was armed or the DPC queued;
// otherwise pendingDpcCount would not return to 1.
VOID NoteTimerDpc(PKDPC dpc, PVOID context, PVOID, PVOID) {
  for (int i = 0; i < 6; ++i)
    if (dpcOf[i] == dpc) runsOf[i]++;
  CountedDpcDone(static_cast<PortExtension*>(context));
}

TEST_F(PortState, EachTimerQueuesItsOwnDpcAndTheCountReturnsToOne) {
  WithPort([&](TestPort& t) {
    PortExtension* port = t.port;
    PKTIMER timers[6] = {&port->ReadTotalTimer,      &port->ReadIntervalTimer,
                         &port->WriteTotalTimer,     &port->ImmediateTotalTimer,
                         &port->XoffCounterTimer,    &port->RtsDropTimer};
    // Same order as `timers`: index i pairs a timer with the DPC it must queue.
    PKDPC dpcs[6] = {&port->ReadTotalTimeoutDpc,  &port->ReadIntervalTimeoutDpc,
                     &port->WriteTotalTimeoutDpc, &port->ImmediateTimeoutDpc,
                     &port->XoffCounterTimeoutDpc, &port->RtsDropDpc};
    for (int i = 0; i < 6; ++i) {
      runsOf[i] = 0;
      dpcOf[i] = dpcs[i];
      // Replaces the driver's routine, so that an expiry does no more than note itself and return
      // its count.
      KeInitializeDpc(dpcs[i], NoteTimerDpc, port);
      EXPECT_EQ(TimerDpcOf(port, timers[i]), dpcs[i]);
    }
    // A timer outside the port has no DPC there, and the lookup must say so with null.
    KTIMER foreign;
    KeInitializeTimer(&foreign);
    EXPECT_EQ(TimerDpcOf(port, &foreign), nullptr);

    // Due after 1 to 6 ms. FALSE means the timer was not armed before, so each call adds a count:
    // 1 + 6 = 7.
    for (int i = 0; i < 6; ++i) EXPECT_FALSE(ArmCountedTimer(port, timers[i], -10000 * (i + 1)));
    EXPECT_EQ(port->pendingDpcCount, 7);
    // Moving an armed timer keeps its one count.
    EXPECT_TRUE(ArmCountedTimer(port, timers[0], -20000));
    EXPECT_EQ(port->pendingDpcCount, 7);
    // Cancelling gives it back, once.
    EXPECT_TRUE(CancelCountedTimer(timers[5], port));
    EXPECT_FALSE(CancelCountedTimer(timers[5], port));
    EXPECT_EQ(port->pendingDpcCount, 6);

    // One second, far beyond the last timer still armed, due at 5 ms. Five expiries then take the
    // count from 6 back to 1.
    DelayFor(-10'000'000);
    KeFlushQueuedDpcs();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(runsOf[i], 1) << i;
    EXPECT_EQ(runsOf[5], 0);
    EXPECT_EQ(port->pendingDpcCount, 1);
    EXPECT_FALSE(CancelCountedTimer(timers[0], port));  // expired: nothing to give back
    EXPECT_EQ(port->pendingDpcCount, 1);
  });
}

// Results of the two queue attempts, kept for the test to read after the flush.
BOOLEAN insertedTwice[2];

// Runs on the DPC fiber, so the DPC it queues cannot run in between.
VOID QueueReadDoneTwice(PKDPC, PVOID context, PVOID, PVOID) {
  PortExtension* port = static_cast<PortExtension*>(context);
  // The first call inserts the DPC and the second finds it still queued, so the second must leave
  // no count behind. The count goes from 1 to 2 for the DPC running this routine, to 3 for
  // ReadDoneDpc, and back to 1 as both finish.
  insertedTwice[0] = QueueCountedDpc(&port->ReadDoneDpc, port);
  insertedTwice[1] = QueueCountedDpc(&port->ReadDoneDpc, port);
  CountedDpcDone(port);
}

TEST_F(PortState, ADpcQueuedTwiceRunsOnceAndIsCountedOnce) {
  WithPort([&](TestPort& t) {
    PortExtension* port = t.port;
    runsOf[0] = 0;
    dpcOf[0] = &port->ReadDoneDpc;
    KeInitializeDpc(&port->ReadDoneDpc, NoteTimerDpc, port);
    // LineErrorDpc merely serves as the carrier that brings QueueReadDoneTwice onto the DPC fiber.
    KeInitializeDpc(&port->LineErrorDpc, QueueReadDoneTwice, port);
    EXPECT_TRUE(QueueCountedDpc(&port->LineErrorDpc, port));
    KeFlushQueuedDpcs();
    EXPECT_TRUE(insertedTwice[0]);
    EXPECT_FALSE(insertedTwice[1]);
    EXPECT_EQ(runsOf[0], 1);
    EXPECT_EQ(port->pendingDpcCount, 1);
  });
}

// A DPC whose routine is not part of the driver is refused loudly and not
// counted.
TEST_F(PortState, QueuingADpcWithoutRoutineIsABrokenContract) {
  WithPort([&](TestPort& t) {
    KDPC missing;
    // Zeroing leaves DeferredRoutine null, which is the case under test.
    RtlZeroMemory(&missing, sizeof(missing));
    EXPECT_FALSE(QueueCountedDpc(&missing, t.port));
    EXPECT_EQ(t.port->pendingDpcCount, 1);
  });
  // The return value and the count show the refusal; this expects the finding that makes it loud.
  ExpectFinding("driver.assert");
}

// Close drains while the service routine is in a run. The run's end brings
// the count to zero, and the drain event is then set by DpcDrainDpc; the
// bias is back afterwards.
TEST_F(PortState, DrainEndsThroughTheDrainDpcWhenTheServiceRunEndsLast) {
  WithPort([&](TestPort& t) {
    PortExtension* port = t.port;
    KEVENT inRun, endRun;
    KeInitializeEvent(&inRun, NotificationEvent, FALSE);
    KeInitializeEvent(&endRun, NotificationEvent, FALSE);
    // This flag and the events are locals used by both threads, so the body must not return before
    // it has joined them.
    bool drained = false;

    HANDLE service = StartSystemThread([&] {
      EnterServiceRun(port);
      KeSetEvent(&inRun, IO_NO_INCREMENT, FALSE);
      KeWaitForSingleObject(&endRun, Executive, KernelMode, FALSE, nullptr);
      LeaveServiceRun(port);
    });
    // The run must hold its count before the drain starts. Otherwise removing the bias could bring
    // the count to zero at once, and the drain would end without waiting for the run.
    KeWaitForSingleObject(&inRun, Executive, KernelMode, FALSE, nullptr);
    // A timer of the serial core armed too; it expires before the run ends.
    ArmCountedTimer(port, &port->RtsDropTimer, -10'000);
    HANDLE close = StartSystemThread([&] {
      DrainCountedDpcs(port);
      drained = true;
    });
    // Half a second lets the 1 ms timer expire and its DPC finish. The count was 3 with the bias,
    // the run and the timer; without the timer and the bias, 1 is left.
    DelayFor(-5'000'000);
    EXPECT_FALSE(drained);
    EXPECT_EQ(port->pendingDpcCount, 1);  // the run's count; the bias is out

    KeSetEvent(&endRun, IO_NO_INCREMENT, FALSE);
    JoinSystemThread(service);
    JoinSystemThread(close);
    EXPECT_TRUE(drained);
    EXPECT_EQ(port->pendingDpcCount, 1);

    // The count and the flag would look the same whichever path had set the drain event, so the
    // trace is searched for a run of DpcDrainDpc itself. One line must hold both the run event and
    // this DPC's tag.
    const std::string tag = sim::ObjectTag(&port->DpcDrainDpc, "dpc");
    std::istringstream trace(world().TraceDump());
    bool drainDpcRan = false;
    for (std::string line; std::getline(trace, line);)
      if (line.find("dpc.run") != std::string::npos && line.find(tag) != std::string::npos)
        drainDpcRan = true;
    EXPECT_TRUE(drainDpcRan);
  });
}

}  // namespace
