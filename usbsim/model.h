// Device models: what sits behind a simulated USB port. A model is a state
// record with handlers for reset, control requests and data; each handler
// answers with an explicit result (acknowledge, NAK, stall, or no answer at
// all). Models know nothing of IRPs: the bus turns URBs into these calls.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "usbsim/descriptors.h"

namespace usbsim {

enum class Speed { Full, High };

enum class Reply {
  Ack,         // done; data (if any) moved
  Nak,         // nothing now, ask again later
  Stall,       // the endpoint or request is refused (USBD_STATUS_STALL_PID)
  NoResponse,  // the device never answers (the transfer does not complete)
};
const char* ReplyName(Reply reply);

struct SetupPacket {
  uint8_t bmRequestType = 0;
  uint8_t bRequest = 0;
  uint16_t wValue = 0;
  uint16_t wIndex = 0;
  uint16_t wLength = 0;
  bool DeviceToHost() const { return bmRequestType & 0x80; }
};

struct ControlResult {
  Reply reply = Reply::Ack;
  Bytes data;  // IN data stage
};

struct InResult {
  Reply reply = Reply::Nak;
  Bytes data;
  int64_t retry_at = -1;  // with Nak: virtual time at which data will be there (-1: unknown)
};

// What a model may ask of the bus it is plugged into.
class DeviceHost {
 public:
  virtual ~DeviceHost() = default;
  virtual int64_t Now() const = 0;  // virtual time, 100-ns units
  virtual bool Instant() const = 0;  // no delays anywhere (unit tests)
  virtual void DataReady() = 0;      // an IN endpoint may have data now
  virtual void At(int64_t due, std::function<void()> fn) = 0;  // model timers
  virtual void SignalRemoteWake() = 0;  // resume signalling while suspended
};

class DeviceModel {
 public:
  virtual ~DeviceModel() = default;

  virtual Bytes DeviceDescriptor() const = 0;
  virtual Bytes ConfigurationDescriptor(uint8_t index) const = 0;
  virtual uint16_t VendorId() const;
  virtual uint16_t ProductId() const;
  virtual uint16_t Revision() const;
  virtual std::string Name() const = 0;

  virtual void Attach(DeviceHost* host) { host_ = host; }
  virtual void Reset() {}
  virtual void Configured(uint8_t /*value*/) {}
  virtual void InterfaceSelected(uint8_t /*number*/, uint8_t /*alternate*/) {}
  // Class and vendor requests; standard requests are the bus's business.
  virtual ControlResult Control(const SetupPacket& setup, const Bytes& out_data) = 0;
  virtual Reply Out(uint8_t endpoint, const uint8_t* data, size_t length) = 0;
  virtual InResult In(uint8_t endpoint, size_t max_length) = 0;
  // Data an In() gave that never left the device (the host aborted the
  // transfer before its packets were due): the model sends it again first.
  // A model that does not take it back loses it.
  virtual void Unread(uint8_t /*endpoint*/, Bytes /*data*/) {}

  // SET_FEATURE(DEVICE_REMOTE_WAKEUP) state and bus suspend.
  void SetRemoteWakeArmed(bool armed) { remote_wake_armed_ = armed; }
  bool remote_wake_armed() const { return remote_wake_armed_; }
  void SetSuspended(bool suspended) { suspended_ = suspended; }
  bool suspended() const { return suspended_; }

 protected:
  DeviceHost* host_ = nullptr;
  bool remote_wake_armed_ = false;
  bool suspended_ = false;
};

}  // namespace usbsim
