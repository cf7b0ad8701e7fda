// The device-control dispatcher: the serial control codes, the internal
// settings and wait-wake codes, the comm status and the queue sizes.
//
// Applications are untrusted: every code checks its buffer lengths and its
// values before it touches anything, so a refused request changes nothing.
// Codes that set something on the device (baud rate, line control, DTR,
// RTS) succeed even when the device refuses the class request; the
// VirtualUart then keeps what the device really uses.
#include "serial/device_control.h"

#include "driver/driver.h"
#include "pnp/admission.h"
#include "requests/immediate.h"
#include "requests/purge.h"
#include "requests/requests.h"
#include "requests/rw.h"
#include "requests/wait.h"
#include "serial/isr.h"
#include "serial/line.h"
#include "serial/port_state.h"
#include "usb/virtual_uart.h"

// The published record sizes that the length checks rely on.
static_assert(sizeof(SERIAL_LINE_CONTROL) == 3, "line control is 3 bytes");
static_assert(sizeof(SERIAL_TIMEOUTS) == 20, "time-outs are 20 bytes");
static_assert(sizeof(SERIAL_CHARS) == 6, "special characters are 6 bytes");
static_assert(sizeof(SERIAL_HANDFLOW) == 16, "handflow is 16 bytes");
static_assert(sizeof(SERIAL_STATUS) == 20, "comm status is 20 bytes");
static_assert(sizeof(SERIAL_XOFF_COUNTER) == 12, "XOFF counter is 12 bytes");
static_assert(sizeof(SERIAL_COMMPROP) == 64, "comm properties are 64 bytes");
static_assert(sizeof(SERIALPERF_STATS) == 24, "statistics are 24 bytes");
static_assert(sizeof(SERIAL_BASIC_SETTINGS) == 44, "basic settings are 44 bytes");
static_assert(sizeof(SERIAL_QUEUE_SIZE) == 8, "queue size is 8 bytes");

// ---------------------------------------------------------------------------
// Constants.

#define WAIT_MASK_INVALID 0xFFFFE000u   // bits above SERIAL_EV_EVENT2
#define PURGE_MASK_INVALID 0xFFFFFFF0u  // bits other than the four purge actions

// What IOCTL_SERIAL_GET_PROPERTIES reports.
#define COMMPROP_PACKET_VERSION 2
#define COMMPROP_CAPABILITIES                                                        \
  (SERIAL_PCF_DTRDSR | SERIAL_PCF_RTSCTS | SERIAL_PCF_CD | SERIAL_PCF_PARITY_CHECK | \
   SERIAL_PCF_XONXOFF | SERIAL_PCF_SETXCHAR | SERIAL_PCF_TOTALTIMEOUTS | SERIAL_PCF_INTTIMEOUTS)
#define COMMPROP_SETTABLE_PARAMS                                                 \
  (SERIAL_SP_PARITY | SERIAL_SP_BAUD | SERIAL_SP_DATABITS | SERIAL_SP_STOPBITS | \
   SERIAL_SP_HANDSHAKING | SERIAL_SP_PARITY_CHECK | SERIAL_SP_CARRIER_DETECT)
#define COMMPROP_SETTABLE_DATA \
  (SERIAL_DATABITS_5 | SERIAL_DATABITS_6 | SERIAL_DATABITS_7 | SERIAL_DATABITS_8)
#define COMMPROP_SETTABLE_STOP_PARITY                                                  \
  (SERIAL_STOPBITS_10 | SERIAL_STOPBITS_15 | SERIAL_STOPBITS_20 | SERIAL_PARITY_NONE | \
   SERIAL_PARITY_ODD | SERIAL_PARITY_EVEN | SERIAL_PARITY_MARK | SERIAL_PARITY_SPACE)

// The basic settings an internal client asks for: no time-outs, DTR and RTS
// disabled, no flow control, FIFO trigger at one byte, one byte per burst.
#define BASIC_TX_FIFO 1u

// Application-sized buffers are charged to the caller's quota, and a quota
// allocation must come back NULL instead of raising: this driver runs no
// exception handler.
#define QUOTA_NON_PAGED_POOL ((POOL_TYPE)(NonPagedPool | POOL_QUOTA_FAIL_INSTEAD_OF_RAISE))

// ---------------------------------------------------------------------------
// Helpers.

// The buffers of a METHOD_BUFFERED request: one system buffer (as large as
// the larger length) holding the input and receiving the output.
struct ControlBuffers {
  PVOID system;
  ULONG inLength;
  ULONG outLength;
};

static ControlBuffers BuffersOf(PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  ControlBuffers b;
  b.system = irp->AssociatedIrp.SystemBuffer;
  b.inLength = stack->Parameters.DeviceIoControl.InputBufferLength;
  b.outLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
  return b;
}

static BOOLEAN InputHolds(const ControlBuffers* b, ULONG size) {
  return b->system != NULL && b->inLength >= size;
}

static BOOLEAN OutputHolds(const ControlBuffers* b, ULONG size) {
  return b->system != NULL && b->outLength >= size;
}

