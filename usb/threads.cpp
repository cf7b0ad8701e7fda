// The service and transmit threads of an open port, the transmit pacing
// timer, the stop of the port's USB data paths, and the work item that
// restarts USB traffic after the device returns to full power.
//
// Both threads wait on synchronization events, so a signal that arrives
// while a thread is busy stays set and makes its next wait return at once;
// several signals before a wait count as one. ServiceThread is the only
// caller of ServiceUartInterrupt, so that routine never runs twice at once
// for one port. TransmitThread is the only consumer of txRing.
#include "usb/usb_io.h"

#include "driver/driver.h"
#include "pnp/admission.h"
#include "serial/isr.h"
#include "serial/port_state.h"
#include "usb/notification.h"

// ---------------------------------------------------------------------------
// Helpers.

static VOID ArmTxTimer(VirtualUart* uart) {
  LARGE_INTEGER due;
  due.QuadPart = PACING_DELAY_100NS;
  KeSetTimer(&uart->txTimer, due, &uart->txTimerDpc);
}

// The Windows headers find the current thread through an inline read of the
// GS segment that GCC's bounds check takes for an access to a zero-length
// array; the read is the one the kernel documents.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
static __attribute__((noinline)) VOID RaiseToUsbThreadPriority() {
  KeSetPriorityThread(KeGetCurrentThread(), USB_THREAD_PRIORITY);
}
#pragma GCC diagnostic pop

// Waits for the first of two events; WaitAny reports the lower index when
// both are signalled, so `first` wins a tie.
static NTSTATUS WaitForEither(PKEVENT first, PKEVENT second) {
  PVOID objects[2] = {first, second};
  return KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, NULL, NULL);
}

// Takes up to one chunk from txRing under portLock. *remainder receives the
// bytes still held, *lowMark the fill below which CTS comes back.
static ULONG TakeTransmitChunk(PortExtension* port, PUCHAR chunk, ULONG* remainder,
                               ULONG* lowMark) {
  VirtualUart* uart = port->virtualUart;
  KIRQL irql = AcquirePortLock(port);
  ULONG taken = ByteRingGet(port, &uart->txRing, chunk, TX_CHUNK_SIZE);
  *remainder = uart->txRing.count;
  *lowMark = uart->txRing.size * TX_LOW_PERCENT / 100;
  ReleasePortLock(port, irql);
  return taken;
}

// After a chunk left the ring: bring CTS back when the ring has drained
// below the low mark, or, with CTS up, have the interrupt-service routine
// feed the transmit register again if data waits and nothing holds it.
static VOID SignalTransmitRoom(PortExtension* port, ULONG remainder, ULONG lowMark) {
  VirtualUart* uart = port->virtualUart;
  if (remainder >= lowMark) {
    return;
  }
  if ((UartReadBits(&uart->modemStatus) & MSR_CTS) == 0) {
    UartSetBits(&uart->modemStatus, MSR_CTS | MSR_DELTA_CTS);
    RaiseUartInterrupt(uart, PENDING_MODEM_STATUS);
    return;
  }
  BOOLEAN dataWaits = port->immediatePending || port->writeRemaining != 0;
  // The immediate character may go while a received XOFF alone holds.
  ULONG holds = port->txHoldReasons;
  BOOLEAN mayGo = holds == 0 || (holds == TX_HOLD_XOFF && port->immediatePending);
  if (mayGo && dataWaits && port->holdingRegisterEmpty) {
    RaiseUartInterrupt(uart, PENDING_TX_EMPTY);
  }
}

// Sends one chunk as a bulk OUT transfer and waits for it. The transfer's
// status is not looked at: a failed or aborted transfer loses its bytes, as
// a broken wire would, and a chunk whose URB cannot be built is dropped.
static VOID SendTransmitChunk(PortExtension* port, PUCHAR chunk, ULONG length) {
  VirtualUart* uart = port->virtualUart;
  PURB urb = BuildTransferUrb(uart, chunk, TRANSFER_BULK_OUT, length);
  if (urb == NULL) {
    return;
  }
  uart->txBusy = 1;
  (void)SubmitUrbAndWait(port, urb);
  uart->txBusy = 0;
  ExFreePool(urb);
}

// ---------------------------------------------------------------------------
// Threads.

