// URB submission, transfer URBs, pipe abort, and the CDC class requests
// that carry the line coding and the DTR/RTS lines to the device.
//
// Every URB travels to lowerDevice in a request of this driver's own
// (IRP_MJ_INTERNAL_DEVICE_CONTROL, IOCTL_INTERNAL_USB_SUBMIT_URB). Below
// DISPATCH_LEVEL a submission waits for its request; at DISPATCH_LEVEL it
// cannot wait, so the request and the URB are handed over to an
// asynchronous completion that frees them, counted in asyncUrbCount so that
// device deletion can wait until none is left.
#include "usb/virtual_uart.h"

#include "driver/driver.h"
#include "serial/serial.h"

#define SYNC_URB_TIMEOUT_100NS (-10000000LL)  // one second, relative

// ---------------------------------------------------------------------------
// Helpers.

// A request of ours with its next stack location set up for `urb`; null
// when no memory. Any IRQL up to DISPATCH_LEVEL.
static void SetUrbStackLocation(PIRP irp, PURB urb) {
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  next->Parameters.Others.Argument1 = urb;
}

static PIRP AllocateUrbIrp(PortExtension* port, PURB urb) {
  PIRP irp = IoAllocateIrp((CCHAR)(port->lowerDevice->StackSize + 1), FALSE);
  if (irp == NULL) {
    return NULL;
  }
  SetUrbStackLocation(irp, urb);
  return irp;
}

static PURB AllocateZeroedUrb(ULONG bytes) {
  PURB urb = (PURB)ExAllocatePoolWithTag(NonPagedPool, bytes, POOL_TAG);
  if (urb != NULL) {
    RtlZeroMemory(urb, bytes);
  }
  return urb;
}

// ---------------------------------------------------------------------------
// Completion routines.

