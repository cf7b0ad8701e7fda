// The rig's bus driver (korvbus.sys): a root-enumerated bus that reports one
// child per simulated modem, answers the child's USB requests as a hub and
// host controller would, and gives the function driver the kernel routines
// that Wine's kernel lacks (see thunks.c).
//
// Everything runs in Wine's driver host at PASSIVE_LEVEL as far as the
// kernel is concerned; locks are real spin locks all the same, and no IRP
// is completed while one is held.
#pragma once

#include <ntddk.h>
#include <usb.h>
#include <usbioctl.h>

#include "../rig_control.h"

#define RIG_TAG 'GIRK'  // "KRIG" in memory
#define RIG_MODEM_COUNT 1
#define RIG_TO_HOST_SIZE 65536  // bytes the modem holds for the bulk IN pipe

typedef enum { NODE_BUS, NODE_MODEM, NODE_CONTROL } NODE_KIND;

// First field of every device extension of this driver.
typedef struct NODE {
  NODE_KIND kind;
} NODE;

enum { PIPE_NOTIFY, PIPE_BULK_IN, PIPE_BULK_OUT, PIPE_COUNT };

typedef struct PIPE {
  UCHAR endpoint;        // bEndpointAddress
  UCHAR type;            // UsbdPipeType*
  USHORT maxPacket;      // wMaxPacketSize
  UCHAR interval;        // bInterval
  UCHAR interfaceNumber; // the interface the endpoint belongs to
  LIST_ENTRY pending;    // transfers waiting for data (IN) (modem lock)
} PIPE;

typedef struct AT_STATE {
  BOOLEAN echo;      // ATE1
  BOOLEAN online;    // data mode: bytes go to the remote, which echoes them
  BOOLEAN carrier;   // a connection is held
  UCHAR plusCount;   // '+' in a row while online
  ULONG lineLength;
  char line[80];     // the command line being typed
} AT_STATE;

typedef struct MODEM {
  NODE node;
  ULONG index;
  PDEVICE_OBJECT pdo;
  KSPIN_LOCK lock;           // guards everything below
  BOOLEAN present;           // reported in the bus relations
  BOOLEAN gone;              // unplugged: every request fails as for a device that is gone
  BOOLEAN started;
  BOOLEAN configured;
  BOOLEAN deleted;           // the PDO has been deleted
  ULONG model;               // RIG_MODEL_*
  PIPE pipes[PIPE_COUNT];
  UCHAR configToken;         // its address is the configuration handle
  UCHAR interfaceTokens[2];  // their addresses are the interface handles
  UCHAR lineCoding[7];
  USHORT controlLines;       // bit 0 DTR, bit 1 RTS
  USHORT serialState;        // current SERIAL_STATE bitmap of the modem
  USHORT sentState;          // the bitmap last delivered to the host
  BOOLEAN stateDue;          // serialState changed since the last notification
  AT_STATE at;
  UCHAR* toHost;             // ring of bytes for the bulk IN pipe
  ULONG toHostHead;
  ULONG toHostCount;
  RIG_MODEM_STATE stats;     // counters reported to the client
} MODEM;

typedef struct BUS {
  NODE node;
  PDEVICE_OBJECT self;
  PDEVICE_OBJECT lower;
  PDEVICE_OBJECT pdo;        // the root-enumerated PDO below us
  BOOLEAN reporterStarted;
} BUS;

// The driver's globals; zero at load.
typedef struct RIG {
  PDRIVER_OBJECT driver;
  BUS* bus;
  PDEVICE_OBJECT control;
  MODEM* modems[RIG_MODEM_COUNT];
  HANDLE logFile;
} RIG;
extern RIG rig;

// log.c
void RigLogOpen(void);
void RigLogClose(void);
void RigLog(const char* format, ...) __attribute__((format(ms_printf, 1, 2)));

// thunks.c
NTSTATUS ThunksStart(void);
void ThunksStop(void);
void ThunksPatchLoadedImage(PDEVICE_OBJECT pdo, const char* why);
ULONG ThunksPatchedCount(void);
ULONG ThunksDpcsRun(void);
void ThunksCreates(ULONG* count, LONG* lastStatus);

// usb.c
NTSTATUS ModemInternalControl(MODEM* modem, PIRP irp);
void ModemFailAll(MODEM* modem, NTSTATUS status, USBD_STATUS usbd);
void ModemServe(MODEM* modem);

// models.c
void ModelReset(MODEM* modem, ULONG model);
void ModelHostData(MODEM* modem, const UCHAR* data, ULONG length);
void ModelControlLines(MODEM* modem, USHORT lines);
void ModemToHost(MODEM* modem, const void* data, ULONG length);

// Completes a request with a status and no information.
static inline NTSTATUS CompleteIrp(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}
