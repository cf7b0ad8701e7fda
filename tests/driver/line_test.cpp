// Line settings, handshake and flow control: the character time, the
// handshake transitions of a new SERIAL_HANDFLOW, the release of receive
// flow control, output handshake, the replacement of an unsent flow
// character, and transmit-toggle RTS.
//
// The port is opened by hand (InitPortState, a small read buffer,
// PreparePortForOpen) on a device without a notification pipe, so DTR and
// RTS are read from the emulated modem-control register. The write engine's
// done DPC is replaced by one that ends the current write, as the engine
// would.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "driver/driver.h"
#include "port_fixture.h"
#include "requests/requests.h"
#include "serial/isr.h"
#include "serial/line.h"
#include "serial/port_state.h"
#include "support/sim_test.h"

namespace {

int g_writeDone = 0;

// Stands in for the engines' done DPCs: the write one ends the current write.
VOID EngineDpc(PKDPC dpc, PVOID context, PVOID, PVOID) {
  auto* port = static_cast<PortExtension*>(context);
  if (dpc == &port->WriteDoneDpc) {
    ++g_writeDone;
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    port->currentWrite = nullptr;
    IoReleaseCancelSpinLock(irql);
  }
  CountedDpcDone(port);
}

constexpr ULONG kReadBufferSize = 64;  // XoffLimit 8 (threshold 56), XonLimit 32
constexpr ULONG kThreshold = kReadBufferSize - kReadBufferSize / 8;

class LineSettings : public SimTest {
 protected:
  void WithOpenPort(const std::function<void(PortExtension*, VirtualUart*)>& body) {
    g_writeDone = 0;
    Run([&] { port_test::WithOpenSerialPort(kReadBufferSize, EngineDpc, body); });
  }

  static bool Dtr(VirtualUart* uart) { return (uart->modemControl & MCR_DTR) != 0; }
  static bool Rts(VirtualUart* uart) { return (uart->modemControl & MCR_RTS) != 0; }

  static BOOLEAN Service(PortExtension* port) { return ServiceUartInterrupt(nullptr, port); }

  static std::vector<UCHAR> TakeTransmitted(PortExtension* port) {
    ByteRing* ring = &port->virtualUart->txRing;
    KIRQL irql = AcquirePortLock(port);
    std::vector<UCHAR> out(ring->count);
    ByteRingGet(port, ring, out.data(), (ULONG)out.size());
    ByteRingReset(ring);
    ReleasePortLock(port, irql);
    return out;
  }

  static void Delay(LONGLONG ms) {
    LARGE_INTEGER due;
    due.QuadPart = -ms * 10000;
    KeDelayExecutionThread(KernelMode, FALSE, &due);
  }

  static PIRP MakeWrite(ULONG length) {
    PIRP irp = IoAllocateIrp(1, FALSE);
    IoSetNextIrpStackLocation(irp);
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    location->MajorFunction = IRP_MJ_WRITE;
    location->Parameters.Write.Length = length;
    return irp;
  }
};

// One character time in 100-ns units: start bit, data bits, parity, stop
// bit(s), each bit 10,000,000 / rate rounded up; a rate of 0 counts as 300.
TEST(CharacterTime, FollowsRateAndFormat) {
  struct Case {
    ULONG baud;
    UCHAR lineControl;
    ULONG expected;
  };
  const Case cases[] = {
      {19200, 0x03, 5210},    // 8N1: bit 521 x 10
      {9600, 0x1E, 11462},    // 7E2: bit 1042 x 11
      {57600, 0x03, 1740},    // 8N1: bit 174 x 10
      {1200, 0x04, 66672},    // 5 data bits, 1.5 stop: bit 8334 x 8
      {2400, 0x2B, 45837},    // 8 data bits, mark parity, 1 stop: bit 4167 x 11
      {0, 0x03, 333340},      // no rate: as 300, bit 33334 x 10
      {300, 0x03, 333340},
  };
  static PortExtension port;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.baud);
    port.baudRate = c.baud;
    port.portLineControl = c.lineControl;
    EXPECT_EQ(CharTime100ns(&port), c.expected);
  }
}

