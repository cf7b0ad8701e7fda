// The USB side of the kernel API as a client driver sees it on the host:
// descriptors, URBs, USBD status codes, the internal control codes of the
// bus driver, the URB-building macros and the USB bus library.
//
// Layouts follow the Windows x64 ones field for field, so URB header lengths
// and the size arithmetic of select-configuration and select-interface URBs
// come out the same on both builds (a bulk transfer URB is 128 bytes, an
// interface information block with one pipe is 48).
#pragma once

#include "km/ntdef.h"

// URBs carry only pointers to an MDL, so the incomplete type is enough here and its size and
// members are not needed.
struct _MDL;

// ---------------------------------------------------------------------------
// Descriptors (byte-packed, as they travel on the wire).

#define USB_DEVICE_DESCRIPTOR_TYPE 0x01
#define USB_CONFIGURATION_DESCRIPTOR_TYPE 0x02
#define USB_STRING_DESCRIPTOR_TYPE 0x03
#define USB_INTERFACE_DESCRIPTOR_TYPE 0x04
#define USB_ENDPOINT_DESCRIPTOR_TYPE 0x05
#define USB_DEVICE_QUALIFIER_DESCRIPTOR_TYPE 0x06
#define USB_OTHER_SPEED_CONFIGURATION_DESCRIPTOR_TYPE 0x07
#define USB_INTERFACE_POWER_DESCRIPTOR_TYPE 0x08
#define USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE 0x0B

// Puts the type in the high byte and the index in the low byte, the order the wValue field of a
// descriptor request uses: string descriptor 2 gives 0x03 << 8 | 0x02 = 0x0302. The index is not
// masked, so a value above 0xFF would spill into the type byte.
#define USB_DESCRIPTOR_MAKE_TYPE_AND_INDEX(d, i) ((USHORT)((USHORT)(d) << 8 | (i)))

// Covers both power bits of bmAttributes. An attribute byte of 0xE0 masked with it gives 0xC0, so
// compare the result with a definite value or test one bit at a time; the remote-wakeup bit lies
// outside the mask.
#define USB_CONFIG_POWERED_MASK 0xC0
#define USB_CONFIG_BUS_POWERED 0x80
#define USB_CONFIG_SELF_POWERED 0x40
#define USB_CONFIG_REMOTE_WAKEUP 0x20
#define USB_CONFIG_RESERVED 0x1F

#define USB_ENDPOINT_TYPE_MASK 0x03
#define USB_ENDPOINT_TYPE_CONTROL 0x00
#define USB_ENDPOINT_TYPE_ISOCHRONOUS 0x01
#define USB_ENDPOINT_TYPE_BULK 0x02
#define USB_ENDPOINT_TYPE_INTERRUPT 0x03

#define USB_ENDPOINT_DIRECTION_MASK 0x80
#define USB_ENDPOINT_DIRECTION_OUT(addr) (!((addr) & USB_ENDPOINT_DIRECTION_MASK))
// The result is the raw bit, not 1: address 0x81 yields 0x80 and address 0x02 yields 0. Use it as
// a condition and do not compare it with TRUE. The OUT macro above negates the bit and so does
// yield 0 or 1.
#define USB_ENDPOINT_DIRECTION_IN(addr) ((addr) & USB_ENDPOINT_DIRECTION_MASK)

// Standard request codes (bRequest).
#define USB_REQUEST_GET_STATUS 0x00
#define USB_REQUEST_CLEAR_FEATURE 0x01
#define USB_REQUEST_SET_FEATURE 0x03
#define USB_REQUEST_SET_ADDRESS 0x05
#define USB_REQUEST_GET_DESCRIPTOR 0x06
#define USB_REQUEST_SET_DESCRIPTOR 0x07
#define USB_REQUEST_GET_CONFIGURATION 0x08
#define USB_REQUEST_SET_CONFIGURATION 0x09
#define USB_REQUEST_GET_INTERFACE 0x0A
#define USB_REQUEST_SET_INTERFACE 0x0B
#define USB_REQUEST_SYNC_FRAME 0x0C

#define USB_FEATURE_ENDPOINT_STALL 0x0000
#define USB_FEATURE_REMOTE_WAKEUP 0x0001

#pragma pack(push, 1)

// The two bytes that each descriptor below starts with. Code walking a descriptor buffer can read
// any entry through this type, pick by bDescriptorType and step on by bLength. It has to refuse a
// bLength below 2, because a length of 0 would keep it on the same entry forever.
typedef struct _USB_COMMON_DESCRIPTOR {
  UCHAR bLength;
  UCHAR bDescriptorType;
} USB_COMMON_DESCRIPTOR, *PUSB_COMMON_DESCRIPTOR;

typedef struct _USB_DEVICE_DESCRIPTOR {
  UCHAR bLength;
  UCHAR bDescriptorType;
  USHORT bcdUSB;
  UCHAR bDeviceClass;
  UCHAR bDeviceSubClass;
  UCHAR bDeviceProtocol;
  UCHAR bMaxPacketSize0;
  USHORT idVendor;
  USHORT idProduct;
  USHORT bcdDevice;
  UCHAR iManufacturer;
  UCHAR iProduct;
  UCHAR iSerialNumber;
  UCHAR bNumConfigurations;
} USB_DEVICE_DESCRIPTOR, *PUSB_DEVICE_DESCRIPTOR;

