// USB configuration: read the configuration descriptor, select the
// configuration with alternate setting 0 of every interface, and record
// the pipes: one interrupt IN pipe for SERIAL_STATE notifications, one bulk
// IN and one bulk OUT pipe. No class, subclass or protocol is required of
// any interface; pipes are found by type and direction alone.
//
// The configuration descriptor comes from the device and is not trusted.
// After it is read, the descriptor chain is walked once, bounded by the
// bytes actually received and by every descriptor's bLength; the walk ends
// at a bLength that could not advance, at one that runs past the end, and
// at an interface or endpoint descriptor shorter than its fixed part. The
// copy's wTotalLength is then cut down to where that walk ended, so every
// later walk (ours and the bus library's) stays inside checked bytes. A
// well-formed descriptor is left as it is.
#include "usb/virtual_uart.h"

#include "driver/driver.h"
#include "serial/serial.h"

// ---------------------------------------------------------------------------
// Descriptor walking.

// Offset just past the last well-formed descriptor within `length` bytes.
static ULONG CheckedDescriptorExtent(const UCHAR* bytes, ULONG length) {
  ULONG offset = 0;
  while (length - offset >= sizeof(USB_COMMON_DESCRIPTOR)) {
    ULONG descriptorLength = bytes[offset];
    UCHAR type = bytes[offset + 1];
    if (descriptorLength < sizeof(USB_COMMON_DESCRIPTOR) || descriptorLength > length - offset) {
      break;
    }
    if (type == USB_INTERFACE_DESCRIPTOR_TYPE &&
        descriptorLength < sizeof(USB_INTERFACE_DESCRIPTOR)) {
      break;
    }
    if (type == USB_ENDPOINT_DESCRIPTOR_TYPE && descriptorLength < sizeof(USB_ENDPOINT_DESCRIPTOR)) {
      break;
    }
    offset += descriptorLength;
  }
  return offset;
}

static PUCHAR DescriptorEnd(PUSB_CONFIGURATION_DESCRIPTOR config) {
  return (PUCHAR)config + config->wTotalLength;
}

// Counts, up to `wanted`, the endpoint descriptors that belong to `iface`:
// those before the next interface descriptor or, with `adjacentOnly`, only
// those directly after it (select-interface takes the endpoints as the
// descriptors right behind the interface descriptor). The chain has been
// checked, so every bLength advances and stays inside wTotalLength.
static ULONG CountEndpoints(PUSB_CONFIGURATION_DESCRIPTOR config, PUSB_INTERFACE_DESCRIPTOR iface,
                            BOOLEAN adjacentOnly, ULONG wanted) {
  PUCHAR end = DescriptorEnd(config);
  PUCHAR p = (PUCHAR)iface + iface->bLength;
  ULONG count = 0;
  while (count < wanted && end - p >= (LONG_PTR)sizeof(USB_COMMON_DESCRIPTOR)) {
    PUSB_COMMON_DESCRIPTOR common = (PUSB_COMMON_DESCRIPTOR)p;
    if (common->bDescriptorType == USB_ENDPOINT_DESCRIPTOR_TYPE) {
      count++;
    } else if (common->bDescriptorType == USB_INTERFACE_DESCRIPTOR_TYPE || adjacentOnly) {
      break;
    }
    p += common->bLength;
  }
  return count;
}

// Interface descriptors with alternate setting 0 in the checked chain.
static ULONG CountPrimaryInterfaces(PUSB_CONFIGURATION_DESCRIPTOR config) {
  PUCHAR end = DescriptorEnd(config);
  PUCHAR p = (PUCHAR)config + config->bLength;
  ULONG count = 0;
  while (end - p >= (LONG_PTR)sizeof(USB_COMMON_DESCRIPTOR)) {
    PUSB_COMMON_DESCRIPTOR common = (PUSB_COMMON_DESCRIPTOR)p;
    if (common->bDescriptorType == USB_INTERFACE_DESCRIPTOR_TYPE &&
        ((PUSB_INTERFACE_DESCRIPTOR)p)->bAlternateSetting == 0) {
      count++;
    }
    p += common->bLength;
  }
  return count;
}

