// The Com Port Control option of Telnet (RFC 2217): the commands inside
// the option's subnegotiations. Telnet itself (negotiation, IAC escaping,
// finding the subnegotiations in the stream) is libtelnet's; this is the
// part no library carries. A client sends a command with its code, the
// server answers with the code plus 100 and the value now in effect.
#pragma once

#include <cstdint>
#include <string>

namespace rfc2217 {

inline constexpr unsigned char kComPortOption = 44;
inline constexpr uint8_t kServerOffset = 100;

enum Command : uint8_t {
  kSignature = 0,
  kSetBaudRate = 1,
  kSetDataSize = 2,
  kSetParity = 3,
  kSetStopSize = 4,
  kSetControl = 5,
  kNotifyLineState = 6,
  kNotifyModemState = 7,
  kFlowControlSuspend = 8,
  kFlowControlResume = 9,
  kSetLineStateMask = 10,
  kSetModemStateMask = 11,
  kPurgeData = 12,
};
const char* CommandName(uint8_t command);  // "SET-BAUDRATE"; "?" for unknown codes

// Values of SET-PARITY, SET-STOPSIZE, SET-CONTROL and PURGE-DATA; 0 asks for
// the value in effect wherever the RFC allows it.
enum Parity : uint8_t { kParityNone = 1, kParityOdd = 2, kParityEven = 3, kParityMark = 4, kParitySpace = 5 };
enum StopSize : uint8_t { kStopOne = 1, kStopTwo = 2, kStopOneAndHalf = 3 };
enum Control : uint8_t {
  kFlowRequest = 0, kFlowNone = 1, kFlowXonXoff = 2, kFlowHardware = 3,
  kBreakRequest = 4, kBreakOn = 5, kBreakOff = 6,
  kDtrRequest = 7, kDtrOn = 8, kDtrOff = 9,
  kRtsRequest = 10, kRtsOn = 11, kRtsOff = 12,
  kInboundFlowRequest = 13, kInboundFlowNone = 14, kInboundFlowXonXoff = 15, kInboundFlowHardware = 16,
  kFlowDcd = 17, kInboundFlowDtr = 18, kFlowDsr = 19,
};
enum Purge : uint8_t { kPurgeReceive = 1, kPurgeTransmit = 2, kPurgeBoth = 3 };

// Line-state bits (NOTIFY-LINESTATE, SET-LINESTATE-MASK).
inline constexpr uint8_t kLineTimeout = 0x80, kLineTransmitShiftEmpty = 0x40,
                         kLineTransmitHoldingEmpty = 0x20, kLineBreak = 0x10,
                         kLineFramingError = 0x08, kLineParityError = 0x04,
                         kLineOverrunError = 0x02, kLineDataReady = 0x01;
// Modem-state bits (NOTIFY-MODEMSTATE, SET-MODEMSTATE-MASK): the 16550's
// modem-status register.
inline constexpr uint8_t kModemDcd = 0x80, kModemRing = 0x40, kModemDsr = 0x20, kModemCts = 0x10,
                         kModemDeltaDcd = 0x08, kModemTrailingRing = 0x04, kModemDeltaDsr = 0x02,
                         kModemDeltaCts = 0x01;

// One command as a client sent it.
struct Request {
  uint8_t command = 0;
  uint32_t value = 0;  // SET-BAUDRATE: 4 bytes, the others: 1
  std::string text;    // SIGNATURE
};

// Parses the bytes of a subnegotiation after the option code (as libtelnet
// hands them over, IAC doubling already undone). False with `*error` for a
// command this side does not take or a value of the wrong size.
bool ParseRequest(const std::string& payload, Request* request, std::string* error);

// The payload of a server's answer or notification: code + 100, then the
// value (4 bytes big-endian for the baud rate, else 1) or the text.
std::string Reply(uint8_t command, uint32_t value);
std::string ReplyText(uint8_t command, const std::string& text);
// The payload a client sends (for tests and for a client of our own).
std::string ClientCommand(uint8_t command, uint32_t value);

}  // namespace rfc2217
