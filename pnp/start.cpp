// Device start and the take-down of the serial core's deferred work.
//
// A start runs from the bottom of the stack up: the start request goes to
// the lower drivers first, which start the USB device; then the
// configuration is selected, the port state is brought up, the emulated
// UART made quiet, the names published on the first start, the
// notification loop started, and last, on a restart, the requests held
// since the query-stop dispatched again.
#include "pnp/pnp.h"

#include "driver/driver.h"
#include "naming/naming.h"
#include "requests/requests.h"
#include "serial/isr.h"
#include "serial/line.h"
#include "serial/port_state.h"
#include "usb/notification.h"
#include "usb/virtual_uart.h"

// Receive trigger levels in bytes, as a StartConfiguration carries them.
#define RX_FIFO_LEVEL_1 1u
#define RX_FIFO_LEVEL_4 4u
#define RX_FIFO_LEVEL_8 8u
#define RX_FIFO_LEVEL_14 14u

// A device without a notification pipe reports DSR on, once, at start.
#define MSR_DSR_ON_AT_START (MSR_DSR | MSR_DELTA_DSR)

// ---------------------------------------------------------------------------
// Start configuration.

static ULONG RxFifoLevelOf(UCHAR trigger) {
  switch (trigger) {
    case RX_FIFO_TRIGGER_4:
      return RX_FIFO_LEVEL_4;
    case RX_FIFO_TRIGGER_8:
      return RX_FIFO_LEVEL_8;
    case RX_FIFO_TRIGGER_14:
      return RX_FIFO_LEVEL_14;
    default:
      return RX_FIFO_LEVEL_1;
  }
}

