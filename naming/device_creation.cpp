// Device creation: AddDevice and CreatePortDevice.
//
// For every USB modem interface the Plug and Play manager reports, one port
// device object is created with a PortExtension, named
// "\Device\KORV_TA4720_<index>", given its COM number and an internal
// DOS-device link, prepared, given its emulated UART, and attached on top
// of the interface's device stack. The COM name becomes visible only at the
// first start; I/O starts only after the start request.
#include "naming/naming.h"

#include "naming/comdb.h"
#include "serial/serial.h"
#include "usb/virtual_uart.h"

#define NAME_SCRATCH_MAX_LENGTH 256   // bytes of name a scratch string holds
#define NAME_SCRATCH_BYTES 258        // ... plus room for a terminator
#define INDEX_DIGITS_BYTES 40         // scratch for the decimal index
#define INTERNAL_LINK_BYTES 256       // buffer and MaximumLength of internalLinkName
#define PORT_NAME_BUFFER_BYTES 16     // "COMxxxx" and its terminator
#define PORT_NAME_MAX_DATA_BYTES 12   // longest "PortName" data accepted: five characters + terminator

// ---------------------------------------------------------------------------
// Helpers.

// A zero-filled scratch string of NAME_SCRATCH_MAX_LENGTH; FALSE when no
// memory. PASSIVE_LEVEL (paged pool: it lives only during creation).
static BOOLEAN AllocateNameScratch(PUNICODE_STRING name) {
  name->Length = 0;
  name->MaximumLength = NAME_SCRATCH_MAX_LENGTH;
  name->Buffer = (PWSTR)ExAllocatePoolWithTag(PagedPool, NAME_SCRATCH_BYTES, POOL_TAG);
  if (name->Buffer == NULL) {
    return FALSE;
  }
  RtlZeroMemory(name->Buffer, NAME_SCRATCH_BYTES);
  return TRUE;
}

static VOID FreeName(PUNICODE_STRING name) {
  if (name->Buffer != NULL) {
    ExFreePoolWithTag(name->Buffer, POOL_TAG);
  }
  name->Buffer = NULL;
  name->Length = 0;
  name->MaximumLength = 0;
}

// TRUE when `name` begins with "COM" (in any case, as the system's names
// are compared). Any other "PortName" (a printer's "LPT1", say) is not a
// COM name, and its digits are no COM number.
static BOOLEAN IsComName(PCUNICODE_STRING name) {
  UNICODE_STRING com;
  RtlInitUnicodeString(&com, L"COM");
  return RtlPrefixUnicodeString(&com, name, TRUE);
}

// The COM number from the device's hardware key ("PortName"), else a new
// one from the database. 0 or less when there is none to use. PASSIVE_LEVEL.
static LONG ChooseComNumber(PDEVICE_OBJECT physicalDevice) {
  HANDLE key = NULL;
  // Read "PortName", and write it when the number has to change: a handle
  // for reading alone would have the write refused.
  NTSTATUS status = IoOpenDeviceRegistryKey(physicalDevice, PLUGPLAY_REGKEY_DEVICE,
                                            KEY_QUERY_VALUE | KEY_SET_VALUE, &key);
  if (!NT_SUCCESS(status)) {
    return AllocateComNumber();
  }

  LONG number = 0;
  // Filled beforehand: a value too long for the buffer is not copied, and
  // the placeholder then yields no number.
  WCHAR portName[PORT_NAME_BUFFER_BYTES / sizeof(WCHAR)] = L"COMxxxx";
  status = ReadRegistryValue(key, PORT_NAME_VALUE_NAME, sizeof(PORT_NAME_VALUE_NAME), portName,
                             PORT_NAME_MAX_DATA_BYTES);
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, portName);
  if (!NT_SUCCESS(status) || !IsComName(&name)) {
    number = AllocateComNumber();
  } else if (IsPortNameHeldByOtherDevice(&name)) {
    // The instance was away and its number went to another device meanwhile:
    // it takes a fresh one and keeps that from now on.
    number = AllocateComNumber();
    WritePortName(key, number);
  } else if (name.Length > 3 * sizeof(WCHAR)) {
    // The digits after "COM".
    UNICODE_STRING digits;
    digits.Buffer = name.Buffer + 3;
    digits.Length = (USHORT)(name.Length - 3 * sizeof(WCHAR));
    digits.MaximumLength = digits.Length;
    ULONG value = 0;
    if (NT_SUCCESS(RtlUnicodeStringToInteger(&digits, 10, &value))) {
      number = (LONG)value;
    }
  }
  ZwClose(key);
  return number;
}

