// The port device's extension, PortExtension: one flat record whose fields
// are grouped by the subsystem that owns them. Device creation zeroes the
// whole record and then puts the objects it lists into their initial state;
// everything not mentioned starts at zero.
//
// Locks named in the field comments:
//   cancel     the system cancel spin lock (IoAcquireCancelSpinLock)
//   portLock   the serial core's interrupt lock (below); taken after cancel
//   flagsLock  stateFlagsLock; never held together with the other two
//   interlocked  changed only with interlocked operations
//   -          no lock: written at creation/start, or by one context only
#pragma once

#include "driver/platform.h"
#include "usb/virtual_uart.h"

// Plug and Play states (pnpState).
#define PNP_STATE_NEVER_STARTED 0
#define PNP_STATE_STARTED 1
#define PNP_STATE_STOP_PENDING 2
#define PNP_STATE_STOPPED 3
#define PNP_STATE_REMOVE_PENDING 4
#define PNP_STATE_RESTARTING 6

// pnpFlags and startFlags.
#define PNP_REMOVING 0x01
#define PNP_STOP_PENDING 0x02
#define PNP_SURPRISE_REMOVED 0x04
#define START_COMPLETED 0x01
#define START_STOPPED 0x02

// txHoldReasons: why transmission is held (0: the transmit path may send).
#define TX_HOLD_CTS 0x01
#define TX_HOLD_DSR 0x02
#define TX_HOLD_DCD 0x04
#define TX_HOLD_XOFF 0x08
#define TX_HOLD_BREAK 0x10

// rxHoldReasons: why reception is held back or dropped.
#define RX_HOLD_DTR 0x01
#define RX_HOLD_XOFF 0x02
#define RX_HOLD_RTS 0x04
#define RX_HOLD_DSR 0x08

// Device power states as stored in devicePowerState (PowerDeviceD0 = 1).
#define PORT_POWER_D0 1

// Size of systemToDevice: one entry per system power state.
#define SYSTEM_POWER_STATES 7

struct PortExtension {
  // --- Serial core: interrupt entries (these two come first in the record).
  PVOID headInterruptRoutine;   // first interrupt-routine entry: routine; start only
  PVOID headInterruptContext;   // first entry: context (the port); start only

  // --- Device creation and naming: identity and external names.
  PDEVICE_OBJECT deviceObject;    // this port device; creation
  PDEVICE_OBJECT lowerDevice;     // device below (IoAttachDeviceToDeviceStack); target of all passed-down requests
  PDEVICE_OBJECT physicalDevice;  // PDO given to AddDevice: hardware key, interface, power target
  UNICODE_STRING deviceName;      // "\Device\KORV_TA4720_<index>", own buffer of Length + 2, zero-terminated
  UNICODE_STRING internalLinkName;  // "\DosDevices\KORV_TA4720_<index>", own 256-byte buffer
  UNICODE_STRING comLinkName;     // "\DosDevices\COMn", own buffer; first start to removal
  UNICODE_STRING portName;        // "COMn", own buffer; data of the SERIALCOMM value
  UNICODE_STRING interfaceName;   // symbolic name from IoRegisterDeviceInterface
  UCHAR symbolicLinkMade;         // boolean: a symbolic link of this device exists
  UCHAR deviceMapPublished;       // boolean: this device's SERIALCOMM value was written

  // --- Plug and Play and power: state, admission and drain.
  LONG outstandingRequests;       // base 1 + admitted + notify loop + wait-wake + D0 power-up; interlocked
  KEVENT requestsDrained;         // synchronization: outstandingRequests reached 0
  ULONG pnpFlags;                 // PNP_REMOVING, PNP_STOP_PENDING, PNP_SURPRISE_REMOVED; flagsLock
  LONG pnpState;                  // PNP_STATE_*; PnP dispatch (PASSIVE_LEVEL, serialised by the PnP manager)
  LONG stateBeforeRemoveQuery;    // PNP_STATE_* a granted query-remove left, restored by cancel-remove; PnP dispatch
  ULONG startFlags;               // START_COMPLETED, START_STOPPED; flagsLock
  KSPIN_LOCK stateFlagsLock;      // guards pnpFlags and startFlags
  LIST_ENTRY stallQueue;          // requests held while a stop is pending; cancel
  UCHAR requestsClosed;           // boolean: a removal has begun, nothing is queued, parked or started any more; cancel
  FAST_MUTEX openMutex;           // serialises open against query-stop and query-remove
  KEVENT startDoneEvent;          // synchronization: lower driver finished the start request
  LONG deviceAwake;               // 1 while the interrupt-service routine may do its work
  LONG systemToDevice[SYSTEM_POWER_STATES];  // device power state for each system power state
  LONG systemWake;                // SystemWake from the capabilities
  LONG deviceWake;                // DeviceWake from the capabilities
  UCHAR ownsPowerPolicy;          // boolean: this driver is the power policy owner
  UCHAR remoteWakeCapable;        // boolean: configuration descriptor announces remote wake-up
  PIRP waitWakeIrp;               // pending wait-wake request; exchanged atomically
  LONG waitWakeRequested;         // wait-wake bookkeeping; exchanged atomically
  LONG waitWakeCancelGate;        // wait-wake bookkeeping; exchanged atomically
  LONG devicePowerState;          // current device power state (1 = D0); interlocked
  LONG requestedDevicePowerState; // state of the latest device set-power request
  LONG wakeOnRing;                // "WakeOnRing" from the device key
  UCHAR waitWakeEnabled;          // boolean: internal enable-wake request is in force
  KEVENT powerLock;               // synchronization, set while free: power-up and power-down take turns
  LONG usbRestartAllowed;         // 1 from a start to a stop or removal: power-up may restart; powerLock

