/*
 * Converts port settings between text and Win32 values and runs the comm calls on an open port.
 * The parsers store a result when the text is valid and return false otherwise. Rate, format and
 * flow control go through ChangeState, which reads the DCB, edits it and writes it back; lines,
 * breaks and time-outs use direct calls, and Done turns an outcome into a PortCall. Waiting for
 * events is split in two: WaitEventAsync starts the request and hands out an EventWait, which its
 * holder polls, waits on or cancels.
 */
#include "comm_port.h"

#include <cstring>

#include "sim/iomgr.h"

namespace comsim {

std::string LineFormat::Describe() const {
  static const char kParity[] = "NOEMS";
  std::string stop = stop_bits == STOP_BIT_1 ? "1" : stop_bits == STOP_BITS_1_5 ? "1.5" : "2";
  // A parity past the end of the table prints as N, which keeps the index in range.
  return std::to_string(data_bits) + kParity[parity < 5 ? parity : 0] + stop;
}

bool ParseLineFormat(const std::string& text, LineFormat* format, std::string* error) {
  static const std::string kParity = "NOEMS";
  LineFormat f;
  // The length test comes first because the others index text[0] and text[1]. Upper-casing makes
  // 7e2 as good as 7E2.
  bool ok = text.size() >= 3 && text[0] >= '5' && text[0] <= '8' &&
            kParity.find(char(std::toupper(static_cast<unsigned char>(text[1])))) != std::string::npos;
  if (ok) {
    f.data_bits = uint8_t(text[0] - '0');
    // The letter's position is the parity value: in 7E2 the E is at index 2, EVEN_PARITY, and the
    // remaining text 2 selects STOP_BITS_2.
    f.parity = uint8_t(kParity.find(char(std::toupper(static_cast<unsigned char>(text[1])))));
    std::string stop = text.substr(2);
    if (stop == "1") f.stop_bits = STOP_BIT_1;
    else if (stop == "1.5") f.stop_bits = STOP_BITS_1_5;
    else if (stop == "2") f.stop_bits = STOP_BITS_2;
    else ok = false;
  }
  // The parse worked on the copy f, so a failure leaves the caller's format as it was.
  if (!ok) {
    *error = "format '" + text + "': data bits 5-8, parity N O E M S, stop bits 1 1.5 2 (8N1, 7E2)";
    return false;
  }
  *format = f;
  return true;
}

bool ParseFlow(const std::string& text, Flow* flow, std::string* error) {
  if (text == "none") *flow = Flow::None;
  else if (text == "rtscts") *flow = Flow::RtsCts;
  else if (text == "dtrdsr") *flow = Flow::DtrDsr;
  else if (text == "xonxoff") *flow = Flow::XonXoff;
  else {
    *error = "flow '" + text + "': none, rtscts, dtrdsr or xonxoff";
    return false;
  }
  return true;
}

const char* FlowName(Flow flow) {
  switch (flow) {
    case Flow::None: return "none";
    case Flow::RtsCts: return "rtscts";
    case Flow::DtrDsr: return "dtrdsr";
    case Flow::XonXoff: return "xonxoff";
  }
  return "?";
}

namespace {
struct EventName {
  const char* name;
  uint32_t bit;
};
// Both directions of the conversion use this table, so a new event needs one row. Its order is the
// order EventNames prints.
const EventName kEvents[] = {
    {"rxchar", SERIAL_EV_RXCHAR}, {"rxflag", SERIAL_EV_RXFLAG}, {"txempty", SERIAL_EV_TXEMPTY},
    {"cts", SERIAL_EV_CTS},       {"dsr", SERIAL_EV_DSR},       {"rlsd", SERIAL_EV_RLSD},
    {"break", SERIAL_EV_BREAK},   {"err", SERIAL_EV_ERR},       {"ring", SERIAL_EV_RING},
};
}  // namespace

bool ParseEventName(const std::string& name, uint32_t* bit) {
  for (const EventName& e : kEvents)
    if (name == e.name) {
      *bit = e.bit;
      return true;
    }
  return false;
}

// CTS and RXCHAR together give "rxchar cts", in table order. Bits without a row are dropped, so a
// mask made of those alone reads "none", like an empty one.
std::string EventNames(uint32_t mask) {
  std::string out;
  for (const EventName& e : kEvents)
    if (mask & e.bit) out += (out.empty() ? "" : " ") + std::string(e.name);
  return out.empty() ? "none" : out;
}

namespace w = sim::win32;

std::string Win32ErrorName(DWORD error) {
  struct Name {
    DWORD error;
    const char* name;
  };
  static const Name kNames[] = {
      {w::ERROR_INVALID_FUNCTION, "ERROR_INVALID_FUNCTION"},
      {w::ERROR_ACCESS_DENIED, "ERROR_ACCESS_DENIED"},
      {w::ERROR_INVALID_HANDLE, "ERROR_INVALID_HANDLE"},
      {w::ERROR_NOT_ENOUGH_MEMORY, "ERROR_NOT_ENOUGH_MEMORY"},
      {w::ERROR_NOT_READY, "ERROR_NOT_READY"},
      {w::ERROR_BAD_COMMAND, "ERROR_BAD_COMMAND"},
      {w::ERROR_GEN_FAILURE, "ERROR_GEN_FAILURE"},
      {w::ERROR_NOT_SUPPORTED, "ERROR_NOT_SUPPORTED"},
      {w::ERROR_INVALID_PARAMETER, "ERROR_INVALID_PARAMETER"},
      {w::ERROR_SEM_TIMEOUT, "ERROR_SEM_TIMEOUT"},
      {w::ERROR_INSUFFICIENT_BUFFER, "ERROR_INSUFFICIENT_BUFFER"},
      {w::ERROR_BUSY, "ERROR_BUSY"},
      {w::ERROR_MR_MID_NOT_FOUND, "ERROR_MR_MID_NOT_FOUND"},
      {w::ERROR_OPERATION_ABORTED, "ERROR_OPERATION_ABORTED"},
      {w::ERROR_IO_PENDING, "ERROR_IO_PENDING"},
      {w::ERROR_DEVICE_NOT_CONNECTED, "ERROR_DEVICE_NOT_CONNECTED"},
      {w::ERROR_NOT_FOUND, "ERROR_NOT_FOUND"},
      {w::ERROR_DEVICE_REMOVED, "ERROR_DEVICE_REMOVED"},
      {w::ERROR_NO_SYSTEM_RESOURCES, "ERROR_NO_SYSTEM_RESOURCES"},
  };
  for (const Name& n : kNames)
    if (n.error == error) return n.name;
  return "error " + std::to_string(error);
}

std::string PortCall::Refusal() const {
  return std::string("the port refused ") + call + ": " + Win32ErrorName(error);
}

namespace {
// The comm call runs as an argument, before this body, so GetLastError still belongs to it.
// Another Win32 call in between could overwrite the error.
PortCall Done(const char* call, w::BOOL ok) { return PortCall{ok ? 0 : w::GetLastError(), call}; }
}  // namespace

// Fields that the change leaves alone keep the values the port reported, so a new baud rate does
// not disturb flow control. When the read fails nothing is written, and the refusal names
// GetCommState.
template <typename F>
PortCall CommPort::ChangeState(F change) {
  w::DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!w::GetCommState(&file_, &dcb)) return Done("GetCommState", FALSE);
  change(dcb);
  return Done("SetCommState", w::SetCommState(&file_, &dcb));
}

