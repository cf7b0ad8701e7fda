// The COM-number database in the service key and the device-map search.
#include <gtest/gtest.h>

#include "driver_load.h"
#include "naming/comdb.h"

namespace {

using namespace driver_test;

// Takes `a` by value and appends to that copy, so the cases below can nest calls and build long
// bitmaps in place: twelve 0xFF bytes joined with {0x01} give thirteen bytes.
std::vector<uint8_t> Join(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The driver is loaded (so it knows its service key) and the service key's
// copy of the bitmap is then replaced by each case's.
class ComDbTest : public SimTest {
 protected:
  // Loads the driver, runs `body` on the registry and unloads. The ASSERT leaves only the inner
  // lambda, so a failed load skips both `body` and Unload. An ASSERT that fails inside `body`
  // returns from `body` alone, and the driver is still unloaded.
  void WithDriver(const std::function<void(sim::Registry&)>& body) {
    Run([&] {
      ASSERT_EQ(Load(), STATUS_SUCCESS);
      body(sim::CurrentRegistry());
      Unload();
    });
  }
};

// Bit n-1 of the bitmap stands for COMn, lowest bit first. With {0x0F} the first clear bit from
// COM6 up is bit 5, so the result is 6 and the byte becomes 0x2F. With {0xFF, 0xFB} it is bit 2 of
// the second byte: 8 + 2 + 1 = 11. A full bitmap grows by one byte holding 0x01, so four full
// bytes give 33. On -1 the bitmap must stay as it was.
TEST_F(ComDbTest, AllocatesTheLowestFreeNumberFromSixTo99) {
  const struct {
    const char* what;
    std::vector<uint8_t> before;
    LONG number;
    std::vector<uint8_t> after;
  } cases[] = {
      {"COM1-COM4 taken: 5 is never offered", {0x0F}, 6, {0x2F}},
      {"nothing taken", {0x00, 0x00}, 6, {0x20, 0x00}},
      {"first clear bit in a later byte", {0xFF, 0xFB}, 11, {0xFF, 0xFF}},
      {"free numbers below 6 do not count", {0xE0}, 9, {0xE0, 0x01}},
      {"COM1-COM32 taken: the bitmap grows", Repeat(4, 0xFF), 33, Join(Repeat(4, 0xFF), {0x01})},
      {"twelve full bytes: 97 by growing", Repeat(12, 0xFF), 97, Join(Repeat(12, 0xFF), {0x01})},
      {"thirteen full bytes: nothing left", Repeat(13, 0xFF), -1, Repeat(13, 0xFF)},
      {"first clear number is 100",
       Join(Join(Repeat(12, 0xFF), {0xF7}), Repeat(3, 0x00)), -1,
       Join(Join(Repeat(12, 0xFF), {0xF7}), Repeat(3, 0x00))},
      {"empty bitmap: the append rule gives 1", {}, 1, {0x01}},
  };
  // WithDriver loads and unloads the driver for each case, so the world is reset first and no case
  // sees the bitmap another one left.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ResetWorld();
    WithDriver([&](sim::Registry& registry) {
      registry.SetBinary(kServiceKey, "ComDB", c.before);
      EXPECT_EQ(AllocateComNumber(), c.number);
      EXPECT_EQ(registry.GetBinary(kServiceKey, "ComDB"), c.after);
    });
  }
}

TEST_F(ComDbTest, AllocationFailsWhenTheCopyCannotBeReadOrWritten) {
  WithDriver([](sim::Registry& registry) {
    // With the value missing, allocation must fail without creating it; a bitmap made up here
    // would have lost the numbers already taken.
    registry.DeleteValue(kServiceKey, "ComDB");
    EXPECT_EQ(AllocateComNumber(), -1);
    EXPECT_FALSE(registry.GetValue(kServiceKey, "ComDB"));

    registry.SetBinary(kServiceKey, "ComDB", Bytes({0x0F}));
    // The fault is limited to writes of this one value. It is expected to hit a single write: the
    // allocation after it gets 6 with nothing done to lift the fault.
    sim::RegistryFault fault;
    fault.op = sim::RegistryOp::SetValue;
    fault.key = kServiceKey;
    fault.value = "ComDB";
    fault.any_value = false;
    registry.AddFault(fault);
    EXPECT_EQ(AllocateComNumber(), -1);
    EXPECT_EQ(registry.GetBinary(kServiceKey, "ComDB"), Bytes({0x0F}));
    EXPECT_EQ(AllocateComNumber(), 6);  // the claim was lost, not kept
  });
}

// Releasing 1 clears bit 0 of the first byte (0xFE), and 32 clears bit 7 of the fourth (0x7F). 33
// and 40 would fall in a fifth byte that does not exist, and 0 and -1 lie below the first bit, so
// these four must change nothing.
TEST_F(ComDbTest, ReleaseClearsOnlyNumbersInsideTheBitmap) {
  const struct {
    LONG number;
    std::vector<uint8_t> after;
  } cases[] = {
      {1, {0xFE, 0xFF, 0xFF, 0xFF}},
      {32, {0xFF, 0xFF, 0xFF, 0x7F}},
      {33, Repeat(4, 0xFF)},
      {40, Repeat(4, 0xFF)},
      {0, Repeat(4, 0xFF)},
      {-1, Repeat(4, 0xFF)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    ResetWorld();
    WithDriver([&](sim::Registry& registry) {
      registry.SetBinary(kServiceKey, "ComDB", Repeat(4, 0xFF));
      ReleaseComNumber(c.number);
      EXPECT_EQ(registry.GetBinary(kServiceKey, "ComDB"), c.after);
    });
  }
}

// The byte goes from 0x03 to 0x23 and 0x63 as 6 and 7 are claimed, to 0x43 when 6 is released, and
// back to 0x63 when it is claimed again.
TEST_F(ComDbTest, ReleasedNumberIsClaimedAgain) {
  WithDriver([](sim::Registry& registry) {
    registry.SetBinary(kServiceKey, "ComDB", Bytes({0x03}));
    const LONG first = AllocateComNumber();
    const LONG second = AllocateComNumber();
    EXPECT_EQ(first, 6);
    EXPECT_EQ(second, 7);
    ReleaseComNumber(first);
    EXPECT_EQ(AllocateComNumber(), 6);
    EXPECT_EQ(registry.GetBinary(kServiceKey, "ComDB"), Bytes({0x63}));
  });
}

TEST_F(ComDbTest, PortNameMatchesOnlyThisDriversValuesExactly) {
  const struct {
    const char* portName;
    bool held;
  } cases[] = {
      {"COM7", true},    // index 3
      {"com7", false},   // names compare case-sensitively
      {"COM70", false},
      {"COM12", true},   // index 99, the last one searched
      {"COM13", false},  // index 100, beyond the search
      {"COM8", false},   // another driver's device
      {"COM9", false},   // index 5 holds a number, not a name: refused, not stored
  };
  WithDriver([&](sim::Registry& registry) {
    registry.SetString(kSerialComm, "\\Device\\KORV_TA4720_3", "COM7");
    registry.SetString(kSerialComm, "\\Device\\KORV_TA4720_99", "COM12");
    registry.SetString(kSerialComm, "\\Device\\KORV_TA4720_100", "COM13");
    registry.SetString(kSerialComm, "\\Device\\Serial1", "COM8");
    registry.SetDword(kSerialComm, "\\Device\\KORV_TA4720_5", 9);
    for (const auto& c : cases) {
      const std::u16string name = sim::Utf8ToUtf16(c.portName);
      UNICODE_STRING portName;
      // The string only points into `name`, which must outlive the call. Length counts bytes, two
      // for each UTF-16 unit and no terminator: "COM7" gives 8.
      portName.Buffer = (PWSTR)name.data();
      portName.Length = USHORT(name.size() * 2);
      portName.MaximumLength = portName.Length;
      EXPECT_EQ(IsPortNameHeldByOtherDevice(&portName), c.held ? TRUE : FALSE) << c.portName;
    }
  });
}

}  // namespace
