// External names: what makes a started port visible as COMn, what takes it
// away again, and the deletion of the port device.
//
// At the first successful start the COM name is written back to the
// device's hardware key as "PortName" (so that the same device instance
// gets the same number the next time it is added), the link
// \DosDevices\COMn -> \Device\KORV_TA4720_<index> is made, the port is
// entered in the "SERIALCOMM" device map, and a COM-port device interface is
// registered and enabled. Surprise removal or removal withdraws all of it
// except "PortName" and gives the number back to the database, once.
#include "naming/naming.h"

#include "naming/comdb.h"
#include "pnp/pnp.h"
#include "serial/port_state.h"
#include "serial/serial.h"
#include "usb/virtual_uart.h"

#define COM_LINK_PREFIX L"\\DosDevices\\"
#define COM_PREFIX_CHARS 3          // "COM"
#define COM_NAME_BUFFER_BYTES 16    // "COMxxxx" and its terminator
#define COM_NAME_MAX_DIGITS 4       // what fits behind "COM" in that buffer
#define COM_LINK_MAX_LENGTH 256     // MaximumLength of comLinkName
#define COM_LINK_BUFFER_BYTES 258   // ... plus a terminator
#define PORT_NAME_BUFFER_MAX 66     // buffer and MaximumLength of portName
#define VALUE_NAME_BUFFER_BYTES 20  // paged copy of the "PortName" value name

// ---------------------------------------------------------------------------
// Helpers.

static VOID FreeOwnedName(PUNICODE_STRING name) {
  if (name->Buffer != NULL) {
    ExFreePoolWithTag(name->Buffer, POOL_TAG);
  }
  name->Buffer = NULL;
  name->Length = 0;
  name->MaximumLength = 0;
}

// The symbolic name IoRegisterDeviceInterface allocated, given back.
static VOID FreeInterfaceName(PUNICODE_STRING name) {
  if (name->Buffer != NULL) {
    RtlFreeUnicodeString(name);
  }
  name->Buffer = NULL;
  name->Length = 0;
  name->MaximumLength = 0;
}

// A zero-filled non-paged buffer of `bytes` for `name`, with the given
// MaximumLength. FALSE when no memory.
static BOOLEAN AllocateOwnedName(PUNICODE_STRING name, ULONG bytes, USHORT maximumLength) {
  name->Length = 0;
  name->MaximumLength = 0;
  name->Buffer = (PWSTR)ExAllocatePoolWithTag(NonPagedPool, bytes, POOL_TAG);
  if (name->Buffer == NULL) {
    return FALSE;
  }
  RtlZeroMemory(name->Buffer, bytes);
  name->MaximumLength = maximumLength;
  return TRUE;
}

// "COM" followed by the decimal digits of `number`, most significant first,
// terminated, in `buffer` (COM_NAME_BUFFER_BYTES). Returns the number of
// digits, 0 when the number is not positive or does not fit.
static ULONG BuildComName(WCHAR* buffer, LONG number) {
  static const WCHAR digitTable[] = L"0123456789";
  if (number <= 0) {
    return 0;
  }
  WCHAR digits[COM_NAME_MAX_DIGITS];
  ULONG count = 0;
  ULONG rest = (ULONG)number;
  while (rest != 0) {
    if (count == COM_NAME_MAX_DIGITS) {
      return 0;
    }
    digits[count++] = digitTable[rest % 10];
    rest /= 10;
  }
  for (ULONG i = 0; i < count; i++) {
    buffer[COM_PREFIX_CHARS + i] = digits[count - 1 - i];
  }
  buffer[COM_PREFIX_CHARS + count] = 0;
  return count;
}

