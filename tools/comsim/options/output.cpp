/*
 * Sends output to a named file or standard output and holds the first write failure until Close
 * reports it. Write returns nothing, so a caller learns of a loss only from Close. The stream
 * behind Text and Say is a separate global: opening "-" does not change it, so the caller has to
 * call SetText.
 */
#include "options/output.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

namespace comsim {
namespace {
FILE* g_text = stdout;
}

FILE* Text() { return g_text; }
void SetText(FILE* f) { g_text = f; }

void Say(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::vfprintf(g_text, fmt, args);
  va_end(args);
}

// An error found here is dropped; call Close first to learn of it.
OutputFile::~OutputFile() {
  std::string ignored;
  Close(&ignored);
}

bool OutputFile::Open(const std::string& what, const std::string& path, bool binary,
                      std::string* error) {
  what_ = what;
  path_ = path;
  if (path.empty()) {
    *error = what + ": the file name is empty (use - for standard output)";
    return false;
  }
  if (path == "-") {
    if (binary && isatty(STDOUT_FILENO)) {
      *error = what + " -: standard output is a terminal; redirect it or name a file";
      return false;
    }
    file_ = stdout;
    return true;
  }
  file_ = std::fopen(path.c_str(), binary ? "wb" : "w");
  if (!file_) {
    *error = what + " " + path + ": cannot open: " + std::strerror(errno);
    return false;
  }
  // Whether a path is a terminal is known only once it is open. Clearing file_ keeps the
  // destructor from closing it twice.
  if (binary && isatty(fileno(file_))) {
    std::fclose(file_);
    file_ = nullptr;
    *error = what + " " + path + ": a terminal takes no binary capture";
    return false;
  }
  return true;
}

std::string OutputFile::Describe() const { return is_stdout() ? "standard output" : path_; }

void OutputFile::Write(const std::string& text) {
  if (!file_ || text.empty()) return;
  if (std::fwrite(text.data(), 1, text.size(), file_) != text.size() && !write_errno_)
    write_errno_ = errno ? errno : EIO;
}

bool OutputFile::Close(std::string* error) {
  if (!file_) return true;
  if (std::fflush(file_) != 0 && !write_errno_) write_errno_ = errno ? errno : EIO;
  if (std::ferror(file_) && !write_errno_) write_errno_ = EIO;
  // Standard output is flushed but left open, since other code still prints to it.
  if (file_ != stdout && std::fclose(file_) != 0 && !write_errno_) write_errno_ = errno ? errno : EIO;
  file_ = nullptr;
  if (!write_errno_) return true;
  *error = what_ + " " + Describe() + ": write failed: " + std::strerror(write_errno_);
  return false;
}

bool FlushStandardOutput(std::string* error) {
  // The error flag may stem from an earlier write while this flush succeeds, so errno is cleared
  // to keep a stale value out of the message.
  errno = 0;
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return true;
  *error = std::string("standard output: write failed: ") + std::strerror(errno ? errno : EIO);
  return false;
}

}  // namespace comsim
