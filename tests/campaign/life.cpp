#include "campaign/life.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "../driver/pnp_fixture.h"
#include "driver/driver.h"
#include "km/ntddser.h"
#include "sim/app.h"
#include "sim/faults.h"
#include "sim/power.h"
#include "sim/world.h"

namespace campaign {

const std::vector<std::string> kPhases = {
    "load",  "add",   "start", "open",  "traffic",          "close",   "stop",
    "restart", "sleep", "wake", "surprise-removal", "removal", "unload"};

namespace {

constexpr int64_t kRecoveryBudgetMs = 5000;

// ---------------------------------------------------------------------------
// Phases named by the driver's own entry points. The host links one image,
// so the routines the wrappers call are process globals like the driver's.

struct Wrapped {
  PDRIVER_ADD_DEVICE add = nullptr;
  PDRIVER_DISPATCH pnp = nullptr;
  PDRIVER_UNLOAD unload = nullptr;
  int starts = 0;         // START_DEVICE requests seen by the first modem's stack
  bool checking = false;  // the phase is kCheckPhase whatever the driver is sent
} wrapped;

void Phase(const std::string& phase) {
  if (!wrapped.checking || phase == kCheckPhase) sim::CurrentFaults().SetPhase(phase);
}

NTSTATUS PhasedAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  Phase("add");
  return wrapped.add(driver, pdo);
}

NTSTATUS PhasedPnp(PDEVICE_OBJECT device, PIRP irp) {
  switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_START_DEVICE:
      Phase(wrapped.starts++ == 0 ? "start" : "restart");
      break;
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
      Phase("stop");
      break;
    case IRP_MN_SURPRISE_REMOVAL:
      Phase("surprise-removal");
      break;
    case IRP_MN_REMOVE_DEVICE:
      Phase("removal");
      break;
    default:
      break;
  }
  return wrapped.pnp(device, irp);
}

VOID PhasedUnload(PDRIVER_OBJECT driver) {
  Phase("unload");
  wrapped.unload(driver);
}

NTSTATUS PhasedEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
  Phase("load");
  NTSTATUS status = DriverEntry(driver, registryPath);
  if (NT_SUCCESS(status)) {
    wrapped.add = driver->DriverExtension->AddDevice;
    driver->DriverExtension->AddDevice = PhasedAddDevice;
    wrapped.pnp = driver->MajorFunction[IRP_MJ_PNP];
    driver->MajorFunction[IRP_MJ_PNP] = PhasedPnp;
    wrapped.unload = driver->DriverUnload;
    if (wrapped.unload) driver->DriverUnload = PhasedUnload;
  }
  return status;
}

// ---------------------------------------------------------------------------
// What the application was told and what the modem saw.

struct WriteRecord {
  std::string data;
  NTSTATUS status;
  ULONG_PTR information;
};

struct Ledger {
  std::shared_ptr<usbsim::LoopbackModem> modem;
  std::vector<WriteRecord> writes = {};  // in the order issued (one at a time)
  std::string read = {};                // every byte reads returned, in order
  bool tail_may_be_cut = false;     // a surprise removal took what was still in the driver

  // Whether `received` is the writes' bytes in order from `write` on: a
  // write that succeeded whole, one that failed any prefix of itself.
  bool Parses(const std::string& received, size_t at, size_t write) const {
    if (write == writes.size()) return at == received.size();
    const WriteRecord& w = writes[write];
    size_t left = received.size() - at;
    if (NT_SUCCESS(w.status)) {
      size_t n = std::min(left, w.data.size());
      if (received.compare(at, n, w.data, 0, n) != 0) return false;
      if (n < w.data.size()) return tail_may_be_cut && at + n == received.size();
      return Parses(received, at + n, write + 1);
    }
    size_t longest = 0;
    while (longest < w.data.size() && longest < left && received[at + longest] == w.data[longest])
      ++longest;
    for (size_t n = longest + 1; n-- > 0;) {
      if (Parses(received, at + n, write + 1)) return true;
    }
    return false;
  }

