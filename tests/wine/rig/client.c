// korvclient.exe: a Win32 program that holds modem sessions on the COM port
// of korvcom.sys through the Windows serial API, on the rig's simulated
// modem, and prints what it did.
//
//   korvclient [--wait SECONDS]
//
// It finds the port as a program would (the device map names the COM port
// of the device above the rig's modem), then: a loopback block; an AT
// dialogue to CONNECT, data, the escape, ATH to NO CARRIER; a second call
// ended by dropping DTR; the serial settings, time-outs, event wait, purge
// and line controls when the driver answers them; close; and an unplug
// with a read pending, after which the port must be gone.
//
// Exit status: 0 every step passed; 1 a step failed; 2 the port never
// appeared; 3 a step hung (the watchdog names it). Calls that the driver
// refuses as not built (ERROR_INVALID_FUNCTION) are skipped with a line
// "skipped: CALL (CONTROL CODE): ..." and do not fail the run.
#include <windows.h>
#include <winioctl.h>
#include <stdio.h>
#include <string.h>

#include "rig_control.h"

// The serial control code the probe sends (a platform constant).
#define IOCTL_SERIAL_GET_BAUD_RATE CTL_CODE(FILE_DEVICE_SERIAL_PORT, 20, METHOD_BUFFERED, FILE_ANY_ACCESS)

#define LOOPBACK_BYTES 4096
#define IO_MS 5000

static volatile LONG stepSerial;
static const char* volatile stepName = "start";
static volatile DWORD stepDeadline;  // GetTickCount() value
static HANDLE control = INVALID_HANDLE_VALUE;
static int failures;
static int skips;

// ---------------------------------------------------------------------------
// Steps and the watchdog.

static DWORD WINAPI Watchdog(LPVOID unused) {
  (void)unused;
  for (;;) {
    Sleep(100);
    if ((LONG)(GetTickCount() - stepDeadline) > 0) {
      printf("HUNG: step '%s' did not finish in time\n", stepName);
      fflush(stdout);
      ExitProcess(3);
    }
  }
}

static void Step(const char* name, DWORD seconds) {
  stepName = name;
  stepDeadline = GetTickCount() + seconds * 1000;
  // The boot-relative time, as the rig's log has it.
  ULONGLONG ms = GetTickCount64();
  printf("step: %s (at %llu.%03llu)\n", name, ms / 1000, ms % 1000);
  fflush(stdout);
}

static void Fail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  printf("FAIL: ");
  vprintf(format, args);
  printf("\n");
  va_end(args);
  fflush(stdout);
  failures++;
}

static void Note(const char* format, ...) {
  va_list args;
  va_start(args, format);
  printf("  ");
  vprintf(format, args);
  printf("\n");
  va_end(args);
  fflush(stdout);
}

// TRUE when the driver refused a call as a control code it does not answer
// yet; prints the skip line.
static BOOL Missing(const char* call, const char* code) {
  if (GetLastError() != ERROR_INVALID_FUNCTION) {
    return FALSE;
  }
  printf("skipped: %s (%s): the driver does not answer it yet\n", call, code);
  fflush(stdout);
  skips++;
  return TRUE;
}

// A serial call's result: TRUE passed, FALSE failed or skipped (printed).
static BOOL Check(BOOL ok, const char* call, const char* code) {
  if (ok) {
    return TRUE;
  }
  if (!Missing(call, code)) {
    Fail("%s (%s) failed: error %lu", call, code, GetLastError());
  }
  return FALSE;
}

// ---------------------------------------------------------------------------
// The rig's control device.

static BOOL RigCall(DWORD code, void* in, DWORD inLength, void* out, DWORD outLength) {
  DWORD returned = 0;
  return DeviceIoControl(control, code, in, inLength, out, outLength, &returned, NULL);
}

static BOOL RigQuery(RIG_MODEM_STATE* state) {
  ULONG modem = 0;
  return RigCall(RIG_IOCTL_QUERY, &modem, sizeof(modem), state, sizeof(*state));
}

static BOOL RigModel(ULONG model) {
  RIG_MODEL_REQUEST request = {0, model};
  return RigCall(RIG_IOCTL_SET_MODEL, &request, sizeof(request), NULL, 0);
}

// ---------------------------------------------------------------------------
// Overlapped I/O, each bounded.

