/*
 * Converts configuration descriptor sets between structured form and bytes. Serialize flattens a
 * specification and fills in its computed fields, Malform then damages those bytes on request, and
 * Parse walks the result by each descriptor's length byte, as a bus would before opening pipes.
 * Parse stops at the first problem and reports it as text.
 */
#include "usbsim/descriptors.h"

#include <cstdio>
#include <cstring>
#include <set>

namespace usbsim {
namespace {

// Copies the record's memory image, so it suits only packed records, and multi-byte fields travel
// in the machine's order, which must be little-endian for USB.
template <typename T>
void Append(Bytes& out, const T& record) {
  auto p = reinterpret_cast<const uint8_t*>(&record);
  out.insert(out.end(), p, p + sizeof(T));
}

}  // namespace

Bytes Serialize(const USB_DEVICE_DESCRIPTOR& device) {
  Bytes out;
  Append(out, device);
  return out;
}

Bytes Serialize(const ConfigurationSpec& config) {
  Bytes out;
  USB_CONFIGURATION_DESCRIPTOR header = config.header;
  header.bLength = sizeof(USB_CONFIGURATION_DESCRIPTOR);
  header.bDescriptorType = USB_CONFIGURATION_DESCRIPTOR_TYPE;
  Append(out, header);
  // A set, because alternate settings share a number: the "subclass-0b" layout has three interface
  // descriptors but numbers 0 and 1 only, so bNumInterfaces is 2.
  std::set<uint8_t> numbers;
  for (const DescriptorItem& item : config.items) {
    std::visit(
        [&](const auto& d) {
          using T = std::decay_t<decltype(d)>;
          if constexpr (std::is_same_v<T, RawDescriptor>) {
            out.insert(out.end(), d.bytes.begin(), d.bytes.end());
          } else {
            if constexpr (std::is_same_v<T, USB_INTERFACE_DESCRIPTOR>) numbers.insert(d.bInterfaceNumber);
            Append(out, d);
          }
        },
        item);
  }
  // Patched in last, when the size is known. The field has 16 bits, so the cast keeps only the low
  // 16 of a larger size.
  auto total = static_cast<uint16_t>(out.size());
  std::memcpy(&out[offsetof(USB_CONFIGURATION_DESCRIPTOR, wTotalLength)], &total, 2);
  out[offsetof(USB_CONFIGURATION_DESCRIPTOR, bNumInterfaces)] = static_cast<uint8_t>(numbers.size());
  return out;
}

Bytes Malform(Bytes config, const std::vector<Malformation>& damage) {
  // The fixed offsets used below lie inside the header, so anything shorter is returned untouched.
  // Damage is applied in list order, each entry working on the result of the previous ones.
  if (config.size() < sizeof(USB_CONFIGURATION_DESCRIPTOR)) return config;
  for (const Malformation& m : damage) {
    switch (m.kind) {
      case Malformation::kTotalLengthDelta: {
        uint16_t total;
        std::memcpy(&total, &config[2], 2);
        // A negative value shortens the claim while the data stays: 67 with -1 becomes 66.
        total = static_cast<uint16_t>(total + m.value);
        std::memcpy(&config[2], &total, 2);
        break;
      }
      case Malformation::kNumInterfaces:
        config[4] = static_cast<uint8_t>(m.value);
        break;
      case Malformation::kTruncateEndpoint:
      case Malformation::kZeroLength: {
        // Walk by the lengths as built (before any damage of this kind).
        size_t at = 0;
        int index = 0, endpoint = 0;
        // Stopping at a length below 2 prevents an endless loop, and also means that descriptors
        // behind one already zeroed are out of reach.
        while (at + 2 <= config.size() && config[at] >= 2) {
          // The && advances endpoint only on endpoint descriptors, so value counts those alone;
          // for kZeroLength it counts every descriptor. An index past the end changes nothing.
          bool hit = m.kind == Malformation::kZeroLength
                         ? index == m.value
                         : (config[at + 1] == USB_ENDPOINT_DESCRIPTOR_TYPE && endpoint++ == m.value);
          if (hit) {
            if (m.kind == Malformation::kZeroLength) {
              config[at] = 0;
            } else {
              config[at] = 4;  // bLength says 4 and the last 3 bytes are gone
              config.erase(config.begin() + at + 4, config.begin() + at + 7);
              // The total drops by the same 3 bytes, say from 67 to 64. Otherwise Parse would
              // complain about wTotalLength and never reach the truncated endpoint.
              uint16_t total;
              std::memcpy(&total, &config[2], 2);
              total = static_cast<uint16_t>(total - 3);
              std::memcpy(&config[2], &total, 2);
            }
            break;
          }
          at += config[at];
          ++index;
        }
        break;
      }
    }
  }
  return config;
}

// The pointer refers into settings, so it lasts only as long as that vector is alive and
// unchanged.
const InterfaceSetting* ParsedConfiguration::Find(uint8_t number, uint8_t alternate) const {
  for (const InterfaceSetting& s : settings)
    if (s.number == number && s.alternate == alternate) return &s;
  return nullptr;
}

// On failure ok stays false and error says why, but fields and settings read up to that point
// remain filled in.
ParsedConfiguration Parse(const Bytes& config) {
  ParsedConfiguration parsed;
  if (config.size() < sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
    parsed.error = "shorter than a configuration descriptor";
    return parsed;
  }
  USB_CONFIGURATION_DESCRIPTOR header;
  std::memcpy(&header, config.data(), sizeof(header));
  if (header.bLength < sizeof(header) || header.bDescriptorType != USB_CONFIGURATION_DESCRIPTOR_TYPE) {
    parsed.error = "bad configuration header";
    return parsed;
  }
  // Only a claim larger than the data fails here; bytes beyond wTotalLength are not looked at. A
  // total one too small is caught later, when the last descriptor crosses the end.
  if (header.wTotalLength > config.size()) {
    parsed.error = "wTotalLength exceeds the data";
    return parsed;
  }
  parsed.value = header.bConfigurationValue;
  parsed.attributes = header.bmAttributes;
  parsed.num_interfaces = header.bNumInterfaces;
  size_t end = header.wTotalLength;
  size_t at = header.bLength;
  InterfaceSetting* current = nullptr;
  std::set<uint8_t> numbers;
  while (at < end) {
    if (end - at < 2) {
      parsed.error = "trailing byte";
      return parsed;
    }
    uint8_t length = config[at], type = config[at + 1];
    // A length of 0 would keep the walk at the same place forever, and 1 leaves no room for the
    // type.
    if (length < 2) {
      parsed.error = "descriptor with bLength " + std::to_string(length);
      return parsed;
    }
    if (length > end - at) {
      parsed.error = "descriptor crosses wTotalLength";
      return parsed;
    }
    if (type == USB_INTERFACE_DESCRIPTOR_TYPE) {
      if (length < sizeof(USB_INTERFACE_DESCRIPTOR)) {
        parsed.error = "truncated interface descriptor";
        return parsed;
      }
      USB_INTERFACE_DESCRIPTOR d;
      std::memcpy(&d, &config[at], sizeof(d));
      parsed.settings.push_back(InterfaceSetting{d.bInterfaceNumber, d.bAlternateSetting,
                                                 d.bInterfaceClass, d.bInterfaceSubClass,
                                                 d.bInterfaceProtocol, d.bNumEndpoints, {}});
      // push_back may move the vector's elements, so the pointer is taken anew after each one.
      current = &parsed.settings.back();
      numbers.insert(d.bInterfaceNumber);
    } else if (type == USB_ENDPOINT_DESCRIPTOR_TYPE) {
      if (length < sizeof(USB_ENDPOINT_DESCRIPTOR)) {
        parsed.error = "truncated endpoint descriptor";
        return parsed;
      }
      if (!current) {
        parsed.error = "endpoint outside an interface";
        return parsed;
      }
      USB_ENDPOINT_DESCRIPTOR d;
      std::memcpy(&d, &config[at], sizeof(d));
      current->endpoints.push_back(EndpointInfo{d.bEndpointAddress,
                                                uint8_t(d.bmAttributes & USB_ENDPOINT_TYPE_MASK),
                                                d.wMaxPacketSize, d.bInterval});
    }
    // Other descriptor types, such as class-specific or vendor ones, are stepped over by length
    // alone.
    at += length;
  }
  // Checked after the walk, because an interface's endpoints follow it and their number is known
  // only then.
  for (const InterfaceSetting& s : parsed.settings) {
    if (s.declared_endpoints != s.endpoints.size()) {
      parsed.error = "interface " + std::to_string(s.number) + " declares " +
                     std::to_string(s.declared_endpoints) + " endpoints, has " +
                     std::to_string(s.endpoints.size());
      return parsed;
    }
  }
  if (header.bNumInterfaces == 0 || header.bNumInterfaces != numbers.size()) {
    parsed.error = "bNumInterfaces " + std::to_string(header.bNumInterfaces) + " but " +
                   std::to_string(numbers.size()) + " interfaces";
    return parsed;
  }
  parsed.ok = true;
  return parsed;
}

std::string HexBytes(const uint8_t* data, size_t length) {
  std::string s;
  char buf[4];
  for (size_t i = 0; i < length; ++i) {
    // The longest piece, a space and two digits, fills buf exactly with its terminating zero.
    // Bytes 0x05 and 0x24 give "05 24".
    std::snprintf(buf, sizeof buf, i ? " %02x" : "%02x", data[i]);
    s += buf;
  }
  return s;
}

}  // namespace usbsim