// Synchronous submissions: wakes the waiting thread and keeps the request,
// which the waiter frees. Up to DISPATCH_LEVEL.
static NTSTATUS SyncUrbCompletion(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context) {
  UNREFERENCED_PARAMETER(deviceObject);
  UNREFERENCED_PARAMETER(irp);
  KeSetEvent((PKEVENT)context, IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Fire-and-forget submissions: the completion owns the URB, the request and
// its context. Up to DISPATCH_LEVEL, no locks. The decrement is the last
// thing it does with the port: device deletion goes on as soon as it sees
// the count at zero, and the extension goes with the device. (Signalling an
// event in the extension after the decrement would touch it after that.)
static NTSTATUS AsyncUrbCompletion(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context) {
  UNREFERENCED_PARAMETER(deviceObject);
  TransferContext* transfer = (TransferContext*)context;
  PortExtension* port = transfer->port;

  ExFreePool(transfer->urb);
  IoFreeIrp(irp);
  ExFreePool(transfer);
  InterlockedDecrement(&port->asyncUrbCount);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// ---------------------------------------------------------------------------
// Submission.

// Sends `irp` down and waits for it; `timeout` null waits for ever, else a
// request still running when it expires is cancelled, waited for, and
// reported as STATUS_IO_TIMEOUT. Below DISPATCH_LEVEL. The request is back
// with the caller on return, who frees or reuses it.
static NTSTATUS CallAndWaitKeep(PortExtension* port, PIRP irp, PLARGE_INTEGER timeout) {
  KEVENT done;
  KeInitializeEvent(&done, SynchronizationEvent, FALSE);
  IoSetCompletionRoutine(irp, SyncUrbCompletion, &done, TRUE, TRUE, TRUE);

  NTSTATUS status = IoCallDriver(port->lowerDevice, irp);
  if (status == STATUS_PENDING) {
    NTSTATUS wait = KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, timeout);
    if (wait == STATUS_TIMEOUT) {
      // The request must come back before it can be freed; the completion
      // routine runs once the lower driver has ended it.
      IoCancelIrp(irp);
      KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
      status = STATUS_IO_TIMEOUT;
    } else {
      status = irp->IoStatus.Status;
    }
  }
  return status;
}

// CallAndWaitKeep, then frees the request.
static NTSTATUS CallAndWait(PortExtension* port, PIRP irp, PLARGE_INTEGER timeout) {
  NTSTATUS status = CallAndWaitKeep(port, irp, timeout);
  IoFreeIrp(irp);
  return status;
}

// SubmitUrb: see the header. No locks needed; at DISPATCH_LEVEL the caller
// may hold portLock.
NTSTATUS SubmitUrb(PortExtension* port, PURB urb) {
  KIRQL irql = KeGetCurrentIrql();
  DRIVER_ASSERT(irql <= DISPATCH_LEVEL);
  PIRP irp = AllocateUrbIrp(port, urb);
  if (irp == NULL) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }

  if (irql < DISPATCH_LEVEL) {
    LARGE_INTEGER timeout;
    timeout.QuadPart = SYNC_URB_TIMEOUT_100NS;
    return CallAndWait(port, irp, &timeout);
  }

  TransferContext* transfer =
      (TransferContext*)ExAllocatePoolWithTag(NonPagedPool, sizeof(TransferContext), POOL_TAG);
  if (transfer == NULL) {
    IoFreeIrp(irp);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  transfer->port = port;
  transfer->urb = urb;
  InterlockedIncrement(&port->asyncUrbCount);
  IoSetCompletionRoutine(irp, AsyncUrbCompletion, transfer, TRUE, TRUE, TRUE);
  IoCallDriver(port->lowerDevice, irp);
  return STATUS_PENDING;
}

// SubmitUrbAndWait: below DISPATCH_LEVEL, no locks held. The caller owns the
// URB whatever the result.
NTSTATUS CallUrbIrp(PortExtension* port, PIRP irp, PURB urb, PIO_COMPLETION_ROUTINE completion,
                    PVOID context) {
  SetUrbStackLocation(irp, urb);
  IoSetCompletionRoutine(irp, completion, context, TRUE, TRUE, TRUE);
  return IoCallDriver(port->lowerDevice, irp);
}

NTSTATUS SubmitUrbAndWait(PortExtension* port, PURB urb) {
  if (KeGetCurrentIrql() >= DISPATCH_LEVEL) {
    return STATUS_UNSUCCESSFUL;
  }
  PIRP irp = AllocateUrbIrp(port, urb);
  if (irp == NULL) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  return CallAndWait(port, irp, NULL);
}

// BuildTransferUrb: any IRQL up to DISPATCH_LEVEL; the caller owns the URB.
PURB BuildTransferUrb(VirtualUart* uart, PVOID buffer, ULONG kind, ULONG length) {
  USBD_PIPE_INFORMATION* pipe;
  ULONG flags;
  switch (kind) {
    case TRANSFER_NOTIFY:
      pipe = &uart->notifyPipe;
      flags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
      break;
    case TRANSFER_BULK_IN:
      pipe = &uart->bulkInPipe;
      flags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
      break;
    case TRANSFER_BULK_OUT:
      pipe = &uart->bulkOutPipe;
      flags = USBD_SHORT_TRANSFER_OK;
      break;
    default:
      return NULL;
  }
  if (pipe->PipeHandle == NULL) {
    return NULL;
  }
  const ULONG size = sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER);
  PURB urb = AllocateZeroedUrb(size);
  if (urb == NULL) {
    return NULL;
  }
  urb->UrbHeader.Length = (USHORT)size;
  urb->UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
  urb->UrbBulkOrInterruptTransfer.PipeHandle = pipe->PipeHandle;
  urb->UrbBulkOrInterruptTransfer.TransferFlags = flags;
  urb->UrbBulkOrInterruptTransfer.TransferBufferLength = length;
  urb->UrbBulkOrInterruptTransfer.TransferBuffer = buffer;
  return urb;
}

// Fills a pipe-request URB of `function` on `handle`.
static VOID SetPipeRequest(PURB urb, USHORT function, USBD_PIPE_HANDLE handle) {
  const ULONG size = sizeof(struct _URB_PIPE_REQUEST);
  RtlZeroMemory(urb, size);
  urb->UrbHeader.Length = (USHORT)size;
  urb->UrbHeader.Function = function;
  urb->UrbPipeRequest.PipeHandle = handle;
}

// A zeroed pipe-request URB of `function` on `handle`; null when no memory.
static PURB BuildPipeRequest(USHORT function, USBD_PIPE_HANDLE handle) {
  PURB urb = AllocateZeroedUrb(sizeof(struct _URB_PIPE_REQUEST));
  if (urb != NULL) {
    SetPipeRequest(urb, function, handle);
  }
  return urb;
}

// ReserveAbortRequest: PASSIVE_LEVEL, no locks.
NTSTATUS ReserveAbortRequest(PortExtension* port) {
  DRIVER_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  VirtualUart* uart = port->virtualUart;
  if (uart->abortUrb == NULL) {
    uart->abortUrb = AllocateZeroedUrb(sizeof(struct _URB_PIPE_REQUEST));
  }
  if (uart->abortIrp == NULL) {
    uart->abortIrp = IoAllocateIrp((CCHAR)(port->lowerDevice->StackSize + 1), FALSE);
  }
  return uart->abortUrb != NULL && uart->abortIrp != NULL ? STATUS_SUCCESS
                                                          : STATUS_INSUFFICIENT_RESOURCES;
}

// FreeAbortRequest: PASSIVE_LEVEL; the request is not in use.
VOID FreeAbortRequest(VirtualUart* uart) {
  if (uart->abortIrp != NULL) {
    IoFreeIrp(uart->abortIrp);
    uart->abortIrp = NULL;
  }
  if (uart->abortUrb != NULL) {
    ExFreePoolWithTag(uart->abortUrb, POOL_TAG);
    uart->abortUrb = NULL;
  }
}

// Sends the reserved request with a pipe request of `function` on `handle`
// and waits for it. abortMutex held, below DISPATCH_LEVEL.
static NTSTATUS SendReservedPipeRequest(PortExtension* port, USHORT function,
                                        USBD_PIPE_HANDLE handle) {
  VirtualUart* uart = port->virtualUart;
  SetPipeRequest(uart->abortUrb, function, handle);
  IoReuseIrp(uart->abortIrp, STATUS_NOT_SUPPORTED);
  SetUrbStackLocation(uart->abortIrp, uart->abortUrb);
  LARGE_INTEGER timeout;
  timeout.QuadPart = SYNC_URB_TIMEOUT_100NS;
  return CallAndWaitKeep(port, uart->abortIrp, &timeout);
}

// AbortPipe: any IRQL up to DISPATCH_LEVEL (fire-and-forget there). On the
// 5.1/5.2 USB stack an aborted pipe is also reset before it is used again.
//
// Below DISPATCH_LEVEL, on a port that has started, the abort (and the
// reset) travel in the reserved request: every teardown (close, stop,
// removal, power-down) aborts its pipes from there, and a teardown that
// waits for a transfer to end must not depend on memory it may not get.
// With allocations failing for good it would abort nothing and wait for
// ever. At DISPATCH_LEVEL (the receive loop's kick, a purge from a
// completion) the request cannot be waited for, so the abort is allocated;
// none of those callers waits for its effect.
NTSTATUS AbortPipe(PortExtension* port, USBD_PIPE_INFORMATION* pipe) {
  VirtualUart* uart = port->virtualUart;
  if (KeGetCurrentIrql() < DISPATCH_LEVEL && uart->abortIrp != NULL) {
    ExAcquireFastMutex(&uart->abortMutex);
    // The abort's own status is not used: a pipe whose transfers are
    // already gone has nothing to abort.
    (void)SendReservedPipeRequest(port, URB_FUNCTION_ABORT_PIPE, pipe->PipeHandle);
    NTSTATUS status = STATUS_SUCCESS;
    if (driverGlobals.osVersion == OS_VERSION_51 && pipe->PipeHandle != NULL) {
      status = SendReservedPipeRequest(port, URB_FUNCTION_SYNC_RESET_PIPE, pipe->PipeHandle);
    }
    ExReleaseFastMutex(&uart->abortMutex);
    return status;
  }

  PURB urb = BuildPipeRequest(URB_FUNCTION_ABORT_PIPE, pipe->PipeHandle);
  if (urb == NULL) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // The abort's own status is not used, but one that could not be sent (no
  // request or context for it) aborted nothing, and the caller must know.
  NTSTATUS sent = SubmitUrb(port, urb);
  if (sent != STATUS_PENDING) {
    ExFreePoolWithTag(urb, POOL_TAG);
  }
  if (sent == STATUS_INSUFFICIENT_RESOURCES) {
    return sent;
  }
  if (driverGlobals.osVersion != OS_VERSION_51) {
    return STATUS_SUCCESS;
  }
  if (pipe->PipeHandle == NULL) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  urb = BuildPipeRequest(URB_FUNCTION_SYNC_RESET_PIPE, pipe->PipeHandle);
  if (urb == NULL) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  NTSTATUS status = SubmitUrb(port, urb);
  if (status == STATUS_PENDING) {
    return STATUS_SUCCESS;
  }
  ExFreePoolWithTag(urb, POOL_TAG);
  return status;
}

// ResetPipe: PASSIVE_LEVEL (the reset is synchronous on every USB stack).
NTSTATUS ResetPipe(PortExtension* port, USBD_PIPE_INFORMATION* pipe) {
  DRIVER_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
    return STATUS_INVALID_DEVICE_STATE;
  }
  if (pipe->PipeHandle == NULL) {
    return STATUS_INVALID_PARAMETER;
  }
  PURB urb = BuildPipeRequest(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, pipe->PipeHandle);
  if (urb == NULL) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  NTSTATUS status = SubmitUrb(port, urb);
  ExFreePoolWithTag(urb, POOL_TAG);
  return status;
}

