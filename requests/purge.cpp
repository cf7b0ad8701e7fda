// The purge engine: ServePurgeQueue.
#include "requests/purge.h"

#include "driver/driver.h"
#include "pnp/admission.h"
#include "requests/requests.h"
#include "requests/rw.h"
#include "serial/line.h"
#include "serial/port_state.h"
#include "usb/virtual_uart.h"

// ---------------------------------------------------------------------------
// Helpers.

// SERIAL_PURGE_RXCLEAR: empties the read buffer, unless a read is being
// filled directly (the buffer is empty then), and lifts the receive holds
// that the full buffer had put on the sender. Bytes still in the receive
// ring have not reached the serial core and stay.
static VOID ClearReadBuffer(PortExtension* port) {
  KIRQL irql = AcquirePortLock(port);
  if (port->readFillBuffer == port->readBufferBase && port->readBufferBase != NULL) {
    port->readBufferCount = 0;
    port->readFillPtr = port->readBufferBase;
    port->readNextChar = port->readBufferBase;
    port->readLastSlot = port->readBufferBase + port->readBufferSize - 1;
    ResumeReceiveFlow(port);
  }
  ReleasePortLock(port, irql);
}

// Empties txRing. The emulated CTS is the ring's back-pressure, so an empty
// ring raises it again.
static VOID ClearTransmitRing(PortExtension* port) {
  VirtualUart* uart = port->virtualUart;
  KIRQL irql = AcquirePortLock(port);
  ByteRingReset(&uart->txRing);
  // A chunk the transmit thread took before this, and may send again after
  // an abort, goes with the ring.
  ++uart->txPurges;
  ReleasePortLock(port, irql);
  if ((UartReadBits(&uart->modemStatus) & MSR_CTS) == 0) {
    UartSetBits(&uart->modemStatus, MSR_CTS | MSR_DELTA_CTS);
    RaiseUartInterrupt(uart, PENDING_MODEM_STATUS);
  }
}

// SERIAL_PURGE_TXABORT: the queued write-queue requests cancelled newest
// first, the current write aborted in place and ended, the counting XOFF
// counter cancelled, the bulk OUT transfer in flight aborted. TRUE when a
// write was aborted in place: txDiscardDoneEvent is set once it has
// completed.
static BOOLEAN AbortWrites(PortExtension* port) {
  PDEVICE_OBJECT device = port->deviceObject;
  VirtualUart* uart = port->virtualUart;
  // Only the write aborted here may signal this purge.
  KeClearEvent(&uart->txDiscardDoneEvent);
  CancelQueueAndCurrent(device, &port->writeQueue, &port->currentWrite, TRUE);
  const BOOLEAN aborted = EndDiscardedWrite(port);
  if (aborted) {
    // What the aborted write had given to the transmit register goes too.
    ClearTransmitRing(port);
  }
  // The queue is empty by now: this reaches the counting counter alone.
  CancelQueueAndCurrent(device, &port->writeQueue, &port->currentXoffCounter, FALSE);
  // txBusy is TransmitThread's, read here without a lock. A transfer the
  // thread starts just after this read carries a chunk it took before the
  // purge emptied the ring, as one that ended a moment before the purge
  // would have, or bytes given after the purge.
  if (DRIVER_BENIGN_RACE(uart->txBusy) && uart->bulkOutPipe.PipeHandle != NULL) {
    (void)AbortPipe(port, &uart->bulkOutPipe);
  }
  return aborted;
}

// ---------------------------------------------------------------------------
// Start routine.

NTSTATUS ServePurgeQueue(PortExtension* port) {
  VirtualUart* uart = port->virtualUart;
  PIRP irp = port->currentPurge;
  while (irp != NULL) {
    const ULONG mask = *(PULONG)irp->AssociatedIrp.SystemBuffer;

    if (mask & SERIAL_PURGE_RXABORT) {
      CancelQueueAndCurrent(port->deviceObject, &port->readQueue, &port->currentRead, FALSE);
    }
    if (mask & SERIAL_PURGE_RXCLEAR) {
      ClearReadBuffer(port);
    }

    port->purgeInProgress = 1;
    BOOLEAN aborted = FALSE;
    if (mask & SERIAL_PURGE_TXABORT) {
      aborted = AbortWrites(port);
    }
    if (mask & SERIAL_PURGE_TXCLEAR) {
      ClearTransmitRing(port);
    }
    port->purgeInProgress = 0;

    // The thread that waits below for the aborted write keeps an admission
    // count of its own once the purge has completed and given back its
    // count: a close and a removal may follow the purge's completion at
    // once, and the port must not be deleted while this thread still waits
    // on its event, nor before the write engine has set that event.
    const BOOLEAN wait = aborted && KeGetCurrentIrql() < DISPATCH_LEVEL;
    if (wait) {
      InterlockedIncrement(&port->outstandingRequests);
    }
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    PIRP next = NULL;
    AdvanceQueue(&port->currentPurge, &port->purgeQueue, &next, TRUE, port);

    // The purge has completed; its thread goes on once the write aborted in
    // place has, too. That write's done DPC is queued already, or another
    // holder is finishing it: the wait ends without the transmit path. It
    // is made for each purge, before the next one may abort another write.
    if (wait) {
      KeWaitForSingleObject(&uart->txDiscardDoneEvent, Executive, KernelMode, FALSE, NULL);
      ReleaseRequest(port);
    }
    irp = next;
  }
  return STATUS_SUCCESS;
}