// Stores a ULONG answer; Information is its size.
static NTSTATUS ReturnUlong(PIRP irp, const ControlBuffers* b, ULONG value) {
  if (!OutputHolds(b, sizeof(ULONG))) {
    return STATUS_BUFFER_TOO_SMALL;
  }
  *(PULONG)b->system = value;
  irp->IoStatus.Information = sizeof(ULONG);
  return STATUS_SUCCESS;
}

// Copies `size` bytes of a port field out under portLock (the service
// routine changes the settings and counters under it); Information is the
// size.
static NTSTATUS CopyOutLocked(PortExtension* port, PIRP irp, const ControlBuffers* b,
                              const VOID* field, ULONG size) {
  if (!OutputHolds(b, size)) {
    return STATUS_BUFFER_TOO_SMALL;
  }
  KIRQL irql = AcquirePortLock(port);
  RtlCopyMemory(b->system, field, size);
  ReleasePortLock(port, irql);
  irp->IoStatus.Information = size;
  return STATUS_SUCCESS;
}

static VOID SetModemControlBit(PortExtension* port, UCHAR bit, BOOLEAN on) {
  ChangeModemControl(port, on ? bit : 0, on ? 0 : bit);
}

// ---------------------------------------------------------------------------
// Line settings.

static NTSTATUS SetBaudRate(PortExtension* port, const ControlBuffers* b) {
  if (!InputHolds(b, sizeof(SERIAL_BAUD_RATE))) {
    return STATUS_BUFFER_TOO_SMALL;
  }
  // No range check: the device decides what it can do. A rate of 0 is
  // kept too; the character time counts it as the lowest rate.
  ULONG rate = ((PSERIAL_BAUD_RATE)b->system)->BaudRate;
  KIRQL irql = AcquirePortLock(port);
  port->baudRate = rate;
  ReleasePortLock(port, irql);

  port->virtualUart->lineCoding.dteRate = rate;
  if (!NT_SUCCESS(SendLineCoding(port))) {
    // Keep the record in step with what the device really uses.
    QueryLineCoding(port);
  }
  return STATUS_SUCCESS;
}

// The line-control bits of a SERIAL_LINE_CONTROL, or FALSE for a value or
// combination the UART cannot do.
static BOOLEAN EncodeLineControl(const SERIAL_LINE_CONTROL* lc, UCHAR* format, UCHAR* dataMask) {
  UCHAR bits;
  switch (lc->WordLength) {
    case 5:
      bits = 0;
      *dataMask = 0x1F;
      break;
    case 6:
      bits = 1;
      *dataMask = 0x3F;
      break;
    case 7:
      bits = 2;
      *dataMask = 0x7F;
      break;
    case 8:
      bits = 3;
      *dataMask = 0xFF;
      break;
    default:
      return FALSE;
  }
  switch (lc->Parity) {
    case NO_PARITY:
      bits |= LCR_PARITY_NONE;
      break;
    case ODD_PARITY:
      bits |= LCR_PARITY_ODD;
      break;
    case EVEN_PARITY:
      bits |= LCR_PARITY_EVEN;
      break;
    case MARK_PARITY:
      bits |= LCR_PARITY_MARK;
      break;
    case SPACE_PARITY:
      bits |= LCR_PARITY_SPACE;
      break;
    default:
      return FALSE;
  }
  switch (lc->StopBits) {
    case STOP_BIT_1:
      break;
    case STOP_BITS_1_5:  // one and a half stop bits exist only with 5 data bits
      if (lc->WordLength != 5) return FALSE;
      bits |= LCR_EXTRA_STOP_BIT;
      break;
    case STOP_BITS_2:  // and two stop bits only with more
      if (lc->WordLength == 5) return FALSE;
      bits |= LCR_EXTRA_STOP_BIT;
      break;
    default:
      return FALSE;
  }
  *format = bits;
  return TRUE;
}

static NTSTATUS SetLineControl(PortExtension* port, const ControlBuffers* b) {
  if (!InputHolds(b, sizeof(SERIAL_LINE_CONTROL))) {
    return STATUS_BUFFER_TOO_SMALL;
  }
  UCHAR format;
  UCHAR dataMask;
  if (!EncodeLineControl((PSERIAL_LINE_CONTROL)b->system, &format, &dataMask)) {
    return STATUS_INVALID_PARAMETER;
  }
  KIRQL irql = AcquirePortLock(port);
  port->portLineControl = (UCHAR)((port->portLineControl & LCR_BREAK) | format);
  port->receiveDataMask = dataMask;
  UCHAR wanted = port->portLineControl;
  ReleasePortLock(port, irql);
  // A refused line coding leaves the VirtualUart with the old format; the
  // request succeeds all the same.
  (void)WriteLineControl(port, wanted);
  return STATUS_SUCCESS;
}