static BOOL Transfer(HANDLE port, BOOL write, void* buffer, DWORD length, DWORD ms, DWORD* moved) {
  OVERLAPPED ov = {0};
  ov.hEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
  BOOL ok = write ? WriteFile(port, buffer, length, NULL, &ov)
                  : ReadFile(port, buffer, length, NULL, &ov);
  if (!ok && GetLastError() == ERROR_IO_PENDING) {
    if (WaitForSingleObject(ov.hEvent, ms) == WAIT_TIMEOUT) {
      CancelIoEx(port, &ov);
      GetOverlappedResult(port, &ov, moved, TRUE);
      CloseHandle(ov.hEvent);
      SetLastError(ERROR_TIMEOUT);
      return FALSE;
    }
    ok = GetOverlappedResult(port, &ov, moved, FALSE);
  } else if (ok) {
    ok = GetOverlappedResult(port, &ov, moved, FALSE);
  }
  DWORD error = GetLastError();
  CloseHandle(ov.hEvent);
  SetLastError(error);
  return ok;
}

static BOOL WriteAll(HANDLE port, const void* data, DWORD length, const char* what) {
  DWORD moved = 0;
  if (!Transfer(port, TRUE, (void*)data, length, IO_MS, &moved) || moved != length) {
    Fail("WriteFile of %s: %lu of %lu bytes, error %lu", what, moved, length, GetLastError());
    return FALSE;
  }
  return TRUE;
}

static BOOL ReadExactly(HANDLE port, void* data, DWORD length, const char* what) {
  DWORD got = 0;
  while (got < length) {
    DWORD moved = 0;
    if (!Transfer(port, FALSE, (char*)data + got, length - got, IO_MS, &moved)) {
      Fail("ReadFile of %s: %lu of %lu bytes, then error %lu", what, got, length, GetLastError());
      return FALSE;
    }
    got += moved;
  }
  return TRUE;
}

// Reads byte by byte until `needle` has arrived (reads of one byte
// complete whatever the port's time-outs are). The text read is printed.
static BOOL ReadUntil(HANDLE port, const char* needle, const char* what) {
  char text[512];
  DWORD n = 0;
  size_t want = strlen(needle);
  while (n + 1 < sizeof(text)) {
    DWORD moved = 0;
    if (!Transfer(port, FALSE, text + n, 1, IO_MS, &moved)) {
      text[n] = 0;
      Fail("%s: no '%s' (error %lu); received so far: \"%s\"", what, needle, GetLastError(), text);
      return FALSE;
    }
    n += moved;
    text[n] = 0;
    if (n >= want && memcmp(text + n - want, needle, want) == 0) {
      for (DWORD i = 0; i < n; i++) {
        if (text[i] == '\r' || text[i] == '\n') text[i] = ' ';
      }
      Note("%s: received \"%s\"", what, text);
      return TRUE;
    }
  }
  Fail("%s: no '%s' in %lu bytes", what, needle, n);
  return FALSE;
}

static BOOL Command(HANDLE port, const char* command, const char* reply) {
  char line[64];
  snprintf(line, sizeof(line), "%s\r", command);
  return WriteAll(port, line, (DWORD)strlen(line), command) && ReadUntil(port, reply, command);
}

// ---------------------------------------------------------------------------
// Finding the port.

static BOOL FindPort(wchar_t* com, DWORD chars, DWORD seconds, wchar_t* device) {
  DWORD started = GetTickCount();
  while (GetTickCount() - started < seconds * 1000) {
    if (control == INVALID_HANDLE_VALUE) {
      control = CreateFileW(RIG_CONTROL_WIN32_NAME, GENERIC_READ | GENERIC_WRITE, 0, NULL,
                            OPEN_EXISTING, 0, NULL);
    }
    RIG_MODEM_STATE state;
    if (control != INVALID_HANDLE_VALUE && RigQuery(&state) && state.configured &&
        state.functionDevice[0] != 0) {
      HKEY key;
      if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ,
                        &key) == ERROR_SUCCESS) {
        DWORD bytes = chars * sizeof(wchar_t), type = 0;
        LONG r = RegQueryValueExW(key, state.functionDevice, NULL, &type, (BYTE*)com, &bytes);
        RegCloseKey(key);
        if (r == ERROR_SUCCESS && type == REG_SZ) {
          wcscpy(device, state.functionDevice);
          printf("port: %ls is %ls, found after %lu ms\n", com, device, GetTickCount() - started);
          return TRUE;
        }
      }
    }
    Sleep(200);
  }
  return FALSE;
}

