// The receive path's blocks against its character path: over a table of
// port settings, the same bytes arriving in the same steps (a waiting read
// filled and completed, the read buffer filled to its XOFF threshold and
// past its RX80FULL mark, drained and released, a line error, a full
// buffer) must leave the port in the same state after every step, whether
// the service routine stores blocks where the settings allow or takes every
// character alone (PortExtension::characterPathOnly). The state compared is
// what an application or the modem can see: the bytes in the read and the
// read buffer and where they lie, the counters and the error word, the
// holds and the lines, the events and the wait's answer, the flow
// characters asked for, the DPCs queued.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "port_fixture.h"
#include "requests/requests.h"
#include "serial/isr.h"
#include "serial/line.h"
#include "support/sim_test.h"

namespace {

struct DpcCounts {
  int readDone = 0, waitDone = 0, lineError = 0, other = 0;
};
DpcCounts* g_counts = nullptr;

VOID CountDpc(PKDPC dpc, PVOID context, PVOID, PVOID) {
  auto* port = static_cast<PortExtension*>(context);
  if (dpc == &port->ReadDoneDpc) {
    g_counts->readDone++;
  } else if (dpc == &port->WaitDoneDpc) {
    g_counts->waitDone++;
  } else if (dpc == &port->LineErrorDpc) {
    g_counts->lineError++;
  } else {
    g_counts->other++;
  }
  CountedDpcDone(port);
}

constexpr ULONG kReadBufferSize = 64;  // XoffLimit 8 (threshold 56), XonLimit 32, high mark 52
constexpr UCHAR kEventChar = 0x2A;

struct Settings {
  const char* name;
  std::function<void(PortExtension*)> apply;
};

class ReceiveBlocks : public SimTest {
 protected:
  // Byte i of everything the modem sends: every value comes by, flow,
  // event, escape and null characters among them.
  static UCHAR StreamByte(ULONG i) { return UCHAR(i * 37 + 5); }

  void Receive(PortExtension* port, ULONG count, UCHAR causes = PENDING_RX_DATA) {
    std::vector<UCHAR> bytes(count);
    for (UCHAR& b : bytes) b = StreamByte(sent_++);
    KIRQL irql = AcquirePortLock(port);
    ByteRingPut(port, &port->virtualUart->rxRing, bytes.data(), count);
    ReleasePortLock(port, irql);
    UartSetBits(&port->virtualUart->lineStatus, LSR_DATA_READY);
    RaiseUartInterrupt(port->virtualUart, causes);
  }

  // A read takes `count` characters from the read buffer (all when more),
  // and flow held back for room is released as the read engine does.
  static void Drain(PortExtension* port, ULONG count) {
    KIRQL irql = AcquirePortLock(port);
    if (count > port->readBufferCount) count = port->readBufferCount;
    for (ULONG i = 0; i < count; ++i)
      port->readNextChar =
          port->readNextChar == port->readLastSlot ? port->readBufferBase : port->readNextChar + 1;
    port->readBufferCount -= count;
    if (port->readBufferCount <= (ULONG)port->handflow.XonLimit) ResumeReceiveFlow(port);
    ReleasePortLock(port, irql);
  }

  // A read of `length` bytes waits with the read buffer empty: the service
  // routine fills it directly.
  void ArmRead(PortExtension* port, ULONG length) {
    Drain(port, port->readBufferCount);
    read_.assign(length, 0);
    readIrp_ = IoAllocateIrp(1, FALSE);
    IoSetNextIrpStackLocation(readIrp_);
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(readIrp_);
    location->MajorFunction = IRP_MJ_READ;
    location->Parameters.Read.Length = length;
    KIRQL irql = AcquirePortLock(port);
    port->currentRead = readIrp_;
    port->readFillBuffer = port->readFillPtr = read_.data();
    port->readLastSlot = read_.data() + length - 1;
    port->readCharsSinceCheck = 0;
    ReleasePortLock(port, irql);
  }

