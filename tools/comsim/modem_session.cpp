#include "modem_session.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "km/kernel.h"
#include "km/ntddser.h"
#include "sim/app.h"
#include "sim/iomgr.h"
#include "sim/pnp.h"
#include "sim/pool.h"
#include "sim/registry.h"
#include "sim/world.h"
#include "usbsim/bus.h"
#include "usbsim/cdc_modem.h"

namespace comsim {
namespace {

const char* const kService = "korvcom";
const char* const kSerialCommKey = "\\Registry\\Machine\\HARDWARE\\DEVICEMAP\\SERIALCOMM";
const char* const kNumber = "5551234";
const char* const kHostData = "hello from the host\r\n";
const char* const kRemoteData = "hello from the remote end\r\n";

constexpr int64_t kMillisecond = 10'000;  // in 100-ns units
constexpr int64_t kSecond = 1000 * kMillisecond;
// How long a command may take to answer, in virtual time.
constexpr int64_t kAnswerTime = 3 * kSecond;
// Silence around "+++": the modem's guard time is 1 s (S12 = 50).
constexpr int64_t kEscapeSilence = 1500 * kMillisecond;
// How often a read without time-outs is looked at.
constexpr int64_t kPollPeriod = 10 * kMillisecond;
// Read time-outs when the port takes them: return as soon as one byte is
// there, or after this many milliseconds with nothing.
constexpr ULONG kReadWaitMs = 100;
// The bytes a read asks for when the port returns early.
constexpr ULONG kReadChunk = 64;

// The driver's image as an INF would install it.
void ZeroDriverGlobals() { std::memset(&driverGlobals, 0, sizeof(driverGlobals)); }

sim::DriverImage DriverImage() {
  sim::DriverImage image;
  image.service = kService;
  image.entry = &DriverEntry;
  image.ids = {"USB\\VID_1209&PID_7A01", "USB\\Class_02&SubClass_02"};
  image.reset_globals = &ZeroDriverGlobals;
  return image;
}

int64_t Now() { return sim::World::Current()->Now(); }

void Sleep(int64_t duration_100ns) {
  LARGE_INTEGER delay;
  delay.QuadPart = -duration_100ns;
  KeDelayExecutionThread(KernelMode, FALSE, &delay);
}

// Bytes as a C-like string literal: control characters and bytes above
// 0x7E escaped, so the transcript shows exactly what went over the line.
std::string Escape(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    switch (c) {
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (c < 0x20 || c > 0x7E) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += char(c);
        }
    }
  }
  return out;
}

std::string Hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%02x", v);
  return buf;
}

// Cuts what the modem sends into pieces for the transcript: a piece ends
// with a line feed, or with a carriage return that no line feed follows
// (a command's echo). A bare "\r\n" is kept as the start of the next piece,
// so a result reads "\r\nOK\r\n" as the modem framed it.
class PieceSplitter {
 public:
  struct Piece {
    int64_t time;
    std::string bytes;
  };

