// The byte ring's full and wrap rules: the write pointer marks the newest
// byte held, an empty ring rests on the last byte taken, and a full ring
// stores nothing further.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "usb/virtual_uart.h"

namespace {

struct RingOp {
  enum Kind { Put, Get, Reset } kind;
  ULONG length;    // bytes offered or wanted
  ULONG expected;  // bytes stored or taken
};

struct RingCase {
  const char* name;
  std::vector<RingOp> ops;
  ULONG readOffset;   // readPtr - base afterwards
  ULONG writeOffset;  // writePtr - base afterwards
  ULONG count;
};

constexpr ULONG kSize = 8;

const RingCase kCases[] = {
    {"empty ring gives nothing and stays on base", {{RingOp::Get, 4, 0}}, 0, 0, 0},
    {"zero-length put and get change nothing",
     {{RingOp::Put, 3, 3}, {RingOp::Put, 0, 0}, {RingOp::Get, 0, 0}}, 0, 2, 3},
    {"first byte of an empty ring goes to the rest position", {{RingOp::Put, 1, 1}}, 0, 0, 1},
    {"full: size bytes fit, one more is refused",
     {{RingOp::Put, kSize, kSize}, {RingOp::Put, 1, 0}}, 0, kSize - 1, kSize},
    {"full at the wrap with readPtr on base stops at the last byte",
     {{RingOp::Put, kSize + 3, kSize}}, 0, kSize - 1, kSize},
    {"taking everything leaves both pointers on the last byte",
     {{RingOp::Put, 5, 5}, {RingOp::Get, 9, 5}}, 4, 4, 0},
    {"the next put after draining stores at that same position",
     {{RingOp::Put, 5, 5}, {RingOp::Get, 5, 5}, {RingOp::Put, 1, 1}}, 4, 4, 1},
    {"wrap: writePtr continues at base",
     {{RingOp::Put, 6, 6}, {RingOp::Get, 4, 4}, {RingOp::Put, 5, 5}}, 4, 2, 7},
    {"full after the wrap: nothing overwrites the oldest byte",
     {{RingOp::Put, 6, 6}, {RingOp::Get, 4, 4}, {RingOp::Put, 9, 6}, {RingOp::Put, 1, 0}}, 4, 3, 8},
    {"get across the wrap returns bytes in order",
     {{RingOp::Put, 6, 6}, {RingOp::Get, 4, 4}, {RingOp::Put, 6, 6}, {RingOp::Get, 8, 8}}, 3, 3, 0},
    {"drained at the last storage byte, the next put wraps",
     {{RingOp::Put, kSize, kSize}, {RingOp::Get, kSize, kSize}, {RingOp::Put, 2, 2}}, 7, 0, 2},
    {"reset puts both pointers on base",
     {{RingOp::Put, 6, 6}, {RingOp::Get, 3, 3}, {RingOp::Reset, 0, 0}, {RingOp::Put, 2, 2}}, 0, 1, 2},
};

class RingRules : public ::testing::TestWithParam<RingCase> {};

TEST_P(RingRules, FollowsTheRingRules) {
  const RingCase& c = GetParam();
  // Guard bytes around the storage catch any write outside it.
  std::vector<UCHAR> storage(kSize + 2, 0xEE);
  ByteRing ring{};
  ring.base = storage.data() + 1;
  ring.size = kSize;
  ByteRingReset(&ring);

  std::deque<UCHAR> model;  // what the ring should hold, oldest first
  UCHAR next = 1;
  for (const RingOp& op : c.ops) {
    if (op.kind == RingOp::Put) {
      std::vector<UCHAR> bytes;
      for (ULONG i = 0; i < op.length; i++) bytes.push_back(UCHAR(next + i));
      ULONG stored = ByteRingPut(nullptr, &ring, bytes.data(), op.length);
      ASSERT_EQ(stored, op.expected);
      for (ULONG i = 0; i < stored; i++) model.push_back(bytes[i]);
      next = UCHAR(next + stored);
    } else if (op.kind == RingOp::Get) {
      std::vector<UCHAR> out(op.length + 1, 0);
      ULONG taken = ByteRingGet(nullptr, &ring, out.data(), op.length);
      ASSERT_EQ(taken, op.expected);
      for (ULONG i = 0; i < taken; i++) {
        ASSERT_EQ(out[i], model.front()) << "byte " << i;
        model.pop_front();
      }
    } else {
      ByteRingReset(&ring);
      model.clear();
    }
    ASSERT_EQ(ring.count, model.size());
  }
  EXPECT_EQ(ULONG(ring.readPtr - ring.base), c.readOffset);
  EXPECT_EQ(ULONG(ring.writePtr - ring.base), c.writeOffset);
  EXPECT_EQ(ring.count, c.count);
  EXPECT_EQ(storage.front(), 0xEE);
  EXPECT_EQ(storage.back(), 0xEE);
  // The held bytes run from readPtr to writePtr in storage order.
  if (ring.count != 0) {
    ULONG span = (c.writeOffset + kSize - c.readOffset) % kSize + 1;
    EXPECT_EQ(span, ring.count);
  }
}

std::string CaseName(const ::testing::TestParamInfo<RingCase>& info) {
  std::string name;
  for (const char* p = info.param.name; *p; ++p) name += isalnum((unsigned char)*p) ? *p : '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Ring, RingRules, ::testing::ValuesIn(kCases), CaseName);

// The ring operations move blocks; a ring kept byte by byte, as the rules
// read, must end every step in the same state: same bytes returned, same
// pointers, same count. Random puts and gets of every length, on rings of
// a few sizes, reach every wrap and fill the table above names and more.
struct ByteWiseRing {
  ByteRing r;
  ULONG Put(const UCHAR* bytes, ULONG length) {
    PUCHAR last = r.base + r.size - 1;
    ULONG stored = 0;
    for (ULONG held = r.count; stored < length; ++stored, ++held) {
      if (held != 0) {
        PUCHAR next = r.writePtr + 1;
        if (next == r.readPtr || (next > last && r.readPtr == r.base)) break;
        r.writePtr = next > last ? r.base : next;
      }
      *r.writePtr = bytes[stored];
    }
    r.count += stored;
    return stored;
  }
  ULONG Get(PUCHAR out, ULONG wanted) {
    PUCHAR last = r.base + r.size - 1;
    ULONG taken = 0;
    for (ULONG held = r.count; taken < wanted && held > 0; ++taken) {
      out[taken] = *r.readPtr;
      if (--held > 0) r.readPtr = r.readPtr == last ? r.base : r.readPtr + 1;
    }
    r.count -= taken;
    return taken;
  }
};

TEST(RingBlocks, MoveWhatTheByteWiseRulesMove) {
  uint64_t x = 0x9E3779B97F4A7C15ull;
  auto random = [&](ULONG below) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return ULONG(x % below);
  };
  for (ULONG size : {1u, 2u, 8u, 13u, 4096u}) {
    SCOPED_TRACE(testing::Message() << "ring of " << size);
    std::vector<UCHAR> a(size), b(size);
    ByteRing ring{};
    ring.base = a.data();
    ring.size = size;
    ByteRingReset(&ring);
    ByteWiseRing reference{};
    reference.r.base = b.data();
    reference.r.size = size;
    ByteRingReset(&reference.r);
    UCHAR next = 0;
    for (int step = 0; step < 20000; ++step) {
      ULONG length = random(size + 3);
      if (random(2) == 0) {
        std::vector<UCHAR> bytes(length);
        for (UCHAR& c : bytes) c = next++;
        ASSERT_EQ(ByteRingPut(nullptr, &ring, bytes.data(), length), reference.Put(bytes.data(), length));
      } else {
        std::vector<UCHAR> got(length + 1), expected(length + 1);
        ULONG taken = ByteRingGet(nullptr, &ring, got.data(), length);
        ASSERT_EQ(taken, reference.Get(expected.data(), length));
        ASSERT_EQ(got, expected) << "step " << step;
      }
      ASSERT_EQ(ring.count, reference.r.count) << "step " << step;
      ASSERT_EQ(ring.readPtr - ring.base, reference.r.readPtr - reference.r.base) << "step " << step;
      ASSERT_EQ(ring.writePtr - ring.base, reference.r.writePtr - reference.r.base) << "step " << step;
    }
  }
}

}  // namespace
