// Driver parameters, the registry read helper and the OS version probe.
#include <gtest/gtest.h>

#include <optional>

#include "driver_load.h"
#include "sim/faults.h"

namespace {

using namespace driver_test;

// Runs ReadDriverParameters, ProbeOsVersion and ReadRegistryValue against a simulated registry and
// compares what they return, store in memory and leave in the registry. The table tests reset the
// world for each case, prepare the registry, then make the call inside Run. Output records and
// buffers are filled with a byte pattern beforehand, so a field nobody wrote can be told from one
// set to zero. Faults are armed after the setup they must not disturb and before the call under
// test.
constexpr ULONG kUntouched = 0xA5A5A5A5;

// What the service key holds before and after the read, per value; nullopt
// is a missing value.
struct Parameter {
  const char* name;
  std::optional<uint32_t> before;
  // Expected field after the read, which can differ from the registry: a missing DebugLevel gives
  // 0 here while the value stays missing.
  uint32_t inMemory;
  std::optional<uint32_t> after;
};

struct ParameterCase {
  const char* what;
  std::vector<Parameter> values;
};

class DriverParametersTest : public SimTest {
 protected:
  // The path is static because the returned UNICODE_STRING only points into it; a local string
  // would leave Buffer dangling. Length counts bytes, hence two per UTF-16 unit.
  static UNICODE_STRING ServicePath() {
    static const std::u16string path = sim::Utf8ToUtf16(kServiceKey);
    UNICODE_STRING s;
    s.Buffer = (PWSTR)path.data();
    s.Length = USHORT(path.size() * 2);
    s.MaximumLength = s.Length;  // no terminator: the routine must add its own
    return s;
  }

