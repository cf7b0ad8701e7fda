// The simulated registry: Zw key services, the Rtl helpers, the .reg text
// format, the default machine and fault injection.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "km/kernel.h"
#include "sim/faults.h"
#include "sim/registry.h"
#include "support/scratch_dir.h"
#include "support/sim_test.h"

namespace {

// Tests the simulated registry from two sides that share one tree: the Zw and Rtl calls a driver
// makes, run inside Run, and the control interface behind reg(), which seeds keys and checks
// results. What one side writes the other reads back, whichever spelling of the root or letter
// case is used. The tests go from handles and their access rights through the table-driven
// RtlQueryRegistryValues to .reg text, size limits, very deep trees and injected failures. Handles
// opened in a run should be closed in it, since one left open becomes a finding.
const char kService[] = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\korvcom";
// The same key as kService in the wide form that the kernel calls take; the two must be changed
// together.
const WCHAR kServiceW[] = L"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\korvcom";
const char kSerialComm[] = "\\Registry\\Machine\\HARDWARE\\DEVICEMAP\\SERIALCOMM";

// Length counts bytes and leaves out the terminator, so it is divided by the character size. The
// buffer need not be terminated, and a Length of 0 gives an empty string.
std::string Text(const UNICODE_STRING& s) {
  return sim::Utf16ToUtf8(sim::WideToU16(s.Buffer, s.Length / sizeof(WCHAR)));
}

class RegistryTest : public SimTest {
 protected:
  // Looked up on each call instead of being kept, so that after ResetWorld a test reaches the
  // registry of the current world.
  sim::Registry& reg() { return world().Get<sim::Registry>(); }

  // With a null root the path has to be absolute; with a key handle as root it is taken relative
  // to that key. The default access allows reading and enumerating but not writing. The name and
  // attributes live in this frame, so they are valid only for the length of the call.
  static NTSTATUS Open(const WCHAR* path, HANDLE* key, HANDLE root = nullptr,
                       ACCESS_MASK access = KEY_READ) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root,
                               nullptr);
    return ZwOpenKey(key, access, &attributes);
  }

  // Asks for KEY_ALL_ACCESS, so the handle can set values and delete the key without access
  // getting in the way. The disposition tells a created key from one that was already there.
  static NTSTATUS Create(const WCHAR* path, HANDLE* key, ULONG* disposition, HANDLE root = nullptr) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, root, nullptr);
    return ZwCreateKey(key, KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE,
                       disposition);
  }
};

// --- Zw services -------------------------------------------------------------

TEST_F(RegistryTest, QueryValueAnswersForEveryBufferSize) {
  std::vector<uint8_t> comdb(32);
  // Bytes 1 to 32 are all different and none is zero, so a shifted, shortened or skipped copy
  // shows up in the comparisons.
  for (size_t i = 0; i < comdb.size(); ++i) comdb[i] = uint8_t(i + 1);
  reg().SetBinary(kService, "ComDB", comdb);

  // "ComDB" is 10 bytes of name and 32 bytes of data.
  const ULONG kPartialFixed = 12, kPartialAll = 12 + 32;
  // In the full form the 20 fixed bytes and the 10-byte name end at 30, and the data starts at the
  // rounded-up offset 32, which makes 32 + 32 = 64 bytes in all.
  const ULONG kFullFixed = 20, kFullDataOffset = 32, kFullAll = 32 + 32;
  // The basic form carries the name but no data, so it needs 22 bytes.
  const ULONG kBasicFixed = 12, kBasicAll = 12 + 10;
  // The length passed falls into one of three bands. For the partial form, 11 bytes can't hold the
  // fixed part and give STATUS_BUFFER_TOO_SMALL, 12 to 43 hold it but not all the data and give
  // STATUS_BUFFER_OVERFLOW, and 44 succeed. The result length is the full size in each band, so a
  // caller can ask with a short buffer, allocate and ask again.
  struct Case {
    KEY_VALUE_INFORMATION_CLASS klass;
    ULONG length;
    NTSTATUS status;
    ULONG result_length;
  } cases[] = {
      {KeyValuePartialInformation, 0, STATUS_BUFFER_TOO_SMALL, kPartialAll},
      {KeyValuePartialInformation, kPartialFixed - 1, STATUS_BUFFER_TOO_SMALL, kPartialAll},
      {KeyValuePartialInformation, kPartialFixed, STATUS_BUFFER_OVERFLOW, kPartialAll},
      {KeyValuePartialInformation, 16, STATUS_BUFFER_OVERFLOW, kPartialAll},
      {KeyValuePartialInformation, kPartialAll - 1, STATUS_BUFFER_OVERFLOW, kPartialAll},
      {KeyValuePartialInformation, kPartialAll, STATUS_SUCCESS, kPartialAll},
      {KeyValueFullInformation, kFullFixed - 1, STATUS_BUFFER_TOO_SMALL, kFullAll},
      {KeyValueFullInformation, kFullFixed, STATUS_BUFFER_OVERFLOW, kFullAll},
      {KeyValueFullInformation, kFullAll - 1, STATUS_BUFFER_OVERFLOW, kFullAll},
      {KeyValueFullInformation, kFullAll + 8, STATUS_SUCCESS, kFullAll},
      {KeyValueBasicInformation, kBasicFixed - 1, STATUS_BUFFER_TOO_SMALL, kBasicAll},
      {KeyValueBasicInformation, kBasicFixed, STATUS_BUFFER_OVERFLOW, kBasicAll},
      {KeyValueBasicInformation, kBasicAll, STATUS_SUCCESS, kBasicAll},
  };
  Run([&] {
    HANDLE key;
    ASSERT_EQ(Open(kServiceW, &key), STATUS_SUCCESS);
    UNICODE_STRING name = RTL_CONSTANT_STRING(L"comdb");  // names ignore case
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << "class " << c.klass << " length " << c.length);
      // Larger than the greatest length passed, 64 + 8 = 72, and aligned for the structures it is
      // cast to.
      alignas(8) uint8_t buffer[128];
      // The marker value makes a stray write visible in the too-small cases.
      memset(buffer, 0xEE, sizeof buffer);
      ULONG result = 0;
      EXPECT_EQ(ZwQueryValueKey(key, &name, c.klass, buffer, c.length, &result), c.status);
      EXPECT_EQ(result, c.result_length);
      if (c.status == STATUS_BUFFER_TOO_SMALL) {
        EXPECT_EQ(buffer[0], 0xEE) << "nothing is written when the fixed part does not fit";
        // The buffer still holds only the marker here, so there are no fields to check.
        continue;
      }
      if (c.klass == KeyValuePartialInformation) {
        auto* info = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer);
        // The fixed fields are filled in on overflow as well, so type and length are checked for
        // both outcomes and the data only on success. With exactly 12 bytes, DataLength still says
        // 32.
        EXPECT_EQ(info->Type, ULONG(REG_BINARY));
        EXPECT_EQ(info->DataLength, 32u);
        if (c.status == STATUS_SUCCESS) {
          EXPECT_EQ(memcmp(info->Data, comdb.data(), 32), 0);
        }
      } else if (c.klass == KeyValueFullInformation) {
        auto* info = reinterpret_cast<KEY_VALUE_FULL_INFORMATION*>(buffer);
        EXPECT_EQ(info->Type, ULONG(REG_BINARY));
        EXPECT_EQ(info->NameLength, 10u);
        EXPECT_EQ(info->DataLength, 32u);
        // The offset counts from the start of the structure, which is why the data is read at
        // buffer + DataOffset.
        EXPECT_EQ(info->DataOffset, kFullDataOffset);
        if (c.status == STATUS_SUCCESS) {
          EXPECT_EQ(memcmp(buffer + info->DataOffset, comdb.data(), 32), 0);
          EXPECT_EQ(memcmp(info->Name, L"ComDB", 10), 0);  // as stored, not as asked
        }
      } else {
        auto* info = reinterpret_cast<KEY_VALUE_BASIC_INFORMATION*>(buffer);
        EXPECT_EQ(info->NameLength, 10u);
      }
    }
    UNICODE_STRING missing = RTL_CONSTANT_STRING(L"NoSuchValue");
    ULONG result = 0;
    uint8_t buffer[64];
    EXPECT_EQ(ZwQueryValueKey(key, &missing, KeyValuePartialInformation, buffer, sizeof buffer,
                              &result),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
  });
}