static HANDLE OpenPort(const wchar_t* com) {
  wchar_t path[32];
  swprintf(path, 32, L"\\\\.\\%ls", com);
  return CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                     FILE_FLAG_OVERLAPPED, NULL);
}

// Opens the port as a program does, retrying while the driver refuses the
// open. Wine 8 gives the program a handle even when the driver fails
// IRP_MJ_CREATE (a port whose start has not finished yet answers
// STATUS_INSUFFICIENT_RESOURCES), where Windows fails CreateFile; the rig
// reports the driver's answer, so such a handle is closed and the open
// tried again.
static HANDLE OpenStartedPort(const wchar_t* com) {
  for (int attempt = 0; attempt < 25; attempt++) {
    RIG_MODEM_STATE before, after;
    RigQuery(&before);
    HANDLE port = OpenPort(com);
    if (port == INVALID_HANDLE_VALUE) {
      return port;
    }
    RigQuery(&after);
    if (after.creates == before.creates || after.lastCreateStatus == 0) {
      return port;
    }
    printf("Wine gap: the driver refused IRP_MJ_CREATE with 0x%08lx, yet CreateFile returned a "
           "handle (Wine does not pass a driver's create status on); opening again\n",
           (unsigned long)after.lastCreateStatus);
    CloseHandle(port);
    Sleep(200);
  }
  SetLastError(ERROR_NOT_READY);
  return INVALID_HANDLE_VALUE;
}

// ---------------------------------------------------------------------------
// The sessions.

// TRUE when the driver answers serial control codes at all.
static BOOL ProbeControlSurface(HANDLE port) {
  ULONG rate;
  DWORD returned;
  OVERLAPPED ov = {0};
  ov.hEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
  BOOL ok = DeviceIoControl(port, IOCTL_SERIAL_GET_BAUD_RATE, NULL, 0, &rate, sizeof(rate),
                            &returned, &ov);
  if (!ok && GetLastError() == ERROR_IO_PENDING) {
    ok = GetOverlappedResult(port, &ov, &returned, TRUE);
  }
  DWORD error = GetLastError();
  CloseHandle(ov.hEvent);
  if (!ok && error == ERROR_INVALID_FUNCTION) {
    printf("skipped: SetupComm, SetCommState, SetCommTimeouts, WaitCommEvent, PurgeComm, "
           "EscapeCommFunction (IOCTL_SERIAL_*): the driver answers no serial control code yet\n");
    skips++;
    return FALSE;
  }
  return TRUE;
}

static void Configure(HANDLE port) {
  Step("SetupComm", 10);
  Check(SetupComm(port, 8192, 8192), "SetupComm", "IOCTL_SERIAL_SET_QUEUE_SIZE");

  Step("SetCommState", 10);
  DCB dcb = {.DCBlength = sizeof(dcb)};
  if (Check(GetCommState(port, &dcb), "GetCommState", "IOCTL_SERIAL_GET_*")) {
    dcb.BaudRate = 115200;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fOutX = dcb.fInX = FALSE;
    if (Check(SetCommState(port, &dcb), "SetCommState", "IOCTL_SERIAL_SET_BAUD_RATE...")) {
      RIG_MODEM_STATE state;
      RigQuery(&state);
      ULONG rate = state.lineCoding[0] | state.lineCoding[1] << 8 | state.lineCoding[2] << 16 |
                   (ULONG)state.lineCoding[3] << 24;
      if (rate != 115200 || state.lineCoding[6] != 8) {
        Fail("SetCommState: the modem's line coding is %lu baud, %u data bits, not 115200 8N1",
             rate, state.lineCoding[6]);
      } else {
        Note("SetCommState: the modem got SET_LINE_CODING 115200 8N1 (%lu requests)",
             state.lineCodingSets);
      }
      if ((state.controlLines & 3) != 3) {
        Fail("SetCommState with DTR and RTS enabled: the modem's lines are 0x%lx",
             state.controlLines);
      }
    }
  }

  Step("SetCommTimeouts", 10);
  COMMTIMEOUTS timeouts = {.ReadIntervalTimeout = MAXDWORD,
                           .ReadTotalTimeoutMultiplier = MAXDWORD,
                           .ReadTotalTimeoutConstant = 2000,
                           .WriteTotalTimeoutConstant = 5000};
  Check(SetCommTimeouts(port, &timeouts), "SetCommTimeouts", "IOCTL_SERIAL_SET_TIMEOUTS");
}

