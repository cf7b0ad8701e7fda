// The emulated interrupt-service routine: cause priority, the closed-port
// drain, the receive path (masking and null stripping, XON/XOFF, line-status
// insertion, read-buffer overrun, the RTS hold, RX80FULL) and the transmit
// path's block-by-block hand-over of a write.
//
// The port is opened by hand: InitPortState, a small read buffer and
// PreparePortForOpen. The done DPCs of the request engines are replaced by
// recorders, so the tests see what the service routine hands on without
// the engines behind it. The device has no notification pipe, so the
// control-line requests behind DTR and RTS send nothing; the lines are read
// from the emulated modem-control register.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "port_fixture.h"
#include "requests/requests.h"
#include "serial/isr.h"
#include "serial/line.h"
#include "serial/port_state.h"
#include "support/sim_test.h"

namespace {

// What the recorded DPCs saw.
struct DpcLog {
  int writeDone = 0;
  int readDone = 0;
  int waitDone = 0;
  int immediateDone = 0;
  int xoffCounterDone = 0;
  int lineError = 0;
  std::function<void(PortExtension*)> onWriteDone;
};
DpcLog* g_log = nullptr;

VOID RecordDpc(PKDPC dpc, PVOID context, PVOID, PVOID) {
  auto* port = static_cast<PortExtension*>(context);
  if (dpc == &port->WriteDoneDpc) {
    g_log->writeDone++;
    if (g_log->onWriteDone) g_log->onWriteDone(port);
  } else if (dpc == &port->ReadDoneDpc) {
    g_log->readDone++;
  } else if (dpc == &port->WaitDoneDpc) {
    g_log->waitDone++;
  } else if (dpc == &port->ImmediateDoneDpc) {
    g_log->immediateDone++;
  } else if (dpc == &port->XoffCounterDoneDpc) {
    g_log->xoffCounterDone++;
  } else if (dpc == &port->LineErrorDpc) {
    g_log->lineError++;
  }
  CountedDpcDone(port);
}

constexpr ULONG kReadBufferSize = 64;  // XoffLimit 8 (threshold 56), XonLimit 32, high mark 52

class ServiceRoutine : public SimTest {
 protected:
  // Runs `body` on an open port with a kReadBufferSize-byte read buffer.
  void WithOpenPort(const std::function<void(PortExtension*, VirtualUart*)>& body) {
    log_ = DpcLog{};
    g_log = &log_;
    Run([&] { port_test::WithOpenSerialPort(kReadBufferSize, RecordDpc, body); });
    g_log = nullptr;
  }

  // Bytes arriving from the modem: into rxRing with data ready and the
  // data-available cause, as the bulk receive loop does.
  static void Receive(PortExtension* port, const std::vector<UCHAR>& bytes) {
    KIRQL irql = AcquirePortLock(port);
    ByteRingPut(port, &port->virtualUart->rxRing, bytes.data(), (ULONG)bytes.size());
    ReleasePortLock(port, irql);
    UartSetBits(&port->virtualUart->lineStatus, LSR_DATA_READY);
    RaiseUartInterrupt(port->virtualUart, PENDING_RX_DATA);
  }

  static BOOLEAN Service(PortExtension* port) { return ServiceUartInterrupt(nullptr, port); }

  // The read buffer's contents, oldest first.
  static std::vector<UCHAR> Buffered(PortExtension* port) {
    std::vector<UCHAR> out;
    PUCHAR p = port->readNextChar;
    for (ULONG i = 0; i < port->readBufferCount; ++i) {
      out.push_back(*p);
      p = (p == port->readLastSlot) ? port->readBufferBase : p + 1;
    }
    return out;
  }

  // What the transmit register holds (and empties it, as TransmitThread would).
  static std::vector<UCHAR> TakeTransmitted(PortExtension* port) {
    ByteRing* ring = &port->virtualUart->txRing;
    std::vector<UCHAR> out(ring->count);
    KIRQL irql = AcquirePortLock(port);
    ByteRingGet(port, ring, out.data(), (ULONG)out.size());
    ByteRingReset(ring);
    ReleasePortLock(port, irql);
    return out;
  }