TEST_F(RegistryTest, OpenCreateSetDeleteThroughHandles) {
  Run([&] {
    HANDLE key = nullptr;
    EXPECT_EQ(Open(L"\\Registry\\Machine\\System\\NoSuchKey", &key), STATUS_OBJECT_NAME_NOT_FOUND);
    // A failed open leaves the caller's variable as it was.
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(Open(L"Services", &key), STATUS_OBJECT_PATH_SYNTAX_BAD);  // relative without a root

    // Names are case-insensitive.
    HANDLE services;
    // DELETE is requested on top of KEY_READ so that the attempt to delete this key near the end
    // is refused because of its subkeys and not for lack of access.
    ASSERT_EQ(Open(L"\\REGISTRY\\machine\\SYSTEM\\currentcontrolset\\services", &services,
                   nullptr, KEY_READ | DELETE),
              STATUS_SUCCESS);

    ULONG disposition = 0;
    HANDLE fresh;
    ASSERT_EQ(Create(L"Fresh", &fresh, &disposition, services), STATUS_SUCCESS);
    EXPECT_EQ(disposition, ULONG(REG_CREATED_NEW_KEY));
    HANDLE again;
    // A different letter case finds the key just created, so it is opened, not created a second
    // time, but the caller still gets a handle of its own.
    ASSERT_EQ(Create(L"FRESH", &again, &disposition, services), STATUS_SUCCESS);
    EXPECT_EQ(disposition, ULONG(REG_OPENED_EXISTING_KEY));
    EXPECT_NE(again, fresh);
    // Only the last component is created.
    HANDLE deep;
    // The parent Missing does not exist, and creating it silently would hide a wrong path.
    EXPECT_EQ(Create(L"Missing\\Child", &deep, &disposition, services),
              STATUS_OBJECT_NAME_NOT_FOUND);

    ULONG seven = 7;
    UNICODE_STRING value = RTL_CONSTANT_STRING(L"Count");
    EXPECT_EQ(ZwSetValueKey(fresh, &value, 0, REG_DWORD, &seven, sizeof seven), STATUS_SUCCESS);
    UNICODE_STRING deflt = {0, 0, nullptr};  // the key's default value
    WCHAR text[] = L"hello";
    // sizeof includes the terminator, which is stored with the value; GetString below returns the
    // text without it.
    EXPECT_EQ(ZwSetValueKey(fresh, &deflt, 0, REG_SZ, text, sizeof text), STATUS_SUCCESS);
    // Reads back what the handle wrote, with the value name in another case. The next check names
    // the same key by its HKLM spelling.
    EXPECT_EQ(reg().GetDword(std::string(
                                 "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Fresh"),
                             "count"),
              7u);
    EXPECT_EQ(reg().GetString("HKLM\\System\\CurrentControlSet\\Services\\Fresh", ""), "hello");

    // The other handle sees the same key.
    uint8_t buffer[32];
    ULONG result;
    ASSERT_EQ(ZwQueryValueKey(again, &value, KeyValuePartialInformation, buffer, sizeof buffer,
                              &result),
              STATUS_SUCCESS);
    // The DWORD is stored low byte first, so the first data byte is 7.
    EXPECT_EQ(reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer)->Data[0], 7);

    EXPECT_EQ(ZwDeleteValueKey(fresh, &value), STATUS_SUCCESS);
    // A second delete shows that the first one really removed the value.
    EXPECT_EQ(ZwDeleteValueKey(fresh, &value), STATUS_OBJECT_NAME_NOT_FOUND);

    // A deleted key answers through its remaining handles, but only to say so.
    EXPECT_EQ(ZwDeleteKey(fresh), STATUS_SUCCESS);
    EXPECT_EQ(ZwQueryValueKey(again, &deflt, KeyValuePartialInformation, buffer, sizeof buffer,
                              &result),
              STATUS_KEY_DELETED);
    // The key leaves the tree at once, even though two handles to it are still open.
    EXPECT_FALSE(reg().KeyExists("HKLM\\System\\CurrentControlSet\\Services\\Fresh"));
    // Fresh is gone by now, but the default machine's own service key is still below Services.
    EXPECT_EQ(ZwDeleteKey(services), STATUS_CANNOT_DELETE);  // it has subkeys

    EXPECT_EQ(ZwClose(fresh), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(again), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(services), STATUS_SUCCESS);
    // A closed handle stops being valid at once, both for closing again and for the query that
    // follows.
    EXPECT_EQ(ZwClose(services), STATUS_INVALID_HANDLE);
    EXPECT_EQ(ZwQueryValueKey(services, &value, KeyValuePartialInformation, buffer, sizeof buffer,
                              &result),
              STATUS_INVALID_HANDLE);
    // Three opens succeeded and three handles were closed; the refused opens and creates must not
    // have left any behind.
    EXPECT_EQ(reg().OpenHandleCount(), 0u);
  });
}

// The values are stored as b and then a, so a sorted enumeration would give a different list and
// fail.
TEST_F(RegistryTest, EnumerateValuesInStoredOrder) {
  reg().SetDword("HKLM\\Test", "b", 1);
  reg().SetDword("HKLM\\Test", "a", 2);
  Run([&] {
    HANDLE key;
    ASSERT_EQ(Open(L"\\Registry\\Machine\\Test", &key), STATUS_SUCCESS);
    std::vector<std::string> names;
    alignas(8) uint8_t buffer[64];
    ULONG result;
    // The loop has no upper bound of its own: STATUS_NO_MORE_ENTRIES ends it, and any other
    // failure leaves the lambda through ASSERT_EQ instead of looping on.
    for (ULONG i = 0;; ++i) {
      NTSTATUS s = ZwEnumerateValueKey(key, i, KeyValueBasicInformation, buffer, sizeof buffer,
                                       &result);
      if (s == STATUS_NO_MORE_ENTRIES) break;
      ASSERT_EQ(s, STATUS_SUCCESS);
      auto* info = reinterpret_cast<KEY_VALUE_BASIC_INFORMATION*>(buffer);
      // The name in the structure is not terminated, so its length has to be passed, converted
      // from bytes to characters.
      names.push_back(sim::Utf16ToUtf8(sim::WideToU16(info->Name, info->NameLength / 2)));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"b", "a"}));
    ZwClose(key);
  });
}

