// Device creation: one port device per USB modem interface.
#pragma once

#include "driver/driver.h"

// Prefix of the internal DOS-device link; the index follows.
#define INTERNAL_LINK_PREFIX L"\\DosDevices\\"
#define DEVICE_OBJECT_DIRECTORY L"\\Device\\"
#define PORT_NAME_STEM L"KORV_TA4720_"
#define PORT_NAME_VALUE_NAME L"PortName"

// The add-device routine of the driver extension. PASSIVE_LEVEL, called by
// the Plug and Play manager with the interface's physical device object.
// Creates the port device, attaches it on top of the stack and counts it.
// STATUS_NO_MORE_ENTRIES for a null physical device object;
// STATUS_NO_SUCH_DEVICE when the device cannot be attached (the new device
// is deleted again); otherwise the status of CreatePortDevice, with nothing
// left behind on failure.
NTSTATUS AddDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDevice);

// Chooses the COM number, creates the named port device with its internal
// DOS-device link, puts the extension into its initial state and has the
// emulated UART created. PASSIVE_LEVEL, no locks. On success *deviceObject
// is the new device (owned by the driver until its removal); on failure it
// is NULL and nothing allocated here remains (a COM number claimed from the
// database stays claimed).
NTSTATUS CreatePortDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDevice,
                          PDEVICE_OBJECT* deviceObject);

// ---------------------------------------------------------------------------
// External names (external_names.cpp). PASSIVE_LEVEL, Plug and Play context,
// no locks.

struct PortExtension;

// At the port's first start: writes "PortName" = COMn into the device's
// hardware key, makes \DosDevices\COMn -> deviceName, writes the
// "SERIALCOMM" value (named by deviceName, data COMn) and registers and
// enables a GUID_DEVINTERFACE_COMPORT interface on physicalDevice. On
// failure what this call made is undone again, except "PortName"; the
// status says what failed, and the start fails with it. The driver object
// is not used.
NTSTATUS PublishExternalNames(PortExtension* port, PDRIVER_OBJECT driverObject);

// Writes "PortName" = COM followed by `comNumber` into the device's open
// hardware key. Best-effort: nothing is written when the number does not
// fit or no pool is to be had, and a failed write is not reported.
VOID WritePortName(HANDLE hardwareKey, LONG comNumber);

// At surprise removal or removal: takes the port's deferred work down if it
// is still started, disables the interface, removes the COM link and the
// "SERIALCOMM" value and gives the COM number back. Each happens at most
// once in the device's life; "PortName" stays in the hardware key.
VOID WithdrawExternalNames(PDEVICE_OBJECT deviceObject);

// At removal, after the drain and WithdrawExternalNames: frees the emulated
// UART (waiting for fire-and-forget URBs), detaches from the stack, removes
// the internal link, frees the device's buffers and deletes the device
// object. Always STATUS_SUCCESS; the extension is gone on return.
NTSTATUS DeletePortDevice(PDEVICE_OBJECT deviceObject);