// Head of a block in which the interface, endpoint and class descriptors follow directly. bLength
// covers only these 9 bytes, while wTotalLength covers the whole block, so a client usually reads
// the 9 bytes first and then asks again for wTotalLength bytes.
typedef struct _USB_CONFIGURATION_DESCRIPTOR {
  UCHAR bLength;
  UCHAR bDescriptorType;
  USHORT wTotalLength;
  UCHAR bNumInterfaces;
  UCHAR bConfigurationValue;
  UCHAR iConfiguration;
  UCHAR bmAttributes;
  UCHAR MaxPower;  // units of 2 mA
} USB_CONFIGURATION_DESCRIPTOR, *PUSB_CONFIGURATION_DESCRIPTOR;

// Groups consecutive interfaces into one function: bFirstInterface 2 with bInterfaceCount 2 means
// interfaces 2 and 3. The count is of interface numbers, so alternate settings do not add to it.
typedef struct _USB_INTERFACE_ASSOCIATION_DESCRIPTOR {
  UCHAR bLength;
  UCHAR bDescriptorType;
  UCHAR bFirstInterface;
  UCHAR bInterfaceCount;
  UCHAR bFunctionClass;
  UCHAR bFunctionSubClass;
  UCHAR bFunctionProtocol;
  UCHAR iFunction;
} USB_INTERFACE_ASSOCIATION_DESCRIPTOR, *PUSB_INTERFACE_ASSOCIATION_DESCRIPTOR;

// One of these appears for each alternate setting, so several may share a bInterfaceNumber and
// differ in bAlternateSetting. bNumEndpoints leaves out the default control endpoint and may be 0.
typedef struct _USB_INTERFACE_DESCRIPTOR {
  UCHAR bLength;
  UCHAR bDescriptorType;
  UCHAR bInterfaceNumber;
  UCHAR bAlternateSetting;
  UCHAR bNumEndpoints;
  UCHAR bInterfaceClass;
  UCHAR bInterfaceSubClass;
  UCHAR bInterfaceProtocol;
  UCHAR iInterface;
} USB_INTERFACE_DESCRIPTOR, *PUSB_INTERFACE_DESCRIPTOR;

// The low four bits of bEndpointAddress are the endpoint number and bit 7 is the direction, so
// 0x81 is endpoint 1 IN. The transfer type is in the low two bits of bmAttributes; mask with
// USB_ENDPOINT_TYPE_MASK before comparing, since isochronous endpoints use higher bits too.
typedef struct _USB_ENDPOINT_DESCRIPTOR {
  UCHAR bLength;
  UCHAR bDescriptorType;
  UCHAR bEndpointAddress;
  UCHAR bmAttributes;
  USHORT wMaxPacketSize;
  UCHAR bInterval;
} USB_ENDPOINT_DESCRIPTOR, *PUSB_ENDPOINT_DESCRIPTOR;

// bString is the start of a variable-length array without a terminator. bLength counts bytes and
// includes the two header bytes, so the string has (bLength - 2) / 2 characters: a bLength of 12
// means 5. sizeof this type is 4, room for a single character.
typedef struct _USB_STRING_DESCRIPTOR {
  UCHAR bLength;
  UCHAR bDescriptorType;
  WCHAR bString[1];
} USB_STRING_DESCRIPTOR, *PUSB_STRING_DESCRIPTOR;

#pragma pack(pop)

// The packing matters for the odd sizes: with normal alignment the configuration descriptor would
// grow from 9 to 10 bytes and the endpoint descriptor from 7 to 8, and walking a block would go
// wrong. It also lets the compiler expect descriptors at odd addresses, such as the interface
// descriptor at offset 9, right after the configuration descriptor.
static_assert(sizeof(USB_DEVICE_DESCRIPTOR) == 18, "device descriptor is 18 bytes");
static_assert(sizeof(USB_CONFIGURATION_DESCRIPTOR) == 9, "configuration descriptor is 9 bytes");
static_assert(sizeof(USB_INTERFACE_DESCRIPTOR) == 9, "interface descriptor is 9 bytes");
static_assert(sizeof(USB_ENDPOINT_DESCRIPTOR) == 7, "endpoint descriptor is 7 bytes");

// ---------------------------------------------------------------------------
// USBD status codes. Bits 31-30: 00 success, 01 pending, 11 halted/error
// from the device or controller, 10 error found by the USB stack.

typedef LONG USBD_STATUS;

// Tests the sign bit only, so a pending status (0x40000000) also counts as success. Check
// USBD_PENDING first where the difference matters.
#define USBD_SUCCESS(Status) ((USBD_STATUS)(Status) >= 0)
// The cast to unsigned comes before the shift so that the top two bits arrive as 0 to 3. Shifting
// a negative signed value would normally copy the sign bit, turning 0xC0000004 into -1 rather than
// 3, and the same test in USBD_HALTED would never match.
#define USBD_PENDING(Status) ((ULONG)(Status) >> 30 == 1)
#define USBD_ERROR(Status) ((USBD_STATUS)(Status) < 0)
// Matches the whole 11 class, not just a stalled endpoint: USBD_STATUS_CANCELED and
// USBD_STATUS_DEVICE_GONE satisfy it as well. Compare with the particular code before choosing a
// recovery such as a pipe reset. USBD_ERROR is wider still and takes in both the 10 and the 11
// class.
#define USBD_HALTED(Status) ((ULONG)(Status) >> 30 == 3)

#define USBD_STATUS_SUCCESS ((USBD_STATUS)0x00000000L)
#define USBD_STATUS_PENDING ((USBD_STATUS)0x40000000L)
// Both top bits are clear, so USBD_SUCCESS accepts this code. USBD_STATUS_CANCELED, in contrast,
// is an error.
#define USBD_STATUS_CANCELING ((USBD_STATUS)0x00020000L)
#define USBD_STATUS_HALTED ((USBD_STATUS)0xC0000000L)
#define USBD_STATUS_ERROR ((USBD_STATUS)0x80000000L)

