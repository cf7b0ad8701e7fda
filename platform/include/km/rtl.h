// Run-time library routines as the driver calls them: counted strings,
// memory, doubly and singly linked lists, and the registry helpers.
//
// WCHAR is a 16-bit unit on the host too (-fshort-wchar), so nothing here
// may lean on the C library's wide routines; the string code counts its own
// characters. The signatures are the kernel's, so the same driver source
// builds against the Windows headers.
#pragma once

#include <string.h>

#include "km/ntdef.h"

#ifndef UNICODE_NULL
#define UNICODE_NULL ((WCHAR)0)
#endif
#ifndef ANSI_NULL
#define ANSI_NULL ((CHAR)0)
#endif

typedef const WCHAR* PCWCH;

// A counted string over a literal, for example RTL_CONSTANT_STRING(L"ComDB").
// Length leaves out the terminator; MaximumLength counts it.
#define RTL_CONSTANT_STRING(s) \
  { (USHORT)(sizeof(s) - sizeof((s)[0])), (USHORT)sizeof(s), (PWSTR)(s) }

extern "C" {

// ---------------------------------------------------------------------------
// Memory.

// In code built with thread-sanitizer instrumentation (the driver in the race
// build) a library copy is invisible to it: the routines announce the bytes
// they read and write as the instrumentation would.
#if defined(__SANITIZE_THREAD__)
void __tsan_read_range(void* address, unsigned long size);
void __tsan_write_range(void* address, unsigned long size);
#define RTL_RACE_READ(p, n) __tsan_read_range((void*)(p), (n))
#define RTL_RACE_WRITE(p, n) __tsan_write_range((void*)(p), (n))
#else
#define RTL_RACE_READ(p, n) ((void)0)
#define RTL_RACE_WRITE(p, n) ((void)0)
#endif

inline VOID RtlZeroMemory(PVOID Destination, SIZE_T Length) {
  RTL_RACE_WRITE(Destination, Length);
  if (Length) memset(Destination, 0, Length);
}
inline VOID RtlFillMemory(PVOID Destination, SIZE_T Length, UCHAR Fill) {
  RTL_RACE_WRITE(Destination, Length);
  if (Length) memset(Destination, Fill, Length);
}
inline VOID RtlCopyMemory(PVOID Destination, PCVOID Source, SIZE_T Length) {
  RTL_RACE_READ(Source, Length);
  RTL_RACE_WRITE(Destination, Length);
  if (Length) memcpy(Destination, Source, Length);
}
inline VOID RtlMoveMemory(PVOID Destination, PCVOID Source, SIZE_T Length) {
  RTL_RACE_READ(Source, Length);
  RTL_RACE_WRITE(Destination, Length);
  if (Length) memmove(Destination, Source, Length);
}
inline BOOLEAN RtlEqualMemory(PCVOID Source1, PCVOID Source2, SIZE_T Length) {
  return Length == 0 || memcmp(Source1, Source2, Length) == 0;
}

// Number of leading bytes that match.
NTKERNELAPI SIZE_T NTAPI RtlCompareMemory(const VOID* Source1, const VOID* Source2,
                                          SIZE_T Length);

// ---------------------------------------------------------------------------
// Counted strings. Lengths are in bytes; a string need not be terminated.

NTKERNELAPI VOID NTAPI RtlInitUnicodeString(PUNICODE_STRING DestinationString,
                                            PCWSTR SourceString);
NTKERNELAPI VOID NTAPI RtlInitString(PSTRING DestinationString, PCSTR SourceString);
NTKERNELAPI VOID NTAPI RtlInitAnsiString(PANSI_STRING DestinationString, PCSTR SourceString);

// Copies as much as fits; terminates the copy when there is room.
NTKERNELAPI VOID NTAPI RtlCopyUnicodeString(PUNICODE_STRING DestinationString,
                                            PCUNICODE_STRING SourceString);

// STATUS_BUFFER_TOO_SMALL, destination unchanged, when the result does not fit.
NTKERNELAPI NTSTATUS NTAPI RtlAppendUnicodeToString(PUNICODE_STRING Destination,
                                                    PCWSTR Source);
NTKERNELAPI NTSTATUS NTAPI RtlAppendUnicodeStringToString(PUNICODE_STRING Destination,
                                                          PCUNICODE_STRING Source);

// Base 0 means 10; 2, 8, 10 and 16 are accepted. STATUS_BUFFER_OVERFLOW when
// the digits do not fit.
NTKERNELAPI NTSTATUS NTAPI RtlIntegerToUnicodeString(ULONG Value, ULONG Base,
                                                     PUNICODE_STRING String);
NTKERNELAPI NTSTATUS NTAPI RtlInt64ToUnicodeString(ULONGLONG Value, ULONG Base,
                                                   PUNICODE_STRING String);

// Skips leading blanks, takes an optional sign and, with base 0, a 0x, 0o or
// 0b prefix; stops at the first character that is not a digit of the base.
NTKERNELAPI NTSTATUS NTAPI RtlUnicodeStringToInteger(PCUNICODE_STRING String, ULONG Base,
                                                     PULONG Value);

NTKERNELAPI WCHAR NTAPI RtlUpcaseUnicodeChar(WCHAR SourceCharacter);
NTKERNELAPI WCHAR NTAPI RtlDowncaseUnicodeChar(WCHAR SourceCharacter);
NTKERNELAPI BOOLEAN NTAPI RtlEqualUnicodeString(const UNICODE_STRING* String1,
                                                const UNICODE_STRING* String2,
                                                BOOLEAN CaseInSensitive);
NTKERNELAPI LONG NTAPI RtlCompareUnicodeString(PCUNICODE_STRING String1,
                                               PCUNICODE_STRING String2,
                                               BOOLEAN CaseInSensitive);
NTKERNELAPI BOOLEAN NTAPI RtlPrefixUnicodeString(PCUNICODE_STRING String1,
                                                 PCUNICODE_STRING String2,
                                                 BOOLEAN CaseInSensitive);

// Frees a buffer that a run-time routine allocated (for example a direct
// registry query into a string without a buffer).
NTKERNELAPI VOID NTAPI RtlFreeUnicodeString(PUNICODE_STRING UnicodeString);

// ---------------------------------------------------------------------------
// Lists. The links are checked the way current kernels check them: a broken
// neighbour is a verifier finding ("list.corrupt") on the host, and the
// operation then leaves every link as it was rather than write through a
// pointer that is already wrong.

NTKERNELAPI VOID NTAPI RtlpReportListCorruption(const LIST_ENTRY* Entry, const char* Where);

inline VOID InitializeListHead(PLIST_ENTRY ListHead) {
  ListHead->Flink = ListHead->Blink = ListHead;
}

inline BOOLEAN IsListEmpty(const LIST_ENTRY* ListHead) {
  return (BOOLEAN)(ListHead->Flink == ListHead);
}

inline VOID InsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY Entry) {
  PLIST_ENTRY next = ListHead->Flink;
  if (next->Blink != ListHead) return RtlpReportListCorruption(ListHead, "InsertHeadList");
  Entry->Flink = next;
  Entry->Blink = ListHead;
  next->Blink = Entry;
  ListHead->Flink = Entry;
}