static NTSTATUS GetLineControl(PortExtension* port, PIRP irp, const ControlBuffers* b) {
  if (!OutputHolds(b, sizeof(SERIAL_LINE_CONTROL))) {
    return STATUS_BUFFER_TOO_SMALL;
  }
  // What the device last accepted or reported is the truth.
  KIRQL irql = AcquirePortLock(port);
  port->portLineControl = (UCHAR)(port->virtualUart->lineControl & LCR_FORMAT_MASK);
  UCHAR format = port->portLineControl;
  ReleasePortLock(port, irql);

  PSERIAL_LINE_CONTROL lc = (PSERIAL_LINE_CONTROL)b->system;
  UCHAR wordBits = (UCHAR)(format & LCR_WORD_LENGTH_MASK);
  lc->WordLength = (UCHAR)(5 + wordBits);
  switch (format & LCR_PARITY_MASK) {
    case LCR_PARITY_ODD:
      lc->Parity = ODD_PARITY;
      break;
    case LCR_PARITY_EVEN:
      lc->Parity = EVEN_PARITY;
      break;
    case LCR_PARITY_MARK:
      lc->Parity = MARK_PARITY;
      break;
    case LCR_PARITY_SPACE:
      lc->Parity = SPACE_PARITY;
      break;
    default:
      lc->Parity = NO_PARITY;
      break;  // parity enable (bit 3) clear
  }
  if ((format & LCR_EXTRA_STOP_BIT) == 0) {
    lc->StopBits = STOP_BIT_1;
  } else {
    lc->StopBits = (wordBits == 0) ? STOP_BITS_1_5 : STOP_BITS_2;
  }
  irp->IoStatus.Information = sizeof(SERIAL_LINE_CONTROL);
  return STATUS_SUCCESS;
}

