// Port open and close (IRP_MJ_CREATE, IRP_MJ_CLOSE): they bracket
// everything the port does for an application.
//
// The port is exclusive, and exclusivity comes from openCount alone: a
// second open sees the count above 1 and backs out. openMutex serialises
// the settings part of open against query-stop and query-remove;
// closeMutex serialises closes. The notification loop is not touched here:
// it runs for as long as the device is started.
//
// Every failure of open after the settings were applied clears portOpen
// again, so that a failed open never leaves the port looking open to
// query-stop and query-remove (which would keep the device from being
// stopped or removed until another open succeeded).
#include "usb/usb_io.h"

#include "driver/driver.h"
#include "pnp/admission.h"
#include "requests/requests.h"
#include "serial/line.h"
#include "serial/port_state.h"
#include "usb/notification.h"

// ---------------------------------------------------------------------------
// Helpers.

static NTSTATUS CompleteWithStatus(PIRP irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// The same for a request that passed admission: its count goes back too.
static NTSTATUS CompleteAdmitted(PortExtension* port, PIRP irp, NTSTATUS status) {
  CompleteWithStatus(irp, status);
  ReleaseRequest(port);
  return status;
}

static VOID Sleep100ns(LONGLONG relative) {
  LARGE_INTEGER due;
  due.QuadPart = relative;
  KeDelayExecutionThread(KernelMode, FALSE, &due);
}

static VOID ArmTimer(PKTIMER timer, PKDPC dpc, LONGLONG relative) {
  LARGE_INTEGER due;
  due.QuadPart = relative;
  KeSetTimer(timer, due, dpc);
}

// Allocates the read buffer, 64 KiB or else 4 KiB, and sets up the receive
// side of the serial core and the XON/XOFF limits from its size. FALSE (and
// readBufferSize 0) when neither can be had. PASSIVE_LEVEL.
static BOOLEAN SetUpReadBuffer(PortExtension* port) {
  ULONG size = READ_BUFFER_SIZE;
  PUCHAR buffer = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, size, POOL_TAG);
  if (buffer == NULL) {
    size = READ_BUFFER_FALLBACK_SIZE;
    buffer = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, size, POOL_TAG);
  }
  if (buffer == NULL) {
    port->readBufferSize = 0;
    return FALSE;
  }
  RtlZeroMemory(buffer, size);

  KIRQL irql = AcquirePortLock(port);
  port->readBufferBase = buffer;
  port->readFillBuffer = buffer;
  port->readFillPtr = buffer;
  port->readNextChar = buffer;
  port->readLastSlot = buffer + size - 1;
  port->readBufferCount = 0;
  port->readBufferSize = size;
  port->readBufferHighMark = size / 16 + 3 * (size / 4);
  port->handflow.XonLimit = (LONG)(size / 2);
  port->handflow.XoffLimit = (LONG)(size / 8);
  ReleasePortLock(port, irql);
  return TRUE;
}

// Frees the read buffer; readBufferSize 0 afterwards. PASSIVE_LEVEL, only
// while nothing of the serial core can touch the buffer (before the threads
// start or after they stopped and deferred work drained).
static VOID ReleaseReadBuffer(PortExtension* port) {
  KIRQL irql = AcquirePortLock(port);
  PUCHAR buffer = port->readBufferBase;
  port->readBufferBase = NULL;
  port->readFillBuffer = NULL;
  port->readFillPtr = NULL;
  port->readNextChar = NULL;
  port->readLastSlot = NULL;
  port->readBufferCount = 0;
  port->readBufferSize = 0;
  ReleasePortLock(port, irql);
  if (buffer != NULL) {
    ExFreePool(buffer);
  }
}

// State of other parts of the driver that every open starts from scratch.
static VOID ClearPerOpenState(PortExtension* port) {
  port->waitWakeEnabled = 0;
  KIRQL cancelIrql;
  IoAcquireCancelSpinLock(&cancelIrql);
  port->charsQueuedToWrite = 0;
  IoReleaseCancelSpinLock(cancelIrql);

  KIRQL irql = AcquirePortLock(port);
  port->waitResultLocation = NULL;
  port->eventHistory = 0;
  port->waitMask = 0;
  (void)ExchangeFlowFlag(&port->sendXonPending, 0);
  (void)ExchangeFlowFlag(&port->sendXoffPending, 0);
  port->purgeInProgress = 0;
  RtlZeroMemory(&port->perfStats, sizeof(port->perfStats));
  port->escapeChar = 0;
  ReleasePortLock(port, irql);
}

