// Output files of a run: the trace, the JSON summary, the USB capture, the
// exported registry. Each is opened before the session starts, so a path
// that cannot be written stops the run before anything happened; "-" means
// standard output, and the human-readable transcript then moves to standard
// error so that what a pipe gets stays one format. A write that fails (a
// full disk) is remembered and reported at the end.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace comsim {

class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // `what` names the option for messages ("--trace"). A binary file refuses
  // a terminal. Returns false with `*error` set when it cannot be opened.
  bool Open(const std::string& what, const std::string& path, bool binary, std::string* error);
  bool is_open() const { return file_ != nullptr; }
  bool is_stdout() const { return path_ == "-"; }
  const std::string& path() const { return path_; }
  // Where the contents go: "standard output" or the path.
  std::string Describe() const;
  FILE* file() const { return file_; }

  void Write(const std::string& text);
  // Flushes and closes; false (with `*error`) when any write failed.
  bool Close(std::string* error);

 private:
  std::string what_;
  std::string path_;
  FILE* file_ = nullptr;
  int write_errno_ = 0;
};

// Where the transcript and other human-readable text go: standard output,
// or standard error when an output file took standard output.
FILE* Text();
void SetText(FILE* f);
void Say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Checks that standard output took everything written to it; false with
// `*error` set when it did not (a full disk, a closed pipe).
bool FlushStandardOutput(std::string* error);

}  // namespace comsim
