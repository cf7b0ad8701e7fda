/*
 * Runs the chosen modems in a real-time world and offers their ports to outside clients until a
 * signal, a time limit or a failure ends it. Serve prepares the signal pipe and the world, runs
 * Server::Body inside it, then writes the reports and picks the exit status. Body loads the
 * driver, plugs the modems and has OpenWays start a fiber for each way in. These fibers share
 * stop_ and are counted in fibers_; Body must see them all finished before it closes descriptors
 * and shuts the machine down.
 */
#include "serve.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cinttypes>
#include <cstring>

#include "km/kernel.h"
#include "machine.h"
#include "options/exit_codes.h"
#include "options/numbers.h"
#include "options/output.h"
#include "serve_ways.h"
#include "sim/pool.h"
#include "sim/registry.h"
#include "sim/world.h"
#include "summary.h"

namespace comsim {

// Splits at the last colon: "localhost:4000" gives host and port, while "4000" is all port and
// keeps the default host. Brackets set an IPv6 host's own colons apart from the port and are
// dropped. ":4000" is refused, port 0 is accepted, and *address is written only on success.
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
namespace {

// SIGINT and SIGTERM end the server: the handler writes to a pipe the
// scheduler watches, and the main fiber, woken, stops every way in.
int g_signal_pipe[2] = {-1, -1};

// Only write() is called, because a signal handler may use nothing but async-signal-safe
// functions. The pipe does not block, and the result can be ignored: a full pipe already holds
// bytes that wake the scheduler.
void OnSignal(int) {
  char c = 1;
  (void)!::write(g_signal_pipe[1], &c, 1);
}

class Server {
 public:
  Server(const ServeOptions& serve, RunOptions& options, sim::World& world)
      : serve_(serve), o_(options), world_(world) {
    // A notification event stays set once signalled, so each fiber sees the stop, however late it
    // looks.
    KeInitializeEvent(&stop_, NotificationEvent, FALSE);
    // Starts signalled, so the wait in Body passes at once when no fiber was ever started.
    KeInitializeEvent(&fibers_.idle, NotificationEvent, TRUE);
  }
  void Body();
  const Machine& machine() const { return machine_; }
  const std::vector<PortCounters>& counters() const { return counters_; }
  const std::string& failure() const { return failure_; }

 private:
  bool Fail(const std::string& message) {
    // The first failure is kept for the exit status and the summary; later ones are only printed.
    // Returning false lets callers write "return Fail(...)".
    if (failure_.empty()) failure_ = message;
    Say("FAILED: %s\n", message.c_str());
    std::fflush(Text());
    return false;
  }
  bool OpenWays();
  void CloseWays();

