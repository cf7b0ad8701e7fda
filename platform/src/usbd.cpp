// The USB bus library: walking configuration descriptors and building the
// select-configuration URB.
//
// Descriptors come from a device and may be wrong. Every walk is bounded by
// the smaller of wTotalLength and the pool block that holds the descriptor
// (when it is pool memory), a descriptor that would cross that bound is not
// looked at, and a bLength of 0 (or 1) ends the walk, since it could never
// advance.
#include <cstring>

#include "km/ex.h"
#include "km/usb.h"
#include "sim/pool.h"
#include "sim/world.h"

namespace {

constexpr ULONG kUsbdTag = sim::MakeTag("USBD");

// Bytes that may be read from `start`: `claimed`, cut down to what remains of
// the pool block holding `start`.
ULONG ReadableBytes(const void* start, ULONG claimed) {
  if (!sim::World::Current()) return claimed;
  const sim::PoolBlock* block = sim::CurrentPool().FindBlock(start);
  if (!block) return claimed;
  size_t offset = static_cast<const UCHAR*>(start) - static_cast<const UCHAR*>(block->address);
  size_t left = block->size_bytes - offset;
  return left < claimed ? ULONG(left) : claimed;
}

// Length of the configuration's descriptor set that is safe to walk.
ULONG ConfigurationExtent(const USB_CONFIGURATION_DESCRIPTOR* config) {
  ULONG readable = ReadableBytes(config, sizeof(USB_CONFIGURATION_DESCRIPTOR));
  if (readable < sizeof(USB_CONFIGURATION_DESCRIPTOR)) return readable;
  return ReadableBytes(config, config->wTotalLength);
}

bool Inside(const void* base, ULONG length, const void* p) {
  auto b = static_cast<const UCHAR*>(base);
  auto q = static_cast<const UCHAR*>(p);
  return q >= b && q < b + length;
}

}  // namespace

