// The bulk receive loop: one bulk IN transfer outstanding at a time, landing
// in rxStaging, copied into rxRing by the completion, which raises the
// emulated data-available interrupt and sends the same IRP down again with
// a fresh URB sized to the room left in the ring.
//
// The loop pauses itself (rxStalled) when the ring has less than one packet
// of room or reception is held by RTS flow control. Whoever drains the ring
// or releases the hold restarts it: clear rxStalled, set rxRestartPending
// and arm rxTimer for 3 ms. A transfer cancelled by a pipe abort (purge,
// power transition) or failed because the device is gone restarts the loop
// the same way while the port is open at full power, and so does a loop
// that could not get the memory for its next transfer; any other error
// ends it until the next open or return to full power, and a halted pipe
// is reset before that start (RecoverReceivePipe).
//
// The device is not trusted: a completion that claims more bytes than its
// transfer asked for is cut to what was asked, and a request the lower
// driver failed ends the loop whatever its URB says.
//
// Since a transfer never asks for more than the room the ring had when it
// was sized, and nothing but this loop adds to rxRing, every completed
// transfer fits.
//
// rxIrpPending tells StopUsbIo, and the next start, whether the loop's IRP
// is still with the lower driver or its completion. It is set before every
// hand-down and cleared as the completion's very last step, after every
// other flag of the loop and any restart timer: a StopUsbIo that sees it
// clear can let the port go, and a start that sees it set waits for the
// restart delay rather than have its own flags overwritten. Every access of
// it is atomic: the clear is the completion's release of the record, and
// StopUsbIo's read of it the acquire that lets the port go.
#include "usb/usb_io.h"

#include "driver/driver.h"
#include "serial/port_state.h"

// ---------------------------------------------------------------------------
// Helpers.

// ReceiveChunkLength: see usb_io.h.
ULONG ReceiveChunkLength(ULONG ringCount, ULONG packetSize) {
  if (packetSize == 0 || packetSize > RX_CHUNK_MAX) {
    packetSize = RX_CHUNK_GRANULE;
  }
  ULONG room = RX_RING_SIZE - ringCount;
  if (room > RX_CHUNK_MAX) {
    room = RX_CHUNK_MAX;
  }
  return room - (room % packetSize);
}

static ULONG RxRingCount(PortExtension* port) {
  KIRQL irql = AcquirePortLock(port);
  ULONG count = port->virtualUart->rxRing.count;
  ReleasePortLock(port, irql);
  return count;
}

static ULONG NextChunk(VirtualUart* uart, ULONG ringCount) {
  return ReceiveChunkLength(ringCount, uart->bulkInPipe.MaximumPacketSize);
}

static VOID ArmRxRestart(VirtualUart* uart) {
  LARGE_INTEGER due;
  due.QuadPart = PACING_DELAY_100NS;
  uart->rxRestartPending = 1;
  KeSetTimer(&uart->rxTimer, due, &uart->rxTimerDpc);
}

// A restart is worth arming only while the port is open at full power.
// ioStopped is read without a lock: a restart armed by a caller that missed
// the stop just set is cancelled by StopUsbIo once no start or completion
// of the loop is left (its timer cancel follows its wait for them), and a
// timer that fired before that cancel runs a start that finds the port
// stopped (StartBulkReceive).
static BOOLEAN MayRestart(PortExtension* port) {
  return !DRIVER_BENIGN_RACE(port->virtualUart->ioStopped) &&
         port->requestedDevicePowerState == PowerDeviceD0;
}

static BOOLEAN IsHalt(USBD_STATUS status) {
  return status == USBD_STATUS_STALL_PID || status == USBD_STATUS_ENDPOINT_HALTED;
}

// Ends the loop from its completion: frees what it owns and clears the
// loop's flags, arms the restart timer when asked, and lets go of the port
// last (see the file comment).
static VOID EndReceiveLoop(VirtualUart* uart, PIRP irp, TransferContext* context,
                           BOOLEAN restart) {
  if (context->urb != NULL) {
    ExFreePool(context->urb);
  }
  IoFreeIrp(irp);
  ExFreePool(context);
  StoreFlowFlag(&uart->rxActive, 0);
  if (restart) {
    ArmRxRestart(uart);
  }
  StoreFlowFlag(&uart->rxIrpPending, 0);
}

// A fresh bulk IN URB for `chunk` bytes into rxStaging; null when no memory.
static PURB BuildReceiveUrb(VirtualUart* uart, ULONG chunk) {
  RtlZeroMemory(uart->rxStaging, RX_STAGING_SIZE);
  uart->rxTransferLength = chunk;
  return BuildTransferUrb(uart, uart->rxStaging, TRANSFER_BULK_IN, chunk);
}