// ServiceThread: PASSIVE_LEVEL system thread, context the PortExtension.
// Runs the emulated interrupt-service routine each time the emulated
// interrupt line is raised, until serviceStopEvent.
VOID ServiceThread(PVOID startContext) {
  PortExtension* port = (PortExtension*)startContext;
  VirtualUart* uart = port->virtualUart;

  RaiseToUsbThreadPriority();
  KeSetEvent(&uart->serviceStartedEvent, 1, FALSE);

  for (;;) {
    NTSTATUS wait = WaitForEither(&uart->uartInterruptEvent, &uart->serviceStopEvent);
    if (wait == STATUS_WAIT_0) {
      (void)ServiceUartInterrupt(NULL, port);
    } else if (wait == STATUS_WAIT_0 + 1) {
      KeSetEvent(&uart->serviceStoppedEvent, 1, FALSE);
      PsTerminateSystemThread(STATUS_SUCCESS);
      return;
    }
  }
}

// TransmitThread: PASSIVE_LEVEL system thread, context the PortExtension.
// Sends txRing in chunks until txStopEvent. With the ring at or above the
// low mark the next chunk follows at once; below it the thread wakes every
// 3 ms, so an open port never waits longer than that to send what arrived.
//
// Without its chunk buffer the thread cannot work at all. It still sets
// txStartedEvent, because OpenPort waits for it without a time-out, records
// the failure in txStartFailed and ends; OpenPort then stops ServiceThread
// and fails the open.
VOID TransmitThread(PVOID startContext) {
  PortExtension* port = (PortExtension*)startContext;
  VirtualUart* uart = port->virtualUart;

  PUCHAR chunk = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, TX_CHUNK_SIZE, POOL_TAG);
  RaiseToUsbThreadPriority();
  if (chunk == NULL) {
    uart->txStartFailed = 1;
    KeSetEvent(&uart->txStartedEvent, 1, FALSE);
    PsTerminateSystemThread(STATUS_INSUFFICIENT_RESOURCES);
    return;
  }
  RtlZeroMemory(chunk, TX_CHUNK_SIZE);
  uart->txStartFailed = 0;
  KeSetEvent(&uart->txStartedEvent, 1, FALSE);

  for (;;) {
    NTSTATUS wait = WaitForEither(&uart->txKickEvent, &uart->txStopEvent);
    KeCancelTimer(&uart->txTimer);

    if (wait == STATUS_WAIT_0 + 1) {
      // The buffer goes before the stop is acknowledged, so nothing of this
      // thread is left once StopUsbIo returns.
      ExFreePool(chunk);
      KeSetEvent(&uart->txStoppedEvent, 1, FALSE);
      PsTerminateSystemThread(STATUS_SUCCESS);
      return;
    }
    if (wait != STATUS_WAIT_0) {
      continue;
    }

    // A purge is emptying the ring: retry once it is done.
    if (port->purgeInProgress) {
      ArmTxTimer(uart);
      continue;
    }
    if (uart->ioStopped) {
      continue;
    }

    ULONG remainder;
    ULONG lowMark;
    ULONG taken = TakeTransmitChunk(port, chunk, &remainder, &lowMark);
    if (taken != 0) {
      SignalTransmitRoom(port, remainder, lowMark);
      SendTransmitChunk(port, chunk, taken);
    }

    if (uart->ioStopped) {
      continue;
    }
    if (remainder >= lowMark) {
      KeSetEvent(&uart->txKickEvent, 0, FALSE);
    } else {
      ArmTxTimer(uart);
    }
  }
}

// TxTimerDpc: DISPATCH_LEVEL; context the PortExtension. The pacing tick:
// wake TransmitThread to send what txRing holds.
VOID TxTimerDpc(PKDPC dpc, PVOID deferredContext, PVOID systemArgument1, PVOID systemArgument2) {
  UNREFERENCED_PARAMETER(dpc);
  UNREFERENCED_PARAMETER(systemArgument1);
  UNREFERENCED_PARAMETER(systemArgument2);
  PortExtension* port = (PortExtension*)deferredContext;
  KeSetEvent(&port->virtualUart->txKickEvent, 0, FALSE);
}

// ---------------------------------------------------------------------------
// Stop and restart.

