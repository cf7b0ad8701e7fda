// Driver-wide records, constants and the load-time routines.
//
// Everything the driver keeps for itself, rather than per port device, lives
// in the one record `driverGlobals`. It is zero when the image is loaded (it
// has no initialiser, so no constructor runs) and is changed only at
// PASSIVE_LEVEL from DriverEntry, UnloadDriver, AddDevice and the remove
// handling of DispatchPnp, which the system never runs concurrently for one
// driver while no device exists, and which otherwise never touch the same
// field at once. No lock guards it.
#pragma once

#include "driver/platform.h"

// Every allocation carries this tag; its four bytes read "COMX" in memory
// (the tag is stored little-endian, so the first character is the low byte).
#define POOL_TAG                                                          \
  ((ULONG)'C' | ((ULONG)'O' << 8) | ((ULONG)'M' << 16) | ((ULONG)'X' << 24))

// Default data of the parameters that are written back when missing: a field
// that still holds it after the query had no value in the registry.
#define PARAMETER_ABSENT 1234567UL

// Value of the device's hardware key that lets the port give up its power
// policy ownership.
#define RELINQUISH_POWER_POLICY_VALUE_NAME L"RelinquishPowerPolicy"

// Value of the device's hardware key that arms wake-up on an incoming call
// whenever the system goes to sleep.
#define WAKE_ON_RING_VALUE_NAME L"WakeOnRing"

// Results of ProbeOsVersion.
#define OS_VERSION_UNKNOWN 0
#define OS_VERSION_50 50
#define OS_VERSION_51 51
#define OS_VERSION_60 60

// Driver parameters from the service key, each read as REG_DWORD.
struct DriverDefaults {
  ULONG forceFifoEnable;  // "ForceFifoEnable", default 1; stored only
  ULONG debugLevel;       // "DebugLevel", default 0; stored only, never written back
  ULONG breakOnEntry;     // "BreakOnEntry", default 0; stored only, never written back
  ULONG rxFifo;           // "RxFIFO", default 8: receive trigger level at a port's first start
  ULONG txFifo;           // "TxFIFO", default 14: transmit burst of every port
  ULONG permitShare;      // "PermitShare", default 0: handed to the port at its first start
  ULONG logFifo;          // "LogFifo", default 0; stored only
};

struct DriverGlobals {
  UNICODE_STRING registryPath;    // copy of the service-key path; buffer from non-paged pool, owned here
  DriverDefaults driverDefaults;  // parameters read at load
  LONG osVersion;                 // ProbeOsVersion's result: 60, 51, 50 or 0
  UCHAR deviceCount;              // port devices created and not yet removed; wraps 255 -> 0
  UCHAR nextDeviceIndex;          // index the next port device puts at the end of its name; wraps
};

// The driver's only global. Host tests zero it before each simulated load,
// as the Windows loader does with a freshly loaded image.
extern DriverGlobals driverGlobals;

// Load entry. PASSIVE_LEVEL, called once by the system. Copies the service
// key path into driverGlobals.registryPath (owned until UnloadDriver), reads
// the parameters, tidies the port-name registry state of an earlier load and
// fills the driver object. Fails only with STATUS_INSUFFICIENT_RESOURCES when
// the path copy cannot be allocated; then nothing is left allocated.
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);

// Unload routine. PASSIVE_LEVEL, no port device exists any more. Frees the
// path copy and nothing else: everything of a device is torn down at its
// removal.
VOID UnloadDriver(PDRIVER_OBJECT driverObject);

// Reads the seven parameters of the service key named by registryPath into
// *defaults and writes the default back for the five tunable ones that are
// missing. PASSIVE_LEVEL. Returns STATUS_INSUFFICIENT_RESOURCES with
// *defaults untouched when the path copy cannot be allocated, else the
// status of the registry query (the record is filled either way). The caller
// owns both arguments; nothing stays allocated.
NTSTATUS ReadDriverParameters(DriverDefaults* defaults, PCUNICODE_STRING registryPath);

// Reads value `valueName` (valueNameLength bytes including the terminator) of
// the open key into buffer. PASSIVE_LEVEL; the caller owns the key handle
// and the buffer. The data is copied only when it fits in bufferSize bytes;
// longer data leaves the buffer as it was and still returns the query's
// success, so callers fill the buffer with their default beforehand.
NTSTATUS ReadRegistryValue(HANDLE key, PCWSTR valueName, ULONG valueNameLength, PVOID buffer,
                           ULONG bufferSize);

// The operating system's version class from "CurrentVersion": 60 for 6.x,
// 50 for 5.0, 51 for any other readable version (a string too long for the
// 8-byte buffer, such as 10.0, included), 0 when the version key cannot be
// opened. PASSIVE_LEVEL.
LONG ProbeOsVersion();