TEST_F(RegistryTest, LeakedKeyHandleIsAFinding) {
  // Declared outside the first run so that the second one can still close it.
  HANDLE key = nullptr;
  Run([&] {
    // The test never creates this device's key itself; the KeyExists check below confirms that it
    // is there after the call.
    ASSERT_EQ(reg().OpenDeviceParametersKey(u"USB\\VID_1234&PID_5678\\0001", KEY_ALL_ACCESS, &key),
              STATUS_SUCCESS);
  });
  // The finding comes from the handle still being open when the run ended.
  ExpectFinding("registry.handle-leaked");
  EXPECT_TRUE(reg().KeyExists(sim::Registry::DeviceParametersPath("USB\\VID_1234&PID_5678\\0001")));
  EXPECT_EQ(reg().OpenHandlePaths(),
            (std::vector<std::string>{"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\USB\\"
                                      "VID_1234&PID_5678\\0001\\Device Parameters"}));
  // The world and its handle table outlast a single run, so the handle from the first run is still
  // good here.
  Run([&] { EXPECT_EQ(ZwClose(key), STATUS_SUCCESS); });
  EXPECT_EQ(reg().OpenHandleCount(), 0u);
}

// A handle does only what it was opened for, as on Windows: reading and
// enumerating values needs KEY_QUERY_VALUE, writing and deleting them
// KEY_SET_VALUE, enumerating subkeys KEY_ENUMERATE_SUB_KEYS, deleting the
// key DELETE; generic rights map to the key's own. A handle without the
// right is refused with STATUS_ACCESS_DENIED and the key is left as it was,
// also through the run-time library's routines that take a handle.
TEST_F(RegistryTest, AHandleDoesOnlyWhatItsAccessGrants) {
  // The last two reach the key by handle through the run-time library, which must apply the same
  // checks as the Zw calls.
  enum Op { kQuery, kEnumValues, kSet, kDeleteValue, kEnumKeys, kDeleteKey, kRtlQuery, kRtlWrite };
  struct Case {
    const char* what;
    ACCESS_MASK access;
    Op op;
    NTSTATUS status;
  };
  // Rows that refuse an operation are mostly paired with one that allows it. For example kSet
  // fails with KEY_QUERY_VALUE and succeeds with KEY_SET_VALUE, so the refusal can only come from
  // the missing right.
  const Case cases[] = {
      {"read rights do not write", STANDARD_RIGHTS_READ, kSet, STATUS_ACCESS_DENIED},
      {"read rights do not query", STANDARD_RIGHTS_READ, kQuery, STATUS_ACCESS_DENIED},
      {"query", KEY_QUERY_VALUE, kQuery, STATUS_SUCCESS},
      {"query does not write", KEY_QUERY_VALUE, kSet, STATUS_ACCESS_DENIED},
      {"query enumerates values", KEY_QUERY_VALUE, kEnumValues, STATUS_SUCCESS},
      {"query does not enumerate subkeys", KEY_QUERY_VALUE, kEnumKeys, STATUS_ACCESS_DENIED},
      {"set", KEY_SET_VALUE, kSet, STATUS_SUCCESS},
      {"set deletes values", KEY_SET_VALUE, kDeleteValue, STATUS_SUCCESS},
      {"set does not query", KEY_SET_VALUE, kQuery, STATUS_ACCESS_DENIED},
      {"KEY_READ does not delete values", KEY_READ, kDeleteValue, STATUS_ACCESS_DENIED},
      {"KEY_READ enumerates subkeys", KEY_READ, kEnumKeys, STATUS_SUCCESS},
      {"KEY_WRITE does not delete the key", KEY_WRITE, kDeleteKey, STATUS_ACCESS_DENIED},
      {"DELETE deletes the key", DELETE, kDeleteKey, STATUS_SUCCESS},
      {"GENERIC_READ queries", GENERIC_READ, kQuery, STATUS_SUCCESS},
      {"GENERIC_READ does not write", GENERIC_READ, kSet, STATUS_ACCESS_DENIED},
      {"GENERIC_WRITE writes", GENERIC_WRITE, kSet, STATUS_SUCCESS},
      {"GENERIC_ALL deletes the key", GENERIC_ALL, kDeleteKey, STATUS_SUCCESS},
      {"MAXIMUM_ALLOWED writes", 0x02000000, kSet, STATUS_SUCCESS},
      {"Rtl query by handle needs query", KEY_SET_VALUE, kRtlQuery, STATUS_ACCESS_DENIED},
      {"Rtl write by handle needs set", KEY_QUERY_VALUE, kRtlWrite, STATUS_ACCESS_DENIED},
      {"Rtl write by handle", KEY_SET_VALUE, kRtlWrite, STATUS_SUCCESS},
  };
  const std::string path = "HKLM\\System\\CurrentControlSet\\Services\\Rights";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Run([&] {
      // Seeded anew for each case, because the world is reset after every one. Count starts at 7
      // and the writing operations store 8, so any change is visible.
      reg().SetDword(path, "Count", 7);
      reg().CreateKey(path + "\\Sub");
      HANDLE key;
      // Sub is opened first because it has no subkeys: deleting its parent would fail with
      // STATUS_CANNOT_DELETE whatever the access. The open itself succeeds for every access in the
      // table, and the rights are tested when the handle is used.
      ASSERT_EQ(Open(L"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Rights\\Sub", &key,
                     nullptr, c.access),
                STATUS_SUCCESS);
      // The other operations need the parent, which holds the value Count and has Sub as the
      // subkey to enumerate.
      if (c.op != kDeleteKey) {
        ASSERT_EQ(ZwClose(key), STATUS_SUCCESS);
        ASSERT_EQ(Open(L"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Rights", &key,
                       nullptr, c.access),
                  STATUS_SUCCESS);
      }
      UNICODE_STRING count = RTL_CONSTANT_STRING(L"Count");
      uint8_t buffer[64];
      ULONG result = 0;
      ULONG eight = 8;
      // Starts as a failure that no case expects, so an operation the switch did not handle could
      // not pass unnoticed.
      NTSTATUS s = STATUS_UNSUCCESSFUL;
      switch (c.op) {
        case kQuery:
          s = ZwQueryValueKey(key, &count, KeyValuePartialInformation, buffer, sizeof buffer, &result);
          break;
        case kEnumValues:
          s = ZwEnumerateValueKey(key, 0, KeyValueBasicInformation, buffer, sizeof buffer, &result);
          break;
        case kSet:
          s = ZwSetValueKey(key, &count, 0, REG_DWORD, &eight, sizeof eight);
          break;
        case kDeleteValue:
          s = ZwDeleteValueKey(key, &count);
          break;
        case kEnumKeys:
          s = ZwEnumerateKey(key, 0, KeyBasicInformation, buffer, sizeof buffer, &result);
          break;
        case kDeleteKey:
          s = ZwDeleteKey(key);
          break;
        case kRtlQuery: {
          ULONG value = 0;
          // Zeroing both entries makes the second one the end of the table and leaves the first
          // without a query routine or a default.
          RTL_QUERY_REGISTRY_TABLE table[2] = {};
          // REQUIRED turns a missing value into an error, so an access problem can't be mistaken
          // for a value that is simply absent.
          table[0].Flags = RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_REQUIRED;
          table[0].Name = const_cast<PWSTR>(L"Count");
          table[0].EntryContext = &value;
          // With RTL_REGISTRY_HANDLE the path parameter carries the key handle itself, hence the
          // cast.
          s = RtlQueryRegistryValues(RTL_REGISTRY_HANDLE, PCWSTR(key), table, nullptr, nullptr);
          break;
        }
        case kRtlWrite:
          s = RtlWriteRegistryValue(RTL_REGISTRY_HANDLE, PCWSTR(key), L"Count", REG_DWORD, &eight,
                                    sizeof eight);
          break;
      }
      EXPECT_EQ(s, c.status);
      // Needed after a successful delete too, since deleting a key does not close its handles.
      ZwClose(key);
      // A refused request changed nothing.
      if (c.status == STATUS_ACCESS_DENIED) {
        // The control interface needs no access rights, so it can see the true state after a
        // refusal.
        EXPECT_EQ(reg().GetDword(path, "Count"), 7u);
        EXPECT_TRUE(reg().KeyExists(path + "\\Sub"));
      }
    });
    // Drops keys and values that this case deleted or changed, so the order of the table doesn't
    // matter.
    ResetWorld();
  }
}

