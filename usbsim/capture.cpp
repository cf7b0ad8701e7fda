/*
 * Turns USB transfer events into usbmon packets and appends them to a pcap file through libpcap.
 * Open must succeed before anything is written; until then, and after Close, events are dropped
 * silently. Record builds every packet, a fixed header followed by the data bytes, and Control
 * calls it twice to log a whole control transfer.
 */
#include "usbsim/capture.h"

#include <pcap/pcap.h>

#include <cstring>
#include <vector>

namespace usbsim {
namespace {

constexpr int kLinkTypeUsbmon = 220;  // DLT_USB_LINUX_MMAPPED
// Seconds from the Unix epoch to the virtual clock's epoch (1 January 2026).
constexpr int64_t kEpochSeconds = 1767225600;

#pragma pack(push, 1)
// Written to the file byte for byte, so field order, widths and packing are the format itself.
struct UsbmonHeader {
  uint64_t id;
  uint8_t type;        // 'S' submission, 'C' completion
  uint8_t xfer_type;   // 0 iso, 1 interrupt, 2 control, 3 bulk
  uint8_t epnum;       // bit 7: IN
  uint8_t devnum;
  uint16_t busnum;
  char flag_setup;     // 0: setup packet present
  char flag_data;      // 0: data present
  int64_t ts_sec;
  int32_t ts_usec;
  int32_t status;      // negative errno
  uint32_t length;     // bytes of the URB
  uint32_t len_cap;    // bytes of data that follow
  uint8_t setup[8];
  int32_t interval;
  int32_t start_frame;
  uint32_t xfer_flags;
  uint32_t ndesc;
};
#pragma pack(pop)
static_assert(sizeof(UsbmonHeader) == 64, "usbmon header is 64 bytes");

}  // namespace

Capture::~Capture() { Close(); }

bool Capture::Open(const std::string& path) {
  // Ends any earlier capture first, so a failed Open leaves the object closed, not still writing
  // the old file.
  Close();
  // A handle with no device behind it; it only supplies the link type and snapshot length for the
  // file header.
  pcap_t* p = pcap_open_dead(kLinkTypeUsbmon, 65535);
  if (!p) return false;
  pcap_dumper_t* d = pcap_dump_open(p, path.c_str());
  if (!d) {
    pcap_close(p);
    return false;
  }
  pcap_ = p;
  dumper_ = d;
  return true;
}

void Capture::Close() {
  if (dumper_) pcap_dump_close(static_cast<pcap_dumper_t*>(dumper_));
  if (pcap_) pcap_close(static_cast<pcap_t*>(pcap_));
  // Cleared so that a second Close, such as the destructor's, does nothing.
  dumper_ = nullptr;
  pcap_ = nullptr;
}

void Capture::Record(uint64_t id, char event, TransferType type, uint8_t endpoint, uint8_t device,
                     int64_t time, int32_t status, uint32_t urb_length, const uint8_t* data,
                     uint32_t data_length, const SetupPacket* setup, int32_t interval) {
  if (!dumper_) return;
  UsbmonHeader h{};
  h.id = id;
  h.type = uint8_t(event);
  h.xfer_type = uint8_t(type);
  h.epnum = endpoint;
  h.devnum = device;
  h.busnum = 1;
  h.flag_setup = setup ? 0 : '-';
  // With no data, the flag is '<' on a submission and '>' on a completion.
  h.flag_data = data_length ? 0 : (event == 'S' ? '<' : '>');
  // Time counts 100 ns units: 12,345,678 gives 1,234,567 µs, stored as epoch + 1 s and 234,567 µs.
  int64_t micro = time / 10;
  h.ts_sec = kEpochSeconds + micro / 1'000'000;
  h.ts_usec = int32_t(micro % 1'000'000);
  h.status = status;
  h.length = urb_length;
  h.len_cap = data_length;
  if (setup) {
    h.setup[0] = setup->bmRequestType;
    h.setup[1] = setup->bRequest;
    std::memcpy(&h.setup[2], &setup->wValue, 2);
    std::memcpy(&h.setup[4], &setup->wIndex, 2);
    std::memcpy(&h.setup[6], &setup->wLength, 2);
  }
  h.interval = interval;
  std::vector<uint8_t> packet(sizeof h + data_length);
  std::memcpy(packet.data(), &h, sizeof h);
  if (data_length) std::memcpy(packet.data() + sizeof h, data, data_length);
  pcap_pkthdr ph{};
  ph.ts.tv_sec = h.ts_sec;
  ph.ts.tv_usec = h.ts_usec;
  ph.caplen = ph.len = uint32_t(packet.size());
  pcap_dump(static_cast<u_char*>(dumper_), &ph, packet.data());
  // Flushed per packet, so the file can be read while the capture is still open.
  pcap_dump_flush(static_cast<pcap_dumper_t*>(dumper_));
  ++packets_;
}

void Capture::Control(uint64_t id, uint8_t device, int64_t time, const SetupPacket& setup,
                      const uint8_t* data, uint32_t data_length, int32_t status) {
  bool in = setup.DeviceToHost();
  uint8_t ep = in ? 0x80 : 0x00;
  // Data travels with the submission for OUT and with the completion for IN. An IN request with
  // wLength 255 answered by 18 bytes logs length 255 without data, then length 18 with them.
  Record(id, 'S', TransferType::Control, ep, device, time, -115 /* -EINPROGRESS */, setup.wLength,
         in ? nullptr : data, in ? 0 : data_length, &setup);
  Record(id, 'C', TransferType::Control, ep, device, time, status, in ? data_length : setup.wLength,
         in ? data : nullptr, in ? data_length : 0, nullptr);
}

}  // namespace usbsim