  const ServeOptions& serve_;
  RunOptions& o_;
  sim::World& world_;
  Machine machine_;
  std::vector<PortCounters> counters_;
  // Fibers keep references and pointers into slots_, counters_ and ptys_, so these must not be
  // resized once a fiber runs.
  std::vector<PortSlot> slots_;
  std::vector<PtyWay> ptys_;
  std::vector<int> listeners_;
  KEVENT stop_;
  ServeFibers fibers_;
  std::string failure_;
};

// Stops at the first way that cannot be opened. Fibers already started keep running until Body
// sets stop_.
bool Server::OpenWays() {
  const auto& ports = machine_.ports();
  slots_.resize(ports.size());
  counters_.resize(ports.size());
  ptys_.resize(ports.size());
  for (size_t i = 0; i < ports.size(); ++i) {
    PortSlot& slot = slots_[i];
    slot.port = ports[i].get();
    slot.counters = &counters_[i];
    const std::string& com = slot.port->com_name;
    std::string error;
    if (serve_.pty) {
      // Ports beyond the links given get a pseudo-terminal without a link.
      std::string link = i < serve_.links.size() ? serve_.links[i] : "";
      if (!OpenPty(link, &ptys_[i], &error)) return Fail(com + ": " + error);
      Say("%s: pty %s%s%s\n", com.c_str(), ptys_[i].path.c_str(), link.empty() ? "" : ", link ",
          link.c_str());
      PtyWay* way = &ptys_[i];
      // Counted before the fiber exists, so Body's wait for idle cannot pass before the fiber has
      // had its turn.
      fibers_.Started();
      world_.Spawn(sim::FiberKind::Application, "comsim pty " + com, [this, way, &slot] {
        RunPty(*way, slot, &stop_);
        fibers_.Finished();
      });
    }
    struct Listener {
      const ListenAddress& address;
      const char* way;
      const char* scheme;
      LinkMaker make;
    };
    const Listener kinds[] = {{serve_.rfc2217, "rfc2217", "rfc2217://", &MakeTelnetLink},
                              {serve_.tcp, "tcp", "socket://", &MakeRawLink}};
    for (const Listener& l : kinds) {
      if (!l.address.given) continue;
      // Ports count up from the one given: 4000 puts the third COM port (i = 2) on 4002. A 0 stays
      // 0, so the system chooses for each.
      uint16_t port = l.address.port ? uint16_t(l.address.port + i) : 0;
      std::string where;
      int fd = Listen(l.address.host, port, &where, &error);
      if (fd < 0) return Fail(com + ": " + l.way + " " + error);
      // Recorded at once, so CloseWays also closes it when a later way fails to open.
      listeners_.push_back(fd);
      Say("%s: %s %s%s\n", com.c_str(), l.way, l.scheme, where.c_str());
      fibers_.Started();
      // Copied because l refers to an array that ends with this pass of the loop, while the fiber
      // runs on.
      LinkMaker make = l.make;
      const char* way = l.way;
      world_.Spawn(sim::FiberKind::Application, std::string("comsim ") + way + " " + com,
                   [this, fd, way, make, &slot] {
                     RunListener(fd, way, make, slot, &stop_, fibers_);
                     fibers_.Finished();
                   });
    }
  }
  return true;
}

// Called after the fibers have finished, since they use these descriptors until then.
void Server::CloseWays() {
  for (PtyWay& p : ptys_) ClosePty(p);
  for (int fd : listeners_) ::close(fd);
  listeners_.clear();
}

void Server::Body() {
  // The signal pipe wakes the scheduler's poll(); its callback only signals.
  world_.WatchFd(g_signal_pipe[0], [this] {
    char c;
    // Empties the pipe, or the scheduler would find it readable again; being non-blocking, it
    // makes read fail once empty, which ends the loop.
    while (::read(g_signal_pipe[0], &c, 1) > 0) {
    }
    KeSetEvent(&stop_, IO_NO_INCREMENT, FALSE);
  });
  bool plugged = machine_.LoadDriver(o_.registry_file) && machine_.MakeBus(o_.pcap_path);
  for (size_t i = 0; plugged && i < o_.modems.size(); ++i)
    plugged = machine_.Plug(o_.modems[i], {false}) != nullptr;
  if (plugged && OpenWays()) {
    Say("serving %zu port(s) in real time; Ctrl-C or SIGTERM stops\n", machine_.ports().size());
    std::fflush(Text());
    LARGE_INTEGER limit;
    // A negative due time is relative to now: 5 s is -50,000,000. A duration of 0 passes no
    // time-out, and the wait lasts until a signal.
    limit.QuadPart = -serve_.duration_100ns;
    KeWaitForSingleObject(&stop_, Executive, KernelMode, FALSE,
                          serve_.duration_100ns ? &limit : nullptr);
    Say("stopping\n");
  }
  // After a time-out or a failed start nobody has set the event yet, and fibers may already be
  // running. Setting it twice changes nothing.
  KeSetEvent(&stop_, IO_NO_INCREMENT, FALSE);
  KeWaitForSingleObject(&fibers_.idle, Executive, KernelMode, FALSE, nullptr);
  world_.UnwatchFd(g_signal_pipe[0]);
  CloseWays();
  // Looked at before and after Shutdown, so an earlier failure keeps its place and one during the
  // shutdown is still reported.
  if (machine_.failed() && failure_.empty()) failure_ = machine_.failure();
  machine_.Shutdown();
  if (machine_.failed() && failure_.empty()) failure_ = machine_.failure();
  sim::CurrentPool().ExpectEmpty();
}

}  // namespace

int Serve(const ServeOptions& serve, RunOptions& options) {
  // The pipe must exist before the handlers are installed, since they write to it.
  if (::pipe2(g_signal_pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
    std::fprintf(stderr, "comsim serve: pipe: %s\n", std::strerror(errno));
    return kExitIncomplete;
  }
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // Writing to a client that has gone then fails with EPIPE instead of ending the process.
  signal(SIGPIPE, SIG_IGN);

  sim::WorldOptions w;
  w.seed = options.seed;
  w.tick_100ns = options.tick_100ns;
  w.real_time = true;
  w.fail_on_finding = true;
  sim::World world(w);
  // A finding is told at once: a server may run for hours.
  world.SetFindingHandler([](const sim::Finding& f) {
    std::fprintf(stderr, "comsim serve: verifier finding %s in %s: %s\n", f.rule.c_str(),
                 f.fiber.c_str(), f.detail.c_str());
  });
  Say("comsim serve: seed %" PRIu64 ", clock tick %.3f ms, real time\n", options.seed,
      double(options.tick_100ns) / double(kMillisecond));
  std::fflush(Text());

  // Declared after world, so it is destroyed first, while the world it refers to still exists.
  Server server(serve, options, world);
  RunResult result;
  result.outcome = world.Run([&] { server.Body(); });
  result.failure = server.failure();
  bool exported = true;
  if (!options.export_registry.empty()) {
    exported = world.Get<sim::Registry>().ExportFile(options.export_registry);
    if (exported)
      Say("registry: exported to %s\n", options.export_registry.c_str());
    else
      std::fprintf(stderr, "comsim: --export-registry %s: write failed\n",
                   options.export_registry.c_str());
  }
  if (options.trace) options.trace->Write(FilteredTrace(world, options.trace_filter));
  PrintSummary(world, server.machine(), server.counters());
  if (result.outcome != sim::RunOutcome::Completed)
    Say("run: %s\n", result.outcome == sim::RunOutcome::Deadlock ? "deadlock" : "stopped");
  if (!result.failure.empty()) std::fprintf(stderr, "comsim serve: %s\n", result.failure.c_str());
  // The gravest result wins: an unfinished run hides findings, and findings hide a failed step.
  result.exit_status = result.outcome != sim::RunOutcome::Completed ? kExitIncomplete
                       : !world.findings().empty()                  ? kExitFindings
                       : !result.failure.empty()                    ? kExitStepFailed
                                                                    : kExitClean;
  // A failed export shows in the status only when nothing else went wrong.
  if (!exported && result.exit_status == kExitClean) result.exit_status = kExitOutput;
  // Written after the exit status is settled, because result carries it into the JSON.
  if (options.json)
    options.json->Write(JsonSummary(world, server.machine(), server.counters(), options, result));
  Say("seed=%" PRIu64 " trace=%016" PRIx64 "\n", world.seed(), world.TraceHash());
  ::close(g_signal_pipe[0]);
  ::close(g_signal_pipe[1]);
  return result.exit_status;
}

}  // namespace comsim