  // LogFifo is the fall-through, so a parameter added to the tables needs its own branch here, or
  // it would be compared with logFifo.
  static ULONG Field(const DriverDefaults& d, const std::string& name) {
    if (name == "ForceFifoEnable") return d.forceFifoEnable;
    if (name == "DebugLevel") return d.debugLevel;
    if (name == "BreakOnEntry") return d.breakOnEntry;
    if (name == "RxFIFO") return d.rxFifo;
    if (name == "TxFIFO") return d.txFifo;
    if (name == "PermitShare") return d.permitShare;
    return d.logFifo;
  }
};

// Traced for TxFIFO: a stored 1234567 must give 14 in the record and 14 in the registry, just as a
// missing value does, while a stored 32 stays 32 in both.
TEST_F(DriverParametersTest, ReadsStoredValuesAndWritesBackMissingOnes) {
  const ParameterCase cases[] = {
      {"values present are kept as they are",
       {{"ForceFifoEnable", 0, 0, 0}, {"DebugLevel", 3, 3, 3}, {"BreakOnEntry", 1, 1, 1},
        {"RxFIFO", 5, 5, 5}, {"TxFIFO", 32, 32, 32}, {"PermitShare", 1, 1, 1},
        {"LogFifo", 7, 7, 7}}},
      {"1234567 counts as missing for the five written back",
       {{"ForceFifoEnable", 1234567, 1, 1}, {"RxFIFO", 1234567, 8, 8}, {"TxFIFO", 1234567, 14, 14},
        {"PermitShare", 1234567, 0, 0}, {"LogFifo", 1234567, 0, 0}}},
      {"1234567 is an ordinary value of the two never written back",
       {{"DebugLevel", 1234567, 1234567, 1234567}, {"BreakOnEntry", 1234567, 1234567, 1234567}}},
      {"some missing",
       {{"RxFIFO", 14, 14, 14}, {"TxFIFO", std::nullopt, 14, 14},
        {"DebugLevel", std::nullopt, 0, std::nullopt}, {"LogFifo", 2, 2, 2}}},
  };
  for (const ParameterCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The last case needs TxFIFO missing, although the first stored 32 under the same key.
    ResetWorld();
    Run([&] {
      sim::Registry& registry = sim::CurrentRegistry();
      for (const Parameter& p : c.values) {
        // A nullopt must leave the value out; storing 0 instead would test a present value.
        if (p.before) registry.SetDword(kServiceKey, p.name, *p.before);
      }
      DriverDefaults defaults;
      // A field the read skipped would show 0x5A5A5A5A, which no row expects.
      std::memset(&defaults, 0x5A, sizeof(defaults));
      const UNICODE_STRING path = ServicePath();
      EXPECT_EQ(ReadDriverParameters(&defaults, &path), STATUS_SUCCESS);
      for (const Parameter& p : c.values) {
        EXPECT_EQ(Field(defaults, p.name), p.inMemory) << p.name;
        // Both sides are optional, so a row with nullopt also proves that no default was written
        // back.
        EXPECT_EQ(registry.GetDword(kServiceKey, p.name), p.after) << p.name;
      }
    });
  }
}

TEST_F(DriverParametersTest, FailedQueryClearsTheDebugFieldsAndWritesNothingBack) {
  // A query that fails leaves the fields it did not reach zero (not
  // "absent"), so no default is written back; the two debug fields are
  // cleared even when the query stored them before failing.
  const struct {
    const char* what;
    sim::RegistryOp op;
    const char* value;  // nullptr: any
  } cases[] = {
      {"service key cannot be opened", sim::RegistryOp::OpenKey, nullptr},
      {"query fails after the debug values", sim::RegistryOp::QueryValue, "ForceFifoEnable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ResetWorld();
    Run([&] {
      sim::Registry& registry = sim::CurrentRegistry();
      // Nonzero on purpose: in the second case the query reaches these two before it fails, so the
      // zeros expected below show that they were cleared afterwards.
      registry.SetDword(kServiceKey, "BreakOnEntry", 1);
      registry.SetDword(kServiceKey, "DebugLevel", 2);
      sim::RegistryFault fault;
      fault.op = c.op;
      fault.key = kServiceKey;
      // Narrowing the fault to one value lets the queries before ForceFifoEnable succeed; the
      // open-key case has no value to match.
      if (c.value) {
        fault.value = c.value;
        fault.any_value = false;
      }
      fault.status = STATUS_ACCESS_DENIED;
      fault.fail_calls = -1;
      registry.AddFault(fault);

      DriverDefaults defaults;
      std::memset(&defaults, 0x5A, sizeof(defaults));
      const UNICODE_STRING path = ServicePath();
      EXPECT_FALSE(NT_SUCCESS(ReadDriverParameters(&defaults, &path)));
      EXPECT_EQ(defaults.breakOnEntry, 0u);
      EXPECT_EQ(defaults.debugLevel, 0u);
      // Zero rather than the default 8: a failed read must not fill in defaults.
      EXPECT_EQ(defaults.rxFifo, 0u);
      registry.ClearFaults();
      EXPECT_FALSE(registry.GetValue(kServiceKey, "RxFIFO"));
      EXPECT_FALSE(registry.GetValue(kServiceKey, "ForceFifoEnable"));
    });
  }
}

TEST_F(DriverParametersTest, ValueOfAnotherTypeIsRefusedNotStored) {
  // A direct query would store a string's descriptor over the four-byte
  // field and the ones after it; the type check refuses the value instead.
  Run([&] {
    sim::Registry& registry = sim::CurrentRegistry();
    registry.SetString(kServiceKey, "TxFIFO", "fourteen characters long");
    // The canary lies right behind the record, so a write that runs past the last field changes
    // its 0x5A bytes.
    struct {
      DriverDefaults defaults;
      unsigned char canary[32];
    } record;
    std::memset(&record, 0x5A, sizeof(record));
    const UNICODE_STRING path = ServicePath();
    EXPECT_EQ(ReadDriverParameters(&record.defaults, &path), STATUS_OBJECT_TYPE_MISMATCH);
    for (unsigned char b : record.canary) ASSERT_EQ(b, 0x5A);
    EXPECT_EQ(record.defaults.breakOnEntry, 0u);
    EXPECT_EQ(record.defaults.debugLevel, 0u);
    EXPECT_EQ(record.defaults.rxFifo, 8u);   // before the bad value: default, written back
    EXPECT_EQ(record.defaults.txFifo, 0u);   // the bad value and after: never reached
    EXPECT_EQ(record.defaults.logFifo, 0u);
    EXPECT_EQ(registry.GetDword(kServiceKey, "RxFIFO"), 8u);
    EXPECT_EQ(registry.GetString(kServiceKey, "TxFIFO"), "fourteen characters long");
  });
}

TEST_F(DriverParametersTest, NoPoolForThePathCopyLeavesTheRecordUntouched) {
  Run([] {
    sim::FaultOptions faults;
    // Fails the driver's tagged allocations, so the call must give up at the path copy, before it
    // touches the record or the registry.
    faults.fail_allocation_tags = {POOL_TAG};
    sim::CurrentFaults().Configure(faults);
    DriverDefaults defaults;
    // This fill byte must match kUntouched, four times 0xA5.
    std::memset(&defaults, 0xA5, sizeof(defaults));
    const UNICODE_STRING path = ServicePath();
    EXPECT_EQ(ReadDriverParameters(&defaults, &path), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(defaults.txFifo, kUntouched);
    EXPECT_EQ(defaults.forceFifoEnable, kUntouched);
    EXPECT_FALSE(sim::CurrentRegistry().GetValue(kServiceKey, "TxFIFO"));
  });
}

class OsVersionTest : public SimTest {};

// The buffer limit counts the terminator: "6.1" takes 4 units, 8 bytes, and just fits, while
// "10.0" takes 5 units, 10 bytes, and does not.
TEST_F(OsVersionTest, MapsCurrentVersionToAVersionClass) {
  const struct {
    const char* currentVersion;  // nullptr: the version key is missing
    LONG expected;
  } cases[] = {
      {"5.0", 50}, {"5.1", 51}, {"5.2", 51}, {"6.0", 60}, {"6.1", 60}, {"6.3", 60},
      // Too long for the 8-byte buffer: nothing is read, and that reads as 51.
      {"10.0", 51},
      {nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.currentVersion ? c.currentVersion : "(no version key)");
    ResetWorld();
    Run([&] {
      sim::Registry& registry = sim::CurrentRegistry();
      if (c.currentVersion) {
        registry.SetString(kVersionKey, "CurrentVersion", c.currentVersion);
      } else {
        // Removes the key itself, which must read as 0, unlike a value that is there but too long,
        // which reads as 51.
        registry.DeleteKey(kVersionKey);
      }
      EXPECT_EQ(ProbeOsVersion(), c.expected);
    });
  }
}

class ReadRegistryValueTest : public SimTest {};

// Data too long for the buffer is still reported as success, so a caller cannot tell from the
// status alone whether the buffer was filled.
TEST_F(ReadRegistryValueTest, CopiesOnlyDataThatFitsTheBuffer) {
  const struct {
    const char* what;
    std::optional<std::string> portName;  // nullopt: no value
    NTSTATUS status;
    bool copied;
  } cases[] = {
      {"12 bytes fit", "COM10", STATUS_SUCCESS, true},
      {"14 bytes: success, buffer unchanged", "COM100", STATUS_SUCCESS, false},
      {"missing value", std::nullopt, STATUS_OBJECT_NAME_NOT_FOUND, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ResetWorld();
    Run([&] {
      const std::string key = kServiceKey + "\\Scratch";
      sim::CurrentRegistry().CreateKey(key);
      // The key exists in every case, so the missing-value case fails on the value and not on the
      // open.
      if (c.portName) sim::CurrentRegistry().SetString(key, "PortName", *c.portName);
      HANDLE handle = nullptr;
      ASSERT_EQ(sim::CurrentRegistry().OpenKeyHandle(sim::Utf8ToUtf16(key), KEY_READ, false,
                                                     &handle),
                STATUS_SUCCESS);

      // Six units are 12 bytes: "COM10" with its terminator fills them exactly, "COM100" would
      // need 14.
      WCHAR buffer[6];
      std::memset(buffer, 0x77, sizeof(buffer));
      EXPECT_EQ(ReadRegistryValue(handle, L"PortName", sizeof(L"PortName"), buffer, 12), c.status);
      if (c.copied) {
        // All six units are compared, so the terminator must have been copied too.
        EXPECT_EQ(sim::WideToU16(buffer, 6), sim::Utf8ToUtf16(*c.portName) + u'\0');
      } else {
        for (WCHAR w : buffer) EXPECT_EQ(uint16_t(w), 0x7777);
      }
      ZwClose(handle);
    });
  }
}

}  // namespace