#define USBD_STATUS_CRC ((USBD_STATUS)0xC0000001L)
#define USBD_STATUS_BTSTUFF ((USBD_STATUS)0xC0000002L)
#define USBD_STATUS_DATA_TOGGLE_MISMATCH ((USBD_STATUS)0xC0000003L)
#define USBD_STATUS_STALL_PID ((USBD_STATUS)0xC0000004L)
#define USBD_STATUS_DEV_NOT_RESPONDING ((USBD_STATUS)0xC0000005L)
#define USBD_STATUS_PID_CHECK_FAILURE ((USBD_STATUS)0xC0000006L)
#define USBD_STATUS_UNEXPECTED_PID ((USBD_STATUS)0xC0000007L)
#define USBD_STATUS_DATA_OVERRUN ((USBD_STATUS)0xC0000008L)
#define USBD_STATUS_DATA_UNDERRUN ((USBD_STATUS)0xC0000009L)
#define USBD_STATUS_BUFFER_OVERRUN ((USBD_STATUS)0xC000000CL)
#define USBD_STATUS_BUFFER_UNDERRUN ((USBD_STATUS)0xC000000DL)
#define USBD_STATUS_NOT_ACCESSED ((USBD_STATUS)0xC000000FL)
#define USBD_STATUS_FIFO ((USBD_STATUS)0xC0000010L)
#define USBD_STATUS_XACT_ERROR ((USBD_STATUS)0xC0000011L)
#define USBD_STATUS_BABBLE_DETECTED ((USBD_STATUS)0xC0000012L)
#define USBD_STATUS_DATA_BUFFER_ERROR ((USBD_STATUS)0xC0000013L)
#define USBD_STATUS_ENDPOINT_HALTED ((USBD_STATUS)0xC0000030L)

#define USBD_STATUS_NO_MEMORY ((USBD_STATUS)0x80000100L)
#define USBD_STATUS_INVALID_URB_FUNCTION ((USBD_STATUS)0x80000200L)
#define USBD_STATUS_INVALID_PARAMETER ((USBD_STATUS)0x80000300L)
#define USBD_STATUS_ERROR_BUSY ((USBD_STATUS)0x80000400L)
#define USBD_STATUS_REQUEST_FAILED ((USBD_STATUS)0x80000500L)
#define USBD_STATUS_INVALID_PIPE_HANDLE ((USBD_STATUS)0x80000600L)
#define USBD_STATUS_NO_BANDWIDTH ((USBD_STATUS)0x80000700L)
#define USBD_STATUS_INTERNAL_HC_ERROR ((USBD_STATUS)0x80000800L)
#define USBD_STATUS_ERROR_SHORT_TRANSFER ((USBD_STATUS)0x80000900L)

// From here on the codes have both top bits set, so USBD_HALTED holds for them, while the
// 0x80000xxx group above satisfies only USBD_ERROR.
#define USBD_STATUS_BAD_START_FRAME ((USBD_STATUS)0xC0000A00L)
#define USBD_STATUS_ISOCH_REQUEST_FAILED ((USBD_STATUS)0xC0000B00L)
#define USBD_STATUS_FRAME_CONTROL_OWNED ((USBD_STATUS)0xC0000C00L)
#define USBD_STATUS_FRAME_CONTROL_NOT_OWNED ((USBD_STATUS)0xC0000D00L)
#define USBD_STATUS_NOT_SUPPORTED ((USBD_STATUS)0xC0000E00L)
// The spelling is the one the Windows headers use, as in USBD_STATUS_INAVLID_PIPE_FLAGS below;
// driver source depends on it, so do not correct it.
#define USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR ((USBD_STATUS)0xC0000F00L)
#define USBD_STATUS_INSUFFICIENT_RESOURCES ((USBD_STATUS)0xC0001000L)
#define USBD_STATUS_SET_CONFIG_FAILED ((USBD_STATUS)0xC0002000L)
#define USBD_STATUS_BUFFER_TOO_SMALL ((USBD_STATUS)0xC0003000L)
#define USBD_STATUS_INTERFACE_NOT_FOUND ((USBD_STATUS)0xC0004000L)
#define USBD_STATUS_INAVLID_PIPE_FLAGS ((USBD_STATUS)0xC0005000L)
#define USBD_STATUS_TIMEOUT ((USBD_STATUS)0xC0006000L)
#define USBD_STATUS_DEVICE_GONE ((USBD_STATUS)0xC0007000L)
#define USBD_STATUS_STATUS_NOT_MAPPED ((USBD_STATUS)0xC0008000L)
#define USBD_STATUS_HUB_INTERNAL_ERROR ((USBD_STATUS)0xC0009000L)
#define USBD_STATUS_CANCELED ((USBD_STATUS)0xC0010000L)
#define USBD_STATUS_BAD_DESCRIPTOR ((USBD_STATUS)0xC0100000L)
#define USBD_STATUS_BAD_DESCRIPTOR_BLEN ((USBD_STATUS)0xC0100001L)
#define USBD_STATUS_BAD_DESCRIPTOR_TYPE ((USBD_STATUS)0xC0100002L)
#define USBD_STATUS_BAD_INTERFACE_DESCRIPTOR ((USBD_STATUS)0xC0100003L)
#define USBD_STATUS_BAD_ENDPOINT_DESCRIPTOR ((USBD_STATUS)0xC0100004L)
#define USBD_STATUS_BAD_CONFIG_DESC_LENGTH ((USBD_STATUS)0xC0100006L)
#define USBD_STATUS_BAD_NUMBER_OF_INTERFACES ((USBD_STATUS)0xC0100007L)
#define USBD_STATUS_BAD_NUMBER_OF_ENDPOINTS ((USBD_STATUS)0xC0100008L)
#define USBD_STATUS_BAD_ENDPOINT_ADDRESS ((USBD_STATUS)0xC0100009L)

