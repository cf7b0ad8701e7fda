// Counted strings, memory helpers and list helpers of the run-time library.
#include <gtest/gtest.h>

#include <string>

#include "km/kernel.h"
#include "sim/registry.h"
#include "support/sim_test.h"

namespace {

// Checks the counted-string, memory and list helpers by calling each one and comparing status,
// text, lengths and raw storage with expected values. Table-driven tests run many inputs through
// one loop and name the failing case with a scoped trace. String tests mostly write into a Buffer
// whose unused units hold a marker, so they can see both a terminator and a write that went too
// far, while Text reads back just the counted part. The list tests embed links in Item and read
// the order back through Ids. Only the broken-link test needs a simulated run, because its result
// is a recorded finding.
std::string Text(const UNICODE_STRING& s) {
  return sim::Utf16ToUtf8(sim::WideToU16(s.Buffer, s.Length / sizeof(WCHAR)));
}

// A counted string over a writable buffer of `max_bytes`, holding `init`.
struct Buffer {
  // Room for 64 units, so max_bytes must not exceed 128. The constructor checks neither that nor
  // whether init fits in max_bytes.
  WCHAR storage[64];
  // Points into this object's own storage, so a copied Buffer would still refer to the original's
  // units.
  UNICODE_STRING s;
  Buffer(USHORT max_bytes, const WCHAR* init = L"") {
    for (auto& c : storage) c = L'#';  // shows a write past the terminator
    s.Buffer = storage;
    s.MaximumLength = max_bytes;
    s.Length = 0;
    // Length counts bytes, so Length / 2 is the index of the next unit. No terminator is stored
    // after init: the marker stays there until a tested call writes one.
    while (init[s.Length / 2]) {
      storage[s.Length / 2] = init[s.Length / 2];
      s.Length += 2;
    }
  }
};

TEST(RtlStrings, IntegerToUnicodeString) {
  struct Case {
    ULONG value;
    ULONG base;
    USHORT max_bytes;
    NTSTATUS status;
    const char* text;
  } cases[] = {
      {0, 10, 20, STATUS_SUCCESS, "0"},
      {1234, 10, 20, STATUS_SUCCESS, "1234"},
      {1234, 0, 20, STATUS_SUCCESS, "1234"},  // base 0 means 10
      {4294967295u, 10, 40, STATUS_SUCCESS, "4294967295"},
      {0xBEEF, 16, 20, STATUS_SUCCESS, "BEEF"},
      {0xFFFFFFFFu, 16, 20, STATUS_SUCCESS, "FFFFFFFF"},
      {5, 2, 20, STATUS_SUCCESS, "101"},
      {8, 8, 20, STATUS_SUCCESS, "10"},
      {12, 7, 20, STATUS_INVALID_PARAMETER, ""},
      {1234, 10, 10, STATUS_SUCCESS, "1234"},         // digits and terminator just fit
      {1234, 10, 8, STATUS_BUFFER_OVERFLOW, ""},      // no room for the terminator
      {99, 10, 2, STATUS_BUFFER_OVERFLOW, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.value << " base " << c.base << " max " << c.max_bytes);
    Buffer b(c.max_bytes);
    EXPECT_EQ(RtlIntegerToUnicodeString(c.value, c.base, &b.s), c.status);
    // Failing cases expect empty text, so a refused conversion must leave Length at 0. For 1234,
    // four digits and a terminator take 10 bytes, which is why a maximum of 8 fails.
    EXPECT_EQ(Text(b.s), c.text);
    if (c.status == STATUS_SUCCESS) {
      // The terminator lies just past Length and is not counted in it. Without one, this unit
      // would still hold the marker.
      EXPECT_EQ(b.storage[b.s.Length / 2], UNICODE_NULL);
    }
  }
}

TEST(RtlStrings, UnicodeStringToInteger) {
  struct Case {
    const WCHAR* text;
    ULONG base;
    NTSTATUS status;
    ULONG value;
  } cases[] = {
      {L"123", 10, STATUS_SUCCESS, 123},
      {L"  42", 10, STATUS_SUCCESS, 42},
      {L"+7", 10, STATUS_SUCCESS, 7},
      {L"-5", 10, STATUS_SUCCESS, 0xFFFFFFFBu},
      {L"7abc", 10, STATUS_SUCCESS, 7},      // stops at the first non-digit
      {L"12", 0, STATUS_SUCCESS, 12},
      {L"0x1F", 0, STATUS_SUCCESS, 31},
      {L"0o17", 0, STATUS_SUCCESS, 15},
      {L"0b101", 0, STATUS_SUCCESS, 5},
      {L"1f", 16, STATUS_SUCCESS, 31},
      {L"0x1F", 16, STATUS_SUCCESS, 0},      // the prefix only counts with base 0
      {L"129", 8, STATUS_SUCCESS, 10},
      {L"", 10, STATUS_SUCCESS, 0},          // no digits: 0
      {L"COM", 10, STATUS_SUCCESS, 0},
      {L"-", 10, STATUS_SUCCESS, 0},
      {L"12", 3, STATUS_INVALID_PARAMETER, 0xAAAA},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(sim::Utf16ToUtf8(sim::WideToU16(c.text)) + " base " + std::to_string(c.base));
    UNICODE_STRING s;
    RtlInitUnicodeString(&s, c.text);
    // A preset value tells "wrote 0" from "wrote nothing": text without digits must overwrite it
    // with 0, while an unsupported base must leave 0xAAAA in place.
    ULONG value = 0xAAAA;
    EXPECT_EQ(RtlUnicodeStringToInteger(&s, c.base, &value), c.status);
    EXPECT_EQ(value, c.value);
  }

  // A counted string ends at its Length, not at a terminator.
  WCHAR digits[] = L"12345";
  // Length 4 covers two units, "12". The digit 3 follows directly, so a parser that ignored Length
  // would return 12345.
  UNICODE_STRING part{4, 4, digits};
  ULONG value = 0;
  EXPECT_EQ(RtlUnicodeStringToInteger(&part, 10, &value), STATUS_SUCCESS);
  EXPECT_EQ(value, 12u);
}

TEST(RtlStrings, AppendFitsOrLeavesDestinationAlone) {
  // Room for "\DosDevices\COM12" exactly, without a terminator.
  Buffer b(34, L"\\DosDevices\\");
  EXPECT_EQ(RtlAppendUnicodeToString(&b.s, L"COM1"), STATUS_SUCCESS);
  EXPECT_EQ(Text(b.s), "\\DosDevices\\COM1");
  EXPECT_EQ(b.storage[16], UNICODE_NULL);  // terminated while there is room
  EXPECT_EQ(RtlAppendUnicodeToString(&b.s, L"2"), STATUS_SUCCESS);
  EXPECT_EQ(Text(b.s), "\\DosDevices\\COM12");
  EXPECT_EQ(b.storage[17], L'#');  // full: nothing written past MaximumLength

  EXPECT_EQ(RtlAppendUnicodeToString(&b.s, L"3"), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(Text(b.s), "\\DosDevices\\COM12");

  Buffer small(8, L"ab");
  UNICODE_STRING tail;
  RtlInitUnicodeString(&tail, L"cde");
  // 4 bytes held plus 6 is 10, over the maximum of 8, so nothing is appended, not even the part
  // that would fit. With "cd" the sum is exactly 8.
  EXPECT_EQ(RtlAppendUnicodeStringToString(&small.s, &tail), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(Text(small.s), "ab");
  RtlInitUnicodeString(&tail, L"cd");
  EXPECT_EQ(RtlAppendUnicodeStringToString(&small.s, &tail), STATUS_SUCCESS);
  EXPECT_EQ(Text(small.s), "abcd");
  // Appending nothing to a full string succeeds, since no bytes are needed and a missing
  // terminator is no error.
  EXPECT_EQ(RtlAppendUnicodeToString(&small.s, L""), STATUS_SUCCESS);
}

TEST(RtlStrings, CopyTruncatesToDestination) {
  UNICODE_STRING src;
  RtlInitUnicodeString(&src, L"KORV_TA4720_3");
  Buffer big(64);
  RtlCopyUnicodeString(&big.s, &src);
  EXPECT_EQ(Text(big.s), "KORV_TA4720_3");
  EXPECT_EQ(big.storage[13], UNICODE_NULL);

  Buffer small(8, L"xy");
  // The copy returns no status, so a cut shows only in the result: 8 bytes keep 4 of the 13 units,
  // with no terminator.
  RtlCopyUnicodeString(&small.s, &src);
  EXPECT_EQ(Text(small.s), "KORV");
  EXPECT_EQ(small.storage[4], L'#');

  // A null source empties the destination through its Length.
  RtlCopyUnicodeString(&big.s, nullptr);
  EXPECT_EQ(big.s.Length, 0);
}

TEST(RtlStrings, InitAndConstantStrings) {
  UNICODE_STRING s;
  RtlInitUnicodeString(&s, L"ComDB");
  EXPECT_EQ(s.Length, 10);
  // MaximumLength includes the terminator and Length does not: 5 units give 10 and 12 bytes.
  EXPECT_EQ(s.MaximumLength, 12);
  RtlInitUnicodeString(&s, nullptr);
  EXPECT_EQ(s.Length, 0);
  EXPECT_EQ(s.MaximumLength, 0);
  EXPECT_EQ(s.Buffer, nullptr);

  UNICODE_STRING c = RTL_CONSTANT_STRING(L"PortName");
  EXPECT_EQ(c.Length, 16);
  EXPECT_EQ(c.MaximumLength, 18);
  EXPECT_EQ(Text(c), "PortName");

  ANSI_STRING a;
  RtlInitAnsiString(&a, "abc");
  EXPECT_EQ(a.Length, 3);
  EXPECT_EQ(a.MaximumLength, 4);
}

TEST(RtlStrings, EqualityAndOrder) {
  struct Case {
    const WCHAR* a;
    const WCHAR* b;
    bool equal_exact;
    bool equal_nocase;
    int order_nocase;  // sign of the case-insensitive comparison
  } cases[] = {
      {L"COM7", L"COM7", true, true, 0},
      {L"COM7", L"com7", false, true, 0},
      {L"COM7", L"COM71", false, false, -1},
      {L"COM8", L"COM7", false, false, 1},
      {L"", L"", true, true, 0},
      {L"\x00E9t\x00E9", L"\x00C9T\x00C9", false, true, 0},  // Latin-1 letters fold too
  };
  for (const auto& c : cases) {
    UNICODE_STRING a, b;
    RtlInitUnicodeString(&a, c.a);
    RtlInitUnicodeString(&b, c.b);
    SCOPED_TRACE(Text(a) + " vs " + Text(b));
    EXPECT_EQ(bool(RtlEqualUnicodeString(&a, &b, FALSE)), c.equal_exact);
    EXPECT_EQ(bool(RtlEqualUnicodeString(&a, &b, TRUE)), c.equal_nocase);
    const LONG order = RtlCompareUnicodeString(&a, &b, TRUE);
    // Reduces the result to -1, 0 or 1, because only the sign of the comparison matters, not its
    // size.
    EXPECT_EQ((order > 0) - (order < 0), c.order_nocase);
  }
  UNICODE_STRING prefix, whole;
  RtlInitUnicodeString(&prefix, L"\\dosdevices\\");
  RtlInitUnicodeString(&whole, L"\\DosDevices\\COM6");
  EXPECT_TRUE(RtlPrefixUnicodeString(&prefix, &whole, TRUE));
  EXPECT_FALSE(RtlPrefixUnicodeString(&prefix, &whole, FALSE));
  // With the arguments swapped, the longer string cannot be a prefix of the shorter one.
  EXPECT_FALSE(RtlPrefixUnicodeString(&whole, &prefix, TRUE));
}

TEST(RtlMemory, CompareCountsMatchingBytes) {
  const UCHAR a[] = {1, 2, 3, 4, 5};
  const UCHAR b[] = {1, 2, 3, 9, 5};
  // The result is the number of equal bytes before the first difference, not an ordering. The
  // matching fifth byte does not count.
  EXPECT_EQ(RtlCompareMemory(a, b, 5), 3u);
  EXPECT_EQ(RtlCompareMemory(a, a, 5), 5u);
  EXPECT_EQ(RtlCompareMemory(a, b, 0), 0u);
  EXPECT_TRUE(RtlEqualMemory(a, b, 3));
  EXPECT_FALSE(RtlEqualMemory(a, b, 4));

  UCHAR buf[6] = {9, 9, 9, 9, 9, 9};
  RtlZeroMemory(buf, 2);
  RtlFillMemory(buf + 2, 2, 0x5A);
  // Before the move buf is 0, 0, 5A, 5A, 9, 9. A plain forward byte copy would reread bytes it had
  // just written and spread the zeros up to index 4.
  RtlMoveMemory(buf + 1, buf, 4);  // overlapping
  const UCHAR expected[] = {0, 0, 0, 0x5A, 0x5A, 9};
  EXPECT_EQ(RtlCompareMemory(buf, expected, 6), 6u);
}

struct Item {
  int id;
  // Not the first field, so getting from a link to its Item takes CONTAINING_RECORD rather than a
  // cast.
  LIST_ENTRY link;
};

std::vector<int> Ids(LIST_ENTRY* head) {
  std::vector<int> out;
  // The list is circular and ends on return to the head, which is a bare link inside no Item and
  // must never be converted to one.
  for (LIST_ENTRY* e = head->Flink; e != head; e = e->Flink) {
    out.push_back(CONTAINING_RECORD(e, Item, link)->id);
  }
  return out;
}

TEST(RtlLists, DoublyLinkedOrderAndEmptiness) {
  LIST_ENTRY head;
  InitializeListHead(&head);
  EXPECT_TRUE(IsListEmpty(&head));
  // On an empty list the removals hand back the head itself.
  EXPECT_EQ(RemoveHeadList(&head), &head);
  EXPECT_EQ(RemoveTailList(&head), &head);
  EXPECT_TRUE(IsListEmpty(&head));

  Item items[4] = {{1, {}}, {2, {}}, {3, {}}, {4, {}}};
  InsertTailList(&head, &items[1].link);
  InsertTailList(&head, &items[2].link);
  // Inserted third but at the head, so item 1 comes out before 2 and 3.
  InsertHeadList(&head, &items[0].link);
  InsertTailList(&head, &items[3].link);
  EXPECT_EQ(Ids(&head), (std::vector<int>{1, 2, 3, 4}));

  // FALSE means that entries remain, not that the removal failed.
  EXPECT_FALSE(RemoveEntryList(&items[2].link));
  EXPECT_EQ(Ids(&head), (std::vector<int>{1, 2, 4}));
  EXPECT_EQ(CONTAINING_RECORD(RemoveHeadList(&head), Item, link)->id, 1);
  EXPECT_EQ(CONTAINING_RECORD(RemoveTailList(&head), Item, link)->id, 4);
  EXPECT_EQ(Ids(&head), (std::vector<int>{2}));
  // TRUE: the last entry went and the list is empty.
  EXPECT_TRUE(RemoveEntryList(&items[1].link));
  EXPECT_TRUE(IsListEmpty(&head));
}

TEST(RtlLists, SinglyLinkedIsLastInFirstOut) {
  // A null next pointer is already an empty list, so no initializing call is needed.
  SINGLE_LIST_ENTRY head{nullptr};
  SINGLE_LIST_ENTRY a{}, b{};
  EXPECT_EQ(PopEntryList(&head), nullptr);
  PushEntryList(&head, &a);
  PushEntryList(&head, &b);
  EXPECT_EQ(PopEntryList(&head), &b);
  EXPECT_EQ(PopEntryList(&head), &a);
  EXPECT_EQ(PopEntryList(&head), nullptr);
}

class RtlListCheck : public SimTest {};

TEST_F(RtlListCheck, BrokenLinksAreAFindingAndLeftAlone) {
  Run([] {
    LIST_ENTRY head;
    InitializeListHead(&head);
    Item a{1, {}}, b{2, {}};
    InsertTailList(&head, &a.link);
    InsertTailList(&head, &b.link);
    // The entry was already unlinked once: its neighbours no longer point at it.
    RemoveEntryList(&a.link);
    // Saved after the first removal, so the later comparison shows only what the second one
    // changed.
    LIST_ENTRY* before_flink = a.link.Flink;
    // By now head and b point at each other, so the check of a's neighbours fails. The call must
    // return FALSE and leave both the entry and the list as they were.
    EXPECT_FALSE(RemoveEntryList(&a.link));
    EXPECT_EQ(a.link.Flink, before_flink);
    EXPECT_EQ(Ids(&head), (std::vector<int>{2}));
  });
  ExpectFinding("list.corrupt");
}

}  // namespace
