/*
 * Reads a rule file and plays a modem by it. LoadModemScript passes the file's text to
 * ParseModemScript, which fills a ModemScript; ScriptModem keeps that and consults its rules when
 * host bytes arrive or DTR changes, carrying out the chosen ones through Act. Unmatched host bytes
 * stay in pending_ between calls, so a text split over several transfers is still found.
 */
#include "script_modem.h"

#include <fstream>
#include <sstream>

#include "text.h"

namespace comsim {
namespace {

// Parses "dcd dsr ring" (or "none") starting at words[i].
bool ParseLines(const std::vector<Word>& words, size_t i, uint16_t* lines, std::string* error) {
  *lines = 0;
  // "none" adds no bit, so "lines none" and a bare "lines" both give 0. Words combine by OR.
  for (; i < words.size(); ++i) {
    const std::string& w = words[i].text;
    if (w == "dcd") *lines |= usbsim::kRxCarrier;
    else if (w == "dsr") *lines |= usbsim::kTxCarrier;
    else if (w == "ring") *lines |= usbsim::kRingSignal;
    else if (w != "none") {
      *error = "unknown line '" + w + "' (dcd, dsr, ring or none)";
      return false;
    }
  }
  return true;
}

// "reply TEXT" or "lines ..." after a rule's condition.
bool ParseAction(const std::vector<Word>& words, size_t i, ModemRule* rule, std::string* error) {
  if (i >= words.size()) {
    *error = "the rule says nothing to do (reply TEXT or lines ...)";
    return false;
  }
  // A quoted "reply" or "lines" is not taken as the keyword.
  if (words[i].text == "reply" && !words[i].quoted) {
    // Exactly one word must follow: in "on AT reply OK", i is 2 and there are 4 words.
    if (i + 2 != words.size()) {
      *error = "reply takes one text (quote it when it has spaces)";
      return false;
    }
    rule->reply = true;
    rule->answer = words[i + 1].text;
    return true;
  }
  if (words[i].text == "lines" && !words[i].quoted) {
    rule->set_lines = true;
    return ParseLines(words, i + 1, &rule->lines, error);
  }
  *error = "'" + words[i].text + "': a rule does reply TEXT or lines ...";
  return false;
}

}  // namespace

// Writes into *script as it goes, so after a failure the settings and rules read before the bad
// line are still there. A later echo or lines setting replaces the earlier one, while rules pile
// up in file order, which OnHostData uses to settle ties.
bool ParseModemScript(const std::string& name, const std::string& text, ModemScript* script,
                      std::string* error) {
  std::istringstream in(text);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    std::vector<Word> words;
    std::string why;
    auto fail = [&](const std::string& message) {
      *error = name + ":" + std::to_string(number) + ": " + message;
      return false;
    };
    if (!SplitWords(line, &words, &why)) return fail(why);
    if (words.empty()) continue;
    const std::string& head = words[0].text;
    if (head == "echo") {
      if (words.size() != 2 || (words[1].text != "on" && words[1].text != "off"))
        return fail("echo on or echo off");
      script->echo = words[1].text == "on";
    } else if (head == "lines") {
      if (!ParseLines(words, 1, &script->lines, &why)) return fail(why);
    } else if (head == "on") {
      if (words.size() < 2) return fail("on TEXT reply TEXT");
      ModemRule rule;
      rule.text = words[1].text;
      // An empty text would be found at position 0 every time and erase nothing, so the loop in
      // OnHostData would never end.
      if (rule.text.empty()) return fail("on: the text is empty");
      if (!ParseAction(words, 2, &rule, &why)) return fail(why);
      script->rules.push_back(rule);
    } else if (head == "on-dtr") {
      if (words.size() < 2 || (words[1].text != "up" && words[1].text != "down"))
        return fail("on-dtr up|down reply TEXT");
      ModemRule rule;
      rule.when = words[1].text == "up" ? ModemRule::When::DtrUp : ModemRule::When::DtrDown;
      if (!ParseAction(words, 2, &rule, &why)) return fail(why);
      script->rules.push_back(rule);
    } else {
      return fail("unknown setting '" + head + "' (echo, lines, on, on-dtr)");
    }
  }
  return true;
}

bool LoadModemScript(const std::string& path, ModemScript* script, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "modem script " + path + ": cannot be read";
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  return ParseModemScript(path, text.str(), script, error);
}

ScriptModem::ScriptModem(usbsim::ModemOptions options, ModemScript script)
    : CdcModem(std::move(options)), script_(std::move(script)) {}

// Bytes collected before the reset must not complete a match after it, and line states set by
// rules give way to the script's starting state.
void ScriptModem::Reset() {
  CdcModem::Reset();
  pending_.clear();
  SetSerialState(script_.lines);
}

// ParseAction sets just one of the two flags, so a parsed rule either replies or changes the
// lines.
void ScriptModem::Act(const ModemRule& rule) {
  if (rule.reply) SendToHost(usbsim::Bytes(rule.answer.begin(), rule.answer.end()));
  if (rule.set_lines) SetSerialState(rule.lines);
}

void ScriptModem::OnHostData(const uint8_t* data, size_t length) {
  // The echo goes out before the rules are tried, so the host sees its own bytes ahead of an
  // answer.
  if (script_.echo) SendToHost(usbsim::Bytes(data, data + length));
  pending_.append(reinterpret_cast<const char*>(data), length);
  // One transfer can hold several matches, so this repeats until no rule is found.
  for (;;) {
    const ModemRule* first = nullptr;
    size_t at = std::string::npos;
    for (const ModemRule& rule : script_.rules) {
      if (rule.when != ModemRule::When::Text) continue;
      size_t found = pending_.find(rule.text);
      // The strict comparison leaves a tie to the rule listed first. With "AT" listed before
      // "ATZ", the input "ATZ" triggers "AT" and leaves "Z" pending.
      if (found != std::string::npos && (at == std::string::npos || found < at)) {
        at = found;
        first = &rule;
      }
    }
    if (!first) break;
    // Drops the match and all before it: "xxATZ\r" with "ATZ" found at 2 loses 5 bytes and keeps
    // "\r".
    pending_.erase(0, at + first->text.size());
    Act(*first);
  }
  // Nothing longer than the longest rule can still start a match.
  size_t longest = 0;
  for (const ModemRule& rule : script_.rules) longest = std::max(longest, rule.text.size());
  // Keeps the tail, where a match may have begun: with a longest text of 3, "abcdAT" becomes
  // "dAT". DTR rules have an empty text, so a script with only those keeps nothing.
  if (pending_.size() > longest) pending_.erase(0, pending_.size() - longest);
}

void ScriptModem::OnControlLines(uint16_t before, uint16_t after) {
  // The exclusive or leaves the bits that changed; a change of other lines alone triggers no rule.
  if (!((before ^ after) & usbsim::kDtr)) return;
  ModemRule::When when = (after & usbsim::kDtr) ? ModemRule::When::DtrUp : ModemRule::When::DtrDown;
  // Unlike text rules, each rule for this edge acts, in file order.
  for (const ModemRule& rule : script_.rules)
    if (rule.when == when) Act(rule);
}

}  // namespace comsim