// ---------------------------------------------------------------------------
// Class requests (recipient: the communication interface).

static NTSTATUS SendClassRequest(PortExtension* port, UCHAR request, ULONG flags, USHORT value,
                                 PVOID buffer, ULONG length) {
  VirtualUart* uart = port->virtualUart;
  // Devices without a communication interface get no class requests.
  if (uart->notifyPipe.PipeHandle == NULL) {
    return STATUS_SUCCESS;
  }
  const ULONG size = sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
  PURB urb = AllocateZeroedUrb(size);
  if (urb == NULL) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  urb->UrbHeader.Length = (USHORT)size;
  urb->UrbHeader.Function = URB_FUNCTION_CLASS_INTERFACE;
  urb->UrbControlVendorClassRequest.TransferFlags = flags;
  urb->UrbControlVendorClassRequest.TransferBufferLength = length;
  urb->UrbControlVendorClassRequest.TransferBuffer = buffer;
  urb->UrbControlVendorClassRequest.RequestTypeReservedBits = 0;
  urb->UrbControlVendorClassRequest.Request = request;
  urb->UrbControlVendorClassRequest.Value = value;
  urb->UrbControlVendorClassRequest.Index = uart->controlInterfaceNumber;
  NTSTATUS status = SubmitUrb(port, urb);
  if (status != STATUS_PENDING) {
    ExFreePoolWithTag(urb, POOL_TAG);
  }
  return status;
}

