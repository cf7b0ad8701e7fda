// What comsim asks of an open COM port beyond reading and writing: the
// settings and lines an application changes with the Win32 comm calls
// (baud rate, format, flow control, DTR and RTS, break, time-outs, the
// event mask and its wait, purge). Every call returns the status the port
// gave and names the control code it sent, so a refusal can be reported
// as the port's.
#pragma once

#include <cstdint>
#include <string>

#include "km/ntddser.h"
#include "sim/app.h"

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
  NTSTATUS status = STATUS_SUCCESS;
  const char* code = "";  // the control code sent, for messages
  bool ok() const { return NT_SUCCESS(status); }
  std::string Refusal() const;  // "the port refused IOCTL_...: STATUS_..."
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
  // WaitCommEvent: completes with the events seen (ULONG in data).
  sim::app::RequestPtr WaitEventAsync();
  PortCall Purge(uint32_t flags);  // SERIAL_PURGE_*

 private:
  PortCall Control(ULONG code, const char* name, const void* in, ULONG in_length,
                   ULONG out_length = 0, std::vector<uint8_t>* out = nullptr);
  sim::app::File& file_;
};

}  // namespace comsim
