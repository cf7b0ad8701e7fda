/*
 * Scans a script line once from left to right into bare and quoted words, and in the other
 * direction renders raw bytes as printable escapes.
 */
#include "text.h"

#include <cstdio>

namespace comsim {

// Words finished before an error stay in `words`, so the result must be checked first; `*error` is
// written only on failure.
bool SplitWords(const std::string& line, std::vector<Word>* words, std::string* error) {
  words->clear();
  size_t i = 0, n = line.size();
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  while (i < n) {
    char c = line[i];
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
      continue;
    }
    if (c == '#') break;
    Word w;
    // A bare word runs to the next blank, so a '#' or a quote inside it is literal: a#b is one
    // word.
    if (c != '"') {
      while (i < n && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') w.text += line[i++];
      words->push_back(std::move(w));
      continue;
    }
    w.quoted = true;
    ++i;
    bool closed = false;
    while (i < n) {
      char d = line[i++];
      if (d == '"') {
        closed = true;
        break;
      }
      if (d != '\\') {
        w.text += d;
        continue;
      }
      // A backslash that ends the line leaves `closed` false and is reported as a missing quote.
      if (i == n) break;
      char e = line[i++];
      switch (e) {
        case 'r': w.text += '\r'; break;
        case 'n': w.text += '\n'; break;
        case 't': w.text += '\t'; break;
        case '0': w.text += '\0'; break;
        case '\\': w.text += '\\'; break;
        case '"': w.text += '"'; break;
        case 'x': {
          // Exactly two digits are taken: \x414 gives 4 * 16 + 1 = 65, 'A', then a plain '4'.
          int hi = i < n ? hex(line[i]) : -1, lo = i + 1 < n ? hex(line[i + 1]) : -1;
          if (hi < 0 || lo < 0) {
            *error = "\\x wants two hex digits";
            return false;
          }
          w.text += char(hi * 16 + lo);
          i += 2;
          break;
        }
        default:
          *error = std::string("unknown escape \\") + e;
          return false;
      }
    }
    if (!closed) {
      *error = "the quoted text has no closing \"";
      return false;
    }
    words->push_back(std::move(w));
  }
  return true;
}

std::string Escape(const std::string& bytes) {
  std::string out;
  // Unsigned, so that byte 0xE9 prints as \xe9 even where char is signed.
  for (unsigned char c : bytes) {
    switch (c) {
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20 || c > 0x7E) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += char(c);
        }
    }
  }
  return out;
}

}  // namespace comsim
