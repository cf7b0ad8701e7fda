// The Win32 communications API over the application API (sim/app.h): what a
// Windows program calls to configure and watch a serial port, for tests and
// tools that stand for such a program.
//
// Each call sends the serial control codes (IOCTL_SERIAL_*) that Windows'
// own serial API sends for it, in the same order and with the same buffers,
// so a driver sees exactly the traffic a Windows application makes. The
// records (DCB, COMMTIMEOUTS, COMSTAT, COMMPROP) have the Windows names,
// fields and layouts; they live in this namespace because they are user-mode
// types that the kernel headers must never meet. Functions return BOOL and
// leave a last error per thread (per fiber), read with GetLastError(), as on
// Windows: a failed request's NTSTATUS becomes the Win32 error that
// RtlNtStatusToDosError gives for it.
//
// The handle is the sim::app::File opened on the port. Every call blocks the
// calling fiber until its requests have completed, except an overlapped one
// (an OVERLAPPED given to WaitCommEvent or DeviceIoControl), which returns
// once the driver's dispatch routine has: TRUE when the request was already
// completed, else FALSE with ERROR_IO_PENDING.
//
//   using namespace sim::win32;
//   DCB dcb{};
//   dcb.DCBlength = sizeof dcb;
//   GetCommState(port, &dcb);
//   BuildCommDCB("baud=9600 parity=N data=8 stop=1", &dcb);
//   dcb.fOutxCtsFlow = TRUE;
//   dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
//   if (!SetCommState(port, &dcb)) ... GetLastError() ...
//
//   OVERLAPPED ov{};
//   DWORD events = 0;
//   SetCommMask(port, EV_RXCHAR);
//   if (!WaitCommEvent(port, &events, &ov) && GetLastError() == ERROR_IO_PENDING) {
//     DWORD bytes;
//     GetOverlappedResult(port, &ov, &bytes, TRUE);   // or HasOverlappedIoCompleted, CancelIoEx
//   }
#pragma once

#include <cstdint>

#include "sim/app.h"