// BuildStartConfiguration: see pnp.h.
NTSTATUS BuildStartConfiguration(PDEVICE_OBJECT deviceObject, StartConfiguration* config,
                                 const StartSnapshot* snapshot) {
  UNREFERENCED_PARAMETER(deviceObject);
  if (snapshot == NULL) {
    const DriverDefaults* defaults = &driverGlobals.driverDefaults;
    config->clockRate = DEFAULT_CLOCK_RATE;
    config->rxFifo = defaults->rxFifo;
    config->txFifo = defaults->txFifo;
    config->permitShare = defaults->permitShare;
  } else {
    config->clockRate = snapshot->clockRate;
    config->rxFifo = RxFifoLevelOf(snapshot->rxFifoTrigger);
    config->txFifo = snapshot->txFifoDepth;
    config->permitShare = snapshot->permitShare;
  }
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Port state.

// "RelinquishPowerPolicy" from the hardware key: a non-zero value gives the
// power policy up. A key that does not open leaves ownsPowerPolicy alone.
static VOID ReadPowerPolicyOwnership(PortExtension* port) {
  HANDLE key = NULL;
  if (!NT_SUCCESS(IoOpenDeviceRegistryKey(port->physicalDevice, PLUGPLAY_REGKEY_DEVICE,
                                          KEY_QUERY_VALUE, &key))) {
    return;
  }
  ULONG relinquish = 0;
  (void)ReadRegistryValue(key, RELINQUISH_POWER_POLICY_VALUE_NAME,
                          sizeof(RELINQUISH_POWER_POLICY_VALUE_NAME), &relinquish,
                          sizeof(relinquish));
  port->ownsPowerPolicy = (UCHAR)(relinquish == 0 ? 1 : 0);
  ZwClose(key);
}

// The service routine in both interrupt-routine entries and the dispatch
// record. Nothing calls through them: ServiceThread calls it directly.
static VOID InstallInterruptRoutine(PortExtension* port) {
  port->headInterruptRoutine = (PVOID)ServiceUartInterrupt;
  port->headInterruptContext = port;
  port->interruptRoutine = (PVOID)ServiceUartInterrupt;
  port->interruptContext = port;
  InterruptDispatchRecord* record = (InterruptDispatchRecord*)port->interruptDispatchRecord;
  if (record != NULL) {
    record->routine = (PVOID)ServiceUartInterrupt;
    record->context = port;
  }
}

// StartPortState: see pnp.h.
NTSTATUS StartPortState(PDEVICE_OBJECT deviceObject, PCM_RESOURCE_LIST allocated,
                        PCM_RESOURCE_LIST translated) {
  UNREFERENCED_PARAMETER(allocated);
  UNREFERENCED_PARAMETER(translated);
  DRIVER_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  PortExtension* port = (PortExtension*)deviceObject->DeviceExtension;
  StartSnapshot* snapshot = NULL;
  StartConfiguration* config = NULL;
  NTSTATUS status;

  const BOOLEAN restart = (port->startFlags & (START_COMPLETED | START_STOPPED)) ==
                          (START_COMPLETED | START_STOPPED);
  if (restart) {
    UpdateFlagsLocked(port, &port->startFlags, START_STOPPED, FALSE);
    port->pnpState = PNP_STATE_RESTARTING;
    port->headInterruptRoutine = NULL;
    port->headInterruptContext = NULL;
    port->interruptRoutine = NULL;
    port->interruptContext = NULL;
    snapshot = (StartSnapshot*)ExAllocatePoolWithTag(NonPagedPool, sizeof(StartSnapshot), POOL_TAG);
    if (snapshot == NULL) {
      // A restart that cannot go on must not leave the port admitting
      // requests as if it had been brought up again.
      status = STATUS_INSUFFICIENT_RESOURCES;
      goto Failed;
    }
    snapshot->clockRate = port->clockRate;
    snapshot->rxFifoTrigger = port->rxFifoTrigger;
    snapshot->txFifoDepth = port->txFifoDepth;
    snapshot->permitShare = port->permitShare;
  } else {
    // Read once in the device's life; a restart keeps the answer.
    ReadPowerPolicyOwnership(port);
  }

  config = (StartConfiguration*)ExAllocatePoolWithTag(NonPagedPool, sizeof(StartConfiguration),
                                                      POOL_TAG);
  if (config == NULL) {
    status = STATUS_INSUFFICIENT_RESOURCES;
    goto Failed;
  }
  RtlZeroMemory(config, sizeof(StartConfiguration));
  (void)BuildStartConfiguration(deviceObject, config, snapshot);

  status = InitPortState(deviceObject, config);
  if (!NT_SUCCESS(status)) {
    goto Failed;
  }
  InstallInterruptRoutine(port);

  // Quiet UART: every control line off, the settings carried over, then DTR
  // and RTS dropped once more from whatever the settings left (each write
  // that changes a line tells the device).
  WriteModemControl(port, 0);
  ApplyUartSettings(port);
  port->portOpen = 0;
  ChangeModemControl(port, 0, MCR_RTS);
  ChangeModemControl(port, 0, MCR_DTR);

  // Once in the device's life: the first start that gets this far. A port
  // without its COM name is one no application finds, and no later start
  // would publish it: the start fails instead, so that the device shows as
  // one that could not start and a new start (the device enabled again,
  // the modem plugged again) tries the whole of it once more. The
  // publication has undone its own part; nothing runs yet that the failed
  // start would have to stop.
  if (port->pnpState == PNP_STATE_NEVER_STARTED) {
    status = PublishExternalNames(port, deviceObject->DriverObject);
    if (!NT_SUCCESS(status)) {
      goto Failed;
    }
  }

  // The held requests of a restart are dispatched again by StartDevice, once
  // the port counts as started and its notification loop runs: a held open
  // finds both.
  port->pnpState = PNP_STATE_STARTED;
  UpdateFlagsLocked(port, &port->pnpFlags, PNP_REMOVING | PNP_STOP_PENDING | PNP_SURPRISE_REMOVED,
                    FALSE);
  UpdateFlagsLocked(port, &port->startFlags, START_COMPLETED, TRUE);

  ExFreePoolWithTag(config, POOL_TAG);
  if (snapshot != NULL) {
    ExFreePoolWithTag(snapshot, POOL_TAG);
  }
  return STATUS_SUCCESS;

Failed:
  // A failed restart leaves the device refusing every non-PnP request until
  // a later start succeeds; a failed first start changes no PnP state.
  if (port->pnpState == PNP_STATE_RESTARTING) {
    CancelAllRequests(deviceObject);
    UpdateFlagsLocked(port, &port->pnpFlags, PNP_REMOVING, TRUE);
    UpdateFlagsLocked(port, &port->startFlags, START_COMPLETED, FALSE);
  }
  if (config != NULL) {
    ExFreePoolWithTag(config, POOL_TAG);
  }
  if (snapshot != NULL) {
    ExFreePoolWithTag(snapshot, POOL_TAG);
  }
  return status;
}

// ---------------------------------------------------------------------------
// The start request.

// StartDevice: see pnp.h.
NTSTATUS StartDevice(PDEVICE_OBJECT deviceObject, PIRP irp) {
  DRIVER_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  PortExtension* port = (PortExtension*)deviceObject->DeviceExtension;
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);

  // The lower drivers start the USB device first.
  KeInitializeEvent(&port->startDoneEvent, SynchronizationEvent, FALSE);
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, SignalEventCompletion, &port->startDoneEvent, TRUE, TRUE, TRUE);
  NTSTATUS status = IoCallDriver(port->lowerDevice, irp);
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&port->startDoneEvent, Executive, KernelMode, FALSE, NULL);
    status = irp->IoStatus.Status;
  }
  if (!NT_SUCCESS(status)) {
    return status;
  }

  const BOOLEAN restart = (port->startFlags & (START_COMPLETED | START_STOPPED)) ==
                          (START_COMPLETED | START_STOPPED);
  // The pipe aborts of every teardown to come travel in a request reserved
  // now: a close, stop, sleep or removal must not wait for memory.
  status = ReserveAbortRequest(port);
  if (status == STATUS_SUCCESS) {
    status = ConfigureUsbDevice(deviceObject);
  }
  if (status == STATUS_SUCCESS) {
    status = StartPortState(deviceObject, stack->Parameters.StartDevice.AllocatedResources,
                            stack->Parameters.StartDevice.AllocatedResourcesTranslated);
  }

  // A failed start leaves the line state alone: the port cannot be opened
  // until a start succeeds, and that start sets it.
  VirtualUart* uart = port->virtualUart;
  if (status == STATUS_SUCCESS) {
    if (uart->notifyPipe.PipeHandle != NULL) {
      // A loop that fails to start leaves notifyActive clear: the port then
      // refuses to open as disconnected.
      (void)StartNotificationPipe(port);
    } else {
      // No interrupt endpoint, no notifications: the port counts as
      // connected and always reports DSR on.
      uart->notifyActive = 1;
      UartSetBits(&uart->modemStatus, MSR_DSR_ON_AT_START);
    }
  }

  InterlockedExchangePointer((PVOID*)&port->waitWakeIrp, NULL);
  InterlockedExchange(&port->waitWakeRequested, 0);
  InterlockedExchange(&port->waitWakeCancelGate, 0);

  // The start's own loops run: from now on a return to D0 restarts them,
  // and an open may restart a notification loop that could not start.
  if (status == STATUS_SUCCESS) {
    PermitUsbRestart(port);
  }

  // Last, so that a held open finds the port started and, on a device with
  // a notification pipe, its loop running or owed a restart (it refuses to
  // open as disconnected otherwise).
  if (status == STATUS_SUCCESS && restart) {
    ReplayStalledRequests(port);
  }
  return status;
}

