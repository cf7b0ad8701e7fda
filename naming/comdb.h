// The COM-number database (the driver's copy of "ComDB" in its service key)
// and the driver's entries in the "SERIALCOMM" device map.
//
// All routines run at PASSIVE_LEVEL, from DriverEntry or from Plug and Play
// context, and take no lock: a claim is one read-modify-write of a registry
// value, and the system serialises the calls that make them.
#pragma once

#include "driver/driver.h"

// Port device names are this prefix followed by a decimal index.
#define DEVICE_NAME_PREFIX L"\\Device\\KORV_TA4720_"
// Indexes whose device-map values the driver sweeps and searches.
#define DEVICE_INDEX_LIMIT 100
// The device map and the system's COM-number arbiter.
#define SERIALCOMM_KEY_NAME L"SERIALCOMM"
#define SERIALCOMM_KEY_PATH L"\\Registry\\Machine\\HARDWARE\\DEVICEMAP\\SERIALCOMM"
#define COM_NAME_ARBITER_KEY_PATH \
  L"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\COM Name Arbiter"
#define COMDB_VALUE_NAME L"ComDB"
// The numbers the scan hands out: COM1 to COM5 are left to the system.
#define FIRST_SCANNED_COM_NUMBER 6
#define LAST_COM_NUMBER 99

// Removes the "SERIALCOMM" values that devices of an earlier load left
// behind (indexes 0 to 99). Best-effort: failures change nothing.
VOID SweepStaleDeviceMapEntries();

// Copies the system's "ComDB" into the service key. Best-effort: when the
// arbiter or its value cannot be read, the service key keeps its copy.
VOID CopySystemComDb();

// Claims the lowest free number from 6 to 99 in the service key's copy (or
// appends one byte when every bit is taken) and returns it, or -1 when none
// is free or the registry cannot be read or written.
LONG AllocateComNumber();

// Gives number n back in the service key's copy. Numbers outside the
// bitmap, and any registry failure, change nothing.
VOID ReleaseComNumber(LONG n);

// TRUE when one of this driver's "SERIALCOMM" values (indexes 0 to 99)
// carries exactly `portName` (case-sensitive). FALSE when none does or when
// the scratch buffers cannot be allocated. The caller owns portName.
BOOLEAN IsPortNameHeldByOtherDevice(PCUNICODE_STRING portName);

// Puts DEVICE_NAME_PREFIX followed by the decimal digits of index (most
// significant first, no leading zeros) into name, terminated. name->Buffer
// must hold MaximumLength + sizeof(WCHAR) bytes; returns FALSE, leaving
// name's Length at zero, when the digits do not fit.
BOOLEAN BuildDeviceName(PUNICODE_STRING name, ULONG index);
