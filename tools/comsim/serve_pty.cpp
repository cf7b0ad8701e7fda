// A pseudo-terminal per port. Its master is ours; a program opens the
// slave (/dev/pts/N, or the --link to it) as it would open a serial
// device. The master is in packet mode and the slave has EXTPROC set, so
// each change of the slave's termios arrives as a TIOCPKT_IOCTL packet;
// the settings are also looked at every tick, for a program that clears
// EXTPROC. A client comes when the master stops reporting a hang-up (no
// slave open) and goes when reading the master fails with EIO.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "machine.h"
#include "pty_termios.h"
#include "sim/iomgr.h"
#include "serve_ways.h"

namespace comsim {
namespace {

// How often a pseudo-terminal without a client is looked at.
constexpr int64_t kIdlePoll = 100 * kMillisecond;

std::string LineText(const PtyLine& l) {
  std::string flow = l.crtscts ? "rtscts" : "";
  if (l.ixon || l.ixoff)
    flow += std::string(flow.empty() ? "" : "+") + "xonxoff" + (l.ixon && l.ixoff ? "" : l.ixon ? "(out)" : "(in)");
  return std::to_string(l.baud) + " baud, " + (l.two_stop_bits ? "2" : "1") + " stop bit" +
         (l.two_stop_bits ? "s" : "") + ", flow " + (flow.empty() ? "none" : flow);
}

class PtyLink : public Link {
 public:
  PtyLink(int master, std::string path) : master_(master), path_(std::move(path)) {}
  std::string Describe() const override { return "pty " + path_; }
  int fd() const override { return master_; }

  void Opened(ClientPort& port) override { Apply(port, true); }
  void Tick(ClientPort& port) override { Apply(port, false); }

  bool Receive(ClientPort& port) override {
    unsigned char buf[4097];
    ssize_t n = ::read(master_, buf, sizeof buf);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    if (n <= 0) return false;  // EIO: the last program closed the slave
    if (buf[0] == TIOCPKT_DATA) {
      if (n == 1) return true;
      return port.write(std::string(reinterpret_cast<char*>(buf) + 1, size_t(n - 1)));
    }
    unsigned char status = buf[0];
    if (status & TIOCPKT_IOCTL) Apply(port, false);
    // tcflush on the slave: what the program threw away, the port drops too.
    uint32_t purge = 0;
    if (status & TIOCPKT_FLUSHREAD) purge |= SERIAL_PURGE_RXCLEAR;
    if (status & TIOCPKT_FLUSHWRITE) purge |= SERIAL_PURGE_TXCLEAR;
    if (purge) {
      PortCall p = port.comm->Purge(purge);
      port.Note(std::string("tcflush: purge ") + (purge & SERIAL_PURGE_RXCLEAR ? "rx " : "") +
                (purge & SERIAL_PURGE_TXCLEAR ? "tx " : "") + (p.ok() ? "done" : p.Refusal()));
    }
    return true;
  }

  void SendData(const std::string& bytes) override { Queue(bytes); }

 private:
  // Hands changed termios settings to the port as the matching calls.
  void Apply(ClientPort& port, bool first) {
    PtyLine now;
    if (!ReadPtyLine(master_, &now)) return;
    if (!first && have_ && now == applied_) return;
    std::string what = "termios " + LineText(now) + ":";
    std::string report;
    auto add = [&](const char* name, const PortCall& c) {
      report += std::string(" ") + name + (c.ok() ? " done" : " refused") +
                (c.ok() ? "" : " (" + std::string(c.call) + ": " + Win32ErrorName(c.error) + ")") + ";";
    };
    if (first || !have_ || now.baud != applied_.baud) {
      if (now.baud == 0) {
        add("B0: drop DTR", port.comm->SetDtr(false));
      } else {
        add("baud rate", port.comm->SetBaudRate(now.baud));
        if (have_ && applied_.baud == 0) add("DTR", port.comm->SetDtr(true));
      }
    }
    if (first || !have_ || now.two_stop_bits != applied_.two_stop_bits) {
      LineFormat f;
      f.stop_bits = now.two_stop_bits ? STOP_BITS_2 : STOP_BIT_1;
      add("format", port.comm->SetLineFormat(f));
    }
    if (first || !have_ || now.crtscts != applied_.crtscts || now.ixon != applied_.ixon ||
        now.ixoff != applied_.ixoff || now.vstart != applied_.vstart || now.vstop != applied_.vstop) {
      Flow out = now.crtscts ? Flow::RtsCts : now.ixon ? Flow::XonXoff : Flow::None;
      Flow in = now.crtscts ? Flow::RtsCts : now.ixoff ? Flow::XonXoff : Flow::None;
      add("flow control", port.comm->SetFlow(out, in, now.vstart, now.vstop));
    }
    if (!report.empty()) report.pop_back();
    if (!now.extproc && !warned_extproc_) {
      warned_extproc_ = true;
      port.Note("the program cleared EXTPROC: its termios changes are looked at every 50 ms");
    }
    port.Note(what + report);
    applied_ = now;
    have_ = true;
  }

