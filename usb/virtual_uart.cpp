// The VirtualUart record: creation, release, and the byte rings.
#include "usb/virtual_uart.h"

#include "driver/driver.h"
#include "serial/serial.h"

// ---------------------------------------------------------------------------
// Helpers.

// Gives a ring fresh storage of `size` bytes, empty. PASSIVE_LEVEL.
static NTSTATUS AllocateRing(ByteRing* ring, ULONG size) {
  ring->base = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, size, POOL_TAG);
  if (ring->base == NULL) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  RtlZeroMemory(ring->base, size);
  ring->size = size;
  ByteRingReset(ring);
  return STATUS_SUCCESS;
}

static VOID FreeRing(ByteRing* ring) {
  if (ring->base != NULL) {
    ExFreePoolWithTag(ring->base, POOL_TAG);
  }
  ring->base = NULL;
  ring->readPtr = NULL;
  ring->writePtr = NULL;
  ring->size = 0;
  ring->count = 0;
}

// ---------------------------------------------------------------------------
// The record.

// InitVirtualUart: PASSIVE_LEVEL, no locks held or taken. Called once by
// device creation after the extension has been zeroed.
NTSTATUS InitVirtualUart(PDEVICE_OBJECT deviceObject) {
  DRIVER_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  PortExtension* port = (PortExtension*)deviceObject->DeviceExtension;

  VirtualUart* uart =
      (VirtualUart*)ExAllocatePoolWithTag(NonPagedPool, sizeof(VirtualUart), POOL_TAG);
  port->virtualUart = uart;
  if (uart == NULL) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // Zeroing the whole record clears the pipe slots, the configuration
  // fields, the line coding, the control-line state, the notification and
  // staging buffers and every boolean; the steps below set what is not zero.
  RtlZeroMemory(uart, sizeof(VirtualUart));

  KeInitializeEvent(&uart->uartInterruptEvent, SynchronizationEvent, FALSE);
  KeInitializeEvent(&uart->serviceStopEvent, SynchronizationEvent, FALSE);

  KeInitializeDpc(&uart->rxTimerDpc, RxTimerDpc, deviceObject);
  KeInitializeTimer(&uart->rxTimer);
  KeInitializeDpc(&uart->txTimerDpc, TxTimerDpc, port);
  KeInitializeTimer(&uart->txTimer);

  KeInitializeEvent(&uart->txKickEvent, SynchronizationEvent, FALSE);
  KeInitializeEvent(&uart->txStopEvent, SynchronizationEvent, FALSE);
  KeInitializeEvent(&uart->serviceStoppedEvent, SynchronizationEvent, FALSE);
  KeInitializeEvent(&uart->txStoppedEvent, SynchronizationEvent, FALSE);
  KeInitializeEvent(&uart->serviceStartedEvent, SynchronizationEvent, FALSE);
  KeInitializeEvent(&uart->txStartedEvent, SynchronizationEvent, FALSE);
  KeInitializeEvent(&uart->txDiscardDoneEvent, SynchronizationEvent, FALSE);
  ExInitializeFastMutex(&uart->stopMutex);
  ExInitializeFastMutex(&uart->abortMutex);

  uart->lineStatus = LSR_IDLE;
  uart->lineControl = LCR_INITIAL;
  uart->modemStatus = 0;
  uart->modemControl = 0;
  uart->interruptId = IIR_INITIAL;
  uart->pendingInterrupts = 0;

  if (!NT_SUCCESS(AllocateRing(&uart->rxRing, RX_RING_SIZE))) {
    goto Fail;
  }
  uart->rxIrpPending = 0;

  if (!NT_SUCCESS(AllocateRing(&uart->txRing, TX_RING_SIZE))) {
    goto Fail;
  }
  uart->rxStalled = 0;
  uart->txBusy = 0;
  uart->rxActive = 0;
  uart->ioStopped = 1;
  return STATUS_SUCCESS;

Fail:
  FreeRing(&uart->rxRing);
  ExFreePoolWithTag(uart, POOL_TAG);
  port->virtualUart = NULL;
  return STATUS_INSUFFICIENT_RESOURCES;
}

