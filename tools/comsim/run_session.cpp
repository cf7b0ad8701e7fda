/*
 * Plays a script against a simulated machine with one modem and turns the result into a
 * transcript, summaries and an exit status. RunScript creates the world and runs ScriptRun::Body
 * in it; Body brings up driver, bus and modem, then passes the steps to Step until one fails.
 * Opening the port spawns a reader fiber that appends to received_, from which Expect consumes;
 * the arrival_ event wakes the waiting side. Close must end that fiber before the file goes away,
 * and the machine shuts down only after that. Registry export and reports follow once the world
 * has run.
 */
#include "run_session.h"

#include <cinttypes>
#include <cstring>

#include "comm_port.h"
#include "km/kernel.h"
#include "machine.h"
#include "options/exit_codes.h"
#include "options/numbers.h"
#include "sim/app.h"
#include "sim/iomgr.h"
#include "sim/pool.h"
#include "sim/power.h"
#include "sim/registry.h"
#include "sim/world.h"
#include "summary.h"
#include "text.h"
#include "transcript.h"

namespace comsim {
namespace {

// How long an expectation waits when the script does not say.
constexpr int64_t kDefaultWithin = 3 * kSecond;
// How often a condition without an event of its own is looked at.
constexpr int64_t kPollPeriod = 10 * kMillisecond;
// Read time-outs when the port takes them: a read returns as soon as one
// byte is there, or empty after this many milliseconds.
constexpr ULONG kReadWaitMs = 100;
constexpr ULONG kReadChunk = 64;
// How long a matched expectation waits for the rest of its line.
constexpr int64_t kLineRest = 100 * kMillisecond;
// How long a call while the machine sleeps is given to wake it.
constexpr int64_t kWakeWait = 1 * kSecond;

// When Step returns false, Fail has already recorded and printed the reason, so Body only has to
// stop. WaitForWake is different: its false means that the machine slept on, which is no failure.
class ScriptRun {
 public:
  ScriptRun(const Script& script, const RunOptions& options, sim::World& world)
      : script_(script), o_(options), world_(world) {
    // A synchronization event resets itself when a wait is satisfied and stays set until then.
    // Bytes that come between Expect's search and its wait therefore still end that wait.
    KeInitializeEvent(&arrival_, SynchronizationEvent, FALSE);
    // A notification event, set from the start because no reader runs yet. Open clears it and the
    // reader sets it again on its way out.
    KeInitializeEvent(&reader_done_, NotificationEvent, TRUE);
  }

  void Body();
  bool ExportRegistry();

  const Machine& machine() const { return machine_; }
  const std::vector<PortCounters>& counters() const { return counters_; }
  const std::string& failure() const { return failure_; }

 private:
  bool Fail(const ScriptStep* step, const std::string& message) {
    std::string text = step ? script_.name + ":" + std::to_string(step->line) + ": " + message
                            : message;
    // The first failure is kept as the result of the run; later ones are only printed. Received
    // bytes are flushed before the message so that the transcript shows what came ahead of it.
    if (failure_.empty()) failure_ = text;
    FlushReceived();
    Say("FAILED: %s\n", text.c_str());
    std::fflush(Text());
    return false;
  }
  double Seconds(int64_t t) const { return double(t - start_) / double(kSecond); }
  void Note(const std::string& text) { Say("  [%7.3f]   %s\n", Seconds(Now()), text.c_str()); }

  bool Step(const ScriptStep& s);
  bool Open(const ScriptStep& s);
  void Close();
  void Reader();
  void FlushReceived();
  void ShowPieces();
  bool Expect(const ScriptStep& s);
  bool PortCallDone(const ScriptStep& s, const PortCall& call);
  bool ExpectLines(const ScriptStep& s);
  bool WaitMask(const ScriptStep& s);
  bool SleepMachine(const ScriptStep& s);
  bool WakeMachine(const ScriptStep& s);
  bool WaitForWake();
  std::string PortPower() const;
  usbsim::HayesModem* Hayes(const ScriptStep& s);