// What a new SERIAL_HANDFLOW does to an open port, part by part: each part
// is applied only when its own bits change.
TEST_F(LineSettings, HandshakeTransitions) {
  struct Case {
    const char* name;
    ULONG bufferCount;
    ULONG rxHoldsBefore;
    ULONG txHoldsBefore;
    std::function<void(SERIAL_HANDFLOW&)> change;
    bool dtr, rts;
    ULONG rxHolds, txHolds;
    UCHAR xonPending, xoffPending;
  };
  const ULONG below = kThreshold - 1;
  const std::vector<Case> cases = {
      {"DTR handshake at the XOFF threshold", kThreshold, 0, 0,
       [](SERIAL_HANDFLOW& h) { h.ControlHandShake = SERIAL_DTR_HANDSHAKE; },
       false, true, RX_HOLD_DTR, 0, 0, 0},
      {"DTR handshake below the threshold", below, 0, 0,
       [](SERIAL_HANDFLOW& h) { h.ControlHandShake = SERIAL_DTR_HANDSHAKE; },
       true, true, 0, 0, 0, 0},
      {"DTR disabled", 0, 0, 0, [](SERIAL_HANDFLOW& h) { h.ControlHandShake = 0; },
       false, true, 0, 0, 0, 0},
      {"RTS handshake at the XOFF threshold", kThreshold, 0, 0,
       [](SERIAL_HANDFLOW& h) { h.FlowReplace = SERIAL_RTS_HANDSHAKE; },
       true, false, RX_HOLD_RTS, 0, 0, 0},
      {"RTS disabled", 0, 0, 0, [](SERIAL_HANDFLOW& h) { h.FlowReplace = 0; },
       true, false, 0, 0, 0, 0},
      // Unchanged modes: the lines and holds stay as they are, even where
      // the mode alone would say otherwise.
      {"only XonLimit changes", kThreshold, 0, 0, [](SERIAL_HANDFLOW& h) { h.XonLimit = 10; },
       true, true, 0, 0, 0, 0},
      {"XOFF receive at the threshold", kThreshold, 0, 0,
       [](SERIAL_HANDFLOW& h) { h.FlowReplace |= SERIAL_AUTO_RECEIVE; },
       true, true, RX_HOLD_XOFF, 0, 0, 1},
      {"XOFF receive below the threshold", below, 0, 0,
       [](SERIAL_HANDFLOW& h) { h.FlowReplace |= SERIAL_AUTO_RECEIVE; },
       true, true, 0, 0, 0, 0},
      {"XON transmit off while a received XOFF holds", 0, 0, TX_HOLD_XOFF,
       [](SERIAL_HANDFLOW& h) { h.FlowReplace &= ~SERIAL_AUTO_TRANSMIT; },
       true, true, 0, 0, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WithOpenPort([&](PortExtension* port, VirtualUart* uart) {
      port->handflow.FlowReplace |= SERIAL_AUTO_TRANSMIT;
      port->readBufferCount = c.bufferCount;
      port->rxHoldReasons = c.rxHoldsBefore;
      port->txHoldReasons = c.txHoldsBefore;
      ASSERT_TRUE(Dtr(uart));
      ASSERT_TRUE(Rts(uart));
      USHORT linesBefore = uart->controlLineState;

      SERIAL_HANDFLOW next = port->handflow;
      c.change(next);
      SetupHandflow(port, &next);

      EXPECT_EQ(Dtr(uart), c.dtr);
      EXPECT_EQ(Rts(uart), c.rts);
      if (c.dtr && c.rts) {
        EXPECT_EQ(uart->controlLineState, linesBefore);
      }
      EXPECT_EQ(port->rxHoldReasons, c.rxHolds);
      EXPECT_EQ(port->txHoldReasons, c.txHolds);
      EXPECT_EQ(port->sendXonPending, c.xonPending);
      EXPECT_EQ(port->sendXoffPending, c.xoffPending);
      EXPECT_EQ(std::memcmp(&port->handflow, &next, sizeof(next)), 0);
      port->readBufferCount = 0;
    });
  }
}

// Once a read has drained the buffer to XonLimit, the receive holds let go:
// DTR and RTS come back, and an XON goes out, whose sending ends the XOFF
// hold. A receive loop that stalled restarts 3 ms later.
TEST_F(LineSettings, ResumeReceiveFlowReleasesHoldsAtXonLimit) {
  WithOpenPort([&](PortExtension* port, VirtualUart* uart) {
    SERIAL_HANDFLOW all = port->handflow;
    all.ControlHandShake = SERIAL_DTR_HANDSHAKE;
    all.FlowReplace = SERIAL_RTS_HANDSHAKE | SERIAL_AUTO_RECEIVE;
    port->readBufferCount = kThreshold;
    SetupHandflow(port, &all);
    ASSERT_EQ(port->rxHoldReasons, (ULONG)(RX_HOLD_DTR | RX_HOLD_RTS | RX_HOLD_XOFF));
    ASSERT_FALSE(Dtr(uart));
    ASSERT_FALSE(Rts(uart));
    EXPECT_EQ(TakeTransmitted(port).size(), 0u);
    KickTransmitter(port);
    Service(port);
    EXPECT_EQ(TakeTransmitted(port), std::vector<UCHAR>{0x13});
    uart->rxStalled = 1;

    KIRQL irql = AcquirePortLock(port);
    port->readBufferCount = (ULONG)port->handflow.XonLimit + 1;
    ResumeReceiveFlow(port);
    EXPECT_EQ(port->rxHoldReasons, (ULONG)(RX_HOLD_DTR | RX_HOLD_RTS | RX_HOLD_XOFF));
    EXPECT_EQ(uart->rxStalled, 1);
    port->readBufferCount = (ULONG)port->handflow.XonLimit;
    ResumeReceiveFlow(port);
    ReleasePortLock(port, irql);

    EXPECT_TRUE(Dtr(uart));
    EXPECT_TRUE(Rts(uart));
    EXPECT_EQ(port->rxHoldReasons, (ULONG)RX_HOLD_XOFF);  // until the XON is out
    EXPECT_EQ(port->sendXonPending, 1);
    EXPECT_EQ(uart->rxStalled, 0);
    EXPECT_EQ(uart->rxRestartPending, 1);
    EXPECT_TRUE(KeCancelTimer(&uart->rxTimer));

    Service(port);  // the XON request kicked the transmitter
    EXPECT_EQ(TakeTransmitted(port), std::vector<UCHAR>{0x11});
    EXPECT_EQ(port->rxHoldReasons, 0u);
    port->readBufferCount = 0;
  });
}

// CTS output handshake: CTS off holds transmission; CTS back on with a
// write waiting restarts the transmitter within the same service run. The
// change is also a wait event.
TEST_F(LineSettings, CtsHandshakeHoldsAndRestartsTransmission) {
  WithOpenPort([&](PortExtension* port, VirtualUart* uart) {
    port->waitMask = SERIAL_EV_CTS;
    UartClearBits(&uart->modemStatus, MSR_CTS);
    SERIAL_HANDFLOW cts = port->handflow;
    cts.ControlHandShake |= SERIAL_CTS_HANDSHAKE;
    ApplyHandflow(port, &cts);
    EXPECT_EQ(port->txHoldReasons, (ULONG)TX_HOLD_CTS);

    UCHAR data[4] = {'d', 'a', 't', 'a'};
    PIRP write = MakeWrite(4);
    port->currentWrite = write;
    port->writeNextByte = data;
    port->writeRemaining = 4;
    KickTransmitter(port);
    Service(port);
    EXPECT_EQ(TakeTransmitted(port).size(), 0u);

    UartSetBits(&uart->modemStatus, MSR_CTS | MSR_DELTA_CTS);
    RaiseUartInterrupt(uart, PENDING_MODEM_STATUS);
    Service(port);
    EXPECT_EQ(port->txHoldReasons, 0u);
    EXPECT_EQ(TakeTransmitted(port), std::vector<UCHAR>({'d', 'a', 't', 'a'}));
    EXPECT_EQ(port->eventHistory, (ULONG)SERIAL_EV_CTS);
    KeFlushQueuedDpcs();
    EXPECT_EQ(g_writeDone, 1);

    // Held again; turning the handshake off releases the hold and kicks the
    // transmitter for the write that waits.
    UartClearBits(&uart->modemStatus, MSR_CTS);
    port->currentWrite = write;
    port->writeNextByte = data;
    port->writeRemaining = 4;
    ApplyHandflow(port, &cts);
    EXPECT_EQ(port->txHoldReasons, (ULONG)TX_HOLD_CTS);
    UartClearBits(&uart->pendingInterrupts, PENDING_TX_EMPTY);
    SERIAL_HANDFLOW none = cts;
    none.ControlHandShake &= ~SERIAL_CTS_HANDSHAKE;
    ApplyHandflow(port, &none);
    EXPECT_EQ(port->txHoldReasons, 0u);
    EXPECT_NE(uart->pendingInterrupts & PENDING_TX_EMPTY, 0);
    Service(port);
    EXPECT_EQ(TakeTransmitted(port).size(), 4u);
    KeFlushQueuedDpcs();
    EXPECT_EQ(g_writeDone, 2);
    IoFreeIrp(write);
  });
}

// DSR sensitivity: with DSR off, received characters are dropped.
TEST_F(LineSettings, DsrSensitivityDropsReceivedCharacters) {
  WithOpenPort([&](PortExtension* port, VirtualUart* uart) {
    SERIAL_HANDFLOW sensitive = port->handflow;
    sensitive.ControlHandShake |= SERIAL_DSR_SENSITIVITY;
    ApplyHandflow(port, &sensitive);
    EXPECT_EQ(port->rxHoldReasons, 0u);

    UartClearBits(&uart->modemStatus, MSR_DSR);
    KIRQL irql = AcquirePortLock(port);
    ByteRingPut(port, &uart->rxRing, (const UCHAR*)"xy", 2);
    ReleasePortLock(port, irql);
    RaiseUartInterrupt(uart, PENDING_RX_DATA);
    Service(port);
    EXPECT_EQ(port->rxHoldReasons, (ULONG)RX_HOLD_DSR);
    EXPECT_EQ(port->readBufferCount, 0u);
    EXPECT_EQ(port->perfStats.ReceivedCount, 2u);
  });
}

// With line-status insertion on, a modem-status change goes into the
// received data as escape, 3, the register value with its change bit; a
// closed port (whose read buffer is gone) keeps nothing.
TEST_F(LineSettings, ModemStatusInsertion) {
  WithOpenPort([&](PortExtension* port, VirtualUart* uart) {
    port->escapeChar = 0xFF;
    UartClearBits(&uart->modemStatus, MSR_CTS);
    UartSetBits(&uart->modemStatus, MSR_DELTA_CTS);
    RaiseUartInterrupt(uart, PENDING_MODEM_STATUS);
    Service(port);
    ASSERT_EQ(port->readBufferCount, 3u);
    const UCHAR expected[3] = {0xFF, SERIAL_LSRMST_MST, MSR_DSR | MSR_DCD | MSR_DELTA_CTS};
    EXPECT_EQ(std::memcmp(port->readBufferBase, expected, 3), 0);

    port->portOpen = 0;
    UartSetBits(&uart->modemStatus, MSR_CTS | MSR_DELTA_CTS);
    ApplyUartSettings(port);  // what a restart does
    EXPECT_EQ(port->readBufferCount, 3u);
    EXPECT_EQ(uart->modemStatus & MSR_DELTA_MASK, 0);
    port->portOpen = 1;
  });
}

// A newer flow-character request replaces an older one that is not yet
// sent, and only the first request kicks the transmitter.
TEST_F(LineSettings, NewerFlowCharacterReplacesAnUnsentOne) {
  WithOpenPort([&](PortExtension* port, VirtualUart* uart) {
    ASSERT_EQ(port->holdingRegisterEmpty, 1);
    RequestFlowChar(port, FLOW_CHAR_XOFF);
    EXPECT_NE(uart->pendingInterrupts & PENDING_TX_EMPTY, 0);
    UartClearBits(&uart->pendingInterrupts, PENDING_TX_EMPTY);
    RequestFlowChar(port, FLOW_CHAR_XON);
    EXPECT_EQ(uart->pendingInterrupts & PENDING_TX_EMPTY, 0);
    EXPECT_EQ(port->sendXonPending, 1);
    EXPECT_EQ(port->sendXoffPending, 0);

    KickTransmitter(port);
    Service(port);
    EXPECT_EQ(TakeTransmitted(port), std::vector<UCHAR>{0x11});
    EXPECT_EQ(port->sendXonPending, 0);
    EXPECT_EQ(port->txHoldReasons, 0u);
  });
}

// Transmit toggle: switching to it with nothing to send lowers RTS at once;
// with a write in progress RTS stays up, and the first RTS-drop check after
// the write has completed lowers it.
TEST_F(LineSettings, TransmitToggleRaisesRtsWhileSending) {
  WithOpenPort([&](PortExtension* port, VirtualUart* uart) {
    SERIAL_HANDFLOW toggle = port->handflow;
    toggle.FlowReplace = (toggle.FlowReplace & ~SERIAL_RTS_MASK) | SERIAL_TRANSMIT_TOGGLE;
    ASSERT_TRUE(Rts(uart));
    SetupHandflow(port, &toggle);
    EXPECT_FALSE(Rts(uart));

    // Back to RTS control, then toggle again with a write under way.
    SERIAL_HANDFLOW control = toggle;
    control.FlowReplace = (control.FlowReplace & ~SERIAL_RTS_MASK) | SERIAL_RTS_CONTROL;
    SetupHandflow(port, &control);
    EXPECT_TRUE(Rts(uart));
    UCHAR data[300];
    std::memset(data, 'w', sizeof(data));
    PIRP write = MakeWrite(sizeof(data));
    port->currentWrite = write;
    port->writeNextByte = data;
    port->writeRemaining = sizeof(data);
    SetupHandflow(port, &toggle);
    EXPECT_TRUE(Rts(uart));

    UartClearBits(&uart->modemControl, MCR_RTS);  // show that sending raises it
    KickTransmitter(port);
    Service(port);
    EXPECT_TRUE(Rts(uart));
    EXPECT_EQ(TakeTransmitted(port).size(), sizeof(data));
    KeFlushQueuedDpcs();  // the write completes; the drop timer is armed
    EXPECT_EQ(g_writeDone, 1);
    EXPECT_EQ(port->currentWrite, nullptr);
    EXPECT_TRUE(Rts(uart));

    Delay(50);  // one character time and more
    EXPECT_FALSE(Rts(uart));
    IoFreeIrp(write);
  });
}

// Without a break in force EndBreak sends and changes nothing; with one it
// ends the hold and restarts a transmitter that has data waiting.
TEST_F(LineSettings, EndBreak) {
  WithOpenPort([&](PortExtension* port, VirtualUart* uart) {
    UCHAR lcr = uart->lineControl;
    UCHAR mcr = uart->modemControl;
    EndBreak(port);
    EXPECT_EQ(uart->lineControl, lcr);
    EXPECT_EQ(uart->modemControl, mcr);
    EXPECT_EQ(uart->pendingInterrupts, 0);

    UCHAR data[1] = {'b'};
    PIRP write = MakeWrite(1);
    port->currentWrite = write;
    port->writeNextByte = data;
    port->writeRemaining = 1;
    port->txHoldReasons = TX_HOLD_BREAK;
    EndBreak(port);
    EXPECT_EQ(port->txHoldReasons, 0u);
    EXPECT_EQ(uart->lineControl, lcr);
    EXPECT_NE(uart->pendingInterrupts & PENDING_TX_EMPTY, 0);
    Service(port);
    EXPECT_EQ(TakeTransmitted(port), std::vector<UCHAR>{'b'});
    KeFlushQueuedDpcs();
    IoFreeIrp(write);
  });
}

}  // namespace
