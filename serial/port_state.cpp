// Port state: InitPortState, the drain DPC, the service routine's own count,
// portLock and the character time.
#include "serial/port_state.h"

#include "driver/driver.h"
#include "serial/isr.h"
#include "serial/line.h"
#include "requests/immediate.h"
#include "requests/rw.h"
#include "requests/wait.h"

// ---------------------------------------------------------------------------
// InitPortState.

// The receive trigger code for a trigger level in bytes; a level the FIFO
// cannot trigger at (1 included) gives the one-byte code.
static UCHAR RxTriggerCode(ULONG level) {
  switch (level) {
    case 4:
      return RX_FIFO_TRIGGER_4;
    case 8:
      return RX_FIFO_TRIGGER_8;
    case 14:
      return RX_FIFO_TRIGGER_14;
    default:
      return RX_FIFO_TRIGGER_1;
  }
}

// The deferred-work objects. Every DPC's context is the port.
static VOID InitDeferredWork(PortExtension* port) {
  KeInitializeTimer(&port->ReadTotalTimer);
  KeInitializeTimer(&port->ReadIntervalTimer);
  KeInitializeTimer(&port->WriteTotalTimer);
  KeInitializeTimer(&port->ImmediateTotalTimer);
  KeInitializeTimer(&port->XoffCounterTimer);
  KeInitializeTimer(&port->RtsDropTimer);

  KeInitializeDpc(&port->WriteDoneDpc, WriteDoneDpcRoutine, port);
  KeInitializeDpc(&port->ReadDoneDpc, ReadDoneDpcRoutine, port);
  KeInitializeDpc(&port->ReadTotalTimeoutDpc, ReadTotalTimeoutDpcRoutine, port);
  KeInitializeDpc(&port->ReadIntervalTimeoutDpc, ReadIntervalTimeoutDpcRoutine, port);
  KeInitializeDpc(&port->WriteTotalTimeoutDpc, WriteTotalTimeoutDpcRoutine, port);
  KeInitializeDpc(&port->LineErrorDpc, LineErrorDpcRoutine, port);
  KeInitializeDpc(&port->WaitDoneDpc, WaitDoneDpcRoutine, port);
  KeInitializeDpc(&port->ImmediateDoneDpc, ImmediateDoneDpcRoutine, port);
  KeInitializeDpc(&port->ImmediateTimeoutDpc, ImmediateTimeoutDpcRoutine, port);
  KeInitializeDpc(&port->XoffCounterTimeoutDpc, XoffCounterTimeoutDpcRoutine, port);
  KeInitializeDpc(&port->XoffCounterDoneDpc, XoffCounterDoneDpcRoutine, port);
  KeInitializeDpc(&port->RtsDropTimerDpc, StartRtsDropTimer, port);
  KeInitializeDpc(&port->RtsDropDpc, RtsDropTimerExpired, port);
  KeInitializeDpc(&port->DpcDrainDpc, SignalDpcDrain, port);
}

