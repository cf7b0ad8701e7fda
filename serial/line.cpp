// Line settings, handshake and flow control: the settings reach the
// emulated UART, DTR and RTS follow their modes, XON/XOFF requests go to the
// transmit path, modem-status changes become holds and events, and RTS
// follows the transmitter in transmit-toggle mode.
#include "serial/line.h"

#include "requests/requests.h"
#include "serial/isr.h"
#include "usb/virtual_uart.h"

// ---------------------------------------------------------------------------
// Modem-control lines. WriteModemControl sends the control-line request only
// when DTR or RTS really changes, so raising a line that is up costs nothing.

static VOID SetModemControlBits(PortExtension* port, UCHAR bits) {
  ChangeModemControl(port, bits, 0);
}

static VOID ClearModemControlBits(PortExtension* port, UCHAR bits) {
  ChangeModemControl(port, 0, bits);
}

// The read buffer is at the XOFF threshold for `xoffLimit` (unsigned: a
// limit above the buffer size wraps and counts as reached).
static BOOLEAN AtXoffThreshold(ULONG bufferSize, ULONG bufferCount, LONG xoffLimit) {
  return bufferSize - (ULONG)xoffLimit <= bufferCount;
}

static BOOLEAN ReadBufferDrained(const PortExtension* port) {
  return port->readBufferCount <= (ULONG)port->handflow.XonLimit;
}

// Something waits for the transmit path: an immediate character or the
// rest of the current write. writeRemaining is read without portLock, as a
// hint: a write handed over after the read raises the transmit-empty cause
// itself, and the transmit path reads the count again under the lock before
// it sends, so a stale answer costs at most one pass of that path.
static BOOLEAN HasDataToSend(const PortExtension* port) {
  return ReadFlowFlag(&port->immediatePending) || DRIVER_BENIGN_RACE(port->writeRemaining) != 0;
}

// The transmit side has nothing left to send: no break, no current write,
// no immediate character, and no queued write that could start now. The
// request slots are read without the cancel spin lock (portLock may be held
// here, and it never comes before the cancel lock): a stale answer only
// moves the RTS drop by one more character time.
static BOOLEAN TransmitSideIdle(const PortExtension* port) {
  ULONG holds = ReadHoldReasons(&port->txHoldReasons);
  return (holds & TX_HOLD_BREAK) == 0 && DRIVER_BENIGN_RACE(port->currentWrite) == NULL &&
         !ReadFlowFlag(&port->immediatePending) && (DRIVER_BENIGN_RACE(IsListEmpty(&port->writeQueue)) || holds != 0);
}

// Handshake modes that make a line follow the read buffer (DTR with
// SERIAL_DTR_HANDSHAKE, RTS with SERIAL_RTS_HANDSHAKE): the line drops with
// the hold at the XOFF threshold and comes back once the buffer has drained.
static VOID ApplyLineHandshake(PortExtension* port, ULONG holdBit, UCHAR mcrBit,
                               const SERIAL_HANDFLOW* newHandflow, ULONG bufferSize,
                               ULONG bufferCount) {
  if (AtXoffThreshold(bufferSize, bufferCount, newHandflow->XoffLimit)) {
    SetHoldReasons(&port->rxHoldReasons, holdBit);
    ClearModemControlBits(port, mcrBit);
  } else if ((ReadHoldReasons(&port->rxHoldReasons) & holdBit) == 0) {
    SetModemControlBits(port, mcrBit);
  } else if (bufferCount > (ULONG)newHandflow->XonLimit) {
    // Held, with the buffer between the new limits: the new setting
    // releases the hold now.
    ClearHoldReasons(&port->rxHoldReasons, holdBit);
    SetModemControlBits(port, mcrBit);
  }
  // Held with the buffer at or below XonLimit: ResumeReceiveFlow releases it
  // at the next read.
}

// ---------------------------------------------------------------------------
// Settings at start and open.