// Writes "PortName" = COMn into the open hardware key. Best-effort: without
// pool for the value name, or when the write fails, the instance simply
// keeps whatever it had.
static VOID WritePortNameValue(HANDLE key, const WCHAR* comName, ULONG digits) {
  UNICODE_STRING valueName;
  valueName.Length = 0;
  valueName.MaximumLength = VALUE_NAME_BUFFER_BYTES;
  valueName.Buffer = (PWSTR)ExAllocatePoolWithTag(PagedPool, VALUE_NAME_BUFFER_BYTES, POOL_TAG);
  if (valueName.Buffer == NULL) {
    return;
  }
  RtlZeroMemory(valueName.Buffer, VALUE_NAME_BUFFER_BYTES);
  RtlAppendUnicodeToString(&valueName, PORT_NAME_VALUE_NAME);
  (void)ZwSetValueKey(key, &valueName, 0, REG_SZ, (PVOID)comName,
                      (ULONG)((COM_PREFIX_CHARS + digits + 1) * sizeof(WCHAR)));
  ExFreePoolWithTag(valueName.Buffer, POOL_TAG);
}

// WritePortName: see naming.h.
VOID WritePortName(HANDLE hardwareKey, LONG comNumber) {
  WCHAR comName[COM_NAME_BUFFER_BYTES / sizeof(WCHAR)] = L"COMxxxx";
  ULONG digits = BuildComName(comName, comNumber);
  if (digits != 0) {
    WritePortNameValue(hardwareKey, comName, digits);
  }
}

// Undoes what a failed publication made. "PortName" stays written; the
// device-map value is deleted whether or not it was written (deleting a
// missing value is harmless). deviceMapPublished is left as it is, so that a
// port whose value had been written still gives its number back at removal.
static VOID UndoPublication(PortExtension* port, BOOLEAN linkMade) {
  FreeOwnedName(&port->portName);
  if (linkMade) {
    IoDeleteSymbolicLink(&port->comLinkName);
    port->symbolicLinkMade = 0;
  }
  FreeOwnedName(&port->comLinkName);
  (void)RtlDeleteRegistryValue(RTL_REGISTRY_DEVICEMAP, SERIALCOMM_KEY_NAME,
                               port->deviceName.Buffer);
  if (port->interfaceName.Buffer != NULL) {
    (void)IoSetDeviceInterfaceState(&port->interfaceName, FALSE);
    FreeInterfaceName(&port->interfaceName);
  }
}

// ---------------------------------------------------------------------------
// Publication and withdrawal.

// PublishExternalNames: see naming.h.
NTSTATUS PublishExternalNames(PortExtension* port, PDRIVER_OBJECT driverObject) {
  UNREFERENCED_PARAMETER(driverObject);
  DRIVER_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);

  // Published names are never made twice; the buffers would leak.
  if (port->comLinkName.Buffer != NULL) {
    return STATUS_SUCCESS;
  }

  HANDLE key = NULL;
  // Only "PortName" is written through it.
  NTSTATUS status = IoOpenDeviceRegistryKey(port->physicalDevice, PLUGPLAY_REGKEY_DEVICE,
                                            KEY_SET_VALUE, &key);
  if (!NT_SUCCESS(status)) {
    return status;
  }

  if (!AllocateOwnedName(&port->comLinkName, COM_LINK_BUFFER_BYTES, COM_LINK_MAX_LENGTH)) {
    ZwClose(key);
    UndoPublication(port, FALSE);
    return STATUS_INSUFFICIENT_RESOURCES;
  }

  WCHAR comName[COM_NAME_BUFFER_BYTES / sizeof(WCHAR)] = L"COMxxxx";
  ULONG digits = BuildComName(comName, port->virtualUart->comNumber);
  if (digits == 0) {
    // Device creation never hands out such a number; publishing "COMxxxx"
    // would only collide with the next port that got here the same way.
    ZwClose(key);
    UndoPublication(port, FALSE);
    return STATUS_INVALID_PARAMETER;
  }

  WritePortNameValue(key, comName, digits);
  ZwClose(key);

  RtlAppendUnicodeToString(&port->comLinkName, COM_LINK_PREFIX);
  RtlAppendUnicodeToString(&port->comLinkName, comName);

  if (!AllocateOwnedName(&port->portName, PORT_NAME_BUFFER_MAX, PORT_NAME_BUFFER_MAX)) {
    UndoPublication(port, FALSE);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  RtlAppendUnicodeToString(&port->portName, comName);

  // Fails when another device already holds this COM name; that device's
  // link is left alone.
  status = IoCreateUnprotectedSymbolicLink(&port->comLinkName, &port->deviceName);
  if (!NT_SUCCESS(status)) {
    UndoPublication(port, FALSE);
    return status;
  }
  port->symbolicLinkMade = 1;

  status = RtlWriteRegistryValue(RTL_REGISTRY_DEVICEMAP, SERIALCOMM_KEY_NAME,
                                 port->deviceName.Buffer, REG_SZ, port->portName.Buffer,
                                 (ULONG)(port->portName.Length + sizeof(WCHAR)));
  if (!NT_SUCCESS(status)) {
    UndoPublication(port, TRUE);
    return status;
  }
  port->deviceMapPublished = 1;

  status = IoRegisterDeviceInterface(port->physicalDevice, &GUID_DEVINTERFACE_COMPORT, NULL,
                                     &port->interfaceName);
  if (!NT_SUCCESS(status)) {
    port->interfaceName.Buffer = NULL;
    UndoPublication(port, TRUE);
    return status;
  }
  status = IoSetDeviceInterfaceState(&port->interfaceName, TRUE);
  if (!NT_SUCCESS(status)) {
    UndoPublication(port, TRUE);
    return status;
  }
  return STATUS_SUCCESS;
}

