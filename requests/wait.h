// The wait on an event mask: IOCTL_SERIAL_SET_WAIT_MASK chooses the serial
// events the port records, IOCTL_SERIAL_WAIT_ON_MASK waits for one of them.
// Both go through maskQueue and currentMask in arrival order; an accepted
// wait moves on to currentWait and stays there, armed, until an event, a
// new mask or its cancel answers it.
//
// Whoever records an event while a wait is armed (the service routine,
// CheckTransmitterEmpty, ServeMaskQueue itself) writes the events into the
// wait's system buffer through waitResultLocation and queues WaitDoneDpc.
// The rules that make this safe:
//   - waitMask, eventHistory and waitResultLocation change only under
//     portLock (the service routine holds it while it records events; the
//     engine takes it after the cancel spin lock);
//   - while waitResultLocation is set the wait holds HOLD_BY_SERVICE, so its
//     buffer lives as long as anyone may write through the pointer; the
//     party that clears the pointer either queues WaitDoneDpc (which drops
//     the hold) or drops the hold itself (DetachWaitResult, on cancel).
#pragma once

#include "serial/serial.h"

// Start routine of maskQueue for both requests. Serves currentMask and the
// mask requests behind it in arrival order, each at once: a new mask
// answers the armed wait with an empty event mask and keeps the recorded
// events it still selects; a wait is refused (STATUS_INVALID_PARAMETER)
// with no mask set or while another wait is outstanding, answered at once
// when events are recorded already, else armed. Returns the status for the
// dispatch routine of the first request it dealt with (STATUS_PENDING for
// a wait, which completes through WaitDoneDpc). Below or at DISPATCH_LEVEL,
// no lock held.
NTSTATUS ServeMaskQueue(PortExtension* port);

// Synchronisation step of the wait: an armed, unanswered wait is answered
// with an empty event mask and given back by the service path (its
// HOLD_BY_SERVICE dropped). Caller holds the cancel spin lock; takes
// portLock.
VOID DetachWaitResult(PortExtension* port);

// Cancel routine of currentWait. Entered with the cancel spin lock held.
// An armed wait completes STATUS_CANCELLED; one already answered completes
// with its events through WaitDoneDpc.
VOID WaitCancelRoutine(PDEVICE_OBJECT deviceObject, PIRP irp);

// Routine of WaitDoneDpc (context the PortExtension): completes the
// answered wait with STATUS_SUCCESS. DISPATCH_LEVEL.
VOID WaitDoneDpcRoutine(PKDPC dpc, PVOID deferredContext, PVOID systemArgument1,
                        PVOID systemArgument2);