  // A wait on the port's mask is armed (when it has one).
  void ArmWait(PortExtension* port) {
    if (port->waitMask == 0) return;
    waitIrp_ = IoAllocateIrp(1, FALSE);
    KIRQL irql = AcquirePortLock(port);
    waitResult_ = 0;
    port->currentWait = waitIrp_;
    port->waitResultLocation = &waitResult_;
    ReleasePortLock(port, irql);
  }

  std::string Snapshot(PortExtension* port) {
    VirtualUart* uart = port->virtualUart;
    std::ostringstream s;
    s << "buffer[";
    PUCHAR p = port->readNextChar;
    for (ULONG i = 0; i < port->readBufferCount; ++i) {
      s << int(*p) << ' ';
      p = p == port->readBufferBase + port->readBufferSize - 1 ? port->readBufferBase : p + 1;
    }
    bool direct = port->readFillBuffer != port->readBufferBase;
    s << "] count " << port->readBufferCount << " next " << (port->readNextChar - port->readBufferBase)
      << " fill " << (port->readFillPtr - port->readFillBuffer) << (direct ? " direct" : "")
      << " read[";
    for (UCHAR b : read_) s << int(b) << ' ';
    s << "] since-check " << port->readCharsSinceCheck << " info "
      << (readIrp_ ? readIrp_->IoStatus.Information : 0) << "\n  received "
      << port->perfStats.ReceivedCount << " overruns " << port->perfStats.BufferOverrunErrorCount
      << '/' << port->perfStats.SerialOverrunErrorCount << " parity "
      << port->perfStats.ParityErrorCount << " framing " << port->perfStats.FrameErrorCount
      << " errors " << port->commErrors << " holds " << port->txHoldReasons << '/'
      << port->rxHoldReasons << " mcr " << int(uart->modemControl) << " lsr "
      << int(uart->lineStatus) << " ring " << uart->rxRing.count << " valid "
      << int(port->rxByteValid) << " thre " << int(port->holdingRegisterEmpty) << "\n  events "
      << port->eventHistory << " wait " << waitResult_ << (port->waitResultLocation ? " armed" : "")
      << " xon/xoff " << int(port->sendXonPending) << '/' << int(port->sendXoffPending)
      << " tx[";
    std::vector<UCHAR> tx(uart->txRing.count);
    KIRQL irql = AcquirePortLock(port);
    ByteRingGet(port, &uart->txRing, tx.data(), ULONG(tx.size()));
    ReleasePortLock(port, irql);
    for (UCHAR b : tx) s << int(b) << ' ';
    KeFlushQueuedDpcs();
    s << "] dpcs " << counts_.readDone << ' ' << counts_.waitDone << ' ' << counts_.lineError << ' '
      << counts_.other;
    return s.str();
  }

  // The steps, with the port's state after each.
  std::vector<std::string> Steps(const Settings& settings, bool characterPathOnly) {
    std::vector<std::string> states;
    counts_ = DpcCounts{};
    g_counts = &counts_;
    sent_ = 0;
    read_.clear();
    readIrp_ = waitIrp_ = nullptr;
    waitResult_ = 0;
    ResetWorld();
    Run([&] {
      port_test::WithOpenSerialPort(kReadBufferSize, CountDpc, [&](PortExtension* port, VirtualUart* uart) {
        port->specialChars.EventChar = kEventChar;
        port->specialChars.ErrorChar = '?';
        settings.apply(port);
        port->characterPathOnly = characterPathOnly ? 1 : 0;
        auto step = [&] {
          ServiceUartInterrupt(nullptr, port);
          states.push_back(Snapshot(port));
        };
        Receive(port, 30);
        step();
        ArmRead(port, 25);  // 25 into the read, which completes; 15 into the buffer
        Receive(port, 40);
        step();
        Receive(port, 60);  // to the XOFF threshold and past the RX80FULL mark
        step();
        Drain(port, 40);
        step();
        UartSetBits(&uart->lineStatus, LSR_PARITY_ERROR);
        Receive(port, 10, PENDING_RX_DATA | PENDING_LINE_STATUS);
        step();
        ArmWait(port);
        Receive(port, 20);
        step();
        Drain(port, kReadBufferSize);
        Receive(port, 150);  // more than the buffer holds
        step();
        Drain(port, kReadBufferSize);
        step();
        ArmRead(port, 1);
        Receive(port, 7);
        step();
        KIRQL irql = AcquirePortLock(port);
        port->currentRead = nullptr;
        port->currentWait = nullptr;
        port->waitResultLocation = nullptr;
        ReleasePortLock(port, irql);
        for (PIRP irp : {readIrp_, waitIrp_})
          if (irp) IoFreeIrp(irp);
      });
    });
    g_counts = nullptr;
    return states;
  }

