// What is plugged: --modem KIND[,speed=full|high][,layout=NAME][,line-rate=N],
// where KIND is loopback, hayes or script:FILE. --speed, --layout and
// --line-rate give the defaults of every modem that does not say.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "usbsim/cdc_modem.h"

namespace comsim {

struct ModemSpec {
  enum class Kind { Loopback, Hayes, Script };
  Kind kind = Kind::Loopback;
  std::string script_path;  // Kind::Script: the device's script
  usbsim::Speed speed = usbsim::Speed::Full;
  std::string layout = "acm";  // a preset of usbsim::ModemLayouts()
  uint32_t line_rate = 0;      // bytes per second towards the host; 0: from the line coding
  bool speed_given = false, layout_given = false, line_rate_given = false;

  std::string KindName() const;  // "loopback", "hayes", "script:FILE"
  std::string Describe() const;  // "Hayes AT modem (acm, full speed)"
};

// Parses one --modem value. False with `*error` set on a bad one.
bool ParseModemSpec(const std::string& text, ModemSpec* spec, std::string* error);
bool ParseSpeed(const std::string& text, usbsim::Speed* speed, std::string* error);
bool CheckLayout(const std::string& name, std::string* error);
bool ParseLineRate(const std::string& text, uint32_t* rate, std::string* error);

// Fills what a spec did not say from the defaults.
void ApplyModemDefaults(ModemSpec* spec, const ModemSpec& defaults);

// Builds the model. A script modem reads its file now: false with
// `*error` when it cannot be read or parsed.
bool MakeModem(const ModemSpec& spec, std::shared_ptr<usbsim::CdcModem>* modem,
               std::string* error);

}  // namespace comsim
