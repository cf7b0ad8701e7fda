// korvstay MODE: a Win32 program that does not end, for the tests of the
// Wine runs' own clean-up (tests/wine/check_cleanup.py).
//   wait      prints "waiting" and sleeps for ever: what a killed test
//             leaves running in its prefix.
//   deadlock  a second thread takes a critical section and sleeps for
//             ever holding it; the main thread then enters it, so that
//             Wine reports the wait for the section as timed out, as it
//             does for a deadlock of its own.
#include <stdio.h>
#include <wchar.h>
#include <windows.h>

static CRITICAL_SECTION section;

static DWORD WINAPI Holder(LPVOID taken) {
  EnterCriticalSection(&section);
  SetEvent((HANDLE)taken);
  Sleep(INFINITE);
  return 0;
}

int wmain(int argc, wchar_t** argv) {
  if (argc == 2 && wcscmp(argv[1], L"wait") == 0) {
    printf("waiting\n");
    fflush(stdout);
    Sleep(INFINITE);
  }
  if (argc == 2 && wcscmp(argv[1], L"deadlock") == 0) {
    InitializeCriticalSection(&section);
    HANDLE taken = CreateEventW(NULL, TRUE, FALSE, NULL);
    CreateThread(NULL, 0, Holder, taken, 0, NULL);
    WaitForSingleObject(taken, INFINITE);
    printf("entering the held section\n");
    fflush(stdout);
    EnterCriticalSection(&section);
    return 0;  // never reached
  }
  fprintf(stderr, "usage: korvstay wait|deadlock\n");
  return 2;
}
