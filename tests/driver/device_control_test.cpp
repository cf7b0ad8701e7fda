// The device-control dispatcher through the real dispatch routine on an
// open port: every control code with a good request, a short input, a short
// output, longer buffers and the values it refuses (each refusal changing
// nothing), codes nobody serves, the line settings as the device sees them,
// the handshake refusals, the comm status, the queue sizes, error abort,
// and the internal codes that kernel components send.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "control_helpers.h"
#include "open_port_fixture.h"
#include "requests/requests.h"
#include "serial/device_control.h"
#include "sim/faults.h"
#include "sim/iomgr.h"
#include "sim/pool.h"

namespace {

using namespace open_port_test;
using namespace control_test;

constexpr ULONG kReadBuffer = 65536;  // what open allocates
constexpr ULONG kTestTag = sim::MakeTag("Test");

// Everything a control code may change, as text, so that a difference
// shows which field moved.
std::string Settings(const StartedPort& p) {
  const PortExtension* port = p.port;
  const VirtualUart* uart = p.uart();
  const SERIAL_TIMEOUTS& t = port->timeouts;
  const SERIAL_CHARS& c = port->specialChars;
  const SERIAL_HANDFLOW& h = port->handflow;
  std::ostringstream s;
  s << std::hex << "baud " << port->baudRate << " lcr " << int(port->portLineControl) << " mask "
    << int(port->receiveDataMask) << " timeouts " << t.ReadIntervalTimeout << "/"
    << t.ReadTotalTimeoutMultiplier << "/" << t.ReadTotalTimeoutConstant << "/"
    << t.WriteTotalTimeoutMultiplier << "/" << t.WriteTotalTimeoutConstant << " chars "
    << int(c.EofChar) << "/" << int(c.ErrorChar) << "/" << int(c.BreakChar) << "/"
    << int(c.EventChar) << "/" << int(c.XonChar) << "/" << int(c.XoffChar) << " handflow "
    << h.ControlHandShake << "/" << h.FlowReplace << "/" << h.XonLimit << "/" << h.XoffLimit
    << " escape " << int(port->escapeChar) << " holds " << port->txHoldReasons << "/"
    << port->rxHoldReasons << " waitMask " << port->waitMask << " mcr " << int(uart->modemControl)
    << " uartLcr " << int(uart->lineControl) << " coding " << ULONG(uart->lineCoding.dteRate) << "/"
    << int(uart->lineCoding.charFormat) << "/" << int(uart->lineCoding.parityType) << "/"
    << int(uart->lineCoding.dataBits) << " txRing " << uart->txRing.size << " readBuffer "
    << port->readBufferSize << " fifo " << port->txFifoDepth << "/" << int(port->rxFifoTrigger)
    << " wake " << int(port->waitWakeEnabled) << " immediate "
    << (port->currentImmediate != nullptr) << " queued " << port->charsQueuedToWrite << " admitted "
    << port->outstandingRequests << " classRequests " << std::dec
    << p.modem->class_requests().size();
  return s.str();
}

SERIAL_HANDFLOW Handflow(ULONG control, ULONG flow, LONG xon = 1024, LONG xoff = 1024) {
  SERIAL_HANDFLOW h{};
  h.ControlHandShake = control;
  h.FlowReplace = flow;
  h.XonLimit = xon;
  h.XoffLimit = xoff;
  return h;
}

SERIAL_LINE_CONTROL LineControl(UCHAR wordLength, UCHAR parity, UCHAR stopBits) {
  SERIAL_LINE_CONTROL lc{};
  lc.WordLength = wordLength;
  lc.Parity = parity;
  lc.StopBits = stopBits;
  return lc;
}

SERIAL_TIMEOUTS Timeouts(ULONG ri, ULONG rtm, ULONG rtc, ULONG wtm = 0, ULONG wtc = 0) {
  return SERIAL_TIMEOUTS{ri, rtm, rtc, wtm, wtc};
}

SERIAL_QUEUE_SIZE QueueSize(ULONG in, ULONG out) { return SERIAL_QUEUE_SIZE{in, out}; }

Bytes Ulong(ULONG v) { return Of(v); }

class DeviceControl : public OpenPortTest {
 protected:
  // Runs `body` with the port open on a scripted modem (with a notification
  // pipe, so every class request reaches the modem).
  void WithOpenPort(const std::function<void(StartedPort&, sim::app::File&)>& body) {
    WithStartedPort(Modem(), [&](StartedPort& p) {
      std::unique_ptr<sim::app::File> file;
      ASSERT_EQ(p.Open(&file), STATUS_SUCCESS);
      SleepMs(1);  // the open's dispatch routine gives its admission back
      body(p, *file);
      file->Close();
    });
  }

