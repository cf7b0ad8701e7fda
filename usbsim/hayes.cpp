// The Hayes command set of the modem model.
#include <cctype>
#include <cstdio>

#include "usbsim/cdc_modem.h"

namespace usbsim {
namespace {

// 1/50 s in 100-ns units: the unit of the escape guard time (S12).
constexpr int64_t kFiftieth = 200'000;

// With verbose_ off these numbers themselves are sent to the host, so renumbering them changes the
// replies.
enum ResultCode { kOk = 0, kConnect = 1, kRing = 2, kNoCarrier = 3, kError = 4, kBusy = 7 };

}  // namespace

HayesModem::HayesModem(ModemOptions options) : CdcModem(std::move(options)) {
  DefaultSettings();
  UpdateLines();
}

// Leaves the call state alone, so &F keeps a connection up. amp_c_ decides the carrier line, so
// callers run UpdateLines afterwards. S0 ends up 0, which means no automatic answer.
void HayesModem::DefaultSettings() {
  for (uint8_t& s : s_) s = 0;
  s_[2] = '+';
  s_[3] = '\r';
  s_[4] = '\n';
  s_[5] = 8;
  s_[6] = 2;
  s_[7] = 50;
  s_[8] = 2;
  s_[10] = 14;
  s_[12] = 50;
  echo_ = true;
  verbose_ = true;
  quiet_ = false;
  amp_c_ = 1;
  amp_d_ = 2;
}

uint32_t HayesModem::connect_rate() const {
  uint32_t rate = baud_rate();
  return rate ? rate : 115200;
}

void HayesModem::UpdateLines() {
  uint16_t state = kTxCarrier;
  if (amp_c_ == 0 || connected_) state |= kRxCarrier;
  SetSerialState(state);
}

void HayesModem::Respond(const std::string& text) { SendToHost(Bytes(text.begin(), text.end())); }

// With the default registers OK goes out as CR LF OK CR LF, or as 0 and CR when verbose_ is off.
void HayesModem::Result(int code, const std::string& text) {
  if (quiet_) return;
  std::string cr(1, char(s_[3])), lf(1, char(s_[4]));
  if (verbose_)
    Respond(cr + lf + text + cr + lf);
  else
    Respond(std::to_string(code) + cr);
}

void HayesModem::OnHostData(const uint8_t* data, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    // Tested for each byte because a byte can switch the mode: if ATD5, CR and hi come in one
    // block and 5 is not busy, the CR connects and hi is already data.
    if (online_)
      DataByte(data[i]);
    else
      CommandByte(data[i]);
  }
}

void HayesModem::CommandByte(uint8_t c) {
  if (echo_) SendToHost(Bytes{c});
  if (c == s_[3]) {
    std::string line = line_;
    line_.clear();
    size_t start = line.find_first_not_of(' ');
    if (start == std::string::npos) return;
    line = line.substr(start);
    if (line.size() >= 2 && std::toupper(uint8_t(line[0])) == 'A' && std::toupper(uint8_t(line[1])) == 'T') {
      last_line_ = line;
      Execute(line.substr(2));
    }
    return;
  }
  if (c == s_[4]) return;
  if (c == s_[5]) {
    if (!line_.empty()) line_.pop_back();
    return;
  }
  // A/ repeats the last AT line at once, without waiting for a CR. last_line_ still holds its AT,
  // hence the substr(2).
  if (c == '/' && line_.size() == 1 && std::toupper(uint8_t(line_[0])) == 'A') {
    line_.clear();
    if (!last_line_.empty()) Execute(last_line_.substr(2));
    return;
  }
  if (line_.size() < 255) line_.push_back(char(c));
}