// Ends ServiceThread after TransmitThread failed to start; USB I/O stays
// stopped. PASSIVE_LEVEL.
static VOID StopServiceThreadAlone(VirtualUart* uart) {
  KeSetEvent(&uart->serviceStopEvent, 1, FALSE);
  KeWaitForSingleObject(&uart->serviceStoppedEvent, Executive, KernelMode, FALSE, NULL);
  WaitForUsbThreadEnd(&uart->serviceThread);
  uart->ioStopped = 1;
}

// Raises or drops the emulated CTS with its change bit and reports the
// change through the modem-status interrupt.
static VOID SetEmulatedCts(VirtualUart* uart, BOOLEAN on) {
  if (on) {
    UartSetBits(&uart->modemStatus, MSR_CTS | MSR_DELTA_CTS);
  } else {
    UartClearBits(&uart->modemStatus, MSR_CTS);
    UartSetBits(&uart->modemStatus, MSR_DELTA_CTS);
  }
  RaiseUartInterrupt(uart, PENDING_MODEM_STATUS);
}

// Drops the bias of pendingDpcCount and waits until no counted DPC or armed
// timer of the serial core can still run. Runs under closeMutex (APC_LEVEL);
// the caller adds the bias back after releasing it.
static VOID DrainDeferredWork(PortExtension* port) {
  if (InterlockedDecrement(&port->pendingDpcCount) != 0) {
    KeWaitForSingleObject(&port->pendingDpcDrainEvent, Executive, KernelMode, FALSE, NULL);
  }
}

// ---------------------------------------------------------------------------
// Dispatch routines.