  static usbsim::ScriptedModem& Scripted(StartedPort& p) {
    return *static_cast<usbsim::ScriptedModem*>(p.modem);
  }
};

// One row of the control-code table: a good request (its input is the
// row's size), the row's output size, the status the good request ends
// with, and the values the code refuses.
struct ControlCase {
  const char* name;
  ULONG code;
  Bytes input;
  ULONG output;
  NTSTATUS status;
  std::vector<Bytes> bad;
};

// Every refused request: the status, no Information, and nothing changed.
void ExpectRefused(StartedPort& p, sim::app::File& f, ULONG code, const Bytes& input, ULONG output,
                   NTSTATUS expected, const char* what) {
  std::string before = Settings(p);
  sim::app::Result r = Control(f, code, input, output);
  EXPECT_EQ(r.status, expected) << what;
  EXPECT_EQ(r.information, 0u) << what;
  EXPECT_EQ(Settings(p), before) << what;
}

void CheckRow(StartedPort& p, sim::app::File& f, const ControlCase& c) {
  SCOPED_TRACE(c.name);
  // A request completed from a DPC gives its admission back right after its
  // completion, which may have woken the test first.
  SleepMs(1);
  if (!c.input.empty()) {
    Bytes shorter(c.input.begin(), c.input.end() - 1);
    ExpectRefused(p, f, c.code, shorter, c.output, STATUS_BUFFER_TOO_SMALL, "short input");
  }
  if (c.output != 0) {
    ExpectRefused(p, f, c.code, c.input, c.output - 1, STATUS_BUFFER_TOO_SMALL, "short output");
  }
  for (const Bytes& bad : c.bad) {
    ExpectRefused(p, f, c.code, bad, c.output, STATUS_INVALID_PARAMETER, "bad value");
  }
  Bytes longer = c.input;
  if (!longer.empty()) longer.resize(longer.size() + 4, 0);
  if (c.status == STATUS_PENDING) {
    // A request that waits for something to happen on the line stays
    // pending once its dispatch routine has returned, until cancelled.
    for (const Bytes* input : {static_cast<const Bytes*>(&longer), &c.input}) {
      sim::app::RequestPtr r = f.DeviceControlAsync(
          c.code, input->empty() ? nullptr : input->data(), ULONG(input->size()), c.output);
      r->WaitDispatched();
      EXPECT_FALSE(r->done()) << "good request";
      r->Cancel();
      EXPECT_EQ(r->Wait().status, STATUS_CANCELLED) << "good request";
      EXPECT_EQ(r->result().information, 0u) << "good request";
    }
    return;
  }
  sim::app::Result r = Control(f, c.code, longer, c.output ? c.output + 4 : 0);
  EXPECT_EQ(r.status, c.status) << "longer buffers";
  EXPECT_EQ(r.information, c.output) << "longer buffers";
  r = Control(f, c.code, c.input, c.output);
  EXPECT_EQ(r.status, c.status) << "good request";
  EXPECT_EQ(r.information, c.output) << "good request";
}

TEST_F(DeviceControl, EveryCodeChecksItsBuffersAndValuesAndRefusalsChangeNothing) {
  const ControlCase rows[] = {
      {"SET_BAUD_RATE", IOCTL_SERIAL_SET_BAUD_RATE, Ulong(9600), 0, STATUS_SUCCESS, {}},
      {"SET_QUEUE_SIZE", IOCTL_SERIAL_SET_QUEUE_SIZE, Of(QueueSize(0, 0)), 0, STATUS_SUCCESS, {}},
      {"SET_LINE_CONTROL",
       IOCTL_SERIAL_SET_LINE_CONTROL,
       Of(LineControl(8, NO_PARITY, STOP_BIT_1)),
       0,
       STATUS_SUCCESS,
       {Of(LineControl(4, NO_PARITY, STOP_BIT_1)), Of(LineControl(9, NO_PARITY, STOP_BIT_1)),
        Of(LineControl(8, 5, STOP_BIT_1)), Of(LineControl(8, NO_PARITY, 3)),
        Of(LineControl(5, NO_PARITY, STOP_BITS_2)), Of(LineControl(6, NO_PARITY, STOP_BITS_1_5))}},
      {"SET_BREAK_ON", IOCTL_SERIAL_SET_BREAK_ON, {}, 0, STATUS_SUCCESS, {}},
      {"SET_BREAK_OFF", IOCTL_SERIAL_SET_BREAK_OFF, {}, 0, STATUS_SUCCESS, {}},
      {"IMMEDIATE_CHAR", IOCTL_SERIAL_IMMEDIATE_CHAR, {'x'}, 0, STATUS_SUCCESS, {}},
      {"SET_TIMEOUTS",
       IOCTL_SERIAL_SET_TIMEOUTS,
       Of(Timeouts(MAXULONG, 0, 0)),
       0,
       STATUS_SUCCESS,
       {Of(Timeouts(MAXULONG, MAXULONG, MAXULONG)),
        Of(Timeouts(MAXULONG, MAXULONG, MAXULONG, 5, 5))}},
      {"GET_TIMEOUTS", IOCTL_SERIAL_GET_TIMEOUTS, {}, sizeof(SERIAL_TIMEOUTS), STATUS_SUCCESS, {}},
      {"CLR_DTR", IOCTL_SERIAL_CLR_DTR, {}, 0, STATUS_SUCCESS, {}},
      {"SET_DTR", IOCTL_SERIAL_SET_DTR, {}, 0, STATUS_SUCCESS, {}},
      {"RESET_DEVICE", IOCTL_SERIAL_RESET_DEVICE, {}, 0, STATUS_SUCCESS, {}},
      {"CLR_RTS", IOCTL_SERIAL_CLR_RTS, {}, 0, STATUS_SUCCESS, {}},
      {"SET_RTS", IOCTL_SERIAL_SET_RTS, {}, 0, STATUS_SUCCESS, {}},
      {"SET_XOFF", IOCTL_SERIAL_SET_XOFF, {}, 0, STATUS_SUCCESS, {}},
      {"SET_XON", IOCTL_SERIAL_SET_XON, {}, 0, STATUS_SUCCESS, {}},
      {"GET_WAIT_MASK", IOCTL_SERIAL_GET_WAIT_MASK, {}, 4, STATUS_SUCCESS, {}},
      {"SET_WAIT_MASK",
       IOCTL_SERIAL_SET_WAIT_MASK,
       Ulong(0x1FFF),
       0,
       STATUS_SUCCESS,
       {Ulong(0x2000), Ulong(0x80000001)}},
      // Every event in the mask, none on the line: the wait waits.
      {"WAIT_ON_MASK", IOCTL_SERIAL_WAIT_ON_MASK, {}, 4, STATUS_PENDING, {}},
      {"PURGE", IOCTL_SERIAL_PURGE, Ulong(0x0F), 0, STATUS_SUCCESS, {Ulong(0), Ulong(0x10)}},
      {"GET_BAUD_RATE", IOCTL_SERIAL_GET_BAUD_RATE, {}, 4, STATUS_SUCCESS, {}},
      {"GET_LINE_CONTROL", IOCTL_SERIAL_GET_LINE_CONTROL, {}, 3, STATUS_SUCCESS, {}},
      {"GET_CHARS", IOCTL_SERIAL_GET_CHARS, {}, 6, STATUS_SUCCESS, {}},
      {"SET_CHARS", IOCTL_SERIAL_SET_CHARS, {0, 0, 0, 0, 0x11, 0x13}, 0, STATUS_SUCCESS, {}},
      {"GET_HANDFLOW", IOCTL_SERIAL_GET_HANDFLOW, {}, 16, STATUS_SUCCESS, {}},
      {"SET_HANDFLOW",
       IOCTL_SERIAL_SET_HANDFLOW,
       Of(Handflow(SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL)),
       0,
       STATUS_SUCCESS,
       {Of(Handflow(SERIAL_DTR_CONTROL | 0x04, SERIAL_RTS_CONTROL)),
        Of(Handflow(SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL | 0x20)),
        Of(Handflow(SERIAL_DTR_MASK, SERIAL_RTS_CONTROL)),
        Of(Handflow(SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL, -1, 1024)),
        Of(Handflow(SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL, 1024, -1)),
        Of(Handflow(SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL, kReadBuffer + 1, 1024)),
        Of(Handflow(SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL, 1024, kReadBuffer + 1))}},
      {"GET_MODEMSTATUS", IOCTL_SERIAL_GET_MODEMSTATUS, {}, 4, STATUS_SUCCESS, {}},
      {"GET_COMMSTATUS", IOCTL_SERIAL_GET_COMMSTATUS, {}, 20, STATUS_SUCCESS, {}},
      {"XOFF_COUNTER",
       IOCTL_SERIAL_XOFF_COUNTER,
       Of(SERIAL_XOFF_COUNTER{1000, 3, 0x13}),
       0,
       STATUS_SERIAL_COUNTER_TIMEOUT,  // nothing comes back within its second
       {Of(SERIAL_XOFF_COUNTER{1000, 0, 0x13}), Of(SERIAL_XOFF_COUNTER{1000, -1, 0x13})}},
      {"GET_PROPERTIES", IOCTL_SERIAL_GET_PROPERTIES, {}, 64, STATUS_SUCCESS, {}},
      {"GET_DTRRTS", IOCTL_SERIAL_GET_DTRRTS, {}, 4, STATUS_SUCCESS, {}},
      {"LSRMST_INSERT", IOCTL_SERIAL_LSRMST_INSERT, {0}, 0, STATUS_SUCCESS, {{0x11}, {0x13}}},
      {"CONFIG_SIZE", IOCTL_SERIAL_CONFIG_SIZE, {}, 4, STATUS_SUCCESS, {}},
      {"GET_STATS", IOCTL_SERIAL_GET_STATS, {}, 24, STATUS_SUCCESS, {}},
      {"CLEAR_STATS", IOCTL_SERIAL_CLEAR_STATS, {}, 0, STATUS_SUCCESS, {}},
      {"GET_MODEM_CONTROL", IOCTL_SERIAL_GET_MODEM_CONTROL, {}, 4, STATUS_SUCCESS, {}},
      {"SET_MODEM_CONTROL",
       IOCTL_SERIAL_SET_MODEM_CONTROL,
       Ulong(MCR_DTR | MCR_RTS),
       0,
       STATUS_SUCCESS,
       {}},
      {"SET_FIFO_CONTROL", IOCTL_SERIAL_SET_FIFO_CONTROL, Ulong(0x07), 0, STATUS_SUCCESS, {}},
  };
  WithOpenPort([&](StartedPort& p, sim::app::File& f) {
    ASSERT_EQ(p.port->readBufferSize, kReadBuffer);
    for (const ControlCase& row : rows) CheckRow(p, f, row);

    // Codes the table does not list, whatever their buffers.
    const ULONG unserved[] = {
        IOCTL_SERIAL_GET_COMMCONFIG,
        IOCTL_SERIAL_SET_COMMCONFIG,
        0x001B00A0,  // the next serial function number
        0x001B0003,  // a serial function 0 with METHOD_NEITHER
        0x00070000,  // a disk code
    };
    for (ULONG code : unserved) {
      SCOPED_TRACE(sim::ControlCodeName(code, false));
      ExpectRefused(p, f, code, Bytes(64, 0xAA), 64, STATUS_INVALID_PARAMETER, "unserved");
      ExpectRefused(p, f, code, {}, 0, STATUS_INVALID_PARAMETER, "unserved, no buffers");
    }
  });
}

TEST_F(DeviceControl, ClosedPortRefusesEveryCodeAndCountsNothing) {
  WithStartedPort(Modem(), [&](StartedPort& p) {
    LONG admitted = p.port->outstandingRequests;
    for (ULONG code :
         {IOCTL_SERIAL_SET_BAUD_RATE, IOCTL_SERIAL_GET_COMMSTATUS, IOCTL_SERIAL_GET_COMMCONFIG}) {
      sim::IrpRequest request;
      request.major = IRP_MJ_DEVICE_CONTROL;
      request.initial_status = STATUS_SUCCESS;
      request.fill = [&](PIO_STACK_LOCATION sp) {
        sp->Parameters.DeviceIoControl.IoControlCode = code;
      };
      EXPECT_EQ(sim::SendIrpAndWait(p.device, request).Status, STATUS_INVALID_DEVICE_REQUEST);
    }
    EXPECT_EQ(p.port->outstandingRequests, admitted);
  });
}

// The device sees the rate and the format as a SET_LINE_CODING each; the
// gets report what the device took.
TEST_F(DeviceControl, BaudRateAndLineControlReachTheDeviceAsLineCoding) {
  WithOpenPort([&](StartedPort& p, sim::app::File& f) {
    usbsim::CdcModem& modem = *p.modem;
    ASSERT_EQ(Control(f, IOCTL_SERIAL_SET_BAUD_RATE, Ulong(9600)).status, STATUS_SUCCESS);
    EXPECT_EQ(modem.line_codings().back(), (usbsim::Bytes{0x80, 0x25, 0, 0, 0, 0, 8}));
    EXPECT_EQ(modem.class_requests().back().setup.bRequest, usbsim::kSetLineCoding);

    ASSERT_EQ(
        Control(f, IOCTL_SERIAL_SET_LINE_CONTROL, Of(LineControl(7, EVEN_PARITY, STOP_BITS_2)))
            .status,
        STATUS_SUCCESS);
    EXPECT_EQ(modem.line_codings().back(),
              (usbsim::Bytes{0x80, 0x25, 0, 0, CDC_STOP_BITS_2, CDC_PARITY_EVEN, 7}));
    EXPECT_EQ(p.port->portLineControl, 0x1E);
    EXPECT_EQ(p.port->receiveDataMask, 0x7F);

    sim::app::Result rate = Control(f, IOCTL_SERIAL_GET_BAUD_RATE, {}, 4);
    EXPECT_EQ(As<ULONG>(rate), 9600u);
    SERIAL_LINE_CONTROL lc =
        As<SERIAL_LINE_CONTROL>(Control(f, IOCTL_SERIAL_GET_LINE_CONTROL, {}, 3));
    EXPECT_EQ(lc.WordLength, 7);
    EXPECT_EQ(lc.Parity, EVEN_PARITY);
    EXPECT_EQ(lc.StopBits, STOP_BITS_2);

    // 8 data bits, even parity, 2 stop bits; then 5 data bits with 1.5.
    ASSERT_EQ(
        Control(f, IOCTL_SERIAL_SET_LINE_CONTROL, Of(LineControl(8, EVEN_PARITY, STOP_BITS_2)))
            .status,
        STATUS_SUCCESS);
    EXPECT_EQ(p.port->portLineControl, 0x1F);
    EXPECT_EQ(p.port->receiveDataMask, 0xFF);
    ASSERT_EQ(
        Control(f, IOCTL_SERIAL_SET_LINE_CONTROL, Of(LineControl(5, MARK_PARITY, STOP_BITS_1_5)))
            .status,
        STATUS_SUCCESS);
    EXPECT_EQ(modem.line_codings().back(),
              (usbsim::Bytes{0x80, 0x25, 0, 0, CDC_STOP_BITS_1_5, CDC_PARITY_MARK, 5}));
    lc = As<SERIAL_LINE_CONTROL>(Control(f, IOCTL_SERIAL_GET_LINE_CONTROL, {}, 3));
    EXPECT_EQ(lc.WordLength, 5);
    EXPECT_EQ(lc.Parity, MARK_PARITY);
    EXPECT_EQ(lc.StopBits, STOP_BITS_1_5);

    // The same format again sends nothing.
    size_t sent = modem.class_requests().size();
    ASSERT_EQ(
        Control(f, IOCTL_SERIAL_SET_LINE_CONTROL, Of(LineControl(5, MARK_PARITY, STOP_BITS_1_5)))
            .status,
        STATUS_SUCCESS);
    EXPECT_EQ(modem.class_requests().size(), sent);
  });
}

// DTR and RTS by hand are refused while a handshake mode drives them, and
// reach the device otherwise.
TEST_F(DeviceControl, ControlLinesByHandOnlyWhenNoHandshakeDrivesThem) {
  struct Case {
    ULONG control, flow;
    bool dtrByHand, rtsByHand;
  };
  const Case cases[] = {
      {SERIAL_DTR_HANDSHAKE, SERIAL_RTS_CONTROL, false, true},
      {SERIAL_DTR_CONTROL, SERIAL_RTS_HANDSHAKE, true, false},
      {SERIAL_DTR_CONTROL, SERIAL_TRANSMIT_TOGGLE, true, false},
      {0, 0, true, true},
      {SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL, true, true},
  };
  WithOpenPort([&](StartedPort& p, sim::app::File& f) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << std::hex << c.control << "/" << c.flow);
      ASSERT_EQ(Control(f, IOCTL_SERIAL_SET_HANDFLOW, Of(Handflow(c.control, c.flow))).status,
                STATUS_SUCCESS);
      const NTSTATUS dtr = c.dtrByHand ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
      const NTSTATUS rts = c.rtsByHand ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
      EXPECT_EQ(Control(f, IOCTL_SERIAL_CLR_DTR).status, dtr);
      EXPECT_EQ(Control(f, IOCTL_SERIAL_CLR_RTS).status, rts);
      if (c.dtrByHand) {
        EXPECT_EQ(p.modem->control_lines() & usbsim::kDtr, 0);
      }
      if (c.rtsByHand) {
        EXPECT_EQ(p.modem->control_lines() & usbsim::kRts, 0);
      }
      EXPECT_EQ(Control(f, IOCTL_SERIAL_SET_DTR).status, dtr);
      EXPECT_EQ(Control(f, IOCTL_SERIAL_SET_RTS).status, rts);
      if (c.dtrByHand) {
        EXPECT_NE(p.modem->control_lines() & usbsim::kDtr, 0);
      }
      if (c.rtsByHand) {
        EXPECT_NE(p.modem->control_lines() & usbsim::kRts, 0);
      }
      ULONG lines = As<ULONG>(Control(f, IOCTL_SERIAL_GET_DTRRTS, {}, 4));
      EXPECT_EQ(lines, ULONG(p.uart()->modemControl & (SERIAL_DTR_STATE | SERIAL_RTS_STATE)));
    }
  });
}

