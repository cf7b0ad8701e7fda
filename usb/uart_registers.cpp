// The five register operations of the emulated UART. Where a real UART
// would drive a wire, these send a USB class request or hand bytes to the
// transmit path.
//
// The emulated CTS is the transmit ring's high-water signal, not a wire from
// the device: it drops when txRing fills past 80 % (so that a serial core
// with CTS output flow control stops feeding the register) and TransmitThread
// raises it again when the ring drains.
#include "usb/virtual_uart.h"

#include "driver/driver.h"
#include "serial/serial.h"

// ---------------------------------------------------------------------------
// portLock, taken the way the serial core takes it: at DPC level when the
// caller already runs there, else raising to it.

static KIRQL AcquirePortLock(PortExtension* port) {
  KIRQL irql = KeGetCurrentIrql();
  if (irql >= DISPATCH_LEVEL) {
    KeAcquireSpinLockAtDpcLevel(&port->portLock);
    return irql;
  }
  return KeAcquireSpinLockRaiseToDpc(&port->portLock);
}

static VOID ReleasePortLock(PortExtension* port, KIRQL irql) {
  if (irql >= DISPATCH_LEVEL) {
    KeReleaseSpinLockFromDpcLevel(&port->portLock);
  } else {
    KeReleaseSpinLock(&port->portLock, irql);
  }
}

// ---------------------------------------------------------------------------
// Register operations.

// ReadInterruptId: ServiceThread only (the only reader and writer of
// interruptId). Consumes one cause per call, highest priority first.
UCHAR ReadInterruptId(PortExtension* port) {
  VirtualUart* uart = port->virtualUart;
  UCHAR id = (UCHAR)(uart->interruptId & ~IIR_CAUSE_MASK);
  UCHAR pending = UartReadBits(&uart->pendingInterrupts);

  if (pending & PENDING_LINE_STATUS) {
    id |= IIR_LINE_STATUS;
    UartClearBits(&uart->pendingInterrupts, PENDING_LINE_STATUS);
  } else if (pending & PENDING_RX_DATA) {
    id |= IIR_RX_DATA;
    UartClearBits(&uart->pendingInterrupts, PENDING_RX_DATA);
  } else if (pending & PENDING_TX_EMPTY) {
    id |= IIR_TX_EMPTY;
    UartClearBits(&uart->pendingInterrupts, PENDING_TX_EMPTY);
  } else if (pending & PENDING_MODEM_STATUS) {
    id |= IIR_MODEM_STATUS;
    UartClearBits(&uart->pendingInterrupts, PENDING_MODEM_STATUS);
  } else {
    id |= IIR_NO_INTERRUPT;
  }
  uart->interruptId = id;
  return id;
}