// --- RtlQueryRegistryValues ---------------------------------------------------

constexpr ULONG kAbsent = 1234567;

TEST_F(RegistryTest, DirectEntriesTakeValuesOrDefaults) {
  reg().SetDword(kService, "RxFIFO", 4);
  reg().SetString(kService, "FriendlyName", "Modem Port");
  reg().SetString(kService, "Owner", "someone else");
  Run([&] {
    // The starting values differ from the expected ones: debug begins at 99 so that its default of
    // 0 is seen to be written.
    ULONG rx = 0, tx = 0, debug = 99;
    ULONG absent = kAbsent, zero = 0;
    WCHAR name_storage[32];
    // The second field is the capacity in bytes. With a buffer supplied, the routine copies into
    // it and sets the length.
    UNICODE_STRING name{0, sizeof name_storage, name_storage};
    // A null buffer asks the routine to allocate one, which the caller then owns and has to
    // release with RtlFreeUnicodeString.
    UNICODE_STRING allocated{0, 0, nullptr};
    WCHAR fallback_storage[32];
    UNICODE_STRING fallback{0, sizeof fallback_storage, fallback_storage};
    WCHAR tiny_storage[4];
    // Room for 4 characters, or 8 bytes, while "someone else" needs 12 characters and a
    // terminator, or 26 bytes.
    UNICODE_STRING tiny{0, sizeof tiny_storage, tiny_storage};
    WCHAR default_text[] = L"COM?";

    // The fields of an entry are routine, flags, value name, destination, default type, default
    // data and default length. A default is used only if the value is missing: RxFIFO gives the
    // stored 4, TxFIFO gives kAbsent. REG_NONE means there is no default, and an empty entry ends
    // the table.
    RTL_QUERY_REGISTRY_TABLE table[] = {
        {nullptr, RTL_QUERY_REGISTRY_DIRECT, L"RxFIFO", &rx, REG_DWORD, &absent, sizeof(ULONG)},
        {nullptr, RTL_QUERY_REGISTRY_DIRECT, L"TxFIFO", &tx, REG_DWORD, &absent, sizeof(ULONG)},
        {nullptr, RTL_QUERY_REGISTRY_DIRECT, L"DebugLevel", &debug, REG_DWORD, &zero, sizeof(ULONG)},
        {nullptr, RTL_QUERY_REGISTRY_DIRECT, L"FriendlyName", &name, REG_NONE, nullptr, 0},
        {nullptr, RTL_QUERY_REGISTRY_DIRECT, L"FriendlyName", &allocated, REG_NONE, nullptr, 0},
        // A string default with length 0 is measured up to its terminator.
        {nullptr, RTL_QUERY_REGISTRY_DIRECT, L"PortName", &fallback, REG_SZ, default_text, 0},
        {},
    };
    ASSERT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE | RTL_REGISTRY_OPTIONAL, kServiceW,
                                     table, nullptr, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(rx, 4u);
    EXPECT_EQ(tx, kAbsent);
    EXPECT_EQ(debug, 0u);
    EXPECT_EQ(Text(name), "Modem Port");
    // Ten characters make 20 bytes. The terminator is written, as the next line checks, but not
    // counted.
    EXPECT_EQ(name.Length, 20);
    EXPECT_EQ(name_storage[10], UNICODE_NULL);
    ASSERT_NE(allocated.Buffer, nullptr);  // the routine gave the string a buffer
    EXPECT_EQ(Text(allocated), "Modem Port");
    RtlFreeUnicodeString(&allocated);
    // Freeing also clears the pointer, so the string can't be used with its old buffer.
    EXPECT_EQ(allocated.Buffer, nullptr);
    EXPECT_EQ(Text(fallback), "COM?");

    // A string longer than the caller's buffer fails the query.
    RTL_QUERY_REGISTRY_TABLE small[] = {
        {nullptr, RTL_QUERY_REGISTRY_DIRECT, L"Owner", &tiny, REG_NONE, nullptr, 0},
        {},
    };
    // Without RTL_QUERY_REGISTRY_REQUIRED too, a value that exists but doesn't fit is an error and
    // not treated as missing.
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kServiceW, small, nullptr, nullptr),
              STATUS_BUFFER_TOO_SMALL);
  });
}

TEST_F(RegistryTest, DirectBinaryLargerThanAUlongUsesTheSizeHeader) {
  // Eight bytes are more than a ULONG holds, so the routine must learn the size of the destination
  // from the destination itself.
  std::vector<uint8_t> comdb(8, 0xAB);
  reg().SetBinary(kService, "ComDB", comdb);
  Run([&] {
    // The first LONG tells the routine how much room there is. A negative number, here -16 for 16
    // bytes, asks for the bare data, which then overwrites the number itself.
    LONG fits[4] = {-16, 0, 0, 0};
    // Offers 4 bytes for 8 bytes of data, so the query has to fail.
    LONG short_of_room[1] = {-4};
    // A positive number asks for a header before the data: 4 bytes of length, 4 of type, then the
    // value. The 16 bytes are exactly 8 + 8.
    LONG with_header[4] = {16, 0, 0, 0};
    RTL_QUERY_REGISTRY_TABLE table[] = {
        {nullptr, RTL_QUERY_REGISTRY_DIRECT, L"ComDB", fits, REG_NONE, nullptr, 0},
        {nullptr, RTL_QUERY_REGISTRY_DIRECT, L"ComDB", with_header, REG_NONE, nullptr, 0},
        {},
    };
    ASSERT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kServiceW, table, nullptr, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(memcmp(fits, comdb.data(), 8), 0);
    EXPECT_EQ(with_header[0], 8);        // length
    EXPECT_EQ(with_header[1], REG_BINARY);  // type
    // Index 2 is byte offset 8, just past the length and type.
    EXPECT_EQ(memcmp(&with_header[2], comdb.data(), 8), 0);

    RTL_QUERY_REGISTRY_TABLE too_small[] = {
        {nullptr, RTL_QUERY_REGISTRY_DIRECT, L"ComDB", short_of_room, REG_NONE, nullptr, 0},
        {},
    };
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kServiceW, too_small, nullptr, nullptr),
              STATUS_BUFFER_TOO_SMALL);
  });
}

TEST_F(RegistryTest, RequiredMissingValueStopsTheQuery) {
  reg().SetDword(kService, "First", 1);
  Run([&] {
    // second and third start at values other than the default of 42, so a default wrongly applied
    // would show.
    ULONG first = 0, second = 5, third = 0, dflt = 42;
    RTL_QUERY_REGISTRY_TABLE table[] = {
        {nullptr, RTL_QUERY_REGISTRY_DIRECT, L"First", &first, REG_NONE, nullptr, 0},
        // A required value takes no default.
        {nullptr, RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_REQUIRED, L"Second", &second,
         REG_DWORD, &dflt, sizeof dflt},
        {nullptr, RTL_QUERY_REGISTRY_DIRECT, L"Third", &third, REG_DWORD, &dflt, sizeof dflt},
        {},
    };
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kServiceW, table, nullptr, nullptr),
              STATUS_OBJECT_NAME_NOT_FOUND);
    // Entries handled before the failure keep their results; the query is not undone as a whole.
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(second, 5u);
    EXPECT_EQ(third, 0u);  // entries after the failure are not reached
  });
}

