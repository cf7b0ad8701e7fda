// The COM-number database and the driver's entries in the "SERIALCOMM"
// device map.
//
// The bitmap: number n is bit (n - 1) mod 8 of byte (n - 1) div 8, bit 0 the
// least significant; a set bit is a taken number. The system's copy under the
// COM Name Arbiter is only ever read; numbers are claimed and given back in
// the copy held in the driver's service key.
#include "naming/comdb.h"

// A KEY_VALUE_PARTIAL_INFORMATION answer: 12 bytes of header, then the data.
#define PARTIAL_INFORMATION_HEADER 12
// The first query asks for a header and four bytes of data; a longer bitmap
// costs a second query of the size the system reports.
#define FIRST_COMDB_QUERY_BYTES (PARTIAL_INFORMATION_HEADER + 4)
// Device names: 256 bytes of name plus a terminator.
#define DEVICE_NAME_MAXIMUM_LENGTH 256
// The answer buffer for a device-map value (a port name such as "COM7").
#define PORT_NAME_ANSWER_BYTES 255

namespace {

// An open key and the bitmap read from it. The buffer is one byte longer
// than the query that filled it, so the bitmap can grow by a byte in place.
struct ComDb {
  HANDLE key;
  PUCHAR buffer;  // paged pool, owned; the answer of ZwQueryValueKey
  PUCHAR bitmap;  // inside buffer, PARTIAL_INFORMATION_HEADER bytes in
  ULONG length;   // bytes of bitmap
};

NTSTATUS OpenKey(PCUNICODE_STRING path, ACCESS_MASK access, HANDLE* key) {
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, (PUNICODE_STRING)path, OBJ_CASE_INSENSITIVE, NULL, NULL);
  *key = NULL;
  return ZwOpenKey(key, access, &attributes);
}

NTSTATUS OpenServiceKey(HANDLE* key) {
  return OpenKey(&driverGlobals.registryPath, KEY_QUERY_VALUE | KEY_SET_VALUE, key);
}

// Reads "ComDB" of db->key into a fresh buffer. On success db owns the
// buffer; on failure nothing is left allocated.
NTSTATUS ReadComDb(ComDb* db) {
  UNICODE_STRING valueName;
  RtlInitUnicodeString(&valueName, COMDB_VALUE_NAME);

  db->buffer = NULL;
  ULONG queryBytes = FIRST_COMDB_QUERY_BYTES;
  PUCHAR buffer = (PUCHAR)ExAllocatePoolWithTag(PagedPool, queryBytes + 1, POOL_TAG);
  if (buffer == NULL) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  ULONG resultLength = 0;
  NTSTATUS status = ZwQueryValueKey(db->key, &valueName, KeyValuePartialInformation, buffer,
                                    queryBytes, &resultLength);
  if (status == STATUS_BUFFER_OVERFLOW) {
    ExFreePoolWithTag(buffer, POOL_TAG);
    queryBytes = resultLength;
    buffer = (PUCHAR)ExAllocatePoolWithTag(PagedPool, queryBytes + 1, POOL_TAG);
    if (buffer == NULL) {
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    status = ZwQueryValueKey(db->key, &valueName, KeyValuePartialInformation, buffer, queryBytes,
                             &resultLength);
  }
  // The data must lie inside the buffer; the value may have changed between
  // the two queries.
  const ULONG dataLength = ((PKEY_VALUE_PARTIAL_INFORMATION)buffer)->DataLength;
  if (status == STATUS_SUCCESS && dataLength > queryBytes - PARTIAL_INFORMATION_HEADER) {
    status = STATUS_BUFFER_OVERFLOW;
  }
  if (status != STATUS_SUCCESS) {
    ExFreePoolWithTag(buffer, POOL_TAG);
    return status;
  }
  db->buffer = buffer;
  db->bitmap = buffer + PARTIAL_INFORMATION_HEADER;
  db->length = dataLength;
  return STATUS_SUCCESS;
}

NTSTATUS WriteComDb(HANDLE key, PUCHAR bitmap, ULONG length) {
  UNICODE_STRING valueName;
  RtlInitUnicodeString(&valueName, COMDB_VALUE_NAME);
  return ZwSetValueKey(key, &valueName, 0, REG_BINARY, bitmap, length);
}

VOID CloseComDb(ComDb* db) {
  if (db->buffer != NULL) {
    ExFreePoolWithTag(db->buffer, POOL_TAG);
    db->buffer = NULL;
  }
  if (db->key != NULL) {
    ZwClose(db->key);
    db->key = NULL;
  }
}

// Opens the service key and reads its bitmap: the common start of a claim
// and a release. On failure nothing is left open.
NTSTATUS OpenServiceComDb(ComDb* db) {
  db->key = NULL;
  db->buffer = NULL;
  NTSTATUS status = OpenServiceKey(&db->key);
  if (NT_SUCCESS(status)) {
    status = ReadComDb(db);
  }
  if (status != STATUS_SUCCESS) {
    CloseComDb(db);
  }
  return status;
}

// The name buffer of the sweep and the search: prefix plus room for digits.
PWSTR AllocateDeviceNameBuffer(PUNICODE_STRING name) {
  const ULONG bytes = DEVICE_NAME_MAXIMUM_LENGTH + sizeof(WCHAR);
  PWSTR buffer = (PWSTR)ExAllocatePoolWithTag(NonPagedPool, bytes, POOL_TAG);
  if (buffer != NULL) {
    RtlZeroMemory(buffer, bytes);
  }
  name->Buffer = buffer;
  name->Length = 0;
  name->MaximumLength = DEVICE_NAME_MAXIMUM_LENGTH;
  return buffer;
}

}  // namespace

