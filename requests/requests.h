// The request engine's common machinery: queues with a current request
// each, the hold-bit completion protocol, cancellation, and counted
// deferred work.
//
// A current request is held by every party that may still finish it: the
// interrupt-service path, its cancel routine, its total timer, its interval
// timer. Each holds one bit of the request's hold word. Whoever drops the
// last bit (DropCurrentReference) completes it, with that party's status;
// earlier drops store nothing in the request.
//
// Every queued DPC and every armed timer of the serial core adds one to
// pendingDpcCount (bias 1); every DPC routine ends with CountedDpcDone.
// Close drains the count with DrainCountedDpcs.
//
// Locks: the cancel spin lock guards the queues, the current slots, the hold
// words, cancel routines, stallQueue and charsQueuedToWrite. A path that
// needs portLock too takes the cancel spin lock first.
#pragma once

#include "serial/serial.h"

// ---------------------------------------------------------------------------
// Hold bits of a current request.

#define HOLD_BY_SERVICE 0x01         // handed to the interrupt-service path
#define HOLD_BY_CANCEL 0x02          // a cancel routine is installed
#define HOLD_BY_TOTAL_TIMER 0x04     // its total time-out timer is armed
#define HOLD_BY_INTERVAL_TIMER 0x08  // the read interval timer is armed
#define HOLD_BY_PREEMPTION 0x10      // the write engine is ending the XOFF counter

// The hold word lives in the request's current stack location, in the
// fourth parameter slot; only its low 32 bits are used. Cancel spin lock.
inline ULONG* HoldBitsOf(PIRP irp) {
  return (ULONG*)&IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument4;
}

// Clears the whole slot (pointer width); start routines do this before they
// set bits.
inline VOID ResetHoldBits(PIRP irp) {
  IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument4 = NULL;
}

// ---------------------------------------------------------------------------
// Routine types.

// Serves the queue's current request (and those after it while each one
// finishes at once). Returns the status for the dispatch routine of the
// request it dealt with first. Runs below DISPATCH_LEVEL from a dispatch
// routine or at DISPATCH_LEVEL from a DPC or cancel routine.
typedef NTSTATUS SERIAL_START_ROUTINE(PortExtension* port);
typedef SERIAL_START_ROUTINE* PSERIAL_START_ROUTINE;

// Takes the request back from the service path; runs under the cancel spin
// lock and takes portLock itself where it needs it.
typedef VOID SERIAL_SYNC_STEP(PortExtension* port);
typedef SERIAL_SYNC_STEP* PSERIAL_SYNC_STEP;

// Moves the next queued request into the current slot (AdvanceQueue or an
// engine's own variant).
typedef VOID SERIAL_ADVANCE_ROUTINE(PIRP* currentSlot, PLIST_ENTRY queue, PIRP* newCurrent,
                                    BOOLEAN completeCurrent, PortExtension* port);
typedef SERIAL_ADVANCE_ROUTINE* PSERIAL_ADVANCE_ROUTINE;

// ---------------------------------------------------------------------------
// Requests.

// Error abort: while ControlHandShake has SERIAL_ERROR_ABORT and commErrors
// is not 0, every request but IOCTL_SERIAL_GET_COMMSTATUS (device control) is
// completed with STATUS_CANCELLED, Information 0, and released; the result
// is then STATUS_CANCELLED. Otherwise STATUS_SUCCESS and the request is
// untouched. PASSIVE_LEVEL, from a dispatch routine after admission.
NTSTATUS RefuseIfErrorAbort(PDEVICE_OBJECT deviceObject, PIRP irp);

// The opening steps of a dispatch routine of the serial core: admission,
// then RefuseIfErrorAbort. TRUE: the request holds its count and may go on.
// FALSE: *status is what the dispatch routine returns, and the request is
// no longer the caller's (parked, or completed and released). PASSIVE_LEVEL.
BOOLEAN AdmitAndCheckErrorAbort(PDEVICE_OBJECT deviceObject, PIRP irp, NTSTATUS* status);

// Completes an admitted request with `status` (Information 0 when it is an
// error), IO_NO_INCREMENT, and gives back its count. Returns `status`.
NTSTATUS CompleteAdmittedRequest(PortExtension* port, PIRP irp, NTSTATUS status);

// Starts an admitted request when its queue is idle (the start routine's
// result is returned), or queues it (STATUS_PENDING, cancellable through
// CancelWaitingRequest). A request already cancelled that cannot start at
// once is completed STATUS_CANCELLED and released; once a removal has closed
// the queues (CloseRequestQueues) every request is completed
// STATUS_DELETE_PENDING and released instead. Counts writes, immediate
// characters and XOFF counters in charsQueuedToWrite. Below DISPATCH_LEVEL,
// no lock held.
NTSTATUS EnqueueOrStart(PortExtension* port, PIRP irp, PLIST_ENTRY queue, PIRP* currentSlot,
                        PSERIAL_START_ROUTINE start);

// Cancel routine of a queued request (entered with the cancel spin lock held,
// released here). Completes it STATUS_CANCELLED and releases it.
VOID CancelWaitingRequest(PDEVICE_OBJECT deviceObject, PIRP irp);