  void Feed(int64_t time, const std::string& bytes) {
    for (char c : bytes) {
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

  void Flush() {
    if (open_) End();
    if (!prefix_.bytes.empty()) {
      done_.push_back(prefix_);
      prefix_ = {};
    }
  }

  std::vector<Piece> Take() {
    std::vector<Piece> out;
    out.swap(done_);
    return out;
  }

 private:
  void End() {
    pending_cr_ = false;
    open_ = false;
    Piece p = current_;
    current_ = {};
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

  Piece current_{};
  Piece prefix_{};
  bool open_ = false;
  bool pending_cr_ = false;
  std::vector<Piece> done_;
};

// The final result code in what the modem sent, once its line is complete:
// "OK", "CONNECT 9600", "NO CARRIER", ...; empty while there is none.
std::string FinalResult(const std::string& text) {
  static const char* const kCodes[] = {"OK",   "CONNECT",     "NO CARRIER", "ERROR",
                                       "BUSY", "NO DIALTONE", "NO ANSWER"};
  size_t start = 0;
  for (;;) {
    size_t end = text.find("\r\n", start);
    if (end == std::string::npos) return "";
    std::string line = text.substr(start, end - start);
    for (const char* code : kCodes) {
      size_t n = std::strlen(code);
      if (line.compare(0, n, code) == 0 && (line.size() == n || line[n] == ' ')) return line;
    }
    start = end + 2;
  }
}

// What the summary counts.
struct Counters {
  uint64_t app_written = 0;
  uint64_t app_read = 0;
  ULONG read_requests = 0;
  ULONG reads_cancelled = 0;
};

class Session {
 public:
  Session(const SessionOptions& options, sim::World& world) : o_(options), world_(world) {}

  // The body that runs on the world's main fiber.
  void Run();
  void ExportRegistry();

  bool failed() const { return !failure_.empty(); }
  const std::string& failure() const { return failure_; }
  const Counters& counters() const { return counters_; }
  // What the bus saw; the device's record lives as long as the bus.
  std::vector<usbsim::UrbRecord> urbs() const { return device_ ? device_->urbs() : urbs_; }
  uint8_t data_in_endpoint() const { return data_in_endpoint_; }
  const std::string& port_device_name() const { return port_device_name_; }
  const std::string& usb_device_name() const { return usb_device_name_; }

 private:
  bool Fail(const std::string& message) {
    if (failure_.empty()) failure_ = message;
    std::printf("FAILED: %s\n", message.c_str());
    std::fflush(stdout);
    return false;
  }

  bool LoadDriver();
  bool PlugModem();
  bool ShowNames();
  bool OpenPort();
  void ChooseReading();
  bool Dialogue();
  void ClosePort();
  void UnplugModem();
  void UnloadDriver();

  // Sends `text` and shows it.
  bool Send(const std::string& text, const char* note = nullptr);
  // Reads until `complete` accepts what came (shown as it is cut into
  // pieces) or until `deadline`; returns what came.
  std::string ReadUntil(const std::function<bool(const std::string&)>& complete, int64_t deadline);
  // A command line: sends it and reads up to its final result, which must
  // begin with `expected`.
  bool Command(const std::string& line, const std::string& expected);
  void Show(int64_t time, const char* direction, const std::string& bytes,
            const char* note = nullptr);
  double Seconds(int64_t time) const { return double(time - start_) / double(kSecond); }

  const SessionOptions& o_;
  sim::World& world_;
  int64_t start_ = 0;
  std::string failure_;
  Counters counters_;

  bool driver_loaded_ = false;
  std::unique_ptr<usbsim::Bus> bus_;
  std::shared_ptr<usbsim::HayesModem> modem_;
  usbsim::UsbDevice* device_ = nullptr;
  std::string com_name_;
  std::unique_ptr<sim::app::File> port_;
  bool early_reads_ = false;  // the port took time-outs that return early
  std::vector<usbsim::UrbRecord> urbs_;
  uint8_t data_in_endpoint_ = usbsim::kBulkInEndpoint;
  std::string port_device_name_;
  std::string usb_device_name_;
};

void Session::Show(int64_t time, const char* direction, const std::string& bytes,
                   const char* note) {
  sim::Trace("comsim", std::string(direction) + " " + Escape(bytes));
  std::printf("  [%7.3f] %s %s%s%s\n", Seconds(time), direction, Escape(bytes).c_str(),
              note ? "    " : "", note ? note : "");
}

bool Session::LoadDriver() {
  sim::Registry& registry = sim::CurrentRegistry();
  if (o_.registry_file.empty()) {
    std::printf("machine: the default registry\n");
  } else {
    std::string error;
    if (!registry.ImportFile(o_.registry_file, &error))
      return Fail("registry " + o_.registry_file + ": " + error);
    std::printf("machine: the default registry with %s applied\n", o_.registry_file.c_str());
  }
  sim::PnpInstallDriver(DriverImage());
  NTSTATUS status = sim::PnpLoadDriver(kService);
  std::printf("driver %s: installed, loaded: %s\n", kService, sim::StatusName(status));
  if (!NT_SUCCESS(status))
    return Fail(std::string("load ") + kService + ": " + sim::StatusName(status));
  driver_loaded_ = true;
  return true;
}

bool Session::PlugModem() {
  usbsim::BusOptions options;
  bus_ = std::make_unique<usbsim::Bus>(options);
  if (!o_.pcap_path.empty() && !bus_->SetPcap(o_.pcap_path))
    return Fail("cannot write the capture " + o_.pcap_path);

  usbsim::ModemOptions modem_options;
  modem_options.speed = usbsim::Speed::Full;
  modem_ = std::make_shared<usbsim::HayesModem>(modem_options);
  device_ = bus_->Plug(modem_, usbsim::Speed::Full);
  if (!device_) return Fail("plug the modem: the bus has no device object for it");
  data_in_endpoint_ = modem_->data_in_endpoint();
  usb_device_name_ = sim::DeviceName(device_->pdo());
  sim::PnpFlush();
  std::printf("modem: Hayes AT modem (%s) plugged in at full speed as %s\n", modem_->Name().c_str(),
              device_->instance_path().c_str());

  sim::DeviceNodeInfo node = sim::PnpQueryDevice(device_->pdo());
  std::printf("device node: %s", sim::DeviceNodeStateName(node.state));
  if (node.state != sim::DeviceNodeState::Started) {
    std::printf(" (%s)\n", sim::StatusName(node.problem));
    std::string why = node.last.Describe();
    PDRIVER_OBJECT driver = sim::PnpFindDriver(kService);
    if (driver && driver->DriverExtension && !driver->DriverExtension->AddDevice)
      why = "the driver registers no AddDevice routine";
    return Fail(std::string("start ") + device_->instance_path() + ": " +
                sim::DeviceNodeStateName(node.state) + ", " + sim::StatusName(node.problem) +
                (why.empty() ? "" : " (" + why + ")"));
  }
  std::printf(", function driver %s\n", node.service.c_str());
  return true;
}

bool Session::ShowNames() {
  sim::Registry& registry = sim::CurrentRegistry();
  PDEVICE_OBJECT top = device_->pdo();
  while (top->AttachedDevice) top = top->AttachedDevice;
  const std::string device_name = sim::DeviceName(top);
  port_device_name_ = device_name;

  std::string params = sim::Registry::DeviceParametersPath(device_->instance_path());
  std::optional<sim::RegistryValue> port_name = registry.GetValue(params, "PortName");
  std::optional<std::string> port_name_text = registry.GetString(params, "PortName");
  std::optional<std::string> serialcomm = registry.GetString(kSerialCommKey, device_name);

  std::printf("port device: %s\n", device_name.empty() ? "(unnamed)" : device_name.c_str());
  if (port_name && port_name_text)
    std::printf("  PortName    %s (type %u, %zu bytes, in the device's hardware key)\n",
                port_name_text->c_str(), unsigned(port_name->type), port_name->data.size());
  else
    std::printf("  PortName    (none)\n");
  std::printf("  SERIALCOMM  \"%s\" = %s\n", device_name.c_str(),
              serialcomm ? serialcomm->c_str() : "(none)");

  bool interface_enabled = false;
  for (const sim::DeviceInterfaceInfo& i :
       sim::DeviceInterfaces(&GUID_DEVINTERFACE_COMPORT, false)) {
    if (i.instance_path != device_->instance_path()) continue;
    std::printf("  interface   %s (%s)\n", i.symbolic_link.c_str(),
                i.enabled ? "enabled" : "disabled");
    interface_enabled = interface_enabled || i.enabled;
  }
  if (!interface_enabled) std::printf("  interface   (no enabled COM-port interface)\n");

  // The name applications find in the device map is the one to open.
  com_name_ = serialcomm ? *serialcomm : port_name_text.value_or("");
  if (com_name_.empty()) return Fail("the port published no COM name");
  std::string link = sim::SymbolicLinkTarget("\\DosDevices\\" + com_name_);
  std::printf("  link        \\DosDevices\\%s -> %s\n", com_name_.c_str(),
              link.empty() ? "(none)" : link.c_str());
  std::printf("COM name: %s\n", com_name_.c_str());
  if (port_name_text && serialcomm && *port_name_text != *serialcomm)
    return Fail("PortName " + *port_name_text + " and SERIALCOMM " + *serialcomm + " differ");
  if (!interface_enabled) return Fail("the port's COM-port interface is not enabled");
  return true;
}

bool Session::OpenPort() {
  const std::string path = "\\\\.\\" + com_name_;
  NTSTATUS status = sim::app::File::Open(path, &port_);
  std::printf("open %s: %s\n", path.c_str(), sim::StatusName(status));
  if (!NT_SUCCESS(status)) {
    port_.reset();
    return Fail("open " + com_name_ + ": " + sim::StatusName(status));
  }
  return true;
}

// With the port's default time-outs (all zero) a read waits until its
// buffer is full, so the session then reads one byte at a time and cancels
// the read still waiting at a deadline. When the port takes time-outs, a
// read returns as soon as anything arrived, or empty after kReadWaitMs.
void Session::ChooseReading() {
  SERIAL_TIMEOUTS t{};
  t.ReadIntervalTimeout = MAXULONG;
  t.ReadTotalTimeoutMultiplier = MAXULONG;
  t.ReadTotalTimeoutConstant = kReadWaitMs;
  sim::app::Result r = port_->DeviceControl(IOCTL_SERIAL_SET_TIMEOUTS, &t, sizeof t, 0);
  early_reads_ = NT_SUCCESS(r.status);
  if (early_reads_)
    std::printf("read time-outs: set (return on the first byte, or after %u ms)\n",
                unsigned(kReadWaitMs));
  else
    std::printf(
        "read time-outs: IOCTL_SERIAL_SET_TIMEOUTS refused (%s); the defaults stay, "
        "reads of one byte until a deadline\n",
        sim::StatusName(r.status));
}

bool Session::Send(const std::string& text, const char* note) {
  Show(Now(), ">", text, note);
  sim::app::Result r = port_->Write(text);
  counters_.app_written += r.information;
  if (!NT_SUCCESS(r.status))
    return Fail("write \"" + Escape(text) + "\": " + sim::StatusName(r.status));
  if (r.information != text.size())
    return Fail("write \"" + Escape(text) + "\": " + std::to_string(r.information) + " of " +
                std::to_string(text.size()) + " bytes");
  return true;
}

std::string Session::ReadUntil(const std::function<bool(const std::string&)>& complete,
                               int64_t deadline) {
  std::string got;
  PieceSplitter splitter;
  auto show = [&] {
    for (const PieceSplitter::Piece& p : splitter.Take()) Show(p.time, "<", p.bytes);
  };
  while (!complete(got) && failure_.empty()) {
    sim::app::RequestPtr read = port_->ReadAsync(early_reads_ ? kReadChunk : 1);
    counters_.read_requests++;
    while (!read->done() && Now() < deadline) Sleep(kPollPeriod);
    if (!read->done()) {
      read->Cancel();
      counters_.reads_cancelled++;
    }
    const sim::app::Result& r = read->Wait();
    std::string bytes(r.data.begin(),
                      r.data.begin() + std::min<size_t>(r.information, r.data.size()));
    counters_.app_read += bytes.size();
    got += bytes;
    splitter.Feed(Now(), bytes);
    show();
    if (!NT_SUCCESS(r.status) && r.status != STATUS_CANCELLED) {
      Fail(std::string("read: ") + sim::StatusName(r.status));
      break;
    }
    if (Now() >= deadline) break;
  }
  splitter.Flush();
  show();
  return got;
}

bool Session::Command(const std::string& line, const std::string& expected) {
  if (!Send(line + "\r")) return false;
  std::string got = ReadUntil([](const std::string& text) { return !FinalResult(text).empty(); },
                              Now() + kAnswerTime);
  if (!failure_.empty()) return false;
  std::string result = FinalResult(got);
  if (result.empty()) return Fail(line + ": no result within 3 s");
  if (result.compare(0, expected.size(), expected) != 0)
    return Fail(line + ": " + result + ", expected " + expected);
  return true;
}

bool Session::Dialogue() {
  std::printf("dialogue (virtual seconds; > to the modem, < from it):\n");
  if (!Command("ATZ", "OK")) return false;
  if (!Command("ATI", "OK")) return false;
  if (!Command(std::string("ATD") + kNumber, "CONNECT")) return false;

  // Data mode: the host's line goes to the remote end, which answers.
  if (!Send(kHostData, "(data mode)")) return false;
  modem_->RemoteSend(kRemoteData);
  const std::string remote = kRemoteData;
  std::string got =
      ReadUntil([&](const std::string& text) { return text.find(remote) != std::string::npos; },
                Now() + kAnswerTime);
  if (!failure_.empty()) return false;
  if (got.find(remote) == std::string::npos)
    return Fail("data mode: the remote end's line did not arrive");
  std::printf("  remote end received \"%s\"\n", Escape(modem_->remote_text()).c_str());
  if (modem_->remote_text() != kHostData)
    return Fail("data mode: the remote end got something else");

  // The escape to command mode wants a guard time of silence on both sides.
  std::printf("  [%7.3f]   (%.1f s of silence before the escape)\n", Seconds(Now()),
              double(kEscapeSilence) / double(kSecond));
  Sleep(kEscapeSilence);
  if (!Send("+++", "(escape)")) return false;
  got = ReadUntil([](const std::string& text) { return !FinalResult(text).empty(); },
                  Now() + kEscapeSilence + kAnswerTime);
  if (!failure_.empty()) return false;
  if (FinalResult(got) != "OK") return Fail("+++: no OK after the guard time");

  return Command("ATH", "NO CARRIER");
}

void Session::ClosePort() {
  if (!port_) return;
  // Close sends the cleanup request, then the close once every request of
  // the file is done. A program's close does not see the cleanup's status,
  // so it is shown and not judged; what a failed cleanup leaves behind
  // (requests never completed, memory) the verifier reports.
  NTSTATUS status = port_->Close();
  if (NT_SUCCESS(status))
    std::printf("close %s: %s\n", com_name_.c_str(), sim::StatusName(status));
  else
    std::printf("close %s: closed; its cleanup request got %s\n", com_name_.c_str(),
                sim::StatusName(status));
  port_.reset();
}

void Session::UnplugModem() {
  if (!bus_) return;
  if (device_) {
    bus_->Unplug(device_);
    sim::PnpFlush();
    sim::DeviceNodeInfo node = sim::PnpQueryDevice(device_->pdo());
    std::printf("modem: unplugged; device node %s\n", node.state == sim::DeviceNodeState::Unknown
                                                          ? "gone"
                                                          : sim::DeviceNodeStateName(node.state));
    urbs_ = device_->urbs();
  }
  // The bus's completion pass that woke the last waiter may still be
  // running; a moment of virtual time lets it end before the bus goes.
  Sleep(kMillisecond);
  device_ = nullptr;
  bus_.reset();
}

void Session::UnloadDriver() {
  if (!driver_loaded_) return;
  if (!sim::PnpFindDriver(kService)) {
    std::printf("driver %s: unloaded with its last device\n", kService);
    return;
  }
  NTSTATUS status = sim::PnpUnloadDriver(kService);
  std::printf("driver %s: unloaded: %s\n", kService, sim::StatusName(status));
  if (!NT_SUCCESS(status)) Fail(std::string("unload ") + kService + ": " + sim::StatusName(status));
}

void Session::Run() {
  start_ = Now();
  if (LoadDriver() && PlugModem() && ShowNames() && OpenPort()) {
    ChooseReading();
    Dialogue();
  }
  ClosePort();
  UnplugModem();
  UnloadDriver();
  sim::CurrentPool().ExpectEmpty();
  std::fflush(stdout);
}

// Saves the machine's registry, also after a run that did not finish.
void Session::ExportRegistry() {
  if (o_.export_registry.empty()) return;
  if (world_.Get<sim::Registry>().ExportFile(o_.export_registry))
    std::printf("registry: exported to %s\n", o_.export_registry.c_str());
  else
    Fail("cannot write the registry to " + o_.export_registry);
}

// ---------------------------------------------------------------------------
// The summary.

// One trace line: "<seconds> #<fiber> <kind> <text>".
struct TraceLine {
  std::string kind;
  std::string text;
};

std::vector<TraceLine> ParseTrace(const std::string& dump) {
  std::vector<TraceLine> lines;
  std::istringstream in(dump);
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string time, fiber;
    TraceLine t;
    if (!(fields >> time >> fiber >> t.kind)) continue;
    std::getline(fields, t.text);
    size_t first = t.text.find_first_not_of(' ');
    t.text = first == std::string::npos ? "" : t.text.substr(first);
    lines.push_back(std::move(t));
  }
  return lines;
}

// IRPs by the device they were sent to (every IoCallDriver, so a request
// passed down the stack counts once at each device it reaches), then by
// kind: the trace's name of the major and minor function, with the control
// code for device controls.
using IrpCounts = std::map<std::string, std::map<std::string, uint64_t>>;

IrpCounts IrpsByDevice(const std::vector<TraceLine>& trace) {
  IrpCounts counts;
  for (const TraceLine& t : trace) {
    if (t.kind != "io.send") continue;
    size_t arrow = t.text.rfind(" -> ");
    if (arrow == std::string::npos) continue;
    std::string target = t.text.substr(arrow + 4);
    std::string request = t.text.substr(0, arrow);
    size_t space = request.find(' ');
    if (space == std::string::npos) continue;
    counts[target][request.substr(space + 1)]++;
  }
  return counts;
}

const char* UrbFunctionName(USHORT f) {
  switch (f) {
    case URB_FUNCTION_SELECT_CONFIGURATION:
      return "SELECT_CONFIGURATION";
    case URB_FUNCTION_SELECT_INTERFACE:
      return "SELECT_INTERFACE";
    case URB_FUNCTION_ABORT_PIPE:
      return "ABORT_PIPE";
    case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER:
      return "GET_CURRENT_FRAME_NUMBER";
    case URB_FUNCTION_CONTROL_TRANSFER:
      return "CONTROL_TRANSFER";
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
      return "BULK_OR_INTERRUPT_TRANSFER";
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
      return "GET_DESCRIPTOR_FROM_DEVICE";
    case URB_FUNCTION_GET_STATUS_FROM_DEVICE:
      return "GET_STATUS_FROM_DEVICE";
    case URB_FUNCTION_VENDOR_DEVICE:
      return "VENDOR_DEVICE";
    case URB_FUNCTION_VENDOR_INTERFACE:
      return "VENDOR_INTERFACE";
    case URB_FUNCTION_VENDOR_ENDPOINT:
      return "VENDOR_ENDPOINT";
    case URB_FUNCTION_CLASS_DEVICE:
      return "CLASS_DEVICE";
    case URB_FUNCTION_CLASS_INTERFACE:
      return "CLASS_INTERFACE";
    case URB_FUNCTION_CLASS_ENDPOINT:
      return "CLASS_ENDPOINT";
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
      return "SYNC_RESET_PIPE_AND_CLEAR_STALL";
    case URB_FUNCTION_GET_CONFIGURATION:
      return "GET_CONFIGURATION";
    case URB_FUNCTION_GET_INTERFACE:
      return "GET_INTERFACE";
    default:
      return nullptr;
  }
}

const char* CdcRequestName(uint8_t request) {
  switch (request) {
    case usbsim::kSendEncapsulatedCommand:
      return "SEND_ENCAPSULATED_COMMAND";
    case usbsim::kSetLineCoding:
      return "SET_LINE_CODING";
    case usbsim::kGetLineCoding:
      return "GET_LINE_CODING";
    case usbsim::kSetControlLineState:
      return "SET_CONTROL_LINE_STATE";
    case usbsim::kSendBreak:
      return "SEND_BREAK";
    default:
      return nullptr;
  }
}

std::string UrbKind(const usbsim::UrbRecord& u) {
  const char* name = UrbFunctionName(u.function);
  std::string kind = name ? name : "URB_FUNCTION(" + Hex(u.function) + ")";
  if (u.function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) {
    kind += " ep " + Hex(u.endpoint);
  } else if (u.function == URB_FUNCTION_CLASS_INTERFACE) {
    const char* request = CdcRequestName(u.setup.bRequest);
    kind += std::string(" ") + (request ? request : Hex(u.setup.bRequest).c_str());
  }
  return kind;
}

void PrintSummary(const sim::World& world, const Session& session) {
  const Counters& c = session.counters();
  uint64_t bulk_out = 0, bulk_in = 0;
  struct UrbCount {
    uint64_t count = 0;
    uint64_t bytes = 0;
  };
  std::map<std::string, UrbCount> urbs;
  for (const usbsim::UrbRecord& u : session.urbs()) {
    UrbCount& k = urbs[UrbKind(u)];
    k.count++;
    k.bytes += u.moved;
    if (u.function != URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) continue;
    if (u.endpoint == usbsim::kBulkOutEndpoint) bulk_out += u.moved;
    if (u.endpoint == session.data_in_endpoint()) bulk_in += u.moved;
  }

  std::printf("summary:\n");
  std::printf("  bytes to the modem:   %" PRIu64 " written by the application, %" PRIu64
              " on bulk OUT\n",
              c.app_written, bulk_out);
  std::printf("  bytes from the modem: %" PRIu64
              " read by the application (%u reads, %u cancelled), %" PRIu64 " on bulk IN\n",
              c.app_read, c.read_requests, c.reads_cancelled, bulk_in);

  std::string dump = world.TraceDump();
  std::vector<TraceLine> trace = ParseTrace(dump);
  unsigned long long events = 0, kept = 0;
  if (std::sscanf(dump.c_str(), "trace: %llu events, %llu kept", &events, &kept) == 2 &&
      kept < events)
    std::printf("  (IRPs counted over the last %llu of %llu trace events)\n", kept, events);
  for (const auto& [target, kinds] : IrpsByDevice(trace)) {
    uint64_t total = 0;
    for (const auto& [kind, n] : kinds) total += n;
    const char* what = target == session.port_device_name()  ? "the port device"
                       : target == session.usb_device_name() ? "the modem's USB device"
                                                             : "device";
    std::printf("  IRPs sent to %s %s: %" PRIu64 "\n", what, target.c_str(), total);
    for (const auto& [kind, n] : kinds) std::printf("    %-60s %6" PRIu64 "\n", kind.c_str(), n);
  }

  uint64_t urb_total = 0;
  for (const auto& [kind, k] : urbs) urb_total += k.count;
  std::printf("  URBs: %" PRIu64 "\n", urb_total);
  for (const auto& [kind, k] : urbs)
    std::printf("    %-45s %6" PRIu64 " %8" PRIu64 " bytes\n", kind.c_str(), k.count, k.bytes);

  std::printf("  verifier findings: %zu\n", world.findings().size());
  for (const sim::Finding& f : world.findings()) {
    // A detail of several lines keeps its lines under the finding.
    std::string detail;
    for (char ch : f.detail) detail += ch == '\n' ? std::string("\n      ") : std::string(1, ch);
    while (!detail.empty() && (detail.back() == ' ' || detail.back() == '\n')) detail.pop_back();
    std::printf("    %s in %s: %s\n", f.rule.c_str(), f.fiber.c_str(), detail.c_str());
  }
}

}  // namespace

int RunModemSession(const SessionOptions& options) {
  sim::WorldOptions w;
  w.seed = options.seed;
  w.tick_100ns = options.tick_100ns;
  w.fail_on_finding = true;
  // Large enough to keep every event of a session: the summary counts IRPs
  // from the trace and --trace prints all of it.
  w.trace_capacity = size_t(1) << 21;
  sim::World world(w);

  std::printf("comsim demo: seed %" PRIu64 ", clock tick %.3f ms\n", options.seed,
              double(options.tick_100ns) / double(kMillisecond));
  std::fflush(stdout);
  Session session(options, world);
  sim::RunOutcome outcome = world.Run([&] { session.Run(); });
  session.ExportRegistry();

  if (options.full_trace) std::fputs(world.TraceDump().c_str(), stdout);
  PrintSummary(world, session);
  if (!world.findings().empty()) {
    std::printf("trace tail of the first finding:\n%s",
                world.findings().front().trace_tail.c_str());
    std::fprintf(stderr,
                 "comsim demo: %zu verifier finding(s); replay with: comsim demo --seed %" PRIu64
                 " --trace\n",
                 world.findings().size(), world.seed());
  }
  if (outcome != sim::RunOutcome::Completed)
    std::printf("run: %s\n", outcome == sim::RunOutcome::Deadlock ? "deadlock" : "stopped");
  if (session.failed()) std::fprintf(stderr, "comsim demo: %s\n", session.failure().c_str());
  std::printf("seed=%" PRIu64 " trace=%016" PRIx64 "\n", world.seed(), world.TraceHash());
  std::fflush(stdout);

  if (outcome != sim::RunOutcome::Completed) return kExitIncomplete;
  if (!world.findings().empty()) return kExitFindings;
  if (session.failed()) return kExitStepFailed;
  return kExitClean;
}

}  // namespace comsim
