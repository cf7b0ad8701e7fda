/*
 * Cuts a byte stream into timed pieces, keeping its state between Feed calls so that a "\r\n"
 * split across two calls still ends one piece, and prints transcript lines.
 */
#include "transcript.h"

#include "options/output.h"
#include "sim/world.h"
#include "text.h"

namespace comsim {

void PieceSplitter::Feed(int64_t time, const std::string& bytes) {
  for (char c : bytes) {
    // For "AT\r\r\nOK\r\n", the second '\r' ends the echo "AT\r" here.
    if (pending_cr_ && c != '\n') End();
    if (!open_) {
      current_.time = time;
      open_ = true;
    }
    current_.bytes += c;
    pending_cr_ = false;
    if (c == '\n') {
      End();
    } else if (c == '\r') {
      pending_cr_ = true;
    }
  }
}

void PieceSplitter::Flush() {
  if (open_) End();
  // Checked after End, which may itself have just set a bare "\r\n" aside.
  if (!prefix_.bytes.empty()) {
    done_.push_back(prefix_);
    prefix_ = {};
  }
}

std::vector<PieceSplitter::Piece> PieceSplitter::Take() {
  std::vector<Piece> out;
  out.swap(done_);
  return out;
}

void PieceSplitter::End() {
  pending_cr_ = false;
  open_ = false;
  Piece p = current_;
  current_ = {};
  // A second bare "\r\n" in a row is joined to the first and delivered as "\r\n\r\n", with the
  // first one's time.
  if (p.bytes == "\r\n" && prefix_.bytes.empty()) {
    prefix_ = p;
    return;
  }
  if (!prefix_.bytes.empty()) {
    p.bytes = prefix_.bytes + p.bytes;
    p.time = prefix_.time;
    prefix_ = {};
  }
  done_.push_back(p);
}

void ShowLine(double seconds, const char* direction, const std::string& bytes,
              const char* note) {
  sim::Trace("comsim", std::string(direction) + " " + Escape(bytes));
  Say("  [%7.3f] %s %s%s%s\n", seconds, direction, Escape(bytes).c_str(), note ? "    " : "",
      note ? note : "");
}

}  // namespace comsim
