// IOCTL_SERIAL_PURGE: aborts pending reads or writes and throws away
// buffered data, on the serial core's side and in the emulated UART's
// transmit ring. Purges go through purgeQueue one at a time, in arrival
// order, and each carries out its actions in a fixed order whatever the
// order of its bits: reads aborted, the read buffer emptied, then the
// transmit side (writes aborted with the bulk OUT transfer in flight, the
// transmit ring emptied) while purgeInProgress keeps new writes out and
// TransmitThread idle.
//
// The current write is aborted in place: txDiscard is set for it, the
// transmit path gives it no more bytes, the transmit ring is emptied, and
// its done DPC completes it cancelled. The purge ends the write itself
// rather than waiting for the transmit path, which may never run for it
// again (a write held by XOFF, a break, DSR or DCD, or a modem that refuses
// data). The dispatching thread then waits until that write has completed,
// which its done DPC, or whoever else finishes it first, does at once.
#pragma once

#include "serial/serial.h"

// Start routine of purgeQueue: serves currentPurge and the purges behind
// it, completing each with STATUS_SUCCESS; then, below DISPATCH_LEVEL,
// waits until a write aborted in place has completed. Always returns
// STATUS_SUCCESS. No lock held.
NTSTATUS ServePurgeQueue(PortExtension* port);