// WriteModemControl and ChangeModemControl: any IRQL up to DISPATCH_LEVEL,
// portLock possibly held (so they never take it). The control-line request
// goes out only when DTR or RTS really changed.
//
// Callers run at once from dispatch routines, the service routine and DPCs,
// with no lock in common. The register and the line state are therefore
// changed with compare-and-exchange: a caller that raises or drops one line
// computes the new register from the value it really replaces, so a line
// another caller changed meanwhile keeps its change; each change is
// compared with that value, and a sender whose request may have been
// overtaken by a newer one sends again until the device was last given
// what the register holds.
static VOID UpdateModemControl(PortExtension* port, UCHAR keep, UCHAR set) {
  VirtualUart* uart = port->virtualUart;
  UCHAR old = UartReadBits(&uart->modemControl);
  UCHAR value;
  do {
    value = (UCHAR)((old & keep) | set);
  } while (!__atomic_compare_exchange_n(&uart->modemControl, &old, value, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST));

  UCHAR changed = (UCHAR)((old ^ value) & (MCR_DTR | MCR_RTS));
  if (changed == 0) {
    return;
  }
  USHORT mask = 0;
  USHORT bits = 0;
  if (changed & MCR_DTR) {
    mask |= CONTROL_LINE_DTR;
    bits |= (value & MCR_DTR) ? CONTROL_LINE_DTR : 0;
  }
  if (changed & MCR_RTS) {
    mask |= CONTROL_LINE_RTS;
    bits |= (value & MCR_RTS) ? CONTROL_LINE_RTS : 0;
  }
  USHORT lines = __atomic_load_n(&uart->controlLineState, __ATOMIC_SEQ_CST);
  USHORT updated;
  do {
    updated = (USHORT)((lines & ~mask) | bits);
  } while (!__atomic_compare_exchange_n(&uart->controlLineState, &lines, updated, false,
                                        __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST));

  // The request is queued to the device only inside SendControlLineState,
  // after it has read the line state; another change may be sent in that
  // gap and reach the device first. Whoever finds the state moved on after
  // queueing its own request sends the newer one.
  USHORT sent = updated;
  for (;;) {
    SendControlLineState(port);
    USHORT now = __atomic_load_n(&uart->controlLineState, __ATOMIC_SEQ_CST);
    if (now == sent) {
      break;
    }
    sent = now;
  }

  // While RTS was held low for receive flow control the serial core left
  // bytes in rxRing; raising RTS must make them visible again. The ring
  // count is read without the lock, as a hint: bytes stored after it was
  // read raise data-available themselves.
  if ((updated & CONTROL_LINE_RTS) && DRIVER_BENIGN_RACE(uart->rxRing.count) != 0) {
    UartSetBits(&uart->lineStatus, LSR_DATA_READY);
    RaiseUartInterrupt(uart, PENDING_RX_DATA);
  }
}

VOID WriteModemControl(PortExtension* port, UCHAR value) {
  UpdateModemControl(port, 0, value);
}

VOID ChangeModemControl(PortExtension* port, UCHAR setBits, UCHAR clearBits) {
  UpdateModemControl(port, (UCHAR)~clearBits, setBits);
}

// WriteLineControl: below DISPATCH_LEVEL, portLock not held (the line
// coding is sent synchronously). A change of the break bit or bit 7 alone
// is neither sent nor stored.
NTSTATUS WriteLineControl(PortExtension* port, UCHAR value) {
  DRIVER_ASSERT(KeGetCurrentIrql() < DISPATCH_LEVEL);
  VirtualUart* uart = port->virtualUart;
  if ((value & LCR_FORMAT_MASK) == (uart->lineControl & LCR_FORMAT_MASK)) {
    return STATUS_SUCCESS;
  }

  LineCoding* coding = &uart->lineCoding;
  switch (value & LCR_PARITY_MASK) {
    case LCR_PARITY_NONE: coding->parityType = CDC_PARITY_NONE; break;
    case LCR_PARITY_ODD: coding->parityType = CDC_PARITY_ODD; break;
    case LCR_PARITY_EVEN: coding->parityType = CDC_PARITY_EVEN; break;
    case LCR_PARITY_MARK: coding->parityType = CDC_PARITY_MARK; break;
    case LCR_PARITY_SPACE: coding->parityType = CDC_PARITY_SPACE; break;
    default: break;  // 0x10, 0x20, 0x30 are no parity mode: keep what was there
  }
  UCHAR wordLength = (UCHAR)(value & LCR_WORD_LENGTH_MASK);
  coding->dataBits = (UCHAR)(5 + wordLength);
  if ((value & LCR_EXTRA_STOP_BIT) == 0) {
    coding->charFormat = CDC_STOP_BITS_1;
  } else {
    coding->charFormat = (wordLength == 0) ? CDC_STOP_BITS_1_5 : CDC_STOP_BITS_2;
  }

  // After a failure lineCoding holds the new values while lineControl keeps
  // the old ones, so the next write of the same value tries again.
  NTSTATUS status = SendLineCoding(port);
  if (NT_SUCCESS(status)) {
    uart->lineControl = value;
  }
  return status;
}

