/*
 * Turns script text into checked steps. LoadScript reads a file or standard input and passes the
 * text to ParseScript, which splits it line by line, looks the first word up in kCommands for the
 * argument count, and has CheckArguments test the values. The result grows in a local Script and
 * reaches the caller only when the whole text has passed, so a failure leaves the caller's Script
 * as it was. Parsing stops at the first bad line.
 */
#include "script.h"

#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <sstream>

#include "comm_port.h"
#include "options/numbers.h"
#include "text.h"

namespace comsim {
namespace {

#include "demo_script.inc"  // kDemoScript, made from scripts/demo.txt at build time

// How many words each command takes after its name (not counting a final
// "within D"), and whether "within" is allowed.
struct CommandShape {
  const char* name;
  int min_args;
  int max_args;  // -1: any number
  bool within;
};
// "modem" is absent because ParseScript handles it before the lookup; other words not listed here
// are refused as unknown.
const CommandShape kCommands[] = {
    {"open", 0, 0, false},          {"close", 0, 0, false},
    {"send", 1, 1, false},          {"expect", 1, 1, true},
    {"delay", 1, 1, false},         {"set-baud", 1, 1, false},
    {"format", 1, 1, false},        {"flow", 1, 1, false},
    {"dtr", 1, 1, false},           {"rts", 1, 1, false},
    {"break", 1, 1, false},         {"expect-lines", 1, -1, true},
    {"wait-mask", 1, -1, true},     {"purge", 1, -1, false},
    {"unplug", 0, 0, false},        {"replug", 0, 0, false},
    {"remote-send", 1, 1, false},   {"remote-expect", 1, 1, true},
    {"ring", 0, 0, false},          {"remote-hangup", 0, 0, false},
    {"sleep", 0, 1, false},         {"wake", 0, 0, false},
    {"wake-on-ring", 1, 1, false},
};

// Checks the arguments of one step; the runner trusts them afterwards.
bool CheckArguments(const ScriptStep& s, std::string* error) {
  // Reads a[0] without a test, relying on the count check made just before the call. Only sleep
  // may arrive without an argument, so it alone looks at a.empty() first.
  const std::string& c = s.command;
  const std::vector<std::string>& a = s.args;
  // Parsed values are thrown away here: the step keeps its arguments as text, and only the verdict
  // matters.
  int64_t v = 0;
  if (c == "delay") return ParseDuration(a[0], &v, error);
  if (c == "set-baud") return ParseBounded(a[0], 1, 4'000'000, &v, error);
  if (c == "format") {
    LineFormat f;
    return ParseLineFormat(a[0], &f, error);
  }
  if (c == "flow") {
    Flow f;
    return ParseFlow(a[0], &f, error);
  }
  // A bare sleep skips this block and passes at the end of the function.
  if (c == "sleep" && !a.empty()) {
    SYSTEM_POWER_STATE state;
    if (ParseSleepState(a[0], &state)) return true;
    *error = "'" + a[0] + "': S1, S2, S3 or S4 (hibernate); S3 when not given";
    return false;
  }
  if (c == "dtr" || c == "rts" || c == "break" || c == "wake-on-ring") {
    if (a[0] == "on" || a[0] == "off") return true;
    *error = c + " on or " + c + " off";
    return false;
  }
  if (c == "expect-lines") {
    for (const std::string& w : a) {
      // substr(1) on an empty word would throw, so that word is kept as it is; its w[0] is the
      // terminating zero, which fails the sign test below. "+dsr" gives the name "dsr".
      std::string name = w.empty() ? w : w.substr(1);
      if ((w[0] != '+' && w[0] != '-') ||
          (name != "cts" && name != "dsr" && name != "ring" && name != "dcd")) {
        *error = "'" + w + "': +LINE or -LINE, LINE one of cts dsr ring dcd";
        return false;
      }
    }
    return true;
  }
  if (c == "wait-mask") {
    for (const std::string& w : a) {
      uint32_t bit;
      if (!ParseEventName(w, &bit)) {
        *error = "'" + w + "' is no event (rxchar rxflag txempty cts dsr rlsd break err ring)";
        return false;
      }
    }
    return true;
  }
  if (c == "purge") {
    static const std::set<std::string> kPurge = {"rx", "tx", "rxabort", "txabort"};
    for (const std::string& w : a)
      if (!kPurge.count(w)) {
        *error = "'" + w + "': purge rx, tx, rxabort or txabort";
        return false;
      }
    return true;
  }
  // An empty text still counts as one argument, so the count check lets it through. It is refused
  // here for the two waiting commands, while send and remote-send accept it.
  if ((c == "expect" || c == "remote-expect") && a[0].empty()) {
    *error = c + ": the text is empty";
    return false;
  }
  return true;
}

}  // namespace

const char* DemoScript() { return kDemoScript; }

// The match is exact, so "s3" is refused. On false, *state is not written.
bool ParseSleepState(const std::string& text, SYSTEM_POWER_STATE* state) {
  static const struct {
    const char* name;
    SYSTEM_POWER_STATE state;
  } kStates[] = {{"S1", PowerSystemSleeping1},
                 {"S2", PowerSystemSleeping2},
                 {"S3", PowerSystemSleeping3},
                 {"S4", PowerSystemHibernate}};
  for (const auto& s : kStates) {
    if (text == s.name) {
      *state = s.state;
      return true;
    }
  }
  return false;
}

bool ParseScript(const std::string& name, const std::string& text, Script* script,
                 std::string* error) {
  Script out;
  out.name = name;
  std::istringstream in(text);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    // Counted before a line can be skipped, so blank lines count too and messages name the line as
    // an editor shows it.
    ++number;
    auto fail = [&](const std::string& message) {
      *error = name + ":" + std::to_string(number) + ": " + message;
      return false;
    };
    std::vector<Word> words;
    std::string why;
    if (!SplitWords(line, &words, &why)) return fail(why);
    if (words.empty()) continue;
    if (words[0].quoted) return fail("a line starts with a command, not a quoted text");
    ScriptStep step;
    step.line = number;
    step.source = line;
    // getline removes only the newline; this drops the carriage return of a CRLF file and trailing
    // spaces, so "open \r" is kept as "open".
    while (!step.source.empty() && (step.source.back() == '\r' || step.source.back() == ' '))
      step.source.pop_back();
    step.command = words[0].text;
    // A setting, not a step: it fills out.modem and never enters out.steps, which is how the next
    // check can tell that a command came first.
    if (step.command == "modem") {
      if (out.has_modem) return fail("a second modem line (a script has one port)");
      if (!out.steps.empty()) return fail("the modem line comes before every command");
      if (words.size() != 2) return fail("modem KIND[,OPTIONS]");
      if (!ParseModemSpec(words[1].text, &out.modem, &why)) return fail(why);
      out.has_modem = true;
      continue;
    }
    const CommandShape* shape = nullptr;
    for (const CommandShape& c : kCommands)
      if (step.command == c.name) shape = &c;
    if (!shape) return fail("unknown command '" + step.command + "'");
    for (size_t i = 1; i < words.size(); ++i) step.args.push_back(words[i].text);
    size_t n = step.args.size();
    // words[0] is the command, so words[n - 1] is the same word as args[n - 2]: a quoted "within"
    // stays plain text. For expect OK within 2s, n is 3, args[1] is the keyword, args[2] gives
    // 20,000,000 units of 100 ns, and one argument remains.
    if (shape->within && n >= 2 && step.args[n - 2] == "within" && !words[n - 1].quoted) {
      if (!ParseDuration(step.args[n - 1], &step.within_100ns, &why)) return fail(why);
      step.args.resize(n - 2);
    }
    // Counted after the time limit is cut off, so "expect within 2s" has no arguments left and is
    // refused.
    int count = int(step.args.size());
    if (count < shape->min_args || (shape->max_args >= 0 && count > shape->max_args)) {
      std::string want = shape->min_args == shape->max_args
                             ? std::to_string(shape->min_args)
                             : std::to_string(shape->min_args) + " or more";
      return fail(step.command + " takes " + want + " argument" +
                  (shape->min_args == 1 && shape->max_args == 1 ? "" : "s") +
                  (shape->min_args == 1 && shape->max_args == 1 ? " (quote a text with spaces)" : "") +
                  ", not " + std::to_string(count));
    }
    if (!CheckArguments(step, &why)) return fail(step.command + ": " + why);
    out.steps.push_back(std::move(step));
  }
  *script = std::move(out);
  return true;
}

bool LoadScript(const std::string& path, Script* script, std::string* error) {
  std::string text;
  if (path == "-") {
    text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else {
    // Binary mode passes the bytes on unchanged, carriage returns included.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      *error = "script " + path + ": cannot be read";
      return false;
    }
    std::ostringstream s;
    // An empty file sets failbit on s, yet s.str() still returns an empty text, which parses to a
    // script without steps.
    s << in.rdbuf();
    text = s.str();
  }
  return ParseScript(path == "-" ? "standard input" : path, text, script, error);
}

}  // namespace comsim
