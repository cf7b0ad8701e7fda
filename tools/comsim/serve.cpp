#include "serve.h"

#include "options/exit_codes.h"
#include "options/numbers.h"

namespace comsim {

bool ParseListenAddress(const std::string& text, ListenAddress* address, std::string* error) {
  ListenAddress a;
  std::string port = text;
  size_t colon = text.rfind(':');
  if (colon != std::string::npos) {
    a.host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (a.host.size() >= 2 && a.host.front() == '[' && a.host.back() == ']')
      a.host = a.host.substr(1, a.host.size() - 2);
    if (a.host.empty()) {
      *error = "'" + text + "': the host before ':' is empty";
      return false;
    }
  }
  int64_t v = 0;
  if (!ParseBounded(port, 0, 65535, &v, error)) {
    *error = "port " + *error;
    return false;
  }
  a.port = uint16_t(v);
  a.given = true;
  *address = a;
  return true;
}

}  // namespace comsim
namespace comsim {
int Serve(const ServeOptions&, RunOptions&) { return kExitUsage; }
}