// Runs the commands from left to right. A failing one ends the line, but those before it stay in
// effect: E0&Y turns echo off, then reports ERROR. New settings already shape the final reply, so
// V0 is answered with 0 and CR.
void HayesModem::Execute(const std::string& line) {
  commands_.push_back("AT" + line);
  size_t i = 0;
  // Reads the digits at i and moves past them; with none there it returns fallback, so a bare E
  // means E0.
  auto number = [&](int fallback) {
    if (i >= line.size() || !std::isdigit(uint8_t(line[i]))) return fallback;
    int v = 0;
    while (i < line.size() && std::isdigit(uint8_t(line[i]))) v = v * 10 + (line[i++] - '0');
    return v;
  };
  while (i < line.size()) {
    char c = char(std::toupper(uint8_t(line[i++])));
    switch (c) {
      case ' ':
        break;
      case 'E': echo_ = number(0) != 0; break;
      case 'V': verbose_ = number(0) != 0; break;
      case 'Q': quiet_ = number(0) != 0; break;
      case 'Z':
        number(0);
        if (connected_) HangUp(false);
        DefaultSettings();
        UpdateLines();
        break;
      case 'I': {
        int n = number(0);
        static const char* const kInfo[] = {"COMSIM MODEM", "000", "OK", "CDC ACM MODEL 1.0"};
        std::string text = n < 4 ? kInfo[n] : "";
        if (!quiet_) {
          std::string cr(1, char(s_[3])), lf(1, char(s_[4]));
          Respond(cr + lf + text + cr + lf);
        }
        break;
      }
      case 'H':
        number(0);
        if (connected_) {
          // HangUp sends NO CARRIER as the result of this line, so the rest is skipped and no OK
          // follows.
          HangUp(true);
          return;
        }
        break;
      case 'O':
        number(0);
        if (!connected_) return Result(kNoCarrier, "NO CARRIER");
        online_ = true;
        plus_count_ = 0;
        last_data_time_ = Now();
        return Result(kConnect, "CONNECT " + std::to_string(connect_rate()));
      case 'A':
        if (!ringing_) return Result(kNoCarrier, "NO CARRIER");
        return Connect();
      case 'D': {
        std::string digits;
        // Uses up the rest of the line and keeps digits, * and #: DT555-12 dials 55512.
        for (; i < line.size(); ++i) {
          char d = line[i];
          if (std::isdigit(uint8_t(d)) || d == '*' || d == '#') digits.push_back(d);
        }
        if (digits.empty()) return Result(kError, "ERROR");
        for (const std::string& busy : busy_numbers_)
          if (busy == digits) return Result(kBusy, "BUSY");
        return Connect();
      }
      case '&': {
        char what = i < line.size() ? char(std::toupper(uint8_t(line[i++]))) : 0;
        int v = number(0);
        if (what == 'C') amp_c_ = v ? 1 : 0, UpdateLines();
        else if (what == 'D') amp_d_ = v > 3 ? 2 : v;
        else if (what == 'F') DefaultSettings(), UpdateLines();
        else if (what != 'K' && what != 'S' && what != 'W' && what != 'V') return Result(kError, "ERROR");
        break;
      }
      case 'S': {
        int reg = number(-1);
        if (reg < 0 || reg > 255 || i >= line.size()) return Result(kError, "ERROR");
        if (line[i] == '=') {
          ++i;
          int v = number(0);
          if (v > 255) return Result(kError, "ERROR");
          s_[reg] = uint8_t(v);
        } else if (line[i] == '?') {
          ++i;
          char buf[8];
          std::snprintf(buf, sizeof buf, "%03u", s_[reg]);
          std::string cr(1, char(s_[3])), lf(1, char(s_[4]));
          if (!quiet_) Respond(cr + lf + buf + cr + lf);
        } else {
          return Result(kError, "ERROR");
        }
        break;
      }
      case 'L': case 'M': case 'X': case 'B': case 'N': case 'W': case 'P': case 'T':
        // Accepted without effect, but the digits must be consumed, or the loop would take them
        // for commands and answer ERROR.
        number(0);
        break;
      default:
        return Result(kError, "ERROR");
    }
  }
  Result(kOk, "OK");
}

// Shared by dialling, answering and automatic answer. The new ring_generation_ disarms a ring
// timer already set, and last_data_time_ makes an escape wait for a full guard time after
// connecting.
void HayesModem::Connect() {
  connected_ = true;
  online_ = true;
  ringing_ = false;
  rings_ = 0;
  ++ring_generation_;
  plus_count_ = 0;
  last_data_time_ = Now();
  Result(kConnect, "CONNECT " + std::to_string(connect_rate()));
  UpdateLines();
}