VOID ApplyUartSettings(PortExtension* port) {
  VirtualUart* uart = port->virtualUart;

  // A byte the register held before the settings were in place is discarded.
  KIRQL irql = AcquirePortLock(port);
  (void)ReadReceiveRegister(port);
  ReleasePortLock(port, irql);

  QueryLineCoding(port);
  WriteLineControl(port, port->portLineControl);

  irql = AcquirePortLock(port);
  HandleModemStatus(port, FALSE);
  ULONG baudRate = port->baudRate;
  ReleasePortLock(port, irql);

  uart->lineCoding.dteRate = baudRate;
  if (!NT_SUCCESS(SendLineCoding(port))) {
    // Keep the record in step with what the device really uses.
    QueryLineCoding(port);
  }

  // Causes raised before the settings were in place are discarded.
  for (int i = 0; i < 5; ++i) {
    if (ReadInterruptId(port) & IIR_NO_INTERRUPT) {
      break;
    }
  }
  (void)ExchangeFlowFlag(&port->holdingRegisterEmpty, 1);
}

VOID PreparePortForOpen(PortExtension* port) {
  ApplyUartSettings(port);

  // portOpen is still clear, so every part of the handflow is applied.
  KIRQL irql = AcquirePortLock(port);
  SERIAL_HANDFLOW own = port->handflow;
  ReleasePortLock(port, irql);
  SetupHandflow(port, &own);

  irql = AcquirePortLock(port);
  port->commErrors = 0;
  port->portOpen = 1;
  ReleasePortLock(port, irql);
}

// ---------------------------------------------------------------------------
// Handshake and flow control.