  void Check() const {
    const usbsim::Bytes& in = modem->received();
    std::string received(in.begin(), in.end());
    if (!Parses(received, 0, 0)) {
      std::string told;
      for (const WriteRecord& w : writes) {
        told += sim::Format("\n  write of %zu bytes: %s, %llu written", w.data.size(),
                            sim::StatusName(w.status), (unsigned long long)w.information);
      }
      sim::Report("campaign.bytes",
                  sim::Format("the modem received %zu bytes that are not the writes' bytes in "
                              "order with every successful write whole:%s",
                              received.size(), told.c_str()));
    }
    // The loopback sends back what it received, in order; what is still
    // queued in it never left.
    size_t sent = received.size() - std::min(received.size(), modem->pending_to_host());
    size_t at = 0;
    for (char c : read) {
      while (at < sent && received[at] != c) ++at;
      if (at == sent) {
        sim::Report("campaign.bytes",
                    sim::Format("the application read %zu bytes that are not a subsequence of "
                                "the %zu the modem sent",
                                read.size(), sent));
        return;
      }
      ++at;
    }
  }
};

void Recovery(const std::string& what) { sim::Report("campaign.recovery", what); }

// Waits up to `milliseconds` for the request, then cancels it and waits.
const sim::app::Result& Settle(const sim::app::RequestPtr& request, int64_t milliseconds) {
  for (int64_t waited = 0; waited < milliseconds && !request->done(); waited += 5) SleepMilliseconds(5);
  if (!request->done()) request->Cancel();
  return request->Wait();
}