  int master_;
  std::string path_;
  PtyLine applied_;
  bool have_ = false;
  bool warned_extproc_ = false;
};

// Points `link` at `target`, replacing an older symbolic link but nothing else.
bool MakeLink(const std::string& link, const std::string& target, std::string* error) {
  struct stat st {};
  if (::lstat(link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
    *error = "--link " + link + ": exists and is not a symbolic link";
    return false;
  }
  std::string temporary = link + ".comsim-new";
  ::unlink(temporary.c_str());
  if (::symlink(target.c_str(), temporary.c_str()) != 0 ||
      ::rename(temporary.c_str(), link.c_str()) != 0) {
    *error = "--link " + link + ": " + std::strerror(errno);
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace

bool OpenPty(const std::string& link, PtyWay* way, std::string* error) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    *error = std::string("pseudo-terminal: ") + std::strerror(errno);
    if (master >= 0) ::close(master);
    return false;
  }
  const char* name = ::ptsname(master);
  std::string path = name ? name : "";
  // Opening the slave once starts the hang-up state that tells when a
  // program has it open, and lets its settings start raw.
  int slave = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0 || !PreparePtySlave(slave)) {
    *error = "pseudo-terminal " + path + ": " + std::strerror(errno);
    if (slave >= 0) ::close(slave);
    ::close(master);
    return false;
  }
  ::close(slave);
  int on = 1;
  if (::ioctl(master, TIOCPKT, &on) != 0) {
    *error = "pseudo-terminal " + path + ": packet mode: " + std::strerror(errno);
    ::close(master);
    return false;
  }
  if (!link.empty() && !MakeLink(link, path, error)) {
    ::close(master);
    return false;
  }
  way->master = master;
  way->path = path;
  way->link = link;
  return true;
}

void RunPty(PtyWay& way, PortSlot& slot, PKEVENT stop) {
  ClientPort note;
  note.com_name = slot.port->com_name;
  bool told_busy = false;
  for (;;) {
    LARGE_INTEGER idle;
    idle.QuadPart = -kIdlePoll;
    if (KeWaitForSingleObject(stop, Executive, KernelMode, FALSE, &idle) == STATUS_SUCCESS) return;
    pollfd p{way.master, POLLIN, 0};
    if (::poll(&p, 1, 0) < 0 || (p.revents & POLLHUP)) continue;  // no program has the slave
    if (slot.busy) {
      if (!told_busy) note.Note("a program opened " + way.path + " while another client holds the port");
      told_busy = true;
      continue;
    }
    told_busy = false;
    slot.busy = true;
    PtyLink link(way.master, way.path);
    ServeClient(*slot.port, link, stop, *slot.counters);
    slot.busy = false;
    // What the port sent after the program left is not for the next one.
    ::tcflush(way.master, TCIOFLUSH);
  }
}

void ClosePty(PtyWay& way) {
  if (!way.link.empty()) {
    char target[256];
    ssize_t n = ::readlink(way.link.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, size_t(n)) == way.path) ::unlink(way.link.c_str());
  }
  if (way.master >= 0) ::close(way.master);
  way.master = -1;
}

}  // namespace comsim
