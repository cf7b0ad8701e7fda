/*
 * Runs the comsim binary through the shell, with files in the test's directory carrying its input
 * and output. A one-shot run blocks and then reads those files back, while a server is forked and
 * its output file is polled. The server's wait status is shared by the waiting and stopping code,
 * so the child is reaped only once.
 */
#include "comsim_tool.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace comsim_test {

namespace {
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}
}  // namespace

ToolRun RunComsim(const std::string& arguments, const std::string& directory,
                  const std::string& input) {
  ToolRun run;
  std::string in = directory + "/.stdin", out = directory + "/.stdout", err = directory + "/.stderr";
  std::ofstream(in, std::ios::binary) << input;
  std::string command = "cd '" + directory + "' && '" + COMSIM_PATH + "' " + arguments + " <'" +
                        in + "' >'" + out + "' 2>'" + err + "'";
  // The shell applies redirections left to right, so a second one after the arguments would win
  // and leave the test's own file empty.
  if (arguments.find('>') != std::string::npos)  // the test redirects standard output itself
    command = "cd '" + directory + "' && '" + COMSIM_PATH + "' " + arguments + " <'" + in +
              "' 2>'" + err + "'";
  int status = std::system(command.c_str());
  // An exit code of 3 comes back as 3; a shell ended by a signal gives -1.
  run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = Slurp(out);
  run.err = Slurp(err);
  return run;
}

Server::Server(const ScratchDir& dir, const std::string& arguments) {
  out_path_ = dir.path() + "/.server";
  pid_ = fork();
  if (pid_ == 0) {
    int fd = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    if (chdir(dir.path().c_str()) != 0) _exit(127);
    // With exec the server takes over the shell's process, so pid_ names comsim itself and SIGTERM
    // reaches it directly.
    std::string command = std::string("exec '") + COMSIM_PATH + "' serve " + arguments;
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
}

Server::~Server() { Stop(); }

std::string Server::Output() const { return Slurp(out_path_); }

bool Server::WaitFor(const std::string& text, double seconds, std::string* output) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    std::string now = Output();
    if (output) *output = now;
    if (now.find(text) != std::string::npos) return true;
    // A negative status_ means not yet reaped.
    if (pid_ > 0 && status_ < 0 && waitpid(pid_, &status_, WNOHANG) == pid_) {
      // Read again, since the server may have written the text between the last read and its exit.
      if (output) *output = Output();
      return Output().find(text) != std::string::npos;
    }
    if (status_ >= 0 || std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string Server::Find(const std::string& prefix) const {
  std::string o = Output();
  size_t at = o.find(prefix);
  if (at == std::string::npos) return "";
  at += prefix.size();
  size_t end = o.find_first_of(" \n", at);
  // With no space or newline after the prefix, end is npos and substr runs to the end of the
  // output.
  return o.substr(at, end - at);
}

int Server::Stop() {
  // Skipped once WaitFor has reaped the child, whose pid may by then belong to another process.
  // The polling below lasts about 500 x 20 ms, or 10 seconds.
  if (pid_ > 0 && status_ < 0) {
    kill(pid_, SIGTERM);
    // Bounded: a server that does not stop is killed and the test fails.
    for (int i = 0; i < 500 && waitpid(pid_, &status_, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (status_ < 0) {
      ADD_FAILURE() << "comsim serve did not stop on SIGTERM\n" << Output();
      kill(pid_, SIGKILL);
      waitpid(pid_, &status_, 0);
    }
  }
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

}  // namespace comsim_test