// Puts the oldest queued request (or none) into the current slot and returns
// it in *newCurrent; with completeCurrent, completes the old current request
// with the status its caller stored, and releases it. AdvanceQueue takes the
// cancel spin lock itself; AdvanceQueueLocked is entered with it held (taken
// at *cancelIrql) and releases it. Neither looks at the new request.
VOID AdvanceQueue(PIRP* currentSlot, PLIST_ENTRY queue, PIRP* newCurrent,
                  BOOLEAN completeCurrent, PortExtension* port);
VOID AdvanceQueueLocked(PIRP* currentSlot, PLIST_ENTRY queue, PIRP* newCurrent,
                        BOOLEAN completeCurrent, PortExtension* port, KIRQL cancelIrql);

// Drops holdBit of the request in *currentSlot. Entered with the cancel spin
// lock held (taken at cancelIrql); always releases it. Before it looks at the
// hold word it runs syncStep (when given), takes the cancel routine away and
// cancels the given timers that are still armed, dropping their bits (all
// but the timer whose own bit holdBit is: the caller is that timer's DPC,
// and the timer has fired). The
// call that leaves the word at zero finishes the request with `status`
// (Information 0 when cancelled): through `advance` and then `start` for the
// next request when an advance routine is given, else by emptying the slot,
// completing the request and releasing it. queue, timers, start and advance
// may be null.
VOID DropCurrentReference(PortExtension* port, PSERIAL_SYNC_STEP syncStep, KIRQL cancelIrql,
                          NTSTATUS status, PIRP* currentSlot, PLIST_ENTRY queue,
                          PKTIMER intervalTimer, PKTIMER totalTimer, PSERIAL_START_ROUTINE start,
                          PSERIAL_ADVANCE_ROUTINE advance, ULONG holdBit);

// Cancels the queued requests newest first, each through its cancel routine,
// then the current one: through its cancel routine when it has one, else by
// setting its Cancel flag for its engine to see. With abortWriteInPlace (the
// purge's use, on currentWrite only) the current write stays current and the
// transmit path is told to discard instead. Below or at DISPATCH_LEVEL, no
// lock held.
VOID CancelQueueAndCurrent(PDEVICE_OBJECT deviceObject, PLIST_ENTRY queue, PIRP* currentSlot,
                           BOOLEAN abortWriteInPlace);

// The start of a surprise removal or a removal: from here on no request is
// queued, parked in stallQueue or started in a slot of its own; each is
// refused with STATUS_DELETE_PENDING instead (EnqueueOrStart, AdmitRequest,
// the immediate character). A request admitted just before the removal set
// its flag may reach its queue only after the removal cancelled everything;
// queued then, nothing would ever complete it, and the removal's drain would
// wait for it for good. Set under the cancel spin lock, which every queue
// insertion holds while it reads it, so an insertion either comes before the
// removal's cancel (and is cancelled by it) or sees the flag. For good: the
// device never starts again. Below or at DISPATCH_LEVEL, no lock held.
VOID CloseRequestQueues(PortExtension* port);

// Cancels every queued and current request of the write, read, purge and
// mask queues, the outstanding wait, the immediate character, the counting
// XOFF counter, and the requests held in stallQueue.
VOID CancelAllRequests(PDEVICE_OBJECT deviceObject);

// Gives back one admission count (outstandingRequests); signals
// requestsDrained when it falls to zero. Any IRQL up to DISPATCH_LEVEL.
VOID ReleaseRequest(PortExtension* port);

// ---------------------------------------------------------------------------
// Counted deferred work. Any IRQL up to DISPATCH_LEVEL unless noted.

// Queues `dpc` (one of the port's DPCs) counted. Returns whether it was
// inserted; a DPC that was already queued is not counted twice.
BOOLEAN QueueCountedDpc(PKDPC dpc, PortExtension* port);

// Arms one of the port's six timers, counted, with the DPC that belongs to
// it (ReadTotalTimer -> ReadTotalTimeoutDpc, ReadIntervalTimer ->
// ReadIntervalTimeoutDpc, WriteTotalTimer -> WriteTotalTimeoutDpc,
// ImmediateTotalTimer -> ImmediateTimeoutDpc, XoffCounterTimer ->
// XoffCounterTimeoutDpc, RtsDropTimer -> RtsDropDpc). dueTime is relative
// (negative), in 100-ns units. A timer that was still armed is moved and
// keeps its one count; the result says whether it was.
BOOLEAN ArmCountedTimer(PortExtension* port, PKTIMER timer, LONGLONG dueTime);

// The DPC that ArmCountedTimer gives `timer`; null for a timer that is not
// one of the port's six.
PKDPC TimerDpcOf(PortExtension* port, PKTIMER timer);

// Cancels a counted timer; TRUE when it was still armed (its count is given
// back), FALSE when it had expired or was never armed.
BOOLEAN CancelCountedTimer(PKTIMER timer, PortExtension* port);

// The last step of every counted DPC routine: gives back its count and sets
// pendingDpcDrainEvent when the count reaches zero.
VOID CountedDpcDone(PortExtension* port);

// Close's drain: drops the bias, waits (no time-out) until every counted DPC
// and timer is done, and restores the bias. PASSIVE_LEVEL.
VOID DrainCountedDpcs(PortExtension* port);