// ---------------------------------------------------------------------------
// Deferred work.

// CancelPortDeferredWork: see pnp.h.
VOID CancelPortDeferredWork(PortExtension* port) {
  PKTIMER timers[] = {
      &port->ReadTotalTimer,      &port->ReadIntervalTimer, &port->WriteTotalTimer,
      &port->ImmediateTotalTimer, &port->XoffCounterTimer,  &port->RtsDropTimer,
  };
  for (ULONG i = 0; i < sizeof(timers) / sizeof(timers[0]); i++) {
    (void)CancelCountedTimer(timers[i], port);
  }

  // Every DPC but DpcDrainDpc, which is not counted. One that was still
  // queued gives its count back as if it had run.
  PKDPC dpcs[] = {
      &port->WriteDoneDpc,          &port->ReadDoneDpc,           &port->ReadTotalTimeoutDpc,
      &port->ReadIntervalTimeoutDpc, &port->WriteTotalTimeoutDpc, &port->LineErrorDpc,
      &port->ImmediateDoneDpc,      &port->ImmediateTimeoutDpc,   &port->WaitDoneDpc,
      &port->XoffCounterTimeoutDpc, &port->XoffCounterDoneDpc,    &port->RtsDropTimerDpc,
      &port->RtsDropDpc,
  };
  for (ULONG i = 0; i < sizeof(dpcs) / sizeof(dpcs[0]); i++) {
    if (KeRemoveQueueDpc(dpcs[i])) {
      CountedDpcDone(port);
    }
  }
}
