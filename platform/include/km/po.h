// The power manager's services as the driver sees them. The power types
// (SYSTEM_POWER_STATE, DEVICE_POWER_STATE, POWER_STATE, POWER_STATE_TYPE)
// and the IRP_MN_* power codes come with the I/O declarations.
#pragma once

#include "km/ntdef.h"
#include "km/io.h"

// Called when a power IRP requested with PoRequestPowerIrp has completed,
// at or below DISPATCH_LEVEL. DeviceObject is the device the request was
// made for; PowerState and MinorFunction are as requested; IoStatus is the
// final status of the IRP, which is freed after the callback returns.
typedef VOID REQUEST_POWER_COMPLETE(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction,
                                    POWER_STATE PowerState, PVOID Context,
                                    PIO_STATUS_BLOCK IoStatus);
typedef REQUEST_POWER_COMPLETE* PREQUEST_POWER_COMPLETE;

// Builds a power IRP (IRP_MN_SET_POWER or IRP_MN_QUERY_POWER for a device
// power state, or IRP_MN_WAIT_WAKE with the deepest system state to wake
// from) for the top of DeviceObject's stack and sends it. DeviceObject must
// be a physical device object. Returns STATUS_PENDING when the IRP was sent
// (the callback then runs once it completes), else an error and the callback
// never runs. When Irp is not NULL it receives the IRP before the IRP is
// sent. Callable at or below DISPATCH_LEVEL.
NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                           PREQUEST_POWER_COMPLETE CompletionFunction, PVOID Context, PIRP* Irp);

// Passes a power IRP to the next driver (IoCallDriver, with the power rules
// checked).
NTSTATUS PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// The driver holding the IRP at its current stack location is ready for the
// next power IRP; called before the IRP is passed down or completed.
VOID PoStartNextPowerIrp(PIRP Irp);

// Declares the device's new system or device power state; returns the
// previous one.
POWER_STATE PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type, POWER_STATE State);