VOID SetupHandflow(PortExtension* port, const SERIAL_HANDFLOW* newHandflow) {
  KIRQL irql = AcquirePortLock(port);
  SERIAL_HANDFLOW old = port->handflow;
  ULONG bufferSize = port->readBufferSize;
  ULONG bufferCount = port->readBufferCount;
  BOOLEAN open = port->portOpen != 0;
  ReleasePortLock(port, irql);

  // Each part compares against the old record, which is replaced only at
  // the end.

  // DTR.
  ULONG dtrMode = newHandflow->ControlHandShake & SERIAL_DTR_MASK;
  if (!open || dtrMode != (old.ControlHandShake & SERIAL_DTR_MASK)) {
    switch (dtrMode) {
      case 0:
        ClearHoldReasons(&port->rxHoldReasons, RX_HOLD_DTR);
        ClearModemControlBits(port, MCR_DTR);
        break;
      case SERIAL_DTR_CONTROL:
        ClearHoldReasons(&port->rxHoldReasons, RX_HOLD_DTR);
        SetModemControlBits(port, MCR_DTR);
        break;
      case SERIAL_DTR_HANDSHAKE:
        ApplyLineHandshake(port, RX_HOLD_DTR, MCR_DTR, newHandflow, bufferSize, bufferCount);
        break;
      default:  // refused by the set-handflow request
        break;
    }
  }

  // RTS.
  ULONG rtsMode = newHandflow->FlowReplace & SERIAL_RTS_MASK;
  if (!open || rtsMode != (old.FlowReplace & SERIAL_RTS_MASK)) {
    switch (rtsMode) {
      case SERIAL_RTS_HANDSHAKE:
        ApplyLineHandshake(port, RX_HOLD_RTS, MCR_RTS, newHandflow, bufferSize, bufferCount);
        break;
      case SERIAL_RTS_CONTROL:
        ClearHoldReasons(&port->rxHoldReasons, RX_HOLD_RTS);
        SetModemControlBits(port, MCR_RTS);
        break;
      case SERIAL_TRANSMIT_TOGGLE: {
        ClearHoldReasons(&port->rxHoldReasons, RX_HOLD_RTS);
        // The mode takes effect at once, so that DropRtsIfIdle and the
        // transmit path see it from now on.
        irql = AcquirePortLock(port);
        port->handflow.FlowReplace =
            (port->handflow.FlowReplace & ~SERIAL_RTS_MASK) | SERIAL_TRANSMIT_TOGGLE;
        BOOLEAN idle = FALSE;
        if ((ReadHoldReasons(&port->txHoldReasons) & TX_HOLD_BREAK) == 0) {
          UCHAR lsr = ProcessLineStatus(port);
          idle = (lsr & LSR_IDLE) == LSR_IDLE && TransmitSideIdle(port);
        }
        ReleasePortLock(port, irql);
        if (idle) {
          DropRtsIfIdle(port);
        } else {
          SetModemControlBits(port, MCR_RTS);
        }
        break;
      }
      default:  // disabled
        ClearHoldReasons(&port->rxHoldReasons, RX_HOLD_RTS);
        ClearModemControlBits(port, MCR_RTS);
        break;
    }
  }

  // XOFF receive flow control.
  BOOLEAN autoReceive = (newHandflow->FlowReplace & SERIAL_AUTO_RECEIVE) != 0;
  if (!open || autoReceive != ((old.FlowReplace & SERIAL_AUTO_RECEIVE) != 0)) {
    if (autoReceive) {
      if (AtXoffThreshold(bufferSize, bufferCount, newHandflow->XoffLimit)) {
        SetHoldReasons(&port->rxHoldReasons, RX_HOLD_XOFF);
        RequestFlowChar(port, FLOW_CHAR_XOFF);
      }
    } else if (ClearHoldReasons(&port->rxHoldReasons, RX_HOLD_XOFF) & RX_HOLD_XOFF) {
      RequestFlowChar(port, FLOW_CHAR_XON);
    }
  }

  // XON/XOFF transmit flow control turned off: a received XOFF no longer holds.
  BOOLEAN autoTransmit = (newHandflow->FlowReplace & SERIAL_AUTO_TRANSMIT) != 0;
  if (!autoTransmit && (!open || (old.FlowReplace & SERIAL_AUTO_TRANSMIT) != 0)) {
    if (ClearHoldReasons(&port->txHoldReasons, TX_HOLD_XOFF) & TX_HOLD_XOFF) {
      RequestFlowChar(port, FLOW_CHAR_XON);
    }
  }

  irql = AcquirePortLock(port);
  port->handflow = *newHandflow;
  ReleasePortLock(port, irql);
}

VOID ApplyHandflow(PortExtension* port, const SERIAL_HANDFLOW* newHandflow) {
  SetupHandflow(port, newHandflow);
  KIRQL irql = AcquirePortLock(port);
  HandleModemStatus(port, FALSE);
  ReleasePortLock(port, irql);
}

VOID EndBreak(PortExtension* port) {
  if ((ReadHoldReasons(&port->txHoldReasons) & TX_HOLD_BREAK) == 0) {
    return;
  }
  VirtualUart* uart = port->virtualUart;
  QueryLineCoding(port);
  // The break bit is carried in the register only; clearing it sends nothing.
  WriteLineControl(port, (UCHAR)(uart->lineControl & ~LCR_BREAK));
  ClearHoldReasons(&port->txHoldReasons, TX_HOLD_BREAK);

  if (ReadHoldReasons(&port->txHoldReasons) == 0 && HasDataToSend(port) && ReadFlowFlag(&port->holdingRegisterEmpty)) {
    KickTransmitter(port);
  } else {
    DropRtsIfIdle(port);
  }
}

