// The status notification loop: see notification.h.
//
// The notification bytes come from the device and are not trusted: only a
// transfer that delivered exactly one whole SERIAL_STATE (8-byte header and
// 2-byte bitmap) is interpreted. A shorter one (a header without its bitmap,
// another notification, a truncated packet) or a length the buffer cannot
// have held leaves the registers alone, and the loop goes on. The header
// itself is not examined.
//
// The register bytes are shared with the transmit thread (the CTS pair),
// the serial core (which clears the change bits and the error bits when it
// reads the registers) and the receive loop (data ready), none of which
// takes a lock this completion could take. Each register is therefore
// rewritten with a compare-and-exchange that recomputes the new value from
// the one it replaces, so no concurrent change of another bit is lost.
#include "usb/notification.h"

#include "driver/driver.h"
#include "pnp/admission.h"

// Modem-status bits the notification owns: the DSR, RI and DCD lines and
// their change bits. The CTS pair (bits 0 and 4) belongs to the transmit ring.
#define MSR_NOTIFIED_LINES (MSR_DSR | MSR_RI | MSR_DCD)
#define MSR_NOTIFIED_DELTAS (MSR_DELTA_DSR | MSR_TRAILING_RI | MSR_DELTA_DCD)
// Line-status bits the notification owns.
#define LSR_NOTIFIED_BITS (LSR_OVERRUN_ERROR | LSR_PARITY_ERROR | LSR_FRAMING_ERROR | LSR_BREAK)

// ---------------------------------------------------------------------------
// Bit mapping.

UCHAR ModemStatusAfterSerialState(UCHAR oldModemStatus, USHORT state) {
  UCHAR lines = 0;
  if (state & SERIAL_STATE_RX_CARRIER) lines |= MSR_DCD;
  if (state & SERIAL_STATE_TX_CARRIER) lines |= MSR_DSR;
  if (state & SERIAL_STATE_RING_SIGNAL) lines |= MSR_RI;

  UCHAR changed = (UCHAR)((oldModemStatus ^ lines) & MSR_NOTIFIED_LINES);
  UCHAR deltas = 0;
  if (changed & MSR_DSR) deltas |= MSR_DELTA_DSR;
  if (changed & MSR_RI) deltas |= MSR_TRAILING_RI;  // either edge
  if (changed & MSR_DCD) deltas |= MSR_DELTA_DCD;

  UCHAR kept = (UCHAR)(oldModemStatus & ~(MSR_NOTIFIED_LINES | MSR_NOTIFIED_DELTAS));
  return (UCHAR)(kept | lines | deltas);
}

UCHAR LineStatusAfterSerialState(UCHAR oldLineStatus, USHORT state) {
  UCHAR errors = 0;
  if (state & SERIAL_STATE_OVERRUN) errors |= LSR_OVERRUN_ERROR;
  if (state & SERIAL_STATE_PARITY) errors |= LSR_PARITY_ERROR;
  if (state & SERIAL_STATE_FRAMING) errors |= LSR_FRAMING_ERROR;
  if (state & SERIAL_STATE_BREAK) errors |= LSR_BREAK;
  return (UCHAR)((oldLineStatus & ~LSR_NOTIFIED_BITS) | errors);
}

// Rewrites one register byte from `state`; returns TRUE when its value
// changed. Any IRQL, no lock.
static BOOLEAN UpdateRegister(UCHAR* reg, USHORT state, UCHAR (*after)(UCHAR, USHORT)) {
  UCHAR old = __atomic_load_n(reg, __ATOMIC_SEQ_CST);
  UCHAR value;
  do {
    value = after(old, state);
  } while (!__atomic_compare_exchange_n(reg, &old, value, FALSE, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST));
  return value != old;
}

// Applies one whole notification to the registers and raises the modem-status
// and line-status causes for the registers that changed.
static VOID ApplySerialState(VirtualUart* uart) {
  const UCHAR* bitmap = uart->notificationBuffer + SERIAL_STATE_BITMAP_OFFSET;
  USHORT state = (USHORT)(bitmap[0] | (bitmap[1] << 8));  // little-endian on the wire

  UCHAR causes = 0;
  if (UpdateRegister(&uart->modemStatus, state, ModemStatusAfterSerialState)) {
    causes |= PENDING_MODEM_STATUS;
  }
  if (UpdateRegister(&uart->lineStatus, state, LineStatusAfterSerialState)) {
    causes |= PENDING_LINE_STATUS;
  }
  if (causes != 0) {
    RaiseUartInterrupt(uart, causes);
  }
}

// ---------------------------------------------------------------------------
// The loop.

static BOOLEAN IsHalt(USBD_STATUS status) {
  return status == USBD_STATUS_STALL_PID || status == USBD_STATUS_ENDPOINT_HALTED;
}