TEST_F(RegistryTest, RelativeToForms) {
  // Seeded by full path, then read through shorter forms: the devicemap row and the absolute row
  // name the same value, and so do the services rows and the handle below.
  reg().SetString(kSerialComm, "\\Device\\KORV_TA4720_3", "COM7");
  reg().SetDword(kService, "TxFIFO", 14);
  Run([&] {
    // A row expects either text or a number; an empty text means the destination is the number.
    // Rows that store nothing expect both to stay at their initial empty and zero. The "windows
    // nt" row has an empty path, which stands for the base key itself, and the "control" row shows
    // that a missing value without a default still counts as success.
    struct Case {
      const char* what;
      ULONG relative_to;
      const WCHAR* path;
      const WCHAR* value;
      NTSTATUS status;
      const char* text;  // REG_SZ answers
      ULONG number;      // REG_DWORD answers
    } cases[] = {
        {"devicemap", RTL_REGISTRY_DEVICEMAP, L"SERIALCOMM", L"\\Device\\KORV_TA4720_3",
         STATUS_SUCCESS, "COM7", 0},
        {"absolute", RTL_REGISTRY_ABSOLUTE,
         L"\\Registry\\Machine\\HARDWARE\\DEVICEMAP\\SERIALCOMM", L"\\Device\\KORV_TA4720_3",
         STATUS_SUCCESS, "COM7", 0},
        {"services", RTL_REGISTRY_SERVICES, L"korvcom", L"TxFIFO", STATUS_SUCCESS, "", 14},
        {"optional present", RTL_REGISTRY_SERVICES | RTL_REGISTRY_OPTIONAL, L"korvcom", L"TxFIFO",
         STATUS_SUCCESS, "", 14},
        {"windows nt", RTL_REGISTRY_WINDOWS_NT, L"", L"CurrentVersion", STATUS_SUCCESS, "6.3", 0},
        {"control", RTL_REGISTRY_CONTROL, L"COM Name Arbiter", L"NoSuchValue", STATUS_SUCCESS, "", 0},
        // A missing key fails the query even when it is optional; nothing is stored.
        {"optional missing", RTL_REGISTRY_ABSOLUTE | RTL_REGISTRY_OPTIONAL,
         L"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\absent", L"TxFIFO",
         STATUS_OBJECT_NAME_NOT_FOUND, "", 0},
        {"missing", RTL_REGISTRY_SERVICES, L"absent", L"TxFIFO", STATUS_OBJECT_NAME_NOT_FOUND, "", 0},
        {"bad relative-to", 9, L"x", L"TxFIFO", STATUS_INVALID_PARAMETER, "", 0},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      // Zeroed anew for each row, so a result can't carry over from the row before.
      WCHAR storage[32] = {};
      UNICODE_STRING text{0, sizeof storage, storage};
      ULONG number = 0;
      // A direct entry writes a UNICODE_STRING for a string value and a plain ULONG for a DWORD,
      // so the destination must match the type stored.
      const bool wants_text = c.text[0] != '\0';
      RTL_QUERY_REGISTRY_TABLE table[] = {
          {nullptr, RTL_QUERY_REGISTRY_DIRECT, c.value,
           wants_text ? static_cast<PVOID>(&text) : static_cast<PVOID>(&number), REG_NONE,
           nullptr, 0},
          {},
      };
      EXPECT_EQ(RtlQueryRegistryValues(c.relative_to, c.path, table, nullptr, nullptr), c.status);
      // Both destinations are checked for every row, which also proves that failed rows wrote to
      // neither.
      EXPECT_EQ(Text(text), c.text);
      EXPECT_EQ(number, c.number);
    }

    // A handle as the relative-to.
    HANDLE key;
    // The Rtl routine borrows this handle and leaves it open, so the test closes it.
    ASSERT_EQ(Open(kServiceW, &key), STATUS_SUCCESS);
    ULONG tx = 0;
    RTL_QUERY_REGISTRY_TABLE table[] = {
        {nullptr, RTL_QUERY_REGISTRY_DIRECT, L"TxFIFO", &tx, REG_NONE, nullptr, 0},
        {},
    };
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_HANDLE, static_cast<PCWSTR>(key), table, nullptr,
                                     nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(tx, 14u);
    ZwClose(key);
    // The value in key is unchanged but the handle behind it is closed, and the routine has to
    // notice that.
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_HANDLE, static_cast<PCWSTR>(key), table, nullptr,
                                     nullptr),
              STATUS_INVALID_HANDLE);
  });
}

// Passed as the query's context, so that Record can add to calls in the order they arrive. The
// answer is what Record returns, which lets a test play a failing routine.
struct Seen {
  std::vector<std::string> calls;
  NTSTATUS answer = STATUS_SUCCESS;
};

// Turns each call into a line of name, type and payload, plus the entry context if there is one,
// such as "List:1:one:ctx". A REG_SZ payload is read as text up to its terminator; other types
// give only their length in bytes. A string that arrived with its original REG_EXPAND_SZ type
// would therefore show a number, not text.
NTSTATUS NTAPI Record(PWSTR name, ULONG type, PVOID data, ULONG length, PVOID context,
                      PVOID entry_context) {
  auto* seen = static_cast<Seen*>(context);
  std::string s = sim::Utf16ToUtf8(sim::WideToU16(name ? name : L"(none)")) + ":" +
                  std::to_string(type) + ":";
  if (type == REG_SZ) s += sim::Utf16ToUtf8(sim::WideToU16(static_cast<WCHAR*>(data)));
  else s += std::to_string(length);
  if (entry_context) s += ":" + std::string(static_cast<const char*>(entry_context));
  seen->calls.push_back(s);
  return seen->answer;
}

