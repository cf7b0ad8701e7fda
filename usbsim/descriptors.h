// Descriptor sets of simulated devices: constant aggregates with the USB
// field names (the km/usb.h records), one serializer, and the deliberate
// damage a test may do to the bytes a device sends.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "km/usb.h"

namespace usbsim {

using Bytes = std::vector<uint8_t>;

// A descriptor kept as the bytes it is sent as (class-specific and vendor
// descriptors); the first byte is its bLength.
struct RawDescriptor {
  Bytes bytes;
};

// One item of a configuration's descriptor set, in the order sent.
using DescriptorItem = std::variant<USB_INTERFACE_DESCRIPTOR, USB_ENDPOINT_DESCRIPTOR, RawDescriptor>;

struct ConfigurationSpec {
  USB_CONFIGURATION_DESCRIPTOR header{};  // wTotalLength and bNumInterfaces are computed
  std::vector<DescriptorItem> items;
};

// Serialises a record as it travels; bLength and bDescriptorType must be set.
Bytes Serialize(const USB_DEVICE_DESCRIPTOR& device);
// The whole configuration descriptor set; wTotalLength is the real length
// and bNumInterfaces the number of distinct interface numbers.
Bytes Serialize(const ConfigurationSpec& config);

// Damage done to a serialized configuration, for malformed-descriptor tests.
struct Malformation {
  enum Kind {
    kTotalLengthDelta,   // wTotalLength += value (shorter or longer than the data)
    kNumInterfaces,      // bNumInterfaces = value
    kTruncateEndpoint,   // the value-th endpoint descriptor (0-based) loses its last 3 bytes
    kZeroLength,         // the descriptor at index value (0 is the header) gets bLength 0
  };
  Kind kind;
  int value;
};
Bytes Malform(Bytes config, const std::vector<Malformation>& damage);

// Builders for the aggregates.
constexpr USB_INTERFACE_DESCRIPTOR Interface(uint8_t number, uint8_t alternate, uint8_t endpoints,
                                             uint8_t cls, uint8_t subclass, uint8_t protocol) {
  return USB_INTERFACE_DESCRIPTOR{sizeof(USB_INTERFACE_DESCRIPTOR), USB_INTERFACE_DESCRIPTOR_TYPE,
                                  number, alternate, endpoints, cls, subclass, protocol, 0};
}
constexpr USB_ENDPOINT_DESCRIPTOR Endpoint(uint8_t address, uint8_t type, uint16_t max_packet,
                                           uint8_t interval) {
  return USB_ENDPOINT_DESCRIPTOR{sizeof(USB_ENDPOINT_DESCRIPTOR), USB_ENDPOINT_DESCRIPTOR_TYPE,
                                 address, type, max_packet, interval};
}

// A parsed view of a descriptor set, as a bus uses it to open pipes.
struct EndpointInfo {
  uint8_t address = 0;
  uint8_t type = 0;
  uint16_t max_packet = 0;
  uint8_t interval = 0;
};
struct InterfaceSetting {
  uint8_t number = 0;
  uint8_t alternate = 0;
  uint8_t cls = 0, subclass = 0, protocol = 0;
  uint8_t declared_endpoints = 0;       // bNumEndpoints
  std::vector<EndpointInfo> endpoints;  // the endpoint descriptors actually present
};
struct ParsedConfiguration {
  bool ok = false;
  std::string error;  // why the set is unusable
  uint8_t value = 0;
  uint8_t attributes = 0;
  uint8_t num_interfaces = 0;
  std::vector<InterfaceSetting> settings;
  const InterfaceSetting* Find(uint8_t number, uint8_t alternate) const;
};
// Strict parse: a descriptor crossing the end, a bLength of 0, a truncated
// endpoint or a wTotalLength that disagrees with the data make it fail.
ParsedConfiguration Parse(const Bytes& config);

std::string HexBytes(const uint8_t* data, size_t length);

}  // namespace usbsim