static void Loopback(HANDLE port) {
  Step("loopback block", 30);
  static unsigned char out[LOOPBACK_BYTES], in[LOOPBACK_BYTES];
  for (int i = 0; i < LOOPBACK_BYTES; i++) {
    out[i] = (unsigned char)(i * 7 + i / 256);
  }
  DWORD started = GetTickCount();
  if (!WriteAll(port, out, LOOPBACK_BYTES, "the loopback block") ||
      !ReadExactly(port, in, LOOPBACK_BYTES, "the loopback block")) {
    return;
  }
  if (memcmp(in, out, LOOPBACK_BYTES) != 0) {
    int at = 0;
    while (in[at] == out[at]) at++;
    Fail("loopback: byte %d came back as 0x%02x, sent 0x%02x", at, in[at], out[at]);
    return;
  }
  Note("loopback: %d bytes written and read back identical in %lu ms", LOOPBACK_BYTES,
       GetTickCount() - started);
}

// Waits for a line change the event mask names, or reports what is missing.
static BOOL ArmCarrierWait(HANDLE port, OVERLAPPED* ov, DWORD* events) {
  if (!Check(SetCommMask(port, EV_RLSD), "SetCommMask and WaitCommEvent",
             "IOCTL_SERIAL_SET_WAIT_MASK, IOCTL_SERIAL_WAIT_ON_MASK")) {
    return FALSE;
  }
  ov->hEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
  if (WaitCommEvent(port, events, ov) || GetLastError() == ERROR_IO_PENDING) {
    return TRUE;
  }
  CloseHandle(ov->hEvent);
  Check(FALSE, "WaitCommEvent", "IOCTL_SERIAL_WAIT_ON_MASK");
  return FALSE;
}

static void ExpectCarrierEvent(HANDLE port, OVERLAPPED* ov, DWORD* events, const char* when) {
  DWORD returned;
  if (WaitForSingleObject(ov->hEvent, IO_MS) == WAIT_TIMEOUT) {
    Fail("WaitCommEvent(EV_RLSD): no event within %d ms of %s", IO_MS, when);
    CancelIoEx(port, ov);
    GetOverlappedResult(port, ov, &returned, TRUE);
  } else if (!GetOverlappedResult(port, ov, &returned, FALSE)) {
    Fail("WaitCommEvent(EV_RLSD) ended with error %lu", GetLastError());
  } else if (!(*events & EV_RLSD)) {
    Fail("WaitCommEvent reported 0x%lx, not EV_RLSD", *events);
  } else {
    Note("WaitCommEvent: EV_RLSD at %s", when);
  }
  CloseHandle(ov->hEvent);
}

static void ExpectCarrier(HANDLE port, BOOL on, const char* when) {
  DWORD status = 0;
  if (!Check(GetCommModemStatus(port, &status), "GetCommModemStatus",
             "IOCTL_SERIAL_GET_MODEMSTATUS")) {
    return;
  }
  if (((status & MS_RLSD_ON) != 0) != on) {
    Fail("GetCommModemStatus after %s: 0x%lx, carrier should be %s", when, status, on ? "on" : "off");
  } else {
    Note("GetCommModemStatus after %s: 0x%lx", when, status);
  }
}

static void ExpectLines(ULONG want, const char* after) {
  RIG_MODEM_STATE state;
  RigQuery(&state);
  if ((state.controlLines & 3) != want) {
    Fail("after %s the modem's DTR/RTS are 0x%lx, not 0x%lx", after, state.controlLines, want);
  } else {
    Note("after %s the modem has DTR %s, RTS %s", after, (want & 1) ? "on" : "off",
         (want & 2) ? "on" : "off");
  }
}

