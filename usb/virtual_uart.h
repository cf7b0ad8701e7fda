// The emulated UART and the USB transport behind it.
//
// The serial core is written for a 16550-class UART that does not exist. A
// VirtualUart, one per port device, holds the bytes that stand in for the
// UART's registers together with what turns USB traffic into register bits
// and back: the pipe slots and configuration copy, the receive and transmit
// rings, the staging buffer of bulk IN transfers, and the events, timers and
// DPCs of the service thread, the transmit thread and the receive loop.
//
// The register bytes and pendingInterrupts are written from several contexts
// that share no lock (bulk IN and notification completions at dispatch
// level, the transmit thread, the transmit-register write with or without
// portLock, the serial core, open, close and purge). Every read-modify-write
// of them goes through UartSetBits/UartClearBits/UartStoreBit, which are
// atomic byte operations, so that no context loses a bit set by another.
// Raising an emulated interrupt is always: set the cause bit (and the
// register bits that go with it), then set uartInterruptEvent.
#pragma once

#include "driver/platform.h"

struct PortExtension;

// ---------------------------------------------------------------------------
// Sizes and limits.

#define RX_RING_SIZE 16384u          // bytes of rxRing storage, for the life of the device
#define TX_RING_SIZE 4096u           // bytes of txRing storage at creation
#define RX_STAGING_SIZE 4096u        // bytes of one bulk IN transfer
#define NOTIFICATION_BUFFER_SIZE 10u // 8-byte CDC notification header + 2-byte UART state
#define TX_CTS_DROP_PERCENT 80u      // txRing above this fill drops the emulated CTS
#define TX_KICK_THRESHOLD 128u       // more bytes than this held wakes TransmitThread at once
#define PIPE_MAX_TRANSFER_SIZE 4096u // MaximumTransferSize given for every selected pipe
#define CONFIG_DESCRIPTOR_FIRST_READ 521u  // bytes asked for in the first descriptor read
#define ASYNC_URB_DRAIN_POLL_100NS (-10000LL)  // 1 ms: release's wait for fire-and-forget URBs

// ---------------------------------------------------------------------------
// Register bits, 16550 layout.

// lineStatus
#define LSR_DATA_READY 0x01
#define LSR_OVERRUN_ERROR 0x02
#define LSR_PARITY_ERROR 0x04
#define LSR_FRAMING_ERROR 0x08
#define LSR_BREAK 0x10
#define LSR_THR_EMPTY 0x20
#define LSR_TX_EMPTY 0x40
#define LSR_IDLE (LSR_THR_EMPTY | LSR_TX_EMPTY)  // 0x60: bits 5 and 6 are always set

// lineControl
#define LCR_WORD_LENGTH_MASK 0x03
#define LCR_EXTRA_STOP_BIT 0x04
#define LCR_PARITY_MASK 0x38
#define LCR_PARITY_NONE 0x00
#define LCR_PARITY_ODD 0x08
#define LCR_PARITY_EVEN 0x18
#define LCR_PARITY_MARK 0x28
#define LCR_PARITY_SPACE 0x38
#define LCR_BREAK 0x40
#define LCR_FORMAT_MASK 0x3F  // the bits that the line coding carries
#define LCR_INITIAL 0x03      // 8 data bits, 1 stop bit, no parity

// modemStatus
#define MSR_DELTA_CTS 0x01
#define MSR_DELTA_DSR 0x02
#define MSR_TRAILING_RI 0x04
#define MSR_DELTA_DCD 0x08
#define MSR_DELTA_MASK 0x0F
#define MSR_CTS 0x10
#define MSR_DSR 0x20
#define MSR_RI 0x40
#define MSR_DCD 0x80

// modemControl
#define MCR_DTR 0x01
#define MCR_RTS 0x02

// controlLineState (wValue of SET_CONTROL_LINE_STATE)
#define CONTROL_LINE_DTR 0x0001
#define CONTROL_LINE_RTS 0x0002

// interruptId: bits 0-2 name the reported cause; bits 3-7 keep 0xE0.
#define IIR_MODEM_STATUS 0x00
#define IIR_NO_INTERRUPT 0x01
#define IIR_TX_EMPTY 0x02
#define IIR_RX_DATA 0x04
#define IIR_LINE_STATUS 0x06
#define IIR_CAUSE_MASK 0x07
#define IIR_INITIAL 0xE1

