// The ways into a served COM port: a pseudo-terminal (serve_pty.cpp),
// raw TCP (serve_tcp.cpp) and RFC 2217 (serve_rfc2217.cpp). Each runs on a
// fiber of its own and hands one client at a time to ServeClient.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "client_link.h"
#include "serve.h"

namespace comsim {

struct PortCounters;

// A COM port and whether a client holds it.
struct PortSlot {
  Port* port = nullptr;
  PortCounters* counters = nullptr;
  bool busy = false;
};

// Counts the fibers of the ways in and their clients, so that the server
// ends only once each has closed its port.
struct ServeFibers {
  int running = 0;
  KEVENT idle;  // set while none runs
  void Started() {
    if (running++ == 0) KeClearEvent(&idle);
  }
  void Finished() {
    if (--running == 0) KeSetEvent(&idle, IO_NO_INCREMENT, FALSE);
  }
};

// The pseudo-terminal of one port.
struct PtyWay {
  int master = -1;
  std::string path;  // the slave, /dev/pts/N
  std::string link;  // --link, empty when none
};
bool OpenPty(const std::string& link, PtyWay* way, std::string* error);
void RunPty(PtyWay& way, PortSlot& slot, PKEVENT stop);
void ClosePty(PtyWay& way);

// A listening socket on `address`'s host at `port`; `*where` says where
// ("127.0.0.1:4000"). -1 with `*error` when it cannot listen.
int Listen(const std::string& host, uint16_t port, std::string* where, std::string* error);
using LinkMaker = std::function<std::unique_ptr<Link>(int fd, const std::string& peer)>;
void RunListener(int fd, const char* way, const LinkMaker& make, PortSlot& slot, PKEVENT stop,
                 ServeFibers& fibers);

std::unique_ptr<Link> MakeRawLink(int fd, const std::string& peer);
std::unique_ptr<Link> MakeTelnetLink(int fd, const std::string& peer);

}  // namespace comsim