// ---------------------------------------------------------------------------
// Handles, pipes and interfaces.

typedef PVOID USBD_PIPE_HANDLE;
typedef PVOID USBD_CONFIGURATION_HANDLE;
typedef PVOID USBD_INTERFACE_HANDLE;

// The order is significant: the values 0 to 3 equal the USB_ENDPOINT_TYPE_* codes, so the masked
// bmAttributes of an endpoint converts directly. For example 0x02 is both USB_ENDPOINT_TYPE_BULK
// and UsbdPipeTypeBulk.
typedef enum _USBD_PIPE_TYPE {
  UsbdPipeTypeControl,
  UsbdPipeTypeIsochronous,
  UsbdPipeTypeBulk,
  UsbdPipeTypeInterrupt
} USBD_PIPE_TYPE;

#define USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE 0xFFFFFFFF

#define USBD_PF_CHANGE_MAX_PACKET 0x00000001

// One element of the Pipes array of an interface block, used in both directions: the client sets
// the last two fields before submitting the select URB, and the bus driver fills in the rest.
// PipeHandle is what later transfer and pipe requests name, and it has no use before the select
// request has succeeded.
typedef struct _USBD_PIPE_INFORMATION {
  // Filled in by the bus driver:
  USHORT MaximumPacketSize;
  UCHAR EndpointAddress;
  UCHAR Interval;
  USBD_PIPE_TYPE PipeType;
  USBD_PIPE_HANDLE PipeHandle;
  // Filled in by the client:
  ULONG MaximumTransferSize;
  ULONG PipeFlags;
} USBD_PIPE_INFORMATION, *PUSBD_PIPE_INFORMATION;

// A variable-length block: Pipes really has NumberOfPipes elements, though one is declared. In a
// select-configuration URB the blocks lie back to back, so the next one is found by adding Length
// bytes, not by stepping this type. A block with three pipes is 24 + 3 * 24 = 96 bytes, and one
// without pipes is 24, in which case Pipes[0] must not be touched.
typedef struct _USBD_INTERFACE_INFORMATION {
  USHORT Length;  // bytes of this block, the pipes included
  UCHAR InterfaceNumber;
  UCHAR AlternateSetting;
  // Filled in by the bus driver:
  UCHAR Class;
  UCHAR SubClass;
  UCHAR Protocol;
  UCHAR Reserved;
  USBD_INTERFACE_HANDLE InterfaceHandle;
  ULONG NumberOfPipes;
  USBD_PIPE_INFORMATION Pipes[1];
} USBD_INTERFACE_INFORMATION, *PUSBD_INTERFACE_INFORMATION;

// Element of the list given to USBD_CreateConfigurationRequestEx. The caller fills in
// InterfaceDescriptor and ends the list with an entry where it is null. Interface comes back
// pointing into the URB, so it is valid only until that URB is freed and must not be freed by
// itself.
typedef struct _USBD_INTERFACE_LIST_ENTRY {
  PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor;
  PUSBD_INTERFACE_INFORMATION Interface;
} USBD_INTERFACE_LIST_ENTRY, *PUSBD_INTERFACE_LIST_ENTRY;

// The size macros below rest on these two values. The 48 bytes are 24 of fixed fields, padding
// included, plus one 24-byte pipe.
static_assert(sizeof(USBD_PIPE_INFORMATION) == 24, "pipe information layout");
static_assert(sizeof(USBD_INTERFACE_INFORMATION) == 48, "interface information layout");

// ---------------------------------------------------------------------------
// URB functions and transfer flags.