VOID ResumeReceiveFlow(PortExtension* port) {
  BOOLEAN drained = ReadBufferDrained(port);
  if (ReadHoldReasons(&port->rxHoldReasons) != 0 && drained) {
    if (ClearHoldReasons(&port->rxHoldReasons, RX_HOLD_DTR) & RX_HOLD_DTR) {
      SetModemControlBits(port, MCR_DTR);
    }
    // Raising RTS also raises data-available again for the bytes that
    // waited in rxRing while the hold was in force.
    if (ClearHoldReasons(&port->rxHoldReasons, RX_HOLD_RTS) & RX_HOLD_RTS) {
      SetModemControlBits(port, MCR_RTS);
    }
    // RX_HOLD_XOFF itself is cleared by the transmit path once the XON is out.
    if (ReadHoldReasons(&port->rxHoldReasons) & RX_HOLD_XOFF) {
      RequestFlowChar(port, FLOW_CHAR_XON);
    }
  }

  VirtualUart* uart = port->virtualUart;
  // The receive path stops at the buffer's XOFF threshold whatever the
  // handshake, leaving the rest in rxRing; with no RTS hold nothing else
  // raises data-available for those bytes, since the modem sends no more
  // while the loop is paused for ring room.
  if (drained && uart->rxRing.count != 0 && (ReadHoldReasons(&port->rxHoldReasons) & RX_HOLD_RTS) == 0) {
    UartSetBits(&uart->lineStatus, LSR_DATA_READY);
    RaiseUartInterrupt(uart, PENDING_RX_DATA);
  }
  if (drained && ExchangeFlowFlag(&uart->rxStalled, 0)) {
    uart->rxRestartPending = 1;
    LARGE_INTEGER due;
    due.QuadPart = -30000;  // 3 ms
    KeSetTimer(&uart->rxTimer, due, &uart->rxTimerDpc);
  }
}

VOID RequestFlowChar(PortExtension* port, ULONG which) {
  // The other flag is cleared before this one is set, so the transmit path
  // never sees both set and never sends the older character after all.
  UCHAR wasXon;
  UCHAR wasXoff;
  if (which == FLOW_CHAR_XON) {
    wasXoff = ExchangeFlowFlag(&port->sendXoffPending, 0);
    wasXon = ExchangeFlowFlag(&port->sendXonPending, 1);
  } else {
    wasXon = ExchangeFlowFlag(&port->sendXonPending, 0);
    wasXoff = ExchangeFlowFlag(&port->sendXoffPending, 1);
  }
  // With a request already pending the transmit path is on its way; it
  // sends the newest character first at its next transmit-empty cause.
  if (!wasXon && !wasXoff && ReadFlowFlag(&port->holdingRegisterEmpty)) {
    KickTransmitter(port);
  }
}