// Ends the loop from its completion. The restart is owed before
// notifyActive is cleared, so that StopNotificationLoop, which waits for
// the clear, finds the flag set and can take it back. notifyActive is
// cleared before the count goes back: the last release may let a removal
// drain finish and free the VirtualUart, after which nothing of the port
// may be touched.
static VOID EndNotificationLoop(PortExtension* port, PIRP irp, TransferContext* context,
                                BOOLEAN halted) {
  VirtualUart* uart = port->virtualUart;
  if (context->urb != NULL) {
    ExFreePool(context->urb);
  }
  IoFreeIrp(irp);
  ExFreePool(context);
  if (halted) {
    UartSetBits(&uart->notifyPipeHalted, 1);
  }
  UartSetBits(&uart->notifyRestartOwed, 1);
  UartClearBits(&uart->notifyActive, 1);
  ReleaseRequest(port);
}

// StartNotificationPipe: see notification.h.
NTSTATUS StartNotificationPipe(PortExtension* port) {
  DRIVER_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  VirtualUart* uart = port->virtualUart;

  // A stall halted the pipe: every transfer would stall again until the
  // halt is cleared. A reset that fails leaves the flag for the next try.
  if (UartReadBits(&uart->notifyPipeHalted) && NT_SUCCESS(ResetPipe(port, &uart->notifyPipe))) {
    UartClearBits(&uart->notifyPipeHalted, 1);
  }

  PURB urb = BuildTransferUrb(uart, uart->notificationBuffer, TRANSFER_NOTIFY,
                              NOTIFICATION_BUFFER_SIZE);
  TransferContext* context =
      (TransferContext*)ExAllocatePoolWithTag(NonPagedPool, sizeof(TransferContext), POOL_TAG);
  PIRP irp = IoAllocateIrp((CCHAR)(port->lowerDevice->StackSize + 1), FALSE);
  if (urb == NULL || context == NULL || irp == NULL) {
    if (urb != NULL) ExFreePool(urb);
    if (context != NULL) ExFreePool(context);
    if (irp != NULL) IoFreeIrp(irp);
    UartSetBits(&uart->notifyRestartOwed, 1);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // Cleared before the transfer goes down: a first transfer that fails owes
  // the restart again from its completion.
  UartClearBits(&uart->notifyRestartOwed, 1);
  context->port = port;
  context->urb = urb;

  // The loop's count, given back when it ends.
  InterlockedIncrement(&port->outstandingRequests);
  // Set before the transfer goes down: a completion that ends the loop at
  // once (even before IoCallDriver returns) clears it again, and must not
  // find it set afterwards by this routine.
  UartSetBits(&uart->notifyActive, 1);
  NTSTATUS status = CallUrbIrp(port, irp, context->urb, NotificationComplete, context);
  if (status != STATUS_PENDING && !NT_SUCCESS(status)) {
    // The completion has run and ended the loop; the port may still be
    // touched here, since the caller's own count keeps it alive.
    UartClearBits(&uart->notifyActive, 1);
  }
  return status;
}

// A loop that outlives an abort is aborted again this often.
#define NOTIFY_ABORT_RETRY_100NS (-100000LL)  // 10 ms

// StopNotificationLoop: see notification.h.
VOID StopNotificationLoop(PortExtension* port) {
  DRIVER_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  VirtualUart* uart = port->virtualUart;
  LARGE_INTEGER delay;
  delay.QuadPart = NOTIFY_ABORT_RETRY_100NS;
  while (UartReadBits(&uart->notifyActive)) {
    (void)AbortPipe(port, &uart->notifyPipe);
    if (!UartReadBits(&uart->notifyActive)) {
      break;
    }
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
  }
  // Ended on purpose (its last completion owed a restart, as after any
  // failure): the one who stopped it starts it again.
  UartClearBits(&uart->notifyRestartOwed, 1);
}

// NotificationComplete: see notification.h.
NTSTATUS NotificationComplete(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID contextArgument) {
  UNREFERENCED_PARAMETER(deviceObject);
  TransferContext* context = (TransferContext*)contextArgument;
  PortExtension* port = context->port;
  VirtualUart* uart = port->virtualUart;
  PURB urb = context->urb;

  // Unplugged, aborted, cancelled or failed: the loop ends. A request that
  // failed while its URB still says success is not sent down again either,
  // or a lower driver that keeps failing it would keep the loop spinning.
  NTSTATUS status = irp->IoStatus.Status;
  if (status == STATUS_DEVICE_NOT_CONNECTED || !NT_SUCCESS(status) ||
      urb->UrbHeader.Status != USBD_STATUS_SUCCESS) {
    EndNotificationLoop(port, irp, context, IsHalt(urb->UrbHeader.Status));
    return STATUS_MORE_PROCESSING_REQUIRED;
  }

  if (urb->UrbBulkOrInterruptTransfer.TransferBufferLength == NOTIFICATION_BUFFER_SIZE) {
    ApplySerialState(uart);
  }

  // A fresh URB for the next notification, on the same buffer.
  ExFreePool(urb);
  context->urb = BuildTransferUrb(uart, uart->notificationBuffer, TRANSFER_NOTIFY,
                                  NOTIFICATION_BUFFER_SIZE);
  if (context->urb == NULL) {
    EndNotificationLoop(port, irp, context, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
  }
  IoReuseIrp(irp, STATUS_SUCCESS);
  (void)CallUrbIrp(port, irp, context->urb, NotificationComplete, context);
  return STATUS_MORE_PROCESSING_REQUIRED;
}