#define URB_FUNCTION_SELECT_CONFIGURATION 0x0000
#define URB_FUNCTION_SELECT_INTERFACE 0x0001
#define URB_FUNCTION_ABORT_PIPE 0x0002
#define URB_FUNCTION_TAKE_FRAME_LENGTH_CONTROL 0x0003
#define URB_FUNCTION_RELEASE_FRAME_LENGTH_CONTROL 0x0004
#define URB_FUNCTION_GET_FRAME_LENGTH 0x0005
#define URB_FUNCTION_SET_FRAME_LENGTH 0x0006
#define URB_FUNCTION_GET_CURRENT_FRAME_NUMBER 0x0007
#define URB_FUNCTION_CONTROL_TRANSFER 0x0008
#define URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER 0x0009
#define URB_FUNCTION_ISOCH_TRANSFER 0x000A
#define URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE 0x000B
#define URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE 0x000C
#define URB_FUNCTION_SET_FEATURE_TO_DEVICE 0x000D
#define URB_FUNCTION_SET_FEATURE_TO_INTERFACE 0x000E
#define URB_FUNCTION_SET_FEATURE_TO_ENDPOINT 0x000F
#define URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE 0x0010
#define URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE 0x0011
#define URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT 0x0012
#define URB_FUNCTION_GET_STATUS_FROM_DEVICE 0x0013
#define URB_FUNCTION_GET_STATUS_FROM_INTERFACE 0x0014
#define URB_FUNCTION_GET_STATUS_FROM_ENDPOINT 0x0015
#define URB_FUNCTION_VENDOR_DEVICE 0x0017
#define URB_FUNCTION_VENDOR_INTERFACE 0x0018
#define URB_FUNCTION_VENDOR_ENDPOINT 0x0019
#define URB_FUNCTION_CLASS_DEVICE 0x001A
#define URB_FUNCTION_CLASS_INTERFACE 0x001B
#define URB_FUNCTION_CLASS_ENDPOINT 0x001C
// Does two jobs in one request: it resets the pipe state on the host and clears the halt on the
// device endpoint. URB_FUNCTION_SYNC_RESET_PIPE and URB_FUNCTION_SYNC_CLEAR_STALL below do one
// half each. Transfers still queued on the pipe should be aborted first.
#define URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL 0x001E
#define URB_FUNCTION_RESET_PIPE URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL
#define URB_FUNCTION_CLASS_OTHER 0x001F
#define URB_FUNCTION_VENDOR_OTHER 0x0020
#define URB_FUNCTION_GET_STATUS_FROM_OTHER 0x0021
#define URB_FUNCTION_CLEAR_FEATURE_TO_OTHER 0x0022
#define URB_FUNCTION_SET_FEATURE_TO_OTHER 0x0023
#define URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT 0x0024
#define URB_FUNCTION_SET_DESCRIPTOR_TO_ENDPOINT 0x0025
#define URB_FUNCTION_GET_CONFIGURATION 0x0026
#define URB_FUNCTION_GET_INTERFACE 0x0027
#define URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE 0x0028
#define URB_FUNCTION_SET_DESCRIPTOR_TO_INTERFACE 0x0029
#define URB_FUNCTION_GET_MS_FEATURE_DESCRIPTOR 0x002A
#define URB_FUNCTION_SYNC_RESET_PIPE 0x0030
#define URB_FUNCTION_SYNC_CLEAR_STALL 0x0031

#define USBD_TRANSFER_DIRECTION 0x00000001
// OUT is the absence of the bit, so it cannot be found by ANDing with this constant. Extract the
// bit with USBD_TRANSFER_DIRECTION_FLAG and compare: flags 0x3 give 1, which is IN.
#define USBD_TRANSFER_DIRECTION_OUT 0
#define USBD_TRANSFER_DIRECTION_IN 1
// Lets an IN transfer that returns fewer bytes than asked complete with success. The caller then
// has to read TransferBufferLength to learn how much arrived.
#define USBD_SHORT_TRANSFER_OK 0x00000002
#define USBD_START_ISO_TRANSFER_ASAP 0x00000004
// Sends a control transfer to the default control pipe, so the URB needs no PipeHandle.
#define USBD_DEFAULT_PIPE_TRANSFER 0x00000008
#define USBD_TRANSFER_DIRECTION_FLAG(flags) ((flags) & USBD_TRANSFER_DIRECTION)

// ---------------------------------------------------------------------------
// URBs.

struct _URB;

// Common start of every URB. Function decides which member of the URB union is meaningful, and
// Length has to match the size of that request, which for the select requests depends on the
// number of pipes. Status is the USBD result and is separate from the NTSTATUS of the IRP that
// carries the URB.
struct _URB_HEADER {
  USHORT Length;    // bytes of the whole URB
  USHORT Function;  // URB_FUNCTION_*
  USBD_STATUS Status;
  PVOID UsbdDeviceHandle;
  ULONG UsbdFlags;
};

// Scratch space of the host controller driver; clients leave it zero.
struct _URB_HCD_AREA {
  // Eight pointers take 64 bytes. In the transfer and control URBs the area starts at offset 64,
  // which is why a bulk URB ends at 128 and the request-specific fields of a control URB begin
  // there.
  PVOID Reserved8[8];
};

// Interface has to stay last, because its further pipes run on past the end of the structure. It
// starts at offset 32, giving 32 + 48 = 80 bytes with one pipe.
struct _URB_SELECT_INTERFACE {
  struct _URB_HEADER Hdr;
  USBD_CONFIGURATION_HANDLE ConfigurationHandle;
  USBD_INTERFACE_INFORMATION Interface;  // variable length
};

// Interface starts at offset 40 here, 8 bytes later than in the select-interface URB, because of
// the extra descriptor pointer; a size computed for one request does not suit the other.
// ConfigurationHandle is filled in by the bus driver and is what a later select-interface request
// has to pass.
struct _URB_SELECT_CONFIGURATION {
  struct _URB_HEADER Hdr;
  PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor;  // null: unconfigure
  USBD_CONFIGURATION_HANDLE ConfigurationHandle;
  USBD_INTERFACE_INFORMATION Interface;  // one block per interface, variable length
};

// Used by requests that act on a pipe without moving data, such as abort and reset.
struct _URB_PIPE_REQUEST {
  struct _URB_HEADER Hdr;
  USBD_PIPE_HANDLE PipeHandle;
  ULONG Reserved;
};

struct _URB_GET_CURRENT_FRAME_NUMBER {
  struct _URB_HEADER Hdr;
  ULONG FrameNumber;
};

// SetupPacket holds the raw 8-byte setup stage at offset 128. The control requests below have
// their own fields over the same 8 bytes: bytes 2-3 are wValue, 4-5 wIndex and 6-7 wLength. Keep
// those offsets in step when changing any of these structures.
struct _URB_CONTROL_TRANSFER {
  struct _URB_HEADER Hdr;
  USBD_PIPE_HANDLE PipeHandle;
  ULONG TransferFlags;
  ULONG TransferBufferLength;
  PVOID TransferBuffer;
  struct _MDL* TransferBufferMDL;
  struct _URB* UrbLink;
  struct _URB_HCD_AREA hca;
  UCHAR SetupPacket[8];
};