TEST_F(RegistryTest, QueryRoutinesSplitExpandAndEnumerate) {
  // Empties the machine first. The expansion of %SystemRoot% below still gives C:\\Windows, so it
  // does not depend on a value stored in the registry.
  reg().Clear();
  reg().SetMultiString("HKLM\\Q", "List", {"one", "two"});
  reg().SetString("HKLM\\Q", "Path", "%SystemRoot%\\inf", REG_EXPAND_SZ);
  reg().SetDword("HKLM\\Q\\Sub", "Deep", 3);
  Run([&] {
    char tag[] = "ctx";
    Seen seen;
    // Without flags a multi-string reaches the routine one string at a time, and an expandable
    // string is expanded and passed as REG_SZ. NOEXPAND hands the value over whole, NOVALUE calls
    // the routine without looking for a value, and a default is delivered like a stored value.
    // SUBKEY moves the entries after it to the named subkey, where an entry without a name visits
    // the values one by one.
    RTL_QUERY_REGISTRY_TABLE table[] = {
        {Record, 0, L"List", tag, REG_NONE, nullptr, 0},
        {Record, RTL_QUERY_REGISTRY_NOEXPAND, L"List", nullptr, REG_NONE, nullptr, 0},
        {Record, 0, L"Path", nullptr, REG_NONE, nullptr, 0},
        {Record, RTL_QUERY_REGISTRY_NOVALUE, L"Marker", nullptr, REG_NONE, nullptr, 0},
        {Record, 0, L"Absent", nullptr, REG_SZ, const_cast<WCHAR*>(L"fallback"), 0},
        {nullptr, RTL_QUERY_REGISTRY_SUBKEY, L"Sub", nullptr, REG_NONE, nullptr, 0},
        {Record, 0, nullptr, nullptr, REG_NONE, nullptr, 0},  // every value of Sub
        {},
    };
    ASSERT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, L"\\Registry\\Machine\\Q", table,
                                     &seen, nullptr),
              STATUS_SUCCESS);
    // The whole list is 9 characters, 3 + 1 for each string and 1 for the end, or 18 bytes. The
    // order of the lines follows the table.
    EXPECT_EQ(seen.calls, (std::vector<std::string>{
                              "List:1:one:ctx",
                              "List:1:two:ctx",
                              "List:7:18",  // whole: two strings, two terminators, the end
                              "Path:1:C:\\Windows\\inf",
                              "Marker:0:0",
                              "Absent:1:fallback",
                              "Deep:4:4",
                          }));

    // A routine's failure ends the query with its status; a "buffer too
    // small" answer does not.
    Seen failing;
    // Every call will return this, so a query that went on after the first failure would record
    // two calls.
    failing.answer = STATUS_INSUFFICIENT_RESOURCES;
    RTL_QUERY_REGISTRY_TABLE two[] = {
        {Record, 0, L"Path", nullptr, REG_NONE, nullptr, 0},
        {Record, 0, L"Path", nullptr, REG_NONE, nullptr, 0},
        {},
    };
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, L"\\Registry\\Machine\\Q", two,
                                     &failing, nullptr),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(failing.calls.size(), 1u);
    // Both queries append to the same vector, so it is emptied for the second count to start at
    // zero.
    failing.calls.clear();
    failing.answer = STATUS_BUFFER_TOO_SMALL;
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, L"\\Registry\\Machine\\Q", two,
                                     &failing, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(failing.calls.size(), 2u);

    // A direct entry needs a name.
    ULONG sink;
    RTL_QUERY_REGISTRY_TABLE nameless[] = {
        {Record, RTL_QUERY_REGISTRY_DIRECT, nullptr, &sink, REG_NONE, nullptr, 0},
        {},
    };
    // Without a name there is no single value to store, so the table itself is refused, even
    // though a routine is given.
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, L"\\Registry\\Machine\\Q", nameless,
                                     &seen, nullptr),
              STATUS_INVALID_PARAMETER);
  });
}

TEST_F(RegistryTest, WriteAndDeleteSingleValues) {
  Run([&] {
    ULONG eight = 8;
    // The value does not exist yet, so writing creates it.
    EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, kServiceW, L"RxFIFO", REG_DWORD, &eight,
                                    sizeof eight),
              STATUS_SUCCESS);
    EXPECT_EQ(reg().GetDword(kService, "RxFIFO"), 8u);

    WCHAR com[] = L"COM12";
    EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_DEVICEMAP, L"SERIALCOMM",
                                    L"\\Device\\KORV_TA4720_0", REG_SZ, com, sizeof com),
              STATUS_SUCCESS);
    EXPECT_EQ(reg().GetString(kSerialComm, "\\Device\\KORV_TA4720_0"), "COM12");
    // The stored size includes the terminator: 5 characters and 1 more make 12 bytes.
    EXPECT_EQ(reg().GetValue(kSerialComm, "\\Device\\KORV_TA4720_0")->data.size(), 12u);

    // The key is created when only its last component is missing.
    EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_SERVICES, L"korvcom\\Parameters", L"x", REG_DWORD,
                                    &eight, sizeof eight),
              STATUS_SUCCESS);
    // Two components are missing here, so the call fails and must not build a partial path.
    EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_SERVICES, L"nothere\\Parameters", L"x", REG_DWORD,
                                    &eight, sizeof eight),
              STATUS_OBJECT_NAME_NOT_FOUND);
    // Confirms that the successful write above created the Parameters key along with its value.
    EXPECT_EQ(RtlCheckRegistryKey(RTL_REGISTRY_SERVICES, const_cast<PWSTR>(L"korvcom\\Parameters")),
              STATUS_SUCCESS);
    EXPECT_EQ(RtlCheckRegistryKey(RTL_REGISTRY_SERVICES, const_cast<PWSTR>(L"nothere")),
              STATUS_OBJECT_NAME_NOT_FOUND);

    // Spelled in lower case on purpose: deletion ignores case just as lookup does.
    EXPECT_EQ(RtlDeleteRegistryValue(RTL_REGISTRY_DEVICEMAP, L"SERIALCOMM",
                                     L"\\device\\korv_ta4720_0"),
              STATUS_SUCCESS);
    EXPECT_FALSE(reg().GetValue(kSerialComm, "\\Device\\KORV_TA4720_0"));
    EXPECT_EQ(RtlDeleteRegistryValue(RTL_REGISTRY_DEVICEMAP, L"SERIALCOMM",
                                     L"\\Device\\KORV_TA4720_0"),
              STATUS_OBJECT_NAME_NOT_FOUND);
    // A missing key answers with the same status as a missing value, so callers can't tell them
    // apart by it.
    EXPECT_EQ(RtlDeleteRegistryValue(RTL_REGISTRY_DEVICEMAP, L"NoSuchMap", L"v"),
              STATUS_OBJECT_NAME_NOT_FOUND);
  });
}

// --- The machine, .reg text and controls ------------------------------------

TEST_F(RegistryTest, DefaultMachine) {
  EXPECT_TRUE(reg().KeyExists(kService));
  EXPECT_TRUE(reg().KeyExists(kSerialComm));
  EXPECT_TRUE(reg().SubkeyNames(kSerialComm).empty());
  EXPECT_EQ(reg().GetString("HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion",
                            "CurrentVersion"),
            "6.3");
  auto comdb =
      reg().GetValue("HKLM\\System\\CurrentControlSet\\Control\\COM Name Arbiter", "ComDB");
  ASSERT_TRUE(comdb);
  EXPECT_EQ(comdb->type, ULONG(REG_BINARY));
  // The value is a bitmap with one bit per port number, 32 * 8 = 256 ports. Bit 0 of the first
  // byte is COM1 and bit 1 is COM2, so both set give 0x03.
  std::vector<uint8_t> expected(32, 0);
  expected[0] = 0x03;  // COM1 and COM2
  EXPECT_EQ(comdb->data, expected);

  // A second service can be installed on top of a machine that is already set up; keys that exist
  // stay.
  reg().InstallDefaultMachine("otherport");
  EXPECT_TRUE(reg().KeyExists(sim::Registry::ServiceKeyPath("otherport")));
  EXPECT_TRUE(reg().KeyExists(kService));  // nothing removed
}

