// The emulated interrupt-service routine: one run serves every raised cause
// of the port's emulated UART. Received bytes reach the read buffer (or the
// waiting read) with flow control, events and error handling; flow
// characters, the immediate character and write data go to the transmit
// register.
//
// portLock is held around each piece of work on the receive state, the
// line-status register and the write position, but never around
// WriteTransmitRegister (which takes it itself).
#include "serial/isr.h"

#include "requests/requests.h"
#include "serial/line.h"
#include "usb/virtual_uart.h"

// ---------------------------------------------------------------------------
// Steps shared with the line-settings routines.

VOID KickTransmitter(PortExtension* port) {
  RaiseUartInterrupt(port->virtualUart, PENDING_TX_EMPTY);
}

VOID ReportEvents(PortExtension* port) {
  if (port->waitResultLocation == NULL || port->eventHistory == 0) {
    return;  // no wait armed: the events stay in the history
  }
  *port->waitResultLocation = port->eventHistory;
  if (port->currentWait != NULL) {
    port->currentWait->IoStatus.Information = sizeof(ULONG);
  }
  port->waitResultLocation = NULL;
  port->eventHistory = 0;
  QueueCountedDpc(&port->WaitDoneDpc, port);
}

// ---------------------------------------------------------------------------
// Receive side.

// Takes one byte from the receive register and counts it; caller holds
// portLock. rxByteValid tells whether there was one.
static UCHAR TakeReceivedByte(PortExtension* port) {
  UCHAR ch = ReadReceiveRegister(port);
  if (port->rxByteValid) {
    port->perfStats.ReceivedCount += 1;
  }
  return ch;
}

BOOLEAN StoreReceivedChar(PortExtension* port, UCHAR ch) {
  if (!port->portOpen || port->readBufferBase == NULL) {
    // Only an open port has a read buffer. Modem-status insertion can reach
    // here from the settings at a start, while the port is closed and the
    // buffer of the last open is gone.
    return TRUE;
  }
  const ULONG handshake = port->handflow.ControlHandShake;
  const ULONG flow = port->handflow.FlowReplace;

  if (handshake & SERIAL_DSR_SENSITIVITY) {
    HandleModemStatus(port, FALSE);
    if (ReadHoldReasons(&port->rxHoldReasons) & RX_HOLD_DSR) {
      return TRUE;  // DSR is off: the character is dropped
    }
  }

  if (port->xoffCounterRemaining != 0) {
    port->xoffCounterRemaining -= 1;
    if (port->xoffCounterRemaining == 0 && port->currentXoffCounter != NULL) {
      port->currentXoffCounter->IoStatus.Status = STATUS_SUCCESS;
      port->currentXoffCounter->IoStatus.Information = 0;
      QueueCountedDpc(&port->XoffCounterDoneDpc, port);
    }
  }

  if (port->readFillBuffer != port->readBufferBase) {
    // A read is being filled directly.
    port->readCharsSinceCheck += 1;
    *port->readFillPtr = ch;
    if (port->readFillPtr == port->readLastSlot) {
      // The read is full: back to the read buffer, and the read is done.
      port->readFillBuffer = port->readBufferBase;
      port->readFillPtr = port->readBufferBase;
      port->readNextChar = port->readBufferBase;
      port->readBufferCount = 0;
      port->readLastSlot = port->readBufferBase + port->readBufferSize - 1;
      PIRP read = port->currentRead;
      read->IoStatus.Information = IoGetCurrentIrpStackLocation(read)->Parameters.Read.Length;
      QueueCountedDpc(&port->ReadDoneDpc, port);
    } else {
      port->readFillPtr += 1;
    }
    return TRUE;
  }

  const ULONG limit = port->readBufferSize - (ULONG)port->handflow.XoffLimit;
  const BOOLEAN room = port->readBufferCount + 1 < limit;

  if (!room) {
    // The buffer reaches its XOFF threshold: hold the sender back by every
    // means the handshake allows.
    if ((handshake & SERIAL_DTR_MASK) == SERIAL_DTR_HANDSHAKE &&
        (ReadHoldReasons(&port->rxHoldReasons) & RX_HOLD_DTR) == 0) {
      SetHoldReasons(&port->rxHoldReasons, RX_HOLD_DTR);
      ChangeModemControl(port, 0, MCR_DTR);
    }
    if ((flow & SERIAL_RTS_MASK) != 0 && (ReadHoldReasons(&port->rxHoldReasons) & RX_HOLD_RTS) == 0) {
      SetHoldReasons(&port->rxHoldReasons, RX_HOLD_RTS);
      ChangeModemControl(port, 0, MCR_RTS);
    }
    if ((flow & SERIAL_AUTO_RECEIVE) && (ReadHoldReasons(&port->rxHoldReasons) & RX_HOLD_XOFF) == 0) {
      SetHoldReasons(&port->rxHoldReasons, RX_HOLD_XOFF);
      RequestFlowChar(port, FLOW_CHAR_XOFF);
    }
  }

  if (port->readBufferCount < port->readBufferSize) {
    *port->readFillPtr = ch;
    port->readBufferCount += 1;
    if (port->readBufferCount == port->readBufferHighMark &&
        (port->waitMask & SERIAL_EV_RX80FULL)) {
      port->eventHistory |= SERIAL_EV_RX80FULL;
      ReportEvents(port);
    }
    if (port->readFillPtr == port->readLastSlot) {
      port->readFillPtr = port->readBufferBase;
    } else {
      port->readFillPtr += 1;
    }
    return room;
  }

  // The buffer is full: the character is lost.
  port->perfStats.BufferOverrunErrorCount += 1;
  port->commErrors |= SERIAL_ERROR_QUEUEOVERRUN;
  if (flow & SERIAL_ERROR_CHAR) {
    PUCHAR newest = (port->readFillPtr == port->readBufferBase)
                        ? port->readBufferBase + port->readBufferSize - 1
                        : port->readFillPtr - 1;
    *newest = port->specialChars.ErrorChar;
  }
  if (handshake & SERIAL_ERROR_ABORT) {
    QueueCountedDpc(&port->LineErrorDpc, port);
  }
  return room;
}

