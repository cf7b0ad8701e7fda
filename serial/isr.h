// The emulated interrupt-service routine of the serial core.
//
// ServiceThread waits on the emulated interrupt line (uartInterruptEvent)
// and each time it is signalled runs ServiceUartInterrupt, which reads the
// emulated interrupt-identification register until no cause is left and
// serves each cause, highest priority first: line status, received data,
// transmitter empty, modem status. Received bytes go from rxRing into the
// read buffer or straight into a waiting read; the transmit path hands the
// pending flow character, the immediate character or the next block of
// write data to the transmit register.
#pragma once

#include "serial/serial.h"

// Bytes of write data handed to the transmit register per transmit-empty cause.
#define TX_BURST_SIZE 256u

// Line-status bits that count as an error or a break (overrun, parity,
// framing, break, receive-FIFO error).
#define LSR_ERROR_BITS 0x9E

// Serves every raised cause of the port's emulated UART. `interruptObject`
// is ignored; `serviceContext` is the PortExtension. Returns FALSE when no
// cause was pending at entry. ServiceThread only, below DISPATCH_LEVEL,
// portLock not held. While the port is closed or the device is not awake
// the causes are only cleared.
BOOLEAN ServiceUartInterrupt(PVOID interruptObject, PVOID serviceContext);

// Puts one received character into the current read (while one is being
// filled directly) or the read buffer, with receive flow control, overrun
// handling and the RX80FULL event. Returns FALSE once the read buffer has
// reached its XOFF threshold, TRUE otherwise (also when the character was
// dropped). A port that is not open drops every character. Caller holds
// portLock.
BOOLEAN StoreReceivedChar(PortExtension* port, UCHAR ch);

// Reads the emulated line-status register (clearing its error and break
// bits) and handles what it reports: inserted line status, error counters,
// the error word, error and break characters, error abort, wait events, and
// a transmitter restart. Returns the value read. Caller holds portLock.
UCHAR ProcessLineStatus(PortExtension* port);

// Restarts an idle transmitter: raises the transmitter-empty cause and the
// interrupt line. Any IRQL up to DISPATCH_LEVEL, with or without portLock.
VOID KickTransmitter(PortExtension* port);

// Answers an armed wait with the recorded events, if there are any. Caller
// holds portLock.
VOID ReportEvents(PortExtension* port);
