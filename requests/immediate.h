// Two single-character services beside the write engine.
//
// The immediate character (IOCTL_SERIAL_IMMEDIATE_CHAR) goes out ahead of
// any write data, also while a received XOFF holds the writes (the
// character is often the XON that ends the other side's hold). At most one
// exists; it lives in currentImmediate, never in a queue, and counts 1 in
// charsQueuedToWrite until it finishes. The transmit path takes it when
// immediatePending is set and queues ImmediateDoneDpc; a time-out of one
// character's write time or a cancel withdraws it while it still waits.
//
// The XOFF counter (IOCTL_SERIAL_XOFF_COUNTER) sends its XOFF character
// through the write queue like a one-byte write; once that is given to the
// transmit register, AdvanceWriteQueue turns the request into
// currentXoffCounter (StartXoffCounting), which counts received characters
// in xoffCounterRemaining (portLock). It ends when `Counter` characters
// came (STATUS_SUCCESS), when its `Timeout` passed
// (STATUS_SERIAL_COUNTER_TIMEOUT), when another write-queue request starts
// (STATUS_SERIAL_MORE_WRITES), or by cancel; always with Information 0.
//
// Every completion path is one DropCurrentReference call with its own hold
// bit, so each request completes exactly once.
#pragma once

#include "serial/serial.h"

// ---------------------------------------------------------------------------
// Immediate character.

// Starts the request the dispatcher has just put into currentImmediate
// (having added its 1 to charsQueuedToWrite under the cancel spin lock):
// marks it pending, arms its time-out of one character's write time when
// the write time-outs ask for one, and hands the character to the transmit
// path. A request cancelled before that completes STATUS_CANCELLED here.
// The dispatch routine returns STATUS_PENDING either way. PASSIVE_LEVEL, no
// lock held.
VOID StartImmediateChar(PortExtension* port);

// Synchronisation step: withdraws the character if the transmit path has
// not taken it yet (its HOLD_BY_SERVICE dropped). Caller holds the cancel
// spin lock.
VOID StopImmediateSend(PortExtension* port);

// Advance routine of currentImmediate: gives back its 1 of
// charsQueuedToWrite, empties the slot, reports SERIAL_EV_TXEMPTY when
// nothing else is left to send, and completes the request with the status
// DropCurrentReference stored. Never returns a new request. No lock held.
VOID FinishImmediate(PIRP* currentSlot, PLIST_ENTRY queue, PIRP* newCurrent,
                     BOOLEAN completeCurrent, PortExtension* port);

// Cancel routine of currentImmediate. Entered with the cancel spin lock held.
VOID ImmediateCancelRoutine(PDEVICE_OBJECT deviceObject, PIRP irp);

// Routines of ImmediateDoneDpc and ImmediateTimeoutDpc (context the
// PortExtension). DISPATCH_LEVEL.
VOID ImmediateDoneDpcRoutine(PKDPC dpc, PVOID deferredContext, PVOID systemArgument1,
                             PVOID systemArgument2);
VOID ImmediateTimeoutDpcRoutine(PKDPC dpc, PVOID deferredContext, PVOID systemArgument1,
                                PVOID systemArgument2);

// ---------------------------------------------------------------------------
// XOFF counter.

// Turns the XOFF-counter request whose XOFF character was given to the
// transmit register into currentXoffCounter: cancel routine, count, and
// time-out when `Timeout` is not 0. FALSE when it does not count (it was
// cancelled meanwhile, or the counter before it has not left the slot
// yet): its final status is then stored and the caller completes it.
// Caller holds the cancel spin lock; takes portLock.
BOOLEAN StartXoffCounting(PortExtension* port, PIRP irp);

// Synchronisation step: ends the counting (its HOLD_BY_SERVICE dropped)
// unless the count has just run out, in which case XoffCounterDoneDpc
// drops the hold. Caller holds the cancel spin lock; takes portLock.
VOID StopXoffCounting(PortExtension* port);

// Cancel routine of currentXoffCounter. Entered with the cancel spin lock
// held.
VOID XoffCounterCancelRoutine(PDEVICE_OBJECT deviceObject, PIRP irp);

// Routines of XoffCounterDoneDpc and XoffCounterTimeoutDpc (context the
// PortExtension). DISPATCH_LEVEL.
VOID XoffCounterDoneDpcRoutine(PKDPC dpc, PVOID deferredContext, PVOID systemArgument1,
                               PVOID systemArgument2);
VOID XoffCounterTimeoutDpcRoutine(PKDPC dpc, PVOID deferredContext, PVOID systemArgument1,
                                  PVOID systemArgument2);