// SendLineCoding: below DISPATCH_LEVEL, portLock not held. The data stage
// lives on this routine's stack, which a fire-and-forget submission would
// outlive, so a call at DISPATCH_LEVEL is refused.
NTSTATUS SendLineCoding(PortExtension* port) {
  DRIVER_ASSERT(KeGetCurrentIrql() < DISPATCH_LEVEL);
  if (KeGetCurrentIrql() >= DISPATCH_LEVEL) {
    return STATUS_INVALID_DEVICE_STATE;
  }
  LineCoding block = port->virtualUart->lineCoding;
  return SendClassRequest(port, CDC_SET_LINE_CODING, USBD_TRANSFER_DIRECTION_OUT, 0, &block,
                          sizeof(block));
}

// QueryLineCoding: below DISPATCH_LEVEL, portLock not held. On success the
// device's coding replaces lineCoding and is mirrored into lineControl,
// whose break and top bits are kept.
NTSTATUS QueryLineCoding(PortExtension* port) {
  DRIVER_ASSERT(KeGetCurrentIrql() < DISPATCH_LEVEL);
  if (KeGetCurrentIrql() >= DISPATCH_LEVEL) {
    return STATUS_INVALID_DEVICE_STATE;
  }
  VirtualUart* uart = port->virtualUart;
  LineCoding block;
  RtlZeroMemory(&block, sizeof(block));
  NTSTATUS status =
      SendClassRequest(port, CDC_GET_LINE_CODING, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK,
                       0, &block, sizeof(block));
  if (status != STATUS_SUCCESS || uart->notifyPipe.PipeHandle == NULL) {
    // Nothing was received: a device without a notification pipe keeps
    // whatever the serial core wrote.
    return status;
  }
  uart->lineCoding = block;

  UCHAR lcr = (UCHAR)(uart->lineControl & 0xC0);
  switch (block.parityType) {
    case CDC_PARITY_ODD: lcr |= LCR_PARITY_ODD; break;
    case CDC_PARITY_EVEN: lcr |= LCR_PARITY_EVEN; break;
    case CDC_PARITY_MARK: lcr |= LCR_PARITY_MARK; break;
    case CDC_PARITY_SPACE: lcr |= LCR_PARITY_SPACE; break;
    default: break;
  }
  if (block.charFormat == CDC_STOP_BITS_1_5 || block.charFormat == CDC_STOP_BITS_2) {
    lcr |= LCR_EXTRA_STOP_BIT;
  }
  switch (block.dataBits) {
    case 6: lcr |= 1; break;
    case 7: lcr |= 2; break;
    case 8: lcr |= 3; break;
    default: break;
  }
  uart->lineControl = lcr;
  return status;
}

// SendControlLineState: any IRQL up to DISPATCH_LEVEL (fire-and-forget
// there, possibly with portLock held). No data stage.
NTSTATUS SendControlLineState(PortExtension* port) {
  return SendClassRequest(port, CDC_SET_CONTROL_LINE_STATE, USBD_TRANSFER_DIRECTION_OUT,
                          __atomic_load_n(&port->virtualUart->controlLineState, __ATOMIC_SEQ_CST),
                          NULL, 0);
}