// The byte that came with a line error is the one waiting in the receive
// register when the error is read. It is taken once, by the first of the
// handlers below that wants it; *withError says it still waits. Every byte
// behind it is good data and stays for the receive path.

// With SERIAL_ERROR_CHAR a line error is reported in the data as ErrorChar,
// and the byte that came with the error, if still waiting, is thrown away.
static VOID ReplaceWithErrorChar(PortExtension* port, BOOLEAN* withError) {
  StoreReceivedChar(port, port->specialChars.ErrorChar);
  if (*withError) {
    *withError = FALSE;
    port->perfStats.ReceivedCount += 1;
    (void)ReadReceiveRegister(port);
  }
}

// Without SERIAL_ERROR_CHAR the byte that came with the error is kept.
static VOID KeepByteAfterError(PortExtension* port, BOOLEAN* withError) {
  if (*withError) {
    *withError = FALSE;
    UCHAR ch = TakeReceivedByte(port);
    if (port->rxByteValid) {
      StoreReceivedChar(port, ch);
    }
  }
}

UCHAR ProcessLineStatus(PortExtension* port) {
  VirtualUart* uart = port->virtualUart;

  // Reading the register clears its error and break bits. One atomic
  // exchange, so that an error set meanwhile by the notification loop is
  // either read now or kept for the next read.
  BOOLEAN dataWaiting = uart->rxRing.count != 0;
  UCHAR lsr = __atomic_exchange_n(&uart->lineStatus,
                                  (UCHAR)(dataWaiting ? (LSR_IDLE | LSR_DATA_READY) : LSR_IDLE),
                                  __ATOMIC_SEQ_CST);
  lsr = (UCHAR)(dataWaiting ? (lsr | LSR_DATA_READY) : (lsr & ~LSR_DATA_READY));

  (void)ExchangeFlowFlag(&port->holdingRegisterEmpty, (lsr & LSR_THR_EMPTY) ? 1 : 0);
  if ((lsr & LSR_ERROR_BITS) == 0) {
    return lsr;
  }

  const ULONG flow = port->handflow.FlowReplace;
  BOOLEAN withError = (lsr & LSR_DATA_READY) != 0;
  if (port->escapeChar != 0) {
    StoreReceivedChar(port, port->escapeChar);
    StoreReceivedChar(port, (lsr & LSR_DATA_READY) ? SERIAL_LSRMST_LSR_DATA
                                                   : SERIAL_LSRMST_LSR_NODATA);
    StoreReceivedChar(port, lsr);
    KeepByteAfterError(port, &withError);
  }

  if (lsr & LSR_OVERRUN_ERROR) {
    port->perfStats.SerialOverrunErrorCount += 1;
    port->commErrors |= SERIAL_ERROR_OVERRUN;
    if (flow & SERIAL_ERROR_CHAR) {
      ReplaceWithErrorChar(port, &withError);
    } else {
      KeepByteAfterError(port, &withError);
    }
  }

  if (lsr & LSR_BREAK) {
    // A break also shows as parity and framing errors; only the break counts.
    port->commErrors |= SERIAL_ERROR_BREAK;
    if (flow & SERIAL_BREAK_CHAR) {
      StoreReceivedChar(port, port->specialChars.BreakChar);
    }
  } else {
    if (lsr & LSR_PARITY_ERROR) {
      port->perfStats.ParityErrorCount += 1;
      port->commErrors |= SERIAL_ERROR_PARITY;
      if (flow & SERIAL_ERROR_CHAR) {
        ReplaceWithErrorChar(port, &withError);
      }
    }
    if (lsr & LSR_FRAMING_ERROR) {
      port->perfStats.FrameErrorCount += 1;
      port->commErrors |= SERIAL_ERROR_FRAMING;
      if (flow & SERIAL_ERROR_CHAR) {
        ReplaceWithErrorChar(port, &withError);
      }
    }
  }

  if (port->handflow.ControlHandShake & SERIAL_ERROR_ABORT) {
    QueueCountedDpc(&port->LineErrorDpc, port);
  }

  if (port->waitMask != 0) {
    if ((port->waitMask & SERIAL_EV_ERR) &&
        (lsr & (LSR_OVERRUN_ERROR | LSR_PARITY_ERROR | LSR_FRAMING_ERROR))) {
      port->eventHistory |= SERIAL_EV_ERR;
    }
    if ((port->waitMask & SERIAL_EV_BREAK) && (lsr & LSR_BREAK)) {
      port->eventHistory |= SERIAL_EV_BREAK;
    }
    ReportEvents(port);
  }

  if ((lsr & LSR_THR_EMPTY) && (ReadFlowFlag(&port->immediatePending) || port->writeRemaining != 0)) {
    KickTransmitter(port);
  }
  return lsr;
}