// Check rounds send upper case, apart from the rounds in flight.
std::string Upper(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string Pattern(size_t length, uint64_t salt) {
  std::string s(length, 'a');
  for (size_t i = 0; i < length; ++i) s[i] = char('a' + (i * 7 + salt) % 26);
  return s;
}

// The port, found through the driver's extension as long as it exists.
std::string ComPath(PDEVICE_OBJECT pdo) {
  PortExtension* port = pnp_test::PortOf(pdo);
  if (!port || !port->virtualUart) return {};
  return "\\\\.\\COM" + std::to_string(port->virtualUart->comNumber);
}

NTSTATUS Open(const std::string& path, std::unique_ptr<sim::app::File>* file) {
  if (path.empty()) return STATUS_NO_SUCH_DEVICE;
  return sim::app::File::Open(path, file);
}

// A read and a write in flight together, each given `milliseconds` to end.
void RoundInFlight(sim::app::File& file, Ledger& ledger, const std::string& text,
                   ULONG read_length, int64_t milliseconds) {
  auto read = file.ReadAsync(read_length);
  auto write = file.WriteAsync(text.data(), ULONG(text.size()));
  const sim::app::Result& w = Settle(write, milliseconds);
  ledger.writes.push_back({text, w.status, w.information});
  const sim::app::Result& r = Settle(read, milliseconds);
  ledger.read.append(r.data.begin(), r.data.end());
}

// Read time-outs: `immediate` returns at once with what the port holds;
// otherwise a read waits for its whole length.
NTSTATUS SetReadTimeouts(sim::app::File& file, bool immediate) {
  SERIAL_TIMEOUTS t{};
  if (immediate) t.ReadIntervalTimeout = MAXULONG;
  return file.DeviceControl(IOCTL_SERIAL_SET_TIMEOUTS, &t, sizeof t, 0).status;
}

// A write that must succeed whole and come back within the recovery budget.
// Bytes of earlier rounds may come first (the ledger checks they are the
// modem's).
bool CheckRound(sim::app::File& file, Ledger& ledger, const std::string& text,
                const std::string& where) {
  NTSTATUS timeouts = SetReadTimeouts(file, true);
  auto write = file.WriteAsync(text.data(), ULONG(text.size()));
  std::string got;
  bool echoed = false;
  const int64_t deadline = sim::World::Current()->Now() + kRecoveryBudgetMs * 10'000;
  while (!echoed && sim::World::Current()->Now() < deadline) {
    sim::app::Result r = file.Read(4096);
    ledger.read.append(r.data.begin(), r.data.end());
    got.append(r.data.begin(), r.data.end());
    echoed = got.size() >= text.size() &&
             got.compare(got.size() - text.size(), text.size(), text) == 0;
    if (r.data.empty()) SleepMilliseconds(5);
  }
  const sim::app::Result& w = Settle(write, 1);
  ledger.writes.push_back({text, w.status, w.information});
  if (timeouts == STATUS_SUCCESS && w.status == STATUS_SUCCESS &&
      w.information == text.size() && echoed)
    return true;
  Recovery(sim::Format("%s: read time-outs %s; a write of %zu bytes ended %s with %llu written; "
                       "%zu bytes came back within %lld ms (%s)",
                       where.c_str(), sim::StatusName(timeouts), text.size(),
                       sim::StatusName(w.status), (unsigned long long)w.information, got.size(),
                       (long long)kRecoveryBudgetMs, echoed ? "the echo" : "not the echo"));
  return false;
}

bool Started(PDEVICE_OBJECT pdo) {
  return pdo && sim::PnpQueryDevice(pdo).state == sim::DeviceNodeState::Started;
}

// A loopback whose line is faster than the bus, so that an echo takes the
// time the USB transfers take.
std::shared_ptr<usbsim::LoopbackModem> NewModem() {
  usbsim::ModemOptions options;
  options.line_rate = 4'000'000;
  return std::make_shared<usbsim::LoopbackModem>(options);
}

// A session on a started device that must work: open, a round, close.
void CheckedSession(const std::string& path, Ledger& ledger, const std::string& where) {
  std::unique_ptr<sim::app::File> file;
  NTSTATUS s = Open(path, &file);
  if (s != STATUS_SUCCESS) {
    Recovery(sim::Format("%s: the open of %s failed with %s", where.c_str(),
                         path.empty() ? "the port" : path.c_str(), sim::StatusName(s)));
    return;
  }
  CheckRound(*file, ledger, Upper("CHECK " + where), where);
  file->Close();
}

void Teardown(PDEVICE_OBJECT pdo, const char* which) {
  sim::PnpFlush();
  sim::DeviceNodeState state = sim::PnpQueryDevice(pdo).state;
  if (state != sim::DeviceNodeState::Deleted && state != sim::DeviceNodeState::Unknown) {
    sim::Report("campaign.teardown",
                sim::Format("%s: the device node is %s after the modem was unplugged and every "
                            "file closed",
                            which, sim::DeviceNodeStateName(state)));
  }
  if (sim::PnpFindDriver(driver_test::kService) != nullptr) {
    sim::Report("campaign.teardown",
                sim::Format("%s: the driver is still loaded after its last device went", which));
  }
}

// A sleep and a wake with the port open, as when a laptop's lid is shut: the
// loops go down for D3 and come back through the power-up work item after
// D0. The same handle must carry data after the wake, and a fresh open too.
void SleepAndWake(const LifeOptions& options, const std::string& path, Ledger& ledger) {
  std::unique_ptr<sim::app::File> file;
  NTSTATUS s = Open(path, &file);
  if (s != STATUS_SUCCESS) {
    Recovery(sim::Format("before the sleep: the open failed with %s", sim::StatusName(s)));
    return;
  }
  Phase("sleep");
  sim::PoSetSystemPower(PowerSystemSleeping3);
  Phase("wake");
  sim::PoSetSystemPower(PowerSystemWorking);
  // The power-up work runs after the wake's requests completed; its hits
  // belong to the wake.
  SleepMilliseconds(50);
  Phase(kCheckPhase);
  if (!options.reception_may_end) CheckRound(*file, ledger, "CHECK AFTER THE WAKE", "after the wake");
  file->Close();
  CheckedSession(path, ledger, "an open after the wake");
}

// The session a surprise removal cuts: open, a read and a write in flight,
// then the removal (or the close, when only the session is run).
void RemovalSession(const LifeOptions& options, const std::string& path, Ledger& ledger,
                    const std::function<void()>& unplug, const bool& unplugged) {
  std::unique_ptr<sim::app::File> file;
  Phase(options.removal_session_only ? "open" : kCheckPhase);
  NTSTATUS s = Open(path, &file);
  if (s != STATUS_SUCCESS) {
    if (!unplugged && !options.removal_session_only)
      Recovery(sim::Format("before the surprise removal: the open failed with %s",
                           sim::StatusName(s)));
    return;
  }
  if (!options.removal_session_only) SetReadTimeouts(*file, false);
  Phase(options.removal_session_only ? "traffic" : kCheckPhase);
  const std::string block = Pattern(16384, 3);
  auto read = file->ReadAsync(ULONG(block.size() + 64));  // more than will come
  auto write = file->WriteAsync(block.data(), ULONG(block.size()));
  SleepMilliseconds(5);
  if (!options.removal_session_only) {
    Phase("surprise-removal");
    unplug();
    sim::PnpFlush();
  }
  const sim::app::Result& w = Settle(write, kRecoveryBudgetMs);
  ledger.writes.push_back({block, w.status, w.information});
  const sim::app::Result& r = Settle(read, options.removal_session_only ? 50 : kRecoveryBudgetMs);
  ledger.read.append(r.data.begin(), r.data.end());
  Phase(options.removal_session_only ? "close" : "removal");
  file->Close();
}

}  // namespace