// ReleaseVirtualUart: PASSIVE_LEVEL, no locks held. The port is closed and
// its USB I/O stopped; fire-and-forget URBs may still be completing, so the
// record is released only once asyncUrbCount has fallen to 0.
VOID ReleaseVirtualUart(PortExtension* port) {
  DRIVER_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  VirtualUart* uart = port->virtualUart;
  if (uart == NULL) {
    return;
  }
  // Fire-and-forget URBs: a completion's decrement is the last thing it
  // does with the port, so the count alone says when none can touch it any
  // more; it is polled, since nothing may be signalled after that
  // decrement.
  //
  // The record also holds the receive and transmit timers and their DPCs.
  // A cancelled timer whose DPC was already taken from the queue may still
  // be running on another processor: every queued and running DPC is waited
  // for before the memory goes. Such a DPC may set its timer again before
  // it returns (a receive start that finds the last completion finishing)
  // or send a fire-and-forget URB, so the whole wait is repeated until one
  // round leaves both timers unset and no URB outstanding. Device deletion,
  // which frees the extension with the serial core's DPCs, follows without
  // queueing any, so this wait covers those too.
  LARGE_INTEGER poll;
  poll.QuadPart = ASYNC_URB_DRAIN_POLL_100NS;
  BOOLEAN again;
  do {
    while (InterlockedCompareExchange(&port->asyncUrbCount, 0, 0) != 0) {
      KeDelayExecutionThread(KernelMode, FALSE, &poll);
    }
    KeCancelTimer(&uart->rxTimer);
    KeCancelTimer(&uart->txTimer);
    KeFlushQueuedDpcs();
    again = KeCancelTimer(&uart->rxTimer);
    again |= KeCancelTimer(&uart->txTimer);
    again |= InterlockedCompareExchange(&port->asyncUrbCount, 0, 0) != 0;
  } while (again);

  FreeRing(&uart->rxRing);
  FreeRing(&uart->txRing);
  FreeAbortRequest(uart);
  if (uart->configDescriptor != NULL) {
    ExFreePoolWithTag(uart->configDescriptor, POOL_TAG);
    uart->configDescriptor = NULL;
  }
  port->virtualUart = NULL;
  ExFreePoolWithTag(uart, POOL_TAG);
}

// ---------------------------------------------------------------------------
// Byte rings. The write pointer marks the newest byte held; an empty ring's
// pointers rest together on the last byte taken, and the next byte stored
// goes exactly there. The port argument is unused (uniform signatures).
//
// Both operations move blocks: the bytes held (or the room) are at most two
// runs of storage, one up to its end and one from its start.

// Copies `length` bytes between the ring's storage from `offset` on, wrapping
// at its end, and `outside`; `toRing` says which way.
static VOID CopyAround(ByteRing* ring, ULONG offset, PUCHAR outside, ULONG length,
                       BOOLEAN toRing) {
  if (length == 1) {
    // The receive register takes one byte at a time; a call to copy one
    // byte would cost more than the byte.
    if (toRing) {
      ring->base[offset] = *outside;
    } else {
      *outside = ring->base[offset];
    }
    return;
  }
  ULONG first = ring->size - offset;
  if (first > length) {
    first = length;
  }
  if (toRing) {
    RtlCopyMemory(ring->base + offset, outside, first);
    RtlCopyMemory(ring->base, outside + first, length - first);
  } else {
    RtlCopyMemory(outside, ring->base + offset, first);
    RtlCopyMemory(outside + first, ring->base, length - first);
  }
}

// The storage offset `steps` bytes after `offset`, wrapping at the end.
static ULONG Advance(const ByteRing* ring, ULONG offset, ULONG steps) {
  ULONG to = offset + steps;
  return to >= ring->size ? to - ring->size : to;
}

ULONG ByteRingPut(PortExtension* port, ByteRing* ring, const UCHAR* bytes, ULONG length) {
  UNREFERENCED_PARAMETER(port);
  ULONG room = ring->size - ring->count;
  ULONG stored = length < room ? length : room;
  if (stored == 0) {
    return 0;
  }
  // An empty ring stores its first byte on the rest position; otherwise the
  // next byte goes after the newest.
  ULONG newest = (ULONG)(ring->writePtr - ring->base);
  ULONG at = ring->count == 0 ? newest : Advance(ring, newest, 1);
  CopyAround(ring, at, (PUCHAR)bytes, stored, TRUE);
  ring->writePtr = ring->base + Advance(ring, at, stored - 1);
  ring->count += stored;
  return stored;
}

ULONG ByteRingGet(PortExtension* port, ByteRing* ring, PUCHAR buffer, ULONG wanted) {
  UNREFERENCED_PARAMETER(port);
  ULONG taken = wanted < ring->count ? wanted : ring->count;
  if (taken == 0) {
    return 0;
  }
  ULONG oldest = (ULONG)(ring->readPtr - ring->base);
  CopyAround(ring, oldest, buffer, taken, FALSE);
  // Taking the last byte leaves readPtr on it, where writePtr is.
  ULONG steps = taken == ring->count ? taken - 1 : taken;
  ring->readPtr = ring->base + Advance(ring, oldest, steps);
  ring->count -= taken;
  return taken;
}

VOID ByteRingReset(ByteRing* ring) {
  ring->count = 0;
  ring->readPtr = ring->base;
  ring->writePtr = ring->base;
}