// Puts the extension's own objects and those of the other subsystems into
// their state at creation; the rest of the record is zero.
static VOID InitializeExtension(PortExtension* port, PDEVICE_OBJECT deviceObject) {
  RtlZeroMemory(port, sizeof(PortExtension));
  port->deviceObject = deviceObject;

  // Plug and Play and power.
  port->outstandingRequests = 1;  // the base count, held while the device lives
  KeInitializeEvent(&port->requestsDrained, SynchronizationEvent, FALSE);
  KeInitializeEvent(&port->startDoneEvent, SynchronizationEvent, FALSE);
  InitializeListHead(&port->stallQueue);
  ExInitializeFastMutex(&port->openMutex);
  port->pnpState = PNP_STATE_NEVER_STARTED;
  port->deviceAwake = 1;
  port->ownsPowerPolicy = 1;
  KeInitializeEvent(&port->powerLock, SynchronizationEvent, TRUE);
  // Once in the device's life: requests admitted while a start runs may
  // hold them.
  KeInitializeSpinLock(&port->stateFlagsLock);
  KeInitializeSpinLock(&port->portLock);

  // USB transport.
  ExInitializeFastMutex(&port->closeMutex);
  port->asyncUrbCount = 0;

  // Serial core: the transmit burst as configured, before any range rule.
  port->txFifoDepth = driverGlobals.driverDefaults.txFifo;
  port->portOpen = 0;

  // Request engine.
  InitializeListHead(&port->readQueue);
  InitializeListHead(&port->writeQueue);
  InitializeListHead(&port->maskQueue);
  InitializeListHead(&port->purgeQueue);
  port->pendingDpcCount = 1;  // its bias
  KeInitializeEvent(&port->pendingDpcDrainEvent, SynchronizationEvent, FALSE);
}

// ---------------------------------------------------------------------------
// Creation.