// One sample for the forms the importer has to take: a comment, CRLF line ends, escaped quotes and
// backslashes, the default value written as @, a hex list continued on a second line, typed and
// empty hex values, and names and text outside ASCII. Changing an entry means changing the
// matching check in the test below.
const char kSeed[] =
    "Windows Registry Editor Version 5.00\r\n"
    "\r\n"
    "; a comment\r\n"
    "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\korvcom]\r\n"
    "\"TxFIFO\"=dword:0000000e\r\n"
    "\"Quote\"=\"say \\\"hi\\\" in C:\\\\temp\"\r\n"
    "@=\"default\"\r\n"
    "\"ComDB\"=hex:01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,16,\\\r\n"
    "  17,18,19,1a,1b,1c,1d,1e,1f,20\r\n"
    "\"Names\"=hex(7):41,00,42,00,00,00,43,00,00,00,00,00\r\n"
    "\"Image\"=hex(2):25,00,53,00,00,00\r\n"
    "\"Empty\"=hex:\r\n"
    "\"Odd\"=hex(1):41,00\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Enum\\USB\\VID_1&PID_2\\1\\Device Parameters]\r\n"
    "\"PortName\"=\"COM7\"\r\n"
    "\"Gr\xc3\xbc\xc3\x9f\"=\"\xe2\x82\xac\"\r\n";

TEST_F(RegistryTest, RegTextImportsAndRoundTrips) {
  // Starts from an empty tree, so the exported text holds only what the import brought in.
  reg().Clear();
  std::string error;
  ASSERT_TRUE(reg().Import(kSeed, &error)) << error;
  // The digits after dword: are hexadecimal, so 0000000e is 14.
  EXPECT_EQ(reg().GetDword(kService, "TxFIFO"), 14u);
  EXPECT_EQ(reg().GetString(kService, "Quote"), "say \"hi\" in C:\\temp");
  // The @ entry is stored as the value with the empty name.
  EXPECT_EQ(reg().GetString(kService, ""), "default");
  auto comdb = reg().GetBinary(kService, "ComDB");
  ASSERT_TRUE(comdb);
  ASSERT_EQ(comdb->size(), 32u);
  // The last byte comes from the continued line, so a list cut off at the backslash would fail
  // here.
  EXPECT_EQ((*comdb)[31], 0x20);
  EXPECT_EQ(reg().GetMultiString(kService, "Names"), (std::vector<std::string>{"AB", "C"}));
  EXPECT_EQ(reg().GetValue(kService, "Image")->type, ULONG(REG_EXPAND_SZ));
  EXPECT_EQ(reg().GetValue(kService, "Empty")->data.size(), 0u);
  EXPECT_EQ(reg().GetValue(kService, "Odd")->data, (std::vector<uint8_t>{0x41, 0x00}));
  const std::string params = sim::Registry::DeviceParametersPath("USB\\VID_1&PID_2\\1");
  EXPECT_EQ(reg().GetString(params, "PortName"), "COM7");
  EXPECT_EQ(reg().GetString(params, "Gr\xc3\xbc\xc3\x9f"), "\xe2\x82\xac");

  // Export, import into an empty machine, export again: the same text and
  // the same bytes.
  const std::string first = reg().Export();
  // Two empty exports would compare equal, so the round trip proves something only if there is
  // text.
  ASSERT_FALSE(first.empty());
  // Taken before Clear to compare the value itself. Comparing only the exported texts could miss
  // an error that both exports make in the same way.
  auto before = reg().GetValue(kService, "Names");
  reg().Clear();
  ASSERT_TRUE(reg().Import(first, &error)) << error << "\n" << first;
  EXPECT_EQ(reg().Export(), first);
  EXPECT_EQ(reg().GetValue(kService, "Names"), before);
  EXPECT_EQ(reg().GetValue(kService, "Odd")->type, ULONG(REG_SZ));  // unterminated: kept as hex(1)

  // The registry editor's own encoding reads the same.
  std::string utf16 = "\xFF\xFE";
  // Builds the UTF-16 form by hand, low byte first, after the byte-order mark, which lets the
  // importer recognize the encoding.
  for (char16_t c : sim::Utf8ToUtf16(first)) {
    utf16.push_back(char(c & 0xFF));
    utf16.push_back(char(c >> 8));
  }
  reg().Clear();
  ASSERT_TRUE(reg().Import(utf16, &error)) << error;
  EXPECT_EQ(reg().Export(), first);

  // And so does a file written in it (byte-order mark, CRLF).
  ScratchDir dir;
  const std::string file = dir.File("round_trip.reg");
  // Writes with the exporter's own UTF-16 option, so this checks writer and reader together, while
  // the hand-built text above checks the reader alone.
  ASSERT_TRUE(reg().ExportFile(file, "HKEY_LOCAL_MACHINE", /*utf16=*/true));
  reg().Clear();
  ASSERT_TRUE(reg().ImportFile(file, &error)) << error;
  EXPECT_EQ(reg().Export(), first);
}

TEST_F(RegistryTest, RegTextDeletesAndRejectsWholeFiles) {
  reg().SetDword("HKLM\\Gone\\Deep", "x", 1);
  reg().SetDword(kService, "Keep", 1);
  reg().SetDword(kService, "Drop", 1);
  std::string error;
  // A minus sign before the root name deletes the key with everything below it, and a minus sign
  // in place of the data deletes one value.
  ASSERT_TRUE(reg().Import("Windows Registry Editor Version 5.00\n\n"
                           "[-HKEY_LOCAL_MACHINE\\Gone]\n\n"
                           "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\korvcom]\n"
                           "\"Drop\"=-\n",
                           &error))
      << error;
  EXPECT_FALSE(reg().KeyExists("HKLM\\Gone"));
  EXPECT_FALSE(reg().GetValue(kService, "Drop"));
  // Naming a key in the file adds to it or edits it; values the file doesn't mention stay.
  EXPECT_TRUE(reg().GetValue(kService, "Keep"));

  const struct {
    const char* text;
    const char* message;
  } bad[] = {
      {"REGEDIT5\n", "line 1: not a registry file"},
      {"Windows Registry Editor Version 5.00\n\"v\"=dword:1\n", "line 2: value before any key"},
      {"Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\A]\n\"Keep\"=dword:1\n"
       "\"v\"=dword:123456789\n",
       "line 4: bad dword"},
      {"Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\A]\n\"v\"=hex:1,,2\n",
       "line 3: bad hex bytes"},
      {"Windows Registry Editor Version 5.00\n[HKEY_CLASSES_ROOT\\A]\n", "line 2: unknown root"},
      {"Windows Registry Editor Version 5.00\n\n[-HKEY_LOCAL_MACHINE]\n",
       "line 3: a root key cannot be deleted"},
      {"Windows Registry Editor Version 5.00\n[-HKEY_LOCAL_MACHINE\\A]\n\"v\"=dword:1\n",
       "line 3: value under a deleted key"},
      {"Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\A]\n\"v\"=\"a\\nb\"\n",
       "line 3: unknown escape \\n"},
      {"Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\A]\n\"a\\tb\"=dword:1\n",
       "line 3: unknown escape \\t"},
      {"Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\A]\n\"v\"=hex(c):00\n",
       "line 3: unknown value type hex(c)"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.text);
    EXPECT_FALSE(reg().Import(b.text, &error));
    // Searching backwards from position 0 tests for a prefix, so a message may go on with further
    // detail.
    EXPECT_EQ(error.rfind(b.message, 0), 0u) << error;
  }
  // Several rejected files name this key, one of them with a valid value ahead of the bad line, so
  // the import can't have applied lines as it read them.
  EXPECT_FALSE(reg().KeyExists("HKLM\\A"));  // a rejected file changes nothing
}

