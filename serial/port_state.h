// Port state of the serial core: defaults set at every start, the deferred
// work objects (fourteen DPCs, six timers), the rule for taking portLock, the
// atomic updates of the flow-control bits, and the character time.
//
// Deferred work is counted in pendingDpcCount so that close can wait until
// no deferred routine of the port can still run; the counting routines
// (QueueCountedDpc, ArmCountedTimer, CancelCountedTimer, CountedDpcDone)
// are in requests/requests.h.
#pragma once

#include "serial/serial.h"

// ---------------------------------------------------------------------------
// Defaults of InitPortState.

#define DEFAULT_BAUD_RATE 19200u
#define LOWEST_BAUD_RATE 300u      // stands in for a baud rate of 0 in character times
#define DEFAULT_CLOCK_RATE 1843200u
#define DEFAULT_XON_CHAR 0x11
#define DEFAULT_XOFF_CHAR 0x13
#define DEFAULT_LINE_CONTROL 0x03  // 8 data bits, 1 stop bit, no parity
#define DEFAULT_SUPPORTED_BAUDS                                                         \
  (SERIAL_BAUD_300 | SERIAL_BAUD_600 | SERIAL_BAUD_1200 | SERIAL_BAUD_2400 |            \
   SERIAL_BAUD_4800 | SERIAL_BAUD_9600 | SERIAL_BAUD_19200 | SERIAL_BAUD_38400 |        \
   SERIAL_BAUD_57600)

// Receive trigger codes of rxFifoTrigger (16550 FIFO-control layout).
#define RX_FIFO_TRIGGER_1 0x00
#define RX_FIFO_TRIGGER_4 0x40
#define RX_FIFO_TRIGGER_8 0x80
#define RX_FIFO_TRIGGER_14 0xC0

// Read interval checks: due times (relative, 100 ns) and the cutover between them.
#define SHORT_INTERVAL_DELAY (-1LL)
#define LONG_INTERVAL_DELAY (-10000000LL)  // 1 s
#define INTERVAL_CUTOVER 200000000LL       // 20 s

// ---------------------------------------------------------------------------
// Records.

// What a start hands to InitPortState: built from the driver parameters at a
// first start, from the port's own values at a restart. The caller owns it.
struct StartConfiguration {
  ULONG clockRate;    // input clock of the emulated UART, Hz
  ULONG rxFifo;       // receive trigger level in bytes (1, 4, 8, 14)
  ULONG txFifo;       // transmit burst in bytes
  ULONG permitShare;  // share permission value
};

// The port's interruptDispatchRecord: allocated by the first InitPortState
// (non-paged), filled at start, freed with the device. Nothing calls
// through it.
struct InterruptDispatchRecord {
  PVOID routine;
  PVOID context;
  LIST_ENTRY listHead;
};

// ---------------------------------------------------------------------------
// Routines.

// Sets the serial defaults and the deferred-work objects at a device start.
// PASSIVE_LEVEL, the port closed and no deferred work of it queued or armed
// (a stop has cancelled it). Returns STATUS_INSUFFICIENT_RESOURCES, changing
// nothing, when interruptDispatchRecord cannot be allocated; otherwise
// STATUS_SUCCESS. Time-outs, the special characters other than XON and
// XOFF, statistics, hold words, the error word and the pending flow flags
// keep their values; portLock and stateFlagsLock, made ready at device
// creation, are not touched.
NTSTATUS InitPortState(PDEVICE_OBJECT deviceObject, const StartConfiguration* config);

// Routine of DpcDrainDpc: sets pendingDpcDrainEvent. Not counted, and so
// does not call CountedDpcDone. DISPATCH_LEVEL.
VOID SignalDpcDrain(PKDPC dpc, PVOID deferredContext, PVOID systemArgument1,
                    PVOID systemArgument2);

// The service routine's own count: EnterServiceRun right after its first
// interrupt-identification read, LeaveServiceRun at its end. When leaving
// brings pendingDpcCount to zero (close is draining and nothing else is
// pending), DpcDrainDpc is queued, uncounted, to set the drain event from
// DISPATCH_LEVEL. Any IRQL up to DISPATCH_LEVEL; no lock needed.
VOID EnterServiceRun(PortExtension* port);
VOID LeaveServiceRun(PortExtension* port);

// portLock. At DISPATCH_LEVEL (or above) it is taken at DPC level, below it
// with raise-to-DPC. The value returned goes back to ReleasePortLock. Lock
// order: the cancel spin lock may be held when taking it, never taken while
// it is held; stateFlagsLock is never held with it.
KIRQL AcquirePortLock(PortExtension* port);
VOID ReleasePortLock(PortExtension* port, KIRQL irql);

// One character time in 100-ns units at baudRate with portLineControl's
// format: start bit, data bits, parity bit, stop bit(s), each bit lasting
// 10,000,000 / baudRate rounded up. A baudRate of 0 counts as 300. Caller
// holds portLock (the two fields change under it).
ULONG CharTime100ns(const PortExtension* port);

// ---------------------------------------------------------------------------
// Flow-control bits.
//
// txHoldReasons, rxHoldReasons, sendXonPending and sendXoffPending are
// changed both by the service routine (under portLock) and by device-control
// paths that cannot hold portLock across their work. Every change of them,
// under portLock or not, goes through these atomic updates, so no writer
// loses another's bit; the hold words are read plainly (ReadHoldReasons),
// the flags with ReadFlowFlag. The hold updates return the word as it was
// before. immediatePending and holdingRegisterEmpty, which the transmit
// path, the transmit thread and the device-control paths test without a
// common lock, are stored and read the same way as the flags.

inline ULONG SetHoldReasons(ULONG* word, ULONG bits) {
  return (ULONG)InterlockedOr((LONG volatile*)word, (LONG)bits);
}

inline ULONG ClearHoldReasons(ULONG* word, ULONG bits) {
  return (ULONG)InterlockedAnd((LONG volatile*)word, (LONG)~bits);
}

// Stores a pending-flag byte and returns the value it had.
inline UCHAR ExchangeFlowFlag(UCHAR* flag, UCHAR value) {
  return __atomic_exchange_n(flag, value, __ATOMIC_SEQ_CST);
}

inline UCHAR ReadFlowFlag(const UCHAR* flag) { return __atomic_load_n(flag, __ATOMIC_SEQ_CST); }

inline void StoreFlowFlag(UCHAR* flag, UCHAR value) {
  __atomic_store_n(flag, value, __ATOMIC_SEQ_CST);
}

// The plain read of a hold word, with or without portLock. It is one
// aligned load, so the word is seen whole, as it was at some moment; the
// bits are independent reasons that their own contexts set and lift. A
// reader that decides on a word changed just after it was read decides as
// it would have a moment earlier, and the change's maker acts on the new
// word itself: whoever lifts the last transmit hold while data waits
// restarts the transmit path, the transmit path tests the holds again at
// each transmit-empty cause, and the receive holds are tested again at
// the next received byte and the next read.
inline ULONG ReadHoldReasons(const ULONG* word) { return DRIVER_BENIGN_RACE(*word); }
