// `comsim serve`: the world in real-time mode with the chosen modems
// plugged, each COM port held open on behalf of one outside client at a
// time, reached through a pseudo-terminal, an RFC 2217 (Telnet Com Port
// Control) server or a raw TCP socket. A client that goes away closes the
// port as an application's close would; the next one opens it again.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "options/run_options.h"

namespace comsim {

struct ListenAddress {
  std::string host = "127.0.0.1";
  uint16_t port = 0;  // 0: the system chooses (printed once listening)
  bool given = false;
};
// "[HOST:]PORT". False with `*error` on a bad one.
bool ParseListenAddress(const std::string& text, ListenAddress* address, std::string* error);

struct ServeOptions {
  bool pty = false;
  std::vector<std::string> links;  // --link, one per port in order
  ListenAddress rfc2217;           // consecutive ports, one per COM port (0: each chosen)
  ListenAddress tcp;
  int64_t duration_100ns = 0;      // --for: stop after this long (0: until a signal)
};

int Serve(const ServeOptions& serve, RunOptions& options);

}  // namespace comsim