// pendingInterrupts: raised causes not yet reported through interruptId.
#define PENDING_MODEM_STATUS 0x01
#define PENDING_TX_EMPTY 0x02
#define PENDING_RX_DATA 0x04
#define PENDING_LINE_STATUS 0x08

// CDC line coding values.
#define CDC_STOP_BITS_1 0
#define CDC_STOP_BITS_1_5 1
#define CDC_STOP_BITS_2 2
#define CDC_PARITY_NONE 0
#define CDC_PARITY_ODD 1
#define CDC_PARITY_EVEN 2
#define CDC_PARITY_MARK 3
#define CDC_PARITY_SPACE 4

// CDC class requests.
#define CDC_SET_LINE_CODING 0x20
#define CDC_GET_LINE_CODING 0x21
#define CDC_SET_CONTROL_LINE_STATE 0x22

// Interface subclass whose presence means: the data interface has a second
// alternate setting that carries the bulk endpoints while the port is open.
#define SUBCLASS_SWITCHED_DATA 0x0B

// ---------------------------------------------------------------------------
// Records.

// A byte ring. writePtr marks the newest byte held, not the next free one;
// an empty ring has readPtr == writePtr resting on the last byte taken (or on
// base after a reset), and the next byte stored goes to that same position.
// Contents, pointers and count change only under portLock, except at close
// after StopUsbIo has stopped every other user.
struct ByteRing {
  PUCHAR base;     // start of storage, owned (non-paged pool); null before init
  ULONG size;      // storage size in bytes; the ring holds at most this many
  PUCHAR readPtr;  // oldest byte held; portLock
  PUCHAR writePtr; // newest byte held; portLock
  ULONG count;     // bytes held; portLock (read unlocked only as a hint)
};

#pragma pack(push, 1)
// The 7-byte data stage of SET_LINE_CODING / GET_LINE_CODING, in wire order.
struct LineCoding {
  ULONG dteRate;     // bits per second, little-endian
  UCHAR charFormat;  // CDC_STOP_BITS_*
  UCHAR parityType;  // CDC_PARITY_*
  UCHAR dataBits;    // 5, 6, 7 or 8
};
#pragma pack(pop)
static_assert(sizeof(LineCoding) == 7, "line coding is 7 bytes on the wire");

// Completion context of an asynchronous URB and of the two USB loops.
struct TransferContext {
  PortExtension* port;  // the port the transfer belongs to
  PURB urb;             // the URB in flight, owned by the completion
};

// The emulated UART of one port. Fields in their documented order.
struct VirtualUart {
  USBD_PIPE_INFORMATION notifyPipe;   // interrupt IN pipe of SERIAL_STATE; null handle = none; set at start
  USBD_PIPE_INFORMATION bulkInPipe;   // bulk IN pipe (received data); set at start or open
  USBD_PIPE_INFORMATION bulkOutPipe;  // bulk OUT pipe (transmitted data); set at start or open
  USHORT controlInterfaceNumber;      // wIndex of every class request; data interface is this + 1
  UCHAR switchDataAltSetting;         // boolean: open selects alt 1 and close alt 0 of the data interface
  PUCHAR configDescriptor;            // whole configuration descriptor as read, owned; start only
  USBD_CONFIGURATION_HANDLE configHandle;  // from select-configuration; used by select-interface

  UCHAR lineStatus;         // emulated LSR (LSR_*); atomic byte ops
  UCHAR lineControl;        // emulated LCR (LCR_*); serial core only
  UCHAR modemStatus;        // emulated MSR (MSR_*); atomic byte ops
  UCHAR modemControl;       // emulated MCR (MCR_*); atomic byte ops (WriteModemControl, ChangeModemControl)
  UCHAR interruptId;        // emulated IIR (IIR_*); read and written only by ServiceThread
  UCHAR pendingInterrupts;  // PENDING_* causes not yet reported; atomic byte ops
  LineCoding lineCoding;    // line coding last sent to or read from the device
  USHORT controlLineState;  // CONTROL_LINE_* last given to SET_CONTROL_LINE_STATE
  UCHAR notificationBuffer[NOTIFICATION_BUFFER_SIZE];  // one interrupt-pipe transfer; notification loop
  UCHAR notifyActive;       // boolean: notification loop running (or no notification pipe)
  UCHAR notifyRestartOwed;  // boolean: the loop is down by no stop of the driver's own (it could not start, the power-up could not be queued, or a transfer failed); the next open starts it; atomic byte ops
  UCHAR notifyPipeHalted;   // boolean: interrupt IN pipe halted; reset before the loop starts again; atomic byte ops
  UCHAR rxStaging[RX_STAGING_SIZE];  // landing buffer of every bulk IN transfer; receive loop

