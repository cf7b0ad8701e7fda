// What comsim asks of an open COM port beyond reading and writing, made of
// the Win32 comm calls a Windows program makes (sim/comm.h): the baud rate,
// format and flow control through GetCommState and SetCommState, DTR, RTS
// and XON/XOFF through EscapeCommFunction, breaks, time-outs, the event
// mask and WaitCommEvent, PurgeComm, GetCommModemStatus. Every call returns
// the Win32 error the port's answer became and names the call, so that a
// refusal is reported as the port's.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "km/ntddser.h"
#include "sim/app.h"
#include "sim/comm.h"

namespace comsim {

struct LineFormat {
  uint8_t data_bits = 8;           // 5 to 8
  uint8_t parity = NO_PARITY;      // NO_PARITY ... SPACE_PARITY
  uint8_t stop_bits = STOP_BIT_1;  // STOP_BIT_1, STOP_BITS_1_5, STOP_BITS_2
  std::string Describe() const;    // "8N1", "7E2", "5N1.5"
};
// "8N1", "7E1", "8O2", "5N1.5". False with `*error` on anything else.
bool ParseLineFormat(const std::string& text, LineFormat* format, std::string* error);

// Bits of the modem status a port reports (the 16550's modem-status
// register, as GetCommModemStatus gives it and RFC 2217 carries it).
inline constexpr uint32_t kMsrCts = 0x10;
inline constexpr uint32_t kMsrDsr = 0x20;
inline constexpr uint32_t kMsrRing = 0x40;
inline constexpr uint32_t kMsrDcd = 0x80;

enum class Flow { None, RtsCts, DtrDsr, XonXoff };
bool ParseFlow(const std::string& text, Flow* flow, std::string* error);
const char* FlowName(Flow flow);

// The events of a wait mask by the names scripts use: rxchar rxflag txempty
// cts dsr rlsd break err ring.
bool ParseEventName(const std::string& name, uint32_t* bit);
std::string EventNames(uint32_t mask);

struct PortCall {
  DWORD error = 0;        // the Win32 error, 0 when the call succeeded
  const char* call = "";  // the Win32 call, for messages
  bool ok() const { return error == 0; }
  std::string Refusal() const;  // "the port refused SetCommState: ERROR_INVALID_FUNCTION"
};
// "ERROR_INVALID_FUNCTION" for the errors a port gives, else the number.
std::string Win32ErrorName(DWORD error);

// A WaitCommEvent in flight (overlapped, as a program that also reads does).
class EventWait {
 public:
  bool done();
  // Blocks until it completed; false with `*error` when the port refused it
  // or it was cancelled (ERROR_OPERATION_ABORTED).
  bool Wait(uint32_t* events, DWORD* error);
  void Cancel();

 private:
  friend class CommPort;
  sim::app::File* file_ = nullptr;
  sim::win32::OVERLAPPED overlapped_{};
  DWORD events_ = 0;
  bool started_ = false;
  DWORD start_error_ = 0;
};

class CommPort {
 public:
  explicit CommPort(sim::app::File& file) : file_(file) {}

  PortCall SetBaudRate(uint32_t rate);
  PortCall SetLineFormat(const LineFormat& format);
  // Output and input flow control; `xon`/`xoff` are the characters of XON/XOFF.
  PortCall SetFlow(Flow output, Flow input, uint8_t xon = 0x11, uint8_t xoff = 0x13);
  PortCall SetDtr(bool on);
  PortCall SetRts(bool on);
  PortCall SetBreak(bool on);
  // Acts as if XOFF or XON had been received (the transmitter stops or goes on).
  PortCall SetXoff();
  PortCall SetXon();
  // Reads return what is there as soon as one byte came, or empty after `wait_ms`.
  PortCall SetReadTimeouts(uint32_t wait_ms);
  PortCall GetModemStatus(uint32_t* msr);  // SERIAL_MSR_* bits
  PortCall SetWaitMask(uint32_t mask);
  // WaitCommEvent: completes with the events seen.
  std::unique_ptr<EventWait> WaitEventAsync();
  PortCall Purge(uint32_t flags);  // SERIAL_PURGE_*

 private:
  // GetCommState, `change`, SetCommState.
  template <typename F>
  PortCall ChangeState(F change);
  sim::app::File& file_;
};

}  // namespace comsim
