// CDC modems: the descriptor layouts a modem may present (a table of
// variants), the class requests and SERIAL_STATE notifications they share,
// and three behaviours: loopback, a Hayes AT command set, and a scripted
// device driven by a test.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include "usbsim/model.h"
#include "usbsim/timing.h"

namespace usbsim {

// CDC class requests (bRequest) and the one notification used here.
inline constexpr uint8_t kSendEncapsulatedCommand = 0x00;
inline constexpr uint8_t kSetLineCoding = 0x20;
inline constexpr uint8_t kGetLineCoding = 0x21;
inline constexpr uint8_t kSetControlLineState = 0x22;
inline constexpr uint8_t kSendBreak = 0x23;
inline constexpr uint8_t kSerialStateNotification = 0x20;

// UART state bitmap of SERIAL_STATE.
inline constexpr uint16_t kRxCarrier = 0x01;  // DCD
inline constexpr uint16_t kTxCarrier = 0x02;  // DSR
inline constexpr uint16_t kBreak = 0x04;
inline constexpr uint16_t kRingSignal = 0x08;
inline constexpr uint16_t kFraming = 0x10;
inline constexpr uint16_t kParity = 0x20;
inline constexpr uint16_t kOverRun = 0x40;

// wValue of SET_CONTROL_LINE_STATE.
inline constexpr uint16_t kDtr = 0x01;
inline constexpr uint16_t kRts = 0x02;

// Endpoint addresses used by every layout.
inline constexpr uint8_t kNotifyEndpoint = 0x81;
inline constexpr uint8_t kBulkInEndpoint = 0x82;
inline constexpr uint8_t kBulkOutEndpoint = 0x02;
inline constexpr uint8_t kSecondBulkInEndpoint = 0x83;

// How a modem presents itself. The named presets cover the variants a
// driver has to cope with; tests may edit any field.
struct ModemLayout {
  const char* name = "acm";
  bool comm_interface = true;    // interface 0, class 2: interrupt IN with SERIAL_STATE
  bool data_interface = true;    // class 10: bulk IN and OUT
  bool alt_setting_data = false;  // comm interface of subclass 0x0B; bulk endpoints on
                                  // alternate setting 1 of the next interface
  bool remote_wakeup = false;    // USB_CONFIG_REMOTE_WAKEUP in bmAttributes
  uint16_t pad_total_length_to = 0;  // vendor descriptors appended until wTotalLength exceeds it
  uint8_t bulk_in_endpoints = 1;  // 2: a second bulk IN (0x83) after the first; data flows on it
  uint8_t notify_interval = 16;   // bInterval of the interrupt endpoint (frames at full speed)
  // bDeviceClass, bDeviceSubClass and bDeviceProtocol of the device
  // descriptor: a CDC device (2, 0, 0), a class given per interface
  // (0, 0, 0), or a composite with interface associations (0xEF, 2, 1).
  uint8_t device_class = 0x02, device_subclass = 0x00, device_protocol = 0x00;
};
// The presets: "acm", "data-only", "subclass-0b", "remote-wake", "long-config", "two-bulk-in".
const std::vector<ModemLayout>& ModemLayouts();
const ModemLayout& FindModemLayout(std::string_view name);  // "acm" when unknown

struct ModemOptions {
  ModemLayout layout;
  Speed speed = Speed::Full;      // sets wMaxPacketSize of the bulk endpoints (64 / 512)
  uint16_t vendor_id = 0x1209;
  uint16_t product_id = 0x7A01;
  uint16_t revision = 0x0100;
  // Bytes per second the modem's line carries towards the host; 0 takes it
  // from the line coding (rate / bits per character).
  uint32_t line_rate = 0;
  std::vector<Malformation> malformations;  // damage to the configuration it sends
  size_t notification_length = 10;           // < 10: short notifications
};

// The common CDC part. Subclasses decide what host bytes and line changes mean.
class CdcModem : public DeviceModel {
 public:
  explicit CdcModem(ModemOptions options);

  Bytes DeviceDescriptor() const override;
  Bytes ConfigurationDescriptor(uint8_t index) const override;
  ConfigurationSpec Configuration() const;  // before any malformation
  std::string Name() const override { return std::string(options_.layout.name); }
  void Reset() override;
  ControlResult Control(const SetupPacket& setup, const Bytes& out_data) override;
  Reply Out(uint8_t endpoint, const uint8_t* data, size_t length) override;
  InResult In(uint8_t endpoint, size_t max_length) override;
  void Unread(uint8_t endpoint, Bytes data) override;

  // What the host sent.
  struct ClassRequest {
    int64_t time = 0;
    SetupPacket setup;
    Bytes data;
  };
  const std::vector<ClassRequest>& class_requests() const { return class_requests_; }
  const std::vector<Bytes>& line_codings() const { return line_codings_; }       // every SET
  const std::vector<uint16_t>& control_line_states() const { return control_states_; }
  Bytes line_coding() const { return line_coding_; }
  uint32_t baud_rate() const;
  uint16_t control_lines() const { return control_lines_; }
  uint16_t serial_state() const { return serial_state_; }

  // Device side.
  void SendToHost(const Bytes& bytes);           // paced at the line rate
  void SetSerialState(uint16_t state);            // notifies when it changes
  void NotifySerialState(uint16_t state);         // notifies even when unchanged
  size_t pending_to_host() const { return to_host_.pending(); }
  uint32_t LineRate() const;                      // bytes per second
  const ModemOptions& options() const { return options_; }
  ModemOptions& mutable_options() { return options_; }
  uint8_t data_in_endpoint() const;