struct _URB_BULK_OR_INTERRUPT_TRANSFER {
  struct _URB_HEADER Hdr;
  USBD_PIPE_HANDLE PipeHandle;
  ULONG TransferFlags;
  ULONG TransferBufferLength;  // in: bytes asked; out: bytes moved
  // Data is given either by this address or by TransferBufferMDL; leave this null when an MDL
  // describes the buffer.
  PVOID TransferBuffer;
  struct _MDL* TransferBufferMDL;
  struct _URB* UrbLink;
  struct _URB_HCD_AREA hca;
};

// Index and DescriptorType lie at offsets 130 and 131, over the low and high byte of wValue, which
// is the same order that USB_DESCRIPTOR_MAKE_TYPE_AND_INDEX produces. LanguageId lies over wIndex
// and matters for string descriptors.
struct _URB_CONTROL_DESCRIPTOR_REQUEST {
  struct _URB_HEADER Hdr;
  PVOID Reserved;
  ULONG Reserved0;
  ULONG TransferBufferLength;
  PVOID TransferBuffer;
  struct _MDL* TransferBufferMDL;
  struct _URB* UrbLink;
  struct _URB_HCD_AREA hca;
  USHORT Reserved1;
  UCHAR Index;
  UCHAR DescriptorType;
  USHORT LanguageId;
  USHORT Reserved2;
};

// Index lies over wIndex and names the interface or endpoint asked about. The answer to a standard
// status request is two bytes, so the buffer needs room for a USHORT.
struct _URB_CONTROL_GET_STATUS_REQUEST {
  struct _URB_HEADER Hdr;
  PVOID Reserved;
  ULONG Reserved0;
  ULONG TransferBufferLength;
  PVOID TransferBuffer;
  struct _MDL* TransferBufferMDL;
  struct _URB* UrbLink;
  struct _URB_HCD_AREA hca;
  UCHAR Reserved1[4];
  USHORT Index;
  USHORT Reserved2;
};

// A feature request has no data stage. The reserved fields stand where the other control URBs keep
// flags, length, buffer and MDL, which keeps UrbLink at offset 56 and the request fields at 128.
struct _URB_CONTROL_FEATURE_REQUEST {
  struct _URB_HEADER Hdr;
  PVOID Reserved;
  ULONG Reserved2;
  ULONG Reserved3;
  PVOID Reserved4;
  struct _MDL* Reserved5;
  struct _URB* UrbLink;
  struct _URB_HCD_AREA hca;
  USHORT Reserved0;
  USHORT FeatureSelector;
  USHORT Index;
  USHORT Reserved1;
};

// Serves both the vendor and the class functions; the Function code tells them apart and also
// names the recipient. Value and Index go into the setup packet as wValue and wIndex, and
// TransferFlags gives the direction of the data stage.
struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST {
  struct _URB_HEADER Hdr;
  PVOID Reserved;
  ULONG TransferFlags;
  ULONG TransferBufferLength;
  PVOID TransferBuffer;
  struct _MDL* TransferBufferMDL;
  struct _URB* UrbLink;
  struct _URB_HCD_AREA hca;
  UCHAR RequestTypeReservedBits;
  UCHAR Request;
  USHORT Value;
  USHORT Index;
  USHORT Reserved1;
};

// The configuration value that comes back is a single byte, placed in the transfer buffer rather
// than in the URB.
struct _URB_CONTROL_GET_CONFIGURATION_REQUEST {
  struct _URB_HEADER Hdr;
  PVOID Reserved;
  ULONG Reserved0;
  ULONG TransferBufferLength;
  PVOID TransferBuffer;
  struct _MDL* TransferBufferMDL;
  struct _URB* UrbLink;
  struct _URB_HCD_AREA hca;
  UCHAR Reserved1[8];
};

// Each member begins with the same header, so UrbHeader can be read whichever request is stored.
// The union is 136 bytes, the size of the largest control requests, but a select request can need
// more: three interfaces with one pipe each take 88 + 2 * 48 = 184. Allocate those with the size
// macros below, not with sizeof(URB).
typedef struct _URB {
  union {
    struct _URB_HEADER UrbHeader;
    struct _URB_SELECT_INTERFACE UrbSelectInterface;
    struct _URB_SELECT_CONFIGURATION UrbSelectConfiguration;
    struct _URB_PIPE_REQUEST UrbPipeRequest;
    struct _URB_GET_CURRENT_FRAME_NUMBER UrbGetCurrentFrameNumber;
    struct _URB_CONTROL_TRANSFER UrbControlTransfer;
    struct _URB_BULK_OR_INTERRUPT_TRANSFER UrbBulkOrInterruptTransfer;
    struct _URB_CONTROL_DESCRIPTOR_REQUEST UrbControlDescriptorRequest;
    struct _URB_CONTROL_GET_STATUS_REQUEST UrbControlGetStatusRequest;
    struct _URB_CONTROL_FEATURE_REQUEST UrbControlFeatureRequest;
    struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST UrbControlVendorClassRequest;
    struct _URB_CONTROL_GET_CONFIGURATION_REQUEST UrbControlGetConfigurationRequest;
  };
} URB, *PURB;