  ByteRing rxRing;          // received bytes for the receive register (RX_RING_SIZE); portLock
  UCHAR rxRestartPending;   // boolean: rxTimer starts (1) or kicks (0) the receive loop
  KDPC rxTimerDpc;          // RxTimerDpc, context the port device object
  KTIMER rxTimer;           // notification timer: start or kick of the receive loop
  UCHAR rxIrpPending;       // boolean: a bulk IN transfer is with the lower driver or its completion; atomic byte ops
  UCHAR rxStalled;          // boolean: receive loop paused for ring room or RTS flow control; atomic byte ops (taken by whoever drains)
  ULONG rxTransferLength;   // bytes the outstanding bulk IN transfer asked for; receive loop
  UCHAR rxPipeHalted;       // boolean: bulk IN pipe halted; reset before the loop starts again
  LONG rxStarting;          // starts of the receive loop under way (StartBulkReceive); interlocked

  LONG comNumber;           // COM number, 1 or more; set by device creation
  UCHAR deviceIndex;        // index at the end of the device name; set by device creation

  KEVENT uartInterruptEvent;   // synchronization: the emulated interrupt line (wakes ServiceThread)
  KEVENT serviceStopEvent;     // synchronization: tells ServiceThread to end
  KEVENT serviceStoppedEvent;  // synchronization: ServiceThread is ending
  KEVENT serviceStartedEvent;  // synchronization: ServiceThread is running
  KEVENT txStartedEvent;       // synchronization: TransmitThread is running
  KEVENT txKickEvent;          // synchronization: wakes TransmitThread to send txRing
  KEVENT txStopEvent;          // synchronization: tells TransmitThread to end
  KEVENT txStoppedEvent;       // synchronization: TransmitThread is ending
  PVOID serviceThread;         // ServiceThread's thread object, referenced until it has ended; open, StopUsbIo
  PVOID txThread;              // TransmitThread's thread object, referenced until it has ended; open, StopUsbIo
  FAST_MUTEX stopMutex;        // serialises StopUsbIo (close and removal may stop at once)

  ByteRing txRing;          // bytes written to the transmit register (TX_RING_SIZE at first); portLock
  ULONG txPurges;           // count of transmit purges that emptied txRing, so a chunk taken before one is dropped; portLock
  KDPC txTimerDpc;          // TxTimerDpc, context the PortExtension
  KTIMER txTimer;           // notification timer: 3 ms pacing of TransmitThread
  UCHAR txBusy;             // boolean: a bulk OUT transfer is in flight
  UCHAR txStartFailed;      // boolean: TransmitThread ended at start (no chunk buffer); read by open
  UCHAR txDiscard;          // boolean: next transmit-register write throws txRing away (purge)
  KEVENT txDiscardDoneEvent;  // synchronization: the pending discard was carried out
  UCHAR rxActive;           // boolean: the receive loop owns an outstanding bulk IN transfer (atomic: ReadFlowFlag/StoreFlowFlag; the start, the completion, the timer and the stop read it without a lock)
  UCHAR ioStopped;          // boolean: USB I/O of the port is stopped (creation, StopUsbIo; cleared by open)

  PIRP abortIrp;            // reserved request of AbortPipe below DISPATCH_LEVEL, owned; first start to release; abortMutex
  PURB abortUrb;            // its pipe-request URB (abort or reset), owned; abortMutex
  FAST_MUTEX abortMutex;    // serialises the use of abortIrp and abortUrb
};

// ---------------------------------------------------------------------------
// Atomic register-byte updates (see the file comment). Both targets build
// with GCC, whose atomic builtins work on plain bytes.

inline void UartSetBits(UCHAR* reg, UCHAR bits) {
  __atomic_fetch_or(reg, bits, __ATOMIC_SEQ_CST);
}

inline void UartClearBits(UCHAR* reg, UCHAR bits) {
  __atomic_fetch_and(reg, (UCHAR)~bits, __ATOMIC_SEQ_CST);
}

inline UCHAR UartReadBits(const UCHAR* reg) {
  return __atomic_load_n(reg, __ATOMIC_SEQ_CST);
}