// OpenPort: IRP_MJ_CREATE. PASSIVE_LEVEL. Completes the request.
NTSTATUS OpenPort(PDEVICE_OBJECT deviceObject, PIRP irp) {
  DRIVER_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  PortExtension* port = (PortExtension*)deviceObject->DeviceExtension;

  // Only the extension is looked at before admission. Until this request is
  // admitted nothing keeps a removal from finishing its drain and freeing
  // the VirtualUart under it. The state is read without openMutex: a stale
  // value only decides whether to try, and it is read again once admitted.
  if (DRIVER_BENIGN_RACE(port->pnpState) != PNP_STATE_STARTED) {
    return CompleteWithStatus(irp, STATUS_INSUFFICIENT_RESOURCES);
  }

  ExAcquireFastMutex(&port->openMutex);
  NTSTATUS status = AdmitRequest(irp, port);
  if (status == STATUS_PENDING) {
    ExReleaseFastMutex(&port->openMutex);
    return status;
  }
  if (status != STATUS_SUCCESS) {
    ExReleaseFastMutex(&port->openMutex);
    return CompleteAdmitted(port, irp, status);
  }

  // Admitted: a removal now waits for this request, so the UART may be
  // read. The state is looked at again, since a stop may have come and gone
  // since the first look.
  VirtualUart* uart = port->virtualUart;
  if (port->pnpState != PNP_STATE_STARTED || uart == NULL) {
    ExReleaseFastMutex(&port->openMutex);
    return CompleteAdmitted(port, irp, STATUS_INSUFFICIENT_RESOURCES);
  }
  // A notification pipe whose loop has ended means the device is gone or
  // has stopped talking. A device without one counts as connected, and so
  // does one whose loop is owed a restart (it is started below).
  if (uart->notifyPipe.PipeHandle != NULL && !UartReadBits(&uart->notifyActive) &&
      !UartReadBits(&uart->notifyRestartOwed)) {
    ExReleaseFastMutex(&port->openMutex);
    return CompleteAdmitted(port, irp, STATUS_PORT_DISCONNECTED);
  }

  if (InterlockedIncrement(&port->openCount) != 1) {
    ExReleaseFastMutex(&port->openMutex);
    InterlockedDecrement(&port->openCount);
    return CompleteAdmitted(port, irp, STATUS_ACCESS_DENIED);
  }

  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  if (stack->Parameters.Create.Options & FILE_DIRECTORY_FILE) {
    ExReleaseFastMutex(&port->openMutex);
    status = STATUS_NOT_A_DIRECTORY;
    goto FailOpen;
  }

  if (!SetUpReadBuffer(port)) {
    ExReleaseFastMutex(&port->openMutex);
    status = STATUS_INSUFFICIENT_RESOURCES;
    goto FailOpen;
  }
  ClearPerOpenState(port);
  PreparePortForOpen(port);  // ends by setting portOpen
  ExReleaseFastMutex(&port->openMutex);

  // The notification loop could not start (no memory at the start or the
  // return to full power, no work item for the power-up) or ended by a
  // failed transfer: it starts now, or the open fails as that start did,
  // rather than the port refusing every open from then on. In powerLock's
  // turn, so that it never meets the power-up work starting the same loop,
  // and only at full power on a started device.
  if (uart->notifyPipe.PipeHandle != NULL && UartReadBits(&uart->notifyRestartOwed) &&
      !UartReadBits(&uart->notifyActive)) {
    NTSTATUS notifyStatus = STATUS_PORT_DISCONNECTED;
    if (BeginUsbRestart(port) && !UartReadBits(&uart->notifyActive)) {
      notifyStatus = StartNotificationPipe(port);
    }
    FinishUsbRestart(port);
    if (!UartReadBits(&uart->notifyActive)) {
      status = notifyStatus == STATUS_INSUFFICIENT_RESOURCES ? STATUS_INSUFFICIENT_RESOURCES
                                                             : STATUS_PORT_DISCONNECTED;
      goto FailAfterSettings;
    }
  }

  if (uart->switchDataAltSetting) {
    status = SelectDataInterface(deviceObject, (UCHAR)(uart->controlInterfaceNumber + 1), 1);
    if (!NT_SUCCESS(status)) {
      goto FailAfterSettings;
    }
  }

  // StopUsbIo must only meet running threads or ioStopped set, so every
  // failure from here on leaves ioStopped set again.
  uart->ioStopped = 0;
  status = StartUsbThread(port, ServiceThread, &uart->serviceStartedEvent, &uart->serviceThread);
  if (!NT_SUCCESS(status)) {
    uart->ioStopped = 1;
    goto FailAfterSettings;
  }
  status = StartUsbThread(port, TransmitThread, &uart->txStartedEvent, &uart->txThread);
  if (NT_SUCCESS(status) && uart->txStartFailed) {
    WaitForUsbThreadEnd(&uart->txThread);  // no chunk buffer: the thread is ending
    status = STATUS_INSUFFICIENT_RESOURCES;
  }
  if (!NT_SUCCESS(status)) {
    StopServiceThreadAlone(uart);
    goto FailAfterSettings;
  }

  // The serial core sees a clear-to-send line from the start.
  SetEmulatedCts(uart, TRUE);

  ArmTimer(&uart->txTimer, &uart->txTimerDpc, PACING_DELAY_100NS);
  RecoverReceivePipe(port);
  uart->rxRestartPending = 1;
  ArmTimer(&uart->rxTimer, &uart->rxTimerDpc, RX_START_DELAY_100NS);
  return CompleteAdmitted(port, irp, STATUS_SUCCESS);

FailAfterSettings:
  port->portOpen = 0;
  ReleaseReadBuffer(port);
FailOpen:
  InterlockedDecrement(&port->openCount);
  return CompleteAdmitted(port, irp, status);
}

// The serial core reads portOpen and the write position under portLock
// (the service routine, the transmit path, the status request), so close
// changes them under it too. PASSIVE_LEVEL or APC_LEVEL, portLock not held.
static VOID MarkPortClosed(PortExtension* port) {
  KIRQL irql = AcquirePortLock(port);
  port->portOpen = 0;
  ReleasePortLock(port, irql);
}

static VOID ClearWritePosition(PortExtension* port) {
  KIRQL irql = AcquirePortLock(port);
  port->writeRemaining = 0;
  ReleasePortLock(port, irql);
}