 protected:
  virtual void OnHostData(const uint8_t* data, size_t length) = 0;
  virtual void OnControlLines(uint16_t before, uint16_t after) { (void)before, (void)after; }
  virtual void OnLineCoding() {}
  int64_t Now() const;

  ModemOptions options_;

 private:
  Bytes line_coding_;
  uint16_t control_lines_ = 0;
  uint16_t serial_state_ = 0;
  std::vector<ClassRequest> class_requests_;
  std::vector<Bytes> line_codings_;
  std::vector<uint16_t> control_states_;
  std::deque<Bytes> notifications_;
  PacedLine to_host_;
};

// A loopback plug: bytes sent come back; DTR is wired to DSR and DCD
// (raising it raises both, dropping it drops both) and RTS to CTS. CDC's
// SERIAL_STATE has no CTS bit, so the plug's CTS stays on this side: the
// host's CTS is its driver's own (the transmit ring's level).
class LoopbackModem : public CdcModem {
 public:
  explicit LoopbackModem(ModemOptions options = {}) : CdcModem(std::move(options)) {}
  // Everything the host sent, kept until cleared: a long run clears it as
  // it goes, or the record grows with every byte.
  const Bytes& received() const { return received_; }
  void ClearReceived() { received_.clear(); }
  bool cts() const { return control_lines() & kRts; }  // the plug's CTS pin

 protected:
  void OnHostData(const uint8_t* data, size_t length) override;
  void OnControlLines(uint16_t before, uint16_t after) override;

 private:
  Bytes received_;
};

// Driven by a test: it pushes bytes and state bitmaps and reads what came.
class ScriptedModem : public CdcModem {
 public:
  explicit ScriptedModem(ModemOptions options = {}) : CdcModem(std::move(options)) {}
  void Push(const Bytes& bytes) { SendToHost(bytes); }
  void Push(std::string_view text) { SendToHost(Bytes(text.begin(), text.end())); }
  void PushSerialState(uint16_t state) { NotifySerialState(state); }
  const Bytes& received() const { return received_; }
  std::string received_text() const { return std::string(received_.begin(), received_.end()); }
  void ClearReceived() { received_.clear(); }
  // When false, bulk OUT is NAKed (the device applies flow control).
  void SetAcceptingOut(bool accepting) { accepting_ = accepting; }
  Reply Out(uint8_t endpoint, const uint8_t* data, size_t length) override;

 protected:
  void OnHostData(const uint8_t* data, size_t length) override;

 private:
  Bytes received_;
  bool accepting_ = true;
};

// A Hayes-compatible modem: command mode with E, V, Q, Z, I, &C, &D, S-registers,
// D, A, H, O; data mode with "+++" escape (guard times in virtual time); incoming
// calls that ring (RING, RI pulse, remote wake-up) and answer with ATA or S0.
class HayesModem : public CdcModem {
 public:
  explicit HayesModem(ModemOptions options = {});

  // The remote end.
  void IncomingCall();                  // rings until answered or HangUpRemote()
  void RemoteSend(const Bytes& bytes);  // data from the remote end (data mode only)
  void RemoteSend(std::string_view text) { RemoteSend(Bytes(text.begin(), text.end())); }
  void RemoteHangUp();
  const Bytes& remote_received() const { return remote_received_; }
  std::string remote_text() const { return std::string(remote_received_.begin(), remote_received_.end()); }
  void SetBusyNumber(std::string number) { busy_numbers_.push_back(std::move(number)); }

  bool online() const { return online_; }        // connected, in data mode
  bool connected() const { return connected_; }  // a call is up (data or escaped)
  bool ringing() const { return ringing_; }
  int rings() const { return rings_; }
  uint8_t S(int reg) const { return s_[reg & 0xFF]; }
  const std::vector<std::string>& commands() const { return commands_; }  // each command line
  uint32_t connect_rate() const;

  static constexpr int64_t kRingPeriod = 6 * 10'000'000LL;  // 6 s between rings

 protected:
  void OnHostData(const uint8_t* data, size_t length) override;
  void OnControlLines(uint16_t before, uint16_t after) override;

 private:
  void DefaultSettings();
  void CommandByte(uint8_t c);
  void DataByte(uint8_t c);
  void Execute(const std::string& line);
  void Result(int code, const std::string& text);
  void Respond(const std::string& text);  // raw, with V1 framing rules left to the caller
  void Connect();
  void HangUp(bool say_no_carrier);
  void UpdateLines();
  void Ring();
  void CheckEscape(uint64_t generation);

  uint8_t s_[256] = {};
  bool echo_ = true, verbose_ = true, quiet_ = false;
  int amp_c_ = 1, amp_d_ = 2;
  bool online_ = false, connected_ = false, ringing_ = false;
  int rings_ = 0;
  uint64_t ring_generation_ = 0;
  std::string line_, last_line_;
  std::vector<std::string> commands_;
  Bytes remote_received_;
  std::vector<std::string> busy_numbers_;
  // Escape detection.
  int64_t last_data_time_ = -1;
  int plus_count_ = 0;
  int64_t first_plus_time_ = 0;
  uint64_t escape_generation_ = 0;
};

}  // namespace usbsim