// The block path. Most of the time the port's settings ask for nothing per
// character: no masking beyond the data bits, no stripped, flow, event or
// escape character, no DSR gate, no counting XOFF counter, and no line
// error waiting to be handled after the next byte. Then the bytes waiting
// in rxRing go to the waiting read or the read buffer as a block. A block
// takes only bytes that the character path would store plainly, one after
// the other: it stops short of the byte that fills the read, of the byte
// that brings the read buffer to its XOFF threshold (where flow control may
// act and the pass ends), of a full buffer, and of the byte that reaches the
// RX80FULL mark while that event is waited for. The character path goes on
// from there. Both paths so leave the same bytes in the same places and the
// same counts, events and holds.

// Whether the port's settings let received bytes be stored as a block.
// Caller holds portLock.
static BOOLEAN ReceiveTakesBlocks(PortExtension* port) {
  const ULONG flow = port->handflow.FlowReplace;
  return !port->characterPathOnly && port->portOpen && port->readBufferBase != NULL &&
         (flow & (SERIAL_NULL_STRIPPING | SERIAL_AUTO_TRANSMIT)) == 0 &&
         (port->handflow.ControlHandShake & SERIAL_DSR_SENSITIVITY) == 0 &&
         (port->waitMask & (SERIAL_EV_RXCHAR | SERIAL_EV_RXFLAG)) == 0 && port->escapeChar == 0 &&
         port->xoffCounterRemaining == 0 &&
         (UartReadBits(&port->virtualUart->lineStatus) & LSR_ERROR_BITS) == 0;
}

// How many of the bytes in rxRing the next block may take (see above).
// Caller holds portLock.
static ULONG ReceiveBlockLength(PortExtension* port) {
  ULONG n = port->virtualUart->rxRing.count;
  if (port->readFillBuffer != port->readBufferBase) {
    // Into the read itself, short of its last byte.
    ULONG beforeLast = (ULONG)(port->readLastSlot - port->readFillPtr);
    return n < beforeLast ? n : beforeLast;
  }
  const ULONG count = port->readBufferCount;
  const ULONG limit = port->readBufferSize - (ULONG)port->handflow.XoffLimit;
  ULONG room = count + 1 < limit ? limit - 1 - count : 0;
  ULONG space = port->readBufferSize - count;
  if (room > space) {
    room = space;
  }
  if ((port->waitMask & SERIAL_EV_RX80FULL) && count < port->readBufferHighMark) {
    ULONG beforeMark = port->readBufferHighMark - 1 - count;
    if (room > beforeMark) {
      room = beforeMark;
    }
  }
  return n < room ? n : room;
}

