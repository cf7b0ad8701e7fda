// The immediate character and the XOFF counter: the start of the immediate
// character, the counting state of the XOFF counter, and the completion
// paths of both.
#include "requests/immediate.h"

#include "driver/driver.h"
#include "requests/requests.h"
#include "requests/rw.h"
#include "serial/isr.h"
#include "serial/port_state.h"

// ---------------------------------------------------------------------------
// Immediate character.

VOID StartImmediateChar(PortExtension* port) {
  DRIVER_ASSERT(KeGetCurrentIrql() < DISPATCH_LEVEL);
  PIRP irp = port->currentImmediate;
  irp->IoStatus.Status = STATUS_PENDING;
  IoMarkIrpPending(irp);

  // One character's worth of the write time-outs.
  KIRQL irql = AcquirePortLock(port);
  const ULONG wtm = port->timeouts.WriteTotalTimeoutMultiplier;
  const ULONG wtc = port->timeouts.WriteTotalTimeoutConstant;
  ReleasePortLock(port, irql);
  const BOOLEAN useTotalTimer = wtm != 0 || wtc != 0;
  const LONGLONG totalDue = -(LONGLONG)(((ULONGLONG)wtm + (ULONGLONG)wtc) * (ULONGLONG)MS_TO_100NS);

  ResetHoldBits(irp);
  KIRQL cancelIrql;
  IoAcquireCancelSpinLock(&cancelIrql);
  if (irp->Cancel) {
    port->currentImmediate = NULL;
    port->charsQueuedToWrite -= 1;
    IoReleaseCancelSpinLock(cancelIrql);
    irp->IoStatus.Information = 0;
    irp->IoStatus.Status = STATUS_CANCELLED;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    ReleaseRequest(port);
    return;
  }
  IoSetCancelRoutine(irp, ImmediateCancelRoutine);
  *HoldBitsOf(irp) |= HOLD_BY_CANCEL;
  if (useTotalTimer) {
    *HoldBitsOf(irp) |= HOLD_BY_TOTAL_TIMER;
    ArmCountedTimer(port, &port->ImmediateTotalTimer, totalDue);
  }
  *HoldBitsOf(irp) |= HOLD_BY_SERVICE;

  irql = AcquirePortLock(port);
  port->immediateChar = *(PUCHAR)irp->AssociatedIrp.SystemBuffer;
  (void)ExchangeFlowFlag(&port->immediatePending, 1);  // published after the character
  ReleasePortLock(port, irql);

  // Started always, not only when idle: while a received XOFF alone holds
  // the current write, no transmit-empty cause would come by itself, and
  // the character (often the XON that ends the other side's hold) would
  // wait for good. An extra cause costs one pass of the transmit path,
  // which sends the character ahead of the write's remaining bytes.
  KickTransmitter(port);
  IoReleaseCancelSpinLock(cancelIrql);
}

VOID StopImmediateSend(PortExtension* port) {
  // The transmit path takes the character with the same exchange, so
  // exactly one of the two owns it.
  if (ExchangeFlowFlag(&port->immediatePending, 0)) {
    *HoldBitsOf(port->currentImmediate) &= ~(ULONG)HOLD_BY_SERVICE;
  }
}

VOID FinishImmediate(PIRP* currentSlot, PLIST_ENTRY queue, PIRP* newCurrent,
                     BOOLEAN completeCurrent, PortExtension* port) {
  UNREFERENCED_PARAMETER(queue);
  UNREFERENCED_PARAMETER(completeCurrent);
  KIRQL cancelIrql;
  IoAcquireCancelSpinLock(&cancelIrql);
  PIRP irp = *currentSlot;
  port->charsQueuedToWrite -= 1;
  *currentSlot = NULL;
  *newCurrent = NULL;
  CheckTransmitterEmpty(port);
  IoReleaseCancelSpinLock(cancelIrql);
  IoCompleteRequest(irp, IO_SERIAL_INCREMENT);
  ReleaseRequest(port);
}

// Drops `holdBit` of currentImmediate; entered with the cancel spin lock
// held (taken at cancelIrql), which this releases.
static VOID DropImmediate(PortExtension* port, PSERIAL_SYNC_STEP syncStep, KIRQL cancelIrql,
                          NTSTATUS status, ULONG holdBit) {
  // Each holder drops its own bit once, and the last one empties the slot:
  // a holder finds its request there.
  DRIVER_ASSERT(port->currentImmediate != NULL);
  if (port->currentImmediate == NULL) {
    IoReleaseCancelSpinLock(cancelIrql);
    return;
  }
  DropCurrentReference(port, syncStep, cancelIrql, status, &port->currentImmediate, NULL, NULL,
                       &port->ImmediateTotalTimer, NULL, FinishImmediate, holdBit);
}

VOID ImmediateCancelRoutine(PDEVICE_OBJECT deviceObject, PIRP irp) {
  PortExtension* port = (PortExtension*)deviceObject->DeviceExtension;
  DropImmediate(port, StopImmediateSend, irp->CancelIrql, STATUS_CANCELLED, HOLD_BY_CANCEL);
}

VOID ImmediateDoneDpcRoutine(PKDPC dpc, PVOID deferredContext, PVOID systemArgument1,
                             PVOID systemArgument2) {
  UNREFERENCED_PARAMETER(dpc);
  UNREFERENCED_PARAMETER(systemArgument1);
  UNREFERENCED_PARAMETER(systemArgument2);
  PortExtension* port = (PortExtension*)deferredContext;
  KIRQL cancelIrql;
  IoAcquireCancelSpinLock(&cancelIrql);
  DropImmediate(port, NULL, cancelIrql, STATUS_SUCCESS, HOLD_BY_SERVICE);
  CountedDpcDone(port);
}