inline VOID InsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY Entry) {
  PLIST_ENTRY prev = ListHead->Blink;
  if (prev->Flink != ListHead) return RtlpReportListCorruption(ListHead, "InsertTailList");
  Entry->Flink = ListHead;
  Entry->Blink = prev;
  prev->Flink = Entry;
  ListHead->Blink = Entry;
}

// TRUE when the list that held the entry is empty afterwards.
inline BOOLEAN RemoveEntryList(PLIST_ENTRY Entry) {
  PLIST_ENTRY next = Entry->Flink;
  PLIST_ENTRY prev = Entry->Blink;
  if (next->Blink != Entry || prev->Flink != Entry) {
    RtlpReportListCorruption(Entry, "RemoveEntryList");
    return FALSE;
  }
  prev->Flink = next;
  next->Blink = prev;
  return (BOOLEAN)(prev == next);
}

// On an empty list both return the head itself, as the kernel's do.
inline PLIST_ENTRY RemoveHeadList(PLIST_ENTRY ListHead) {
  PLIST_ENTRY entry = ListHead->Flink;
  PLIST_ENTRY next = entry->Flink;
  if (entry->Blink != ListHead || next->Blink != entry) {
    RtlpReportListCorruption(ListHead, "RemoveHeadList");
    return entry;
  }
  ListHead->Flink = next;
  next->Blink = ListHead;
  return entry;
}

inline PLIST_ENTRY RemoveTailList(PLIST_ENTRY ListHead) {
  PLIST_ENTRY entry = ListHead->Blink;
  PLIST_ENTRY prev = entry->Blink;
  if (entry->Flink != ListHead || prev->Flink != entry) {
    RtlpReportListCorruption(ListHead, "RemoveTailList");
    return entry;
  }
  ListHead->Blink = prev;
  prev->Flink = ListHead;
  return entry;
}

