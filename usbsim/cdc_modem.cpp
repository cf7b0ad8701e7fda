/*
 * Models a USB CDC modem from a chosen layout and set of options. The layout determines the
 * descriptor set; afterwards the host drives the device through Control, Out and In. Bytes for the
 * host pass from SendToHost into a paced line that In drains, while SERIAL_STATE messages wait in
 * their own queue for the interrupt endpoint. Host bytes and line changes reach the subclass
 * through the On... hooks, where loopback echoes them and the scripted device records them.
 */
#include "usbsim/cdc_modem.h"

#include <algorithm>
#include <cstring>

namespace usbsim {

const char* ReplyName(Reply reply) {
  switch (reply) {
    case Reply::Ack: return "ack";
    case Reply::Nak: return "nak";
    case Reply::Stall: return "stall";
    case Reply::NoResponse: return "no-response";
  }
  return "?";
}

// Reads the value back from the serialized descriptor, low byte first, so 09 12 yields 0x1209. A
// descriptor too short to hold the field gives 0; the two getters below work alike.
uint16_t DeviceModel::VendorId() const {
  Bytes d = DeviceDescriptor();
  return d.size() >= 10 ? uint16_t(d[8] | d[9] << 8) : 0;
}
uint16_t DeviceModel::ProductId() const {
  Bytes d = DeviceDescriptor();
  return d.size() >= 12 ? uint16_t(d[10] | d[11] << 8) : 0;
}
uint16_t DeviceModel::Revision() const {
  Bytes d = DeviceDescriptor();
  return d.size() >= 14 ? uint16_t(d[12] | d[13] << 8) : 0;
}

const std::vector<ModemLayout>& ModemLayouts() {
  // Built once, on the first call, and not changed afterwards, so references handed out stay
  // valid. "acm" must remain first, because FindModemLayout falls back to front().
  static const std::vector<ModemLayout> layouts = [] {
    std::vector<ModemLayout> v;
    ModemLayout acm;
    v.push_back(acm);
    ModemLayout data_only;
    data_only.name = "data-only";
    data_only.comm_interface = false;
    v.push_back(data_only);
    ModemLayout alt;
    alt.name = "subclass-0b";
    alt.alt_setting_data = true;
    v.push_back(alt);
    ModemLayout wake;
    wake.name = "remote-wake";
    wake.remote_wakeup = true;
    v.push_back(wake);
    ModemLayout long_config;
    long_config.name = "long-config";
    long_config.pad_total_length_to = 600;
    v.push_back(long_config);
    ModemLayout two_in;
    two_in.name = "two-bulk-in";
    two_in.bulk_in_endpoints = 2;
    v.push_back(two_in);
    return v;
  }();
  return layouts;
}

const ModemLayout& FindModemLayout(std::string_view name) {
  for (const ModemLayout& l : ModemLayouts())
    if (name == l.name) return l;
  return ModemLayouts().front();
}

namespace {

// CDC functional descriptors of the communication interface (CS_INTERFACE, 0x24).
const Bytes kCdcHeader = {
    0x05, 0x24, 0x00,  // bLength, CS_INTERFACE, Header
    0x10, 0x01,        // bcdCDC 1.10
};
const Bytes kCdcCallManagement = {
    0x05, 0x24, 0x01,  // bLength, CS_INTERFACE, Call Management
    0x03,              // bmCapabilities: handles call management, over the data interface too
    0x01,              // bDataInterface
};
const Bytes kCdcAcm = {
    0x04, 0x24, 0x02,  // bLength, CS_INTERFACE, Abstract Control Management
    0x02,              // bmCapabilities: line coding, control line state, SERIAL_STATE
};
const Bytes kCdcUnion = {
    0x05, 0x24, 0x06,  // bLength, CS_INTERFACE, Union
    0x00,              // bControlInterface
    0x01,              // bSubordinateInterface0
};

// 115200 bit/s, 1 stop bit, no parity, 8 data bits.
const Bytes kDefaultLineCoding = {0x00, 0xC2, 0x01, 0x00, 0x00, 0x00, 0x08};

}  // namespace

// Reset gives line_coding_ its seven bytes; without it baud_rate and LineRate would read an empty
// vector.
CdcModem::CdcModem(ModemOptions options) : options_(std::move(options)) { Reset(); }

ConfigurationSpec CdcModem::Configuration() const {
  const ModemLayout& l = options_.layout;
  uint16_t bulk_packet = options_.speed == Speed::High ? 512 : 64;
  uint8_t interval = l.notify_interval;
  // The default interval of 16 frames is 128 microframes, which is 2^(8-1), so bInterval becomes
  // 8. Other values round up to the next power of two: 10 frames are 80 microframes and also give
  // 8.
  if (options_.speed == Speed::High) {
    // High speed counts 2^(bInterval-1) microframes.
    uint8_t exponent = 1;
    while (exponent < 16 && (1u << (exponent - 1)) < uint32_t(l.notify_interval) * 8) ++exponent;
    interval = exponent;
  }
  ConfigurationSpec c;
  c.header.bConfigurationValue = 1;
  c.header.bmAttributes = USB_CONFIG_BUS_POWERED | (l.remote_wakeup ? USB_CONFIG_REMOTE_WAKEUP : 0);
  c.header.MaxPower = 50;  // 100 mA
  // The data interface is number 0 when it stands alone and 1 after the communication interface,
  // the number the union and call management descriptors name.
  uint8_t data_number = 0;
  if (l.comm_interface) {
    c.items.push_back(Interface(0, 0, 1, 0x02, l.alt_setting_data ? 0x0B : 0x02, 0x01));
    c.items.push_back(RawDescriptor{kCdcHeader});
    c.items.push_back(RawDescriptor{kCdcCallManagement});
    c.items.push_back(RawDescriptor{kCdcAcm});
    c.items.push_back(RawDescriptor{kCdcUnion});
    c.items.push_back(Endpoint(kNotifyEndpoint, USB_ENDPOINT_TYPE_INTERRUPT, 16, interval));
    data_number = 1;
  }
  if (l.data_interface) {
    // One bulk OUT plus the bulk INs. Only 1 or 2 bulk INs agree with the endpoints pushed below;
    // with other values Parse rejects the set for a wrong endpoint count.
    uint8_t endpoints = uint8_t(1 + l.bulk_in_endpoints);
    if (l.alt_setting_data) {
      // Setting 0 has no endpoints. Endpoint descriptors belong to the interface descriptor before
      // them, so those pushed below fall under setting 1.
      c.items.push_back(Interface(data_number, 0, 0, 0x0A, 0x00, 0x00));
      c.items.push_back(Interface(data_number, 1, endpoints, 0x0A, 0x00, 0x00));
    } else {
      c.items.push_back(Interface(data_number, 0, endpoints, 0x0A, 0x00, 0x00));
    }
    c.items.push_back(Endpoint(kBulkInEndpoint, USB_ENDPOINT_TYPE_BULK, bulk_packet, 0));
    if (l.bulk_in_endpoints > 1)
      c.items.push_back(Endpoint(kSecondBulkInEndpoint, USB_ENDPOINT_TYPE_BULK, bulk_packet, 0));
    c.items.push_back(Endpoint(kBulkOutEndpoint, USB_ENDPOINT_TYPE_BULK, bulk_packet, 0));
  }
  if (l.pad_total_length_to) {
    // Vendor-defined descriptors (type 0x41) at the end, after the last endpoint.
    size_t total = Serialize(c).size();
    // Runs until the total exceeds the target, not just reaches it. "long-config" starts at 67
    // bytes with a target of 600: eight pads of 64 bring it to 579 and one of 22 to 601.
    while (total <= l.pad_total_length_to) {
      size_t length = std::min<size_t>(64, l.pad_total_length_to + 1 - total);
      // A descriptor needs at least its length and type bytes, so when one byte is missing the
      // total ends one higher, at target + 2.
      if (length < 2) length = 2;
      Bytes pad(length, 0x5A);
      pad[0] = uint8_t(length);
      pad[1] = 0x41;
      c.items.push_back(RawDescriptor{pad});
      total += length;
    }
  }
  return c;
}

Bytes CdcModem::DeviceDescriptor() const {
  USB_DEVICE_DESCRIPTOR d{};
  d.bLength = sizeof d;
  d.bDescriptorType = USB_DEVICE_DESCRIPTOR_TYPE;
  d.bcdUSB = 0x0200;
  d.bDeviceClass = options_.layout.device_class;
  d.bDeviceSubClass = options_.layout.device_subclass;
  d.bDeviceProtocol = options_.layout.device_protocol;
  d.bMaxPacketSize0 = 64;
  d.idVendor = options_.vendor_id;
  d.idProduct = options_.product_id;
  d.bcdDevice = options_.revision;
  d.bNumConfigurations = 1;
  return Serialize(d);
}

Bytes CdcModem::ConfigurationDescriptor(uint8_t index) const {
  if (index != 0) return {};
  return Malform(Serialize(Configuration()), options_.malformations);
}

// Drops queued data and notifications along with the line settings. The recorded requests, line
// codings and control states are kept, so they span resets.
void CdcModem::Reset() {
  line_coding_ = kDefaultLineCoding;
  control_lines_ = 0;
  notifications_.clear();
  to_host_.Clear();
}

int64_t CdcModem::Now() const { return host_ ? host_->Now() : 0; }

// The rate is the first four bytes, least significant first: 00 C2 01 00 is 0x0001C200, or 115200.
// The copy relies on a little-endian machine and on line_coding_ holding seven bytes, which Reset
// and the size check in Control ensure.
uint32_t CdcModem::baud_rate() const {
  uint32_t rate;
  std::memcpy(&rate, line_coding_.data(), 4);
  return rate;
}

uint32_t CdcModem::LineRate() const {
  if (options_.line_rate) return options_.line_rate;
  uint32_t rate = baud_rate();
  if (!rate) return 0;
  // Tenths of a bit per character: start bit, data bits, parity, stop bits.
  uint32_t data_bits = line_coding_[6] ? line_coding_[6] : 8;
  // Tenths let 1.5 stop bits stay an integer. For 8 data bits, no parity and 1 stop bit the sum is
  // 10 + 80 + 0 + 10 = 100, so 115200 bit/s gives 11520 bytes per second.
  uint32_t tenths = 10 + data_bits * 10 + (line_coding_[5] ? 10 : 0) +
                    (line_coding_[4] == 0 ? 10 : line_coding_[4] == 1 ? 15 : 20);
  // The 64-bit product keeps high rates from overflowing. The floor of 1 matters because
  // SendToHost uses 0 for unpaced delivery: 5 bit/s would otherwise round down to 0.
  return std::max<uint32_t>(1, uint32_t(uint64_t(rate) * 10 / tenths));
}

uint8_t CdcModem::data_in_endpoint() const {
  return options_.layout.bulk_in_endpoints > 1 ? kSecondBulkInEndpoint : kBulkInEndpoint;
}

void CdcModem::SendToHost(const Bytes& bytes) {
  bool instant = !host_ || host_->Instant();
  to_host_.Send(bytes.data(), bytes.size(), Now(), instant ? 0 : LineRate());
  // Signalled after queueing, so a host that reacts at once finds the line already updated.
  if (host_) host_->DataReady();
}

void CdcModem::NotifySerialState(uint16_t state) {
  serial_state_ = state;
  uint16_t interface = 0;
  // An eight-byte header followed by the state, low byte first. State 0x0003 is sent as A1 20 00
  // 00 00 00 02 00 03 00, ten bytes, which the default notification_length lets through whole.
  Bytes n = {0xA1, kSerialStateNotification, 0x00, 0x00, uint8_t(interface), uint8_t(interface >> 8),
             0x02, 0x00, uint8_t(state), uint8_t(state >> 8)};
  notifications_.push_back(std::move(n));
  if (host_) host_->DataReady();
}

void CdcModem::SetSerialState(uint16_t state) {
  if (state != serial_state_) NotifySerialState(state);
}

ControlResult CdcModem::Control(const SetupPacket& setup, const Bytes& out_data) {
  // Masking the direction bit lets both 0x21 (host to device) and 0xA1 (device to host) through.
  bool class_interface = (setup.bmRequestType & 0x7F) == 0x21;
  if (!class_interface || !options_.layout.comm_interface) return {Reply::Stall, {}};
  // Recorded before the request is judged, so class requests stalled below appear in the record
  // too.
  class_requests_.push_back(ClassRequest{Now(), setup, out_data});
  switch (setup.bRequest) {
    case kSetLineCoding:
      if (out_data.size() != 7) return {Reply::Stall, {}};
      // Stored before the hook runs, so OnLineCoding already sees the new rate.
      line_coding_ = out_data;
      line_codings_.push_back(out_data);
      OnLineCoding();
      return {};
    case kGetLineCoding: {
      Bytes data = line_coding_;
      if (data.size() > setup.wLength) data.resize(setup.wLength);
      return {Reply::Ack, data};
    }
    case kSetControlLineState: {
      uint16_t before = control_lines_;
      // Only DTR and RTS are kept as line state, while the record holds the full wValue: 0x0103 is
      // recorded as sent but leaves control_lines_ at 0x03.
      control_lines_ = setup.wValue & (kDtr | kRts);
      control_states_.push_back(setup.wValue);
      OnControlLines(before, control_lines_);
      return {};
    }
    case kSendBreak:
      return {};
    default:
      return {Reply::Stall, {}};
  }
}

Reply CdcModem::Out(uint8_t endpoint, const uint8_t* data, size_t length) {
  if (endpoint != kBulkOutEndpoint) return Reply::Stall;
  OnHostData(data, length);
  return Reply::Ack;
}

InResult CdcModem::In(uint8_t endpoint, size_t max_length) {
  InResult r;
  if (endpoint == kNotifyEndpoint && options_.layout.comm_interface) {
    if (notifications_.empty()) return r;
    r.reply = Reply::Ack;
    r.data = std::move(notifications_.front());
    notifications_.pop_front();
    // The notification has already left the queue, so whatever is cut here is not sent later; each
    // read consumes one whole notification.
    size_t keep = std::min({r.data.size(), options_.notification_length, max_length});
    r.data.resize(keep);
    return r;
  }
  if (endpoint == data_in_endpoint()) {
    if (to_host_.Take(Now(), max_length, &r.data) != 0) {
      r.reply = Reply::Ack;
    } else {
      // Nothing has arrived yet on the paced line; the host learns when the next byte is due.
      r.retry_at = to_host_.NextArrival();
    }
    return r;
  }
  if (endpoint == kBulkInEndpoint || endpoint == kSecondBulkInEndpoint) return r;  // idle pipe
  r.reply = Reply::Stall;
  return r;
}

void CdcModem::Unread(uint8_t endpoint, Bytes data) {
  // An empty notification put back would later be acknowledged as a zero-length transfer.
  if (data.empty()) return;
  if (endpoint == kNotifyEndpoint && options_.layout.comm_interface) {
    // Goes to the front, so a notification In took but the host did not consume is sent again
    // before newer ones.
    notifications_.push_front(std::move(data));
    return;
  }
  if (endpoint == data_in_endpoint()) {
    // They were there to be sent already: at once, in their order, first.
    to_host_.Unread(data.data(), data.size(), Now());
  }
}

void LoopbackModem::OnHostData(const uint8_t* data, size_t length) {
  received_.insert(received_.end(), data, data + length);
  SendToHost(Bytes(data, data + length));
}

void LoopbackModem::OnControlLines(uint16_t before, uint16_t after) {
  // The XOR leaves only changed bits, so an RTS change alone sends nothing. Going from 0x02 to
  // 0x03 raises DTR and reports both carrier bits.
  if ((before ^ after) & kDtr) SetSerialState((after & kDtr) ? (kRxCarrier | kTxCarrier) : 0);
}

void ScriptedModem::OnHostData(const uint8_t* data, size_t length) {
  received_.insert(received_.end(), data, data + length);
}

Reply ScriptedModem::Out(uint8_t endpoint, const uint8_t* data, size_t length) {
  // Refused before the base class sees the data, so nothing is recorded and the host can retry the
  // same bytes. Other endpoints still reach the base class and stall.
  if (endpoint == kBulkOutEndpoint && !accepting_) return Reply::Nak;
  return CdcModem::Out(endpoint, data, length);
}

}  // namespace usbsim
