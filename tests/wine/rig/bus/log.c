// The rig's log: one line per event, appended to C:\korvrig.log in the
// prefix, which the test reads after the session. Lines are written whole
// with one append each, so lines of different threads never interleave.
#include <stdarg.h>

#include "bus.h"

_CRTIMP int __cdecl _vsnprintf(char* buffer, size_t count, const char* format, va_list args);
_CRTIMP int __cdecl _snprintf(char* buffer, size_t count, const char* format, ...);

void RigLogOpen(void) {
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, L"\\??\\C:\\korvrig.log");
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL,
                             NULL);
  IO_STATUS_BLOCK io;
  NTSTATUS status = ZwCreateFile(&rig.logFile, FILE_APPEND_DATA | SYNCHRONIZE, &attributes, &io,
                                 NULL, FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 FILE_OPEN_IF, FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE,
                                 NULL, 0);
  if (!NT_SUCCESS(status)) {
    rig.logFile = NULL;
    DbgPrint("korvbus: cannot open the log (0x%08lx)\n", (unsigned long)status);
  }
}

void RigLogClose(void) {
  if (rig.logFile != NULL) {
    ZwClose(rig.logFile);
    rig.logFile = NULL;
  }
}

void RigLog(const char* format, ...) {
  char line[512];
  // Milliseconds since the boot, so that lines can be set beside the
  // client's and Wine's.
  ULONGLONG ms = KeQueryInterruptTime() / 10000;
  int prefix = _snprintf(line, sizeof(line), "%6llu.%03llu ", ms / 1000, ms % 1000);
  if (prefix < 0) {
    prefix = 0;
  }
  va_list args;
  va_start(args, format);
  int length = prefix + _vsnprintf(line + prefix, sizeof(line) - 2 - prefix, format, args);
  va_end(args);
  if (length < prefix || length > (int)sizeof(line) - 2) {
    length = (int)sizeof(line) - 2;
  }
  line[length++] = '\r';
  line[length++] = '\n';
  if (rig.logFile == NULL) {
    DbgPrint("korvbus: %.*s", length, line);
    return;
  }
  IO_STATUS_BLOCK io;
  (void)ZwWriteFile(rig.logFile, NULL, NULL, NULL, &io, line, (ULONG)length, NULL, NULL);
}