// Raises emulated interrupt causes: the cause bits first, then the line.
// Any IRQL up to DISPATCH_LEVEL; takes no lock.
inline void RaiseUartInterrupt(VirtualUart* uart, UCHAR causes) {
  UartSetBits(&uart->pendingInterrupts, causes);
  KeSetEvent(&uart->uartInterruptEvent, 0, FALSE);
}

// ---------------------------------------------------------------------------
// Routines. All take the port's PortExtension or device object.

// virtual_uart.cpp: the record and the rings.

// Allocates and initialises the port's VirtualUart and stores it in the
// extension's virtualUart field. PASSIVE_LEVEL, no locks. On failure nothing
// is left allocated, virtualUart is null and the result is
// STATUS_INSUFFICIENT_RESOURCES.
NTSTATUS InitVirtualUart(PDEVICE_OBJECT deviceObject);

// Releases the ring storage, the configuration copy and, once no
// asynchronously submitted URB is outstanding, neither timer is set and no
// DPC is queued or running, the record itself; clears virtualUart.
// PASSIVE_LEVEL; the port must be closed and stopped.
VOID ReleaseVirtualUart(PortExtension* port);

// Appends up to `length` bytes; returns how many were stored (a full ring
// stores nothing more; nothing is overwritten). Caller holds portLock.
ULONG ByteRingPut(PortExtension* port, ByteRing* ring, const UCHAR* bytes, ULONG length);

// Takes up to `wanted` bytes, oldest first; returns how many were taken.
// Caller holds portLock.
ULONG ByteRingGet(PortExtension* port, ByteRing* ring, PUCHAR buffer, ULONG wanted);

// Empties the ring: count 0, both pointers on base. Caller holds portLock or
// is the only user left.
VOID ByteRingReset(ByteRing* ring);

// urb.cpp: URB submission and class requests.

enum TransferKind { TRANSFER_NOTIFY = 0, TRANSFER_BULK_IN = 1, TRANSFER_BULK_OUT = 2 };

// Hands a URB to lowerDevice. Below DISPATCH_LEVEL: synchronous, at most one
// second before the IRP is cancelled (result STATUS_IO_TIMEOUT); the caller
// still owns the URB. At DISPATCH_LEVEL: fire-and-forget, counted in
// asyncUrbCount; the result is STATUS_PENDING and the URB then belongs to the
// completion, which frees it (or STATUS_INSUFFICIENT_RESOURCES before
// anything was sent, the URB staying the caller's).
NTSTATUS SubmitUrb(PortExtension* port, PURB urb);

// Sends `irp`, one of the driver's own, down to lowerDevice carrying `urb`,
// with `completion` (context `context`) invoked on success, error and
// cancel. The two USB loops send their reused requests this way. Any IRQL
// up to DISPATCH_LEVEL.
NTSTATUS CallUrbIrp(PortExtension* port, PIRP irp, PURB urb, PIO_COMPLETION_ROUTINE completion,
                    PVOID context);

// Synchronous without time-out; STATUS_UNSUCCESSFUL at DISPATCH_LEVEL or
// above, sending nothing. The caller always owns the URB.
NTSTATUS SubmitUrbAndWait(PortExtension* port, PURB urb);

// A new 128-byte bulk-or-interrupt transfer URB on the pipe of `kind`, or
// null (unknown kind, no pipe handle, no memory). Any IRQL up to DISPATCH.
PURB BuildTransferUrb(VirtualUart* uart, PVOID buffer, ULONG kind, ULONG length);

// Aborts the transfers on one of the VirtualUart's pipe slots; with
// osVersion 51 also resets the pipe. Below DISPATCH_LEVEL on a port that
// holds its reserved request (ReserveAbortRequest) it allocates nothing and
// waits for the abort; otherwise STATUS_INSUFFICIENT_RESOURCES says the
// abort could not be sent. Any IRQL up to DISPATCH_LEVEL (then
// fire-and-forget). Takes abortMutex below DISPATCH_LEVEL: the caller holds
// no lock of the driver but closeMutex, stopMutex or powerLock.
NTSTATUS AbortPipe(PortExtension* port, USBD_PIPE_INFORMATION* pipe);

// Allocates the request (an IRP and its pipe-request URB) that AbortPipe
// uses below DISPATCH_LEVEL, once in the device's life: the first start
// calls it, and a start that cannot have it fails, since the teardowns that
// follow would need memory they may not get. Does nothing when it is there.
// PASSIVE_LEVEL, no locks.
NTSTATUS ReserveAbortRequest(PortExtension* port);

