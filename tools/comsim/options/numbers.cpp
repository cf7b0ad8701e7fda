/*
 * Converts option text to numbers strictly: the whole text must fit the expected form, and the
 * result is stored only on success, so a failed call leaves the caller's value alone.
 */
#include "options/numbers.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace comsim {

bool ParseSeed(const std::string& text, uint64_t* seed, std::string* error) {
  if (text.empty() || text.size() > 20) {
    *error = "'" + text + "' is not an unsigned 64-bit decimal";
    return false;
  }
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      *error = "'" + text + "' is not an unsigned 64-bit decimal";
      return false;
    }
    uint64_t digit = uint64_t(c - '0');
    // Tests before multiplying, as unsigned overflow would wrap silently. With v at
    // 1844674407370955161 a next digit of 5 passes and 6 is refused.
    if (v > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
      *error = "'" + text + "' is larger than 18446744073709551615";
      return false;
    }
    v = v * 10 + digit;
  }
  *seed = v;
  return true;
}

bool ParseBounded(const std::string& text, int64_t min, int64_t max, int64_t* value,
                  std::string* error) {
  auto range = [&] {
    return "'" + text + "' is not a whole number from " + std::to_string(min) + " to " +
           std::to_string(max);
  };
  // A lone "-" is not taken as a sign, so it fails the digit test.
  size_t i = text.size() > 1 && text[0] == '-' ? 1 : 0;
  if (i == text.size() || text.size() > 19 + i) {
    *error = range();
    return false;
  }
  for (size_t k = i; k < text.size(); ++k)
    if (!std::isdigit(static_cast<unsigned char>(text[k]))) {
      *error = range();
      return false;
    }
  // Nineteen digits can still exceed the type; strtoll then returns its largest value, which a
  // smaller max refuses.
  long long v = std::strtoll(text.c_str(), nullptr, 10);
  if (v < min || v > max) {
    *error = range();
    return false;
  }
  *value = v;
  return true;
}

bool ParseDuration(const std::string& text, int64_t* duration_100ns, std::string* error) {
  size_t i = 0;
  while (i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.'))
    ++i;
  // "1.5s" splits into "1.5" and "s", giving 1.5 * 1e7 = 15000000 units.
  std::string number = text.substr(0, i), unit = text.substr(i);
  double scale = 0;
  if (unit == "ms") scale = 1e4;
  else if (unit == "s") scale = 1e7;
  else if (unit == "min") scale = 60e7;
  char* end = nullptr;
  double v = number.empty() ? -1 : std::strtod(number.c_str(), &end);
  // A scale of 0 means an unknown unit. The end test catches a number strtod did not read whole,
  // such as a lone ".".
  if (scale == 0 || v < 0 || end != number.c_str() + number.size() ||
      number.find('.') != number.rfind('.')) {
    *error = "'" + text + "' is not a duration (a number and ms, s or min: 250ms, 1.5s)";
    return false;
  }
  double t = v * scale;
  // 864e9 is 86400 seconds in 100-ns units; the limit also keeps the rounding within int64_t.
  if (t > 864e9) {
    *error = "'" + text + "' is longer than a day";
    return false;
  }
  *duration_100ns = int64_t(std::llround(t));
  return true;
}

}  // namespace comsim
