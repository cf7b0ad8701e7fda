// Plug and Play dispatch and the admission of requests.
//
// Every dispatch routine (except flush, which counts itself, and system
// control) starts with AdmitRequest. An admitted request holds one count of
// outstandingRequests until its ReleaseRequest; stop and removal drain that
// count, so once they have set their flag and drained, no request that was
// let in before is still running. While a stop is pending, requests are
// parked in stallQueue without a count and dispatched afresh at the next
// start, or when the stop is called off; after a removal (or a failed
// restart) they are refused.
//
// Locks: stateFlagsLock guards pnpFlags and startFlags and is never held
// with another lock; stallQueue is guarded by the cancel spin lock.
#pragma once

#include "serial/serial.h"

// IRP_MJ_PNP. PASSIVE_LEVEL, serialised by the Plug and Play manager. The
// request is completed here or passed to lowerDevice; after a removal the
// device object no longer exists when this returns.
NTSTATUS DispatchPnp(PDEVICE_OBJECT deviceObject, PIRP irp);

// Counts the request and decides whether it may go on. STATUS_SUCCESS: go
// on; the request holds one count. STATUS_PENDING: parked in stallQueue
// (marked pending, cancellable); the caller returns STATUS_PENDING and
// touches it no more. Anything else (STATUS_DELETE_PENDING,
// STATUS_CANCELLED) is already stored in the request, which still holds its
// count: the caller completes it and calls ReleaseRequest. IRP_MJ_PNP
// requests are always admitted. Up to DISPATCH_LEVEL; no lock held on entry.
NTSTATUS AdmitRequest(PIRP irp, PortExtension* port);

// Gives back one count of outstandingRequests; the release that brings it to
// zero signals requestsDrained. Up to DISPATCH_LEVEL, any lock.
VOID ReleaseRequest(PortExtension* port);

// IofCallDriver(lowerDevice, irp), then ReleaseRequest; returns the lower
// driver's status. The caller has prepared the next stack location.
NTSTATUS ForwardAndRelease(PortExtension* port, PDEVICE_OBJECT lowerDevice, PIRP irp);

// Sets (set TRUE) or clears the bits of mask in *flagWord (pnpFlags or
// startFlags) under stateFlagsLock. Up to DISPATCH_LEVEL; no lock held.
VOID UpdateFlagsLocked(PortExtension* port, ULONG* flagWord, ULONG mask, BOOLEAN set);

// Dispatches every request parked in stallQueue again, oldest first, through
// the driver's own dispatch table; each passes AdmitRequest afresh.
// PASSIVE_LEVEL, no lock held (called at the end of a restart and by
// cancel-stop).
VOID ReplayStalledRequests(PortExtension* port);

// Cancel routine of a parked request: entered with the cancel spin lock
// held, releases it, completes the request STATUS_CANCELLED. Parked
// requests hold no count, so nothing is released.
VOID CancelStalledRequest(PDEVICE_OBJECT deviceObject, PIRP irp);

// Completion routine: signals the KEVENT given as context and keeps the
// request (STATUS_MORE_PROCESSING_REQUIRED) for the waiter to finish.
NTSTATUS SignalEventCompletion(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context);

// IRP_MJ_POWER: system set-power mapped to device set-power when this
// driver owns the power policy, the USB loops taken down for D1 to D3 and
// restarted after D0, wait-wake asked for at query-power when wake-up is
// wanted. Admitted like every request: held while a stop is pending,
// refused after a removal. PASSIVE_LEVEL (the device is DO_POWER_PAGABLE).
// (power.cpp)
NTSTATUS DispatchPower(PDEVICE_OBJECT deviceObject, PIRP irp);

// Cancels the wait-wake request this driver asked for, if one is
// outstanding; whichever of this routine and the wait-wake completion comes
// second completes it. Up to DISPATCH_LEVEL. (power.cpp)
VOID CancelWaitWake(PortExtension* port);

// The power-up work's turn: takes powerLock and answers whether the USB
// loops may be restarted now (the port is started, no stop or removal has
// begun, the device is in D0). FinishUsbRestart gives the turn back, in
// either case. PASSIVE_LEVEL. (power.cpp)
BOOLEAN BeginUsbRestart(PortExtension* port);
VOID FinishUsbRestart(PortExtension* port);

// A stop, surprise removal or removal calls ForbidUsbRestart before it
// takes the USB loops down itself: it waits for power-up work under way,
// and none restarts anything afterwards. A successful start calls
// PermitUsbRestart once its own loops run. PASSIVE_LEVEL. (power.cpp)
VOID ForbidUsbRestart(PortExtension* port);
VOID PermitUsbRestart(PortExtension* port);