  // --- USB transport: emulated UART, asynchronous URBs, register reads, open.
  VirtualUart* virtualUart;       // the emulated UART; null when creating it failed
  LONG asyncUrbCount;             // fire-and-forget URBs whose completion has not left the port; interlocked
  UCHAR rxByteValid;              // boolean: last ReadReceiveRegister returned a ring byte; portLock
  LONG openCount;                 // 1 while open, else 0; interlocked
  FAST_MUTEX closeMutex;          // serialises closes

  // --- Serial core: settings, flow control, errors, deferred work.
  PVOID interruptRoutine;         // second interrupt-routine entry: routine; start only
  PVOID interruptContext;         // second entry: context; start only
  ULONG txHoldReasons;            // TX_HOLD_*; portLock or atomic bit updates
  ULONG rxHoldReasons;            // RX_HOLD_*; portLock or atomic bit updates
  ULONG commErrors;               // SERIAL_ERROR_* since last read; portLock
  ULONG baudRate;                 // bits per second; portLock
  ULONG supportedBauds;           // SERIAL_BAUD_* mask reported in the properties
  ULONG clockRate;                // Hz, from the start configuration
  ULONG txFifoDepth;              // bytes handed to the transmit register per transmit-empty cause
  ULONG permitShare;              // "PermitShare", from the start configuration
  SERIAL_TIMEOUTS timeouts;       // milliseconds; portLock
  SERIAL_CHARS specialChars;      // EOF, error, break, event, XON, XOFF characters; portLock
  SERIAL_HANDFLOW handflow;       // handshake, flow replacement, XON/XOFF limits (characters); portLock
  SERIALPERF_STATS perfStats;     // counters since open; portLock
  UCHAR portLineControl;          // wanted character format, LCR layout (break bit never set); portLock
  UCHAR portOpen;                 // boolean: port open and the serial core active; written under portLock
  UCHAR holdingRegisterEmpty;     // boolean: nothing handed to the transmit register since the last empty cause; atomic (ReadFlowFlag, ExchangeFlowFlag)
  UCHAR receiveDataMask;          // mask for received characters (0x1F..0xFF); portLock
  UCHAR escapeChar;               // LSR/MSR insertion escape; 0 = off; portLock
  UCHAR sendXonPending;           // boolean: XonChar goes out first; portLock or atomic
  UCHAR sendXoffPending;          // boolean: XoffChar goes out first; portLock or atomic
  UCHAR rxFifoTrigger;            // FIFO-control trigger coding (0x00, 0x40, 0x80, 0xC0)
  UCHAR characterPathOnly;        // boolean: receive character by character even where a block
                                  // would do; never set by the driver (tests compare the two); portLock
  KSPIN_LOCK portLock;            // the serial core's interrupt lock
  KDPC WriteDoneDpc;              // write done
  KDPC ReadDoneDpc;               // read done
  KDPC ReadTotalTimeoutDpc;       // read total time-out
  KDPC ReadIntervalTimeoutDpc;    // read interval check
  KDPC WriteTotalTimeoutDpc;      // write total time-out
  KDPC LineErrorDpc;              // line-error abort
  KDPC WaitDoneDpc;               // wait done
  KDPC ImmediateDoneDpc;          // immediate character done
  KDPC ImmediateTimeoutDpc;       // immediate character time-out
  KDPC XoffCounterTimeoutDpc;     // XOFF-counter time-out
  KDPC XoffCounterDoneDpc;        // XOFF counter done
  KDPC RtsDropTimerDpc;           // starts the RTS drop timer
  KDPC RtsDropDpc;                // RTS drop timer expired
  KDPC DpcDrainDpc;               // signals pendingDpcDrainEvent (not counted)
  KTIMER ReadTotalTimer;          // -> ReadTotalTimeoutDpc
  KTIMER ReadIntervalTimer;       // -> ReadIntervalTimeoutDpc
  KTIMER WriteTotalTimer;         // -> WriteTotalTimeoutDpc
  KTIMER ImmediateTotalTimer;     // -> ImmediateTimeoutDpc
  KTIMER XoffCounterTimer;        // -> XoffCounterTimeoutDpc
  KTIMER RtsDropTimer;            // -> RtsDropDpc
  PVOID interruptDispatchRecord;  // non-paged {routine, context, list head}; freed with the device

