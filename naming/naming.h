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
// Creates the port device, counts it and attaches it on top of the stack.
// STATUS_NO_MORE_ENTRIES for a null physical device object; otherwise the
// status of CreatePortDevice, with nothing left behind on failure.
NTSTATUS AddDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDevice);

// Chooses the COM number, creates the named port device with its internal
// DOS-device link, puts the extension into its initial state and has the
// emulated UART created. PASSIVE_LEVEL, no locks. On success *deviceObject
// is the new device (owned by the driver until its removal); on failure it
// is NULL and nothing allocated here remains (a COM number claimed from the
// database stays claimed).
NTSTATUS CreatePortDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDevice,
                          PDEVICE_OBJECT* deviceObject);
