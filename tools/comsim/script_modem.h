// The modem of --modem script:FILE: a CDC device that answers what the
// host sends by rules read from a file, for trying a program against a
// device that says what the user wants. One rule or setting a line:
//
//   # comment
//   echo on|off                 send every host byte back (default off)
//   lines [dcd] [dsr] [ring]    the line state it reports from the start
//   on TEXT reply TEXT          when the host has sent TEXT, answer TEXT
//   on TEXT lines dcd dsr       ... or change the lines it reports
//   on-dtr up|down reply TEXT   when DTR rises or drops (lines ... too)
//
// TEXT is a word or a quoted string with C escapes ("AT\r"). Host bytes
// collect until one rule's text is found in them; the rule found earliest
// acts and what it matched is dropped, with everything before it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "usbsim/cdc_modem.h"

namespace comsim {

struct ModemRule {
  enum class When { Text, DtrUp, DtrDown };
  When when = When::Text;
  std::string text;     // When::Text
  bool reply = false;
  std::string answer;   // with reply
  bool set_lines = false;
  uint16_t lines = 0;   // SERIAL_STATE bits with set_lines
};

struct ModemScript {
  bool echo = false;
  uint16_t lines = 0;
  std::vector<ModemRule> rules;
};

// Reads and checks a modem script; false with "FILE:LINE: why" in `*error`.
bool LoadModemScript(const std::string& path, ModemScript* script, std::string* error);
bool ParseModemScript(const std::string& name, const std::string& text, ModemScript* script,
                      std::string* error);

class ScriptModem : public usbsim::CdcModem {
 public:
  ScriptModem(usbsim::ModemOptions options, ModemScript script);
  void Reset() override;

 protected:
  void OnHostData(const uint8_t* data, size_t length) override;
  void OnControlLines(uint16_t before, uint16_t after) override;

 private:
  void Act(const ModemRule& rule);

  ModemScript script_;
  std::string pending_;  // host bytes no rule has matched yet
};

}  // namespace comsim
