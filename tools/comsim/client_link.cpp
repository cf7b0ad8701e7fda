#include "client_link.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "machine.h"
#include "options/output.h"
#include "sim/app.h"
#include "sim/iomgr.h"
#include "sim/world.h"
#include "summary.h"

namespace comsim {
namespace {

// Read time-outs of the served port: a read returns what is there as soon
// as one byte came, or empty after this many milliseconds.
constexpr uint32_t kReadWaitMs = 200;
constexpr ULONG kReadChunk = 4096;
constexpr int64_t kTickPeriod = 50 * kMillisecond;
// How long a client that reads nothing is waited for before more is queued.
constexpr int64_t kFlushRetry = 5 * kMillisecond;
// The events a served port is asked to report.
constexpr uint32_t kWatchedEvents = SERIAL_EV_CTS | SERIAL_EV_DSR | SERIAL_EV_RLSD | SERIAL_EV_RING |
                                    SERIAL_EV_BREAK | SERIAL_EV_ERR;

}  // namespace

void ClientPort::Note(const std::string& text) const {
  std::time_t now = std::time(nullptr);
  char stamp[16];
  std::strftime(stamp, sizeof stamp, "%H:%M:%S", std::localtime(&now));
  Say("[%s] %s: %s\n", stamp, com_name.c_str(), text.c_str());
  std::fflush(Text());
}

ssize_t Link::WriteSome(const char* data, size_t size) { return ::write(fd(), data, size); }

bool Link::Flush() {
  while (!out_.empty() && !gone_) {
    ssize_t n = WriteSome(out_.data(), out_.size());
    if (n > 0) {
      out_.erase(0, size_t(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n < 0 && errno == EINTR) continue;
    gone_ = true;
  }
  if (gone_) out_.clear();
  return !gone_;
}

bool WaitReadable(int fd, PKEVENT stop) {
  sim::World* world = sim::World::Current();
  KEVENT ready;
  KeInitializeEvent(&ready, NotificationEvent, FALSE);
  // The callback runs on the scheduler: it only signals, and stops
  // watching so that an unread descriptor does not keep waking it.
  world->WatchFd(fd, [world, fd, &ready] {
    world->UnwatchFd(fd);
    KeSetEvent(&ready, IO_NO_INCREMENT, FALSE);
  });
  PVOID objects[2] = {&ready, stop};
  NTSTATUS status =
      KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
  world->UnwatchFd(fd);
  return status == STATUS_WAIT_0;
}

void ServeClient(Port& port, Link& link, PKEVENT stop, PortCounters& counters) {
  sim::World* world = sim::World::Current();
  ClientPort cp;
  cp.com_name = port.com_name;
  std::unique_ptr<sim::app::File> file;
  NTSTATUS status = sim::app::File::Open("\\\\.\\" + port.com_name, &file);
  cp.Note("client on " + link.Describe() + "; open: " + sim::StatusName(status));
  if (!NT_SUCCESS(status)) return;
  counters.opens++;
  CommPort comm(*file);
  cp.comm = &comm;
  cp.write = [&](const std::string& bytes) {
    sim::app::Result r = file->Write(bytes);
    counters.written += r.information;
    if (!NT_SUCCESS(r.status)) cp.Note(std::string("write: ") + sim::StatusName(r.status));
    return NT_SUCCESS(r.status) && r.information == bytes.size();
  };

  // A program that opens a port raises DTR and RTS (DTR_CONTROL_ENABLE and
  // RTS_CONTROL_ENABLE are what SetCommState gets from a default DCB).
  PortCall dtr = comm.SetDtr(true);
  PortCall rts = comm.SetRts(true);
  if (!dtr.ok()) cp.Note("DTR not raised: " + dtr.Refusal());
  if (!rts.ok()) cp.Note("RTS not raised: " + rts.Refusal());
  PortCall timeouts = comm.SetReadTimeouts(kReadWaitMs);
  bool early_reads = timeouts.ok();
  if (!early_reads) cp.Note("reads of one byte at a time: " + timeouts.Refusal());
  link.Opened(cp);
  link.Flush();

  bool done = false;
  int helpers = 0;
  KEVENT helpers_done;
  KeInitializeEvent(&helpers_done, NotificationEvent, FALSE);
  auto helper_finished = [&] {
    if (--helpers == 0) KeSetEvent(&helpers_done, IO_NO_INCREMENT, FALSE);
  };

  // Port to client.
  helpers++;
  world->Spawn(sim::FiberKind::Application, "comsim " + port.com_name + " to client", [&] {
    while (!done && !link.gone()) {
      if (cp.suspended) {
        Sleep(kTickPeriod);
        continue;
      }
      sim::app::RequestPtr read = file->ReadAsync(early_reads ? kReadChunk : 1);
      counters.read_requests++;
      const sim::app::Result& r = read->Wait();
      size_t n = std::min<size_t>(r.information, r.data.size());
      if (n) {
        counters.read += n;
        link.SendData(std::string(r.data.begin(), r.data.begin() + n));
        while (link.Flush() && link.Pending() && !done) Sleep(kFlushRetry);
      }
      if (r.status == STATUS_CANCELLED) {
        counters.reads_cancelled++;
        continue;
      }
      if (!NT_SUCCESS(r.status)) {
        cp.Note(std::string("read: ") + sim::StatusName(r.status) + "; reading stops");
        break;
      }
    }
    helper_finished();
  });

  // The port's events: WaitCommEvent when the port takes an event mask,
  // else its modem status looked at every tick.
  PortCall mask = comm.SetWaitMask(kWatchedEvents);
  bool waiting = mask.ok();
  if (waiting) {
    helpers++;
    world->Spawn(sim::FiberKind::Application, "comsim " + port.com_name + " events", [&] {
      while (!done) {
        std::unique_ptr<EventWait> wait = comm.WaitEventAsync();
        uint32_t events = 0;
        DWORD error = 0;
        bool got = wait->Wait(&events, &error);
        if (done) break;
        if (!got) {
          cp.Note("event wait: the port refused WaitCommEvent: " + Win32ErrorName(error));
          break;
        }
        uint32_t msr = 0;
        comm.GetModemStatus(&msr);
        link.PortEvents(cp, events, msr);
        link.Flush();
      }
      helper_finished();
    });
  } else if (link.WantedEvents()) {
    cp.Note("no event waits (" + mask.Refusal() + "); the modem status is polled");
  }

  helpers++;
  world->Spawn(sim::FiberKind::Application, "comsim " + port.com_name + " ticks", [&] {
    bool polling = !waiting;
    while (!done && !link.gone()) {
      link.Tick(cp);
      // Every tick: the link tells what changed since it last told.
      if (polling && link.WantedEvents()) {
        uint32_t msr = 0;
        PortCall got = comm.GetModemStatus(&msr);
        if (!got.ok()) {
          cp.Note("no modem status: " + got.Refusal());
          polling = false;
        } else {
          link.PortEvents(cp, 0, msr);
        }
      }
      link.Flush();
      Sleep(kTickPeriod);
    }
    helper_finished();
  });

  // Client to port, on this fiber.
  const char* why = "the client went away";
  for (;;) {
    if (link.gone()) break;
    if (!WaitReadable(link.fd(), stop)) {
      why = "the server stops";
      break;
    }
    if (!link.Receive(cp)) break;
    link.Flush();
  }

  done = true;
  file->CancelIo();
  KeWaitForSingleObject(&helpers_done, Executive, KernelMode, FALSE, nullptr);
  NTSTATUS closed = file->Close();
  cp.Note(std::string(why) + "; close: " + sim::StatusName(closed));
}

}  // namespace comsim