inline VOID PushEntryList(PSINGLE_LIST_ENTRY ListHead, PSINGLE_LIST_ENTRY Entry) {
  Entry->Next = ListHead->Next;
  ListHead->Next = Entry;
}

// NULL on an empty list.
inline PSINGLE_LIST_ENTRY PopEntryList(PSINGLE_LIST_ENTRY ListHead) {
  PSINGLE_LIST_ENTRY first = ListHead->Next;
  if (first) ListHead->Next = first->Next;
  return first;
}

// ---------------------------------------------------------------------------
// Registry helpers.

// Where a registry path given to the Rtl registry routines starts.
#define RTL_REGISTRY_ABSOLUTE 0    // a full path, "\Registry\..."
#define RTL_REGISTRY_SERVICES 1    // \Registry\Machine\System\CurrentControlSet\Services
#define RTL_REGISTRY_CONTROL 2     // \Registry\Machine\System\CurrentControlSet\Control
#define RTL_REGISTRY_WINDOWS_NT 3  // \Registry\Machine\Software\Microsoft\Windows NT\CurrentVersion
#define RTL_REGISTRY_DEVICEMAP 4   // \Registry\Machine\Hardware\DeviceMap
#define RTL_REGISTRY_USER 5        // \Registry\User\.Default
#define RTL_REGISTRY_MAXIMUM 6
#define RTL_REGISTRY_HANDLE 0x40000000    // Path is an open key handle
#define RTL_REGISTRY_OPTIONAL 0x80000000  // the key may be missing

// Flags of a query-table entry.
#define RTL_QUERY_REGISTRY_SUBKEY 0x00000001    // Name is a subkey; later entries read it
#define RTL_QUERY_REGISTRY_TOPKEY 0x00000002    // back to the key the path names
#define RTL_QUERY_REGISTRY_REQUIRED 0x00000004  // a missing value fails the query
#define RTL_QUERY_REGISTRY_NOVALUE 0x00000008   // call the routine once, without a value
#define RTL_QUERY_REGISTRY_NOEXPAND 0x00000010  // no expansion, no splitting of multi-strings
#define RTL_QUERY_REGISTRY_DIRECT 0x00000020    // store into EntryContext, no routine
#define RTL_QUERY_REGISTRY_DELETE 0x00000040    // delete the value after reading it
#define RTL_QUERY_REGISTRY_TYPECHECK 0x00000100 // DefaultType's high byte names the expected type
#define RTL_QUERY_REGISTRY_TYPECHECK_SHIFT 24
#define RTL_QUERY_REGISTRY_TYPECHECK_MASK (0xff << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT)

typedef NTSTATUS(NTAPI* PRTL_QUERY_REGISTRY_ROUTINE)(PWSTR ValueName, ULONG ValueType,
                                                     PVOID ValueData, ULONG ValueLength,
                                                     PVOID Context, PVOID EntryContext);

typedef struct _RTL_QUERY_REGISTRY_TABLE {
  PRTL_QUERY_REGISTRY_ROUTINE QueryRoutine;
  ULONG Flags;
  PCWSTR Name;
  PVOID EntryContext;
  ULONG DefaultType;
  PVOID DefaultData;
  ULONG DefaultLength;
} RTL_QUERY_REGISTRY_TABLE, *PRTL_QUERY_REGISTRY_TABLE;

// The table ends at an entry whose QueryRoutine and Name are both NULL.
NTKERNELAPI NTSTATUS NTAPI RtlQueryRegistryValues(ULONG RelativeTo, PCWSTR Path,
                                                  PRTL_QUERY_REGISTRY_TABLE QueryTable,
                                                  PVOID Context, PVOID Environment);
NTKERNELAPI NTSTATUS NTAPI RtlWriteRegistryValue(ULONG RelativeTo, PCWSTR Path,
                                                 PCWSTR ValueName, ULONG ValueType,
                                                 PVOID ValueData, ULONG ValueLength);
NTKERNELAPI NTSTATUS NTAPI RtlDeleteRegistryValue(ULONG RelativeTo, PCWSTR Path,
                                                  PCWSTR ValueName);
NTKERNELAPI NTSTATUS NTAPI RtlCheckRegistryKey(ULONG RelativeTo, PWSTR Path);
NTKERNELAPI NTSTATUS NTAPI RtlCreateRegistryKey(ULONG RelativeTo, PWSTR Path);

}  // extern "C"