BOOLEAN BuildDeviceName(PUNICODE_STRING name, ULONG index) {
  static const WCHAR digits[] = L"0123456789";
  const ULONG prefixBytes = sizeof(DEVICE_NAME_PREFIX) - sizeof(WCHAR);

  WCHAR reversed[10];
  ULONG count = 0;
  do {
    reversed[count++] = digits[index % 10];
    index /= 10;
  } while (index != 0);

  name->Length = 0;
  if (prefixBytes + count * sizeof(WCHAR) > name->MaximumLength) {
    return FALSE;
  }
  RtlCopyMemory(name->Buffer, DEVICE_NAME_PREFIX, prefixBytes);
  PWCHAR out = name->Buffer + prefixBytes / sizeof(WCHAR);
  for (ULONG i = 0; i < count; ++i) {
    out[i] = reversed[count - 1 - i];
  }
  out[count] = L'\0';
  name->Length = (USHORT)(prefixBytes + count * sizeof(WCHAR));
  return TRUE;
}

VOID SweepStaleDeviceMapEntries() {
  DRIVER_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);

  UNICODE_STRING name;
  if (AllocateDeviceNameBuffer(&name) == NULL) {
    return;
  }
  for (ULONG index = 0; index < DEVICE_INDEX_LIMIT; ++index) {
    if (BuildDeviceName(&name, index)) {
      // A value that does not exist is simply not there to delete.
      (void)RtlDeleteRegistryValue(RTL_REGISTRY_DEVICEMAP, SERIALCOMM_KEY_NAME, name.Buffer);
    }
  }
  ExFreePoolWithTag(name.Buffer, POOL_TAG);
}

VOID CopySystemComDb() {
  DRIVER_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);

  UNICODE_STRING arbiterPath;
  RtlInitUnicodeString(&arbiterPath, COM_NAME_ARBITER_KEY_PATH);
  ComDb system;
  system.buffer = NULL;
  if (!NT_SUCCESS(OpenKey(&arbiterPath, KEY_QUERY_VALUE, &system.key))) {
    return;
  }
  if (ReadComDb(&system) == STATUS_SUCCESS) {
    HANDLE serviceKey = NULL;
    if (NT_SUCCESS(OpenServiceKey(&serviceKey))) {
      // A failed write leaves the copy of an earlier load in place.
      (void)WriteComDb(serviceKey, system.bitmap, system.length);
      ZwClose(serviceKey);
    }
  }
  CloseComDb(&system);
}