// StopUsbIo: see usb_io.h.
VOID StopUsbIo(PortExtension* port) {
  // Close calls this holding closeMutex, hence APC_LEVEL.
  DRIVER_ASSERT(KeGetCurrentIrql() <= APC_LEVEL);
  VirtualUart* uart = port->virtualUart;
  if (uart->ioStopped) {
    return;
  }
  uart->ioStopped = 1;

  KeCancelTimer(&uart->rxTimer);
  KeCancelTimer(&uart->txTimer);
  if (uart->rxActive && uart->bulkInPipe.PipeHandle != NULL) {
    (void)AbortPipe(port, &uart->bulkInPipe);
  }
  if (uart->txBusy && uart->bulkOutPipe.PipeHandle != NULL) {
    (void)AbortPipe(port, &uart->bulkOutPipe);
  }

  // The transmit thread may still raise the interrupt line, so the service
  // thread is waited for after it.
  KeSetEvent(&uart->txStopEvent, 0, FALSE);
  KeSetEvent(&uart->serviceStopEvent, 0, FALSE);
  KeWaitForSingleObject(&uart->txStoppedEvent, Executive, KernelMode, FALSE, NULL);
  KeWaitForSingleObject(&uart->serviceStoppedEvent, Executive, KernelMode, FALSE, NULL);

  // A receive start that was already on its way when ioStopped was set (a
  // timer DPC running on another processor) can hand down one more transfer
  // after the abort above; it would then stay with the device for as long as
  // the modem sends nothing. Aborting again while one is outstanding ends it.
  LARGE_INTEGER poll;
  poll.QuadPart = RX_DRAIN_POLL_100NS;
  while (uart->rxIrpPending) {
    KeDelayExecutionThread(KernelMode, FALSE, &poll);
    if (uart->rxIrpPending && uart->bulkInPipe.PipeHandle != NULL) {
      (void)AbortPipe(port, &uart->bulkInPipe);
    }
  }
  // The loop is idle now, not paused: a pause flag left over would let the
  // next open's first drain of rxRing start a second loop beside the one
  // that open starts.
  KeCancelTimer(&uart->rxTimer);
  uart->rxRestartPending = 0;
  uart->rxStalled = 0;
}

// RestartUsbIoWorkItem: see usb_io.h.
VOID RestartUsbIoWorkItem(PDEVICE_OBJECT deviceObject, PVOID context) {
  UNREFERENCED_PARAMETER(deviceObject);
  DRIVER_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  UsbRestartContext* restart = (UsbRestartContext*)context;
  PortExtension* port = restart->port;
  BOOLEAN resumed = restart->resumed;
  IoFreeWorkItem(restart->workItem);
  ExFreePool(restart);

  if (BeginUsbRestart(port)) {
    VirtualUart* uart = port->virtualUart;
    // Power-down ended the notification loop; the modem lines are followed
    // again only once it runs. A loop that runs (a D0 that followed D0) is
    // left alone.
    if (uart->notifyPipe.PipeHandle != NULL && !UartReadBits(&uart->notifyActive)) {
      (void)StartNotificationPipe(port);
    }
    if (port->openCount != 0 && uart->bulkInPipe.PipeHandle != NULL) {
      // Through rxTimer, as every start of the receive loop goes: its DPC is
      // the one starter, and it leaves a loop that runs alone.
      LARGE_INTEGER due;
      due.QuadPart = PACING_DELAY_100NS;
      uart->rxRestartPending = 1;
      KeSetTimer(&uart->rxTimer, due, &uart->rxTimerDpc);
    }
    // Let the device see the control lines drop and come back: after the
    // power transition it may have lost them. A D0 that follows D0 (a
    // sleep another device refused) changed nothing at the device, and a
    // dropped DTR would end the modem's call.
    if (resumed && port->openCount != 0 && uart->bulkInPipe.PipeHandle != NULL) {
      USHORT saved = uart->controlLineState;
      uart->controlLineState = (USHORT)(saved & ~(CONTROL_LINE_DTR | CONTROL_LINE_RTS));
      (void)SendControlLineState(port);
      uart->controlLineState = saved;
      (void)SendControlLineState(port);
    }
  }
  FinishUsbRestart(port);
  // Last: a drain waiting for this count may delete the device once it is
  // back; the I/O manager's reference keeps the device object (and the
  // image) until this routine has returned.
  ReleaseRequest(port);
}