// TRUE when every interface descriptor of the checked chain is followed by
// at least the bNumEndpoints endpoint descriptors it announces.
static BOOLEAN EndpointCountsHold(PUSB_CONFIGURATION_DESCRIPTOR config) {
  PUCHAR end = DescriptorEnd(config);
  PUCHAR p = (PUCHAR)config + config->bLength;
  while (end - p >= (LONG_PTR)sizeof(USB_COMMON_DESCRIPTOR)) {
    PUSB_COMMON_DESCRIPTOR common = (PUSB_COMMON_DESCRIPTOR)p;
    if (common->bDescriptorType == USB_INTERFACE_DESCRIPTOR_TYPE) {
      PUSB_INTERFACE_DESCRIPTOR iface = (PUSB_INTERFACE_DESCRIPTOR)p;
      if (CountEndpoints(config, iface, FALSE, iface->bNumEndpoints) < iface->bNumEndpoints) {
        return FALSE;
      }
    }
    p += common->bLength;
  }
  return TRUE;
}

// ---------------------------------------------------------------------------
// Pipe recording.

// Applies the pipe recording rule to one interface information block of a
// completed selection: interrupt pipes first (notification pipe; its
// interface becomes the control interface), then bulk pipes by direction.
// A later match replaces an earlier one; slots without a match keep theirs.
// Only the pipes that fit in the block's Length are looked at.
static VOID RecordPipes(VirtualUart* uart, PUSBD_INTERFACE_INFORMATION info) {
  const ULONG fixedPart = (ULONG)FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes);
  ULONG pipes = info->NumberOfPipes;
  ULONG room = 0;
  if (info->Length >= fixedPart) {
    room = (info->Length - fixedPart) / (ULONG)sizeof(USBD_PIPE_INFORMATION);
  }
  if (pipes > room) {
    pipes = room;
  }
  for (ULONG i = 0; i < pipes; i++) {
    if (info->Pipes[i].PipeType == UsbdPipeTypeInterrupt) {
      uart->notifyPipe = info->Pipes[i];
      uart->controlInterfaceNumber = info->InterfaceNumber;
    }
  }
  for (ULONG i = 0; i < pipes; i++) {
    if (info->Pipes[i].PipeType == UsbdPipeTypeBulk) {
      if (USB_ENDPOINT_DIRECTION_IN(info->Pipes[i].EndpointAddress)) {
        uart->bulkInPipe = info->Pipes[i];
      } else {
        uart->bulkOutPipe = info->Pipes[i];
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Configuration.

// Frees the descriptor copy and clears the field.
static VOID DropConfigDescriptor(VirtualUart* uart) {
  if (uart->configDescriptor != NULL) {
    ExFreePoolWithTag(uart->configDescriptor, POOL_TAG);
    uart->configDescriptor = NULL;
  }
}

// ConfigureUsbDevice: PASSIVE_LEVEL, no locks; the lower drivers have
// started the device. On failure the pipe handles are null.
NTSTATUS ConfigureUsbDevice(PDEVICE_OBJECT deviceObject) {
  DRIVER_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  PortExtension* port = (PortExtension*)deviceObject->DeviceExtension;
  VirtualUart* uart = port->virtualUart;

  uart->notifyPipe.PipeHandle = NULL;
  uart->bulkInPipe.PipeHandle = NULL;
  uart->bulkOutPipe.PipeHandle = NULL;
  DropConfigDescriptor(uart);  // a restart reads the descriptor afresh

  const ULONG urbSize = sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST);
  PURB urb = (PURB)ExAllocatePoolWithTag(NonPagedPool, urbSize, POOL_TAG);
  if (urb == NULL) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }

  ULONG size = CONFIG_DESCRIPTOR_FIRST_READ;
  ULONG received = 0;
  BOOLEAN secondRead = FALSE;
  for (;;) {
    PUCHAR buffer = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, size, POOL_TAG);
    if (buffer == NULL) {
      goto Fail;
    }
    RtlZeroMemory(buffer, size);
    uart->configDescriptor = buffer;

    RtlZeroMemory(urb, urbSize);
    UsbBuildGetDescriptorRequest(urb, urbSize, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, buffer,
                                 NULL, size, NULL);
    NTSTATUS status = SubmitUrb(port, urb);
    if (!NT_SUCCESS(status)) {
      goto Fail;  // the USB status is not passed on
    }
    received = urb->UrbControlDescriptorRequest.TransferBufferLength;
    if (received > size) {
      received = size;
    }
    if (received < FIELD_OFFSET(USB_CONFIGURATION_DESCRIPTOR, bNumInterfaces)) {
      break;  // not even wTotalLength arrived; refused below
    }
    ULONG total = ((PUSB_CONFIGURATION_DESCRIPTOR)buffer)->wTotalLength;
    if (total <= size) {
      break;
    }
    // Read again, once, with exactly the length the device announced. A
    // device that then announces still more is not followed further.
    if (secondRead) {
      goto Fail;
    }
    secondRead = TRUE;
    DropConfigDescriptor(uart);
    size = total;
  }
  ExFreePoolWithTag(urb, POOL_TAG);
  urb = NULL;

  {
    PUSB_CONFIGURATION_DESCRIPTOR config = (PUSB_CONFIGURATION_DESCRIPTOR)uart->configDescriptor;
    if (received < sizeof(USB_CONFIGURATION_DESCRIPTOR) ||
        config->bLength < sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
      goto Fail;
    }
    ULONG length = config->wTotalLength < received ? config->wTotalLength : received;
    config->wTotalLength = (USHORT)CheckedDescriptorExtent(uart->configDescriptor, length);
    if (config->wTotalLength < sizeof(USB_CONFIGURATION_DESCRIPTOR) ||
        !EndpointCountsHold(config)) {
      goto Fail;
    }
    port->remoteWakeCapable = (config->bmAttributes & USB_CONFIG_REMOTE_WAKEUP) ? 1 : 0;
  }
  return SelectUsbConfiguration(deviceObject);

Fail:
  DropConfigDescriptor(uart);
  if (urb != NULL) {
    ExFreePoolWithTag(urb, POOL_TAG);
  }
  return STATUS_INSUFFICIENT_RESOURCES;
}