// Line-status insertion and error-character replacement exclude each
// other, and the escape character may not be a flow character.
TEST_F(DeviceControl, EscapeCharacterExcludesErrorCharacterAndFlowCharacters) {
  WithOpenPort([&](StartedPort& p, sim::app::File& f) {
    const Bytes errorChar =
        Of(Handflow(SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL | SERIAL_ERROR_CHAR));
    ASSERT_EQ(Control(f, IOCTL_SERIAL_LSRMST_INSERT, {0xFF}).status, STATUS_SUCCESS);
    EXPECT_EQ(p.port->escapeChar, 0xFF);
    EXPECT_EQ(Control(f, IOCTL_SERIAL_SET_HANDFLOW, errorChar).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Control(f, IOCTL_SERIAL_SET_CHARS, {0, 0, 0, 0, 0xFF, 0x13}).status,
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Control(f, IOCTL_SERIAL_SET_CHARS, {0, 0, 0, 0, 0x11, 0xFF}).status,
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(p.port->specialChars.XonChar, 0x11);

    ASSERT_EQ(Control(f, IOCTL_SERIAL_LSRMST_INSERT, {0}).status, STATUS_SUCCESS);
    ASSERT_EQ(Control(f, IOCTL_SERIAL_SET_HANDFLOW, errorChar).status, STATUS_SUCCESS);
    EXPECT_EQ(Control(f, IOCTL_SERIAL_LSRMST_INSERT, {0xFE}).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Control(f, IOCTL_SERIAL_LSRMST_INSERT, {0}).status, STATUS_SUCCESS);
    EXPECT_EQ(p.port->escapeChar, 0);
  });
}

TEST_F(DeviceControl, PropertiesDescribeThePort) {
  WithOpenPort([&](StartedPort&, sim::app::File& f) {
    sim::app::Result r = Control(f, IOCTL_SERIAL_GET_PROPERTIES, {}, 64);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    SERIAL_COMMPROP prop = As<SERIAL_COMMPROP>(r);
    EXPECT_EQ(prop.PacketLength, 64);
    EXPECT_EQ(prop.PacketVersion, 2);
    EXPECT_EQ(prop.ServiceMask, ULONG(SERIAL_SP_SERIALCOMM));
    EXPECT_EQ(prop.MaxTxQueue, 0u);
    EXPECT_EQ(prop.MaxRxQueue, 0u);
    EXPECT_EQ(prop.MaxBaud, ULONG(SERIAL_BAUD_USER));
    EXPECT_EQ(prop.ProvSubType, ULONG(SERIAL_SP_RS232));
    EXPECT_EQ(prop.ProvCapabilities, 0xFFu);
    EXPECT_EQ(prop.SettableParams, 0x7Fu);
    EXPECT_EQ(prop.SettableBaud, 0x46B70u);
    EXPECT_EQ(prop.SettableData, 0x000F);
    EXPECT_EQ(prop.SettableStopParity, 0x1F07);
    EXPECT_EQ(prop.CurrentTxQueue, 0u);
    EXPECT_EQ(prop.CurrentRxQueue, kReadBuffer);
    EXPECT_EQ(prop.ProvSpec1, 0u);
    EXPECT_EQ(prop.ProvSpec2, 0u);
  });
}

// Errors are read once; holds and queue fill are reported as they are.
TEST_F(DeviceControl, CommStatusReportsErrorsOnceAndTheHoldsAndQueues) {
  WithOpenPort([&](StartedPort& p, sim::app::File& f) {
    auto status = [&] {
      sim::app::Result r = Control(f, IOCTL_SERIAL_GET_COMMSTATUS, {}, 20);
      EXPECT_EQ(r.status, STATUS_SUCCESS);
      EXPECT_EQ(r.information, 20u);
      return As<SERIAL_STATUS>(r);
    };
    usbsim::ScriptedModem& modem = Scripted(p);
    modem.PushSerialState(usbsim::kFraming);
    SleepMs(50);
    EXPECT_EQ(status().Errors, ULONG(SERIAL_ERROR_FRAMING));
    EXPECT_EQ(status().Errors, 0u);

    SleepMs(100);  // the receive loop runs from 100 ms after the open
    modem.Push("hello");
    SleepMs(50);
    EXPECT_EQ(status().AmountInInQueue, 5u);

    // A write held by XOFF counts whole; XON lets it go.
    ASSERT_EQ(Control(f, IOCTL_SERIAL_SET_XOFF).status, STATUS_SUCCESS);
    ASSERT_EQ(Control(f, IOCTL_SERIAL_SET_BREAK_ON).status, STATUS_SUCCESS);
    const std::string data(100, 'w');
    auto write = f.WriteAsync(data.data(), ULONG(data.size()));
    SleepMs(10);
    SERIAL_STATUS held = status();
    EXPECT_EQ(held.HoldReasons, ULONG(SERIAL_TX_WAITING_FOR_XON | SERIAL_TX_WAITING_ON_BREAK));
    EXPECT_EQ(held.AmountInOutQueue, 100u);
    EXPECT_FALSE(write->done());
    ASSERT_EQ(Control(f, IOCTL_SERIAL_SET_BREAK_OFF).status, STATUS_SUCCESS);
    ASSERT_EQ(Control(f, IOCTL_SERIAL_SET_XON).status, STATUS_SUCCESS);
    EXPECT_EQ(write->Wait().status, STATUS_SUCCESS);
    SERIAL_STATUS after = status();
    EXPECT_EQ(after.HoldReasons, 0u);
    EXPECT_EQ(after.AmountInOutQueue, 0u);
    SleepMs(50);
    EXPECT_EQ(modem.received_text(), data);
  });
}

// The modem-status register as the device's notifications set it, and the
// counters of what went out, cleared on request.
TEST_F(DeviceControl, ModemStatusAndStatistics) {
  WithOpenPort([&](StartedPort& p, sim::app::File& f) {
    Scripted(p).PushSerialState(usbsim::kRxCarrier | usbsim::kTxCarrier);
    SleepMs(50);
    ULONG msr = As<ULONG>(Control(f, IOCTL_SERIAL_GET_MODEMSTATUS, {}, 4));
    EXPECT_EQ(msr & 0xF0, ULONG(SERIAL_CTS_STATE | SERIAL_DSR_STATE | SERIAL_DCD_STATE));
    ULONG again = As<ULONG>(Control(f, IOCTL_SERIAL_GET_MODEMSTATUS, {}, 4));
    EXPECT_EQ(again, msr & 0xF0);  // the change bits were read with the first

    ASSERT_EQ(f.Write("12345").status, STATUS_SUCCESS);
    SleepMs(10);
    SERIALPERF_STATS stats = As<SERIALPERF_STATS>(Control(f, IOCTL_SERIAL_GET_STATS, {}, 24));
    EXPECT_EQ(stats.TransmittedCount, 5u);
    ASSERT_EQ(Control(f, IOCTL_SERIAL_CLEAR_STATS).status, STATUS_SUCCESS);
    stats = As<SERIALPERF_STATS>(Control(f, IOCTL_SERIAL_GET_STATS, {}, 24));
    EXPECT_EQ(stats.TransmittedCount, 0u);
  });
}

// A rate of 0 is kept and sent as it is; in transmit-toggle mode the RTS
// drop timer counts it as the lowest rate instead of dividing by it.
TEST_F(DeviceControl, RateOfZeroInTransmitToggleMode) {
  WithOpenPort([&](StartedPort& p, sim::app::File& f) {
    ASSERT_EQ(Control(f, IOCTL_SERIAL_SET_BAUD_RATE, Ulong(0)).status, STATUS_SUCCESS);
    EXPECT_EQ(As<ULONG>(Control(f, IOCTL_SERIAL_GET_BAUD_RATE, {}, 4)), 0u);
    ASSERT_EQ(Control(f, IOCTL_SERIAL_SET_HANDFLOW,
                      Of(Handflow(SERIAL_DTR_CONTROL, SERIAL_TRANSMIT_TOGGLE)))
                  .status,
              STATUS_SUCCESS);
    EXPECT_EQ(f.Write("toggle").status, STATUS_SUCCESS);
    SleepMs(50);  // character times at 300 baud are 33 ms
    EXPECT_EQ(Scripted(p).received_text(), "toggle");
    EXPECT_EQ(p.modem->control_lines() & usbsim::kRts, 0) << "RTS did not drop after the write";
  });
}

// With SERIAL_ERROR_ABORT and an error recorded, everything but the comm
// status is refused until the errors are read.
TEST_F(DeviceControl, ErrorAbortRefusesAllButTheCommStatus) {
  WithOpenPort([&](StartedPort& p, sim::app::File& f) {
    ASSERT_EQ(Control(f, IOCTL_SERIAL_SET_HANDFLOW,
                      Of(Handflow(SERIAL_DTR_CONTROL | SERIAL_ERROR_ABORT, SERIAL_RTS_CONTROL)))
                  .status,
              STATUS_SUCCESS);
    Scripted(p).PushSerialState(usbsim::kParity);
    SleepMs(50);
    EXPECT_EQ(Control(f, IOCTL_SERIAL_GET_BAUD_RATE, {}, 4).status, STATUS_CANCELLED);
    ULONG buffer = 0;
    EXPECT_EQ(SendInternal(p.device, IOCTL_SERIAL_INTERNAL_CANCEL_WAIT_WAKE, &buffer, 0, 0).Status,
              STATUS_CANCELLED);
    sim::app::Result r = Control(f, IOCTL_SERIAL_GET_COMMSTATUS, {}, 20);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(As<SERIAL_STATUS>(r).Errors, ULONG(SERIAL_ERROR_PARITY));
    EXPECT_EQ(Control(f, IOCTL_SERIAL_GET_BAUD_RATE, {}, 4).status, STATUS_SUCCESS);
  });
}

// ---------------------------------------------------------------------------
// Queue sizes.

TEST_F(DeviceControl, TransmitRingTakesNewStorageOnlyWhileEmpty) {
  WithOpenPort([&](StartedPort& p, sim::app::File& f) {
    usbsim::ScriptedModem& modem = Scripted(p);
    auto resize = [&](ULONG out) {
      EXPECT_EQ(Control(f, IOCTL_SERIAL_SET_QUEUE_SIZE, Of(QueueSize(4096, out))).status,
                STATUS_SUCCESS);
      return p.uart()->txRing.size;
    };
    EXPECT_EQ(resize(100), TX_RING_MIN_SIZE);  // raised to the least size
    EXPECT_EQ(resize(0), TX_RING_MIN_SIZE);    // 0 asks for nothing
    EXPECT_EQ(resize(8192), 8192u);
    EXPECT_EQ(p.port->readBufferSize, kReadBuffer);  // InSize not above it

    // The device stops taking data: what the transmit thread has not sent
    // stays in the ring, which then keeps its storage.
    modem.SetAcceptingOut(false);
    std::string data(3000, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = char('a' + i % 23);
    EXPECT_EQ(f.Write(data).status, STATUS_SUCCESS);
    ASSERT_NE(p.TxQueued(), 0u);
    EXPECT_EQ(resize(4096), 8192u);
    modem.SetAcceptingOut(true);
    SleepMs(100);
    EXPECT_EQ(p.TxQueued(), 0u);
    EXPECT_EQ(modem.received_text(), data);
    EXPECT_EQ(resize(4096), 4096u);
    EXPECT_EQ(sim::CurrentPool().quota_charged_bytes(), 4096u);
  });
}

TEST_F(DeviceControl, LargerReadBufferKeepsTheBufferedCharactersInOrder) {
  WithOpenPort([&](StartedPort& p, sim::app::File& f) {
    SleepMs(100);  // the receive loop runs from 100 ms after the open
    Scripted(p).Push("hello, world");
    SleepMs(50);
    ASSERT_EQ(p.port->readBufferCount, 12u);
    ASSERT_EQ(Control(f, IOCTL_SERIAL_SET_QUEUE_SIZE, Of(QueueSize(131072, 0))).status,
              STATUS_SUCCESS);
    EXPECT_EQ(p.port->readBufferSize, 131072u);
    EXPECT_EQ(p.port->handflow.XonLimit, 65536);
    EXPECT_EQ(p.port->handflow.XoffLimit, 16384);
    EXPECT_EQ(p.port->readBufferHighMark, 131072u / 16 + 3 * (131072u / 4));
    EXPECT_EQ(As<SERIAL_COMMPROP>(Control(f, IOCTL_SERIAL_GET_PROPERTIES, {}, 64)).CurrentRxQueue,
              131072u);
    // The same size or a smaller one changes nothing.
    ASSERT_EQ(Control(f, IOCTL_SERIAL_SET_QUEUE_SIZE, Of(QueueSize(4096, 0))).status,
              STATUS_SUCCESS);
    EXPECT_EQ(p.port->readBufferSize, 131072u);
    ASSERT_EQ(Control(f, IOCTL_SERIAL_SET_TIMEOUTS, Of(Timeouts(MAXULONG, 0, 0))).status,
              STATUS_SUCCESS);
    sim::app::Result r = f.Read(64);
    EXPECT_EQ(std::string(r.data.begin(), r.data.end()), "hello, world");
  });
}

// Sizes no pool can give, and the quota allocation failing: the request
// fails, nothing changes, nothing raises.
TEST_F(DeviceControl, QueueSizeThatCannotBeHadFailsAndChangesNothing) {
  WithOpenPort([&](StartedPort& p, sim::app::File& f) {
    const SERIAL_QUEUE_SIZE sizes[] = {
        QueueSize(0x40000000, 8192),  // a gigabyte of read buffer, a transmit ring that fits
        QueueSize(MAXULONG, MAXULONG),
        QueueSize(8192, MAXULONG),
    };
    for (const SERIAL_QUEUE_SIZE& s : sizes) {
      SCOPED_TRACE(testing::Message() << s.InSize << "/" << s.OutSize);
      ExpectRefused(p, f, IOCTL_SERIAL_SET_QUEUE_SIZE, Of(s), 0, STATUS_INSUFFICIENT_RESOURCES,
                    "too large");
    }
    sim::FaultOptions faults;
    faults.rules.push_back({"pool.ExAllocatePoolWithQuotaTag", "COMX"});
    sim::CurrentFaults().Configure(faults);
    ExpectRefused(p, f, IOCTL_SERIAL_SET_QUEUE_SIZE, Of(QueueSize(131072, 0)), 0,
                  STATUS_INSUFFICIENT_RESOURCES, "quota allocation failed");
    sim::CurrentFaults().Configure({});
    EXPECT_EQ(sim::CurrentPool().quota_charged_bytes(), 0u);
  });
}

// An enlargement queued behind a waiting read: cancelled, it frees its
// buffer; served after the read, it attaches it.
TEST_F(DeviceControl, QueuedEnlargementIsFreedWhenCancelledAndAttachedWhenServed) {
  WithOpenPort([&](StartedPort& p, sim::app::File& f) {
    SleepMs(100);
    const Bytes larger = Of(QueueSize(131072, 0));
    auto read = f.ReadAsync(4);  // no time-outs: waits for all four
    SleepMs(1);
    auto cancelled =
        f.DeviceControlAsync(IOCTL_SERIAL_SET_QUEUE_SIZE, larger.data(), ULONG(larger.size()), 0);
    SleepMs(1);
    EXPECT_FALSE(cancelled->done());
    EXPECT_EQ(sim::CurrentPool().quota_charged_bytes(), 131072u);
    cancelled->Cancel();
    EXPECT_EQ(cancelled->Wait().status, STATUS_CANCELLED);
    EXPECT_EQ(sim::CurrentPool().quota_charged_bytes(), 0u);

    auto served =
        f.DeviceControlAsync(IOCTL_SERIAL_SET_QUEUE_SIZE, larger.data(), ULONG(larger.size()), 0);
    SleepMs(1);
    EXPECT_FALSE(served->done());
    Scripted(p).Push("abcdef");
    EXPECT_EQ(read->Wait().status, STATUS_SUCCESS);
    EXPECT_EQ(served->Wait().status, STATUS_SUCCESS);
    EXPECT_EQ(p.port->readBufferSize, 131072u);
    SleepMs(10);
    EXPECT_EQ(p.port->readBufferCount, 2u);  // "ef" moved to the new buffer

    // One more left queued when the file is closed: cleanup frees it.
    auto held = f.ReadAsync(4);
    SleepMs(1);
    const Bytes largest = Of(QueueSize(262144, 0));
    auto left =
        f.DeviceControlAsync(IOCTL_SERIAL_SET_QUEUE_SIZE, largest.data(), ULONG(largest.size()), 0);
    SleepMs(1);
    EXPECT_EQ(f.Cleanup(), STATUS_SUCCESS);
    EXPECT_EQ(left->Wait().status, STATUS_CANCELLED);
    EXPECT_EQ(held->Wait().status, STATUS_CANCELLED);
  });
}

// Writes keep flowing while the transmit ring is resized again and again:
// every byte reaches the device once, in order.
TEST_F(DeviceControl, TransmitRingResizeLosesNoByteWhileWritesFlow) {
  ForEachSeed(200, [&] {
    InStartedPort(Modem(), [&](StartedPort& p) {
      std::unique_ptr<sim::app::File> file;
      ASSERT_EQ(p.Open(&file), STATUS_SUCCESS);
      // Each write is sent with a resize beside it, on a fiber of its own,
      // and completes before the next is sent (their order is the test's),
      // once the ring has run empty.
      std::string sent;
      std::vector<sim::app::RequestPtr> resizes;
      const ULONG outSizes[] = {768, 4096, 1500, 8192};
      for (int i = 0; i < 16; ++i) {
        std::string chunk(200 + 37 * i, char('A' + i));
        sent += chunk;
        auto write = file->WriteAsync(chunk.data(), ULONG(chunk.size()));
        Bytes resize = Of(QueueSize(0, outSizes[i % 4]));
        resizes.push_back(file->DeviceControlAsync(IOCTL_SERIAL_SET_QUEUE_SIZE, resize.data(),
                                                   ULONG(resize.size()), 0));
        EXPECT_EQ(write->Wait().status, STATUS_SUCCESS);
        SleepMs(4);  // the transmit thread empties the ring meanwhile
      }
      for (auto& r : resizes) EXPECT_EQ(r->Wait().status, STATUS_SUCCESS);
      SleepMs(100);
      EXPECT_EQ(Scripted(p).received_text(), sent);
      file->Close();
    });
  });
}

// ---------------------------------------------------------------------------
// Internal codes.

// The internal save and restore: the saved settings come back whole, and a
// buffer shorter than the record is refused without a byte read or written.
TEST_F(DeviceControl, BasicSettingsSaveReduceAndRestoreWithTheirBuffersChecked) {
  WithOpenPort([&](StartedPort& p, sim::app::File& f) {
    const SERIAL_HANDFLOW handflow =
        Handflow(SERIAL_DTR_CONTROL | SERIAL_CTS_HANDSHAKE, SERIAL_RTS_CONTROL, 2048, 4096);
    const SERIAL_TIMEOUTS timeouts = Timeouts(10, 20, 30, 40, 50);
    ASSERT_EQ(Control(f, IOCTL_SERIAL_SET_HANDFLOW, Of(handflow)).status, STATUS_SUCCESS);
    ASSERT_EQ(Control(f, IOCTL_SERIAL_SET_TIMEOUTS, Of(timeouts)).status, STATUS_SUCCESS);
    const UCHAR trigger = p.port->rxFifoTrigger;
    const ULONG depth = p.port->txFifoDepth;

    const ULONG size = sizeof(SERIAL_BASIC_SETTINGS);
    auto* buffer =
        static_cast<PSERIAL_BASIC_SETTINGS>(ExAllocatePoolWithTag(NonPagedPool, size, kTestTag));
    auto* small = ExAllocatePoolWithTag(NonPagedPool, size - 1, kTestTag);
    std::memset(small, 0x5A, size - 1);
    std::string before = Settings(p);
    EXPECT_EQ(
        SendInternal(p.device, IOCTL_SERIAL_INTERNAL_BASIC_SETTINGS, small, 0, size - 1).Status,
        STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(
        SendInternal(p.device, IOCTL_SERIAL_INTERNAL_RESTORE_SETTINGS, small, size - 1, 0).Status,
        STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(SendInternal(p.device, IOCTL_SERIAL_INTERNAL_BASIC_SETTINGS, nullptr, 0, 0).Status,
              STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(Settings(p), before);
    ExFreePoolWithTag(small, kTestTag);  // the guard bytes are checked here

    IO_STATUS_BLOCK saved =
        SendInternal(p.device, IOCTL_SERIAL_INTERNAL_BASIC_SETTINGS, buffer, 0, size);
    EXPECT_EQ(saved.Status, STATUS_SUCCESS);
    EXPECT_EQ(saved.Information, size);
    EXPECT_EQ(std::memcmp(&buffer->HandFlow, &handflow, sizeof(handflow)), 0);
    EXPECT_EQ(std::memcmp(&buffer->Timeouts, &timeouts, sizeof(timeouts)), 0);
    EXPECT_EQ(buffer->RxFifo, trigger);
    EXPECT_EQ(buffer->TxFifo, depth);
    // Reduced: no handshake, no time-outs, DTR and RTS low.
    EXPECT_EQ(p.port->handflow.ControlHandShake, 0u);
    EXPECT_EQ(p.port->handflow.FlowReplace, 0u);
    EXPECT_EQ(p.port->timeouts.ReadTotalTimeoutConstant, 0u);
    EXPECT_EQ(p.port->txFifoDepth, 1u);
    EXPECT_EQ(p.port->rxFifoTrigger, 0);
    EXPECT_EQ(p.modem->control_lines() & (usbsim::kDtr | usbsim::kRts), 0);

    EXPECT_EQ(
        SendInternal(p.device, IOCTL_SERIAL_INTERNAL_RESTORE_SETTINGS, buffer, size, 0).Status,
        STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(&p.port->handflow, &handflow, sizeof(handflow)), 0);
    EXPECT_EQ(std::memcmp(&p.port->timeouts, &timeouts, sizeof(timeouts)), 0);
    EXPECT_EQ(p.port->rxFifoTrigger, trigger);
    EXPECT_EQ(p.port->txFifoDepth, depth);
    EXPECT_EQ(p.modem->control_lines() & (usbsim::kDtr | usbsim::kRts),
              usbsim::kDtr | usbsim::kRts);
    ExFreePoolWithTag(buffer, kTestTag);
  });
}

TEST_F(DeviceControl, WaitWakeIsEnabledOnlyWhenASleepingStateCanWake) {
  WithStartedPort(Modem(), [&](StartedPort& p) {
    PortExtension* port = p.port;
    auto send = [&](ULONG code) { return SendInternal(p.device, code, nullptr, 0, 0).Status; };
    // As the capabilities of a device that wakes from D2 in S1 to S3 say.
    port->deviceWake = PowerDeviceD2;
    for (int s = PowerSystemSleeping1; s <= PowerSystemShutdown; ++s)
      port->systemToDevice[s] = PowerDeviceD3;
    EXPECT_EQ(send(IOCTL_SERIAL_INTERNAL_DO_WAIT_WAKE), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(port->waitWakeEnabled, 0);
    port->systemToDevice[PowerSystemSleeping3] = PowerDeviceD2;
    EXPECT_EQ(send(IOCTL_SERIAL_INTERNAL_DO_WAIT_WAKE), STATUS_SUCCESS);
    EXPECT_EQ(port->waitWakeEnabled, 1);
    EXPECT_EQ(send(IOCTL_SERIAL_INTERNAL_CANCEL_WAIT_WAKE), STATUS_SUCCESS);
    EXPECT_EQ(port->waitWakeEnabled, 0);
  });
}

// An internal request that is not the port's goes to the bus driver.
TEST_F(DeviceControl, OtherInternalRequestsGoToTheBusDriver) {
  WithStartedPort(Modem(), [&](StartedPort& p) {
    LONG admitted = p.port->outstandingRequests;
    ULONG portStatus = 0;
    PIRP irp = IoAllocateIrp(p.device->StackSize, FALSE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.Others.Argument1 = &portStatus;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_GET_PORT_STATUS;
    IO_STATUS_BLOCK result = SendAndWait(p.device, irp);
    IoFreeIrp(irp);
    EXPECT_EQ(result.Status, STATUS_SUCCESS);
    EXPECT_EQ(portStatus, ULONG(USBD_PORT_ENABLED | USBD_PORT_CONNECTED));
    EXPECT_EQ(p.port->outstandingRequests, admitted);
  });
}

}  // namespace