// Windows' limits: a key name of 255 characters, a value name of 16,383,
// 512 levels below the root. One more is refused with its line; at the
// limit the file is taken.
TEST_F(RegistryTest, RegTextKeepsWindowsLimits) {
  // Builds a path with the given number of levels below the root, each name of the same length;
  // the root is not counted as a level. For example path(2, 3) gives HKEY_LOCAL_MACHINE\\kkk\\kkk.
  auto path = [](size_t levels, size_t name_chars) {
    std::string p = "HKEY_LOCAL_MACHINE";
    for (size_t i = 0; i < levels; ++i) p += "\\" + std::string(name_chars, 'k');
    return p;
  };
  const struct {
    std::string key;
    size_t value_name_chars;
    const char* message;  // null: accepted
  } cases[] = {
      {path(1, 255), 1, nullptr},
      {path(1, 256), 1, "line 3: key name of 256 characters, longer than 255"},
      {path(512, 1), 1, nullptr},
      {path(513, 1), 1, "line 3: key path of 513 levels, deeper than 512"},
      {path(1, 1), 16383, nullptr},
      {path(1, 1), 16384, "line 4: value name of 16384 characters, longer than 16383"},
      // A path thousands of levels deep is one more path that is too deep.
      {path(20000, 1), 1, "line 3: key path of 20000 levels, deeper than 512"},
  };
  for (const auto& c : cases) {
    // Only the start of the key is traced, since the longest path would flood the output of a
    // failing test.
    SCOPED_TRACE(c.key.substr(0, 40) + "... " + std::to_string(c.value_name_chars));
    std::string text = "Windows Registry Editor Version 5.00\n\n[" + c.key + "]\n\"" +
                       std::string(c.value_name_chars, 'v') + "\"=dword:00000001\n";
    std::string error;
    EXPECT_EQ(reg().Import(text, &error), c.message == nullptr) << error;
    if (c.message) {
      // The whole message is compared here, not just its start, so both the measured size and the
      // limit have to be right.
      EXPECT_EQ(error, c.message);
    } else {
      EXPECT_TRUE(reg().KeyExists(c.key));
    }
  }
}

// The tree itself takes any depth the controls and the kernel services
// build (they do not enforce the limit): exporting, deleting and freeing a
// key 4,000 levels deep walk it without recursing, inside a fiber's stack.
TEST_F(RegistryTest, DeepTreeIsExportedDeletedAndFreedWithoutRecursion) {
  std::string deep = "HKLM\\Deep";
  // Adds 4000 levels, far past the 512 that the text importer accepts, which is why the key is
  // made through the controls and not by import.
  for (int i = 0; i < 4000; ++i) deep += "\\d";
  Run([&] {
    ASSERT_TRUE(reg().CreateKey(deep));
    reg().SetDword(deep, "leaf", 7);
    std::string text = reg().Export("HKLM\\Deep");
    // The value sits at the very bottom, so finding it shows that the export walked the whole
    // depth.
    EXPECT_NE(text.find("\"leaf\"=dword:00000007"), std::string::npos);
    ASSERT_TRUE(reg().DeleteKey("HKLM\\Deep"));
    // The first level below is checked to see that deleting the top took the subtree with it.
    EXPECT_FALSE(reg().KeyExists("HKLM\\Deep\\d"));
    ASSERT_TRUE(reg().CreateKey(deep));  // left for the world's end to free
  });
}

// --- Faults ------------------------------------------------------------------

TEST_F(RegistryTest, FaultsFailTheChosenOperationOnTheChosenValue) {
  // Fails one value of one key: with any_value off, only calls for RxFIFO match. One matching call
  // is let through first, and the next one gets the given status.
  sim::RegistryFault fault;
  fault.op = sim::RegistryOp::SetValue;
  fault.key = "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\korvcom";
  fault.value = "RxFIFO";
  fault.any_value = false;
  fault.status = STATUS_ACCESS_DENIED;
  fault.skip_calls = 1;
  const int id = reg().AddFault(fault);

  sim::RegistryFault open_fault;
  // This fault matches on the key alone and sets no status, so the opens below see the default,
  // STATUS_INSUFFICIENT_RESOURCES. A fail_calls of -1 never runs out. The two faults spell the
  // root differently, and both forms match.
  open_fault.op = sim::RegistryOp::OpenKey;
  open_fault.key = "\\Registry\\Machine\\Software\\Microsoft\\Windows NT\\CurrentVersion";
  open_fault.fail_calls = -1;
  reg().AddFault(open_fault);

  Run([&] {
    ULONG v = 1;
    // Writes through the run-time library, which shows that a fault on setting values applies to
    // this route as well.
    auto write = [&](const WCHAR* name) {
      return RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, kServiceW, name, REG_DWORD, &v, sizeof v);
    };
    EXPECT_EQ(write(L"RxFIFO"), STATUS_SUCCESS);        // skipped
    // A different value doesn't match, so it neither fails nor uses up the one failure set for
    // RxFIFO.
    EXPECT_EQ(write(L"TxFIFO"), STATUS_SUCCESS);        // another value
    EXPECT_EQ(write(L"rxfifo"), STATUS_ACCESS_DENIED);  // fails once
    EXPECT_EQ(write(L"RxFIFO"), STATUS_SUCCESS);        // spent

    HANDLE key;
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(Open(L"\\Registry\\Machine\\Software\\Microsoft\\Windows NT\\CurrentVersion", &key),
                STATUS_INSUFFICIENT_RESOURCES);
    }
    // The parent of the faulted key opens normally: the fault covers its exact key and not the
    // path leading to it.
    ASSERT_EQ(Open(L"\\Registry\\Machine\\Software\\Microsoft", &key), STATUS_SUCCESS);
    // Relative names are matched on the full path.
    HANDLE child;
    EXPECT_EQ(Open(L"Windows NT\\CurrentVersion", &child, key), STATUS_INSUFFICIENT_RESOURCES);
    ZwClose(key);
  });
  // Only the call that failed counts as a hit. The skipped write and the one after the fault was
  // spent also matched but are not included.
  EXPECT_EQ(reg().FaultHits(id), 1);
  reg().ClearFaults();
}

TEST_F(RegistryTest, NamedFaultSitesReachTheRegistry) {
  sim::FaultOptions options;
  // The first string names the call to fail and the second narrows it to calls about PortName.
  // This goes through the general fault settings and not through the registry's own AddFault.
  options.rules.push_back({"registry.ZwSetValueKey", "PortName"});
  world().Get<sim::Faults>().Configure(options);
  Run([&] {
    HANDLE key;
    ASSERT_EQ(reg().OpenDeviceParametersKey(u"USB\\X\\1", KEY_ALL_ACCESS, &key), STATUS_SUCCESS);
    WCHAR com[] = L"COM6";
    UNICODE_STRING port = RTL_CONSTANT_STRING(L"PortName");
    UNICODE_STRING other = RTL_CONSTANT_STRING(L"Other");
    EXPECT_EQ(ZwSetValueKey(key, &port, 0, REG_SZ, com, sizeof com), STATUS_INSUFFICIENT_RESOURCES);
    // The same call with another value name passes, so the rule is limited by its detail.
    EXPECT_EQ(ZwSetValueKey(key, &other, 0, REG_SZ, com, sizeof com), STATUS_SUCCESS);
    ZwClose(key);
  });
  // Both writes are counted here, including the one that succeeded, so this number tells how often
  // the site was reached and not how often it failed.
  EXPECT_EQ(world().Get<sim::Faults>().Hits("registry.ZwSetValueKey"), 2u);
  // Default options carry no rules, so the fault does not stay active past the test body.
  world().Get<sim::Faults>().Configure(sim::FaultOptions{});
}

}  // namespace
