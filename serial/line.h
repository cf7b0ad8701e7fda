// Line settings, handshake and flow control of the serial core.
//
// These routines carry the port's settings to the emulated UART and keep
// the modem lines and the flow-control state right while data moves: the
// settings at start and open, a new SERIAL_HANDFLOW, modem-status changes
// (wait events, output handshake, DSR sensitivity), the end of a break, the
// release of receive flow control once the application has read enough,
// the XON/XOFF requests of the transmit path, and transmit-toggle RTS.
//
// Hold words and pending flow characters. txHoldReasons, rxHoldReasons,
// sendXonPending and sendXoffPending are changed by the service routine
// (under portLock) and by device-control paths that run without portLock.
// Every change of them goes through the atomic updates of port_state.h
// (SetHoldReasons, ClearHoldReasons, ExchangeFlowFlag), whoever makes it and
// whether or not portLock is held, so that no update is lost.
#pragma once

#include "serial/port_state.h"
#include "serial/serial.h"

// Which flow character RequestFlowChar is to send.
#define FLOW_CHAR_XON 0
#define FLOW_CHAR_XOFF 1

// Transmit-toggle mode: RTS is raised while sending and dropped after.
#define IS_TRANSMIT_TOGGLE(port) \
  (((port)->handflow.FlowReplace & SERIAL_RTS_MASK) == SERIAL_TRANSMIT_TOGGLE)

// ---------------------------------------------------------------------------
// Routines. The port is the PortExtension.

// Brings the emulated UART in line with the port's settings: line coding,
// line control, modem status, baud rate; stale causes are discarded and the
// transmitter counts as empty. Below DISPATCH_LEVEL, portLock not held
// (class requests are sent synchronously).
VOID ApplyUartSettings(PortExtension* port);

// At open, after the read buffer is set up: ApplyUartSettings, every part
// of the port's own handflow applied, errors cleared, then portOpen set.
// PASSIVE_LEVEL, portLock not held.
VOID PreparePortForOpen(PortExtension* port);

// Applies a new SERIAL_HANDFLOW: DTR mode, RTS mode, XOFF receive and XON
// transmit flow control. On an open port only the parts whose bits change
// are applied; on a closed port all of them. Stores the record at the end.
// Below DISPATCH_LEVEL, portLock not held (takes it where needed).
VOID SetupHandflow(PortExtension* port, const SERIAL_HANDFLOW* newHandflow);

// SetupHandflow, then the output-handshake holds for the new record
// (HandleModemStatus under portLock). Below DISPATCH_LEVEL, portLock not held.
VOID ApplyHandflow(PortExtension* port, const SERIAL_HANDFLOW* newHandflow);

// Ends a break in force and restarts the transmitter if data waits; does
// nothing without a break. Below DISPATCH_LEVEL, portLock not held.
VOID EndBreak(PortExtension* port);

// Once the read buffer has drained to XonLimit: releases the receive holds,
// raises data-available again for bytes that the receive path left in
// rxRing at the threshold, and restarts a stalled receive loop. Caller
// holds portLock; takes none.
VOID ResumeReceiveFlow(PortExtension* port);

// Asks the transmit path to send XON or XOFF (FLOW_CHAR_*) before anything
// else; a newer request replaces an unsent older one. Any IRQL up to
// DISPATCH_LEVEL, with or without portLock.
VOID RequestFlowChar(PortExtension* port, ULONG which);

// Reads the emulated modem-status register (clearing its change bits),
// inserts it into the received data when insertion is on, updates the DSR
// receive hold, the wait events and the CTS/DSR/DCD transmit holds, and
// restarts the transmitter when the last hold went away (unless called from
// the transmit path). Returns the value read. Caller holds portLock.
UCHAR HandleModemStatus(PortExtension* port, BOOLEAN fromTransmitPath);

// In transmit-toggle mode with nothing left to send: lowers RTS when the
// transmitter is empty, else looks again one character time later. Does
// nothing otherwise. Up to DISPATCH_LEVEL, portLock not held.
VOID DropRtsIfIdle(PortExtension* port);

// DPC routine of RtsDropTimerDpc: arms RtsDropTimer (counted) for one
// character time. DISPATCH_LEVEL.
VOID StartRtsDropTimer(PKDPC dpc, PVOID deferredContext, PVOID systemArgument1,
                       PVOID systemArgument2);

// DPC routine of RtsDropDpc (RtsDropTimer expired): DropRtsIfIdle.
// DISPATCH_LEVEL.
VOID RtsDropTimerExpired(PKDPC dpc, PVOID deferredContext, PVOID systemArgument1,
                         PVOID systemArgument2);