static_assert(sizeof(struct _URB_HEADER) == 24, "URB header layout");
static_assert(sizeof(struct _URB_PIPE_REQUEST) == 40, "pipe request layout");
static_assert(sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER) == 128, "transfer URB layout");
static_assert(sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST) == 136, "descriptor URB layout");
static_assert(sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST) == 136, "class URB layout");
static_assert(sizeof(struct _URB_SELECT_INTERFACE) == 80, "select-interface URB layout");
static_assert(sizeof(struct _URB_SELECT_CONFIGURATION) == 88, "select-configuration URB layout");

#define URB_STATUS(urb) ((urb)->UrbHeader.Status)

// Takes totals over all interfaces. The structure already holds one interface with one pipe, each
// further interface brings a block with one pipe, and the last term adds the remaining pipes. Two
// interfaces with 1 and 2 pipes give 88 + 48 + (3 - 2) * 24 = 160, the same as 40 + 48 + 72.
#define GET_SELECT_CONFIGURATION_REQUEST_SIZE(totalInterfaces, totalPipes)          \
  (sizeof(struct _URB_SELECT_CONFIGURATION) +                                       \
   ((totalInterfaces) - 1) * sizeof(USBD_INTERFACE_INFORMATION) +                   \
   ((totalPipes) - (totalInterfaces)) * sizeof(USBD_PIPE_INFORMATION))

// One pipe is already inside the structure, so three pipes give 80 + 2 * 24 = 128.
#define GET_SELECT_INTERFACE_REQUEST_SIZE(totalPipes) \
  (sizeof(struct _URB_SELECT_INTERFACE) + ((totalPipes) - 1) * sizeof(USBD_PIPE_INFORMATION))

// Size of a single interface block, the value for its Length field. The built-in pipe is
// subtracted last, so an interface without endpoints works as well: 48 + 0 - 24 = 24.
#define GET_USBD_INTERFACE_SIZE(numEndpoints)                                         \
  (sizeof(USBD_INTERFACE_INFORMATION) + sizeof(USBD_PIPE_INFORMATION) * (numEndpoints) - \
   sizeof(USBD_PIPE_INFORMATION))

// ---------------------------------------------------------------------------
// URB builders.

#define UsbBuildInterruptOrBulkTransferRequest(urb, length, pipeHandle, transferBuffer,         \
                                               transferBufferMDL, transferBufferLength,         \
                                               transferFlags, link)                             \
  do {                                                                                          \
    (urb)->UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;                        \
    (urb)->UrbHeader.Length = (USHORT)(length);                                                 \
    (urb)->UrbBulkOrInterruptTransfer.PipeHandle = (pipeHandle);                                \
    (urb)->UrbBulkOrInterruptTransfer.TransferBufferLength = (transferBufferLength);            \
    (urb)->UrbBulkOrInterruptTransfer.TransferBufferMDL = (transferBufferMDL);                  \
    (urb)->UrbBulkOrInterruptTransfer.TransferBuffer = (transferBuffer);                        \
    (urb)->UrbBulkOrInterruptTransfer.TransferFlags = (transferFlags);                          \
    (urb)->UrbBulkOrInterruptTransfer.UrbLink = (link);                                         \
  } while (0)

// Like the other builders, this sets only the fields it lists; Status, the device handle and the
// host controller area keep what was there, so zero the URB first. The urb argument is evaluated
// once per assignment and must have no side effects. The request always goes to the device as
// recipient.
#define UsbBuildGetDescriptorRequest(urb, length, descriptorType, descriptorIndex, languageId,  \
                                     transferBuffer, transferBufferMDL, transferBufferLength,   \
                                     link)                                                      \
  do {                                                                                          \
    (urb)->UrbHeader.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;                        \
    (urb)->UrbHeader.Length = (USHORT)(length);                                                 \
    (urb)->UrbControlDescriptorRequest.TransferBufferLength = (transferBufferLength);           \
    (urb)->UrbControlDescriptorRequest.TransferBufferMDL = (transferBufferMDL);                 \
    (urb)->UrbControlDescriptorRequest.TransferBuffer = (transferBuffer);                       \
    (urb)->UrbControlDescriptorRequest.DescriptorType = (descriptorType);                       \
    (urb)->UrbControlDescriptorRequest.Index = (descriptorIndex);                               \
    (urb)->UrbControlDescriptorRequest.LanguageId = (languageId);                               \
    (urb)->UrbControlDescriptorRequest.UrbLink = (link);                                        \
  } while (0)

// Does not touch the interface blocks. The caller fills in Length, InterfaceNumber,
// AlternateSetting and the client's pipe fields of each one, or gets a prepared URB from
// USBD_CreateConfigurationRequestEx. A null descriptor needs no blocks, as it only unconfigures
// the device.
#define UsbBuildSelectConfigurationRequest(urb, length, configurationDescriptor) \
  do {                                                                           \
    (urb)->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;               \
    (urb)->UrbHeader.Length = (USHORT)(length);                                  \
    (urb)->UrbSelectConfiguration.ConfigurationDescriptor = (configurationDescriptor); \
  } while (0)

// configurationHandle comes from an earlier successful select-configuration request, so that one
// has to complete first. Interface.Length is not set here; take it from GET_USBD_INTERFACE_SIZE,
// and set MaximumTransferSize for each pipe as well.
#define UsbBuildSelectInterfaceRequest(urb, length, configurationHandle, interfaceNumber, \
                                       alternateSetting)                                 \
  do {                                                                                   \
    (urb)->UrbHeader.Function = URB_FUNCTION_SELECT_INTERFACE;                           \
    (urb)->UrbHeader.Length = (USHORT)(length);                                          \
    (urb)->UrbSelectInterface.Interface.AlternateSetting = (alternateSetting);           \
    (urb)->UrbSelectInterface.Interface.InterfaceNumber = (interfaceNumber);             \
    (urb)->UrbSelectInterface.ConfigurationHandle = (configurationHandle);               \
  } while (0)

