/*
 * Encodes and decodes the payloads of Com Port Control subnegotiations, without the option code.
 * ParseRequest reads what a client sent; Reply, ReplyText and ClientCommand build payloads. Parser
 * and number builders share ValueSize, so their value widths agree. No state is kept between
 * calls.
 */
#include "rfc2217.h"

namespace rfc2217 {

// A server code is folded onto its client code first: 101 becomes 1, "SET-BAUDRATE", while 113
// becomes 13, past the table. The names must stay in the order of Command.
const char* CommandName(uint8_t command) {
  static const char* const kNames[] = {
      "SIGNATURE",           "SET-BAUDRATE",       "SET-DATASIZE",       "SET-PARITY",
      "SET-STOPSIZE",        "SET-CONTROL",        "NOTIFY-LINESTATE",   "NOTIFY-MODEMSTATE",
      "FLOWCONTROL-SUSPEND", "FLOWCONTROL-RESUME", "SET-LINESTATE-MASK", "SET-MODEMSTATE-MASK",
      "PURGE-DATA"};
  if (command >= kServerOffset) command = uint8_t(command - kServerOffset);
  return command < sizeof kNames / sizeof kNames[0] ? kNames[command] : "?";
}

namespace {
size_t ValueSize(uint8_t command) {
  switch (command) {
    case kSetBaudRate: return 4;
    case kFlowControlSuspend:
    case kFlowControlResume: return 0;
    default: return 1;
  }
}
}  // namespace

bool ParseRequest(const std::string& payload, Request* request, std::string* error) {
  if (payload.empty()) {
    *error = "an empty COM-PORT-OPTION subnegotiation";
    return false;
  }
  Request r;
  r.command = uint8_t(payload[0]);
  std::string value = payload.substr(1);
  // Handled before the size check, because a signature may have any length, even none.
  if (r.command == kSignature) {
    r.text = value;
    *request = r;
    return true;
  }
  // NOTIFY-* are the server's; a client that sends one (pyserial does, to
  // poll) asks for the state, whatever value it carries.
  if (r.command == kNotifyLineState || r.command == kNotifyModemState) {
    *request = r;
    return true;
  }
  // Codes above 12 (and the server's own) are not a client's.
  if (r.command > kPurgeData) {
    *error = "command " + std::to_string(r.command) + " (" + CommandName(r.command) +
             ") is not one a client sends";
    return false;
  }
  size_t size = ValueSize(r.command);
  if (value.size() != size) {
    *error = std::string(CommandName(r.command)) + " with " + std::to_string(value.size()) +
             " value bytes, not " + std::to_string(size);
    return false;
  }
  // Big-endian: 00 00 25 80 gives 0x2580, 9600. The unsigned char keeps bytes from 0x80 up from
  // being sign-extended.
  for (unsigned char c : value) r.value = (r.value << 8) | c;
  *request = r;
  return true;
}

std::string Reply(uint8_t command, uint32_t value) {
  std::string out(1, char(command + kServerOffset));
  size_t size = ValueSize(command);
  // Testing before the decrement lets the unsigned index end at 0, and a size of 0 adds no bytes.
  for (size_t i = size; i-- > 0;) out += char((value >> (8 * i)) & 0xFF);
  return out;
}

std::string ReplyText(uint8_t command, const std::string& text) {
  return std::string(1, char(command + kServerOffset)) + text;
}

std::string ClientCommand(uint8_t command, uint32_t value) {
  std::string out(1, char(command));
  size_t size = ValueSize(command);
  for (size_t i = size; i-- > 0;) out += char((value >> (8 * i)) & 0xFF);
  return out;
}

}  // namespace rfc2217