static NTSTATUS SetBreakOn(PortExtension* port) {
  if (IS_TRANSMIT_TOGGLE(port)) {
    SetModemControlBit(port, MCR_RTS, TRUE);
  }
  VirtualUart* uart = port->virtualUart;
  QueryLineCoding(port);
  // The break bit alone is not forwarded: the device is sent no break.
  (void)WriteLineControl(port, (UCHAR)(uart->lineControl | LCR_BREAK));
  SetHoldReasons(&port->txHoldReasons, TX_HOLD_BREAK);
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Time-outs, characters, handshake.

static NTSTATUS SetTimeouts(PortExtension* port, const ControlBuffers* b) {
  if (!InputHolds(b, sizeof(SERIAL_TIMEOUTS))) {
    return STATUS_BUFFER_TOO_SMALL;
  }
  const SERIAL_TIMEOUTS* t = (PSERIAL_TIMEOUTS)b->system;
  if (t->ReadIntervalTimeout == MAXULONG && t->ReadTotalTimeoutMultiplier == MAXULONG &&
      t->ReadTotalTimeoutConstant == MAXULONG) {
    return STATUS_INVALID_PARAMETER;
  }
  KIRQL irql = AcquirePortLock(port);
  port->timeouts = *t;
  ReleasePortLock(port, irql);
  return STATUS_SUCCESS;
}

static NTSTATUS SetChars(PortExtension* port, const ControlBuffers* b) {
  if (!InputHolds(b, sizeof(SERIAL_CHARS))) {
    return STATUS_BUFFER_TOO_SMALL;
  }
  const SERIAL_CHARS* chars = (PSERIAL_CHARS)b->system;
  NTSTATUS status = STATUS_SUCCESS;
  KIRQL irql = AcquirePortLock(port);
  // Inserted line status would be indistinguishable from flow control.
  if (port->escapeChar != 0 &&
      (port->escapeChar == chars->XonChar || port->escapeChar == chars->XoffChar)) {
    status = STATUS_INVALID_PARAMETER;
  } else {
    port->specialChars = *chars;
  }
  ReleasePortLock(port, irql);
  return status;
}

static NTSTATUS SetHandflow(PortExtension* port, const ControlBuffers* b) {
  if (!InputHolds(b, sizeof(SERIAL_HANDFLOW))) {
    return STATUS_BUFFER_TOO_SMALL;
  }
  SERIAL_HANDFLOW handflow = *(PSERIAL_HANDFLOW)b->system;
  if ((handflow.ControlHandShake & SERIAL_CONTROL_INVALID) != 0 ||
      (handflow.FlowReplace & SERIAL_FLOW_INVALID) != 0 ||
      (handflow.ControlHandShake & SERIAL_DTR_MASK) == SERIAL_DTR_MASK) {
    return STATUS_INVALID_PARAMETER;
  }

  NTSTATUS status = STATUS_SUCCESS;
  KIRQL irql = AcquirePortLock(port);
  // A limit beyond the read buffer would wrap in the threshold arithmetic
  // and turn receive flow control off (or on for good).
  ULONG size = port->readBufferSize;
  if (handflow.XonLimit < 0 || (ULONG)handflow.XonLimit > size || handflow.XoffLimit < 0 ||
      (ULONG)handflow.XoffLimit > size) {
    status = STATUS_INVALID_PARAMETER;
  } else if (port->escapeChar != 0 && (handflow.FlowReplace & SERIAL_ERROR_CHAR) != 0) {
    // Line-status insertion and error-character replacement exclude each other.
    status = STATUS_INVALID_PARAMETER;
  }
  ReleasePortLock(port, irql);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  ApplyHandflow(port, &handflow);
  return STATUS_SUCCESS;
}

static NTSTATUS SetLsrMstInsert(PortExtension* port, const ControlBuffers* b) {
  if (!InputHolds(b, sizeof(UCHAR))) {
    return STATUS_BUFFER_TOO_SMALL;
  }
  UCHAR escape = *(PUCHAR)b->system;
  NTSTATUS status = STATUS_SUCCESS;
  KIRQL irql = AcquirePortLock(port);
  // 0 turns insertion off and is always accepted.
  if (escape != 0 &&
      (escape == port->specialChars.XoffChar || escape == port->specialChars.XonChar ||
       (port->handflow.FlowReplace & SERIAL_ERROR_CHAR) != 0)) {
    status = STATUS_INVALID_PARAMETER;
  } else {
    port->escapeChar = escape;
  }
  ReleasePortLock(port, irql);
  return status;
}

// ---------------------------------------------------------------------------
// Modem-control lines and flow control by hand.

// SET_DTR and CLR_DTR: refused while DTR follows the read buffer.
static NTSTATUS SetDtr(PortExtension* port, BOOLEAN on) {
  KIRQL irql = AcquirePortLock(port);
  BOOLEAN handshake = (port->handflow.ControlHandShake & SERIAL_DTR_MASK) == SERIAL_DTR_HANDSHAKE;
  ReleasePortLock(port, irql);
  if (handshake) {
    return STATUS_INVALID_PARAMETER;
  }
  SetModemControlBit(port, MCR_DTR, on);
  return STATUS_SUCCESS;
}

// SET_RTS and CLR_RTS: refused while RTS follows the read buffer or the
// transmitter.
static NTSTATUS SetRts(PortExtension* port, BOOLEAN on) {
  KIRQL irql = AcquirePortLock(port);
  ULONG mode = port->handflow.FlowReplace & SERIAL_RTS_MASK;
  ReleasePortLock(port, irql);
  if (mode == SERIAL_RTS_HANDSHAKE || mode == SERIAL_TRANSMIT_TOGGLE) {
    return STATUS_INVALID_PARAMETER;
  }
  SetModemControlBit(port, MCR_RTS, on);
  return STATUS_SUCCESS;
}

static NTSTATUS SetXoff(PortExtension* port) {
  SetHoldReasons(&port->txHoldReasons, TX_HOLD_XOFF);
  if (IS_TRANSMIT_TOGGLE(port)) {
    QueueCountedDpc(&port->RtsDropTimerDpc, port);
  }
  return STATUS_SUCCESS;
}

static NTSTATUS SetXon(PortExtension* port) {
  if (ReadHoldReasons(&port->txHoldReasons) == 0) {
    return STATUS_SUCCESS;
  }
  ClearHoldReasons(&port->txHoldReasons, TX_HOLD_XOFF);
  // A hint without portLock: a write handed over after the read raises the
  // transmit-empty cause itself, and an extra kick costs one pass.
  BOOLEAN dataWaits =
      ReadFlowFlag(&port->immediatePending) || DRIVER_BENIGN_RACE(port->writeRemaining) != 0;
  if (ReadHoldReasons(&port->txHoldReasons) == 0 && dataWaits && ReadFlowFlag(&port->holdingRegisterEmpty)) {
    KickTransmitter(port);
  }
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Status and properties.

static NTSTATUS GetModemStatus(PortExtension* port, PIRP irp, const ControlBuffers* b) {
  if (!OutputHolds(b, sizeof(ULONG))) {
    return STATUS_BUFFER_TOO_SMALL;
  }
  // The read has the side effects of a modem-status cause: events, holds.
  KIRQL irql = AcquirePortLock(port);
  UCHAR msr = HandleModemStatus(port, FALSE);
  ReleasePortLock(port, irql);
  return ReturnUlong(irp, b, msr);
}

static NTSTATUS GetProperties(PortExtension* port, PIRP irp, const ControlBuffers* b) {
  if (!OutputHolds(b, sizeof(SERIAL_COMMPROP))) {
    return STATUS_BUFFER_TOO_SMALL;
  }
  PSERIAL_COMMPROP p = (PSERIAL_COMMPROP)b->system;
  RtlZeroMemory(p, sizeof(*p));
  p->PacketLength = sizeof(SERIAL_COMMPROP);
  p->PacketVersion = COMMPROP_PACKET_VERSION;
  p->ServiceMask = SERIAL_SP_SERIALCOMM;
  p->MaxTxQueue = 0;  // no fixed maximum
  p->MaxRxQueue = 0;
  p->MaxBaud = SERIAL_BAUD_USER;
  p->ProvSubType = SERIAL_SP_RS232;
  p->ProvCapabilities = COMMPROP_CAPABILITIES;
  p->SettableParams = COMMPROP_SETTABLE_PARAMS;
  p->SettableBaud = port->supportedBauds;
  p->SettableData = COMMPROP_SETTABLE_DATA;
  p->SettableStopParity = COMMPROP_SETTABLE_STOP_PARITY;
  p->CurrentTxQueue = 0;
  p->CurrentRxQueue = port->readBufferSize;
  irp->IoStatus.Information = sizeof(SERIAL_COMMPROP);
  return STATUS_SUCCESS;
}

static NTSTATUS ClearStats(PortExtension* port) {
  KIRQL irql = AcquirePortLock(port);
  RtlZeroMemory(&port->perfStats, sizeof(port->perfStats));
  ReleasePortLock(port, irql);
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Queue sizes.

// Quota-charged non-paged storage of `size` bytes, or NULL.
static PUCHAR AllocateForCaller(ULONG size) {
  return (PUCHAR)ExAllocatePoolWithQuotaTag(QUOTA_NON_PAGED_POOL, size, POOL_TAG);
}

// IOCTL_SERIAL_SET_QUEUE_SIZE. Both sizes come from the application, so
// both allocations are charged to its quota (a gigabyte asks fails instead
// of draining non-paged pool), and both are made before anything changes:
// a request that fails leaves both queues as they were. The transmit ring
// takes its new storage only while it is empty, decided under portLock, so
// that no byte written meanwhile is lost. An OutSize of 0 asks for nothing.
// An enlarging InSize hands the request, with its new buffer, to the read
// queue; *handedOn then says the request is no longer the caller's.
static NTSTATUS SetQueueSize(PortExtension* port, PIRP irp, const ControlBuffers* b,
                             BOOLEAN* handedOn) {
  if (!InputHolds(b, sizeof(SERIAL_QUEUE_SIZE))) {
    return STATUS_BUFFER_TOO_SMALL;
  }
  const SERIAL_QUEUE_SIZE sizes = *(PSERIAL_QUEUE_SIZE)b->system;
  ByteRing* ring = &port->virtualUart->txRing;

  // A hint read without the lock: no storage is allocated for a ring that
  // holds data anyway.
  ULONG txSize = sizes.OutSize < TX_RING_MIN_SIZE ? TX_RING_MIN_SIZE : sizes.OutSize;
  PUCHAR txStorage = NULL;
  if (sizes.OutSize != 0 && txSize != ring->size && DRIVER_BENIGN_RACE(ring->count) == 0) {
    txStorage = AllocateForCaller(txSize);
    if (txStorage == NULL) {
      return STATUS_INSUFFICIENT_RESOURCES;
    }
  }
  PUCHAR readBuffer = NULL;
  if (sizes.InSize > port->readBufferSize) {
    readBuffer = AllocateForCaller(sizes.InSize);
    if (readBuffer == NULL) {
      if (txStorage != NULL) {
        ExFreePoolWithTag(txStorage, POOL_TAG);
      }
      return STATUS_INSUFFICIENT_RESOURCES;
    }
  }

  if (txStorage != NULL) {
    PUCHAR unused = txStorage;
    KIRQL irql = AcquirePortLock(port);
    if (ring->count == 0) {
      unused = ring->base;
      ring->base = txStorage;
      ring->size = txSize;
      ByteRingReset(ring);
    }
    ReleasePortLock(port, irql);
    // The old storage, or the new one when bytes came in meanwhile.
    if (unused != NULL) {
      ExFreePoolWithTag(unused, POOL_TAG);
    }
  }

  if (readBuffer == NULL) {
    return STATUS_SUCCESS;
  }
  // The read engine takes the buffer over when the request reaches the head
  // of the read queue; a cancel before that frees it.
  IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.Type3InputBuffer = readBuffer;
  *handedOn = TRUE;
  return EnqueueOrStart(port, irp, &port->readQueue, &port->currentRead, ServeReadQueue);
}

// ---------------------------------------------------------------------------
// Codes handed to the request engines.

static NTSTATUS SetWaitMask(PortExtension* port, PIRP irp, const ControlBuffers* b,
                            BOOLEAN* handedOn) {
  if (!InputHolds(b, sizeof(ULONG))) {
    return STATUS_BUFFER_TOO_SMALL;
  }
  if ((*(PULONG)b->system & WAIT_MASK_INVALID) != 0) {
    return STATUS_INVALID_PARAMETER;
  }
  *handedOn = TRUE;
  return EnqueueOrStart(port, irp, &port->maskQueue, &port->currentMask, ServeMaskQueue);
}

static NTSTATUS WaitOnMask(PortExtension* port, PIRP irp, const ControlBuffers* b,
                           BOOLEAN* handedOn) {
  if (!OutputHolds(b, sizeof(ULONG))) {
    return STATUS_BUFFER_TOO_SMALL;
  }
  *handedOn = TRUE;
  return EnqueueOrStart(port, irp, &port->maskQueue, &port->currentMask, ServeMaskQueue);
}

static NTSTATUS Purge(PortExtension* port, PIRP irp, const ControlBuffers* b, BOOLEAN* handedOn) {
  if (!InputHolds(b, sizeof(ULONG))) {
    return STATUS_BUFFER_TOO_SMALL;
  }
  ULONG mask = *(PULONG)b->system;
  if (mask == 0 || (mask & PURGE_MASK_INVALID) != 0) {
    return STATUS_INVALID_PARAMETER;
  }
  *handedOn = TRUE;
  return EnqueueOrStart(port, irp, &port->purgeQueue, &port->currentPurge, ServePurgeQueue);
}

static NTSTATUS XoffCounter(PortExtension* port, PIRP irp, const ControlBuffers* b,
                            BOOLEAN* handedOn) {
  if (!InputHolds(b, sizeof(SERIAL_XOFF_COUNTER))) {
    return STATUS_BUFFER_TOO_SMALL;
  }
  if (((PSERIAL_XOFF_COUNTER)b->system)->Counter <= 0) {
    return STATUS_INVALID_PARAMETER;
  }
  *handedOn = TRUE;
  return EnqueueOrStart(port, irp, &port->writeQueue, &port->currentWrite, ServeWriteQueue);
}

static NTSTATUS ImmediateChar(PortExtension* port, PIRP irp, const ControlBuffers* b,
                              BOOLEAN* handedOn) {
  if (!InputHolds(b, sizeof(UCHAR))) {
    return STATUS_BUFFER_TOO_SMALL;
  }
  KIRQL cancelIrql;
  IoAcquireCancelSpinLock(&cancelIrql);
  if (port->requestsClosed) {
    IoReleaseCancelSpinLock(cancelIrql);
    return STATUS_DELETE_PENDING;  // a removal has cancelled the slot already
  }
  if (port->currentImmediate != NULL) {
    IoReleaseCancelSpinLock(cancelIrql);
    return STATUS_INVALID_PARAMETER;  // one at a time
  }
  if (irp->Cancel) {
    IoReleaseCancelSpinLock(cancelIrql);
    return STATUS_CANCELLED;
  }
  port->currentImmediate = irp;
  port->charsQueuedToWrite += 1;
  IoReleaseCancelSpinLock(cancelIrql);
  // The request keeps its admission count; whoever completes it gives it
  // back.
  StartImmediateChar(port);
  *handedOn = TRUE;
  return STATUS_PENDING;
}

// ---------------------------------------------------------------------------
// Internal settings.

// Applies a SERIAL_BASIC_SETTINGS record: time-outs, handflow, FIFO values.
static VOID ApplyBasicSettings(PortExtension* port, const SERIAL_BASIC_SETTINGS* settings) {
  KIRQL irql = AcquirePortLock(port);
  port->timeouts = settings->Timeouts;
  ReleasePortLock(port, irql);
  ApplyHandflow(port, &settings->HandFlow);
  port->txFifoDepth = settings->TxFifo;
  port->rxFifoTrigger = (UCHAR)settings->RxFifo;
}

// The internal save-and-reduce: the current settings go out, the basic ones
// come in.
static NTSTATUS SaveAndApplyBasicSettings(PortExtension* port, PIRP irp, const ControlBuffers* b) {
  if (!OutputHolds(b, sizeof(SERIAL_BASIC_SETTINGS))) {
    return STATUS_BUFFER_TOO_SMALL;
  }
  PSERIAL_BASIC_SETTINGS saved = (PSERIAL_BASIC_SETTINGS)b->system;
  KIRQL irql = AcquirePortLock(port);
  saved->Timeouts = port->timeouts;
  saved->HandFlow = port->handflow;
  ReleasePortLock(port, irql);
  saved->RxFifo = port->rxFifoTrigger;
  saved->TxFifo = port->txFifoDepth;
  irp->IoStatus.Information = sizeof(SERIAL_BASIC_SETTINGS);

  SERIAL_BASIC_SETTINGS basic;
  RtlZeroMemory(&basic, sizeof(basic));
  basic.TxFifo = BASIC_TX_FIFO;
  ApplyBasicSettings(port, &basic);
  return STATUS_SUCCESS;
}

static NTSTATUS RestoreSettings(PortExtension* port, const ControlBuffers* b) {
  if (!InputHolds(b, sizeof(SERIAL_BASIC_SETTINGS))) {
    return STATUS_BUFFER_TOO_SMALL;
  }
  SERIAL_BASIC_SETTINGS settings = *(PSERIAL_BASIC_SETTINGS)b->system;
  ApplyBasicSettings(port, &settings);
  return STATUS_SUCCESS;
}

// Wait-wake can be enabled when some sleeping or off state maps to a device
// state from which the device can still wake the system.
static NTSTATUS EnableWaitWake(PortExtension* port) {
  for (ULONG s = PowerSystemSleeping1; s <= PowerSystemShutdown; s++) {
    LONG state = port->systemToDevice[s];
    if (state >= PowerDeviceD0 && state <= port->deviceWake) {
      port->waitWakeEnabled = 1;
      return STATUS_SUCCESS;
    }
  }
  return STATUS_NOT_SUPPORTED;
}

// ---------------------------------------------------------------------------
// Comm status.

VOID GetCommStatus(PortExtension* port, PSERIAL_STATUS status) {
  RtlZeroMemory(status, sizeof(*status));
  // The current write is looked at: the cancel spin lock keeps it from
  // being completed (and freed) meanwhile; portLock comes after it.
  KIRQL cancelIrql;
  IoAcquireCancelSpinLock(&cancelIrql);
  KIRQL irql = AcquirePortLock(port);

  status->Errors = port->commErrors;
  port->commErrors = 0;
  status->EofReceived = FALSE;
  status->AmountInInQueue = port->readBufferCount;

  // A write being handed over counts only with what the transmit register
  // has not taken yet.
  ULONG queued = port->charsQueuedToWrite;
  PIRP write = port->currentWrite;
  if (port->writeRemaining != 0 && write != NULL) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(write);
    ULONG length = stack->MajorFunction == IRP_MJ_WRITE ? stack->Parameters.Write.Length : 1;
    ULONG given = length > port->writeRemaining ? length - port->writeRemaining : 0;
    queued = queued > given ? queued - given : 0;
  }
  status->AmountInOutQueue = queued;
  status->WaitForImmediate = ReadFlowFlag(&port->immediatePending) ? TRUE : FALSE;

  ULONG tx = ReadHoldReasons(&port->txHoldReasons);
  ULONG rx = ReadHoldReasons(&port->rxHoldReasons);
  ULONG reasons = 0;
  if (tx & TX_HOLD_CTS) reasons |= SERIAL_TX_WAITING_FOR_CTS;
  if (tx & TX_HOLD_DSR) reasons |= SERIAL_TX_WAITING_FOR_DSR;
  if (tx & TX_HOLD_DCD) reasons |= SERIAL_TX_WAITING_FOR_DCD;
  if (tx & TX_HOLD_XOFF) reasons |= SERIAL_TX_WAITING_FOR_XON;
  if (rx & RX_HOLD_XOFF) reasons |= SERIAL_TX_WAITING_XOFF_SENT;
  if (tx & TX_HOLD_BREAK) reasons |= SERIAL_TX_WAITING_ON_BREAK;
  if (rx & RX_HOLD_DSR) reasons |= SERIAL_RX_WAITING_FOR_DSR;
  status->HoldReasons = reasons;

  ReleasePortLock(port, irql);
  IoReleaseCancelSpinLock(cancelIrql);
}

static NTSTATUS ReturnCommStatus(PortExtension* port, PIRP irp, const ControlBuffers* b) {
  if (!OutputHolds(b, sizeof(SERIAL_STATUS))) {
    return STATUS_BUFFER_TOO_SMALL;
  }
  GetCommStatus(port, (PSERIAL_STATUS)b->system);
  irp->IoStatus.Information = sizeof(SERIAL_STATUS);
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// The table.

// Serves one control code. Returns its status; *handedOn is set when the
// request went on to a queue and must not be completed here.
static NTSTATUS ServeControlCode(PortExtension* port, PIRP irp, ULONG code, const ControlBuffers* b,
                                 BOOLEAN* handedOn) {
  VirtualUart* uart = port->virtualUart;
  switch (code) {
    case IOCTL_SERIAL_SET_BAUD_RATE:
      return SetBaudRate(port, b);
    case IOCTL_SERIAL_SET_QUEUE_SIZE:
      return SetQueueSize(port, irp, b, handedOn);
    case IOCTL_SERIAL_SET_LINE_CONTROL:
      return SetLineControl(port, b);
    case IOCTL_SERIAL_SET_BREAK_ON:
      return SetBreakOn(port);
    case IOCTL_SERIAL_SET_BREAK_OFF:
      EndBreak(port);
      return STATUS_SUCCESS;
    case IOCTL_SERIAL_IMMEDIATE_CHAR:
      return ImmediateChar(port, irp, b, handedOn);
    case IOCTL_SERIAL_SET_TIMEOUTS:
      return SetTimeouts(port, b);
    case IOCTL_SERIAL_GET_TIMEOUTS:
      return CopyOutLocked(port, irp, b, &port->timeouts, sizeof(port->timeouts));
    case IOCTL_SERIAL_SET_DTR:
      return SetDtr(port, TRUE);
    case IOCTL_SERIAL_CLR_DTR:
      return SetDtr(port, FALSE);
    case IOCTL_SERIAL_RESET_DEVICE:
      return STATUS_SUCCESS;
    case IOCTL_SERIAL_SET_RTS:
      return SetRts(port, TRUE);
    case IOCTL_SERIAL_CLR_RTS:
      return SetRts(port, FALSE);
    case IOCTL_SERIAL_SET_XOFF:
      return SetXoff(port);
    case IOCTL_SERIAL_SET_XON:
      return SetXon(port);
    case IOCTL_SERIAL_GET_WAIT_MASK:
      return ReturnUlong(irp, b, port->waitMask);
    case IOCTL_SERIAL_SET_WAIT_MASK:
      return SetWaitMask(port, irp, b, handedOn);
    case IOCTL_SERIAL_WAIT_ON_MASK:
      return WaitOnMask(port, irp, b, handedOn);
    case IOCTL_SERIAL_PURGE:
      return Purge(port, irp, b, handedOn);
    case IOCTL_SERIAL_GET_BAUD_RATE:
      return ReturnUlong(irp, b, port->baudRate);
    case IOCTL_SERIAL_GET_LINE_CONTROL:
      return GetLineControl(port, irp, b);
    case IOCTL_SERIAL_GET_CHARS:
      return CopyOutLocked(port, irp, b, &port->specialChars, sizeof(port->specialChars));
    case IOCTL_SERIAL_SET_CHARS:
      return SetChars(port, b);
    case IOCTL_SERIAL_GET_HANDFLOW:
      return CopyOutLocked(port, irp, b, &port->handflow, sizeof(port->handflow));
    case IOCTL_SERIAL_SET_HANDFLOW:
      return SetHandflow(port, b);
    case IOCTL_SERIAL_GET_MODEMSTATUS:
      return GetModemStatus(port, irp, b);
    case IOCTL_SERIAL_GET_COMMSTATUS:
      return ReturnCommStatus(port, irp, b);
    case IOCTL_SERIAL_XOFF_COUNTER:
      return XoffCounter(port, irp, b, handedOn);
    case IOCTL_SERIAL_GET_PROPERTIES:
      return GetProperties(port, irp, b);
    case IOCTL_SERIAL_GET_DTRRTS:
      return ReturnUlong(irp, b, UartReadBits(&uart->modemControl) & (SERIAL_DTR_STATE | SERIAL_RTS_STATE));
    case IOCTL_SERIAL_LSRMST_INSERT:
      return SetLsrMstInsert(port, b);
    case IOCTL_SERIAL_CONFIG_SIZE:
      return ReturnUlong(irp, b, 0);
    case IOCTL_SERIAL_GET_STATS:
      return CopyOutLocked(port, irp, b, &port->perfStats, sizeof(port->perfStats));
    case IOCTL_SERIAL_CLEAR_STATS:
      return ClearStats(port);
    case IOCTL_SERIAL_GET_MODEM_CONTROL:
      return ReturnUlong(irp, b, UartReadBits(&uart->modemControl));
    case IOCTL_SERIAL_SET_MODEM_CONTROL:
      if (!InputHolds(b, sizeof(ULONG))) {
        return STATUS_BUFFER_TOO_SMALL;
      }
      // Only DTR and RTS reach the device.
      WriteModemControl(port, (UCHAR)(*(PULONG)b->system & 0xFF));
      return STATUS_SUCCESS;
    case IOCTL_SERIAL_SET_FIFO_CONTROL:
      return InputHolds(b, sizeof(ULONG)) ? STATUS_SUCCESS : STATUS_BUFFER_TOO_SMALL;
    default:
      // IOCTL_SERIAL_GET_COMMCONFIG and IOCTL_SERIAL_SET_COMMCONFIG among them.
      return STATUS_INVALID_PARAMETER;
  }
}

// ---------------------------------------------------------------------------
// Dispatch routines.

NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT deviceObject, PIRP irp) {
  DRIVER_ASSERT(KeGetCurrentIrql() <= APC_LEVEL);
  PortExtension* port = (PortExtension*)deviceObject->DeviceExtension;

  // Only an open port has a serial core to talk to. Nothing is counted.
  if (port->portOpen != 1) {
    irp->IoStatus.Information = 0;
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
  }

  NTSTATUS status;
  if (!AdmitAndCheckErrorAbort(deviceObject, irp, &status)) {
    return status;
  }

  irp->IoStatus.Information = 0;
  const ControlBuffers buffers = BuffersOf(irp);
  BOOLEAN handedOn = FALSE;
  status = ServeControlCode(
      port, irp, IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode,
      &buffers, &handedOn);
  if (handedOn) {
    return status;  // the queue owns the request now
  }
  return CompleteAdmittedRequest(port, irp, status);
}

NTSTATUS DispatchInternalDeviceControl(PDEVICE_OBJECT deviceObject, PIRP irp) {
  DRIVER_ASSERT(KeGetCurrentIrql() <= APC_LEVEL);
  PortExtension* port = (PortExtension*)deviceObject->DeviceExtension;

  NTSTATUS status;
  if (!AdmitAndCheckErrorAbort(deviceObject, irp, &status)) {
    return status;
  }
  irp->IoStatus.Information = 0;

  const ControlBuffers buffers = BuffersOf(irp);
  switch (IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_SERIAL_INTERNAL_DO_WAIT_WAKE:
      status = EnableWaitWake(port);
      break;
    case IOCTL_SERIAL_INTERNAL_CANCEL_WAIT_WAKE:
      port->waitWakeEnabled = 0;
      status = STATUS_SUCCESS;
      break;
    case IOCTL_SERIAL_INTERNAL_BASIC_SETTINGS:
      status = SaveAndApplyBasicSettings(port, irp, &buffers);
      break;
    case IOCTL_SERIAL_INTERNAL_RESTORE_SETTINGS:
      status = RestoreSettings(port, &buffers);
      break;
    default:
      // Not ours (a USB request of a driver above, say): the lower driver
      // completes it, and its count goes back as it leaves.
      IoSkipCurrentIrpStackLocation(irp);
      return ForwardAndRelease(port, port->lowerDevice, irp);
  }

  return CompleteAdmittedRequest(port, irp, status);
}