  // A driver-allocated request whose current location is set up by `fill`.
  static PIRP MakeRequest(UCHAR major, const std::function<void(PIO_STACK_LOCATION)>& fill) {
    PIRP irp = IoAllocateIrp(1, FALSE);
    IoSetNextIrpStackLocation(irp);
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    location->MajorFunction = major;
    if (fill) fill(location);
    return irp;
  }

  DpcLog log_;
};

TEST_F(ServiceRoutine, NoCauseReturnsFalseAndGivesItsCountBack) {
  WithOpenPort([&](PortExtension* port, VirtualUart*) {
    EXPECT_FALSE(Service(port));
    EXPECT_EQ(port->pendingDpcCount, 1);
    EXPECT_EQ(port->perfStats.ReceivedCount, 0u);
  });
}

// All four causes at once, with line-status and modem-status insertion on:
// the read buffer shows the order in which they were served (line status,
// then data, then modem status), and the transmitter-empty cause sends the
// immediate character.
TEST_F(ServiceRoutine, ServesEveryCauseHighestPriorityFirst) {
  WithOpenPort([&](PortExtension* port, VirtualUart* uart) {
    port->escapeChar = 0xFF;
    port->immediateChar = 'I';
    port->immediatePending = 1;
    KIRQL irql = AcquirePortLock(port);
    ByteRingPut(port, &uart->rxRing, (const UCHAR*)"AB", 2);
    ReleasePortLock(port, irql);
    UartSetBits(&uart->lineStatus, LSR_DATA_READY | LSR_PARITY_ERROR);
    UartSetBits(&uart->modemStatus, MSR_DELTA_DCD);
    RaiseUartInterrupt(uart, PENDING_LINE_STATUS | PENDING_RX_DATA | PENDING_TX_EMPTY |
                                 PENDING_MODEM_STATUS);

    EXPECT_TRUE(Service(port));

    UCHAR lsr = LSR_IDLE | LSR_PARITY_ERROR | LSR_DATA_READY;
    UCHAR msr = MSR_CTS | MSR_DSR | MSR_DCD | MSR_DELTA_DCD;
    std::vector<UCHAR> expected = {0xFF, SERIAL_LSRMST_LSR_DATA, lsr, 'A', 'B',
                                   0xFF, SERIAL_LSRMST_MST,      msr};
    EXPECT_EQ(Buffered(port), expected);
    EXPECT_EQ(TakeTransmitted(port), std::vector<UCHAR>{'I'});
    EXPECT_EQ(port->immediatePending, 0);
    EXPECT_EQ(port->perfStats.ParityErrorCount, 1u);
    EXPECT_EQ(port->commErrors, (ULONG)SERIAL_ERROR_PARITY);
    EXPECT_EQ(port->perfStats.ReceivedCount, 2u);
    EXPECT_EQ(port->perfStats.TransmittedCount, 1u);
    EXPECT_EQ(uart->modemStatus & MSR_DELTA_MASK, 0);
    EXPECT_EQ(uart->pendingInterrupts, 0);
    KeFlushQueuedDpcs();
    EXPECT_EQ(log_.immediateDone, 1);
  });
}

// Before open, after close and while the device sleeps the causes are
// cleared and nothing is served.
TEST_F(ServiceRoutine, ClosedOrAsleepPortDrainsCausesWithoutServingThem) {
  struct Case {
    const char* name;
    UCHAR portOpen;
    LONG deviceAwake;
  };
  for (const Case& c : {Case{"closed", 0, 1}, Case{"asleep", 1, 0}}) {
    SCOPED_TRACE(c.name);
    WithOpenPort([&](PortExtension* port, VirtualUart* uart) {
      port->portOpen = c.portOpen;
      port->deviceAwake = c.deviceAwake;
      port->holdingRegisterEmpty = 0;
      port->waitMask = SERIAL_EV_CTS | SERIAL_EV_RXCHAR | SERIAL_EV_ERR;
      Receive(port, {'x', 'y', 'z'});
      UartSetBits(&uart->lineStatus, LSR_FRAMING_ERROR);
      UartClearBits(&uart->modemStatus, MSR_CTS);
      UartSetBits(&uart->modemStatus, MSR_DELTA_CTS);
      RaiseUartInterrupt(uart, PENDING_LINE_STATUS | PENDING_TX_EMPTY | PENDING_MODEM_STATUS);

      EXPECT_TRUE(Service(port));

      EXPECT_EQ(uart->rxRing.count, 3u);  // the bytes wait for the open port
      EXPECT_EQ(port->readBufferCount, 0u);
      EXPECT_EQ(uart->lineStatus, LSR_IDLE | LSR_DATA_READY);  // framing error dropped
      EXPECT_EQ(uart->modemStatus & MSR_DELTA_MASK, 0);
      EXPECT_EQ(port->holdingRegisterEmpty, 1);
      EXPECT_EQ(port->eventHistory, 0u);
      EXPECT_EQ(port->commErrors, 0u);
      EXPECT_EQ(port->perfStats.ReceivedCount, 0u);
      EXPECT_EQ(uart->pendingInterrupts, 0);
      EXPECT_EQ(port->pendingDpcCount, 1);
    });
  }
}

// Received characters are masked to the data bits first; with null
// stripping a character that masks to 0 is dropped (but counted) and
// raises no event.
TEST_F(ServiceRoutine, MasksToDataBitsAndStripsNulls) {
  struct Case {
    const char* name;
    UCHAR mask;
    ULONG flow;
    std::vector<UCHAR> in;
    std::vector<UCHAR> stored;
    ULONG events;
  };
  const std::vector<Case> cases = {
      {"7 bits, stripping", 0x7F, SERIAL_NULL_STRIPPING, {0x80, 0xC1, 0x00}, {0x41}, SERIAL_EV_RXCHAR},
      {"7 bits, only nulls", 0x7F, SERIAL_NULL_STRIPPING, {0x80, 0x00}, {}, 0},
      {"7 bits, no stripping", 0x7F, 0, {0x80, 0xC1}, {0x00, 0x41}, SERIAL_EV_RXCHAR},
      {"8 bits, stripping", 0xFF, SERIAL_NULL_STRIPPING, {0x80, 0x00}, {0x80}, SERIAL_EV_RXCHAR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WithOpenPort([&](PortExtension* port, VirtualUart*) {
      port->receiveDataMask = c.mask;
      port->handflow.FlowReplace |= c.flow;
      port->waitMask = SERIAL_EV_RXCHAR;
      Receive(port, c.in);
      Service(port);
      EXPECT_EQ(Buffered(port), c.stored);
      EXPECT_EQ(port->perfStats.ReceivedCount, c.in.size());
      EXPECT_EQ(port->eventHistory, c.events);
    });
  }
}

// With XON/XOFF transmit flow control a received XOFF holds transmission
// and XON releases it; neither is stored or raises an event. The write
// that waited goes out in the same run as the XON.
TEST_F(ServiceRoutine, ReceivedXoffHoldsTransmissionUntilXon) {
  WithOpenPort([&](PortExtension* port, VirtualUart* uart) {
    port->handflow.FlowReplace |= SERIAL_AUTO_TRANSMIT;
    port->waitMask = SERIAL_EV_RXCHAR;
    Receive(port, {0x13});
    Service(port);
    EXPECT_EQ(port->txHoldReasons, (ULONG)TX_HOLD_XOFF);
    EXPECT_EQ(port->readBufferCount, 0u);
    EXPECT_EQ(port->eventHistory, 0u);

    UCHAR data[3] = {'a', 'b', 'c'};
    PIRP write = MakeRequest(IRP_MJ_WRITE, [](PIO_STACK_LOCATION l) { l->Parameters.Write.Length = 3; });
    port->currentWrite = write;
    port->writeNextByte = data;
    port->writeRemaining = 3;
    KickTransmitter(port);
    Service(port);
    EXPECT_EQ(uart->txRing.count, 0u);  // held
    EXPECT_EQ(port->writeRemaining, 3u);

    Receive(port, {0x11});
    Service(port);
    EXPECT_EQ(port->txHoldReasons, 0u);
    EXPECT_EQ(port->readBufferCount, 0u);
    EXPECT_EQ(port->eventHistory, 0u);
    EXPECT_EQ(TakeTransmitted(port), std::vector<UCHAR>({'a', 'b', 'c'}));
    EXPECT_EQ(port->perfStats.ReceivedCount, 2u);
    KeFlushQueuedDpcs();
    EXPECT_EQ(log_.writeDone, 1);
    EXPECT_EQ(write->IoStatus.Information, 3u);
    port->currentWrite = nullptr;
    IoFreeIrp(write);
  });
}

// Line-status insertion: the escape character arrives doubled as escape, 0;
// a line error is reported as escape, 1 or 2, the line-status value, and
// the byte that came with it follows. The error character stands for each
// error bit, but only the one byte that came with the error is replaced.
TEST_F(ServiceRoutine, InsertsLineStatusAndDoublesTheEscapeCharacter) {
  struct Case {
    const char* name;
    std::vector<UCHAR> in;
    UCHAR error;  // line-status error bits raised with the bytes
    ULONG flow;
    std::vector<UCHAR> stored;
    UCHAR escape = 0xFF;
  };
  const UCHAR parityWithData = LSR_IDLE | LSR_PARITY_ERROR | LSR_DATA_READY;
  const std::vector<Case> cases = {
      {"escape doubled", {'a', 0xFF, 'b'}, 0, 0, {'a', 0xFF, 0x00, 'b'}},
      {"parity error with a byte waiting", {'q'}, LSR_PARITY_ERROR, 0,
       {0xFF, SERIAL_LSRMST_LSR_DATA, parityWithData, 'q'}},
      {"parity error with no byte", {}, LSR_PARITY_ERROR, 0,
       {0xFF, SERIAL_LSRMST_LSR_NODATA, LSR_IDLE | LSR_PARITY_ERROR}},
      // Both the insertion and the error character keep or replace the byte.
      {"overrun with error character", {'q', 'r'}, LSR_OVERRUN_ERROR, SERIAL_ERROR_CHAR,
       {0xFF, SERIAL_LSRMST_LSR_DATA, LSR_IDLE | LSR_OVERRUN_ERROR | LSR_DATA_READY, 'q', '?',
        'r'}},
      // One byte came with the errors, however many error bits it has: the
      // bytes after it are good data and all arrive.
      {"parity and framing with error character", {'q', 'r', 's'},
       LSR_PARITY_ERROR | LSR_FRAMING_ERROR, SERIAL_ERROR_CHAR,
       {0xFF, SERIAL_LSRMST_LSR_DATA,
        LSR_IDLE | LSR_PARITY_ERROR | LSR_FRAMING_ERROR | LSR_DATA_READY, 'q', '?', '?', 'r',
        's'}},
      {"parity and framing, error character only", {'q', 'r'},
       LSR_PARITY_ERROR | LSR_FRAMING_ERROR, SERIAL_ERROR_CHAR, {'?', '?', 'r'}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WithOpenPort([&](PortExtension* port, VirtualUart* uart) {
      port->escapeChar = c.escape;
      port->specialChars.ErrorChar = '?';
      port->handflow.FlowReplace |= c.flow;
      if (!c.in.empty()) {
        KIRQL irql = AcquirePortLock(port);
        ByteRingPut(port, &uart->rxRing, c.in.data(), (ULONG)c.in.size());
        ReleasePortLock(port, irql);
      }
      UCHAR causes = c.in.empty() ? 0 : PENDING_RX_DATA;
      if (c.error) {
        UartSetBits(&uart->lineStatus, c.error);
        causes |= PENDING_LINE_STATUS;
      }
      RaiseUartInterrupt(uart, causes);
      Service(port);
      EXPECT_EQ(Buffered(port), c.stored);
      EXPECT_EQ(uart->rxRing.count, 0u);
    });
  }
}

// Break together with parity and framing errors counts as a break only.
TEST_F(ServiceRoutine, BreakHidesParityAndFramingErrors) {
  WithOpenPort([&](PortExtension* port, VirtualUart* uart) {
    port->waitMask = SERIAL_EV_BREAK | SERIAL_EV_ERR;
    port->handflow.FlowReplace |= SERIAL_BREAK_CHAR;
    port->specialChars.BreakChar = '!';
    UartSetBits(&uart->lineStatus, LSR_BREAK | LSR_PARITY_ERROR | LSR_FRAMING_ERROR);
    RaiseUartInterrupt(uart, PENDING_LINE_STATUS);
    Service(port);
    EXPECT_EQ(port->commErrors, (ULONG)SERIAL_ERROR_BREAK);
    EXPECT_EQ(port->perfStats.ParityErrorCount, 0u);
    EXPECT_EQ(port->perfStats.FrameErrorCount, 0u);
    EXPECT_EQ(Buffered(port), std::vector<UCHAR>{'!'});
    // The parity and framing bits still make it an error event.
    EXPECT_EQ(port->eventHistory, (ULONG)(SERIAL_EV_BREAK | SERIAL_EV_ERR));
    EXPECT_EQ(uart->lineStatus, LSR_IDLE);
  });
}

// A character that finds the read buffer full is lost: the overrun is
// counted and recorded, the newest stored character becomes ErrorChar, and
// in error-abort mode the line-error DPC is queued.
TEST_F(ServiceRoutine, FullReadBufferLosesTheCharacterAndMarksTheNewest) {
  struct Case {
    const char* name;
    ULONG flow;
    ULONG handshake;
    UCHAR newest;
    int lineErrors;
  };
  for (const Case& c : {Case{"error character", SERIAL_ERROR_CHAR, 0, '?', 0},
                        Case{"plain", 0, 0, 'z', 0},
                        Case{"error abort", 0, SERIAL_ERROR_ABORT, 'z', 1}}) {
    SCOPED_TRACE(c.name);
    WithOpenPort([&](PortExtension* port, VirtualUart*) {
      port->handflow.FlowReplace = c.flow;  // no receive flow control
      port->handflow.ControlHandShake = c.handshake;
      port->specialChars.ErrorChar = '?';
      KIRQL irql = AcquirePortLock(port);
      // Fill the buffer so that it wraps: its newest byte is the last slot.
      for (ULONG i = 0; i < kReadBufferSize - 1; ++i) StoreReceivedChar(port, 'a');
      StoreReceivedChar(port, 'z');
      EXPECT_EQ(port->readBufferCount, kReadBufferSize);
      EXPECT_EQ(port->readFillPtr, port->readBufferBase);
      EXPECT_FALSE(StoreReceivedChar(port, 'L'));
      ReleasePortLock(port, irql);

      EXPECT_EQ(port->readBufferCount, kReadBufferSize);
      EXPECT_EQ(port->readBufferBase[kReadBufferSize - 1], c.newest);
      EXPECT_EQ(port->perfStats.BufferOverrunErrorCount, 1u);
      EXPECT_EQ(port->commErrors, (ULONG)SERIAL_ERROR_QUEUEOVERRUN);
      KeFlushQueuedDpcs();
      EXPECT_EQ(log_.lineError, c.lineErrors);
    });
  }
}

// With the default handshake (RTS control) the buffer's XOFF threshold
// lowers RTS; the rest waits in rxRing, and a drained buffer raises RTS,
// which brings the bytes in.
TEST_F(ServiceRoutine, RtsHoldLeavesBytesInTheReceiveRing) {
  WithOpenPort([&](PortExtension* port, VirtualUart* uart) {
    ASSERT_EQ(port->handflow.FlowReplace & SERIAL_RTS_MASK, (ULONG)SERIAL_RTS_CONTROL);
    ASSERT_NE(uart->modemControl & MCR_RTS, 0);
    std::vector<UCHAR> bytes(100);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = (UCHAR)i;
    Receive(port, bytes);
    Service(port);

    const ULONG threshold = kReadBufferSize - kReadBufferSize / 8;  // 56
    EXPECT_EQ(port->readBufferCount, threshold);
    EXPECT_EQ(uart->rxRing.count, 100u - threshold);
    EXPECT_EQ(port->rxHoldReasons, (ULONG)RX_HOLD_RTS);
    EXPECT_EQ(uart->modemControl & MCR_RTS, 0);

    // Another data-available cause changes nothing while RTS holds.
    RaiseUartInterrupt(uart, PENDING_RX_DATA);
    Service(port);
    EXPECT_EQ(uart->rxRing.count, 100u - threshold);

    // A read takes the buffer down to XonLimit.
    KIRQL irql = AcquirePortLock(port);
    ULONG taken = port->readBufferCount - (ULONG)port->handflow.XonLimit;
    port->readNextChar += taken;
    port->readBufferCount -= taken;
    ResumeReceiveFlow(port);
    ReleasePortLock(port, irql);
    EXPECT_EQ(port->rxHoldReasons, 0u);
    EXPECT_NE(uart->modemControl & MCR_RTS, 0);
    EXPECT_NE(uart->pendingInterrupts & PENDING_RX_DATA, 0);  // raised again by RTS

    // The bytes that waited come in up to the threshold once more.
    Service(port);
    EXPECT_EQ(port->readBufferCount, threshold);
    EXPECT_EQ(uart->rxRing.count, 100u - threshold - taken);
    EXPECT_EQ(port->rxHoldReasons, (ULONG)RX_HOLD_RTS);
    std::vector<UCHAR> buffered = Buffered(port);
    EXPECT_EQ(buffered.front(), taken);
    EXPECT_EQ(buffered.back(), threshold + taken - 1);
  });
}

// Without an RTS hold the pass stops at the buffer's XOFF threshold all the
// same (the rest waits safely in rxRing, and the receive loop pauses when
// the ring fills); a read that drains the buffer brings the waiting bytes
// in, whatever hold (if any) was in force.
TEST_F(ServiceRoutine, BytesLeftInTheReceiveRingComeInOnceTheBufferDrains) {
  struct Case {
    const char* name;
    ULONG handshake;  // ControlHandShake & SERIAL_DTR_MASK
    ULONG flow;       // FlowReplace, RTS control off
  };
  for (const Case& c : {Case{"no flow control", 0, 0},
                        Case{"DTR handshake", SERIAL_DTR_HANDSHAKE, 0},
                        Case{"XOFF receive flow control", 0, SERIAL_AUTO_RECEIVE}}) {
    SCOPED_TRACE(c.name);
    WithOpenPort([&](PortExtension* port, VirtualUart* uart) {
      port->handflow.ControlHandShake =
          (port->handflow.ControlHandShake & ~SERIAL_DTR_MASK) | c.handshake;
      port->handflow.FlowReplace = c.flow;
      std::vector<UCHAR> bytes(100);
      for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = (UCHAR)i;
      Receive(port, bytes);
      Service(port);
      const ULONG threshold = kReadBufferSize - kReadBufferSize / 8;  // 56
      EXPECT_GE(port->readBufferCount, threshold);
      EXPECT_GT(uart->rxRing.count, 0u);

      // A read takes everything the buffer holds.
      std::vector<UCHAR> got = Buffered(port);
      KIRQL irql = AcquirePortLock(port);
      port->readNextChar = port->readFillPtr;
      port->readBufferCount = 0;
      ResumeReceiveFlow(port);
      ReleasePortLock(port, irql);
      Service(port);
      std::vector<UCHAR> rest = Buffered(port);
      got.insert(got.end(), rest.begin(), rest.end());
      EXPECT_EQ(got, bytes);
      EXPECT_EQ(uart->rxRing.count, 0u);
      TakeTransmitted(port);  // the XOFF and XON of the last case
    });
  }
}

// RX80FULL is raised when a stored character brings the count to the high
// mark exactly, and again each time the count climbs back to it.
TEST_F(ServiceRoutine, Rx80FullAtTheHighMark) {
  WithOpenPort([&](PortExtension* port, VirtualUart*) {
    const ULONG mark = port->readBufferHighMark;
    ASSERT_EQ(mark, 52u);
    port->handflow.FlowReplace &= ~SERIAL_RTS_MASK;  // no RTS hold before the mark
    port->waitMask = SERIAL_EV_RX80FULL;
    ULONG result = 0;
    PIRP wait = MakeRequest(IRP_MJ_DEVICE_CONTROL, nullptr);
    port->currentWait = wait;
    port->waitResultLocation = &result;

    Receive(port, std::vector<UCHAR>(mark - 1, 'a'));
    Service(port);
    EXPECT_EQ(port->eventHistory, 0u);
    EXPECT_EQ(port->waitResultLocation, &result);

    Receive(port, {'b', 'c'});
    Service(port);
    EXPECT_EQ(result, (ULONG)SERIAL_EV_RX80FULL);
    EXPECT_EQ(port->waitResultLocation, nullptr);
    EXPECT_EQ(wait->IoStatus.Information, sizeof(ULONG));
    KeFlushQueuedDpcs();
    EXPECT_EQ(log_.waitDone, 1);

    // A read takes ten characters; the count passes the mark again.
    KIRQL irql = AcquirePortLock(port);
    port->readNextChar += 10;
    port->readBufferCount -= 10;
    ReleasePortLock(port, irql);
    Receive(port, std::vector<UCHAR>(8, 'd'));
    Service(port);
    EXPECT_EQ(port->eventHistory, 0u);
    Receive(port, {'e'});
    Service(port);
    EXPECT_EQ(port->eventHistory, (ULONG)SERIAL_EV_RX80FULL);  // no wait armed: kept

    port->currentWait = nullptr;
    IoFreeIrp(wait);
  });
}

// A 1000-byte write is handed over in blocks of at most 256 bytes. With CTS
// flow control on a 300-byte transmit ring, each block fills the ring past
// 80 %, which drops CTS and holds the rest until CTS comes back (as the
// transmit thread raises it once the ring has drained): one block per run.
// With room for all, one run hands over the whole write.
TEST_F(ServiceRoutine, WriteIsHandedOverIn256ByteBlocks) {
  struct Case {
    const char* name;
    ULONG ringSize;
    std::vector<ULONG> perRun;
  };
  for (const Case& c : {Case{"CTS flow control", 300, {256, 256, 256, 232}},
                        Case{"room for all", TX_RING_SIZE, {1000}}}) {
    SCOPED_TRACE(c.name);
    WithOpenPort([&](PortExtension* port, VirtualUart* uart) {
      SERIAL_HANDFLOW cts = port->handflow;
      cts.ControlHandShake |= SERIAL_CTS_HANDSHAKE;
      ApplyHandflow(port, &cts);
      std::vector<UCHAR> data(1000);
      for (size_t i = 0; i < data.size(); ++i) data[i] = (UCHAR)(i * 7);
      PIRP write =
          MakeRequest(IRP_MJ_WRITE, [](PIO_STACK_LOCATION l) { l->Parameters.Write.Length = 1000; });
      port->currentWrite = write;
      port->writeNextByte = data.data();
      port->writeRemaining = 1000;
      uart->txRing.size = c.ringSize;  // the storage is larger; only this much is used

      std::vector<UCHAR> sent;
      std::vector<ULONG> perRun;
      for (size_t run = 0; run < c.perRun.size(); ++run) {
        if (run == 0) {
          KickTransmitter(port);
        } else {
          UartSetBits(&uart->modemStatus, MSR_CTS | MSR_DELTA_CTS);
          RaiseUartInterrupt(uart, PENDING_MODEM_STATUS);
        }
        Service(port);
        std::vector<UCHAR> got = TakeTransmitted(port);
        perRun.push_back((ULONG)got.size());
        sent.insert(sent.end(), got.begin(), got.end());
        KeFlushQueuedDpcs();
        EXPECT_EQ(log_.writeDone, run + 1 == c.perRun.size() ? 1 : 0);
      }
      EXPECT_EQ(perRun, c.perRun);
      EXPECT_EQ(sent, data);
      EXPECT_EQ(port->writeRemaining, 0u);
      EXPECT_EQ(port->perfStats.TransmittedCount, 1000u);
      EXPECT_EQ(write->IoStatus.Information, 1000u);
      EXPECT_EQ(port->transmittedSinceWait, 1);
      uart->txRing.size = TX_RING_SIZE;
      port->currentWrite = nullptr;
      IoFreeIrp(write);
    });
  }
}

// A write ended from outside while the transmit path holds it: a purge's
// discard empties the ring and has the write finished through its done DPC
// (which completes it cancelled); a write taken back by cancel or time-out
// (nothing left of it to send) is left to the party that took it.
TEST_F(ServiceRoutine, DiscardedOrTakenBackWriteStopsAtOnce) {
  struct Case {
    const char* name;
    UCHAR discard;
    ULONG remaining;
    int writeDone;
  };
  for (const Case& c : {Case{"purge discard", 1, 100, 1}, Case{"taken back", 0, 0, 0}}) {
    SCOPED_TRACE(c.name);
    WithOpenPort([&](PortExtension* port, VirtualUart* uart) {
      UCHAR data[100] = {};
      PIRP write =
          MakeRequest(IRP_MJ_WRITE, [](PIO_STACK_LOCATION l) { l->Parameters.Write.Length = 100; });
      port->currentWrite = write;
      port->writeNextByte = data;
      port->writeRemaining = c.remaining;
      uart->txDiscard = c.discard;
      KickTransmitter(port);
      Service(port);
      EXPECT_EQ(uart->txRing.count, 0u);
      EXPECT_EQ(port->writeRemaining, 0u);
      EXPECT_EQ(port->perfStats.TransmittedCount, 0u);
      KeFlushQueuedDpcs();
      EXPECT_EQ(log_.writeDone, c.writeDone);
      uart->txDiscard = 0;
      port->currentWrite = nullptr;
      IoFreeIrp(write);
    });
  }
}

// The pending flow characters go out before anything else, within the
// holds that allow them: an XON while only a received XOFF holds (it ends
// that hold), an XOFF only with no hold, the immediate character while
// only XOFF holds.
TEST_F(ServiceRoutine, FlowAndImmediateCharactersWithinTheirHolds) {
  struct Case {
    const char* name;
    UCHAR xon, xoff, immediate;
    ULONG holds;
    std::vector<UCHAR> sent;
    ULONG holdsAfter;
  };
  const std::vector<Case> cases = {
      {"XON ends an XOFF hold", 1, 0, 0, TX_HOLD_XOFF, {0x11}, 0},
      {"XON waits for CTS", 1, 0, 0, TX_HOLD_XOFF | TX_HOLD_CTS, {}, TX_HOLD_XOFF | TX_HOLD_CTS},
      {"XOFF sent, then holds", 0, 1, 0, 0, {0x13}, TX_HOLD_XOFF},
      {"XOFF waits for any hold", 0, 1, 0, TX_HOLD_XOFF, {}, TX_HOLD_XOFF},
      {"immediate through XOFF", 0, 0, 1, TX_HOLD_XOFF, {'I'}, TX_HOLD_XOFF},
      {"immediate held by break", 0, 0, 1, TX_HOLD_BREAK, {}, TX_HOLD_BREAK},
      {"immediate held by DSR", 0, 0, 1, TX_HOLD_DSR, {}, TX_HOLD_DSR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WithOpenPort([&](PortExtension* port, VirtualUart*) {
      port->sendXonPending = c.xon;
      port->sendXoffPending = c.xoff;
      port->immediatePending = c.immediate;
      port->immediateChar = 'I';
      port->txHoldReasons = c.holds;
      KickTransmitter(port);
      Service(port);
      EXPECT_EQ(TakeTransmitted(port), c.sent);
      EXPECT_EQ(port->txHoldReasons, c.holdsAfter);
      KeFlushQueuedDpcs();
      EXPECT_EQ(log_.immediateDone, c.immediate && !c.sent.empty() ? 1 : 0);
      port->immediatePending = 0;
    });
  }
}

}  // namespace