UCHAR HandleModemStatus(PortExtension* port, BOOLEAN fromTransmitPath) {
  VirtualUart* uart = port->virtualUart;
  ULONG holdsOnEntry = ReadHoldReasons(&port->txHoldReasons);

  // Reading the register clears its change bits; one atomic step, so that a
  // change raised meanwhile by the notification loop is not lost.
  UCHAR msr = __atomic_fetch_and(&uart->modemStatus, (UCHAR)~MSR_DELTA_MASK, __ATOMIC_SEQ_CST);

  if (port->escapeChar != 0 && (msr & MSR_DELTA_MASK)) {
    StoreReceivedChar(port, port->escapeChar);
    StoreReceivedChar(port, SERIAL_LSRMST_MST);
    StoreReceivedChar(port, msr);
  }

  ULONG handshake = port->handflow.ControlHandShake;
  if ((handshake & SERIAL_DSR_SENSITIVITY) && (msr & MSR_DSR) == 0) {
    SetHoldReasons(&port->rxHoldReasons, RX_HOLD_DSR);
  } else {
    ClearHoldReasons(&port->rxHoldReasons, RX_HOLD_DSR);
  }

  if (port->waitMask != 0) {
    ULONG mask = port->waitMask;
    if ((mask & SERIAL_EV_CTS) && (msr & MSR_DELTA_CTS)) port->eventHistory |= SERIAL_EV_CTS;
    if ((mask & SERIAL_EV_DSR) && (msr & MSR_DELTA_DSR)) port->eventHistory |= SERIAL_EV_DSR;
    if ((mask & SERIAL_EV_RING) && (msr & MSR_TRAILING_RI)) port->eventHistory |= SERIAL_EV_RING;
    if ((mask & SERIAL_EV_RLSD) && (msr & MSR_DELTA_DCD)) port->eventHistory |= SERIAL_EV_RLSD;
    ReportEvents(port);
  }

  const ULONG lineHolds = TX_HOLD_CTS | TX_HOLD_DSR | TX_HOLD_DCD;
  if (handshake & SERIAL_OUT_HANDSHAKEMASK) {
    ULONG set = 0;
    if ((handshake & SERIAL_CTS_HANDSHAKE) && (msr & MSR_CTS) == 0) set |= TX_HOLD_CTS;
    if ((handshake & SERIAL_DSR_HANDSHAKE) && (msr & MSR_DSR) == 0) set |= TX_HOLD_DSR;
    if ((handshake & SERIAL_DCD_HANDSHAKE) && (msr & MSR_DCD) == 0) set |= TX_HOLD_DCD;
    if (set) SetHoldReasons(&port->txHoldReasons, set);
    if (lineHolds & ~set) ClearHoldReasons(&port->txHoldReasons, lineHolds & ~set);
    // A hold that begins ends the transmission: RTS drops once the line is idle.
    if (holdsOnEntry == 0 && ReadHoldReasons(&port->txHoldReasons) != 0 && IS_TRANSMIT_TOGGLE(port)) {
      QueueCountedDpc(&port->RtsDropTimerDpc, port);
    }
  } else {
    ClearHoldReasons(&port->txHoldReasons, lineHolds);
  }

  // The transmit path restarts itself; everyone else kicks it when the last
  // hold has gone and data waits.
  if (!fromTransmitPath && holdsOnEntry != 0 && ReadHoldReasons(&port->txHoldReasons) == 0 &&
      HasDataToSend(port) && ReadFlowFlag(&port->holdingRegisterEmpty)) {
    KickTransmitter(port);
  }
  return msr;
}

// ---------------------------------------------------------------------------
// Transmit toggle.

VOID DropRtsIfIdle(PortExtension* port) {
  if (!IS_TRANSMIT_TOGGLE(port) || !TransmitSideIdle(port)) {
    return;
  }
  KIRQL irql = AcquirePortLock(port);
  UCHAR lsr = ProcessLineStatus(port);
  if ((lsr & LSR_IDLE) == LSR_IDLE) {
    ReleasePortLock(port, irql);
    ClearModemControlBits(port, MCR_RTS);
  } else {
    // The last character is still on the wire: look again one character later.
    QueueCountedDpc(&port->RtsDropTimerDpc, port);
    ReleasePortLock(port, irql);
  }
}

VOID StartRtsDropTimer(PKDPC dpc, PVOID deferredContext, PVOID systemArgument1,
                       PVOID systemArgument2) {
  (void)dpc;
  (void)systemArgument1;
  (void)systemArgument2;
  PortExtension* port = static_cast<PortExtension*>(deferredContext);

  KIRQL irql = AcquirePortLock(port);
  ULONG charTime = CharTime100ns(port);
  ReleasePortLock(port, irql);

  // An armed timer is simply moved; its count stands for the new arming.
  ArmCountedTimer(port, &port->RtsDropTimer, -(LONGLONG)charTime);
  CountedDpcDone(port);
}

VOID RtsDropTimerExpired(PKDPC dpc, PVOID deferredContext, PVOID systemArgument1,
                         PVOID systemArgument2) {
  (void)dpc;
  (void)systemArgument1;
  (void)systemArgument2;
  PortExtension* port = static_cast<PortExtension*>(deferredContext);
  DropRtsIfIdle(port);
  CountedDpcDone(port);
}
