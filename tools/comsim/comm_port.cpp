#include "comm_port.h"

#include <cstring>

#include "sim/iomgr.h"

namespace comsim {

std::string LineFormat::Describe() const {
  static const char kParity[] = "NOEMS";
  std::string stop = stop_bits == STOP_BIT_1 ? "1" : stop_bits == STOP_BITS_1_5 ? "1.5" : "2";
  return std::to_string(data_bits) + kParity[parity < 5 ? parity : 0] + stop;
}

bool ParseLineFormat(const std::string& text, LineFormat* format, std::string* error) {
  static const std::string kParity = "NOEMS";
  LineFormat f;
  bool ok = text.size() >= 3 && text[0] >= '5' && text[0] <= '8' &&
            kParity.find(char(std::toupper(static_cast<unsigned char>(text[1])))) != std::string::npos;
  if (ok) {
    f.data_bits = uint8_t(text[0] - '0');
    f.parity = uint8_t(kParity.find(char(std::toupper(static_cast<unsigned char>(text[1])))));
    std::string stop = text.substr(2);
    if (stop == "1") f.stop_bits = STOP_BIT_1;
    else if (stop == "1.5") f.stop_bits = STOP_BITS_1_5;
    else if (stop == "2") f.stop_bits = STOP_BITS_2;
    else ok = false;
  }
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

std::string EventNames(uint32_t mask) {
  std::string out;
  for (const EventName& e : kEvents)
    if (mask & e.bit) out += (out.empty() ? "" : " ") + std::string(e.name);
  return out.empty() ? "none" : out;
}

std::string PortCall::Refusal() const {
  return std::string("the port refused ") + code + ": " + sim::StatusName(status);
}

PortCall CommPort::Control(ULONG code, const char* name, const void* in, ULONG in_length,
                           ULONG out_length, std::vector<uint8_t>* out) {
  sim::app::Result r = file_.DeviceControl(code, in, in_length, out_length);
  if (out) *out = r.data;
  return PortCall{r.status, name};
}

#define CALL(code, in, len) Control(code, #code, in, len)

PortCall CommPort::SetBaudRate(uint32_t rate) {
  SERIAL_BAUD_RATE b{};
  b.BaudRate = rate;
  return CALL(IOCTL_SERIAL_SET_BAUD_RATE, &b, sizeof b);
}

PortCall CommPort::SetLineFormat(const LineFormat& format) {
  SERIAL_LINE_CONTROL l{};
  l.WordLength = format.data_bits;
  l.Parity = format.parity;
  l.StopBits = format.stop_bits;
  return CALL(IOCTL_SERIAL_SET_LINE_CONTROL, &l, sizeof l);
}

PortCall CommPort::SetFlow(Flow output, Flow input, uint8_t xon, uint8_t xoff) {
  // Only the handshake bits change: DTR and RTS keep the control the
  // application gave them unless a handshake takes them over.
  std::vector<uint8_t> data;
  PortCall got = Control(IOCTL_SERIAL_GET_HANDFLOW, "IOCTL_SERIAL_GET_HANDFLOW", nullptr, 0,
                         sizeof(SERIAL_HANDFLOW), &data);
  if (!got.ok()) return got;
  SERIAL_HANDFLOW h{};
  std::memcpy(&h, data.data(), std::min(data.size(), sizeof h));
  h.ControlHandShake &= ~ULONG(SERIAL_OUT_HANDSHAKEMASK);
  h.FlowReplace &= ~ULONG(SERIAL_AUTO_TRANSMIT | SERIAL_AUTO_RECEIVE);
  if (output == Flow::RtsCts) h.ControlHandShake |= SERIAL_CTS_HANDSHAKE;
  if (output == Flow::DtrDsr) h.ControlHandShake |= SERIAL_DSR_HANDSHAKE;
  if (output == Flow::XonXoff) h.FlowReplace |= SERIAL_AUTO_TRANSMIT;
  if (input == Flow::XonXoff) h.FlowReplace |= SERIAL_AUTO_RECEIVE;
  if (input == Flow::RtsCts) {
    h.FlowReplace = (h.FlowReplace & ~ULONG(SERIAL_RTS_MASK)) | SERIAL_RTS_HANDSHAKE;
  } else if ((h.FlowReplace & SERIAL_RTS_MASK) == SERIAL_RTS_HANDSHAKE) {
    h.FlowReplace = (h.FlowReplace & ~ULONG(SERIAL_RTS_MASK)) | SERIAL_RTS_CONTROL;
  }
  if (input == Flow::DtrDsr) {
    h.ControlHandShake = (h.ControlHandShake & ~ULONG(SERIAL_DTR_MASK)) | SERIAL_DTR_HANDSHAKE;
  } else if ((h.ControlHandShake & SERIAL_DTR_MASK) == SERIAL_DTR_HANDSHAKE) {
    h.ControlHandShake = (h.ControlHandShake & ~ULONG(SERIAL_DTR_MASK)) | SERIAL_DTR_CONTROL;
  }
  if (output == Flow::XonXoff || input == Flow::XonXoff) {
    std::vector<uint8_t> chars_data;
    PortCall chars = Control(IOCTL_SERIAL_GET_CHARS, "IOCTL_SERIAL_GET_CHARS", nullptr, 0,
                             sizeof(SERIAL_CHARS), &chars_data);
    if (!chars.ok()) return chars;
    SERIAL_CHARS c{};
    std::memcpy(&c, chars_data.data(), std::min(chars_data.size(), sizeof c));
    c.XonChar = xon;
    c.XoffChar = xoff;
    PortCall set = CALL(IOCTL_SERIAL_SET_CHARS, &c, sizeof c);
    if (!set.ok()) return set;
  }
  return CALL(IOCTL_SERIAL_SET_HANDFLOW, &h, sizeof h);
}

PortCall CommPort::SetDtr(bool on) {
  return on ? CALL(IOCTL_SERIAL_SET_DTR, nullptr, 0) : CALL(IOCTL_SERIAL_CLR_DTR, nullptr, 0);
}

PortCall CommPort::SetRts(bool on) {
  return on ? CALL(IOCTL_SERIAL_SET_RTS, nullptr, 0) : CALL(IOCTL_SERIAL_CLR_RTS, nullptr, 0);
}

PortCall CommPort::SetBreak(bool on) {
  return on ? CALL(IOCTL_SERIAL_SET_BREAK_ON, nullptr, 0)
            : CALL(IOCTL_SERIAL_SET_BREAK_OFF, nullptr, 0);
}

PortCall CommPort::SetXoff() { return CALL(IOCTL_SERIAL_SET_XOFF, nullptr, 0); }
PortCall CommPort::SetXon() { return CALL(IOCTL_SERIAL_SET_XON, nullptr, 0); }

PortCall CommPort::SetReadTimeouts(uint32_t wait_ms) {
  SERIAL_TIMEOUTS t{};
  t.ReadIntervalTimeout = MAXULONG;
  t.ReadTotalTimeoutMultiplier = MAXULONG;
  t.ReadTotalTimeoutConstant = wait_ms;
  return CALL(IOCTL_SERIAL_SET_TIMEOUTS, &t, sizeof t);
}

PortCall CommPort::GetModemStatus(uint32_t* msr) {
  std::vector<uint8_t> data;
  PortCall r = Control(IOCTL_SERIAL_GET_MODEMSTATUS, "IOCTL_SERIAL_GET_MODEMSTATUS", nullptr, 0,
                       sizeof(ULONG), &data);
  *msr = 0;
  if (r.ok() && data.size() >= sizeof(ULONG)) std::memcpy(msr, data.data(), sizeof(ULONG));
  return r;
}

PortCall CommPort::SetWaitMask(uint32_t mask) {
  ULONG m = mask;
  return CALL(IOCTL_SERIAL_SET_WAIT_MASK, &m, sizeof m);
}

sim::app::RequestPtr CommPort::WaitEventAsync() {
  return file_.DeviceControlAsync(IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, sizeof(ULONG));
}

PortCall CommPort::Purge(uint32_t flags) {
  ULONG f = flags;
  return CALL(IOCTL_SERIAL_PURGE, &f, sizeof f);
}

#undef CALL

}  // namespace comsim
