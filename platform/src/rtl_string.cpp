// Counted strings, memory comparison and the list check of the run-time
// library. WCHAR is a 16-bit unit; every length here is counted by hand.
#include "km/ex.h"
#include "km/rtl.h"
#include "sim/world.h"

namespace {

size_t WideLength(PCWSTR s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

size_t AnsiLength(PCSTR s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

// Appends `bytes` of characters, terminating when room is left.
NTSTATUS AppendChars(PUNICODE_STRING dst, const WCHAR* src, size_t bytes) {
  // An empty source returns before the pointers are used, so it succeeds even when the destination
  // has no buffer.
  if (bytes == 0) return STATUS_SUCCESS;
  // The sum is made in size_t so it cannot wrap at 16 bits. An exact fit is accepted: Length 4 and
  // MaximumLength 8 take 4 more bytes, with no terminator. On failure the destination is
  // unchanged.
  if (size_t(dst->Length) + bytes > dst->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
  // Length counts bytes, so the offset is applied to a byte pointer, not to WCHAR units.
  auto* at = reinterpret_cast<uint8_t*>(dst->Buffer) + dst->Length;
  // memmove keeps the copy correct when the source overlaps the destination, as when a string is
  // appended to itself.
  memmove(at, src, bytes);
  dst->Length = USHORT(dst->Length + bytes);
  if (size_t(dst->Length) + sizeof(WCHAR) <= dst->MaximumLength) {
    dst->Buffer[dst->Length / sizeof(WCHAR)] = UNICODE_NULL;
  }
  return STATUS_SUCCESS;
}

// Writes the digits of `value` in `base` (2, 8, 10 or 16; 0 means 10).
NTSTATUS FormatUnsigned(ULONGLONG value, ULONG base, PUNICODE_STRING string) {
  if (base == 0) base = 10;
  if (base != 2 && base != 8 && base != 10 && base != 16) return STATUS_INVALID_PARAMETER;
  // A 64-bit value in base 2 needs at most 64 digits.
  WCHAR digits[65];
  size_t n = 0;
  // Digits come out lowest first: 26 in base 16 gives A, then 1, and the copy below reverses them
  // to "1A". Testing at the end makes 0 yield one digit.
  do {
    const unsigned d = unsigned(value % base);
    digits[n++] = WCHAR(d < 10 ? L'0' + d : L'A' + d - 10);
    value /= base;
  } while (value);
  const size_t bytes = n * sizeof(WCHAR);
  // The kernel's answer when the digits and their terminator do not fit.
  if (bytes + sizeof(WCHAR) > string->MaximumLength) return STATUS_BUFFER_OVERFLOW;
  for (size_t i = 0; i < n; ++i) string->Buffer[i] = digits[n - 1 - i];
  string->Buffer[n] = UNICODE_NULL;
  string->Length = USHORT(bytes);
  return STATUS_SUCCESS;
}

// Letters past F still get values of 16 to 35 and other characters 99. The caller's comparison
// with its base rejects both.
int DigitValue(WCHAR c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'z') return c - L'a' + 10;
  if (c >= L'A' && c <= L'Z') return c - L'A' + 10;
  return 99;
}

// The first differing unit decides; if the common part matches, the lengths do, so "ab" against
// "abc" gives 2 - 3 = -1. Insensitive order follows the uppercase values: 'a' sorts before '_'
// (0x41 against 0x5F), but after it when case counts.
LONG CompareChars(const WCHAR* a, size_t na, const WCHAR* b, size_t nb, BOOLEAN insensitive) {
  const size_t n = na < nb ? na : nb;
  for (size_t i = 0; i < n; ++i) {
    WCHAR ca = a[i], cb = b[i];
    if (insensitive) {
      ca = RtlUpcaseUnicodeChar(ca);
      cb = RtlUpcaseUnicodeChar(cb);
    }
    if (ca != cb) return LONG(ca) - LONG(cb);
  }
  return LONG(na) - LONG(nb);
}

}  // namespace

extern "C" {

// Returns the number of leading bytes that match, not an ordering: equal blocks give Length, and a
// difference in the first byte gives 0.
SIZE_T NTAPI RtlCompareMemory(const VOID* Source1, const VOID* Source2, SIZE_T Length) {
  auto* a = static_cast<const uint8_t*>(Source1);
  auto* b = static_cast<const uint8_t*>(Source2);
  SIZE_T i = 0;
  while (i < Length && a[i] == b[i]) ++i;
  return i;
}

VOID NTAPI RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString) {
  // The string borrows the caller's characters without copying them, so they must outlive it, and
  // a literal must not be written through Buffer.
  DestinationString->Buffer = const_cast<PWSTR>(SourceString);
  if (!SourceString) {
    DestinationString->Length = DestinationString->MaximumLength = 0;
    return;
  }
  // Counted strings hold at most 32767 characters.
  size_t bytes = WideLength(SourceString) * sizeof(WCHAR);
  // The cap leaves room for the terminator in a USHORT: 0xFFFC + 2 is 0xFFFE. Longer text is cut
  // without notice.
  if (bytes > 0xFFFC) bytes = 0xFFFC;
  DestinationString->Length = USHORT(bytes);
  DestinationString->MaximumLength = USHORT(bytes + sizeof(WCHAR));
}

VOID NTAPI RtlInitString(PSTRING DestinationString, PCSTR SourceString) {
  DestinationString->Buffer = const_cast<PCHAR>(SourceString);
  if (!SourceString) {
    DestinationString->Length = DestinationString->MaximumLength = 0;
    return;
  }
  size_t bytes = AnsiLength(SourceString);
  // Here the terminator is one byte, so the largest MaximumLength is 0xFFFF.
  if (bytes > 0xFFFE) bytes = 0xFFFE;
  DestinationString->Length = USHORT(bytes);
  DestinationString->MaximumLength = USHORT(bytes + 1);
}

VOID NTAPI RtlInitAnsiString(PANSI_STRING DestinationString, PCSTR SourceString) {
  RtlInitString(DestinationString, SourceString);
}

VOID NTAPI RtlCopyUnicodeString(PUNICODE_STRING DestinationString,
                                PCUNICODE_STRING SourceString) {
  // A missing source empties the destination but keeps its Buffer and MaximumLength for reuse.
  if (!SourceString || !SourceString->Buffer) {
    DestinationString->Length = 0;
    return;
  }
  USHORT bytes = SourceString->Length;
  // Text that does not fit is truncated silently. Clearing the low bit keeps whole characters: a
  // MaximumLength of 7 copies 6 bytes and leaves no room for a terminator.
  if (bytes > DestinationString->MaximumLength) bytes = DestinationString->MaximumLength & ~1;
  memmove(DestinationString->Buffer, SourceString->Buffer, bytes);
  DestinationString->Length = bytes;
  if (size_t(bytes) + sizeof(WCHAR) <= DestinationString->MaximumLength) {
    DestinationString->Buffer[bytes / sizeof(WCHAR)] = UNICODE_NULL;
  }
}

NTSTATUS NTAPI RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source) {
  if (!Source) return STATUS_SUCCESS;
  return AppendChars(Destination, Source, WideLength(Source) * sizeof(WCHAR));
}

NTSTATUS NTAPI RtlAppendUnicodeStringToString(PUNICODE_STRING Destination,
                                              PCUNICODE_STRING Source) {
  // The counted length governs, so embedded nulls are appended too and the source needs no
  // terminator.
  return AppendChars(Destination, Source->Buffer, Source->Length);
}

NTSTATUS NTAPI RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING String) {
  return FormatUnsigned(Value, Base, String);
}