LONG AllocateComNumber() {
  DRIVER_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);

  ComDb db;
  if (OpenServiceComDb(&db) != STATUS_SUCCESS) {
    return -1;
  }

  LONG result = -1;
  BOOLEAN found = FALSE;
  for (ULONG byte = 0; byte < db.length && !found; ++byte) {
    // COM1 to COM5 are never offered: the scan starts at bit 5 of byte 0.
    for (ULONG bit = (byte == 0) ? FIRST_SCANNED_COM_NUMBER - 1 : 0; bit < 8; ++bit) {
      if ((db.bitmap[byte] & (1u << bit)) != 0) {
        continue;
      }
      found = TRUE;
      const LONG n = (LONG)(8 * byte + bit + 1);
      if (n <= LAST_COM_NUMBER) {
        db.bitmap[byte] |= (UCHAR)(1u << bit);
        // A failed write loses the claim with the buffer.
        if (WriteComDb(db.key, db.bitmap, db.length) == STATUS_SUCCESS) {
          result = n;
        }
      }
      break;
    }
  }

  if (!found) {
    // Every bit is taken: the bitmap grows by one byte, whose first bit is
    // the number handed out (the buffer has room for that byte).
    const LONG n = (LONG)(8 * db.length + 1);
    if (n <= LAST_COM_NUMBER) {
      db.bitmap[db.length] = 0x01;
      if (WriteComDb(db.key, db.bitmap, db.length + 1) == STATUS_SUCCESS) {
        result = n;
      }
    }
  }

  CloseComDb(&db);
  return result;
}

VOID ReleaseComNumber(LONG n) {
  DRIVER_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);

  ComDb db;
  if (OpenServiceComDb(&db) != STATUS_SUCCESS) {
    return;
  }
  if (n > 0 && (ULONG)n <= 8 * db.length) {
    const ULONG bit = (ULONG)n - 1;
    db.bitmap[bit / 8] &= (UCHAR)~(1u << (bit % 8));
    (void)WriteComDb(db.key, db.bitmap, db.length);
  }
  CloseComDb(&db);
}

BOOLEAN IsPortNameHeldByOtherDevice(PCUNICODE_STRING portName) {
  DRIVER_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);

  UNICODE_STRING name;
  if (AllocateDeviceNameBuffer(&name) == NULL) {
    return FALSE;
  }
  UNICODE_STRING answer;
  answer.Buffer = (PWSTR)ExAllocatePoolWithTag(PagedPool, PORT_NAME_ANSWER_BYTES, POOL_TAG);
  if (answer.Buffer == NULL) {
    ExFreePoolWithTag(name.Buffer, POOL_TAG);
    return FALSE;
  }

  BOOLEAN held = FALSE;
  for (ULONG index = 0; index < DEVICE_INDEX_LIMIT && !held; ++index) {
    if (!BuildDeviceName(&name, index)) {
      continue;
    }
    RtlZeroMemory(answer.Buffer, PORT_NAME_ANSWER_BYTES);
    answer.Length = 0;
    answer.MaximumLength = PORT_NAME_ANSWER_BYTES;

    RTL_QUERY_REGISTRY_TABLE table[2];
    RtlZeroMemory(table, sizeof(table));
    // Another driver may own a value of this name; the type check keeps a
    // value that is not a string out of the counted-string descriptor.
    table[0].Flags =
        RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_REQUIRED | RTL_QUERY_REGISTRY_TYPECHECK;
    table[0].Name = name.Buffer;
    table[0].EntryContext = &answer;
    table[0].DefaultType = REG_NONE | (REG_SZ << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT);
    if (NT_SUCCESS(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, SERIALCOMM_KEY_PATH, table, NULL,
                                          NULL)) &&
        RtlEqualUnicodeString(&answer, portName, FALSE)) {
      held = TRUE;
    }
  }

  ExFreePoolWithTag(answer.Buffer, POOL_TAG);
  ExFreePoolWithTag(name.Buffer, POOL_TAG);
  return held;
}