void Life(const LifeOptions& options) {
  wrapped = Wrapped{};
  sim::DriverImage image = pnp_test::PnpDriverImage();
  image.entry = PhasedEntry;
  sim::PnpInstallDriver(image);

  auto modem = NewModem();
  Ledger ledger{modem};
  auto m = std::make_unique<pnp_test::Machine>();
  m->bus = std::make_unique<usbsim::Bus>();
  m->model = modem;
  m->usb = m->bus->Plug(modem, usbsim::Speed::Full);
  m->pdo = m->usb ? m->usb->pdo() : nullptr;
  sim::PnpFlush();
  PDEVICE_OBJECT pdo = m->pdo;
  const std::string path = ComPath(pdo);
  const bool faulted = !options.faulted_phase.empty();
  auto strict = [&](const char* phase) { return !faulted || options.faulted_phase != phase; };

  bool unplugged = false, unplug_done = false;
  auto unplug = [&] {
    if (unplugged || !m->usb) return;
    unplugged = true;
    m->bus->Unplug(m->usb);
    unplug_done = true;
  };
  if (Started(pdo) && options.after_start) options.after_start(unplug);

  if (!Started(pdo)) {
    if (!faulted && !unplugged) Recovery("the first start failed without a fault");
  } else if (options.removal_session_only) {
    RemovalSession(options, path, ledger, unplug, unplugged);
  } else {
    // The first session: whatever fails during its open, traffic or close.
    std::unique_ptr<sim::app::File> file;
    Phase("open");
    NTSTATUS s = Open(path, &file);
    if (s != STATUS_SUCCESS && options.faulted_phase == "open") {
      Phase(kCheckPhase);  // a failed open leaves the port to open again
      s = Open(path, &file);
      if (s != STATUS_SUCCESS)
        Recovery(sim::Format("an open after a failed one failed with %s", sim::StatusName(s)));
    } else if (s != STATUS_SUCCESS && strict("open")) {
      Recovery(sim::Format("the first open failed with %s", sim::StatusName(s)));
    }
    if (s == STATUS_SUCCESS) {
      Phase("traffic");
      RoundInFlight(*file, ledger, Pattern(4096, 1), 4096, 2000);
      Phase(kCheckPhase);
      if (!options.reception_may_end) CheckRound(*file, ledger, "CHECK FIRST SESSION", "first session");
      Phase("close");
      file->Close();
    }

    if (Started(pdo)) {
      Phase("stop");
      sim::PnpRebalance(pdo);
    }
    Phase(kCheckPhase);
    if (Started(pdo)) {
      CheckedSession(path, ledger, "after the restart");
    } else if (strict("stop") && strict("restart")) {
      Recovery("the device is not started after a rebalance in which nothing failed");
    }
    if (Started(pdo)) SleepAndWake(options, path, ledger);
    if (Started(pdo)) {
      RemovalSession(options, path, ledger, unplug, unplugged);
    }
  }
  ledger.tail_may_be_cut = true;
  if (!unplugged) {
    Phase("surprise-removal");
    unplug();
  }
  Phase(kCheckPhase);
  // An unplug on another fiber may still be on its way to the manager.
  while (m->usb && !unplug_done) SleepMilliseconds(1);
  Teardown(pdo, "the first modem");
  ledger.Check();

  if (!options.removal_session_only) {
    // A new modem must install and carry data: nothing of the faults is left.
    wrapped.checking = true;
    Phase(kCheckPhase);
    auto second = NewModem();
    Ledger ledger2{second};
    usbsim::UsbDevice* usb = m->bus->Plug(second, usbsim::Speed::Full);
    sim::PnpFlush();
    PDEVICE_OBJECT pdo2 = usb ? usb->pdo() : nullptr;
    if (!Started(pdo2)) {
      Recovery("the modem plugged after the removal did not start");
    } else {
      CheckedSession(ComPath(pdo2), ledger2, "the next modem");
      // Then it is removed in order, while present (query-remove and
      // removal, as when its driver is disabled): the removal's faults
      // target this one too.
      wrapped.checking = false;
      sim::PnpRemove(pdo2);
      wrapped.checking = true;
      Phase(kCheckPhase);
    }
    if (usb) m->bus->Unplug(usb);
    Teardown(pdo2, "the next modem");
    ledger2.Check();
  }
  Phase("");
  m.reset();
}

}  // namespace campaign