PortCall CommPort::SetBaudRate(uint32_t rate) {
  return ChangeState([&](w::DCB& d) { d.BaudRate = rate; });
}

PortCall CommPort::SetLineFormat(const LineFormat& format) {
  return ChangeState([&](w::DCB& d) {
    d.ByteSize = format.data_bits;
    d.Parity = format.parity;
    d.StopBits = format.stop_bits;
  });
}

PortCall CommPort::SetFlow(Flow output, Flow input, uint8_t xon, uint8_t xoff) {
  return ChangeState([&](w::DCB& d) {
    // The output flags are assigned outright, so choosing one method switches the other two off
    // and None clears all three.
    d.fOutxCtsFlow = output == Flow::RtsCts;
    d.fOutxDsrFlow = output == Flow::DtrDsr;
    d.fOutX = output == Flow::XonXoff;
    d.fInX = input == Flow::XonXoff;
    // A handshake takes a line over; without one, the line keeps the state
    // the program gave it (a handshake given up leaves the line raised).
    if (input == Flow::RtsCts) d.fRtsControl = w::RTS_CONTROL_HANDSHAKE;
    else if (d.fRtsControl == w::RTS_CONTROL_HANDSHAKE) d.fRtsControl = w::RTS_CONTROL_ENABLE;
    if (input == Flow::DtrDsr) d.fDtrControl = w::DTR_CONTROL_HANDSHAKE;
    else if (d.fDtrControl == w::DTR_CONTROL_HANDSHAKE) d.fDtrControl = w::DTR_CONTROL_ENABLE;
    // The characters are replaced when either direction uses XON/XOFF; otherwise the port keeps
    // the ones it has.
    if (output == Flow::XonXoff || input == Flow::XonXoff) {
      d.XonChar = char(xon);
      d.XoffChar = char(xoff);
    }
  });
}