// ClosePort: IRP_MJ_CLOSE. PASSIVE_LEVEL. Completes the request. Cleanup
// has cancelled the port's requests before this runs.
NTSTATUS ClosePort(PDEVICE_OBJECT deviceObject, PIRP irp) {
  DRIVER_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  PortExtension* port = (PortExtension*)deviceObject->DeviceExtension;
  VirtualUart* uart = port->virtualUart;

  // Give TransmitThread one chance to send what is queued; whatever is left
  // after StopUsbIo is discarded. The count is only a hint here.
  if (DRIVER_BENIGN_RACE(uart->txRing.count) != 0) {
    Sleep100ns(CLOSE_GRACE_DELAY_100NS);
  }

  ExAcquireFastMutex(&port->closeMutex);
  NTSTATUS status = AdmitRequest(irp, port);
  if (status == STATUS_PENDING) {
    ExReleaseFastMutex(&port->closeMutex);
    return status;
  }
  if (status != STATUS_SUCCESS) {
    // Removal: the port still goes down, as far as it can without the
    // device. The handle is gone whatever the status
    // says, so the port is closed all the same: a port left marked open
    // would refuse every later query-stop and query-remove, and the next
    // open would lose this read buffer. A removed port's close succeeds. A
    // close without a matching open changes nothing.
    const BOOLEAN wasOpen = port->openCount == 1;
    if (wasOpen) {
      MarkPortClosed(port);
      // The application's enable-wake goes with its handle, or the next
      // sleep would arm wake-up for a port nobody holds.
      port->waitWakeEnabled = 0;
      if (port->remoteWakeCapable) {
        CancelWaitWake(port);
      }
      SetEmulatedCts(uart, FALSE);
      StopUsbIo(port);
      ByteRingReset(&uart->rxRing);
      ByteRingReset(&uart->txRing);
      // As at any close, the buffer goes only once no deferred routine can
      // look at it any more.
      DrainDeferredWork(port);
      ReleaseReadBuffer(port);
      InterlockedDecrement(&port->openCount);
    }
    ExReleaseFastMutex(&port->closeMutex);
    if (wasOpen) {
      InterlockedIncrement(&port->pendingDpcCount);  // its bias again
      ClearWritePosition(port);
    }
    // Completed last, when the port is closed: the caller may open it again
    // at once, and once the count is back a removal may delete the device.
    return CompleteAdmitted(port, irp, status == STATUS_DELETE_PENDING ? STATUS_SUCCESS : status);
  }

  if (port->openCount != 1) {
    ExReleaseFastMutex(&port->closeMutex);
    return CompleteAdmitted(port, irp, STATUS_INVALID_DEVICE_REQUEST);
  }

  MarkPortClosed(port);
  EndBreak(port);

  // This side sent XOFF: tell the device it may send again. The byte lands
  // in txRing and leaves only if TransmitThread wakes before the stop.
  if (ReadHoldReasons(&port->rxHoldReasons) & RX_HOLD_XOFF) {
    (void)WriteTransmitRegister(port, &port->specialChars.XonChar, 1);
  }

  port->waitWakeEnabled = 0;
  if (port->remoteWakeCapable) {
    CancelWaitWake(port);
  }

  StopUsbIo(port);

  ChangeModemControl(port, 0, MCR_DTR);
  ChangeModemControl(port, 0, MCR_RTS);
  // No thread consumes this until the next open.
  SetEmulatedCts(uart, FALSE);

  (void)ClearHoldReasons(&port->rxHoldReasons, 0xFFFFFFFFu);
  (void)ClearHoldReasons(&port->txHoldReasons, 0xFFFFFFFFu);
  // Both threads and the receive loop have stopped: nothing else uses the
  // rings now.
  ByteRingReset(&uart->rxRing);
  ByteRingReset(&uart->txRing);

  // A deferred routine still queued may look at the read buffer, so the
  // buffer goes only once they have all run.
  DrainDeferredWork(port);
  ReleaseReadBuffer(port);
  ExReleaseFastMutex(&port->closeMutex);
  InterlockedIncrement(&port->pendingDpcCount);  // its bias again

  InterlockedDecrement(&port->openCount);
  ClearWritePosition(port);

  status = STATUS_SUCCESS;
  if (uart->switchDataAltSetting) {
    status = SelectDataInterface(deviceObject, (UCHAR)(uart->controlInterfaceNumber + 1), 0);
  }
  return CompleteAdmitted(port, irp, status);
}