// ---------------------------------------------------------------------------
// The loop.

// The start itself; StartBulkReceive counts it in rxStarting around it.
static NTSTATUS StartReceiveTransfer(PortExtension* port) {
  VirtualUart* uart = port->virtualUart;

  // A request for a start made just before this store is lost, which is
  // harmless: this start is the one asked for, made after the requester's
  // own preparation (a pipe reset, a drained ring). Its timer, set again,
  // then only kicks the loop.
  DRIVER_BENIGN_RACE(uart->rxRestartPending = 0);
  // A restart timer that fired as USB I/O was being stopped must not start
  // a transfer that StopUsbIo would have to chase. Read without a lock: the
  // caller's count in rxStarting, taken before this read, is what orders it
  // against the stop (see StartBulkReceive); a start that reads the flag
  // clear just as it is set is one the stop waits for and aborts.
  if (DRIVER_BENIGN_RACE(uart->ioStopped)) {
    return STATUS_SUCCESS;
  }
  if (ReadFlowFlag(&uart->rxActive)) {
    return STATUS_SUCCESS;  // the loop runs: nothing to start
  }
  if (ReadFlowFlag(&uart->rxIrpPending)) {
    // The last completion is still finishing with the loop's flags; a start
    // now would have them cleared under it.
    ArmRxRestart(uart);
    return STATUS_SUCCESS;
  }

  ULONG chunk = NextChunk(uart, RxRingCount(port));
  if (chunk == 0) {
    StoreFlowFlag(&uart->rxStalled, 1);
    return STATUS_SUCCESS;
  }

  PURB urb = BuildReceiveUrb(uart, chunk);
  TransferContext* context =
      (TransferContext*)ExAllocatePoolWithTag(NonPagedPool, sizeof(TransferContext), POOL_TAG);
  PIRP irp = IoAllocateIrp((CCHAR)(port->lowerDevice->StackSize + 1), FALSE);
  if (urb == NULL || context == NULL || irp == NULL) {
    if (irp != NULL) {
      IoFreeIrp(irp);
    }
    if (context != NULL) {
      ExFreePool(context);
    }
    if (urb != NULL) {
      ExFreePool(urb);
    }
    // Short of memory now is no reason to stay deaf: try again after the
    // restart delay.
    if (MayRestart(port)) {
      ArmRxRestart(uart);
    }
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  context->port = port;
  context->urb = urb;

  StoreFlowFlag(&uart->rxStalled, 0);
  StoreFlowFlag(&uart->rxActive, 1);
  StoreFlowFlag(&uart->rxIrpPending, 1);
  return CallUrbIrp(port, irp, context->urb, BulkReceiveComplete, context);
}

// StartBulkReceive: see usb_io.h.
NTSTATUS StartBulkReceive(PortExtension* port) {
  DRIVER_ASSERT(KeGetCurrentIrql() <= DISPATCH_LEVEL);
  VirtualUart* uart = port->virtualUart;
  // Counted before ioStopped is read (the increment is a full barrier), so
  // that StopUsbIo, which sets ioStopped before it reads the count, either
  // finds this start under way and waits for it, or the start finds the
  // port stopped. A start that passed the check just before the stop would
  // otherwise hand down a transfer after StopUsbIo has looked for one.
  InterlockedIncrement(&uart->rxStarting);
  NTSTATUS status = StartReceiveTransfer(port);
  InterlockedDecrement(&uart->rxStarting);  // the start's last touch of the record
  return status;
}

// BulkReceiveComplete: up to DISPATCH_LEVEL on any processor, no locks held
// on entry. Takes portLock only around the ring append and raises the
// interrupt after releasing it.
NTSTATUS BulkReceiveComplete(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID contextArgument) {
  UNREFERENCED_PARAMETER(deviceObject);
  TransferContext* context = (TransferContext*)contextArgument;
  PortExtension* port = context->port;
  VirtualUart* uart = port->virtualUart;
  PURB urb = context->urb;
  USBD_STATUS usbdStatus = urb->UrbHeader.Status;
  BOOLEAN failed = !NT_SUCCESS(irp->IoStatus.Status) || usbdStatus != USBD_STATUS_SUCCESS;

  // ioStopped without a lock: a completion that misses the stop just set
  // hands one more transfer down, with rxIrpPending still set, and StopUsbIo
  // aborts the pipe again until that flag is clear.
  if (failed || DRIVER_BENIGN_RACE(uart->ioStopped)) {
    // Data of a transfer that completes after the stop is dropped.
    BOOLEAN restart =
        (usbdStatus == USBD_STATUS_CANCELED || usbdStatus == USBD_STATUS_DEVICE_GONE) &&
        MayRestart(port);
    if (IsHalt(usbdStatus)) {
      uart->rxPipeHalted = 1;
    }
    EndReceiveLoop(uart, irp, context, restart);
    return STATUS_MORE_PROCESSING_REQUIRED;
  }

  // Never more than the transfer asked for: the rest of rxStaging is not
  // the device's data, and the ring's room was reckoned for that length.
  ULONG length = urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
  if (length > uart->rxTransferLength) {
    length = uart->rxTransferLength;
  }
  KIRQL irql = AcquirePortLock(port);
  (void)ByteRingPut(port, &uart->rxRing, uart->rxStaging, length);
  ULONG count = uart->rxRing.count;
  ReleasePortLock(port, irql);

  ULONG chunk = NextChunk(uart, count);
  // While reception is held by RTS the bytes wait in rxRing; refilling it
  // would only move the overflow there.
  if (port->rxHoldReasons & RX_HOLD_RTS) {
    chunk = 0;
  }

  // Every successful completion raises data available, a zero-length one
  // included: the serial core then finds the ring empty and clears data
  // ready itself. A pausing loop raises it only once rxStalled is up, so
  // that a service routine that drains the ring at once sees the pause and
  // restarts the loop.
  if (chunk == 0) {
    if (context->urb != NULL) {
      ExFreePool(context->urb);
    }
    IoFreeIrp(irp);
    ExFreePool(context);
    StoreFlowFlag(&uart->rxActive, 0);
    StoreFlowFlag(&uart->rxStalled, 1);
    UartSetBits(&uart->lineStatus, LSR_DATA_READY);
    RaiseUartInterrupt(uart, PENDING_RX_DATA);
    StoreFlowFlag(&uart->rxIrpPending, 0);
    return STATUS_MORE_PROCESSING_REQUIRED;
  }
  UartSetBits(&uart->lineStatus, LSR_DATA_READY);
  RaiseUartInterrupt(uart, PENDING_RX_DATA);

  ExFreePool(urb);
  context->urb = BuildReceiveUrb(uart, chunk);
  if (context->urb == NULL) {
    // No memory for the next transfer: the loop tries again after the
    // restart delay rather than leave the port deaf until it is reopened.
    EndReceiveLoop(uart, irp, context, MayRestart(port));
    return STATUS_MORE_PROCESSING_REQUIRED;
  }

  IoReuseIrp(irp, STATUS_SUCCESS);
  StoreFlowFlag(&uart->rxIrpPending, 1);
  (void)CallUrbIrp(port, irp, context->urb, BulkReceiveComplete, context);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// RequestReceiveRestart: see usb_io.h.
VOID RequestReceiveRestart(PortExtension* port) {
  DRIVER_ASSERT(KeGetCurrentIrql() <= DISPATCH_LEVEL);
  VirtualUart* uart = port->virtualUart;
  InterlockedIncrement(&uart->rxStarting);
  if (MayRestart(port)) {
    ArmRxRestart(uart);
  }
  InterlockedDecrement(&uart->rxStarting);
}

// RxTimerDpc: DISPATCH_LEVEL; context the port device object. Starts the
// loop when a restart is pending; otherwise kicks a running loop by
// aborting its transfer, whose cancelled completion arms the timer again
// with a restart pending, so a tick that finds the loop running never
// starts a second one.
VOID RxTimerDpc(PKDPC dpc, PVOID deferredContext, PVOID systemArgument1, PVOID systemArgument2) {
  UNREFERENCED_PARAMETER(dpc);
  UNREFERENCED_PARAMETER(systemArgument1);
  UNREFERENCED_PARAMETER(systemArgument2);
  PDEVICE_OBJECT deviceObject = (PDEVICE_OBJECT)deferredContext;
  PortExtension* port = (PortExtension*)deviceObject->DeviceExtension;
  VirtualUart* uart = port->virtualUart;

  if (uart->rxRestartPending) {
    (void)StartBulkReceive(port);
  } else if (ReadFlowFlag(&uart->rxActive) && uart->bulkInPipe.PipeHandle != NULL) {
    (void)AbortPipe(port, &uart->bulkInPipe);
  }
}

// RecoverReceivePipe: see usb_io.h.
VOID RecoverReceivePipe(PortExtension* port) {
  DRIVER_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  VirtualUart* uart = port->virtualUart;
  if (!uart->rxPipeHalted || uart->bulkInPipe.PipeHandle == NULL) {
    return;
  }
  if (NT_SUCCESS(ResetPipe(port, &uart->bulkInPipe))) {
    uart->rxPipeHalted = 0;
  }
}