extern "C" {

PUSB_COMMON_DESCRIPTOR NTAPI USBD_ParseDescriptors(PVOID DescriptorBuffer, ULONG TotalLength,
                                                   PVOID StartPosition, LONG DescriptorType) {
  if (!DescriptorBuffer || !StartPosition) return nullptr;
  TotalLength = ReadableBytes(DescriptorBuffer, TotalLength);
  if (!Inside(DescriptorBuffer, TotalLength, StartPosition)) return nullptr;
  auto end = static_cast<UCHAR*>(DescriptorBuffer) + TotalLength;
  auto p = static_cast<UCHAR*>(StartPosition);
  while (end - p >= ptrdiff_t(sizeof(USB_COMMON_DESCRIPTOR))) {
    auto common = reinterpret_cast<PUSB_COMMON_DESCRIPTOR>(p);
    if (common->bLength < sizeof(USB_COMMON_DESCRIPTOR)) return nullptr;
    if (common->bLength > end - p) return nullptr;
    if (common->bDescriptorType == DescriptorType) return common;
    p += common->bLength;
  }
  return nullptr;
}

PUSB_INTERFACE_DESCRIPTOR NTAPI USBD_ParseConfigurationDescriptorEx(
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor, PVOID StartPosition,
    LONG InterfaceNumber, LONG AlternateSetting, LONG InterfaceClass, LONG InterfaceSubClass,
    LONG InterfaceProtocol) {
  if (!ConfigurationDescriptor) return nullptr;
  ULONG extent = ConfigurationExtent(ConfigurationDescriptor);
  PVOID position = StartPosition ? StartPosition : ConfigurationDescriptor;
  while (position) {
    auto found = USBD_ParseDescriptors(ConfigurationDescriptor, extent, position,
                                       USB_INTERFACE_DESCRIPTOR_TYPE);
    if (!found) return nullptr;
    auto next = reinterpret_cast<PUCHAR>(found) + found->bLength;
    // A truncated interface descriptor is stepped over, never read past its
    // own length.
    if (found->bLength >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
      auto iface = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(found);
      if ((InterfaceNumber == -1 || iface->bInterfaceNumber == InterfaceNumber) &&
          (AlternateSetting == -1 || iface->bAlternateSetting == AlternateSetting) &&
          (InterfaceClass == -1 || iface->bInterfaceClass == InterfaceClass) &&
          (InterfaceSubClass == -1 || iface->bInterfaceSubClass == InterfaceSubClass) &&
          (InterfaceProtocol == -1 || iface->bInterfaceProtocol == InterfaceProtocol)) {
        return iface;
      }
    }
    position = Inside(ConfigurationDescriptor, extent, next) ? next : nullptr;
  }
  return nullptr;
}

PUSB_INTERFACE_DESCRIPTOR NTAPI USBD_ParseConfigurationDescriptor(
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor, UCHAR InterfaceNumber,
    UCHAR AlternateSetting) {
  return USBD_ParseConfigurationDescriptorEx(ConfigurationDescriptor, ConfigurationDescriptor,
                                             InterfaceNumber, AlternateSetting, -1, -1, -1);
}

ULONG NTAPI USBD_GetInterfaceLength(PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor,
                                    PUCHAR BufferEnd) {
  if (!InterfaceDescriptor || !BufferEnd) return 0;
  auto start = reinterpret_cast<PUCHAR>(InterfaceDescriptor);
  if (BufferEnd <= start) return 0;
  ULONG total = ReadableBytes(start, ULONG(BufferEnd - start));
  auto p = start;
  auto end = start + total;
  bool first = true;
  while (end - p >= 2) {
    UCHAR length = p[0];
    if (length < 2 || length > end - p) break;
    if (!first && p[1] == USB_INTERFACE_DESCRIPTOR_TYPE) break;
    first = false;
    p += length;
  }
  return ULONG(p - start);
}

PURB NTAPI USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                             PUSBD_INTERFACE_LIST_ENTRY InterfaceList) {
  if (!ConfigurationDescriptor || !InterfaceList) return nullptr;
  ULONG extent = ConfigurationExtent(ConfigurationDescriptor);

  // First pass: validate the entries and size the URB.
  size_t size = sizeof(struct _URB_SELECT_CONFIGURATION) - sizeof(USBD_INTERFACE_INFORMATION);
  ULONG interfaces = 0;
  for (PUSBD_INTERFACE_LIST_ENTRY entry = InterfaceList; entry->InterfaceDescriptor; ++entry) {
    PUSB_INTERFACE_DESCRIPTOR iface = entry->InterfaceDescriptor;
    auto p = reinterpret_cast<const UCHAR*>(iface);
    auto base = reinterpret_cast<const UCHAR*>(ConfigurationDescriptor);
    if (!Inside(base, extent, p) || ULONG(p - base) + sizeof(*iface) > extent) return nullptr;
    ULONG pipes = iface->bNumEndpoints;
    // A block always has room for the one pipe its declaration carries.
    size += pipes ? GET_USBD_INTERFACE_SIZE(pipes) : sizeof(USBD_INTERFACE_INFORMATION);
    ++interfaces;
  }
  if (interfaces == 0 || size > 0xFFFF) return nullptr;

  auto urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, size, kUsbdTag));
  if (!urb) return nullptr;
  std::memset(urb, 0, size);
  urb->UrbHeader.Length = USHORT(size);
  urb->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
  urb->UrbSelectConfiguration.ConfigurationDescriptor = ConfigurationDescriptor;

  auto block = reinterpret_cast<PUCHAR>(&urb->UrbSelectConfiguration.Interface);
  for (PUSBD_INTERFACE_LIST_ENTRY entry = InterfaceList; entry->InterfaceDescriptor; ++entry) {
    PUSB_INTERFACE_DESCRIPTOR iface = entry->InterfaceDescriptor;
    auto info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(block);
    ULONG pipes = iface->bNumEndpoints;
    size_t length = pipes ? GET_USBD_INTERFACE_SIZE(pipes) : sizeof(USBD_INTERFACE_INFORMATION);
    info->Length = USHORT(length);
    info->InterfaceNumber = iface->bInterfaceNumber;
    info->AlternateSetting = iface->bAlternateSetting;
    info->NumberOfPipes = pipes;
    for (ULONG i = 0; i < pipes; ++i) {
      info->Pipes[i].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
      info->Pipes[i].PipeFlags = 0;
    }
    entry->Interface = info;
    block += length;
  }
  return urb;
}

}  // extern "C"