// CreatePortDevice: see naming.h. Unwinding after the device object exists
// is in one place at the end, in reverse order of creation.
NTSTATUS CreatePortDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDevice,
                          PDEVICE_OBJECT* deviceObject) {
  DRIVER_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  *deviceObject = NULL;

  // 1. The COM number.
  LONG comNumber = ChooseComNumber(physicalDevice);
  if (comNumber <= 0) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }

  // 2. The device name: "\Device\" followed by the stem and the index. The
  // stem-and-index string names the internal link too.
  UNICODE_STRING fullName = {0, 0, NULL};
  UNICODE_STRING stemAndIndex = {0, 0, NULL};
  WCHAR digitBuffer[INDEX_DIGITS_BYTES / sizeof(WCHAR)];
  UNICODE_STRING digits;
  digits.Length = 0;
  digits.MaximumLength = INDEX_DIGITS_BYTES;
  digits.Buffer = digitBuffer;
  if (!AllocateNameScratch(&fullName) || !AllocateNameScratch(&stemAndIndex)) {
    FreeName(&fullName);
    FreeName(&stemAndIndex);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  UCHAR index = driverGlobals.nextDeviceIndex;
  RtlAppendUnicodeToString(&stemAndIndex, PORT_NAME_STEM);
  RtlIntegerToUnicodeString(index, 10, &digits);
  RtlAppendUnicodeStringToString(&stemAndIndex, &digits);
  RtlAppendUnicodeToString(&fullName, DEVICE_OBJECT_DIRECTORY);
  RtlAppendUnicodeStringToString(&fullName, &stemAndIndex);

  // 3. The device object. Exclusive opening is enforced by the open path,
  // not by the I/O manager. The port has no namespace below its name, so
  // FILE_DEVICE_SECURE_OPEN makes an open of "\Device\...\anything" pass the
  // device's own security check instead of bypassing it.
  PDEVICE_OBJECT device = NULL;
  NTSTATUS status = IoCreateDevice(driverObject, sizeof(PortExtension), &fullName,
                                   FILE_DEVICE_SERIAL_PORT, FILE_DEVICE_SECURE_OPEN, FALSE, &device);
  if (!NT_SUCCESS(status)) {
    FreeName(&fullName);
    FreeName(&stemAndIndex);
    return status;
  }

  // 4. The extension.
  PortExtension* port = (PortExtension*)device->DeviceExtension;
  InitializeExtension(port, device);

  // 5. deviceName: the full name in a buffer of its own, zero-terminated.
  USHORT nameBytes = (USHORT)(fullName.Length + sizeof(WCHAR));
  port->deviceName.Buffer = (PWSTR)ExAllocatePoolWithTag(NonPagedPool, nameBytes, POOL_TAG);
  if (port->deviceName.Buffer == NULL) {
    status = STATUS_INSUFFICIENT_RESOURCES;
    goto Unwind;
  }
  RtlZeroMemory(port->deviceName.Buffer, nameBytes);
  port->deviceName.MaximumLength = nameBytes;
  RtlCopyUnicodeString(&port->deviceName, &fullName);

  // 6. The internal DOS-device link. Its result is not used: the port works
  // without it, and the COM link made at the first start is what
  // applications open.
  port->internalLinkName.Buffer =
      (PWSTR)ExAllocatePoolWithTag(NonPagedPool, INTERNAL_LINK_BYTES, POOL_TAG);
  if (port->internalLinkName.Buffer == NULL) {
    status = STATUS_INSUFFICIENT_RESOURCES;
    goto Unwind;
  }
  RtlZeroMemory(port->internalLinkName.Buffer, INTERNAL_LINK_BYTES);
  port->internalLinkName.MaximumLength = INTERNAL_LINK_BYTES;
  RtlAppendUnicodeToString(&port->internalLinkName, INTERNAL_LINK_PREFIX);
  RtlAppendUnicodeStringToString(&port->internalLinkName, &stemAndIndex);
  (void)IoCreateUnprotectedSymbolicLink(&port->internalLinkName, &port->deviceName);
  port->symbolicLinkMade = 1;

  // 7. Ready for the stack; the caller gets the device from here on.
  device->Flags |= DO_POWER_PAGABLE;
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  *deviceObject = device;
  FreeName(&fullName);
  FreeName(&stemAndIndex);

  // 8. The emulated UART.
  status = InitVirtualUart(device);
  if (!NT_SUCCESS(status)) {
    goto Unwind;
  }

  // 9. Identity in the UART record.
  port->virtualUart->comNumber = comNumber;
  port->virtualUart->deviceIndex = index;
  return STATUS_SUCCESS;

Unwind:
  if (port->symbolicLinkMade) {
    IoDeleteSymbolicLink(&port->internalLinkName);
    port->symbolicLinkMade = 0;
  }
  FreeName(&port->internalLinkName);
  FreeName(&port->deviceName);
  FreeName(&fullName);
  FreeName(&stemAndIndex);
  IoDeleteDevice(device);
  *deviceObject = NULL;
  return status;
}

// AddDevice: see naming.h. PASSIVE_LEVEL, no locks: nothing else can reach
// the new device before this returns.
NTSTATUS AddDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDevice) {
  DRIVER_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  if (physicalDevice == NULL) {
    return STATUS_NO_MORE_ENTRIES;
  }

  PDEVICE_OBJECT device = NULL;
  NTSTATUS status = CreatePortDevice(driverObject, physicalDevice, &device);
  if (!NT_SUCCESS(status)) {
    return status;
  }

  // Without a device below, every request passed down would go nowhere: the
  // new device is undone (the index is not taken) and the stack is not built.
  PortExtension* port = (PortExtension*)device->DeviceExtension;
  port->lowerDevice = IoAttachDeviceToDeviceStack(device, physicalDevice);
  if (port->lowerDevice == NULL) {
    (void)DeletePortDevice(device);
    return STATUS_NO_SUCH_DEVICE;
  }

  // Both 8-bit: the index wraps after 255.
  driverGlobals.deviceCount = (UCHAR)(driverGlobals.deviceCount + 1);
  driverGlobals.nextDeviceIndex = (UCHAR)(driverGlobals.nextDeviceIndex + 1);

  port->wakeOnRing = 0;
  port->physicalDevice = physicalDevice;
  port->devicePowerState = PORT_POWER_D0;
  port->requestedDevicePowerState = PORT_POWER_D0;
  device->Flags |= DO_BUFFERED_IO;
  return STATUS_SUCCESS;
}