namespace sim::win32 {

using BOOL = int;

// ---------------------------------------------------------------------------
// Last error.

DWORD GetLastError();
void SetLastError(DWORD error);
// The Win32 error for a status: what GetLastError reports after a call whose
// request ended with `status`. Statuses without a Win32 error give
// ERROR_MR_MID_NOT_FOUND, as on Windows.
DWORD RtlNtStatusToDosError(NTSTATUS status);

inline constexpr DWORD ERROR_SUCCESS = 0;
inline constexpr DWORD ERROR_INVALID_FUNCTION = 1;
inline constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
inline constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
inline constexpr DWORD ERROR_ACCESS_DENIED = 5;
inline constexpr DWORD ERROR_INVALID_HANDLE = 6;
inline constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr DWORD ERROR_NOT_READY = 21;
inline constexpr DWORD ERROR_BAD_COMMAND = 22;
inline constexpr DWORD ERROR_CRC = 23;
inline constexpr DWORD ERROR_BAD_LENGTH = 24;
inline constexpr DWORD ERROR_GEN_FAILURE = 31;
inline constexpr DWORD ERROR_SHARING_VIOLATION = 32;
inline constexpr DWORD ERROR_HANDLE_EOF = 38;
inline constexpr DWORD ERROR_NOT_SUPPORTED = 50;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_SEM_TIMEOUT = 121;
inline constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr DWORD ERROR_BUSY = 170;
inline constexpr DWORD ERROR_MORE_DATA = 234;
inline constexpr DWORD ERROR_MR_MID_NOT_FOUND = 317;
inline constexpr DWORD ERROR_OPERATION_ABORTED = 995;
inline constexpr DWORD ERROR_IO_INCOMPLETE = 996;
inline constexpr DWORD ERROR_IO_PENDING = 997;
inline constexpr DWORD ERROR_NOACCESS = 998;
inline constexpr DWORD ERROR_SERIAL_NO_DEVICE = 1118;
inline constexpr DWORD ERROR_MORE_WRITES = 1120;
inline constexpr DWORD ERROR_COUNTER_TIMEOUT = 1121;
inline constexpr DWORD ERROR_DEVICE_NOT_CONNECTED = 1167;
inline constexpr DWORD ERROR_NOT_FOUND = 1168;
inline constexpr DWORD ERROR_INTERNAL_ERROR = 1359;
inline constexpr DWORD ERROR_NO_SYSTEM_RESOURCES = 1450;
inline constexpr DWORD ERROR_DEVICE_REMOVED = 1617;
inline constexpr DWORD ERROR_INVALID_USER_BUFFER = 1784;
inline constexpr DWORD ERROR_NOT_ENOUGH_QUOTA = 1816;

// ---------------------------------------------------------------------------
// Records, laid out as on Windows.

struct DCB {
  DWORD DCBlength;              // sizeof(DCB); not checked, as on Windows
  DWORD BaudRate;               // bits per second (CBR_* or any rate the port takes)
  DWORD fBinary : 1;            // always TRUE: Windows has no other mode
  DWORD fParity : 1;            // parity checking (reported as Parity != NOPARITY)
  DWORD fOutxCtsFlow : 1;       // CTS holds transmission
  DWORD fOutxDsrFlow : 1;       // DSR holds transmission
  DWORD fDtrControl : 2;        // DTR_CONTROL_*
  DWORD fDsrSensitivity : 1;    // bytes received while DSR is off are dropped
  DWORD fTXContinueOnXoff : 1;  // transmit goes on after the port sent XOFF
  DWORD fOutX : 1;              // XON/XOFF flow control of transmission
  DWORD fInX : 1;               // XON/XOFF flow control of reception
  DWORD fErrorChar : 1;         // bytes with parity errors become ErrorChar
  DWORD fNull : 1;              // null bytes are discarded
  DWORD fRtsControl : 2;        // RTS_CONTROL_*
  DWORD fAbortOnError : 1;      // an error aborts reads and writes until ClearCommError
  DWORD fDummy2 : 17;
  WORD wReserved;
  WORD XonLim;    // XON once the input buffer holds at most this many bytes
  WORD XoffLim;   // XOFF once fewer than this many bytes are free
  BYTE ByteSize;  // data bits, 5 to 8
  BYTE Parity;    // NOPARITY ... SPACEPARITY
  BYTE StopBits;  // ONESTOPBIT, ONE5STOPBITS, TWOSTOPBITS
  char XonChar;
  char XoffChar;
  char ErrorChar;
  char EofChar;
  char EvtChar;
  WORD wReserved1;
};
static_assert(sizeof(DCB) == 28, "DCB is 28 bytes on Windows");

struct COMMTIMEOUTS {  // milliseconds
  DWORD ReadIntervalTimeout;
  DWORD ReadTotalTimeoutMultiplier;
  DWORD ReadTotalTimeoutConstant;
  DWORD WriteTotalTimeoutMultiplier;
  DWORD WriteTotalTimeoutConstant;
};
static_assert(sizeof(COMMTIMEOUTS) == 20, "COMMTIMEOUTS is 20 bytes on Windows");

struct COMSTAT {
  DWORD fCtsHold : 1;   // transmission waits for CTS
  DWORD fDsrHold : 1;   // ... for DSR
  DWORD fRlsdHold : 1;  // ... for DCD (RLSD)
  DWORD fXoffHold : 1;  // ... for an XON (an XOFF was received)
  DWORD fXoffSent : 1;  // ... because the port sent XOFF
  DWORD fEof : 1;
  DWORD fTxim : 1;  // a TransmitCommChar character is waiting
  DWORD fReserved : 25;
  DWORD cbInQue;   // bytes received and not yet read
  DWORD cbOutQue;  // bytes of writes not yet transmitted
};
static_assert(sizeof(COMSTAT) == 12, "COMSTAT is 12 bytes on Windows");

struct COMMPROP {
  WORD wPacketLength;
  WORD wPacketVersion;
  DWORD dwServiceMask;
  DWORD dwReserved1;
  DWORD dwMaxTxQueue;
  DWORD dwMaxRxQueue;
  DWORD dwMaxBaud;
  DWORD dwProvSubType;
  DWORD dwProvCapabilities;
  DWORD dwSettableParams;
  DWORD dwSettableBaud;
  WORD wSettableData;
  WORD wSettableStopParity;
  DWORD dwCurrentTxQueue;
  DWORD dwCurrentRxQueue;
  DWORD dwProvSpec1;
  DWORD dwProvSpec2;
  uint16_t wcProvChar[1];  // a WCHAR on Windows, 16 bits
};
static_assert(sizeof(COMMPROP) == 64, "COMMPROP is 64 bytes on Windows");

// An overlapped operation. On Windows the I/O manager writes the status and
// the output into the caller's memory when the request completes; here the
// record keeps the request and its output buffer, and the layer copies the
// output out when the program looks (GetOverlappedResult,
// HasOverlappedIoCompleted). A program waits with GetOverlappedResult(...,
// TRUE) instead of an event.
struct OVERLAPPED {
  ULONG_PTR Internal = 0;      // the request's status; STATUS_PENDING while it runs
  ULONG_PTR InternalHigh = 0;  // bytes returned, once complete
  sim::app::RequestPtr request;
  void* output = nullptr;   // where the output goes on completion
  DWORD output_length = 0;  // bytes
};

// ---------------------------------------------------------------------------
// Constants of the records and calls.

inline constexpr DWORD CBR_110 = 110, CBR_300 = 300, CBR_600 = 600, CBR_1200 = 1200,
                       CBR_2400 = 2400, CBR_4800 = 4800, CBR_9600 = 9600, CBR_14400 = 14400,
                       CBR_19200 = 19200, CBR_38400 = 38400, CBR_56000 = 56000, CBR_57600 = 57600,
                       CBR_115200 = 115200, CBR_128000 = 128000, CBR_256000 = 256000;

inline constexpr BYTE NOPARITY = 0, ODDPARITY = 1, EVENPARITY = 2, MARKPARITY = 3, SPACEPARITY = 4;
inline constexpr BYTE ONESTOPBIT = 0, ONE5STOPBITS = 1, TWOSTOPBITS = 2;

inline constexpr DWORD DTR_CONTROL_DISABLE = 0, DTR_CONTROL_ENABLE = 1, DTR_CONTROL_HANDSHAKE = 2;
inline constexpr DWORD RTS_CONTROL_DISABLE = 0, RTS_CONTROL_ENABLE = 1, RTS_CONTROL_HANDSHAKE = 2,
                       RTS_CONTROL_TOGGLE = 3;

// Events of SetCommMask and WaitCommEvent.
inline constexpr DWORD EV_RXCHAR = 0x0001, EV_RXFLAG = 0x0002, EV_TXEMPTY = 0x0004, EV_CTS = 0x0008,
                       EV_DSR = 0x0010, EV_RLSD = 0x0020, EV_BREAK = 0x0040, EV_ERR = 0x0080,
                       EV_RING = 0x0100, EV_PERR = 0x0200, EV_RX80FULL = 0x0400, EV_EVENT1 = 0x0800,
                       EV_EVENT2 = 0x1000;

// PurgeComm.
inline constexpr DWORD PURGE_TXABORT = 0x0001, PURGE_RXABORT = 0x0002, PURGE_TXCLEAR = 0x0004,
                       PURGE_RXCLEAR = 0x0008;

// EscapeCommFunction.
inline constexpr DWORD SETXOFF = 1, SETXON = 2, SETRTS = 3, CLRRTS = 4, SETDTR = 5, CLRDTR = 6,
                       RESETDEV = 7, SETBREAK = 8, CLRBREAK = 9;

// GetCommModemStatus.
inline constexpr DWORD MS_CTS_ON = 0x0010, MS_DSR_ON = 0x0020, MS_RING_ON = 0x0040,
                       MS_RLSD_ON = 0x0080;

// ClearCommError.
inline constexpr DWORD CE_RXOVER = 0x0001, CE_OVERRUN = 0x0002, CE_RXPARITY = 0x0004,
                       CE_FRAME = 0x0008, CE_BREAK = 0x0010;

// COMMPROP.
inline constexpr DWORD COMMPROP_INITIALIZED = 0xE73CF52E;  // in dwProvSpec1: wPacketLength is set
inline constexpr DWORD SP_SERIALCOMM = 0x00000001;
inline constexpr DWORD PST_UNSPECIFIED = 0x00000000, PST_RS232 = 0x00000001,
                       PST_PARALLELPORT = 0x00000002, PST_RS422 = 0x00000003,
                       PST_RS423 = 0x00000004, PST_RS449 = 0x00000005, PST_MODEM = 0x00000006,
                       PST_FAX = 0x00000021, PST_SCANNER = 0x00000022,
                       PST_NETWORK_BRIDGE = 0x00000100, PST_LAT = 0x00000101,
                       PST_TCPIP_TELNET = 0x00000102, PST_X25 = 0x00000103;
inline constexpr DWORD PCF_DTRDSR = 0x0001, PCF_RTSCTS = 0x0002, PCF_RLSD = 0x0004,
                       PCF_PARITY_CHECK = 0x0008, PCF_XONXOFF = 0x0010, PCF_SETXCHAR = 0x0020,
                       PCF_TOTALTIMEOUTS = 0x0040, PCF_INTTIMEOUTS = 0x0080,
                       PCF_SPECIALCHARS = 0x0100, PCF_16BITMODE = 0x0200;
inline constexpr DWORD SP_PARITY = 0x0001, SP_BAUD = 0x0002, SP_DATABITS = 0x0004,
                       SP_STOPBITS = 0x0008, SP_HANDSHAKING = 0x0010, SP_PARITY_CHECK = 0x0020,
                       SP_RLSD = 0x0040;
inline constexpr DWORD BAUD_075 = 0x00000001, BAUD_110 = 0x00000002, BAUD_134_5 = 0x00000004,
                       BAUD_150 = 0x00000008, BAUD_300 = 0x00000010, BAUD_600 = 0x00000020,
                       BAUD_1200 = 0x00000040, BAUD_1800 = 0x00000080, BAUD_2400 = 0x00000100,
                       BAUD_4800 = 0x00000200, BAUD_7200 = 0x00000400, BAUD_9600 = 0x00000800,
                       BAUD_14400 = 0x00001000, BAUD_19200 = 0x00002000, BAUD_38400 = 0x00004000,
                       BAUD_56K = 0x00008000, BAUD_128K = 0x00010000, BAUD_115200 = 0x00020000,
                       BAUD_57600 = 0x00040000, BAUD_USER = 0x10000000;
inline constexpr WORD DATABITS_5 = 0x0001, DATABITS_6 = 0x0002, DATABITS_7 = 0x0004,
                      DATABITS_8 = 0x0008, DATABITS_16 = 0x0010, DATABITS_16X = 0x0020;
inline constexpr WORD STOPBITS_10 = 0x0001, STOPBITS_15 = 0x0002, STOPBITS_20 = 0x0004,
                      PARITY_NONE = 0x0100, PARITY_ODD = 0x0200, PARITY_EVEN = 0x0400,
                      PARITY_MARK = 0x0800, PARITY_SPACE = 0x1000;

// ---------------------------------------------------------------------------
// The calls.

// IOCTL_SERIAL_SET_QUEUE_SIZE.
BOOL SetupComm(app::File* file, DWORD in_queue, DWORD out_queue);

// The gets of baud rate, line control, characters and handflow, made into
// a DCB.
BOOL GetCommState(app::File* file, DCB* dcb);
// Fails with ERROR_INVALID_PARAMETER, sending nothing, when XonChar equals
// XoffChar. Otherwise gets the four settings, then sets the baud rate, RTS
// and DTR (only when fRtsControl / fDtrControl is a plain enable or
// disable), the line control, the characters (BreakChar, which a DCB does
// not hold, kept) and the handflow built from the DCB's flags. When a set
// fails, the four settings read at the start are set again and the call
// fails with the first failure's error.
BOOL SetCommState(app::File* file, const DCB* dcb);

// Fills the DCB from a mode-command string: "baud=9600 parity=N data=8
// stop=1" (with to=, xon=, odsr=, octs=, dtr=, rts=, idsr=), or the short
// "9600,n,8,1" form with an optional fifth field x (XON/XOFF) or p
// (hardware handshake); either may start with "COMn:". Flow control is
// turned off unless the string asks for it; other fields change only when
// named. A rate of 110 without stop bits gets two. A bad string fails with
// ERROR_INVALID_PARAMETER and leaves the DCB unchanged. Sends nothing.
BOOL BuildCommDCB(const char* definition, DCB* dcb);

BOOL GetCommTimeouts(app::File* file, COMMTIMEOUTS* timeouts);        // IOCTL_SERIAL_GET_TIMEOUTS
BOOL SetCommTimeouts(app::File* file, const COMMTIMEOUTS* timeouts);  // IOCTL_SERIAL_SET_TIMEOUTS

BOOL SetCommMask(app::File* file, DWORD event_mask);   // IOCTL_SERIAL_SET_WAIT_MASK
BOOL GetCommMask(app::File* file, DWORD* event_mask);  // IOCTL_SERIAL_GET_WAIT_MASK
// IOCTL_SERIAL_WAIT_ON_MASK; `overlapped` may be null (the call then waits).
BOOL WaitCommEvent(app::File* file, DWORD* event_mask, OVERLAPPED* overlapped);

BOOL PurgeComm(app::File* file, DWORD flags);  // IOCTL_SERIAL_PURGE
// IOCTL_SERIAL_GET_COMMSTATUS; either pointer may be null.
BOOL ClearCommError(app::File* file, DWORD* errors, COMSTAT* status);
// SETXOFF ... CLRBREAK: one control code each.
BOOL EscapeCommFunction(app::File* file, DWORD function);
BOOL SetCommBreak(app::File* file);                             // IOCTL_SERIAL_SET_BREAK_ON
BOOL ClearCommBreak(app::File* file);                           // IOCTL_SERIAL_SET_BREAK_OFF
BOOL TransmitCommChar(app::File* file, char c);                 // IOCTL_SERIAL_IMMEDIATE_CHAR
BOOL GetCommModemStatus(app::File* file, DWORD* modem_status);  // IOCTL_SERIAL_GET_MODEMSTATUS
// IOCTL_SERIAL_GET_PROPERTIES with a 64-byte buffer, or wPacketLength bytes
// when dwProvSpec1 is COMMPROP_INITIALIZED.
BOOL GetCommProperties(app::File* file, COMMPROP* properties);

// Any control code; `overlapped` may be null (the call then waits).
BOOL DeviceIoControl(app::File* file, DWORD code, const void* input, DWORD input_length,
                     void* output, DWORD output_length, DWORD* bytes_returned,
                     OVERLAPPED* overlapped);

// The result of an overlapped call: with `wait` the calling fiber blocks
// until it completed; without, a request still running fails with
// ERROR_IO_INCOMPLETE.
BOOL GetOverlappedResult(app::File* file, OVERLAPPED* overlapped, DWORD* bytes_transferred,
                         BOOL wait);
BOOL HasOverlappedIoCompleted(OVERLAPPED* overlapped);
// Cancels `overlapped`'s request, or every request of the file when it is
// null; does not wait. ERROR_NOT_FOUND when there was nothing to cancel.
BOOL CancelIoEx(app::File* file, OVERLAPPED* overlapped);

}  // namespace sim::win32
