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

// The largest bulk OUT transfer, and the size of the thread's buffer: 768
// bytes at full speed. With larger packets (high speed) as many whole
// packets as a transfer may carry: with one transfer in flight, a transfer
// that ends in a part packet leaves the bus idle for the rest of that
// packet's time, which at 768 bytes of 512-byte packets is a quarter of it.
static ULONG TransmitChunkSize(const VirtualUart* uart) {
  ULONG packet = uart->bulkOutPipe.MaximumPacketSize;
  if (packet <= FULL_SPEED_BULK_PACKET || packet > PIPE_MAX_TRANSFER_SIZE) {
    return TX_CHUNK_SIZE;
  }
  return PIPE_MAX_TRANSFER_SIZE / packet * packet;
}

// Takes up to `wanted` bytes from txRing into the chunk buffer under
// portLock (none when `wanted` is 0). *remainder receives the bytes still
// held, *lowMark the fill below which CTS comes back, *purges the count of
// transmit purges so far.
static ULONG TakeTransmitChunk(PortExtension* port, PUCHAR chunk, ULONG wanted, ULONG* remainder,
                               ULONG* lowMark, ULONG* purges) {
  VirtualUart* uart = port->virtualUart;
  KIRQL irql = AcquirePortLock(port);
  *purges = uart->txPurges;
  ULONG taken = wanted != 0 ? ByteRingGet(port, &uart->txRing, chunk, wanted) : 0;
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
  // writeRemaining is read without portLock. A kick that is not needed costs
  // one pass of the transmit path; the one that is needed, after the service
  // routine found the ring full and stopped, follows that routine's block
  // under the portLock this thread took afterwards to take the chunk, so
  // the count read here is the one that block left. A write handed over
  // later raises its own cause.
  BOOLEAN dataWaits =
      ReadFlowFlag(&port->immediatePending) || DRIVER_BENIGN_RACE(port->writeRemaining) != 0;
  // The immediate character may go while a received XOFF alone holds.
  ULONG holds = ReadHoldReasons(&port->txHoldReasons);
  BOOLEAN mayGo = holds == 0 || (holds == TX_HOLD_XOFF && ReadFlowFlag(&port->immediatePending));
  if (mayGo && dataWaits && ReadFlowFlag(&port->holdingRegisterEmpty)) {
    RaiseUartInterrupt(uart, PENDING_TX_EMPTY);
  }
}

