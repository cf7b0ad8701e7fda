// `comsim run FILE`: a scripted session on virtual time. The script is
// read and checked whole before anything runs; then the driver is loaded,
// the modem plugged, and each line runs in order while the transcript is
// printed. The same seed gives the same run.
//
// One command a line; '#' starts a comment; TEXT is a word or a quoted
// string with C escapes ("ATZ\r", "\x1b"); DURATION is 250ms, 1.5s, 2min.
//
//   modem KIND[,OPTIONS]      the modem plugged (loopback, hayes, script:FILE;
//                             before any other command; --modem overrides it)
//   open / close              open or close the COM port
//   send TEXT                 write TEXT to the port
//   expect TEXT [within D]    wait until TEXT has come after what the last
//                             expect consumed (default time-out 3s)
//   delay D                   let virtual time pass
//   set-baud N                the port's baud rate
//   format 8N1                data bits, parity (N O E M S), stop bits (1 1.5 2)
//   flow none|rtscts|dtrdsr|xonxoff
//   dtr on|off, rts on|off, break on|off
//   expect-lines [+-]LINE...  [within D]  modem status: +dsr +dcd -ring (cts dsr ring dcd)
//   wait-mask EVENT... [within D]  set the event mask and wait for one of them
//                             (rxchar rxflag txempty cts dsr rlsd break err ring)
//   purge rx|tx|rxabort|txabort...
//   unplug / replug           pull the modem out, plug it back
//   remote-send TEXT          Hayes modem: the remote end sends TEXT
//   remote-expect TEXT [within D]  Hayes modem: the remote end has received TEXT
//   ring / remote-hangup      Hayes modem: an incoming call; the remote end hangs up
//                             (a call while the machine sleeps may wake it)
//   sleep [S1|S2|S3|S4]       the machine sleeps (S3 when not given; S4 hibernates);
//                             until the wake only delay, ring, the remote end,
//                             unplug, replug and wake-on-ring run
//   wake                      the machine wakes (S0)
//   wake-on-ring on|off       "WakeOnRing" in the modem's device key, read at every
//                             sleep: a call then wakes the machine (a modem whose
//                             layout offers remote wake-up: layout=remote-wake)
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "km/kernel.h"
#include "options/modem_spec.h"

namespace comsim {

struct ScriptStep {
  int line = 0;
  std::string source;              // the line as written
  std::string command;             // the first word
  std::vector<std::string> args;   // the other words, quotes removed
  int64_t within_100ns = -1;       // "within D" when given
};

struct Script {
  std::string name;                // the file, for messages
  bool has_modem = false;
  ModemSpec modem;                 // from the "modem" line
  std::vector<ScriptStep> steps;
};

// Parses and checks a script; false with "NAME:LINE: why" in `*error`.
bool ParseScript(const std::string& name, const std::string& text, Script* script,
                 std::string* error);
// Reads FILE ("-": standard input) and parses it.
bool LoadScript(const std::string& path, Script* script, std::string* error);

// The demonstration `comsim demo` runs: an AT dialogue with a Hayes modem.
const char* DemoScript();

// "S1".."S4" of the sleep command.
bool ParseSleepState(const std::string& text, SYSTEM_POWER_STATE* state);

}  // namespace comsim