// cmd is one of the URB_FUNCTION_VENDOR_* or URB_FUNCTION_CLASS_* codes and so picks both the
// request type and the recipient. A request that reads from the device needs
// USBD_TRANSFER_DIRECTION_IN in transferFlags, because cmd says nothing about direction.
#define UsbBuildVendorRequest(urb, cmd, length, transferFlags, reservedbits, request, value,  \
                              index, transferBuffer, transferBufferMDL, transferBufferLength, \
                              link)                                                           \
  do {                                                                                        \
    (urb)->UrbHeader.Function = (cmd);                                                        \
    (urb)->UrbHeader.Length = (USHORT)(length);                                               \
    (urb)->UrbControlVendorClassRequest.TransferBufferLength = (transferBufferLength);        \
    (urb)->UrbControlVendorClassRequest.TransferBufferMDL = (transferBufferMDL);              \
    (urb)->UrbControlVendorClassRequest.TransferBuffer = (transferBuffer);                    \
    (urb)->UrbControlVendorClassRequest.RequestTypeReservedBits = (reservedbits);             \
    (urb)->UrbControlVendorClassRequest.Request = (request);                                  \
    (urb)->UrbControlVendorClassRequest.Value = (value);                                      \
    (urb)->UrbControlVendorClassRequest.Index = (index);                                      \
    (urb)->UrbControlVendorClassRequest.TransferFlags = (transferFlags);                      \
    (urb)->UrbControlVendorClassRequest.UrbLink = (link);                                     \
  } while (0)

// ---------------------------------------------------------------------------
// Internal device-control codes of the USB bus driver (device type
// FILE_DEVICE_USB = 0x22; METHOD_NEITHER unless noted).

#define IOCTL_INTERNAL_USB_SUBMIT_URB 0x00220003
#define IOCTL_INTERNAL_USB_RESET_PORT 0x00220007
#define IOCTL_INTERNAL_USB_GET_ROOTHUB_PDO 0x0022000F
#define IOCTL_INTERNAL_USB_GET_PORT_STATUS 0x00220013
#define IOCTL_INTERNAL_USB_ENABLE_PORT 0x00220017
#define IOCTL_INTERNAL_USB_GET_HUB_COUNT 0x0022001B
#define IOCTL_INTERNAL_USB_CYCLE_PORT 0x0022001F
// The transfer method is in the low two bits: 0x20 is function 8 with method 0 (buffered), whereas
// 0x1F just above is function 7 with method 3 (neither). Buffered requests pass their data through
// the IRP's system buffer.
#define IOCTL_INTERNAL_USB_GET_HUB_NAME 0x00220020         // buffered
#define IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION 0x00220027
#define IOCTL_INTERNAL_USB_GET_BUS_INFO 0x00220420         // buffered
#define IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME 0x00220424  // buffered
#define IOCTL_INTERNAL_USB_GET_BUSGUID_INFO 0x00220428     // buffered
#define IOCTL_INTERNAL_USB_GET_PARENT_HUB_INFO 0x0022042C  // buffered
#define IOCTL_INTERNAL_USB_GET_DEVICE_HANDLE 0x00220433

// Independent bits of the port status, to be tested one by one: a port can be connected without
// being enabled, the case in which a port reset may help.
#define USBD_PORT_ENABLED 0x00000001
#define USBD_PORT_CONNECTED 0x00000002

// ---------------------------------------------------------------------------
// The USB bus library. Allocations come from non-paged pool; the caller
// frees them with ExFreePool.

#ifdef __cplusplus
extern "C" {
#endif

// Next descriptor of `DescriptorType` at or after `StartPosition` within the
// first `TotalLength` bytes of `DescriptorBuffer`; null when none.
PUSB_COMMON_DESCRIPTOR NTAPI USBD_ParseDescriptors(PVOID DescriptorBuffer, ULONG TotalLength,
                                                   PVOID StartPosition, LONG DescriptorType);

// First interface descriptor at or after `StartPosition` matching every
// criterion that is not -1.
PUSB_INTERFACE_DESCRIPTOR NTAPI USBD_ParseConfigurationDescriptorEx(
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor, PVOID StartPosition,
    LONG InterfaceNumber, LONG AlternateSetting, LONG InterfaceClass, LONG InterfaceSubClass,
    LONG InterfaceProtocol);

// The criteria are UCHAR, so -1 cannot serve as a wildcard here; it would arrive as 0xFF. Use the
// Ex form to leave a criterion open, to match on class codes or to continue from a given position.
PUSB_INTERFACE_DESCRIPTOR NTAPI USBD_ParseConfigurationDescriptor(
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor, UCHAR InterfaceNumber,
    UCHAR AlternateSetting);

// A select-configuration URB with one interface block per list entry; each
// entry's Interface is set to point at its block inside the URB.
PURB NTAPI USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                             PUSBD_INTERFACE_LIST_ENTRY InterfaceList);

// Bytes from `InterfaceDescriptor` up to the next interface descriptor (or
// `BufferEnd`).
ULONG NTAPI USBD_GetInterfaceLength(PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor,
                                    PUCHAR BufferEnd);

#ifdef __cplusplus
}
#endif