  DpcCounts counts_;
  ULONG sent_ = 0;
  std::vector<UCHAR> read_;
  PIRP readIrp_ = nullptr;
  PIRP waitIrp_ = nullptr;
  ULONG waitResult_ = 0;
};

TEST_F(ReceiveBlocks, LeaveThePortAsTheCharacterPathDoes) {
  const std::vector<Settings> table = {
      {"defaults (RTS flow control)", [](PortExtension*) {}},
      {"7 data bits", [](PortExtension* p) { p->receiveDataMask = 0x7F; }},
      {"no receive flow control", [](PortExtension* p) { p->handflow.FlowReplace &= ~SERIAL_RTS_MASK; }},
      {"DTR handshake",
       [](PortExtension* p) {
         p->handflow.FlowReplace &= ~SERIAL_RTS_MASK;
         p->handflow.ControlHandShake |= SERIAL_DTR_HANDSHAKE;
       }},
      {"XOFF sent at the threshold", [](PortExtension* p) { p->handflow.FlowReplace |= SERIAL_AUTO_RECEIVE; }},
      {"XON and XOFF received", [](PortExtension* p) { p->handflow.FlowReplace |= SERIAL_AUTO_TRANSMIT; }},
      {"null stripping", [](PortExtension* p) { p->handflow.FlowReplace |= SERIAL_NULL_STRIPPING; }},
      {"waits for characters and the event character",
       [](PortExtension* p) { p->waitMask = SERIAL_EV_RXCHAR | SERIAL_EV_RXFLAG; }},
      {"waits for RX80FULL and CTS",
       [](PortExtension* p) {
         p->handflow.FlowReplace &= ~SERIAL_RTS_MASK;
         p->waitMask = SERIAL_EV_RX80FULL | SERIAL_EV_CTS;
       }},
      {"waits for line errors", [](PortExtension* p) { p->waitMask = SERIAL_EV_ERR | SERIAL_EV_BREAK; }},
      {"line-status insertion", [](PortExtension* p) { p->escapeChar = 0xFF; }},
      {"error character", [](PortExtension* p) { p->handflow.FlowReplace |= SERIAL_ERROR_CHAR; }},
      {"error abort",
       [](PortExtension* p) {
         p->handflow.FlowReplace &= ~SERIAL_RTS_MASK;
         p->handflow.ControlHandShake |= SERIAL_ERROR_ABORT;
       }},
      {"DSR sensitivity", [](PortExtension* p) { p->handflow.ControlHandShake |= SERIAL_DSR_SENSITIVITY; }},
      {"XOFF limit beyond the buffer",
       [](PortExtension* p) {
         p->handflow.FlowReplace &= ~SERIAL_RTS_MASK;
         p->handflow.XoffLimit = LONG(kReadBufferSize) + 36;
       }},
  };
  for (const Settings& s : table) {
    SCOPED_TRACE(s.name);
    std::vector<std::string> blocks = Steps(s, false);
    std::vector<std::string> characters = Steps(s, true);
    ASSERT_EQ(blocks.size(), characters.size());
    for (size_t i = 0; i < blocks.size(); ++i)
      EXPECT_EQ(blocks[i], characters[i]) << "after step " << i + 1;
  }
}

}  // namespace