// The new escape_generation_ voids a CheckEscape still scheduled for the call that ends here.
void HayesModem::HangUp(bool say_no_carrier) {
  connected_ = false;
  online_ = false;
  plus_count_ = 0;
  ++escape_generation_;
  if (say_no_carrier) Result(kNoCarrier, "NO CARRIER");
  UpdateLines();
}

// Bytes go to the far end even when they belong to an escape. The escape needs guard time without
// data, three S2 characters with the last two within guard of the first, then guard time without
// data again. S12 = 50 gives 50 x 200,000 = 10,000,000 units, or 1 s. S2 of 128 or more turns
// detection off.
void HayesModem::DataByte(uint8_t c) {
  remote_received_.push_back(c);
  int64_t now = Now();
  int64_t guard = int64_t(s_[12]) * kFiftieth;
  if (c == s_[2] && s_[2] < 128) {
    if (plus_count_ == 0) {
      if (last_data_time_ < 0 || now - last_data_time_ >= guard) {
        plus_count_ = 1;
        first_plus_time_ = now;
      }
    } else if (plus_count_ < 3 && now - first_plus_time_ <= guard) {
      ++plus_count_;
    } else {
      plus_count_ = 0;
      ++escape_generation_;
    }
    if (plus_count_ == 3 && host_) {
      // A further data byte, even a fourth plus, raises the generation, so the check set here then
      // does nothing.
      uint64_t generation = ++escape_generation_;
      host_->At(now + guard, [this, generation] { CheckEscape(generation); });
    }
  } else {
    plus_count_ = 0;
    ++escape_generation_;
  }
  last_data_time_ = now;
}

void HayesModem::CheckEscape(uint64_t generation) {
  if (generation != escape_generation_ || plus_count_ != 3 || !online_) return;
  // connected_ stays set, so the O command can return to the same call.
  online_ = false;
  plus_count_ = 0;
  Result(kOk, "OK");
}

void HayesModem::OnControlLines(uint16_t before, uint16_t after) {
  // Only DTR going from on to off counts. amp_d_ 0 ignores it, 1 enters command mode and keeps the
  // call, 2 hangs up, 3 also restores the defaults.
  if (!((before & kDtr) && !(after & kDtr))) return;
  if (amp_d_ == 1) {
    if (online_) {
      online_ = false;
      Result(kOk, "OK");
    }
  } else if (amp_d_ >= 2) {
    if (connected_) HangUp(true);
    if (amp_d_ == 3) DefaultSettings(), UpdateLines();
  }
}

void HayesModem::IncomingCall() {
  if (connected_) return;
  ringing_ = true;
  rings_ = 0;
  // Without this, the timer of a call already ringing would go on beside the new one.
  ++ring_generation_;
  Ring();
}

void HayesModem::Ring() {
  if (!ringing_) return;
  ++rings_;
  Result(kRing, "RING");
  uint16_t state = serial_state();
  NotifySerialState(uint16_t(state | kRingSignal));
  NotifySerialState(uint16_t(state & ~kRingSignal));
  if (host_ && suspended_ && remote_wake_armed_) host_->SignalRemoteWake();
  // S0 = 2 answers on the second ring and returns before another timer is set.
  if (s_[0] && rings_ >= s_[0]) return Connect();
  if (host_) {
    uint64_t generation = ring_generation_;
    host_->At(Now() + kRingPeriod, [this, generation] {
      if (generation == ring_generation_) Ring();
    });
  }
}

void HayesModem::RemoteSend(const Bytes& bytes) {
  // Bytes that come in command mode are dropped, not kept for a later O.
  if (online_) SendToHost(bytes);
}

void HayesModem::RemoteHangUp() {
  ringing_ = false;
  ++ring_generation_;
  if (connected_) HangUp(true);
}

}  // namespace usbsim