// SelectUsbConfiguration: PASSIVE_LEVEL, no locks; configDescriptor holds
// the checked descriptor chain.
NTSTATUS SelectUsbConfiguration(PDEVICE_OBJECT deviceObject) {
  PortExtension* port = (PortExtension*)deviceObject->DeviceExtension;
  VirtualUart* uart = port->virtualUart;
  PUSB_CONFIGURATION_DESCRIPTOR config = (PUSB_CONFIGURATION_DESCRIPTOR)uart->configDescriptor;
  if (config == NULL) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }

  ULONG n = config->bNumInterfaces;
  if (n == 0 || n > CountPrimaryInterfaces(config)) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  ULONG listBytes = (n + 1) * sizeof(USBD_INTERFACE_LIST_ENTRY);
  PUSBD_INTERFACE_LIST_ENTRY list =
      (PUSBD_INTERFACE_LIST_ENTRY)ExAllocatePoolWithTag(NonPagedPool, listBytes, POOL_TAG);
  if (list == NULL) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  RtlZeroMemory(list, listBytes);

  // Interfaces are numbered consecutively upward from the first one.
  LONG number = -1;
  for (ULONG i = 0; i < n; i++) {
    PUSB_INTERFACE_DESCRIPTOR iface =
        USBD_ParseConfigurationDescriptorEx(config, config, number, 0, -1, -1, -1);
    if (iface == NULL ||
        CountEndpoints(config, iface, FALSE, iface->bNumEndpoints) < iface->bNumEndpoints) {
      ExFreePoolWithTag(list, POOL_TAG);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    list[i].InterfaceDescriptor = iface;
    number = (LONG)iface->bInterfaceNumber + 1;
  }

  PURB urb = USBD_CreateConfigurationRequestEx(config, list);
  ExFreePoolWithTag(list, POOL_TAG);
  if (urb == NULL) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }

  NTSTATUS status = SubmitUrb(port, urb);
  if (!NT_SUCCESS(status)) {
    ExFreePool(urb);
    return status;
  }

  uart->configHandle = urb->UrbSelectConfiguration.ConfigurationHandle;
  PUCHAR block = (PUCHAR)&urb->UrbSelectConfiguration.Interface;
  PUCHAR urbEnd = (PUCHAR)urb + urb->UrbHeader.Length;
  const LONG_PTR fixedPart = (LONG_PTR)FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes);
  for (ULONG i = 0; i < n; i++) {
    PUSBD_INTERFACE_INFORMATION info = (PUSBD_INTERFACE_INFORMATION)block;
    if (urbEnd - block < fixedPart || (LONG_PTR)info->Length < fixedPart ||
        (LONG_PTR)info->Length > urbEnd - block) {
      break;
    }
    if (info->SubClass == SUBCLASS_SWITCHED_DATA) {
      uart->switchDataAltSetting = 1;
      uart->controlInterfaceNumber = info->InterfaceNumber;
    }
    RecordPipes(uart, info);
    block += info->Length;
  }
  ExFreePool(urb);
  return status;
}