// Stores `length` bytes from rxRing as the character path would, one by one;
// `length` comes from ReceiveBlockLength. Caller holds portLock.
static VOID StoreReceivedBlock(PortExtension* port, ULONG length) {
  PUCHAR to = port->readFillPtr;
  ULONG untilLast = (ULONG)(port->readLastSlot - to) + 1;
  ULONG first = length < untilLast ? length : untilLast;
  (void)ReadReceiveBlock(port, to, first);
  // Only the read buffer wraps: a read is never filled to its last byte here.
  PUCHAR next = first == untilLast ? port->readBufferBase : to + first;
  if (first < length) {
    (void)ReadReceiveBlock(port, next, length - first);
    next += length - first;
  }
  if (port->receiveDataMask != 0xFF) {
    const UCHAR mask = port->receiveDataMask;
    for (ULONG i = 0; i < first; ++i) {
      to[i] &= mask;
    }
    for (ULONG i = 0; i < length - first; ++i) {
      port->readBufferBase[i] &= mask;
    }
  }
  port->readFillPtr = next;
  port->perfStats.ReceivedCount += length;
  if (port->readFillBuffer != port->readBufferBase) {
    port->readCharsSinceCheck += length;
  } else {
    port->readBufferCount += length;
  }
}

// Serves the data-available cause: moves bytes from rxRing into the read
// buffer or the waiting read until the ring is empty, the buffer reaches its
// XOFF threshold, or (with line-status insertion) a line error shows.
static VOID ServeReceive(PortExtension* port) {
  VirtualUart* uart = port->virtualUart;
  if (ReadHoldReasons(&port->rxHoldReasons) & RX_HOLD_RTS) {
    // RTS is low for flow control: the bytes wait in rxRing, and raising RTS
    // raises data-available again.
    return;
  }

  KIRQL irql = AcquirePortLock(port);
  BOOLEAN more = TRUE;
  do {
    ULONG block = ReceiveTakesBlocks(port) ? ReceiveBlockLength(port) : 0;
    if (block != 0) {
      StoreReceivedBlock(port, block);
      // As the character path after each character: nothing new to report,
      // but a wait armed meanwhile gets what the history holds.
      if (port->waitMask != 0) {
        ReportEvents(port);
      }
      if ((ProcessLineStatus(port) & LSR_DATA_READY) == 0) {
        more = FALSE;
      }
      continue;
    }
    UCHAR ch = ReadReceiveRegister(port);
    if (port->rxByteValid) {
      port->perfStats.ReceivedCount += 1;
      ch = (UCHAR)(ch & port->receiveDataMask);
      const ULONG flow = port->handflow.FlowReplace;
      const SERIAL_CHARS* chars = &port->specialChars;

      if (ch == 0 && (flow & SERIAL_NULL_STRIPPING)) {
        // Stripped: neither stored nor an event.
      } else if ((flow & SERIAL_AUTO_TRANSMIT) && (ch == chars->XonChar || ch == chars->XoffChar)) {
        // XOFF is tested first, so a character that is both counts as XOFF.
        if (ch == chars->XoffChar) {
          SetHoldReasons(&port->txHoldReasons, TX_HOLD_XOFF);
          if (IS_TRANSMIT_TOGGLE(port)) {
            QueueCountedDpc(&port->RtsDropTimerDpc, port);
          }
        } else {
          ClearHoldReasons(&port->txHoldReasons, TX_HOLD_XOFF);
        }
      } else {
        more = StoreReceivedChar(port, ch);
        if (port->waitMask != 0) {
          if (port->waitMask & SERIAL_EV_RXCHAR) {
            port->eventHistory |= SERIAL_EV_RXCHAR;
          }
          if ((port->waitMask & SERIAL_EV_RXFLAG) && ch == chars->EventChar) {
            port->eventHistory |= SERIAL_EV_RXFLAG;
          }
          ReportEvents(port);
        }
        if (port->escapeChar != 0 && ch == port->escapeChar) {
          // The escape character itself arrives doubled as escape, 0.
          StoreReceivedChar(port, SERIAL_LSRMST_ESCAPE);
        }
      }
    }

    UCHAR lsr = ProcessLineStatus(port);
    if ((lsr & LSR_DATA_READY) == 0) {
      more = FALSE;
    }
    if ((lsr & LSR_ERROR_BITS) && port->escapeChar != 0) {
      more = FALSE;
    }
  } while (more);
  ReleasePortLock(port, irql);

  // A receive loop that paused for ring room starts again 3 ms from now.
  // This timer is the receive loop's own and is not counted.
  if ((ReadHoldReasons(&port->rxHoldReasons) & RX_HOLD_RTS) == 0 && ExchangeFlowFlag(&uart->rxStalled, 0)) {
    uart->rxRestartPending = 1;
    LARGE_INTEGER due;
    due.QuadPart = -30000;
    KeSetTimer(&uart->rxTimer, due, &uart->rxTimerDpc);
  }
}

