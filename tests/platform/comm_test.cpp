// The Win32 comm layer: the control codes and buffers each call sends, the
// DCB both ways, mode strings, the Win32 errors, the overlapped wait and the
// restore after a failed SetCommState, against a toy serial port.
#include "sim/comm.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/sim_test.h"
#include "toy_serial.h"

namespace {

using namespace sim::win32;
using toy::Bytes;
using toy::SerialCall;

// The toy port, opened as COM7.
struct Port {
  // Declared before the file, so the port outlives the file opened on it.
  toy::SerialPort dev;
  std::unique_ptr<sim::app::File> file;

  Port() {
    // The device has to exist before the open below can find it by name.
    dev.Create();
    EXPECT_EQ(sim::app::File::Open("\\\\.\\COM7", &file), STATUS_SUCCESS);
  }
  // Lends the pointer without giving up ownership. It stays non-null after Close, which lets tests
  // pass a closed handle.
  sim::app::File* handle() const { return file.get(); }
};

class CommTest : public SimTest {
 protected:
  // Runs `body` in a fresh world with a fresh port, closed afterwards.
  void WithPort(const std::function<void(Port&)>& body) {
    // An ASSERT that fails in the body returns from the body alone, so the port is still closed
    // here. The reset afterwards lets a test call WithPort in a loop, with no state carried from
    // one case to the next.
    Run([&] {
      Port p;
      body(p);
      EXPECT_EQ(p.file->Close(), STATUS_SUCCESS);
    });
    ResetWorld();
  }
};

// These three build entries of the port's call log: the code, the input bytes and the room for
// output. A set has input and no output, a get the reverse, and a bare call neither.
SerialCall In(ULONG code, std::vector<uint8_t> input) { return {code, std::move(input), 0}; }
SerialCall Out(ULONG code, ULONG length) { return {code, {}, length}; }
SerialCall Bare(ULONG code) { return {code, {}, 0}; }

// The left operand is taken by value and extended, so the shared lists that the cases are built
// from stay unchanged.
std::vector<SerialCall> operator+(std::vector<SerialCall> a, const std::vector<SerialCall>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// What GetCommState and SetCommState read first.
std::vector<SerialCall> Gets() {
  // The order matters, because logs are compared entry by entry. The lengths are the sizes of the
  // four structures; a test that makes the third get fail expects just the first three entries.
  return {Out(IOCTL_SERIAL_GET_BAUD_RATE, 4), Out(IOCTL_SERIAL_GET_LINE_CONTROL, 3),
          Out(IOCTL_SERIAL_GET_CHARS, 6), Out(IOCTL_SERIAL_GET_HANDFLOW, 16)};
}

// A DCB that asks for 9600 8N1, DTR on, RTS/CTS flow control, and keeps the
// toy port's characters and limits.
DCB Dcb9600RtsCts() {
  // Starts from zeros, so the flags not named below, XON/XOFF and DSR flow control among them, are
  // off and the reserved fields are zero.
  DCB d{};
  d.DCBlength = sizeof d;
  d.BaudRate = CBR_9600;
  d.fBinary = TRUE;
  d.fOutxCtsFlow = TRUE;
  d.fDtrControl = DTR_CONTROL_ENABLE;
  d.fRtsControl = RTS_CONTROL_HANDSHAKE;
  d.XonLim = 2048;
  d.XoffLim = 512;
  d.ByteSize = 8;
  d.Parity = NOPARITY;
  d.StopBits = ONESTOPBIT;
  d.XonChar = 0x11;
  d.XoffChar = 0x13;
  d.EofChar = 0x1A;
  return d;
}

std::string Describe(const DCB& d) {
  // Comparing these texts instead of raw bytes makes a mismatch show which field differs. Reserved
  // fields are not printed, which is why some tests add a memcmp. A parity from 0 to 4 picks a
  // letter of "NOEMS"; a larger one gives '?', so a bad value cannot index past the string.
  return sim::Format(
      "baud %u %u%c%u bin %u par %u cts %u dsr %u dtr %u dsrs %u txc %u outx %u inx %u errc %u "
      "null %u rts %u abort %u xonlim %u xofflim %u chars %02x %02x %02x %02x %02x",
      d.BaudRate, d.ByteSize, "NOEMS?"[d.Parity < 5 ? d.Parity : 5], d.StopBits, d.fBinary,
      d.fParity, d.fOutxCtsFlow, d.fOutxDsrFlow, d.fDtrControl, d.fDsrSensitivity,
      d.fTXContinueOnXoff, d.fOutX, d.fInX, d.fErrorChar, d.fNull, d.fRtsControl, d.fAbortOnError,
      d.XonLim, d.XoffLim, BYTE(d.XonChar), BYTE(d.XoffChar), BYTE(d.ErrorChar), BYTE(d.EofChar),
      BYTE(d.EvtChar));
}

// ---------------------------------------------------------------------------
// What each call sends.

TEST_F(CommTest, EachCallSendsTheCodesAndBuffersWindowsSends) {
  struct Case {
    const char* what;
    std::function<BOOL(Port&)> call;
    std::vector<SerialCall> sent;
  };
  // CTS output flow control stays on from the base DCB, so the handflow expected for this case
  // still has SERIAL_CTS_HANDSHAKE although both lines are off.
  DCB lines_off = Dcb9600RtsCts();
  lines_off.fDtrControl = DTR_CONTROL_DISABLE;
  lines_off.fRtsControl = RTS_CONTROL_DISABLE;
  // Turning CTS flow off as well leaves DTR handshake as the one bit expected in the first
  // handflow word.
  DCB rts_on_dtr_handshake = Dcb9600RtsCts();
  rts_on_dtr_handshake.fRtsControl = RTS_CONTROL_ENABLE;
  rts_on_dtr_handshake.fDtrControl = DTR_CONTROL_HANDSHAKE;
  rts_on_dtr_handshake.fOutxCtsFlow = FALSE;
  // Kept apart from the line and character sets below, because the RTS and DTR calls come between
  // them.
  const std::vector<SerialCall> set_9600_8n1 = {
      In(IOCTL_SERIAL_SET_BAUD_RATE, Bytes(SERIAL_BAUD_RATE{9600}))};
  const std::vector<SerialCall> line_chars = {
      In(IOCTL_SERIAL_SET_LINE_CONTROL, Bytes(SERIAL_LINE_CONTROL{STOP_BIT_1, NO_PARITY, 8})),
      // BreakChar (0x7F) is the port's: a DCB has none.
      In(IOCTL_SERIAL_SET_CHARS, Bytes(SERIAL_CHARS{0x1A, 0, 0x7F, 0, 0x11, 0x13}))};
  // In order: read interval, read multiplier, read constant, write multiplier, write constant. The
  // values must arrive in the same order in SERIAL_TIMEOUTS.
  COMMTIMEOUTS timeouts{MAXULONG, MAXULONG, 100, 2, 500};
  // static lets the lambda below use it without a capture, and the alignment is needed because the
  // bytes are then accessed as a COMMPROP.
  alignas(COMMPROP) static uint8_t big_prop[128];

  // The masks are written out as numbers: EV_RXCHAR 0x001, EV_CTS 0x008 and EV_RING 0x100 make
  // 0x109, while PURGE_TXABORT 0x01 and PURGE_RXCLEAR 0x08 make 0x09.
  const Case cases[] = {
      {"SetupComm", [](Port& p) { return SetupComm(p.handle(), 8192, 1024); },
       {In(IOCTL_SERIAL_SET_QUEUE_SIZE, Bytes(SERIAL_QUEUE_SIZE{8192, 1024}))}},
      {"GetCommState",
       [](Port& p) {
         DCB d{};
         return GetCommState(p.handle(), &d);
       },
       Gets()},
      {"SetCommState 9600 8N1 RTS/CTS: RTS is the driver's, DTR is set",
       [](Port& p) {
         // RTS under handshake gets neither a set nor a clear call. DTR_CONTROL_ENABLE gives the
         // single SET_DTR, sent after the rate and before the line control.
         DCB d = Dcb9600RtsCts();
         return SetCommState(p.handle(), &d);
       },
       Gets() + set_9600_8n1 + std::vector<SerialCall>{Bare(IOCTL_SERIAL_SET_DTR)} + line_chars +
           std::vector<SerialCall>{In(IOCTL_SERIAL_SET_HANDFLOW,
                                      Bytes(SERIAL_HANDFLOW{SERIAL_DTR_CONTROL | SERIAL_CTS_HANDSHAKE,
                                                            SERIAL_RTS_HANDSHAKE, 2048, 512}))}},
      {"SetCommState with both lines off: RTS cleared, then DTR",
       [&](Port& p) { return SetCommState(p.handle(), &lines_off); },
       Gets() + set_9600_8n1 +
           std::vector<SerialCall>{Bare(IOCTL_SERIAL_CLR_RTS), Bare(IOCTL_SERIAL_CLR_DTR)} +
           line_chars +
           std::vector<SerialCall>{In(IOCTL_SERIAL_SET_HANDFLOW,
                                      Bytes(SERIAL_HANDFLOW{SERIAL_CTS_HANDSHAKE, 0, 2048, 512}))}},
      {"SetCommState with RTS on and DTR handshake: only RTS is set",
       [&](Port& p) { return SetCommState(p.handle(), &rts_on_dtr_handshake); },
       Gets() + set_9600_8n1 + std::vector<SerialCall>{Bare(IOCTL_SERIAL_SET_RTS)} + line_chars +
           std::vector<SerialCall>{In(
               IOCTL_SERIAL_SET_HANDFLOW,
               Bytes(SERIAL_HANDFLOW{SERIAL_DTR_HANDSHAKE, SERIAL_RTS_CONTROL, 2048, 512}))}},
      {"GetCommTimeouts",
       [](Port& p) {
         COMMTIMEOUTS t;
         return GetCommTimeouts(p.handle(), &t);
       },
       {Out(IOCTL_SERIAL_GET_TIMEOUTS, 20)}},
      {"SetCommTimeouts", [&](Port& p) { return SetCommTimeouts(p.handle(), &timeouts); },
       {In(IOCTL_SERIAL_SET_TIMEOUTS, Bytes(SERIAL_TIMEOUTS{MAXULONG, MAXULONG, 100, 2, 500}))}},
      {"SetCommMask", [](Port& p) { return SetCommMask(p.handle(), EV_RXCHAR | EV_CTS | EV_RING); },
       {In(IOCTL_SERIAL_SET_WAIT_MASK, Bytes(ULONG(0x109)))}},
      {"GetCommMask",
       [](Port& p) {
         DWORD m;
         return GetCommMask(p.handle(), &m);
       },
       {Out(IOCTL_SERIAL_GET_WAIT_MASK, 4)}},
      {"WaitCommEvent",
       [](Port& p) {
         // An event within the mask is already there, so this call without an OVERLAPPED returns
         // at once instead of blocking. Both fields are set on the port directly, which keeps a
         // mask request out of the log.
         p.dev.wait_mask = p.dev.events = SERIAL_EV_RXCHAR;
         DWORD m;
         return WaitCommEvent(p.handle(), &m, nullptr);
       },
       {Out(IOCTL_SERIAL_WAIT_ON_MASK, 4)}},
      {"PurgeComm",
       [](Port& p) { return PurgeComm(p.handle(), PURGE_TXABORT | PURGE_RXCLEAR); },
       {In(IOCTL_SERIAL_PURGE, Bytes(ULONG(0x09)))}},
      {"ClearCommError",
       [](Port& p) {
         DWORD e;
         COMSTAT s;
         return ClearCommError(p.handle(), &e, &s);
       },
       {Out(IOCTL_SERIAL_GET_COMMSTATUS, 20)}},
      {"EscapeCommFunction SETXOFF", [](Port& p) { return EscapeCommFunction(p.handle(), SETXOFF); },
       {Bare(IOCTL_SERIAL_SET_XOFF)}},
      {"EscapeCommFunction SETXON", [](Port& p) { return EscapeCommFunction(p.handle(), SETXON); },
       {Bare(IOCTL_SERIAL_SET_XON)}},
      {"EscapeCommFunction SETRTS", [](Port& p) { return EscapeCommFunction(p.handle(), SETRTS); },
       {Bare(IOCTL_SERIAL_SET_RTS)}},
      {"EscapeCommFunction CLRRTS", [](Port& p) { return EscapeCommFunction(p.handle(), CLRRTS); },
       {Bare(IOCTL_SERIAL_CLR_RTS)}},
      {"EscapeCommFunction SETDTR", [](Port& p) { return EscapeCommFunction(p.handle(), SETDTR); },
       {Bare(IOCTL_SERIAL_SET_DTR)}},
      {"EscapeCommFunction CLRDTR", [](Port& p) { return EscapeCommFunction(p.handle(), CLRDTR); },
       {Bare(IOCTL_SERIAL_CLR_DTR)}},
      {"EscapeCommFunction RESETDEV",
       [](Port& p) { return EscapeCommFunction(p.handle(), RESETDEV); },
       {Bare(IOCTL_SERIAL_RESET_DEVICE)}},
      {"EscapeCommFunction SETBREAK",
       [](Port& p) { return EscapeCommFunction(p.handle(), SETBREAK); },
       {Bare(IOCTL_SERIAL_SET_BREAK_ON)}},
      {"EscapeCommFunction CLRBREAK",
       [](Port& p) { return EscapeCommFunction(p.handle(), CLRBREAK); },
       {Bare(IOCTL_SERIAL_SET_BREAK_OFF)}},
      {"SetCommBreak", [](Port& p) { return SetCommBreak(p.handle()); },
       {Bare(IOCTL_SERIAL_SET_BREAK_ON)}},
      {"ClearCommBreak", [](Port& p) { return ClearCommBreak(p.handle()); },
       {Bare(IOCTL_SERIAL_SET_BREAK_OFF)}},
      {"TransmitCommChar", [](Port& p) { return TransmitCommChar(p.handle(), 0x13); },
       {In(IOCTL_SERIAL_IMMEDIATE_CHAR, {0x13})}},
      {"GetCommModemStatus",
       [](Port& p) {
         DWORD s;
         return GetCommModemStatus(p.handle(), &s);
       },
       {Out(IOCTL_SERIAL_GET_MODEMSTATUS, 4)}},
      {"GetCommProperties",
       [](Port& p) {
         // Without COMMPROP_INITIALIZED in dwProvSpec1 the call ignores wPacketLength and offers
         // the plain 64 bytes.
         COMMPROP c{};
         return GetCommProperties(p.handle(), &c);
       },
       {Out(IOCTL_SERIAL_GET_PROPERTIES, 64)}},
      {"GetCommProperties with a larger packet",
       [](Port& p) {
         auto* c = reinterpret_cast<COMMPROP*>(big_prop);
         // The length counts because the marker on the next line is set with it: the request then
         // offers 128 bytes instead of 64.
         c->wPacketLength = sizeof big_prop;
         c->dwProvSpec1 = COMMPROP_INITIALIZED;
         return GetCommProperties(p.handle(), c);
       },
       {Out(IOCTL_SERIAL_GET_PROPERTIES, 128)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh port per case means that the log holds nothing but this call's requests, and that a
    // changed setting cannot affect the next case.
    WithPort([&](Port& p) {
      // Cleared first, so an error number printed on failure comes from this call.
      SetLastError(ERROR_SUCCESS);
      EXPECT_TRUE(c.call(p)) << GetLastError();
      // The whole log is compared, so an extra, missing or reordered request fails the case.
      EXPECT_EQ(p.dev.TakeCalls(), c.sent);
    });
  }
}

// ---------------------------------------------------------------------------
// The DCB.

TEST_F(CommTest, GetCommStateBuildsTheDcbFromTheFourGets) {
  WithPort([](Port& p) {
    DCB d;
    // Fills the DCB with a pattern, so a field that GetCommState leaves unwritten does not pass
    // for zero.
    std::memset(&d, 0xAB, sizeof d);
    ASSERT_TRUE(GetCommState(p.handle(), &d));
    // The settings below are those the port starts with. What is not listed is expected as zero,
    // which also stands for no parity and one stop bit.
    DCB expected{};
    expected.DCBlength = sizeof(DCB);
    expected.BaudRate = 19200;
    expected.fBinary = TRUE;
    expected.fDtrControl = DTR_CONTROL_ENABLE;
    expected.fRtsControl = RTS_CONTROL_ENABLE;
    expected.XonLim = 2048;
    expected.XoffLim = 512;
    expected.ByteSize = 8;
    expected.XonChar = 0x11;
    expected.XoffChar = 0x13;
    expected.EofChar = 0x1A;
    // The text comparison names the field that differs; the memcmp after it also covers what the
    // text leaves out.
    EXPECT_EQ(Describe(d), Describe(expected));
    EXPECT_EQ(std::memcmp(&d, &expected, sizeof d), 0) << "reserved fields are zero";
  });
}

// Each DCB flag lands on its bit of SERIAL_HANDFLOW and comes back from it.
TEST_F(CommTest, DcbFlagsMapOntoTheHandflowBitsAndBack) {
  struct Case {
    const char* what;
    std::function<void(DCB&)> change;
    // Both words are expected in full, so a flag that sets a bit besides its own, or one in the
    // other word, fails.
    ULONG control_handshake;
    ULONG flow_replace;
  };
  const Case cases[] = {
      {"nothing", [](DCB&) {}, 0, 0},
      {"DTR on", [](DCB& d) { d.fDtrControl = DTR_CONTROL_ENABLE; }, SERIAL_DTR_CONTROL, 0},
      {"DTR handshake", [](DCB& d) { d.fDtrControl = DTR_CONTROL_HANDSHAKE; }, SERIAL_DTR_HANDSHAKE,
       0},
      {"RTS on", [](DCB& d) { d.fRtsControl = RTS_CONTROL_ENABLE; }, 0, SERIAL_RTS_CONTROL},
      {"RTS handshake", [](DCB& d) { d.fRtsControl = RTS_CONTROL_HANDSHAKE; }, 0,
       SERIAL_RTS_HANDSHAKE},
      {"RTS toggle", [](DCB& d) { d.fRtsControl = RTS_CONTROL_TOGGLE; }, 0, SERIAL_TRANSMIT_TOGGLE},
      {"CTS output flow", [](DCB& d) { d.fOutxCtsFlow = TRUE; }, SERIAL_CTS_HANDSHAKE, 0},
      {"DSR output flow", [](DCB& d) { d.fOutxDsrFlow = TRUE; }, SERIAL_DSR_HANDSHAKE, 0},
      {"DSR sensitivity", [](DCB& d) { d.fDsrSensitivity = TRUE; }, SERIAL_DSR_SENSITIVITY, 0},
      {"abort on error", [](DCB& d) { d.fAbortOnError = TRUE; }, SERIAL_ERROR_ABORT, 0},
      {"XON/XOFF out", [](DCB& d) { d.fOutX = TRUE; }, 0, SERIAL_AUTO_TRANSMIT},
      {"XON/XOFF in", [](DCB& d) { d.fInX = TRUE; }, 0, SERIAL_AUTO_RECEIVE},
      {"error character", [](DCB& d) { d.fErrorChar = TRUE; }, 0, SERIAL_ERROR_CHAR},
      {"null stripping", [](DCB& d) { d.fNull = TRUE; }, 0, SERIAL_NULL_STRIPPING},
      {"transmit after XOFF", [](DCB& d) { d.fTXContinueOnXoff = TRUE; }, 0, SERIAL_XOFF_CONTINUE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WithPort([&](Port& p) {
      DCB set = Dcb9600RtsCts();
      // Removes the base DCB's flow control and both line modes. The "nothing" case then gives 0
      // in both words, and each other case shows the effect of its one change.
      set.fOutxCtsFlow = FALSE;
      set.fDtrControl = DTR_CONTROL_DISABLE;
      set.fRtsControl = RTS_CONTROL_DISABLE;
      // Differs from the port's starting limits of 2048 and 512, so the check below proves that
      // the limits were sent and not left as they were.
      set.XonLim = 1000;
      set.XoffLim = 300;
      c.change(set);
      ASSERT_TRUE(SetCommState(p.handle(), &set)) << GetLastError();
      // SetCommState sends the handflow last. The log is taken here, before the GetCommState below
      // adds its own four gets.
      const SerialCall last = p.dev.TakeCalls().back();
      EXPECT_EQ(last, In(IOCTL_SERIAL_SET_HANDFLOW,
                         Bytes(SERIAL_HANDFLOW{c.control_handshake, c.flow_replace, 1000, 300})));
      DCB got{};
      ASSERT_TRUE(GetCommState(p.handle(), &got));
      // The way back: the flags rebuilt from the port's handflow must equal the ones that were
      // set.
      EXPECT_EQ(Describe(got), Describe(set));
    });
  }
}

TEST_F(CommTest, DcbRoundTripKeepsEveryFieldThePortHolds) {
  WithPort([](Port& p) {
    DCB set{};
    set.DCBlength = sizeof set;
    set.BaudRate = 4800;
    set.fBinary = TRUE;
    // None of the four serial structures has a field for this flag, so it can come back just by
    // way of the parity itself, which is even here.
    set.fParity = TRUE;
    set.fOutxDsrFlow = TRUE;
    set.fDtrControl = DTR_CONTROL_HANDSHAKE;
    set.fOutX = TRUE;
    set.fInX = TRUE;
    set.fRtsControl = RTS_CONTROL_TOGGLE;
    set.XonLim = 3000;
    set.XoffLim = 1000;
    set.ByteSize = 7;
    set.Parity = EVENPARITY;
    set.StopBits = TWOSTOPBITS;
    // These two must differ: SetCommState refuses equal XON and XOFF characters before it sends
    // anything.
    set.XonChar = 'Q';
    set.XoffChar = 'S';
    set.ErrorChar = '?';
    set.EofChar = 0x04;
    set.EvtChar = '\n';
    ASSERT_TRUE(SetCommState(p.handle(), &set)) << GetLastError();
    // Left without initial values: the memcmp below needs GetCommState to write the whole
    // structure, reserved fields included.
    DCB got;
    ASSERT_TRUE(GetCommState(p.handle(), &got));
    EXPECT_EQ(Describe(got), Describe(set));
    EXPECT_EQ(std::memcmp(&got, &set, sizeof got), 0);
    // A DCB has no break character, so SetCommState has to carry over the one it read from the
    // port beforehand.
    EXPECT_EQ(p.dev.chars.BreakChar, 0x7F) << "SetCommState keeps the port's break character";
  });
}

// ---------------------------------------------------------------------------
// Restore after a failed set.

TEST_F(CommTest, SetCommStatePutsTheOldSettingsBackWhenASetFails) {
  struct Case {
    const char* what;
    // Provokes the failure either through a bad value in the DCB or by making the port refuse a
    // code.
    std::function<void(Port&, DCB&)> arrange;
    ULONG failing;  // the set that fails; the ones before it went through
    DWORD error;
  };
  const Case cases[] = {
      {"a rate of 0", [](Port&, DCB& d) { d.BaudRate = 0; }, IOCTL_SERIAL_SET_BAUD_RATE,
       ERROR_INVALID_PARAMETER},
      {"nine data bits", [](Port&, DCB& d) { d.ByteSize = 9; }, IOCTL_SERIAL_SET_LINE_CONTROL,
       ERROR_INVALID_PARAMETER},
      {"characters refused",
       [](Port& p, DCB&) { p.dev.fail[IOCTL_SERIAL_SET_CHARS] = STATUS_DEVICE_REMOVED; },
       IOCTL_SERIAL_SET_CHARS, ERROR_DEVICE_REMOVED},
      {"DTR mode 3", [](Port&, DCB& d) { d.fDtrControl = 3; }, IOCTL_SERIAL_SET_HANDFLOW,
       ERROR_INVALID_PARAMETER},
      {"XoffLim beyond the read buffer", [](Port&, DCB& d) { d.XoffLim = 5000; },
       IOCTL_SERIAL_SET_HANDFLOW, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WithPort([&](Port& p) {
      DCB d = Dcb9600RtsCts();
      // Odd parity and seven bits differ from the port's 8N1, so where the line control went
      // through before the failure, the restore has a real change to undo.
      d.Parity = ODDPARITY;
      d.ByteSize = 7;
      c.arrange(p, d);
      // Copied before the call, as the settings that the restore has to bring back. All four are
      // needed, because all four are sent whichever set failed.
      const SERIAL_BAUD_RATE baud = p.dev.baud;
      const SERIAL_LINE_CONTROL line = p.dev.line;
      const SERIAL_CHARS chars = p.dev.chars;
      const SERIAL_HANDFLOW handflow = p.dev.handflow;
      SetLastError(ERROR_SUCCESS);
      EXPECT_FALSE(SetCommState(p.handle(), &d));
      EXPECT_EQ(GetLastError(), c.error);

      std::vector<SerialCall> sent = p.dev.TakeCalls();
      // Guards the iterator arithmetic below, which takes four entries from the front and five
      // from the back.
      ASSERT_GE(sent.size(), 8u);
      // The failing set and the four of the restore. With a rate of 0 the log is four gets, the
      // refused rate and four sets: nine entries, of which tail[0] is the fifth.
      std::vector<SerialCall> tail(sent.end() - 5, sent.end());
      EXPECT_EQ(tail[0].code, c.failing) << "the failing set is the last before the restore";
      const std::vector<SerialCall> restore = {
          In(IOCTL_SERIAL_SET_BAUD_RATE, Bytes(baud)),
          In(IOCTL_SERIAL_SET_LINE_CONTROL, Bytes(line)),
          In(IOCTL_SERIAL_SET_CHARS, Bytes(chars)),
          In(IOCTL_SERIAL_SET_HANDFLOW, Bytes(handflow)),
      };
      // The restore sends the rate, line control, characters and handflow in that order, including
      // those that the failed call had not reached.
      EXPECT_EQ(std::vector<SerialCall>(tail.begin() + 1, tail.end()), restore);
      EXPECT_EQ(std::vector<SerialCall>(sent.begin(), sent.begin() + 4), Gets());
      // The log shows what was sent; these checks show that the port really holds the old values
      // again.
      EXPECT_EQ(p.dev.baud.BaudRate, baud.BaudRate);
      EXPECT_EQ(Bytes(p.dev.line), Bytes(line));
      EXPECT_EQ(Bytes(p.dev.chars), Bytes(chars));
      EXPECT_EQ(Bytes(p.dev.handflow), Bytes(handflow));
    });
  }
}

// A port still under RTS/CTS (or DTR/DSR) handshake refuses a plain line
// set; the handflow that follows it switches the mode, so the call succeeds
// and the program is not stuck with the old flow control.
TEST_F(CommTest, SetCommStateLeavesAHandshakeEvenThoughTheLineSetIsRefused) {
  WithPort([](Port& p) {
    // Puts the port under both handshakes directly, so the log has no entries for it.
    p.dev.handflow.ControlHandShake = SERIAL_DTR_HANDSHAKE;
    p.dev.handflow.FlowReplace = SERIAL_RTS_HANDSHAKE;
    DCB d = Dcb9600RtsCts();
    d.fOutxCtsFlow = FALSE;
    d.fRtsControl = RTS_CONTROL_ENABLE;
    d.fDtrControl = DTR_CONTROL_DISABLE;
    // These are the two line requests this DCB leads to: RTS enabled sends SET_RTS, and DTR
    // disabled sends CLR_DTR. The port refuses both.
    p.dev.fail[IOCTL_SERIAL_SET_RTS] = STATUS_INVALID_PARAMETER;
    p.dev.fail[IOCTL_SERIAL_CLR_DTR] = STATUS_INVALID_PARAMETER;
    SetLastError(ERROR_SUCCESS);
    ASSERT_TRUE(SetCommState(p.handle(), &d)) << GetLastError();
    // The two refusals must not show through: a call that succeeds leaves the last error as it
    // was.
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    // The masks pick out the mode bits, so the check shows that both lines left their handshake:
    // RTS is plainly on and DTR is off.
    EXPECT_EQ(p.dev.handflow.FlowReplace & SERIAL_RTS_MASK, static_cast<ULONG>(SERIAL_RTS_CONTROL));
    EXPECT_EQ(p.dev.handflow.ControlHandShake & SERIAL_DTR_MASK, 0u);
    std::vector<SerialCall> sent = p.dev.TakeCalls();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().code, static_cast<ULONG>(IOCTL_SERIAL_SET_HANDFLOW)) << "no restore after a refused line";
  });
}

TEST_F(CommTest, SetCommStateSetsNothingWhenItCannotReadTheOldSettings) {
  WithPort([](Port& p) {
    p.dev.fail[IOCTL_SERIAL_GET_CHARS] = STATUS_INVALID_DEVICE_REQUEST;
    DCB d = Dcb9600RtsCts();
    EXPECT_FALSE(SetCommState(p.handle(), &d));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    const std::vector<SerialCall> gets = Gets();
    // The refused third get is logged too. Neither the fourth get nor any set follows it, so the
    // port keeps its settings.
    EXPECT_EQ(p.dev.TakeCalls(), std::vector<SerialCall>(gets.begin(), gets.begin() + 3));

    // Windows refuses equal XON and XOFF characters before it asks the port anything.
    p.dev.fail.clear();
    d.XoffChar = d.XonChar;
    EXPECT_FALSE(SetCommState(p.handle(), &d));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // The log was emptied by the check above, so an empty one here means that this call sent no
    // request.
    EXPECT_TRUE(p.dev.TakeCalls().empty());
  });
}

// ---------------------------------------------------------------------------
// Mode strings.

TEST(CommModeStrings, BuildCommDcbParsesTheModeCommandForms) {
  // A DCB with something in every field a definition can touch.
  DCB before{};
  // Values unlike the usual 9600 8N1, so a field that a definition leaves alone can be told from
  // one it sets.
  before.BaudRate = 300;
  before.fParity = TRUE;
  before.ByteSize = 6;
  before.Parity = MARKPARITY;
  before.StopBits = ONE5STOPBITS;
  // The flow-control flags start on because a definition that does not mention them has to turn
  // them off. "baud=9600 ..." without such words therefore expects flags of "11": no letters, and
  // both lines enabled.
  before.fOutX = before.fInX = before.fOutxCtsFlow = before.fOutxDsrFlow = TRUE;
  before.fDsrSensitivity = TRUE;
  before.fDtrControl = DTR_CONTROL_HANDSHAKE;
  before.fRtsControl = RTS_CONTROL_HANDSHAKE;
  before.XonChar = 0x11;
  before.XoffChar = 0x13;

  // A parity of -1: not named, the DCB keeps its own. Flags: the letters of
  // the flow-control flags set (o fOutX, i fInX, c fOutxCtsFlow, d
  // fOutxDsrFlow, s fDsrSensitivity), then the DTR and RTS modes as digits.
  const struct {
    const char* definition;
    // Two-digit rates are short forms: 11 stands for 110, 19 for 19200 and 96 for 9600. A
    // definition without a rate keeps the 300 from above.
    DWORD baud;
    int parity;
    // A rate of 110 brings two stop bits with it unless the definition names its own: "baud=110"
    // gives two, "baud=11 stop=1" gives one.
    BYTE data, stop;
    // In the comma form a final x turns on XON/XOFF both ways, "oi11", while p turns on CTS and
    // DSR flow with both lines in handshake, "cd22". Digit 3 is the RTS toggle mode.
    const char* flags;
  } good[] = {
      {"baud=9600 parity=N data=8 stop=1", 9600, NOPARITY, 8, ONESTOPBIT, "11"},
      {"BAUD=1200 PARITY=e DATA=7 STOP=2", 1200, EVENPARITY, 7, TWOSTOPBITS, "11"},
      {"COM1: baud=96 parity=o data=7 stop=1", 9600, ODDPARITY, 7, ONESTOPBIT, "11"},
      {"com12 baud=19", 19200, -1, 6, ONE5STOPBITS, "11"},
      {"baud=115200 data=8", 115200, -1, 8, ONE5STOPBITS, "11"},
      {"baud=110", 110, -1, 6, TWOSTOPBITS, "11"},
      {"baud=11 stop=1", 110, -1, 6, ONESTOPBIT, "11"},
      {"parity=s stop=1.5", 300, SPACEPARITY, 6, ONE5STOPBITS, "11"},
      {"parity=n", 300, NOPARITY, 6, ONE5STOPBITS, "11"},
      {"baud=9600 xon=on odsr=on octs=on idsr=on dtr=hs rts=hs to=on", 9600, -1, 6, ONE5STOPBITS,
       "oicds22"},
      {"baud=9600 xon=off dtr=off rts=tg", 9600, -1, 6, ONE5STOPBITS, "03"},
      {"9600,n,8,1", 9600, NOPARITY, 8, ONESTOPBIT, "11"},
      {"COM2:96,E,7,2", 9600, EVENPARITY, 7, TWOSTOPBITS, "11"},
      {" 19200 , n , 8 , 1 , x ", 19200, NOPARITY, 8, ONESTOPBIT, "oi11"},
      {"57600,n,8,1,p", 57600, NOPARITY, 8, ONESTOPBIT, "cd22"},
      {"2400", 2400, -1, 6, ONE5STOPBITS, "11"},
      {"110,,8", 110, -1, 8, TWOSTOPBITS, "11"},
  };
  for (const auto& c : good) {
    SCOPED_TRACE(c.definition);
    DCB d = before;
    ASSERT_TRUE(BuildCommDCB(c.definition, &d));
    // Starts from the same DCB as the call, so fields no definition can name, such as the XON
    // character, are expected to stay.
    DCB expected = before;
    expected.BaudRate = c.baud;
    if (c.parity >= 0) {
      expected.Parity = BYTE(c.parity);
      // The parity flag follows a named parity, so "parity=n" turns it off; without one it keeps
      // the TRUE it started with.
      expected.fParity = c.parity != NOPARITY;
    }
    expected.ByteSize = c.data;
    expected.StopBits = c.stop;
    std::string f = c.flags;
    expected.fOutX = f.find('o') != std::string::npos;
    expected.fInX = f.find('i') != std::string::npos;
    expected.fOutxCtsFlow = f.find('c') != std::string::npos;
    expected.fOutxDsrFlow = f.find('d') != std::string::npos;
    expected.fDsrSensitivity = f.find('s') != std::string::npos;
    // The last two characters are the modes: "oicds22" gives DTR 2 and RTS 2, and "03" gives DTR 0
    // and RTS 3. Each entry therefore needs at least these two digits.
    expected.fDtrControl = f[f.size() - 2] - '0';
    expected.fRtsControl = f[f.size() - 1] - '0';
    EXPECT_EQ(Describe(d), Describe(expected));
  }

  // Near misses of the accepted forms: a missing or repeated value, spaces around the equals sign,
  // the two forms mixed, or a value one step out of range. "dtr=tg" fails because toggle exists
  // for RTS alone, "stop=1.0" although 1.5 is accepted, and 99999999999 does not fit in 32 bits.
  const char* const bad[] = {
      "",
      "   ",
      "COM1:",
      "baud=",
      "baud=fast",
      "baud=0",
      "parity=x",
      "parity=none",
      "data=9",
      "data=4",
      "stop=3",
      "stop=1.0",
      "xon=yes",
      "dtr=tg",
      "rts=toggle",
      "speed=9600",
      "baud = 9600",
      "baud=9600 9600",
      "n,8,1",
      "9600,q",
      "9600,n,9",
      "9600,n,8,3",
      "9600,n,8,1,r",
      "9600,n,8,1,x,x",
      "9600 n 8 1",
      "9600,n,8,1 baud=9600x",
      "baud=99999999999",
  };
  for (const char* definition : bad) {
    SCOPED_TRACE(definition);
    DCB d = before;
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(BuildCommDCB(definition, &d));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // In "9600,n,9" the rate and parity are valid and still must not be stored, so a definition
    // takes effect as a whole or not at all.
    EXPECT_EQ(std::memcmp(&d, &before, sizeof d), 0) << "a bad definition changes nothing";
  }
  DCB d = before;
  // A null definition is refused like a bad one.
  EXPECT_FALSE(BuildCommDCB(nullptr, &d));
}

// ---------------------------------------------------------------------------
// Errors.

TEST_F(CommTest, AFailedRequestLeavesItsWin32Error) {
  // What the port answers, and the Win32 error the caller must find. The last row is a status
  // without a translation of its own, which gives the general ERROR_MR_MID_NOT_FOUND.
  const struct {
    NTSTATUS status;
    DWORD error;
  } cases[] = {
      {STATUS_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
      {STATUS_CANCELLED, ERROR_OPERATION_ABORTED},
      {STATUS_BUFFER_TOO_SMALL, ERROR_INSUFFICIENT_BUFFER},
      {STATUS_INVALID_DEVICE_REQUEST, ERROR_INVALID_FUNCTION},
      {STATUS_INSUFFICIENT_RESOURCES, ERROR_NO_SYSTEM_RESOURCES},
      {STATUS_DELETE_PENDING, ERROR_ACCESS_DENIED},
      {STATUS_NOT_SUPPORTED, ERROR_NOT_SUPPORTED},
      {STATUS_DEVICE_REMOVED, ERROR_DEVICE_REMOVED},
      {STATUS_IO_TIMEOUT, ERROR_SEM_TIMEOUT},
      {STATUS_BUFFER_OVERFLOW, ERROR_MORE_DATA},  // a warning fails the call too
      {NTSTATUS(0xC0DE0001), ERROR_MR_MID_NOT_FOUND},
  };
  WithPort([&](Port& p) {
    for (const auto& c : cases) {
      SCOPED_TRACE(sim::StatusName(c.status));
      p.dev.fail[IOCTL_SERIAL_GET_MODEMSTATUS] = c.status;
      // A value the port does not report, so a write to the output by the failed call would show.
      DWORD modem = 0xFFFF;
      SetLastError(ERROR_SUCCESS);
      EXPECT_FALSE(GetCommModemStatus(p.handle(), &modem));
      EXPECT_EQ(GetLastError(), c.error);
      EXPECT_EQ(modem, 0xFFFFu) << "a failed call writes no output";
    }
    // A call that succeeds leaves the last error alone, as on Windows.
    p.dev.fail.clear();
    // An arbitrary nonzero error: had the successful call reset it to 0, the check below would
    // fail.
    SetLastError(1234);
    DWORD modem = 0;
    EXPECT_TRUE(GetCommModemStatus(p.handle(), &modem));
    EXPECT_EQ(modem, MS_CTS_ON | MS_DSR_ON);
    EXPECT_EQ(GetLastError(), 1234u);

    // Refused by the port itself, and by the layer before the port.
    EXPECT_FALSE(PurgeComm(p.handle(), 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // Throws away the purge request, so the empty log expected after the loop speaks for
    // EscapeCommFunction alone.
    p.dev.TakeCalls();
    // The functions run from 1 (SETXOFF) to 9 (CLRBREAK), so these are the values just outside at
    // either end.
    for (DWORD function : {0u, 10u}) {
      SetLastError(ERROR_SUCCESS);
      EXPECT_FALSE(EscapeCommFunction(p.handle(), function));
      EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    EXPECT_TRUE(p.dev.TakeCalls().empty());
    EXPECT_FALSE(SetCommMask(nullptr, EV_RXCHAR));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    // The last error is the calling thread's own.
    p.dev.fail[IOCTL_SERIAL_GET_MODEMSTATUS] = STATUS_CANCELLED;
    // Cleared here so that the other thread's ERROR_OPERATION_ABORTED would be noticed if the two
    // shared one value.
    SetLastError(ERROR_SUCCESS);
    HANDLE other = StartSystemThread([&] {
      SetLastError(ERROR_SUCCESS);
      DWORD m;
      EXPECT_FALSE(GetCommModemStatus(p.handle(), &m));
      EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    });
    // The thread uses this scope's variables by reference, so it must have ended before they go
    // away. The join also makes sure its error was set before the check below.
    JoinSystemThread(other);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    // A thread started after that one has gone starts with no error, even
    // where its thread object takes the place of the old one's.
    for (int i = 0; i < 4; ++i) {
      JoinSystemThread(StartSystemThread([] { EXPECT_EQ(GetLastError(), ERROR_SUCCESS); }));
      // Leaves an error behind for the next pass: from the second one on, the checking thread
      // starts right after a thread that ended with ERROR_ACCESS_DENIED.
      JoinSystemThread(StartSystemThread([] { SetLastError(ERROR_ACCESS_DENIED); }));
    }
  });
  // A closed handle.
  Run([] {
    // Uses Run directly, because WithPort would close the file a second time.
    Port p;
    ASSERT_EQ(p.file->Close(), STATUS_SUCCESS);
    DWORD mask;
    EXPECT_FALSE(GetCommMask(p.handle(), &mask));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  });
}

TEST_F(CommTest, ClearCommErrorTranslatesErrorsAndHolds) {
  struct Case {
    const char* what;
    // Put into the port's status as they are. A row sets either errors or holds, so each
    // translation is seen on its own.
    ULONG errors, holds;
    DWORD ce;
    // Sets the one bit expected in COMSTAT for this row; an empty function means that no hold bit
    // may appear.
    std::function<void(COMSTAT&)> held;
  };
  const Case cases[] = {
      {"queue overrun", SERIAL_ERROR_QUEUEOVERRUN, 0, CE_RXOVER, [](COMSTAT&) {}},
      {"overrun", SERIAL_ERROR_OVERRUN, 0, CE_OVERRUN, [](COMSTAT&) {}},
      {"parity", SERIAL_ERROR_PARITY, 0, CE_RXPARITY, [](COMSTAT&) {}},
      {"framing", SERIAL_ERROR_FRAMING, 0, CE_FRAME, [](COMSTAT&) {}},
      {"break", SERIAL_ERROR_BREAK, 0, CE_BREAK, [](COMSTAT&) {}},
      {"CTS", 0, SERIAL_TX_WAITING_FOR_CTS, 0, [](COMSTAT& s) { s.fCtsHold = 1; }},
      {"DSR", 0, SERIAL_TX_WAITING_FOR_DSR, 0, [](COMSTAT& s) { s.fDsrHold = 1; }},
      {"DCD", 0, SERIAL_TX_WAITING_FOR_DCD, 0, [](COMSTAT& s) { s.fRlsdHold = 1; }},
      {"XOFF received", 0, SERIAL_TX_WAITING_FOR_XON, 0, [](COMSTAT& s) { s.fXoffHold = 1; }},
      {"XOFF sent", 0, SERIAL_TX_WAITING_XOFF_SENT, 0, [](COMSTAT& s) { s.fXoffSent = 1; }},
      {"break and DSR input holds have no COMSTAT bit", 0,
       SERIAL_TX_WAITING_ON_BREAK | SERIAL_RX_WAITING_FOR_DSR, 0, [](COMSTAT&) {}},
  };
  WithPort([&](Port& p) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      // After the errors and holds come 17 bytes received, 5 waiting to be sent, no end-of-file
      // seen, and an immediate character waiting, which COMSTAT shows as fTxim.
      p.dev.status = SERIAL_STATUS{c.errors, c.holds, 17, 5, FALSE, TRUE};
      DWORD errors = 0xFFFF;
      COMSTAT s;
      // All bits start set, so a hold flag or reserved bit that the call leaves unwritten fails
      // the memcmp.
      std::memset(&s, 0xFF, sizeof s);
      ASSERT_TRUE(ClearCommError(p.handle(), &errors, &s));
      EXPECT_EQ(errors, c.ce);
      COMSTAT expected{};
      expected.fTxim = TRUE;
      expected.cbInQue = 17;
      expected.cbOutQue = 5;
      // Applied on top of the values common to all rows.
      c.held(expected);
      EXPECT_EQ(std::memcmp(&s, &expected, sizeof s), 0);
    }
    // Either output may be left out.
    EXPECT_TRUE(ClearCommError(p.handle(), nullptr, nullptr));
  });
}

TEST_F(CommTest, PropertiesAndTimeoutsComeBackAsThePortGaveThem) {
  WithPort([](Port& p) {
    COMMPROP c{};
    ASSERT_TRUE(GetCommProperties(p.handle(), &c));
    EXPECT_EQ(c.wPacketLength, 64);
    EXPECT_EQ(c.wPacketVersion, 2);
    EXPECT_EQ(c.dwServiceMask, SP_SERIALCOMM);
    EXPECT_EQ(c.dwMaxBaud, BAUD_USER);
    EXPECT_EQ(c.dwProvSubType, PST_RS232);
    EXPECT_EQ(c.dwProvCapabilities,
              DWORD(PCF_DTRDSR | PCF_RTSCTS | PCF_RLSD | PCF_PARITY_CHECK | PCF_XONXOFF |
                    PCF_SETXCHAR | PCF_TOTALTIMEOUTS | PCF_INTTIMEOUTS));
    // All seven settable parameters: parity 0x01, baud 0x02, data bits 0x04, stop bits 0x08,
    // handshaking 0x10, parity check 0x20 and carrier detect 0x40.
    EXPECT_EQ(c.dwSettableParams, 0x7Fu);
    EXPECT_EQ(c.dwSettableBaud, DWORD(BAUD_300 | BAUD_600 | BAUD_1200 | BAUD_2400 | BAUD_4800 |
                                      BAUD_9600 | BAUD_19200 | BAUD_38400 | BAUD_57600));
    EXPECT_EQ(c.wSettableData, DATABITS_5 | DATABITS_6 | DATABITS_7 | DATABITS_8);
    EXPECT_EQ(c.wSettableStopParity, STOPBITS_10 | STOPBITS_15 | STOPBITS_20 | PARITY_NONE |
                                         PARITY_ODD | PARITY_EVEN | PARITY_MARK | PARITY_SPACE);
    EXPECT_EQ(c.dwCurrentRxQueue, 4096u);

    // Raises the receive queue from the 4096 seen above to 16384, which the second properties call
    // at the end must report.
    ASSERT_TRUE(SetupComm(p.handle(), 16384, 1024));
    COMMTIMEOUTS set{MAXULONG, MAXULONG, 250, 0, 1000};
    ASSERT_TRUE(SetCommTimeouts(p.handle(), &set));
    COMMTIMEOUTS got{};
    ASSERT_TRUE(GetCommTimeouts(p.handle(), &got));
    EXPECT_EQ(std::memcmp(&got, &set, sizeof got), 0);
    // Differs from the accepted set above in its read constant: with MAXULONG there as well, the
    // port refuses the combination.
    COMMTIMEOUTS never{MAXULONG, MAXULONG, MAXULONG, 0, 0};
    EXPECT_FALSE(SetCommTimeouts(p.handle(), &never));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    ASSERT_TRUE(GetCommProperties(p.handle(), &c));
    EXPECT_EQ(c.dwCurrentRxQueue, 16384u);
  });
}

// ---------------------------------------------------------------------------
// Waiting for events.

TEST_F(CommTest, OverlappedWaitPendsUntilAnEventOrACancel) {
  // Repeats the whole exchange under 200 seeds, each with a port of its own, as the outcome must
  // not depend on the order in which fibers run.
  ForEachSeed(200, [&] {
    Port p;
    ASSERT_TRUE(SetCommMask(p.handle(), EV_CTS | EV_RING));
    // The request writes to this and to events when it ends, which may be long after WaitCommEvent
    // has returned, so both must outlive the wait.
    OVERLAPPED ov;
    DWORD events = 0xDEAD;
    SetLastError(ERROR_SUCCESS);
    ASSERT_FALSE(WaitCommEvent(p.handle(), &events, &ov));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    EXPECT_TRUE(p.dev.wait_pending()) << "the call returned once the driver had the wait";
    EXPECT_FALSE(HasOverlappedIoCompleted(&ov));
    DWORD bytes = 99;
    // FALSE asks without waiting, so an unfinished request gives ERROR_IO_INCOMPLETE instead of
    // blocking.
    EXPECT_FALSE(GetOverlappedResult(p.handle(), &ov, &bytes, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);

    // An event outside the mask changes nothing; one inside ends the wait.
    p.dev.RaiseEvents(SERIAL_EV_RXCHAR);
    EXPECT_FALSE(HasOverlappedIoCompleted(&ov));
    EXPECT_EQ(events, 0xDEADu);
    // DSR is not in the mask of CTS and RING, so of the two events raised here just EV_CTS is
    // reported.
    p.dev.RaiseEvents(SERIAL_EV_CTS | SERIAL_EV_DSR);
    EXPECT_TRUE(HasOverlappedIoCompleted(&ov));
    EXPECT_TRUE(GetOverlappedResult(p.handle(), &ov, &bytes, TRUE));
    // The size of the event mask that was written.
    EXPECT_EQ(bytes, 4u);
    EXPECT_EQ(events, EV_CTS);

    // A wait cancelled.
    ASSERT_FALSE(WaitCommEvent(p.handle(), &events, &ov));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    // Success means that a request to cancel was found. Its end is collected by the next call,
    // which waits for it.
    EXPECT_TRUE(CancelIoEx(p.handle(), &ov));
    EXPECT_FALSE(GetOverlappedResult(p.handle(), &ov, &bytes, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    EXPECT_EQ(bytes, 0u);
    EXPECT_FALSE(p.dev.wait_pending());
    // The request has already ended, so a second cancel finds nothing.
    EXPECT_FALSE(CancelIoEx(p.handle(), &ov));
    EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);

    // A waiting fiber is woken by an event another thread sees.
    HANDLE line = StartSystemThread([&] {
      while (!p.dev.wait_pending()) sim::YieldPoint("wait for the wait");
      // Raised after the wait has reached the port, so this covers waking a blocked caller and not
      // an event that was there beforehand.
      p.dev.RaiseEvents(SERIAL_EV_RING);
    });
    // Without an OVERLAPPED the call blocks this fiber, which is why the thread that raises the
    // event had to be started first.
    EXPECT_TRUE(WaitCommEvent(p.handle(), &events, nullptr));
    EXPECT_EQ(events, EV_RING);
    // The thread works on the port, so it has to be finished before the port is closed and
    // destroyed.
    JoinSystemThread(line);
    EXPECT_EQ(p.file->Close(), STATUS_SUCCESS);
  });
}

TEST_F(CommTest, OverlappedWaitEndsAtOnceOrWithANewMask) {
  ForEachSeed(200, [&] {
    Port p;
    ASSERT_TRUE(SetCommMask(p.handle(), EV_RXCHAR));
    OVERLAPPED ov;
    DWORD events = 0;

    // What happened before the wait is reported at once.
    p.dev.RaiseEvents(SERIAL_EV_RXCHAR);
    // Although an OVERLAPPED is given, the call reports success directly, with the event already
    // stored and nothing left to wait for.
    EXPECT_TRUE(WaitCommEvent(p.handle(), &events, &ov));
    EXPECT_EQ(events, EV_RXCHAR);
    EXPECT_TRUE(HasOverlappedIoCompleted(&ov));

    // A new mask ends the wait in progress with no event.
    events = 0xDEAD;
    ASSERT_FALSE(WaitCommEvent(p.handle(), &events, &ov));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    // The old wait must be over by the time this returns, since the check below asks for its
    // result without waiting.
    ASSERT_TRUE(SetCommMask(p.handle(), EV_RXCHAR | EV_TXEMPTY));
    DWORD bytes = 0;
    EXPECT_TRUE(GetOverlappedResult(p.handle(), &ov, &bytes, FALSE));
    // The 0 was written by the ended wait: events held 0xDEAD until then.
    EXPECT_EQ(events, 0u);

    // A wait refused by the port fails the call at once, not as pending.
    ASSERT_TRUE(SetCommMask(p.handle(), 0));
    // With an empty mask no event could end the wait, and the port refuses it. The error is the
    // port's own, not ERROR_IO_PENDING.
    EXPECT_FALSE(WaitCommEvent(p.handle(), &events, &ov));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(HasOverlappedIoCompleted(&ov));

    // Closing the port ends a wait still in progress.
    ASSERT_TRUE(SetCommMask(p.handle(), EV_RXCHAR));
    ASSERT_FALSE(WaitCommEvent(p.handle(), &events, &ov));
    EXPECT_EQ(p.file->Close(), STATUS_SUCCESS);
    // The result can still be collected after the close, as the file object lives on in p. The
    // wait ends as a cancelled one does.
    EXPECT_FALSE(GetOverlappedResult(p.handle(), &ov, &bytes, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
  });
}

}  // namespace
