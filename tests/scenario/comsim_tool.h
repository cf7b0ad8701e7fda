// Running the built comsim as a user runs it: arguments through a shell,
// standard output and standard error kept apart, the exit status; and a
// server in the background whose output is waited on, never slept on.
#pragma once

#include <string>
#include <vector>

#include "support/scratch_dir.h"

#ifndef COMSIM_PATH
#error "COMSIM_PATH names the comsim binary under test"
#endif

namespace comsim_test {

struct ToolRun {
  int exit_status = -1;
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs "comsim ARGUMENTS" through /bin/sh in `directory`, feeding `input`.
ToolRun RunComsim(const std::string& arguments, const std::string& directory,
                  const std::string& input = "");

// A scratch directory of the test's own, removed with everything in it.
using ::ScratchDir;

// `comsim serve ARGUMENTS` in the background, its output going to files.
class Server {
 public:
  Server(const ScratchDir& dir, const std::string& arguments);
  ~Server();  // SIGTERM, then waits
  // Waits until the output holds `text` (or the server ended, or
  // `seconds` passed); returns the output so far.
  bool WaitFor(const std::string& text, double seconds, std::string* output = nullptr);
  std::string Output() const;
  // The first word after `prefix` in the output ("rfc2217://" -> "127.0.0.1:4000").
  std::string Find(const std::string& prefix) const;
  // SIGTERM and the exit status.
  int Stop();

 private:
  std::string out_path_;
  int pid_ = -1;
  int status_ = -1;
};

}  // namespace comsim_test