// Frees the reserved request. PASSIVE_LEVEL, from ReleaseVirtualUart, once
// nothing can abort any more.
VOID FreeAbortRequest(VirtualUart* uart);

// Resets one of the VirtualUart's pipes after a halt: the host side and the
// device's endpoint halt (URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL).
// PASSIVE_LEVEL only, with no transfer of the pipe outstanding.
NTSTATUS ResetPipe(PortExtension* port, USBD_PIPE_INFORMATION* pipe);

// CDC class requests. Nothing is sent, and the result is success, on a
// device without a notification pipe. SendLineCoding and QueryLineCoding
// only below DISPATCH_LEVEL and never with portLock held;
// SendControlLineState at any IRQL up to DISPATCH_LEVEL.
NTSTATUS SendLineCoding(PortExtension* port);
NTSTATUS QueryLineCoding(PortExtension* port);
NTSTATUS SendControlLineState(PortExtension* port);

// configure.cpp: USB configuration. PASSIVE_LEVEL.

NTSTATUS ConfigureUsbDevice(PDEVICE_OBJECT deviceObject);
NTSTATUS SelectUsbConfiguration(PDEVICE_OBJECT deviceObject);
NTSTATUS SelectDataInterface(PDEVICE_OBJECT deviceObject, UCHAR interfaceNumber,
                             UCHAR alternateSetting);

// uart_registers.cpp: the register operations of the serial core.

// Reports the highest-priority pending cause (one per call). ServiceThread.
UCHAR ReadInterruptId(PortExtension* port);

// Stores MCR; sends SET_CONTROL_LINE_STATE when DTR or RTS changed. Any
// IRQL up to DISPATCH_LEVEL; may be called with portLock held.
VOID WriteModemControl(PortExtension* port, UCHAR value);

// The same for a change of some bits: sets `setBits` and clears
// `clearBits` of MCR in one atomic step, keeping the other bits as they are
// at that moment (a caller that read MCR and wrote it back would undo a
// change another context made in between).
VOID ChangeModemControl(PortExtension* port, UCHAR setBits, UCHAR clearBits);

// Stores LCR after sending the matching line coding. Below DISPATCH_LEVEL,
// portLock not held.
NTSTATUS WriteLineControl(PortExtension* port, UCHAR value);

// Takes one received byte (rxByteValid says whether there was one). Caller
// holds portLock.
UCHAR ReadReceiveRegister(PortExtension* port);

// Takes up to `wanted` received bytes into `buffer`, as that many
// ReadReceiveRegister calls would that each found a byte (rxByteValid set
// when any was taken); returns how many. Caller holds portLock.
ULONG ReadReceiveBlock(PortExtension* port, PUCHAR buffer, ULONG wanted);

// Appends bytes to txRing; returns how many were accepted. A pending
// discard (txDiscard) empties the ring instead and accepts nothing. Takes
// portLock itself: callers must not hold it. Up to DISPATCH_LEVEL.
ULONG WriteTransmitRegister(PortExtension* port, const UCHAR* bytes, ULONG length);

// What a transmit-register write under portLock leaves to be signalled once
// the lock is released: the emulated CTS and the transmit thread's kick.
struct TransmitFill {
  ULONG accepted;     // bytes appended
  ULONG newCount;     // bytes held in txRing afterwards
  ULONG ctsLimit;     // fill above which CTS drops
  BOOLEAN discarded;  // a pending discard emptied the ring instead
};

// The same in two halves, for a caller that must choose under portLock
// what it hands over: WriteTransmitRegisterLocked appends (or discards)
// with portLock held by the caller; SignalTransmitFill, called after the
// lock is released, drops or raises CTS and kicks TransmitThread.
ULONG WriteTransmitRegisterLocked(PortExtension* port, const UCHAR* bytes, ULONG length,
                                  TransmitFill* fill);
VOID SignalTransmitFill(PortExtension* port, const TransmitFill* fill);

// Timer DPCs of the receive loop and the transmit thread.
VOID RxTimerDpc(PKDPC dpc, PVOID deferredContext, PVOID systemArgument1, PVOID systemArgument2);
VOID TxTimerDpc(PKDPC dpc, PVOID deferredContext, PVOID systemArgument1, PVOID systemArgument2);