// ---------------------------------------------------------------------------
// Transmit side.

// One flow byte (XON, XOFF or the immediate character) to the transmit
// register; in transmit-toggle mode RTS goes up first and is dropped again
// one character time after. Returns whether the ring took the byte.
static ULONG SendFlowByte(PortExtension* port, UCHAR ch) {
  BOOLEAN toggle = IS_TRANSMIT_TOGGLE(port);
  if (toggle) {
    ChangeModemControl(port, MCR_RTS, 0);
  }
  KIRQL irql = AcquirePortLock(port);
  port->perfStats.TransmittedCount += 1;
  ReleasePortLock(port, irql);
  ULONG accepted = WriteTransmitRegister(port, &ch, 1);
  if (toggle) {
    QueueCountedDpc(&port->RtsDropTimerDpc, port);
  }
  return accepted;
}

// Hands the next block of the current write to the transmit register and,
// once a block has taken the write's last bytes, queues WriteDoneDpc.
// Returns the bytes accepted.
//
// The block is read from the write, copied into txRing and the write
// position advanced under one hold of portLock. A take-back (cancel, total
// time-out, line-error abort) empties writeRemaining under the same lock,
// so a write taken back is never read again and its buffer may go as soon
// as it completes; and a take-back that comes after the block took the last
// bytes finds nothing to take, leaving the service hold to WriteDoneDpc,
// which this block queues.
static ULONG SendWriteData(PortExtension* port) {
  KIRQL irql = AcquirePortLock(port);
  BOOLEAN waiting = port->writeRemaining != 0;
  ReleasePortLock(port, irql);
  if (!waiting) {
    return 0;  // the write was taken back meanwhile
  }
  // In transmit-toggle mode RTS goes up before the bytes (outside portLock,
  // so that the control-line request is sent at once).
  BOOLEAN toggle = IS_TRANSMIT_TOGGLE(port);
  if (toggle) {
    ChangeModemControl(port, MCR_RTS, 0);
  }

  TransmitFill fill;
  irql = AcquirePortLock(port);
  ULONG n = port->txFifoDepth < port->writeRemaining ? port->txFifoDepth : port->writeRemaining;
  ULONG accepted = 0;
  BOOLEAN discarded = FALSE;
  PIRP finished = NULL;
  if (n != 0) {
    accepted = WriteTransmitRegisterLocked(port, port->writeNextByte, n, &fill);
    discarded = fill.discarded;
    port->perfStats.TransmittedCount += accepted;
    port->writeRemaining -= accepted;
    port->writeNextByte += accepted;
    // A block the register took nothing of (a full ring, a discard) leaves
    // it as empty as it was: a write handed over next must still start the
    // transmitter itself, since this run may end without looking again.
    if (accepted != 0) {
      (void)ExchangeFlowFlag(&port->holdingRegisterEmpty, 0);
    }
    if (discarded) {
      // A purge ends the write here; WriteDoneDpc completes it cancelled.
      port->writeRemaining = 0;
    }
    // With bytes left, the rest goes at the next transmit-empty cause; a
    // full ring (nothing accepted) is not the end of the write.
    if (port->writeRemaining == 0 && (accepted != 0 || discarded)) {
      finished = port->currentWrite;
    }
    if (finished != NULL) {
      PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(finished);
      finished->IoStatus.Information =
          (location->MajorFunction == IRP_MJ_WRITE) ? location->Parameters.Write.Length : 1;
    }
  }
  ReleasePortLock(port, irql);

  if (n != 0) {
    SignalTransmitFill(port, &fill);
  }
  if (toggle) {
    QueueCountedDpc(&port->RtsDropTimerDpc, port);
  }
  if (finished != NULL) {
    QueueCountedDpc(&port->WriteDoneDpc, port);
  }
  return accepted;
}

