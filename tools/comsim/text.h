// Text helpers shared by the scripts and the transcripts: splitting a
// script line into words (a quoted word takes C escapes: \r \n \t \\ \"
// \xHH), and showing bytes the way a script would write them.
#pragma once

#include <string>
#include <vector>

namespace comsim {

struct Word {
  std::string text;
  bool quoted = false;
};

// Splits `line` into words; a '#' outside quotes starts a comment. False
// with `*error` on an unterminated quote or a bad escape.
bool SplitWords(const std::string& line, std::vector<Word>* words, std::string* error);

// Bytes as a C-like string literal: control characters and bytes above
// 0x7E escaped, so the transcript shows exactly what went over the line.
std::string Escape(const std::string& bytes);

}  // namespace comsim
