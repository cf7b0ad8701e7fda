// The control interface of the rig's bus driver: what the Win32 client asks
// of the simulated modems (choose a model, unplug, read back what reached
// the device). Shared by the bus driver (kernel headers) and the client
// (Win32 headers); both define CTL_CODE and the base types.
#pragma once

// The bus's control device, apart from its Plug and Play devices.
#define RIG_CONTROL_DEVICE_NAME L"\\Device\\KorvRig"
#define RIG_CONTROL_LINK_NAME L"\\DosDevices\\KorvRig"
#define RIG_CONTROL_WIN32_NAME L"\\\\.\\KorvRig"

// Device types 0x8000 and up are for drivers outside the platform.
#define RIG_DEVICE_TYPE 0x8000
#define RIG_IOCTL(n) CTL_CODE(RIG_DEVICE_TYPE, 0x800 + (n), METHOD_BUFFERED, FILE_ANY_ACCESS)
// In: RIG_MODEL_REQUEST. The model starts afresh (empty queues, its lines).
#define RIG_IOCTL_SET_MODEL RIG_IOCTL(1)
// In: ULONG modem index. The modem leaves the bus: its transfers fail as a
// device that is gone fails them, and the bus reports it missing.
#define RIG_IOCTL_UNPLUG RIG_IOCTL(2)
// In: ULONG modem index. Out: RIG_MODEM_STATE.
#define RIG_IOCTL_QUERY RIG_IOCTL(3)

#define RIG_MODEL_LOOPBACK 1  // every byte from the host comes back
#define RIG_MODEL_AT 2        // a small Hayes command set with a loopback remote

typedef struct RIG_MODEL_REQUEST {
  ULONG modem;
  ULONG model;
} RIG_MODEL_REQUEST;

typedef struct RIG_MODEM_STATE {
  ULONG present;              // reported in the bus's relations
  ULONG started;              // its PDO got IRP_MN_START_DEVICE
  ULONG configured;           // a configuration is selected
  ULONG model;                // RIG_MODEL_*
  ULONG controlLines;         // wValue of the last SET_CONTROL_LINE_STATE (bit 0 DTR, bit 1 RTS)
  ULONG controlLineRequests;  // SET_CONTROL_LINE_STATE requests received
  ULONG lineCodingSets;       // SET_LINE_CODING requests received
  UCHAR lineCoding[8];        // the 7 bytes of the last SET_LINE_CODING
  ULONG serialState;          // the bitmap of the last SERIAL_STATE sent
  ULONG notificationsSent;    // SERIAL_STATE notifications completed
  ULONG bytesFromHost;        // bulk OUT bytes accepted
  ULONG bytesToHost;          // bulk IN bytes delivered
  ULONG transfersCancelled;   // transfers ended by cancel or abort
  ULONG carrier;              // the AT model holds a connection
  ULONG dpcsRun;              // DPCs the rig's worker ran (all modems)
  ULONG importsPatched;       // import slots of the function driver rewritten
  ULONG creates;              // IRP_MJ_CREATE requests the function driver answered
  LONG lastCreateStatus;      // the status it answered the last one with
  WCHAR functionDevice[64];   // name of the device attached above the PDO, if any
} RIG_MODEM_STATE;