// WithdrawExternalNames: see naming.h.
VOID WithdrawExternalNames(PDEVICE_OBJECT deviceObject) {
  DRIVER_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  PortExtension* port = (PortExtension*)deviceObject->DeviceExtension;

  // A port that was started and not stopped since still has deferred work
  // of its own; a stop has already taken it down.
  if ((port->startFlags & START_COMPLETED) && !(port->startFlags & START_STOPPED)) {
    CancelPortDeferredWork(port);
  }

  if (port->comLinkName.Buffer != NULL && port->symbolicLinkMade) {
    if (port->interfaceName.Buffer != NULL) {
      (void)IoSetDeviceInterfaceState(&port->interfaceName, FALSE);
      FreeInterfaceName(&port->interfaceName);
    }
    IoDeleteSymbolicLink(&port->comLinkName);
    FreeOwnedName(&port->comLinkName);
    FreeOwnedName(&port->portName);
    port->symbolicLinkMade = 0;
  }

  // Cleared here, so that a removal after a surprise removal neither deletes
  // the value nor gives the number back a second time.
  if (port->deviceName.Buffer != NULL && port->deviceMapPublished) {
    (void)RtlDeleteRegistryValue(RTL_REGISTRY_DEVICEMAP, SERIALCOMM_KEY_NAME,
                                 port->deviceName.Buffer);
    ReleaseComNumber(port->virtualUart->comNumber);
    port->deviceMapPublished = 0;
  }
}

// DeletePortDevice: see naming.h.
NTSTATUS DeletePortDevice(PDEVICE_OBJECT deviceObject) {
  DRIVER_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  PortExtension* port = (PortExtension*)deviceObject->DeviceExtension;

  // The rings, the configuration copy and, once no fire-and-forget URB is
  // outstanding, the record itself.
  ReleaseVirtualUart(port);

  if (port->lowerDevice != NULL) {
    IoDetachDevice(port->lowerDevice);
    port->lowerDevice = NULL;
  }
  if (port->internalLinkName.Buffer != NULL) {
    IoDeleteSymbolicLink(&port->internalLinkName);
    FreeOwnedName(&port->internalLinkName);
  }
  FreeOwnedName(&port->deviceName);
  FreeOwnedName(&port->comLinkName);
  FreeOwnedName(&port->portName);
  // Only left when the names were never withdrawn; never expected, but the
  // pool would keep it for good.
  FreeInterfaceName(&port->interfaceName);
  if (port->interruptDispatchRecord != NULL) {
    ExFreePoolWithTag(port->interruptDispatchRecord, POOL_TAG);
    port->interruptDispatchRecord = NULL;
  }
  IoDeleteDevice(deviceObject);
  return STATUS_SUCCESS;
}
