// The read and write engines: IRP_MJ_READ, IRP_MJ_WRITE and
// IRP_MJ_FLUSH_BUFFERS, the read-buffer enlargement, and the time-outs and
// completion paths of the current read and the current write.
//
// A read takes what the read buffer holds; when that is not enough it is
// handed to the receive path of the service routine, which fills its own
// buffer directly, and whichever of the receive path, the total timer, the
// interval timer, cancellation or an error abort comes first finishes it.
// A write is handed to the transmit path, which feeds its bytes to the
// emulated transmit register and queues WriteDoneDpc once all are taken.
// Every finishing party is one DropCurrentReference call with its own hold
// bit, so each request completes exactly once.
#pragma once

#include "serial/serial.h"

// Marks left in readMark by the party that is about to finish the current
// read, so that an interval check already queued finishes it the same way.
#define READ_MARK_CANCELLED (-1)
#define READ_MARK_TOTAL_TIMEOUT (-2)
#define READ_MARK_COMPLETED (-3)

// Milliseconds to relative due times (100-ns units, negative).
#define MS_TO_100NS 10000LL

// The longest total time-out, in 100-ns units (about 14,600 years). A total
// of length × multiplier + constant milliseconds can reach 2^64 × 10,000;
// beyond this it is clamped, since negating a product past 2^63 would turn
// the relative due time into an absolute one long past, and the request
// would time out at once. Kept well below 2^63, so that adding the current
// time to it cannot overflow either.
#define MAX_TOTAL_TIMEOUT_100NS 0x3FFFFFFFFFFFFFFFLL

// The relative due time (negative, 100-ns units) of a total time-out of
// `ms` milliseconds, clamped to MAX_TOTAL_TIMEOUT_100NS.
inline LONGLONG TotalTimeoutDue(ULONGLONG ms) {
  if (ms > (ULONGLONG)(MAX_TOTAL_TIMEOUT_100NS / MS_TO_100NS)) {
    return -MAX_TOTAL_TIMEOUT_100NS;
  }
  return -(LONGLONG)(ms * (ULONGLONG)MS_TO_100NS);
}

// ---------------------------------------------------------------------------
// Read engine (read.cpp).

// IRP_MJ_READ. PASSIVE_LEVEL, caller's thread. Returns the status of the
// request's start, STATUS_PENDING when it waits.
NTSTATUS DispatchRead(PDEVICE_OBJECT deviceObject, PIRP irp);

// Start routine of readQueue: serves currentRead and the requests behind it
// until one must wait or the queue is empty. Returns the status of the first
// request it dealt with (STATUS_PENDING when that one waits). Below or at
// DISPATCH_LEVEL; neither the cancel spin lock nor portLock held.
NTSTATUS ServeReadQueue(PortExtension* port);

// Moves up to readRemaining buffered characters into currentRead, oldest
// first; returns the count. readBufferCount is left to the caller. Caller
// holds portLock.
ULONG CopyBufferedChars(PortExtension* port);

// Moves every buffered character, oldest first, to the start of newBuffer;
// returns the count. Caller holds portLock.
ULONG DrainReadBufferTo(PortExtension* port, PUCHAR newBuffer);

// Lets the receive path fill currentRead directly from where `copied`
// characters already stand; installs the cancel routine and the service and
// cancel holds. Caller holds the cancel spin lock and portLock.
VOID HandReadToReceivePath(PortExtension* port, ULONG copied);

// Synchronisation step of the read engine: takes currentRead back from the
// receive path (if it still fills it) and returns the receive side to the
// read buffer. Caller holds the cancel spin lock; takes portLock.
VOID TakeReadFromReceivePath(PortExtension* port);

// Cancel routine of the current read. Entered with the cancel spin lock held.
VOID ReadCancelRoutine(PDEVICE_OBJECT deviceObject, PIRP irp);

// DPC routines (context the PortExtension). DISPATCH_LEVEL.
VOID ReadDoneDpcRoutine(PKDPC dpc, PVOID deferredContext, PVOID systemArgument1,
                        PVOID systemArgument2);
VOID ReadTotalTimeoutDpcRoutine(PKDPC dpc, PVOID deferredContext, PVOID systemArgument1,
                                PVOID systemArgument2);
VOID ReadIntervalTimeoutDpcRoutine(PKDPC dpc, PVOID deferredContext, PVOID systemArgument1,
                                   PVOID systemArgument2);
VOID LineErrorDpcRoutine(PKDPC dpc, PVOID deferredContext, PVOID systemArgument1,
                         PVOID systemArgument2);

// ---------------------------------------------------------------------------
// Write engine (write.cpp).

// IRP_MJ_WRITE and IRP_MJ_FLUSH_BUFFERS. PASSIVE_LEVEL, caller's thread.
NTSTATUS DispatchWrite(PDEVICE_OBJECT deviceObject, PIRP irp);
NTSTATUS DispatchFlush(PDEVICE_OBJECT deviceObject, PIRP irp);

// Start routine of writeQueue (writes and XOFF-counter requests): hands
// currentWrite to the transmit path, or finishes it at once when it was
// cancelled. Returns the status of the first request it dealt with. Below or
// at DISPATCH_LEVEL, no lock held.
NTSTATUS ServeWriteQueue(PortExtension* port);

// Start routine of a flush that found the write queue idle: completes it.
NTSTATUS ServeFlush(PortExtension* port);

// Advance routine of writeQueue: gives back the finished request's share of
// charsQueuedToWrite, advances, completes flushes that come to the head,
// and reports SERIAL_EV_TXEMPTY once the queue runs dry. No lock held.
VOID AdvanceWriteQueue(PIRP* currentSlot, PLIST_ENTRY queue, PIRP* newCurrent,
                       BOOLEAN completeCurrent, PortExtension* port);

// Gives currentWrite's bytes to the transmit path and starts the
// transmitter. Caller holds the cancel spin lock; takes portLock.
VOID HandWriteToTransmitPath(PortExtension* port);

// Synchronisation step of the write engine: takes currentWrite back from
// the transmit path. Caller holds the cancel spin lock; takes portLock.
VOID TakeWriteFromTransmitPath(PortExtension* port);

// A transmit purge's end of the write it aborts in place (txDiscard set):
// the transmit path gives it no more bytes, and its done DPC completes it
// cancelled, whether or not the transmit path could run (a write held by
// flow control, a modem that refuses data). Does nothing when the write is
// not with the transmit path or has given its last bytes. TRUE while a
// write is being aborted so. Below or at DISPATCH_LEVEL, no lock held.
BOOLEAN EndDiscardedWrite(PortExtension* port);

// Reports SERIAL_EV_TXEMPTY when everything queued for sending is gone and
// something was sent since the wait was armed. Caller holds the cancel spin
// lock.
VOID CheckTransmitterEmpty(PortExtension* port);

// Cancel routine of the current write. Entered with the cancel spin lock held.
VOID WriteCancelRoutine(PDEVICE_OBJECT deviceObject, PIRP irp);

// DPC routines (context the PortExtension). DISPATCH_LEVEL.
VOID WriteDoneDpcRoutine(PKDPC dpc, PVOID deferredContext, PVOID systemArgument1,
                         PVOID systemArgument2);
VOID WriteTotalTimeoutDpcRoutine(PKDPC dpc, PVOID deferredContext, PVOID systemArgument1,
                                 PVOID systemArgument2);