static void AtDialogue(HANDLE port, BOOL controls) {
  Step("AT model", 10);
  if (!RigModel(RIG_MODEL_AT)) {
    Fail("the rig refused the AT model: error %lu", GetLastError());
    return;
  }
  Sleep(100);  // the model's line change reaches the driver

  Step("AT dialogue", 30);
  if (!Command(port, "AT", "OK\r\n") || !Command(port, "ATI", "OK\r\n")) {
    return;
  }
  OVERLAPPED wait = {0};
  DWORD events = 0;
  BOOL waiting = controls && ArmCarrierWait(port, &wait, &events);
  if (!Command(port, "ATDT5551234", "CONNECT\r\n")) {
    return;
  }
  if (waiting) {
    ExpectCarrierEvent(port, &wait, &events, "CONNECT");
  }
  if (controls) {
    ExpectCarrier(port, TRUE, "CONNECT");
  }
  static const char data[] = "korvcom data across the line";
  char echo[sizeof(data) - 1];
  if (!WriteAll(port, data, sizeof(data) - 1, "online data") ||
      !ReadExactly(port, echo, sizeof(echo), "online data")) {
    return;
  }
  if (memcmp(echo, data, sizeof(echo)) != 0) {
    Fail("online data came back changed");
    return;
  }
  Note("online: %u bytes to the remote and back", (unsigned)sizeof(echo));
  if (!WriteAll(port, "+++", 3, "the escape") || !ReadUntil(port, "OK\r\n", "+++") ||
      !Command(port, "ATH", "NO CARRIER\r\n")) {
    return;
  }
  if (controls) {
    ExpectCarrier(port, FALSE, "ATH");
  }

  if (!controls) {
    return;
  }
  Step("EscapeCommFunction", 30);
  // A second call, ended by dropping DTR as a program hangs up.
  if (!Command(port, "ATD5551234", "CONNECT\r\n")) {
    return;
  }
  if (Check(EscapeCommFunction(port, CLRDTR), "EscapeCommFunction(CLRDTR)",
            "IOCTL_SERIAL_CLR_DTR")) {
    ReadUntil(port, "NO CARRIER\r\n", "DTR dropped during a call");
    ExpectLines(2, "CLRDTR");
  }
  if (Check(EscapeCommFunction(port, SETDTR), "EscapeCommFunction(SETDTR)", "IOCTL_SERIAL_SET_DTR")) {
    ExpectLines(3, "SETDTR");
  }
  if (Check(EscapeCommFunction(port, CLRRTS), "EscapeCommFunction(CLRRTS)", "IOCTL_SERIAL_CLR_RTS")) {
    ExpectLines(1, "CLRRTS");
  }
  if (Check(EscapeCommFunction(port, SETRTS), "EscapeCommFunction(SETRTS)", "IOCTL_SERIAL_SET_RTS")) {
    ExpectLines(3, "SETRTS");
  }

  Step("PurgeComm", 20);
  // Bytes the modem sent that nobody read are thrown away.
  if (!WriteAll(port, "ATI\r", 4, "ATI")) {
    return;
  }
  Sleep(300);
  if (Check(PurgeComm(port, PURGE_RXCLEAR | PURGE_TXCLEAR), "PurgeComm", "IOCTL_SERIAL_PURGE")) {
    char rest[64];
    DWORD moved = 0;
    // With the time-outs set above, a read returns what is there within 2 s:
    // nothing, once the driver's read time-out ends it (STATUS_TIMEOUT, a
    // success status, which Windows' GetOverlappedResult reports as TRUE).
    DWORD readStarted = GetTickCount();
    BOOL read = Transfer(port, FALSE, rest, sizeof(rest), IO_MS, &moved);
    // Transfer's own time-out (the read never ended) gives ERROR_TIMEOUT too,
    // but only after IO_MS.
    if (!read && GetLastError() == ERROR_TIMEOUT && moved == 0 &&
        GetTickCount() - readStarted < IO_MS - 1000) {
      printf("Wine gap: GetOverlappedResult fails a read that its time-out ended with "
             "ERROR_TIMEOUT, where Windows reports success with the bytes read\n");
      read = TRUE;
    }
    if (!read) {
      Fail("ReadFile after PurgeComm: error %lu", GetLastError());
    } else if (moved != 0) {
      Fail("PurgeComm(PURGE_RXCLEAR) left %lu received bytes", moved);
    } else {
      Note("PurgeComm: the unread reply was discarded");
    }
  }
}