// Whether the transmit register takes one more byte now. Only this thread
// fills txRing, so room seen here stays until it is used.
static BOOLEAN TransmitRegisterHasRoom(PortExtension* port) {
  KIRQL irql = AcquirePortLock(port);
  const ByteRing* ring = &port->virtualUart->txRing;
  BOOLEAN room = ring->count < ring->size;
  ReleasePortLock(port, irql);
  return room;
}

// Serves the transmitter-empty cause: the first of a pending XON, a pending
// XOFF, the immediate character and write data that its holds allow.
// *lastAccepted becomes the bytes the register took (0 when nothing was
// sent).
static VOID ServeTransmit(PortExtension* port, ULONG* lastAccepted) {
  (void)ExchangeFlowFlag(&port->holdingRegisterEmpty, 1);
  *lastAccepted = 0;
  port->txFifoDepth = TX_BURST_SIZE;

  // writeRemaining is a hint here: SendWriteData reads it again under
  // portLock, and a write handed over after this read raises a cause of its
  // own (HandWriteToTransmitPath), which brings this routine back.
  if (DRIVER_BENIGN_RACE(port->writeRemaining) == 0 && !ReadFlowFlag(&port->immediatePending) &&
      !ReadFlowFlag(&port->sendXoffPending) && !ReadFlowFlag(&port->sendXonPending)) {
    return;
  }
  port->transmittedSinceWait = 1;

  if (port->handflow.ControlHandShake & SERIAL_OUT_HANDSHAKEMASK) {
    // Bring the CTS, DSR and DCD holds up to date before deciding.
    KIRQL irql = AcquirePortLock(port);
    HandleModemStatus(port, TRUE);
    ReleasePortLock(port, irql);
  }

  // A flow byte the ring took counts as accepted like write data, so that
  // the run goes on with a write handed over meanwhile.
  const ULONG holds = ReadHoldReasons(&port->txHoldReasons);
  // While a transmit purge discards the current write, the transmit
  // register throws away whatever it is given. A flow character or the
  // immediate character waits until the discard ends (the write engine
  // brings the transmit path back then) instead of being lost, and the
  // immediate character's success is not reported for a byte never sent.
  // One given just before the purge began is in the ring the purge empties,
  // like any byte given before it. The flag is read without the cancel
  // spin lock the purge sets it under: a byte given just after the purge
  // set it is thrown away with the ring as if given just before.
  const BOOLEAN discarding = DRIVER_BENIGN_RACE(port->virtualUart->txDiscard) != 0;
  if (!discarding && ReadFlowFlag(&port->sendXonPending) && (holds & ~TX_HOLD_XOFF) == 0) {
    // Our XON also ends a hold by a received XOFF.
    *lastAccepted = SendFlowByte(port, port->specialChars.XonChar);
    ClearHoldReasons(&port->txHoldReasons, TX_HOLD_XOFF);
    ClearHoldReasons(&port->rxHoldReasons, RX_HOLD_XOFF);
    ExchangeFlowFlag(&port->sendXonPending, 0);
    (void)ExchangeFlowFlag(&port->holdingRegisterEmpty, 0);
  } else if (!discarding && ReadFlowFlag(&port->sendXoffPending) && holds == 0) {
    *lastAccepted = SendFlowByte(port, port->specialChars.XoffChar);
    if ((port->handflow.FlowReplace & SERIAL_XOFF_CONTINUE) == 0) {
      // Having sent XOFF, we stop sending ourselves until XON.
      SetHoldReasons(&port->txHoldReasons, TX_HOLD_XOFF);
      if (IS_TRANSMIT_TOGGLE(port)) {
        QueueCountedDpc(&port->RtsDropTimerDpc, port);
      }
    }
    ExchangeFlowFlag(&port->sendXoffPending, 0);
    (void)ExchangeFlowFlag(&port->holdingRegisterEmpty, 0);
  } else if (!discarding && (holds == 0 || holds == TX_HOLD_XOFF) && ReadFlowFlag(&port->immediatePending) &&
             TransmitRegisterHasRoom(port) && ExchangeFlowFlag(&port->immediatePending, 0)) {
    // The immediate character goes out even while a received XOFF holds.
    // Taken with the exchange its time-out and cancel withdraw it with, so
    // that exactly one side owns it; once taken, ImmediateDoneDpc ends it.
    // A full transmit ring would lose it: it waits for room instead, and
    // the transmit thread's room signal brings the transmit path back.
    *lastAccepted = SendFlowByte(port, port->immediateChar);
    (void)ExchangeFlowFlag(&port->holdingRegisterEmpty, 0);
    QueueCountedDpc(&port->ImmediateDoneDpc, port);
  } else if (holds == 0) {
    *lastAccepted = SendWriteData(port);
  }
  // Otherwise transmission is held.
}

