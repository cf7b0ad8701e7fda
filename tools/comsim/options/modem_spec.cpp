/*
 * Turns the text of a modem option into a ModemSpec and, later, the spec into a simulated device.
 * ParseModemSpec checks the text and records which settings were spelled out, ApplyModemDefaults
 * fills in the others, and MakeModem builds the model, so they belong in that order. The parsers
 * of single settings report through the same error string as their caller. A script's contents are
 * not looked at until MakeModem, so a spec that parsed can still fail there.
 */
#include "options/modem_spec.h"

#include <sstream>

#include "options/numbers.h"
#include "script_modem.h"

namespace comsim {

std::string ModemSpec::KindName() const {
  switch (kind) {
    case Kind::Loopback: return "loopback";
    case Kind::Hayes: return "hayes";
    case Kind::Script: return "script:" + script_path;
  }
  return "?";
}

std::string ModemSpec::Describe() const {
  std::string what = kind == Kind::Loopback ? "loopback plug"
                     : kind == Kind::Hayes  ? "Hayes AT modem"
                                            : "scripted modem " + script_path;
  // The rate shows only when it is not zero: a Hayes spec with line_rate 960 reads "Hayes AT modem
  // (acm, full speed, 960 bytes/s)".
  std::string rate = line_rate ? ", " + std::to_string(line_rate) + " bytes/s" : "";
  return what + " (" + layout + ", " + (speed == usbsim::Speed::High ? "high" : "full") +
         " speed" + rate + ")";
}

bool ParseSpeed(const std::string& text, usbsim::Speed* speed, std::string* error) {
  if (text == "full") *speed = usbsim::Speed::Full;
  else if (text == "high") *speed = usbsim::Speed::High;
  else {
    *error = "speed '" + text + "': full or high";
    return false;
  }
  return true;
}

bool CheckLayout(const std::string& name, std::string* error) {
  // Gathered for the error message; the list is complete only when no name matched, the one case
  // that uses it.
  std::string names;
  for (const usbsim::ModemLayout& l : usbsim::ModemLayouts()) {
    if (name == l.name) return true;
    names += names.empty() ? l.name : std::string(", ") + l.name;
  }
  *error = "layout '" + name + "': one of " + names;
  return false;
}

// ParseBounded leaves its own message in error, and a failure here puts the option's meaning in
// front of it. The upper bound also makes the narrowing to uint32_t lossless.
bool ParseLineRate(const std::string& text, uint32_t* rate, std::string* error) {
  int64_t v = 0;
  // 0 paces by the line coding; 12 Mbit/s is the most a full-speed bus
  // carries and a bound well above any modem's line.
  if (!ParseBounded(text, 0, 10'000'000, &v, error)) {
    *error = "line rate (bytes per second): " + *error;
    return false;
  }
  *rate = uint32_t(v);
  return true;
}

bool ParseModemSpec(const std::string& text, ModemSpec* spec, std::string* error) {
  // Filled in a local copy, so a bad setting further on leaves the caller's spec untouched.
  ModemSpec s;
  std::vector<std::string> parts;
  std::istringstream in(text);
  // The split comes before any other parsing, so a comma inside a script path would end the path.
  for (std::string part; std::getline(in, part, ',');) parts.push_back(part);
  if (parts.empty() || parts[0].empty()) {
    *error = "modem '" + text + "': loopback, hayes or script:FILE";
    return false;
  }
  const std::string& kind = parts[0];
  if (kind == "loopback") s.kind = ModemSpec::Kind::Loopback;
  else if (kind == "hayes") s.kind = ModemSpec::Kind::Hayes;
  else if (kind.rfind("script:", 0) == 0 && kind.size() > 7) {
    s.kind = ModemSpec::Kind::Script;
    // Seven is the length of "script:", so "script:a.txt" gives "a.txt".
    s.script_path = kind.substr(7);
  } else {
    *error = "modem '" + kind + "': loopback, hayes or script:FILE";
    return false;
  }
  for (size_t i = 1; i < parts.size(); ++i) {
    size_t eq = parts[i].find('=');
    // Without '=' the key is the whole part, so "speed" alone matches by name and is turned down
    // by the eq test.
    std::string key = parts[i].substr(0, eq), value = eq == std::string::npos ? "" : parts[i].substr(eq + 1);
    if (key == "speed" && eq != std::string::npos) {
      if (!ParseSpeed(value, &s.speed, error)) return false;
      s.speed_given = true;
    } else if (key == "layout" && eq != std::string::npos) {
      if (!CheckLayout(value, error)) return false;
      s.layout = value;
      s.layout_given = true;
    } else if (key == "line-rate" && eq != std::string::npos) {
      if (!ParseLineRate(value, &s.line_rate, error)) return false;
      s.line_rate_given = true;
    } else {
      *error = "modem '" + text + "': '" + parts[i] +
               "' is not speed=full|high, layout=NAME or line-rate=N";
      return false;
    }
  }
  *spec = s;
  return true;
}

// The flags decide, not the values: "hayes,speed=full" stays at full under a default of high. The
// kind and the script path are never taken from the defaults.
void ApplyModemDefaults(ModemSpec* spec, const ModemSpec& defaults) {
  if (!spec->speed_given) spec->speed = defaults.speed;
  if (!spec->layout_given) spec->layout = defaults.layout;
  if (!spec->line_rate_given) spec->line_rate = defaults.line_rate;
}

bool MakeModem(const ModemSpec& spec, std::shared_ptr<usbsim::CdcModem>* modem,
               std::string* error) {
  usbsim::ModemOptions options;
  options.layout = usbsim::FindModemLayout(spec.layout);
  options.speed = spec.speed;
  options.line_rate = spec.line_rate;
  switch (spec.kind) {
    case ModemSpec::Kind::Loopback:
      *modem = std::make_shared<usbsim::LoopbackModem>(options);
      return true;
    case ModemSpec::Kind::Hayes:
      *modem = std::make_shared<usbsim::HayesModem>(options);
      return true;
    case ModemSpec::Kind::Script: {
      ModemScript script;
      // The script is loaded before the model is created, so a failure leaves the caller's pointer
      // as it was.
      if (!LoadModemScript(spec.script_path, &script, error)) return false;
      *modem = std::make_shared<ScriptModem>(options, std::move(script));
      return true;
    }
  }
  return false;
}

}  // namespace comsim