VOID ImmediateTimeoutDpcRoutine(PKDPC dpc, PVOID deferredContext, PVOID systemArgument1,
                                PVOID systemArgument2) {
  UNREFERENCED_PARAMETER(dpc);
  UNREFERENCED_PARAMETER(systemArgument1);
  UNREFERENCED_PARAMETER(systemArgument2);
  PortExtension* port = (PortExtension*)deferredContext;
  KIRQL cancelIrql;
  IoAcquireCancelSpinLock(&cancelIrql);
  DropImmediate(port, StopImmediateSend, cancelIrql, STATUS_TIMEOUT, HOLD_BY_TOTAL_TIMER);
  CountedDpcDone(port);
}

// ---------------------------------------------------------------------------
// XOFF counter.

BOOLEAN StartXoffCounting(PortExtension* port, PIRP irp) {
  // Every way out of counting reports Information 0; the write phase left
  // the one byte it sent there.
  irp->IoStatus.Information = 0;
  if (irp->Cancel) {
    irp->IoStatus.Status = STATUS_CANCELLED;
    return FALSE;
  }
  if (port->currentXoffCounter != NULL) {
    // The counter this request preempted is still finishing: its time-out
    // fired as the preemption came and its DPC has not run yet. The slot
    // is not free, and this request ends as the preempted one would.
    irp->IoStatus.Status = STATUS_SERIAL_MORE_WRITES;
    return FALSE;
  }
  const SERIAL_XOFF_COUNTER* request = (const SERIAL_XOFF_COUNTER*)irp->AssociatedIrp.SystemBuffer;
  const ULONG timeout = request->Timeout;

  ResetHoldBits(irp);
  IoSetCancelRoutine(irp, XoffCounterCancelRoutine);
  *HoldBitsOf(irp) |= HOLD_BY_CANCEL;
  port->currentXoffCounter = irp;
  KIRQL irql = AcquirePortLock(port);
  port->xoffCounterRemaining = request->Counter;
  ReleasePortLock(port, irql);
  *HoldBitsOf(irp) |= HOLD_BY_SERVICE;
  if (timeout != 0) {
    *HoldBitsOf(irp) |= HOLD_BY_TOTAL_TIMER;
    ArmCountedTimer(port, &port->XoffCounterTimer, -(LONGLONG)timeout * MS_TO_100NS);
  }
  return TRUE;
}

VOID StopXoffCounting(PortExtension* port) {
  KIRQL irql = AcquirePortLock(port);
  if (port->xoffCounterRemaining != 0) {
    port->xoffCounterRemaining = 0;
    *HoldBitsOf(port->currentXoffCounter) &= ~(ULONG)HOLD_BY_SERVICE;
  }
  ReleasePortLock(port, irql);
}

// Drops `holdBit` of currentXoffCounter; entered with the cancel spin lock
// held (taken at cancelIrql), which this releases. Without an advance
// routine DropCurrentReference empties the slot and completes the request.
static VOID DropXoffCounter(PortExtension* port, PSERIAL_SYNC_STEP syncStep, KIRQL cancelIrql,
                            NTSTATUS status, ULONG holdBit) {
  DRIVER_ASSERT(port->currentXoffCounter != NULL);
  if (port->currentXoffCounter == NULL) {
    IoReleaseCancelSpinLock(cancelIrql);
    return;
  }
  DropCurrentReference(port, syncStep, cancelIrql, status, &port->currentXoffCounter, NULL, NULL,
                       &port->XoffCounterTimer, NULL, NULL, holdBit);
}

VOID XoffCounterCancelRoutine(PDEVICE_OBJECT deviceObject, PIRP irp) {
  PortExtension* port = (PortExtension*)deviceObject->DeviceExtension;
  DropXoffCounter(port, StopXoffCounting, irp->CancelIrql, STATUS_CANCELLED, HOLD_BY_CANCEL);
}

VOID XoffCounterDoneDpcRoutine(PKDPC dpc, PVOID deferredContext, PVOID systemArgument1,
                               PVOID systemArgument2) {
  UNREFERENCED_PARAMETER(dpc);
  UNREFERENCED_PARAMETER(systemArgument1);
  UNREFERENCED_PARAMETER(systemArgument2);
  PortExtension* port = (PortExtension*)deferredContext;
  KIRQL cancelIrql;
  IoAcquireCancelSpinLock(&cancelIrql);
  DropXoffCounter(port, NULL, cancelIrql, STATUS_SUCCESS, HOLD_BY_SERVICE);
  CountedDpcDone(port);
}

VOID XoffCounterTimeoutDpcRoutine(PKDPC dpc, PVOID deferredContext, PVOID systemArgument1,
                                  PVOID systemArgument2) {
  UNREFERENCED_PARAMETER(dpc);
  UNREFERENCED_PARAMETER(systemArgument1);
  UNREFERENCED_PARAMETER(systemArgument2);
  PortExtension* port = (PortExtension*)deferredContext;
  KIRQL cancelIrql;
  IoAcquireCancelSpinLock(&cancelIrql);
  DropXoffCounter(port, StopXoffCounting, cancelIrql, STATUS_SERIAL_COUNTER_TIMEOUT,
                  HOLD_BY_TOTAL_TIMER);
  CountedDpcDone(port);
}