// Sends `length` bytes of the chunk buffer as one bulk OUT transfer and
// waits for it. Returns how many bytes the device accepted; the rest stays
// at the front of the buffer, to be sent again after the pacing delay.
//
// The writes these bytes came from have completed already, so a chunk is
// never given up while the port is open: a transfer whose URB cannot be
// built (no memory) or that the device did not take is sent again. A
// failure other than an abort (StopUsbIo, purge) first resets the pipe, so
// that a halted endpoint takes data again.
static ULONG SendTransmitChunk(PortExtension* port, PUCHAR chunk, ULONG length) {
  VirtualUart* uart = port->virtualUart;
  PURB urb = BuildTransferUrb(uart, chunk, TRANSFER_BULK_OUT, length);
  if (urb == NULL) {
    return 0;
  }
  uart->txBusy = 1;
  NTSTATUS status = SubmitUrbAndWait(port, urb);
  uart->txBusy = 0;
  USBD_STATUS usbdStatus = urb->UrbHeader.Status;
  ULONG accepted = urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
  ExFreePool(urb);

  if (NT_SUCCESS(status) && USBD_SUCCESS(usbdStatus)) {
    // A lower driver that reports more than was sent is not believed.
    if (accepted > length) {
      accepted = length;
    }
  } else {
    accepted = 0;
    // A stale "not stopped" costs only a pipe reset the stop then aborts.
    if (usbdStatus != USBD_STATUS_CANCELED && !DRIVER_BENIGN_RACE(uart->ioStopped)) {
      (void)ResetPipe(port, &uart->bulkOutPipe);
    }
  }
  if (accepted != 0 && accepted < length) {
    RtlMoveMemory(chunk, chunk + accepted, length - accepted);
  }
  return accepted;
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
// A chunk the device did not take is sent again before anything new is
// taken from the ring, 3 ms later.
//
// Without its chunk buffer the thread cannot work at all. It still sets
// txStartedEvent, because OpenPort waits for it without a time-out, records
// the failure in txStartFailed and ends; OpenPort then stops ServiceThread
// and fails the open.
VOID TransmitThread(PVOID startContext) {
  PortExtension* port = (PortExtension*)startContext;
  VirtualUart* uart = port->virtualUart;

  const ULONG chunkSize = TransmitChunkSize(uart);
  PUCHAR chunk = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, chunkSize, POOL_TAG);
  RaiseToUsbThreadPriority();
  if (chunk == NULL) {
    uart->txStartFailed = 1;
    KeSetEvent(&uart->txStartedEvent, 1, FALSE);
    PsTerminateSystemThread(STATUS_INSUFFICIENT_RESOURCES);
    return;
  }
  RtlZeroMemory(chunk, chunkSize);
  uart->txStartFailed = 0;
  KeSetEvent(&uart->txStartedEvent, 1, FALSE);

  ULONG pending = 0;  // bytes at the front of `chunk` the device has not taken yet
  ULONG pendingPurges = 0;  // the ring's purge count when those bytes were taken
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

    // A purge is emptying the ring, and what was not sent yet goes with it:
    // retry once it is done. The flag is read without a lock: a chunk taken
    // because the purge began just after this read holds bytes given before
    // the purge, as one taken a moment earlier would, and its unsent rest
    // is dropped through txPurges when the purge empties the ring.
    if (DRIVER_BENIGN_RACE(port->purgeInProgress)) {
      pending = 0;
      ArmTxTimer(uart);
      continue;
    }
    // Tested without a lock: a chunk started by a thread that missed the
    // stop just set is aborted by StopUsbIo, which aborts the bulk OUT
    // pipe until this thread has ended.
    if (DRIVER_BENIGN_RACE(uart->ioStopped)) {
      continue;
    }

    ULONG remainder;
    ULONG lowMark;
    ULONG purges;
    ULONG taken = TakeTransmitChunk(port, chunk, pending == 0 ? chunkSize : 0, &remainder,
                                    &lowMark, &purges);
    // Bytes held back for a retry belong to the ring a purge has emptied
    // since (the purge aborted their transfer): they go with it.
    if (taken == 0 && pending != 0 && purges != pendingPurges) {
      pending = 0;
    }
    if (taken != 0) {
      pending = taken;
      pendingPurges = purges;
      SignalTransmitRoom(port, remainder, lowMark);
    }
    if (pending != 0) {
      pending -= SendTransmitChunk(port, chunk, pending);
    }

    if (DRIVER_BENIGN_RACE(uart->ioStopped)) {  // as above
      continue;
    }
    if (pending == 0 && remainder >= lowMark) {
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
// Start and stop.

// StartUsbThread: see usb_io.h.
NTSTATUS StartUsbThread(PortExtension* port, PKSTART_ROUTINE routine, PKEVENT started,
                        PVOID* thread) {
  DRIVER_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  *thread = NULL;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, NULL, OBJ_KERNEL_HANDLE, NULL, NULL);
  HANDLE handle;
  NTSTATUS status =
      PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, &attributes, NULL, NULL, routine, port);
  if (!NT_SUCCESS(status)) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // Referencing a thread through a handle just made in kernel mode does not
  // fail; should it, the stop can wait only for the thread's stopped event.
  // The handle's type is known, so none is asked for: that keeps the
  // PsThreadType data import out of the image (Wine's kernel, which the
  // package is also run on, faults on it).
  (void)ObReferenceObjectByHandle(handle, SYNCHRONIZE, NULL, KernelMode, thread, NULL);
  ZwClose(handle);
  KeWaitForSingleObject(started, Executive, KernelMode, FALSE, NULL);
  return STATUS_SUCCESS;
}

// WaitForUsbThreadEnd: see usb_io.h.
VOID WaitForUsbThreadEnd(PVOID* thread) {
  DRIVER_ASSERT(KeGetCurrentIrql() <= APC_LEVEL);
  if (*thread == NULL) {
    return;
  }
  KeWaitForSingleObject(*thread, Executive, KernelMode, FALSE, NULL);
  ObDereferenceObject(*thread);
  *thread = NULL;
}