PortCall CommPort::SetDtr(bool on) {
  return Done("EscapeCommFunction", w::EscapeCommFunction(&file_, on ? w::SETDTR : w::CLRDTR));
}

PortCall CommPort::SetRts(bool on) {
  return Done("EscapeCommFunction", w::EscapeCommFunction(&file_, on ? w::SETRTS : w::CLRRTS));
}

PortCall CommPort::SetBreak(bool on) {
  return on ? Done("SetCommBreak", w::SetCommBreak(&file_))
            : Done("ClearCommBreak", w::ClearCommBreak(&file_));
}

PortCall CommPort::SetXoff() { return Done("EscapeCommFunction", w::EscapeCommFunction(&file_, w::SETXOFF)); }
PortCall CommPort::SetXon() { return Done("EscapeCommFunction", w::EscapeCommFunction(&file_, w::SETXON)); }

PortCall CommPort::SetReadTimeouts(uint32_t wait_ms) {
  w::COMMTIMEOUTS t{};
  // The two MAXULONG values together select a special Win32 read mode instead of acting as
  // durations. The write fields stay zero, which means writes have no time-out.
  t.ReadIntervalTimeout = MAXULONG;
  t.ReadTotalTimeoutMultiplier = MAXULONG;
  t.ReadTotalTimeoutConstant = wait_ms;
  return Done("SetCommTimeouts", w::SetCommTimeouts(&file_, &t));
}

// A failed call sets the status to 0, so look at the result before taking 0 for lines that are
// down.
PortCall CommPort::GetModemStatus(uint32_t* msr) {
  DWORD status = 0;
  PortCall r = Done("GetCommModemStatus", w::GetCommModemStatus(&file_, &status));
  *msr = r.ok() ? status : 0;
  return r;
}

PortCall CommPort::SetWaitMask(uint32_t mask) {
  return Done("SetCommMask", w::SetCommMask(&file_, mask));
}

// The request writes into events_ and overlapped_ after this returns, so the object lives on the
// heap at a fixed address. The holder must keep it until the wait has completed.
std::unique_ptr<EventWait> CommPort::WaitEventAsync() {
  auto wait = std::make_unique<EventWait>();
  wait->file_ = &file_;
  wait->started_ = true;
  if (!w::WaitCommEvent(&file_, &wait->events_, &wait->overlapped_)) {
    DWORD error = w::GetLastError();
    // Pending is the normal start. Another error means no request is in flight, and Wait reports
    // it later.
    if (error != w::ERROR_IO_PENDING) wait->start_error_ = error;
  }
  return wait;
}

// A refused start counts as done, so a polling caller goes on to Wait and gets the error there.
bool EventWait::done() { return start_error_ || w::HasOverlappedIoCompleted(&overlapped_); }

bool EventWait::Wait(uint32_t* events, DWORD* error) {
  if (start_error_) {
    *error = start_error_;
    return false;
  }
  DWORD bytes = 0;
  if (!w::GetOverlappedResult(file_, &overlapped_, &bytes, TRUE)) {
    *error = w::GetLastError();
    return false;
  }
  *events = events_;
  return true;
}

// This just asks for cancellation. The request may still complete with events first, so call Wait
// afterwards to learn how it ended.
void EventWait::Cancel() {
  if (!start_error_) w::CancelIoEx(file_, &overlapped_);
}

PortCall CommPort::Purge(uint32_t flags) { return Done("PurgeComm", w::PurgeComm(&file_, flags)); }

}  // namespace comsim