static void Unplug(const wchar_t* com) {
  Step("unplug with a read pending", 30);
  HANDLE port = OpenStartedPort(com);
  if (port == INVALID_HANDLE_VALUE) {
    Fail("CreateFile %ls for the unplug: error %lu", com, GetLastError());
    return;
  }
  RigModel(RIG_MODEL_LOOPBACK);
  char byte;
  OVERLAPPED ov = {0};
  ov.hEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
  // One byte from a loopback modem that is sent nothing: the read waits.
  if (ReadFile(port, &byte, 1, NULL, &ov) || GetLastError() != ERROR_IO_PENDING) {
    Fail("the read before the unplug did not wait (error %lu)", GetLastError());
  } else {
    Sleep(200);
    ULONG modem = 0;
    DWORD started = GetTickCount();
    if (!RigCall(RIG_IOCTL_UNPLUG, &modem, sizeof(modem), NULL, 0)) {
      Fail("the rig refused to unplug the modem: error %lu", GetLastError());
    }
    DWORD moved = 0;
    if (WaitForSingleObject(ov.hEvent, 10000) == WAIT_TIMEOUT) {
      Fail("the pending read did not end within 10 s of the unplug");
      CancelIoEx(port, &ov);
      GetOverlappedResult(port, &ov, &moved, TRUE);
    } else if (GetOverlappedResult(port, &ov, &moved, FALSE)) {
      Fail("the pending read succeeded (%lu bytes) although the modem was unplugged", moved);
    } else {
      Note("unplug: the pending read ended with error %lu after %lu ms", GetLastError(),
           GetTickCount() - started);
    }
  }
  CloseHandle(ov.hEvent);

  Step("close after the unplug", 20);
  CloseHandle(port);
  Note("CloseHandle returned");

  Step("port gone", 20);
  DWORD started = GetTickCount();
  for (;;) {
    RIG_MODEM_STATE state;
    RigQuery(&state);
    HANDLE again = OpenPort(com);
    if (again == INVALID_HANDLE_VALUE && !state.present && state.functionDevice[0] == 0) {
      Note("%ls no longer opens (error %lu) and the modem is off the bus, %lu ms after the close",
           com, GetLastError(), GetTickCount() - started);
      return;
    }
    if (again != INVALID_HANDLE_VALUE) {
      CloseHandle(again);
    }
    if (GetTickCount() - started > 10000) {
      Fail("%ls still %s 10 s after the unplug", com,
           again != INVALID_HANDLE_VALUE ? "opens" : "has a device above the modem");
      return;
    }
    Sleep(200);
  }
}

int wmain(int argc, wchar_t** argv) {
  DWORD waitSeconds = 30;
  if (argc == 3 && wcscmp(argv[1], L"--wait") == 0) {
    waitSeconds = (DWORD)_wtoi(argv[2]);
  }
  setvbuf(stdout, NULL, _IONBF, 0);
  Step("find the port", waitSeconds + 5);
  CreateThread(NULL, 0, Watchdog, NULL, 0, NULL);

  wchar_t com[16], device[64];
  if (!FindPort(com, 16, waitSeconds, device)) {
    printf("FAIL: no COM port of the rig's modem within %lu s (the rig's control device %s)\n",
           waitSeconds, control == INVALID_HANDLE_VALUE ? "never opened" : "is there");
    return 2;
  }

  Step("open", 10);
  if (!RigModel(RIG_MODEL_LOOPBACK)) {
    Fail("the rig refused the loopback model: error %lu", GetLastError());
  }
  HANDLE port = OpenStartedPort(com);
  if (port == INVALID_HANDLE_VALUE) {
    Fail("CreateFile %ls: error %lu", com, GetLastError());
    return 1;
  }
  Note("CreateFile %ls: open", com);
  BOOL controls = ProbeControlSurface(port);
  if (controls) {
    Configure(port);
  }
  Loopback(port);
  AtDialogue(port, controls);

  Step("close", 20);
  if (!CloseHandle(port)) {
    Fail("CloseHandle: error %lu", GetLastError());
  } else {
    Note("CloseHandle returned");
  }
  // What reached the modem, before the unplug takes it off the bus.
  RIG_MODEM_STATE state;
  RigQuery(&state);
  Unplug(com);
  printf("summary: %lu bytes to the modem, %lu from it, %lu line-state requests, %lu "
         "notifications, %lu transfers cancelled, %lu DPCs run by the rig, %lu imports patched; "
         "%d skipped, %d failed\n",
         state.bytesFromHost, state.bytesToHost, state.controlLineRequests, state.notificationsSent,
         state.transfersCancelled, state.dpcsRun, state.importsPatched, skips, failures);
  CloseHandle(control);
  return failures ? 1 : 0;
}