// ReadReceiveRegister: caller holds portLock. Data ready stays set after
// the last byte is taken, until a read finds the ring empty.
UCHAR ReadReceiveRegister(PortExtension* port) {
  VirtualUart* uart = port->virtualUart;
  port->rxByteValid = 0;
  if (uart->rxRing.count == 0) {
    UartClearBits(&uart->lineStatus, LSR_DATA_READY);
    return 0;
  }
  UCHAR byte = 0;
  ByteRingGet(port, &uart->rxRing, &byte, 1);
  port->rxByteValid = 1;
  return byte;
}

// ReadReceiveBlock: caller holds portLock. The ring is never read empty
// here, so data ready is left as it is.
ULONG ReadReceiveBlock(PortExtension* port, PUCHAR buffer, ULONG wanted) {
  ULONG taken = ByteRingGet(port, &port->virtualUart->rxRing, buffer, wanted);
  if (taken != 0) {
    port->rxByteValid = 1;
  }
  return taken;
}

// WriteTransmitRegisterLocked: caller holds portLock (so DISPATCH_LEVEL).
// A pending discard takes precedence over the bytes: the ring is emptied
// and nothing is accepted.
ULONG WriteTransmitRegisterLocked(PortExtension* port, const UCHAR* bytes, ULONG length,
                                  TransmitFill* fill) {
  VirtualUart* uart = port->virtualUart;
  ByteRing* ring = &uart->txRing;
  RtlZeroMemory(fill, sizeof(*fill));
  // The purge sets txDiscard under the cancel spin lock, not this one. Bytes
  // appended because the flag was read just before it was set are emptied
  // with the ring by the purge itself, which takes portLock afterwards.
  if (DRIVER_BENIGN_RACE(uart->txDiscard)) {
    // A write purge caught the current write in flight: throw away what the
    // ring holds. The write engine finishes the discard.
    ByteRingReset(ring);
    fill->discarded = TRUE;
    return 0;
  }
  if (bytes == NULL || length == 0) {
    return 0;
  }
  ULONG room = ring->size - ring->count;
  ULONG accepted = length < room ? length : room;
  if (accepted != 0) {
    ByteRingPut(port, ring, bytes, accepted);
  }
  fill->accepted = accepted;
  fill->newCount = ring->count;
  fill->ctsLimit = ring->size * TX_CTS_DROP_PERCENT / 100;
  return accepted;
}

// SignalTransmitFill: any IRQL up to DISPATCH_LEVEL, portLock not held.
VOID SignalTransmitFill(PortExtension* port, const TransmitFill* fill) {
  VirtualUart* uart = port->virtualUart;
  if (fill->discarded) {
    if ((UartReadBits(&uart->modemStatus) & MSR_CTS) == 0) {
      UartSetBits(&uart->modemStatus, MSR_CTS | MSR_DELTA_CTS);
      RaiseUartInterrupt(uart, PENDING_MODEM_STATUS);
    }
    return;
  }
  if (fill->accepted == 0) {
    return;
  }
  if ((UartReadBits(&uart->modemStatus) & MSR_CTS) && fill->newCount > fill->ctsLimit) {
    // The register bits change before the cause is raised, so that the
    // service routine that sees the cause also sees the new CTS.
    UartClearBits(&uart->modemStatus, MSR_CTS);
    UartSetBits(&uart->modemStatus, MSR_DELTA_CTS);
    RaiseUartInterrupt(uart, PENDING_MODEM_STATUS);
  }
  if (fill->newCount > TX_KICK_THRESHOLD) {
    KeSetEvent(&uart->txKickEvent, 1, FALSE);
  }
}

// WriteTransmitRegister: any IRQL up to DISPATCH_LEVEL; takes portLock
// itself, so the caller must not hold it. Returns the bytes accepted.
ULONG WriteTransmitRegister(PortExtension* port, const UCHAR* bytes, ULONG length) {
  DRIVER_ASSERT(KeGetCurrentIrql() <= DISPATCH_LEVEL);
  if (bytes == NULL) {
    return 0;
  }
  TransmitFill fill;
  KIRQL irql = AcquirePortLock(port);
  ULONG accepted = WriteTransmitRegisterLocked(port, bytes, length, &fill);
  ReleasePortLock(port, irql);
  SignalTransmitFill(port, &fill);
  return accepted;
}