  const Script& script_;
  const RunOptions& o_;
  sim::World& world_;
  // Zero point of the transcript's times, taken when Body begins.
  int64_t start_ = 0;
  std::string failure_;
  Machine machine_;
  // Null until Body has plugged the modem in. Its device is null while the modem is unplugged, so
  // steps that use the device test for that first.
  Port* port_ = nullptr;
  std::vector<PortCounters> counters_ = std::vector<PortCounters>(1);

  std::unique_ptr<sim::app::File> file_;
  std::unique_ptr<CommPort> comm_;
  // Whether the port accepted the read time-outs; it decides how much the reader asks for at a
  // time.
  bool early_reads_ = false;
  // The reader fiber and what it collected.
  bool reader_stop_ = false;
  // Tells a waiting Expect whether more bytes can still come. It also turns false when a read
  // fails while the file is still open.
  bool reader_running_ = false;
  KEVENT arrival_;      // set whenever bytes came or reading stopped
  KEVENT reader_done_;  // set while no reader runs
  // Everything read during the run. Neither Open nor Close clears it, so text left unmatched
  // before a close can still match after the next open.
  std::string received_;
  size_t consumed_ = 0;  // up to where expectations have matched
  PieceSplitter splitter_;
};

void ScriptRun::ShowPieces() {
  for (const PieceSplitter::Piece& p : splitter_.Take()) ShowLine(Seconds(p.time), "<", p.bytes);
}

// Also shows an unfinished piece that the splitter is holding. Steps call it before printing a
// line of their own, which keeps the transcript in order.
void ScriptRun::FlushReceived() {
  splitter_.Flush();
  ShowPieces();
}

// Reads for as long as the port is open and shows what came. Without read
// time-outs (a port that refuses them) a read waits for its whole length,
// so it asks for one byte at a time.
void ScriptRun::Reader() {
  PortCounters& c = counters_[0];
  while (!reader_stop_) {
    sim::app::RequestPtr read = file_->ReadAsync(early_reads_ ? kReadChunk : 1);
    c.read_requests++;
    const sim::app::Result& r = read->Wait();
    // Bounds the count by the buffer, so that a reported length larger than the data cannot run
    // past its end.
    size_t n = std::min<size_t>(r.information, r.data.size());
    if (n) {
      std::string bytes(r.data.begin(), r.data.begin() + n);
      c.read += n;
      received_ += bytes;
      splitter_.Feed(Now(), bytes);
      ShowPieces();
      // Signalled after received_ has grown, so that a woken Expect finds the new bytes.
      KeSetEvent(&arrival_, IO_NO_INCREMENT, FALSE);
    }
    // A cancelled read does not end the reader by itself. After Close the loop condition stops it;
    // after any other cancellation the next read goes out.
    if (r.status == STATUS_CANCELLED) {
      c.reads_cancelled++;
      continue;
    }
    if (!NT_SUCCESS(r.status)) {
      FlushReceived();
      Note(std::string("read: ") + sim::StatusName(r.status) + "; reading stops");
      break;
    }
  }
  // Cleared before the events are set, because an Expect woken by arrival_ looks at this flag to
  // learn that nothing more will come.
  reader_running_ = false;
  KeSetEvent(&arrival_, IO_NO_INCREMENT, FALSE);
  KeSetEvent(&reader_done_, IO_NO_INCREMENT, FALSE);
}

bool ScriptRun::Open(const ScriptStep& s) {
  if (file_) return Fail(&s, "open: the port is open already");
  if (!port_->device) return Fail(&s, "open: the modem is unplugged");
  const std::string path = "\\\\.\\" + port_->com_name;
  std::unique_ptr<sim::app::File> file;
  NTSTATUS status = sim::app::File::Open(path, &file);
  Say("open %s: %s\n", path.c_str(), sim::StatusName(status));
  if (!NT_SUCCESS(status)) return Fail(&s, "open " + port_->com_name + ": " + sim::StatusName(status));
  file_ = std::move(file);
  comm_ = std::make_unique<CommPort>(*file_);
  counters_[0].opens++;
  PortCall t = comm_->SetReadTimeouts(kReadWaitMs);
  // A refusal does not fail the step; it only switches the reader to reads of one byte.
  early_reads_ = t.ok();
  if (early_reads_)
    Say("read time-outs: set (return on the first byte, or after %u ms)\n", unsigned(kReadWaitMs));
  else
    Say("read time-outs: SetCommTimeouts refused (%s); the defaults stay, reads of one byte\n",
        Win32ErrorName(t.error).c_str());
  reader_stop_ = false;
  // Set here and not in the fiber, so that an Expect running before the reader's first turn does
  // not conclude that reading has stopped. The event is cleared before the spawn for the same
  // reason: Close must wait for this reader.
  reader_running_ = true;
  KeClearEvent(&reader_done_);
  world_.Spawn(sim::FiberKind::Application, "comsim reader", [this] { Reader(); });
  return true;
}

// Does nothing when the port is not open, so Body can call it at the end whether or not the script
// closed the port.
void ScriptRun::Close() {
  if (!file_) return;
  // The flag has to be set before the cancel. Otherwise the reader could see its read cancelled,
  // find no reason to stop and issue another one, and the wait below would last.
  reader_stop_ = true;
  file_->CancelIo();
  // Waits without a time-out: the reader uses file_, which must not be closed or destroyed under
  // it.
  KeWaitForSingleObject(&reader_done_, Executive, KernelMode, FALSE, nullptr);
  FlushReceived();
  // A program's close does not see the cleanup's status, so it is shown
  // and not judged; what a failed cleanup leaves behind (requests never
  // completed, memory) the verifier reports.
  NTSTATUS status = file_->Close();
  if (NT_SUCCESS(status))
    Say("close %s: %s\n", port_->com_name.c_str(), sim::StatusName(status));
  else
    Say("close %s: closed; its cleanup request got %s\n", port_->com_name.c_str(),
        sim::StatusName(status));
  // comm_ was built on *file_, so it goes first.
  comm_.reset();
  file_.reset();
}

// Looks for the text in what came after the previous match, and waits for more until the deadline.
// Text that has already arrived matches at once, even if the reader has stopped since, because the
// search comes before that check.
bool ScriptRun::Expect(const ScriptStep& s) {
  const std::string& text = s.args[0];
  // A negative value means that the script gave no time. Zero is a real value: the text must
  // already be there.
  int64_t within = s.within_100ns >= 0 ? s.within_100ns : kDefaultWithin;
  int64_t deadline = Now() + within;
  for (;;) {
    size_t at = received_.find(text, consumed_);
    if (at != std::string::npos) {
      // Matched text is used up. For "OK" in "\r\nOK\r\n" at the start, the match is at 2 and
      // consumed_ becomes 4, so a second expect of "OK" needs a new one.
      consumed_ = at + text.size();
      // The transcript shows whole lines: a match inside a line ("OK" of
      // "\r\nOK\r\n") waits a moment for the rest of it.
      int64_t line_end = Now() + kLineRest;
      while (text.back() != '\n' && received_.find('\n', consumed_) == std::string::npos &&
             reader_running_ && Now() < line_end) {
        LARGE_INTEGER rest;
        // A negative time-out is relative, in units of 100 ns; a positive one would be an absolute
        // time. It is worked out anew on each pass, so arrivals do not extend the total wait.
        rest.QuadPart = -(line_end - Now());
        KeWaitForSingleObject(&arrival_, Executive, KernelMode, FALSE, &rest);
      }
      FlushReceived();
      return true;
    }
    if (!file_) return Fail(&s, "expect: the port is not open");
    if (!reader_running_) return Fail(&s, "expect \"" + Escape(text) + "\": reading has stopped");
    int64_t left = deadline - Now();
    if (left <= 0) break;
    LARGE_INTEGER timeout;
    timeout.QuadPart = -left;
    KeWaitForSingleObject(&arrival_, Executive, KernelMode, FALSE, &timeout);
  }
  std::string came = received_.substr(consumed_);
  // Only the end of long output goes into the message: of 200 unmatched bytes, the last 80 follow
  // the dots.
  if (came.size() > 80) came = "..." + came.substr(came.size() - 80);
  return Fail(&s, "expect \"" + Escape(text) + "\": not seen within " +
                      sim::Format("%.3g s", double(within) / double(kSecond)) + "; came \"" +
                      Escape(came) + "\"");
}

bool ScriptRun::PortCallDone(const ScriptStep& s, const PortCall& call) {
  if (!call.ok()) return Fail(&s, s.source.substr(s.source.find_first_not_of(" \t")) + ": " + call.Refusal());
  std::string step = s.command;
  for (const std::string& a : s.args) step += " " + a;  // "purge rx tx", not "purge rx"
  Note(step + ": done");
  return true;
}

// Waits until all the named lines have the wanted state at the same moment. "+cts -ring" puts
// kMsrCts in want_on and kMsrRing in want_off, and a status passes with the first bit set and the
// second clear.
bool ScriptRun::ExpectLines(const ScriptStep& s) {
  uint32_t want_on = 0, want_off = 0;
  for (const std::string& w : s.args) {
    std::string n = w.substr(1);
    // A name other than the first three counts as DCD.
    uint32_t bit = n == "cts" ? kMsrCts : n == "dsr" ? kMsrDsr : n == "ring" ? kMsrRing : kMsrDcd;
    (w[0] == '+' ? want_on : want_off) |= bit;
  }
  int64_t deadline = Now() + (s.within_100ns >= 0 ? s.within_100ns : kDefaultWithin);
  uint32_t msr = 0;
  for (;;) {
    PortCall call = comm_->GetModemStatus(&msr);
    if (!call.ok()) return Fail(&s, "expect-lines: " + call.Refusal());
    if ((msr & want_on) == want_on && (msr & want_off) == 0) break;
    // Tested after the status was read, so even a time of zero gets one look at the lines.
    if (Now() >= deadline)
      return Fail(&s, sim::Format("expect-lines: the modem status is 0x%02x", msr));
    Sleep(kPollPeriod);
  }
  Note(sim::Format("modem status 0x%02x", msr));
  return true;
}

bool ScriptRun::WaitMask(const ScriptStep& s) {
  uint32_t mask = 0;
  for (const std::string& w : s.args) {
    uint32_t bit = 0;
    ParseEventName(w, &bit);
    mask |= bit;
  }
  // The mask goes in before the wait starts, since WaitCommEvent reports only events that the mask
  // in effect selects.
  PortCall set = comm_->SetWaitMask(mask);
  if (!set.ok()) return Fail(&s, "wait-mask: " + set.Refusal());
  std::unique_ptr<EventWait> wait = comm_->WaitEventAsync();
  int64_t deadline = Now() + (s.within_100ns >= 0 ? s.within_100ns : kDefaultWithin);
  while (!wait->done() && Now() < deadline) Sleep(kPollPeriod);
  bool timed_out = !wait->done();
  // The wait is still collected after the cancel. If it completed with events all the same, the
  // step passes; timed_out only chooses the message when it did not.
  if (timed_out) wait->Cancel();
  uint32_t events = 0;
  DWORD error = 0;
  if (!wait->Wait(&events, &error)) {
    if (timed_out) return Fail(&s, "wait-mask: no event within the time-out");
    return Fail(&s, "wait-mask: the port refused WaitCommEvent: " + Win32ErrorName(error));
  }
  Note("events: " + EventNames(events));
  return true;
}

// "modem 1 in D2": the modem's device power state as its bus last set it.
std::string ScriptRun::PortPower() const {
  if (!port_->device) return "modem 1 unplugged";
  return std::string("modem 1 in ") + sim::DevicePowerStateName(port_->device->power_state());
}

// Without an argument the machine goes to S3. A device may refuse, which fails the step.
bool ScriptRun::SleepMachine(const ScriptStep& s) {
  SYSTEM_POWER_STATE state = PowerSystemSleeping3;
  if (!s.args.empty()) ParseSleepState(s.args[0], &state);
  if (sim::PoCurrentSystemPower() != PowerSystemWorking)
    return Fail(&s, "sleep: the machine is asleep already");
  FlushReceived();
  sim::PowerOutcome outcome = sim::PoSetSystemPower(state);
  if (!NT_SUCCESS(outcome.status))
    return Fail(&s, std::string("sleep: refused by a device (") + sim::StatusName(outcome.status) +
                        "); the machine stays awake");
  // Looked at after the transition, so the note tells whether a wake-up request is pending while
  // the machine sleeps.
  bool armed = port_->device && port_->device->wait_wake_pending();
  Note(std::string("the machine sleeps (") + sim::SystemPowerStateName(state) +
       "): " + PortPower() + (armed ? ", its wake-up armed" : ""));
  return true;
}

bool ScriptRun::WakeMachine(const ScriptStep& s) {
  if (sim::PoCurrentSystemPower() == PowerSystemWorking)
    return Fail(&s, "wake: the machine is awake");
  sim::PoSetSystemPower(PowerSystemWorking);
  Note("the machine wakes (S0): " + PortPower());
  return true;
}

// After a call rang in the sleeping machine: a modem armed for wake-up
// signals it, and the power manager resumes the machine.
bool ScriptRun::WaitForWake() {
  // One deadline covers both loops: if the machine takes 0.4 s to wake, the port has 0.6 s left to
  // reach D0. Running out in the second loop is not an error; the note shows the power state
  // reached.
  int64_t deadline = Now() + kWakeWait;
  while (sim::PoCurrentSystemPower() != PowerSystemWorking && Now() < deadline) Sleep(kPollPeriod);
  if (sim::PoCurrentSystemPower() != PowerSystemWorking) {
    Note("the machine sleeps on: no wake-up armed");
    return false;
  }
  // The machine runs again once the system requests are done; the port
  // comes back as its bus has resumed it.
  while (port_->device && port_->device->power_state() != PowerDeviceD0 && Now() < deadline)
    Sleep(kPollPeriod);
  Note("the call woke the machine (S0): " + PortPower());
  return true;
}

// Returns null when the modem is of another kind. The failure is reported by then, so a caller
// only returns false.
usbsim::HayesModem* ScriptRun::Hayes(const ScriptStep& s) {
  auto* hayes = dynamic_cast<usbsim::HayesModem*>(port_->modem.get());
  if (!hayes) Fail(&s, s.command + ": the " + port_->spec.KindName() + " modem has no remote end");
  return hayes;
}

// The order of the tests matters. Commands for the machine, the modem or the remote end come
// first, as they need no open port; then come two gates, for a machine that is awake and for an
// open port. A new command that uses comm_ or file_ belongs below both.
bool ScriptRun::Step(const ScriptStep& s) {
  const std::string& c = s.command;
  const std::vector<std::string>& a = s.args;
  if (c == "open" && sim::PoCurrentSystemPower() != PowerSystemWorking)
    return Fail(&s, "open: the machine is asleep (wake it first)");
  if (c == "open") return Open(s);
  if (c == "delay") {
    int64_t d = 0;
    std::string ignored;
    ParseDuration(a[0], &d, &ignored);
    FlushReceived();
    Note(sim::Format("(%.3g s pass)", double(d) / double(kSecond)));
    Sleep(d);
    return true;
  }
  // The file stays open here, so a script needs a close step before it can open the port again
  // after a replug.
  if (c == "unplug") {
    FlushReceived();
    return machine_.Unplug(*port_) || Fail(&s, machine_.failure());
  }
  if (c == "replug") return machine_.Replug(*port_, {false}) || Fail(&s, machine_.failure());
  if (c == "sleep") return SleepMachine(s);
  if (c == "wake") return WakeMachine(s);
  if (c == "wake-on-ring") {
    if (!port_->device) return Fail(&s, "wake-on-ring: the modem is unplugged");
    sim::CurrentRegistry().SetDword(sim::Registry::DeviceParametersPath(port_->instance_path),
                                    "WakeOnRing", a[0] == "on" ? 1 : 0);
    Note(std::string("WakeOnRing = ") + (a[0] == "on" ? "1" : "0") + " in the device key");
    return true;
  }
  if (c == "remote-send") {
    usbsim::HayesModem* h = Hayes(s);
    if (!h) return false;
    Note("remote end sends \"" + Escape(a[0]) + "\"");
    h->RemoteSend(a[0]);
    return true;
  }
  if (c == "remote-expect") {
    usbsim::HayesModem* h = Hayes(s);
    if (!h) return false;
    int64_t deadline = Now() + (s.within_100ns >= 0 ? s.within_100ns : kDefaultWithin);
    // Searches all that the remote end has received, from the start. Unlike Expect it uses nothing
    // up, so the same text can satisfy several steps.
    while (h->remote_text().find(a[0]) == std::string::npos) {
      if (Now() >= deadline)
        return Fail(&s, "remote-expect \"" + Escape(a[0]) + "\": the remote end received \"" +
                            Escape(h->remote_text()) + "\"");
      Sleep(kPollPeriod);
    }
    FlushReceived();
    Note("remote end received \"" + Escape(h->remote_text()) + "\"");
    return true;
  }
  if (c == "ring" || c == "remote-hangup") {
    usbsim::HayesModem* h = Hayes(s);
    if (!h) return false;
    // Taken before the call is placed, because the call itself may wake the machine.
    bool asleep = sim::PoCurrentSystemPower() != PowerSystemWorking;
    c == "ring" ? h->IncomingCall() : h->RemoteHangUp();
    Note(c == "ring" ? "an incoming call rings" : "the remote end hangs up");
    // The result is ignored: a ring that leaves the machine asleep is a valid outcome, shown by a
    // note.
    if (c == "ring" && asleep) WaitForWake();
    return true;
  }
  // No program runs while the machine sleeps.
  if (sim::PoCurrentSystemPower() != PowerSystemWorking)
    return Fail(&s, c + ": the machine is asleep (wake it first)");
  // Everything else needs the open port.
  if (!file_) return Fail(&s, c + ": the port is not open");
  if (c == "close") {
    Close();
    return true;
  }
  if (c == "send") {
    FlushReceived();
    ShowLine(Seconds(Now()), ">", a[0]);
    sim::app::Result r = file_->Write(a[0]);
    // Counted before the checks, so that a failed or short write still adds the bytes that went
    // out.
    counters_[0].written += r.information;
    if (!NT_SUCCESS(r.status))
      return Fail(&s, "send \"" + Escape(a[0]) + "\": " + sim::StatusName(r.status));
    // A successful status is not enough: 3 of 5 bytes written fails the step.
    if (r.information != a[0].size())
      return Fail(&s, "send \"" + Escape(a[0]) + "\": " + std::to_string(r.information) + " of " +
                          std::to_string(a[0].size()) + " bytes written");
    return true;
  }
  if (c == "expect") return Expect(s);
  if (c == "set-baud") return PortCallDone(s, comm_->SetBaudRate(uint32_t(std::stoul(a[0]))));
  if (c == "format") {
    LineFormat f;
    std::string ignored;
    ParseLineFormat(a[0], &f, &ignored);
    return PortCallDone(s, comm_->SetLineFormat(f));
  }
  if (c == "flow") {
    Flow f = Flow::None;
    std::string ignored;
    ParseFlow(a[0], &f, &ignored);
    return PortCallDone(s, comm_->SetFlow(f, f));
  }
  if (c == "dtr") return PortCallDone(s, comm_->SetDtr(a[0] == "on"));
  if (c == "rts") return PortCallDone(s, comm_->SetRts(a[0] == "on"));
  if (c == "break") return PortCallDone(s, comm_->SetBreak(a[0] == "on"));
  if (c == "expect-lines") return ExpectLines(s);
  if (c == "wait-mask") return WaitMask(s);
  if (c == "purge") {
    uint32_t flags = 0;
    for (const std::string& w : a)
      flags |= w == "rx"        ? SERIAL_PURGE_RXCLEAR
               : w == "tx"      ? SERIAL_PURGE_TXCLEAR
               : w == "rxabort" ? SERIAL_PURGE_RXABORT
                                : SERIAL_PURGE_TXABORT;
    return PortCallDone(s, comm_->Purge(flags));
  }
  return Fail(&s, "unknown command " + c);
}

void ScriptRun::Body() {
  start_ = Now();
  // A modem from the options takes precedence over the script's own; only the first one is used.
  ModemSpec spec = o_.modems.empty() ? script_.modem : o_.modems[0];
  // Each stage needs the one before it, and the first failure skips the rest. port_ then stays
  // null and no step runs.
  if (machine_.LoadDriver(o_.registry_file) && machine_.MakeBus(o_.pcap_path) &&
      (port_ = machine_.Plug(spec)) != nullptr) {
    Say("script %s (virtual seconds; > to the port, < from it):\n", script_.name.c_str());
    for (const ScriptStep& s : script_.steps)
      if (!Step(s)) break;
    // A script may end or fail while the machine sleeps. It is woken first, so that the close and
    // shutdown below run on a working machine.
    if (sim::PoCurrentSystemPower() != PowerSystemWorking) {
      sim::PoSetSystemPower(PowerSystemWorking);
      Note("the session ends: the machine wakes (S0)");
    }
  }
  // Checked here and again after the shutdown, which can fail too. A step's failure recorded
  // earlier is kept.
  if (machine_.failed() && failure_.empty()) failure_ = machine_.failure();
  if (port_) Close();
  machine_.Shutdown();
  if (machine_.failed() && failure_.empty()) failure_ = machine_.failure();
  // Comes last, when file, driver and bus should have given back their pool memory.
  sim::CurrentPool().ExpectEmpty();
}

// Saves the machine's registry, also after a run that did not finish;
// false when the file could not be written.
bool ScriptRun::ExportRegistry() {
  if (o_.export_registry.empty()) return true;
  if (!world_.Get<sim::Registry>().ExportFile(o_.export_registry)) {
    std::fprintf(stderr, "comsim: --export-registry %s: write failed\n", o_.export_registry.c_str());
    return false;
  }
  Say("registry: exported to %s\n", o_.export_registry.c_str());
  return true;
}

}  // namespace

int RunScript(const Script& script, RunOptions& options) {
  sim::WorldOptions w;
  w.seed = options.seed;
  w.tick_100ns = options.tick_100ns;
  w.fail_on_finding = true;
  // Large enough to keep every event of a session: the summary counts IRPs
  // from the trace and --trace writes all of it.
  w.trace_capacity = size_t(1) << 21;
  sim::World world(w);

  Say("comsim %s: seed %" PRIu64 ", clock tick %.3f ms\n", options.command.c_str(), options.seed,
      double(options.tick_100ns) / double(kMillisecond));
  std::fflush(Text());
  // Declared after the world and so destroyed before it; the run holds a reference to it.
  ScriptRun run(script, options, world);
  RunResult result;
  result.outcome = world.Run([&] { run.Body(); });
  bool exported = run.ExportRegistry();
  result.failure = run.failure();

  if (options.trace) options.trace->Write(FilteredTrace(world, options.trace_filter));
  PrintSummary(world, run.machine(), run.counters());
  if (!world.findings().empty()) {
    Say("trace tail of the first finding:\n%s", world.findings().front().trace_tail.c_str());
    std::fprintf(stderr, "comsim %s: %zu verifier finding(s)\n", options.command.c_str(),
                 world.findings().size());
  }
  if (result.outcome != sim::RunOutcome::Completed)
    Say("run: %s\n", result.outcome == sim::RunOutcome::Deadlock ? "deadlock" : "stopped");
  if (!result.failure.empty())
    std::fprintf(stderr, "comsim %s: %s\n", options.command.c_str(), result.failure.c_str());
  bool clean = result.outcome == sim::RunOutcome::Completed && world.findings().empty() &&
               result.failure.empty();
  // The same seed is printed for the replay, with a trace to standard output added if this run
  // wrote none.
  if (!clean)
    std::fprintf(stderr, "replay with: comsim %s --seed %" PRIu64 "%s\n", options.command.c_str(),
                 world.seed(), options.trace ? "" : " --trace -");

  // The most serious outcome wins: an unfinished run, then verifier findings, then a failed step.
  result.exit_status = result.outcome != sim::RunOutcome::Completed ? kExitIncomplete
                       : !world.findings().empty()                  ? kExitFindings
                       : !result.failure.empty()                    ? kExitStepFailed
                                                                    : kExitClean;
  // A failed export shows only in an otherwise clean run; after a failed step the status stays
  // kExitStepFailed. This is settled before the JSON summary, which receives the result.
  if (!exported && result.exit_status == kExitClean) result.exit_status = kExitOutput;
  if (options.json) options.json->Write(JsonSummary(world, run.machine(), run.counters(), options, result));
  Say("seed=%" PRIu64 " trace=%016" PRIx64 "\n", world.seed(), world.TraceHash());
  return result.exit_status;
}

}  // namespace comsim