// InitPortState: see port_state.h.
NTSTATUS InitPortState(PDEVICE_OBJECT deviceObject, const StartConfiguration* config) {
  DRIVER_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  PortExtension* port = (PortExtension*)deviceObject->DeviceExtension;

  // 1. The dispatch record outlives restarts; only the first start makes it.
  if (port->interruptDispatchRecord == NULL) {
    InterruptDispatchRecord* record = (InterruptDispatchRecord*)ExAllocatePoolWithTag(
        NonPagedPool, sizeof(InterruptDispatchRecord), POOL_TAG);
    if (record == NULL) {
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(record, sizeof(InterruptDispatchRecord));
    InitializeListHead(&record->listHead);
    port->interruptDispatchRecord = record;
  }

  // 2. The locks were made ready at device creation; a restart must not
  // initialise them again, since requests admitted meanwhile may hold them.

  // 3. Timers and DPCs.
  InitDeferredWork(port);

  // 4. What the start carries over; the port is closed until an open.
  port->clockRate = config->clockRate;
  port->permitShare = config->permitShare;
  port->portOpen = FALSE;
  // Nothing calls through this entry: ServiceThread calls the routine itself.
  port->interruptRoutine = (PVOID)ServiceUartInterrupt;
  port->interruptContext = port;

  // 5, 6. FIFO settings.
  port->rxFifoTrigger = RxTriggerCode(config->rxFifo);
  port->txFifoDepth = (config->txFifo >= 1 && config->txFifo <= 16) ? config->txFifo : 1;

  // 7. Read interval checks.
  port->shortIntervalDelay = SHORT_INTERVAL_DELAY;
  port->longIntervalDelay = LONG_INTERVAL_DELAY;
  port->intervalCutover = INTERVAL_CUTOVER;

  // 8. Handshake, flow characters and the read-buffer limits (all 0 before
  // the first open has given the port a read buffer).
  ULONG size = port->readBufferSize;
  port->handflow.ControlHandShake = SERIAL_DTR_CONTROL;
  port->handflow.FlowReplace = SERIAL_RTS_CONTROL;
  port->handflow.XonLimit = (LONG)(size / 2);
  port->handflow.XoffLimit = (LONG)(size / 8);
  port->readBufferHighMark = 3 * (size / 4) + size / 16;
  port->specialChars.XonChar = DEFAULT_XON_CHAR;
  port->specialChars.XoffChar = DEFAULT_XOFF_CHAR;

  // 9. Character format and rate.
  port->portLineControl = DEFAULT_LINE_CONTROL;
  port->receiveDataMask = 0xFF;
  port->baudRate = DEFAULT_BAUD_RATE;
  port->supportedBauds = DEFAULT_SUPPORTED_BAUDS;
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Drain.

// SignalDpcDrain: see port_state.h.
VOID SignalDpcDrain(PKDPC dpc, PVOID deferredContext, PVOID systemArgument1,
                    PVOID systemArgument2) {
  (void)dpc;
  (void)systemArgument1;
  (void)systemArgument2;
  PortExtension* port = (PortExtension*)deferredContext;
  KeSetEvent(&port->pendingDpcDrainEvent, IO_NO_INCREMENT, FALSE);
}

VOID EnterServiceRun(PortExtension* port) { InterlockedIncrement(&port->pendingDpcCount); }

// The service routine keeps the rule of a real interrupt-service routine,
// which cannot set an event at device IRQL: the drain event is set by
// DpcDrainDpc instead.
VOID LeaveServiceRun(PortExtension* port) {
  if (InterlockedDecrement(&port->pendingDpcCount) == 0) {
    KeInsertQueueDpc(&port->DpcDrainDpc, NULL, NULL);
  }
}

// ---------------------------------------------------------------------------
// portLock.

KIRQL AcquirePortLock(PortExtension* port) {
  KIRQL irql = KeGetCurrentIrql();
  if (irql >= DISPATCH_LEVEL) {
    KeAcquireSpinLockAtDpcLevel(&port->portLock);
    return irql;
  }
  return KeAcquireSpinLockRaiseToDpc(&port->portLock);
}

VOID ReleasePortLock(PortExtension* port, KIRQL irql) {
  if (irql >= DISPATCH_LEVEL) {
    KeReleaseSpinLockFromDpcLevel(&port->portLock);
  } else {
    KeReleaseSpinLock(&port->portLock, irql);
  }
}

// ---------------------------------------------------------------------------
// Character time.

ULONG CharTime100ns(const PortExtension* port) {
  ULONG baud = port->baudRate != 0 ? port->baudRate : LOWEST_BAUD_RATE;
  ULONG bitTime = (baud + 9999999u) / baud;  // 10,000,000 / baud, rounded up
  UCHAR format = port->portLineControl;
  ULONG dataBits = 5u + (format & 0x03u);
  ULONG parityBit = (format & 0x38u) != 0 ? 1u : 0u;
  ULONG extraStopBit = (format & 0x04u) != 0 ? 1u : 0u;
  // The 2: start bit and first stop bit.
  return bitTime * (dataBits + parityBit + extraStopBit + 2u);
}