// StopUsbIo: see usb_io.h.
VOID StopUsbIo(PortExtension* port) {
  // Close calls this holding closeMutex, hence APC_LEVEL.
  DRIVER_ASSERT(KeGetCurrentIrql() <= APC_LEVEL);
  VirtualUart* uart = port->virtualUart;
  // A close and a removal can stop the port at the same moment. The second
  // waits here until the first has seen every thread end, rather than find
  // ioStopped set and return while the threads still run (its caller then
  // resets the rings under the transmit thread).
  ExAcquireFastMutex(&uart->stopMutex);
  if (uart->ioStopped) {
    ExReleaseFastMutex(&uart->stopMutex);
    return;
  }
  // rxStarting is read below with an interlocked operation, a full barrier:
  // this store is seen by any start that counts itself after that read
  // (see StartBulkReceive).
  uart->ioStopped = 1;

  KeCancelTimer(&uart->rxTimer);
  KeCancelTimer(&uart->txTimer);
  // rxActive is a hint here: a start or completion that sets it as the
  // stop begins is one the wait for the receive loop below aborts.
  if (ReadFlowFlag(&uart->rxActive) && uart->bulkInPipe.PipeHandle != NULL) {
    (void)AbortPipe(port, &uart->bulkInPipe);
  }
  // txBusy is a hint here: see the wait for the transmit thread below.
  if (DRIVER_BENIGN_RACE(uart->txBusy) && uart->bulkOutPipe.PipeHandle != NULL) {
    (void)AbortPipe(port, &uart->bulkOutPipe);
  }

  // The transmit thread may still raise the interrupt line, so the service
  // thread is waited for after it.
  KeSetEvent(&uart->txStopEvent, 0, FALSE);
  KeSetEvent(&uart->serviceStopEvent, 0, FALSE);
  // The transmit thread tests ioStopped without a lock, so it may have
  // begun a chunk just before the store above and hand its transfer down
  // after the abort; a modem that takes nothing would then keep it, and
  // the thread, for good. The stop aborts again while the thread has a
  // transfer out, until it has ended.
  LARGE_INTEGER txPoll;
  txPoll.QuadPart = TX_STOP_POLL_100NS;
  while (KeWaitForSingleObject(&uart->txStoppedEvent, Executive, KernelMode, FALSE, &txPoll) ==
         STATUS_TIMEOUT) {
    if (DRIVER_BENIGN_RACE(uart->txBusy) && uart->bulkOutPipe.PipeHandle != NULL) {
      (void)AbortPipe(port, &uart->bulkOutPipe);
    }
  }
  KeWaitForSingleObject(&uart->serviceStoppedEvent, Executive, KernelMode, FALSE, NULL);
  // A thread that has set its stopped event is still on its way out of the
  // driver's code; the last removal may unload the image once this returns.
  WaitForUsbThreadEnd(&uart->txThread);
  WaitForUsbThreadEnd(&uart->serviceThread);

  // A receive start that was already past its check of ioStopped (a timer
  // DPC running on another processor) can hand down one more transfer after
  // the abort above; it would then stay with the device for as long as the
  // modem sends nothing, and land in a record that may be freed. The stop
  // waits for every start under way, and aborts again while a transfer is
  // outstanding.
  LARGE_INTEGER poll;
  poll.QuadPart = RX_DRAIN_POLL_100NS;
  // The count is read first: a start that has ended set rxIrpPending before
  // it let go of the count, so the flag read after it is the start's last.
  while (InterlockedCompareExchange(&uart->rxStarting, 0, 0) != 0 ||
         ReadFlowFlag(&uart->rxIrpPending)) {
    KeDelayExecutionThread(KernelMode, FALSE, &poll);
    if (ReadFlowFlag(&uart->rxIrpPending) && uart->bulkInPipe.PipeHandle != NULL) {
      (void)AbortPipe(port, &uart->bulkInPipe);
    }
  }
  // The loop is idle now, not paused: a pause flag left over would let the
  // next open's first drain of rxRing start a second loop beside the one
  // that open starts.
  KeCancelTimer(&uart->rxTimer);
  uart->rxRestartPending = 0;
  StoreFlowFlag(&uart->rxStalled, 0);
  ExReleaseFastMutex(&uart->stopMutex);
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
      // A halt that ended the loop is cleared first, or the restart would be
      // refused again.
      RecoverReceivePipe(port);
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