NTSTATUS NTAPI RtlInt64ToUnicodeString(ULONGLONG Value, ULONG Base, PUNICODE_STRING String) {
  return FormatUnsigned(Value, Base, String);
}

NTSTATUS NTAPI RtlUnicodeStringToInteger(PCUNICODE_STRING String, ULONG Base, PULONG Value) {
  if (Base != 0 && Base != 2 && Base != 8 && Base != 10 && Base != 16) {
    return STATUS_INVALID_PARAMETER;
  }
  const WCHAR* p = String->Buffer;
  size_t n = String->Length / sizeof(WCHAR);
  size_t i = 0;
  while (i < n && p[i] <= L' ') ++i;
  bool negative = false;
  if (i < n && (p[i] == L'+' || p[i] == L'-')) negative = p[i++] == L'-';
  // A prefix is recognized only when Base is 0. With Base 16, "0x1F" stops at the x and yields 0.
  // The sign is already consumed, so "-0x10" works and gives 0xFFFFFFF0.
  if (Base == 0) {
    Base = 10;
    if (i + 1 < n && p[i] == L'0') {
      const WCHAR x = p[i + 1];
      if (x == L'x' || x == L'X') Base = 16, i += 2;
      else if (x == L'o' || x == L'O') Base = 8, i += 2;
      else if (x == L'b' || x == L'B') Base = 2, i += 2;
    }
  }
  // The value of the digits up to the first character that is none; no
  // digit at all gives 0.
  ULONG result = 0;
  for (; i < n; ++i) {
    const int d = DigitValue(p[i]);
    if (d >= int(Base)) break;
    // Arithmetic is modulo 2^32 and overflow is not reported: "4294967296" yields 0 with
    // STATUS_SUCCESS.
    result = result * Base + ULONG(d);
  }
  *Value = negative ? ULONG(0) - result : result;
  return STATUS_SUCCESS;
}