// SelectDataInterface: PASSIVE_LEVEL, no locks (open and close). A setting
// without endpoints records nothing, so the bulk slots keep the handles of
// the setting used while the port was open.
NTSTATUS SelectDataInterface(PDEVICE_OBJECT deviceObject, UCHAR interfaceNumber,
                             UCHAR alternateSetting) {
  DRIVER_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  PortExtension* port = (PortExtension*)deviceObject->DeviceExtension;
  VirtualUart* uart = port->virtualUart;
  PUSB_CONFIGURATION_DESCRIPTOR config = (PUSB_CONFIGURATION_DESCRIPTOR)uart->configDescriptor;
  if (config == NULL) {
    return STATUS_INVALID_PARAMETER;
  }
  PUSB_INTERFACE_DESCRIPTOR iface = USBD_ParseConfigurationDescriptorEx(
      config, config, interfaceNumber, alternateSetting, -1, -1, -1);
  if (iface == NULL) {
    return STATUS_INVALID_PARAMETER;
  }

  ULONG n = iface->bNumEndpoints;
  if (CountEndpoints(config, iface, TRUE, n) < n) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }

  ULONG urbSize = (n == 0) ? sizeof(struct _URB_SELECT_INTERFACE) - sizeof(USBD_PIPE_INFORMATION)
                           : (ULONG)GET_SELECT_INTERFACE_REQUEST_SIZE(n);
  PURB urb = (PURB)ExAllocatePoolWithTag(NonPagedPool, urbSize, POOL_TAG);
  if (urb == NULL) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  RtlZeroMemory(urb, urbSize);
  urb->UrbHeader.Length = (USHORT)urbSize;
  urb->UrbHeader.Function = URB_FUNCTION_SELECT_INTERFACE;
  urb->UrbSelectInterface.ConfigurationHandle = uart->configHandle;
  PUSBD_INTERFACE_INFORMATION info = &urb->UrbSelectInterface.Interface;
  // One pipe's room is part of the fixed block; a setting without endpoints
  // gets a block of just the fixed part, so that the block never claims
  // more than the URB holds.
  info->Length = (USHORT)((n == 0)   ? FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes)
                          : (n == 1) ? sizeof(USBD_INTERFACE_INFORMATION)
                                     : GET_USBD_INTERFACE_SIZE(n));
  info->InterfaceNumber = iface->bInterfaceNumber;
  info->AlternateSetting = iface->bAlternateSetting;
  info->NumberOfPipes = n;
  PUCHAR next = (PUCHAR)iface + iface->bLength;  // the n endpoints follow directly
  for (ULONG i = 0; i < n; i++) {
    PUSB_ENDPOINT_DESCRIPTOR ep = (PUSB_ENDPOINT_DESCRIPTOR)next;
    next += ep->bLength;
    USBD_PIPE_INFORMATION* pipe = &info->Pipes[i];
    pipe->MaximumPacketSize = ep->wMaxPacketSize;
    pipe->EndpointAddress = ep->bEndpointAddress;
    pipe->Interval = ep->bInterval;
    pipe->PipeType = (ep->bmAttributes <= UsbdPipeTypeInterrupt) ? (USBD_PIPE_TYPE)ep->bmAttributes
                                                                 : UsbdPipeTypeControl;
    pipe->MaximumTransferSize = PIPE_MAX_TRANSFER_SIZE;
    pipe->PipeFlags = 0;
  }

  NTSTATUS status = SubmitUrb(port, urb);
  if (NT_SUCCESS(status) && n != 0) {
    RecordPipes(uart, info);
  }
  ExFreePoolWithTag(urb, POOL_TAG);
  return status;
}
