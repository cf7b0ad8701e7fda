// Bus traffic as a pcap file in the Linux usbmon format (link type 220,
// 64-byte headers), which Wireshark and tshark dissect: descriptor
// responses teach them the interfaces, so CDC class requests and
// SERIAL_STATE notifications are decoded too.
#pragma once

#include <cstdint>
#include <string>

#include "usbsim/model.h"

namespace usbsim {

enum class TransferType : uint8_t { Isochronous = 0, Interrupt = 1, Control = 2, Bulk = 3 };

class Capture {
 public:
  Capture() = default;
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  bool Open(const std::string& path);  // false when the file cannot be written
  void Close();
  bool is_open() const { return dumper_ != nullptr; }

  // One event: a submission ('S') or a completion ('C'). `time` is virtual
  // time; `setup` is given for control submissions.
  void Record(uint64_t id, char event, TransferType type, uint8_t endpoint, uint8_t device,
              int64_t time, int32_t status, uint32_t urb_length, const uint8_t* data,
              uint32_t data_length, const SetupPacket* setup, int32_t interval = 0);
  // A whole control transfer (submission and completion) in one call.
  void Control(uint64_t id, uint8_t device, int64_t time, const SetupPacket& setup,
               const uint8_t* data, uint32_t data_length, int32_t status);
  uint64_t packets() const { return packets_; }

 private:
  void* pcap_ = nullptr;    // pcap_t
  void* dumper_ = nullptr;  // pcap_dumper_t
  uint64_t packets_ = 0;
};

}  // namespace usbsim