WCHAR NTAPI RtlUpcaseUnicodeChar(WCHAR c) {
  if (c >= L'a' && c <= L'z') return WCHAR(c - 32);
  // Latin-1 letters also lie 32 apart; 0xF7 is the division sign, not a letter. The uppercase of
  // 0xFF lies outside Latin-1, hence its own case below.
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return WCHAR(c - 32);
  if (c == 0xFF) return WCHAR(0x178);
  return c;
}

WCHAR NTAPI RtlDowncaseUnicodeChar(WCHAR c) {
  if (c >= L'A' && c <= L'Z') return WCHAR(c + 32);
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return WCHAR(c + 32);
  if (c == 0x178) return WCHAR(0xFF);
  return c;
}

BOOLEAN NTAPI RtlEqualUnicodeString(const UNICODE_STRING* String1, const UNICODE_STRING* String2,
                                    BOOLEAN CaseInSensitive) {
  // Case mapping replaces one unit by one unit, so strings of different length cannot be equal
  // even when case is ignored.
  if (String1->Length != String2->Length) return FALSE;
  return CompareChars(String1->Buffer, String1->Length / sizeof(WCHAR), String2->Buffer,
                      String2->Length / sizeof(WCHAR), CaseInSensitive) == 0;
}

LONG NTAPI RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                   BOOLEAN CaseInSensitive) {
  return CompareChars(String1->Buffer, String1->Length / sizeof(WCHAR), String2->Buffer,
                      String2->Length / sizeof(WCHAR), CaseInSensitive);
}

BOOLEAN NTAPI RtlPrefixUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                     BOOLEAN CaseInSensitive) {
  if (String1->Length > String2->Length) return FALSE;
  // String1's length is passed for both sides, so only the head of String2 is compared. An empty
  // String1 is a prefix of every string.
  return CompareChars(String1->Buffer, String1->Length / sizeof(WCHAR), String2->Buffer,
                      String1->Length / sizeof(WCHAR), CaseInSensitive) == 0;
}

VOID NTAPI RtlFreeUnicodeString(PUNICODE_STRING UnicodeString) {
  // Buffer must be a pool allocation, not text borrowed through RtlInitUnicodeString. Clearing the
  // fields afterwards makes a repeated call free nothing.
  if (UnicodeString->Buffer) ExFreePool(UnicodeString->Buffer);
  UnicodeString->Buffer = nullptr;
  UnicodeString->Length = UnicodeString->MaximumLength = 0;
}

VOID NTAPI RtlpReportListCorruption(const LIST_ENTRY* Entry, const char* Where) {
  // The kernel stops the machine here; the host records a finding and the
  // caller leaves the links alone.
  sim::Report("list.corrupt", sim::Format("%s: links around entry %p do not point back",
                                          Where, static_cast<const void*>(Entry)));
}

}  // extern "C"