// ---------------------------------------------------------------------------
// The service routine.

// Causes raised while the port is closed or the device is asleep are
// cleared without being served; received bytes stay in rxRing.
static VOID DrainCauses(PortExtension* port, UCHAR iir) {
  VirtualUart* uart = port->virtualUart;
  while ((iir & IIR_NO_INTERRUPT) == 0) {
    // The cause is in bits 1-3; bits 5-7 of the emulated register are
    // always set and take no part.
    switch (iir & 0x0E) {
      case IIR_MODEM_STATUS:
        UartClearBits(&uart->modemStatus, MSR_DELTA_MASK);
        break;
      case IIR_TX_EMPTY:
        (void)ExchangeFlowFlag(&port->holdingRegisterEmpty, 1);
        break;
      case IIR_LINE_STATUS: {
        KIRQL irql = AcquirePortLock(port);
        __atomic_store_n(&uart->lineStatus,
                         (UCHAR)(uart->rxRing.count != 0 ? (LSR_IDLE | LSR_DATA_READY) : LSR_IDLE),
                         __ATOMIC_SEQ_CST);
        ReleasePortLock(port, irql);
        break;
      }
      default:  // data available: the bytes stay in rxRing
        break;
    }
    iir = ReadInterruptId(port);
  }
}

BOOLEAN ServiceUartInterrupt(PVOID interruptObject, PVOID serviceContext) {
  (void)interruptObject;
  PortExtension* port = static_cast<PortExtension*>(serviceContext);

  UCHAR iir = ReadInterruptId(port);
  // portOpen is read without portLock: a run that finds the port open just
  // as a close marks it closed serves the causes as a run a moment earlier
  // would, with everything it uses still in place, since the close stops
  // this thread before it takes anything away.
  // Held for the whole run, so that close's drain waits for it too.
  EnterServiceRun(port);

  BOOLEAN served = TRUE;
  if (iir & IIR_NO_INTERRUPT) {
    served = FALSE;
  } else if (!DRIVER_BENIGN_RACE(port->portOpen) || port->deviceAwake != 1) {
    DrainCauses(port, iir);
  } else {
    ULONG lastAccepted = 1;
    for (;;) {
      while ((iir & IIR_NO_INTERRUPT) == 0) {
        switch (iir & 0x0E) {
          case IIR_MODEM_STATUS: {
            KIRQL irql = AcquirePortLock(port);
            HandleModemStatus(port, FALSE);
            ReleasePortLock(port, irql);
            lastAccepted = 1;
            break;
          }
          case IIR_TX_EMPTY:
            ServeTransmit(port, &lastAccepted);
            break;
          case IIR_RX_DATA:
          case 0x0C:  // character time-out of a real 16550: data available too
            ServeReceive(port);
            break;
          case IIR_LINE_STATUS: {
            KIRQL irql = AcquirePortLock(port);
            ProcessLineStatus(port);
            ReleasePortLock(port, irql);
            break;
          }
          default:
            break;
        }
        iir = ReadInterruptId(port);
      }

      // No cause left. While the transmit register keeps taking bytes and
      // nothing holds transmission, go on filling the ring block by block.
      KIRQL irql = AcquirePortLock(port);
      UCHAR lsr = ProcessLineStatus(port);
      BOOLEAN sendMore = (lsr & LSR_THR_EMPTY) && lastAccepted != 0 &&
                         ReadHoldReasons(&port->txHoldReasons) == 0 &&
                         (port->writeRemaining != 0 || ReadFlowFlag(&port->immediatePending));
      ReleasePortLock(port, irql);
      if (!sendMore) {
        break;
      }
      ServeTransmit(port, &lastAccepted);
      iir = ReadInterruptId(port);
    }
  }

  LeaveServiceRun(port);
  return served;
}
