// Driver parameters from the service key, the registry read helper and the
// operating-system version probe.
#include "driver/driver.h"

// The version key; "CurrentVersion" there reads "5.0", "6.3" and so on.
#define OS_VERSION_KEY_PATH L"\\Registry\\Machine\\Software\\Microsoft\\Windows NT\\CurrentVersion"
#define OS_VERSION_VALUE_NAME L"CurrentVersion"

// Room a KEY_VALUE_FULL_INFORMATION answer needs beyond the name and the
// data: its fixed header plus alignment of the data.
#define FULL_INFORMATION_SLACK 24

NTSTATUS ReadDriverParameters(DriverDefaults* defaults, PCUNICODE_STRING registryPath) {
  DRIVER_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);

  // RtlQueryRegistryValues wants a terminated path; the counted one need not be.
  const ULONG pathBytes = (ULONG)registryPath->Length + sizeof(WCHAR);
  PWSTR path = (PWSTR)ExAllocatePoolWithTag(PagedPool, pathBytes, POOL_TAG);
  if (path == NULL) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  RtlZeroMemory(path, pathBytes);
  RtlCopyMemory(path, registryPath->Buffer, registryPath->Length);

  RtlZeroMemory(defaults, sizeof(*defaults));

  ULONG zero = 0;
  ULONG absent = PARAMETER_ABSENT;
  struct QueriedValue {
    PCWSTR name;
    PULONG field;
    PULONG defaultData;
  };
  const QueriedValue queried[] = {
      {L"BreakOnEntry", &defaults->breakOnEntry, &zero},
      {L"DebugLevel", &defaults->debugLevel, &zero},
      {L"ForceFifoEnable", &defaults->forceFifoEnable, &absent},
      {L"RxFIFO", &defaults->rxFifo, &absent},
      {L"TxFIFO", &defaults->txFifo, &absent},
      {L"PermitShare", &defaults->permitShare, &absent},
      {L"LogFifo", &defaults->logFifo, &absent},
  };
  const ULONG queriedCount = sizeof(queried) / sizeof(queried[0]);

  // One entry per value plus the all-zero entry that ends the table.
  RTL_QUERY_REGISTRY_TABLE table[queriedCount + 1];
  RtlZeroMemory(table, sizeof(table));
  for (ULONG i = 0; i < queriedCount; ++i) {
    // A direct query stores whatever type the value has; the type check keeps
    // a value of another type (a string, a long binary) out of the ULONG.
    table[i].Flags = RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_TYPECHECK;
    table[i].Name = (PWSTR)queried[i].name;
    table[i].EntryContext = queried[i].field;
    table[i].DefaultType = REG_DWORD | (REG_DWORD << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT);
    table[i].DefaultData = queried[i].defaultData;
    table[i].DefaultLength = sizeof(ULONG);
  }
  const NTSTATUS status =
      RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE | RTL_REGISTRY_OPTIONAL, path, table, NULL, NULL);
  if (!NT_SUCCESS(status)) {
    defaults->breakOnEntry = 0;
    defaults->debugLevel = 0;
  }

  // Writing the defaults back shows every tunable value in the service key
  // after the first load. A failed write only means it is shown next time.
  struct WrittenBackValue {
    PCWSTR name;
    PULONG field;
    ULONG defaultValue;
  };
  const WrittenBackValue writtenBack[] = {
      {L"ForceFifoEnable", &defaults->forceFifoEnable, 1},
      {L"RxFIFO", &defaults->rxFifo, 8},
      {L"TxFIFO", &defaults->txFifo, 14},
      {L"PermitShare", &defaults->permitShare, 0},
      {L"LogFifo", &defaults->logFifo, 0},
  };
  for (const WrittenBackValue& value : writtenBack) {
    if (*value.field != PARAMETER_ABSENT) {
      continue;
    }
    *value.field = value.defaultValue;
    ULONG data = value.defaultValue;
    (void)RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, path, value.name, REG_DWORD, &data,
                                sizeof(data));
  }

  ExFreePoolWithTag(path, POOL_TAG);
  return status;
}

NTSTATUS ReadRegistryValue(HANDLE key, PCWSTR valueName, ULONG valueNameLength, PVOID buffer,
                           ULONG bufferSize) {
  DRIVER_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  DRIVER_ASSERT(valueNameLength >= sizeof(WCHAR));

  UNICODE_STRING name;
  name.Buffer = (PWSTR)valueName;
  name.Length = (USHORT)(valueNameLength - sizeof(WCHAR));
  name.MaximumLength = (USHORT)valueNameLength;

  const ULONG scratchBytes = valueNameLength + bufferSize + FULL_INFORMATION_SLACK;
  PKEY_VALUE_FULL_INFORMATION information =
      (PKEY_VALUE_FULL_INFORMATION)ExAllocatePoolWithTag(PagedPool, scratchBytes, POOL_TAG);
  if (information == NULL) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }

  ULONG resultLength = 0;
  const NTSTATUS status = ZwQueryValueKey(key, &name, KeyValueFullInformation, information,
                                          scratchBytes, &resultLength);
  // Data that does not fit is not copied at all: a partial "PortName" or
  // version string would read as a different, valid one.
  if (status == STATUS_SUCCESS && information->DataLength <= bufferSize) {
    RtlCopyMemory(buffer, (PUCHAR)information + information->DataOffset, information->DataLength);
  }

  ExFreePoolWithTag(information, POOL_TAG);
  return status;
}

LONG ProbeOsVersion() {
  DRIVER_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);

  UNICODE_STRING keyPath;
  RtlInitUnicodeString(&keyPath, OS_VERSION_KEY_PATH);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &keyPath, OBJ_CASE_INSENSITIVE, NULL, NULL);
  HANDLE key = NULL;
  if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &attributes))) {
    return OS_VERSION_UNKNOWN;
  }

  // Room for "d.d" and its terminator; anything longer stays unread (zero).
  WCHAR version[4];
  RtlZeroMemory(version, sizeof(version));
  (void)ReadRegistryValue(key, OS_VERSION_VALUE_NAME, sizeof(OS_VERSION_VALUE_NAME), version,
                          sizeof(version));
  ZwClose(key);

  if (version[0] == L'6') {
    return OS_VERSION_60;
  }
  if (version[0] == L'5' && version[2] == L'0') {
    return OS_VERSION_50;
  }
  return OS_VERSION_51;
}