  // --- Request engine: queues, current requests, deferred-work count.
  LIST_ENTRY readQueue;           // pending reads (and read-buffer enlargements); cancel
  LIST_ENTRY writeQueue;          // pending writes, XOFF counters, flushes; cancel
  LIST_ENTRY maskQueue;           // pending set-wait-mask and wait-on-mask; cancel
  LIST_ENTRY purgeQueue;          // pending purges; cancel
  PIRP currentRead;               // read being served; cancel
  PIRP currentWrite;              // write being served; cancel
  PIRP currentMask;               // mask request being served; cancel
  PIRP currentPurge;              // purge being served; cancel
  PIRP currentWait;               // armed wait-on-mask; cancel
  PIRP currentImmediate;          // immediate-character request; cancel
  PIRP currentXoffCounter;        // counting XOFF-counter request; cancel
  ULONG charsQueuedToWrite;       // characters waiting to be sent; cancel
  LONG pendingDpcCount;           // bias 1 + queued DPCs + armed timers; interlocked
  KEVENT pendingDpcDrainEvent;    // synchronization: pendingDpcCount fell to 0

  // --- Request engine: write position and flush.
  ULONG writeRemaining;           // bytes of the current write not yet given to the transmit register; portLock
  PUCHAR writeNextByte;           // next byte of the current write; portLock
  UCHAR purgeInProgress;          // boolean: the transmit side of a purge is being carried out; writes are refused

  // --- Request engine: read buffer and read time-outs.
  LONGLONG intervalTimeout;       // read interval of the current read, 100-ns units
  LONGLONG shortIntervalDelay;    // interval-check due time below intervalCutover (-1)
  LONGLONG longIntervalDelay;     // interval-check due time from intervalCutover on (-1 s)
  LONGLONG intervalCutover;       // 20 s in 100-ns units
  LONGLONG lastCharCheckTime;     // system time of the read's start or the last check that saw characters
  LONGLONG* intervalDelayInUse;   // &shortIntervalDelay or &longIntervalDelay
  PUCHAR readBufferBase;          // start of the read buffer; portLock
  PUCHAR readFillBuffer;          // buffer the receive path fills: readBufferBase or the waiting read's; portLock
  ULONG readBufferCount;          // characters held in the read buffer; portLock
  PUCHAR readFillPtr;             // where the next received character goes; portLock
  PUCHAR readLastSlot;            // last byte of the buffer being filled; portLock
  PUCHAR readNextChar;            // oldest character in the read buffer; portLock
  ULONG readBufferSize;           // bytes of the read buffer; portLock
  ULONG readBufferHighMark;       // size/16 + 3*(size/4): SERIAL_EV_RX80FULL level; portLock
  ULONG readRemaining;            // characters the current read still needs; portLock
  LONG readMark;                  // characters at hand-over or last check, or a READ_MARK_*; cancel
  ULONG readCharsSinceCheck;      // characters stored into the read since the last check; portLock

  // --- Request engine: wait on event mask.
  ULONG waitMask;                 // SERIAL_EV_* recorded; 0 none; portLock
  ULONG eventHistory;             // SERIAL_EV_* seen since the last report; portLock
  PULONG waitResultLocation;      // result slot of the armed, unanswered wait (held by HOLD_BY_SERVICE), or null; portLock
  UCHAR transmittedSinceWait;     // boolean: the transmit path sent something since the wait was armed

  // --- Request engine: immediate character and XOFF counter.
  UCHAR immediatePending;         // boolean: immediateChar waits for the transmit path; set under portLock, taken by atomic exchange
  UCHAR immediateChar;            // the immediate character; portLock
  LONG xoffCounterRemaining;      // characters the counting XOFF counter still waits for; portLock
};
