// The simulated pool: patterns, guards, tracking, leak reports and the
// verifier rules a pool call can break.

#include <cstring>
#include <functional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "km/ex.h"
#include "km/ke.h"
#include "sim/faults.h"
#include "sim/pool.h"
#include "support/sim_test.h"

namespace {

// Drives the simulated pool through the Ex allocation and free calls and checks two things: what
// the pool records about a block, and which finding a misuse leaves behind. Pool calls run inside
// Run, where sim::CurrentPool() gives the pool that tracks them. Blocks come mostly from two
// helpers that act as separate call sites, so a report can be matched to its origin. Tests of
// correct use free what they allocate and then ask the pool whether anything is left, while misuse
// cases come from a table of bodies, each paired with the rule that ExpectFinding must see after
// the run.
constexpr ULONG kTag = sim::MakeTag("COMX");
constexpr ULONG kOtherTag = sim::MakeTag("Othr");

#if defined(COMSIM_ASAN)
// Under AddressSanitizer the freed-pattern check is skipped, and misuse cases that touch guard or
// freed bytes become death tests.
constexpr bool kAsan = true;
#else
constexpr bool kAsan = false;
#endif

// Two distinct call sites, so that reports can be told apart by where the
// block came from. The barrier keeps the call out of tail position, so the
// return address lies inside these functions.
__attribute__((noinline)) void* AllocateHere(SIZE_T bytes) {
  void* p = ExAllocatePoolWithTag(NonPagedPool, bytes, kTag);
  asm volatile("" ::: "memory");
  return p;
}

__attribute__((noinline)) void* AllocateThere(SIZE_T bytes, ULONG tag) {
  void* p = ExAllocatePoolWithTag(PagedPool, bytes, tag);
  asm volatile("" ::: "memory");
  return p;
}

// The recorded site is a return address, which lies after the call instruction, so it can't equal
// the function's first byte and the lower bound is strict. The 256 bytes are an assumed upper
// limit on the helper's code size; a helper that grows past it would fail the check.
bool Inside(const void* site, void* (*function)(SIZE_T)) {
  auto begin = reinterpret_cast<uintptr_t>(function);
  return uintptr_t(site) > begin && uintptr_t(site) < begin + 256;
}

bool AllBytes(const void* p, size_t n, uint8_t value) {
  auto* b = static_cast<const uint8_t*>(p);
  for (size_t i = 0; i < n; ++i) {
    if (b[i] != value) return false;
  }
  return true;
}

class PoolTest : public SimTest {};

TEST(PoolTagTest, TagReadsItsCharactersInMemory) {
  ULONG tag = sim::MakeTag("COMX");
  // On a little-endian machine the first character is the lowest byte, so memory holds C, O, M, X
  // in reading order.
  EXPECT_EQ(tag, ULONG('X') << 24 | ULONG('M') << 16 | ULONG('O') << 8 | ULONG('C'));
  EXPECT_EQ(std::memcmp(&tag, "COMX", 4), 0);
  EXPECT_EQ(sim::TagName(tag), "COMX");
  // From the low byte up this is 0x43, 0x42, 0x41, 0x00, which reads C, B, A, with the unprintable
  // zero shown as a dot.
  EXPECT_EQ(sim::TagName(0x00414243), "CBA.");
}

TEST_F(PoolTest, BlockIsTrackedAndFilledUntilFreed) {
  Run([] {
    sim::Pool& pool = sim::CurrentPool();
    void* p = AllocateHere(24);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(uintptr_t(p) % 16, 0u);
    EXPECT_TRUE(AllBytes(p, 24, sim::kFreshFill));

    const sim::PoolBlock* block = pool.FindBlock(p);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->address, p);
    EXPECT_EQ(block->size_bytes, 24u);
    EXPECT_EQ(block->tag, kTag);
    EXPECT_EQ(block->type, NonPagedPool);
    EXPECT_EQ(block->entry, sim::PoolEntry::AllocateWithTag);
    EXPECT_TRUE(Inside(block->call_site, &AllocateHere));
    // An address inside the block finds it too. Offset 23 is the last of the 24 bytes, and offset
    // 24 already belongs to no block.
    EXPECT_EQ(pool.FindBlock(static_cast<char*>(p) + 23), block);
    EXPECT_EQ(pool.FindBlock(static_cast<char*>(p) + 24), nullptr);

    ExFreePoolWithTag(p, kTag);
    EXPECT_EQ(pool.FindBlock(p), nullptr);
    // The freed block stays quarantined, so a stale read sees the pattern.
    if (!kAsan) {
      EXPECT_TRUE(AllBytes(p, 24, sim::kFreedFill));
    }
    EXPECT_TRUE(pool.ExpectEmpty());
  });
}

TEST_F(PoolTest, PoolTypesAndEntryPoints) {
  Run([] {
    sim::Pool& pool = sim::CurrentPool();
    // Ten bytes need no special alignment by themselves, so the 64-byte boundary checked below
    // comes from the pool type.
    void* aligned = ExAllocatePoolWithTag(NonPagedPoolCacheAligned, 10, kTag);
    void* nx = ExAllocatePoolWithTag(NonPagedPoolNx, 0, kTag);  // zero bytes is a valid block
    void* untagged = ExAllocatePool(PagedPool, 8);
    void* quota = ExAllocatePoolWithQuotaTag(
        POOL_TYPE(NonPagedPool | POOL_QUOTA_FAIL_INSTEAD_OF_RAISE), 8, kTag);
    ASSERT_TRUE(aligned && nx && untagged && quota);
    EXPECT_EQ(uintptr_t(aligned) % 64, 0u);
    // ExAllocatePool takes no tag, so the pool files the block under 'None'.
    EXPECT_EQ(pool.FindBlock(untagged)->tag, sim::MakeTag("None"));
    EXPECT_EQ(pool.FindBlock(untagged)->entry, sim::PoolEntry::Allocate);
    // The quota flag is not part of the block's type.
    EXPECT_EQ(pool.FindBlock(quota)->type, NonPagedPool);
    EXPECT_EQ(pool.FindBlock(quota)->entry, sim::PoolEntry::AllocateWithQuotaTag);
    EXPECT_TRUE(sim::IsPagedPool(PagedPool));
    EXPECT_TRUE(sim::IsPagedPool(PagedPoolCacheAligned));
    EXPECT_FALSE(sim::IsPagedPool(NonPagedPoolNx));

    // ExFreePool and a zero tag free without a tag check.
    ExFreePool(aligned);
    ExFreePoolWithTag(nx, 0);
    ExFreePool(untagged);
    ExFreePoolWithTag(quota, kTag);
    EXPECT_TRUE(pool.ExpectEmpty());
  });
}

// Quota-charged blocks share one quota: an allocation beyond it fails (here
// without a raise, as asked), and a freed block gives its bytes back.
TEST_F(PoolTest, QuotaAllocationsFailOnceTheQuotaIsSpent) {
  Run([] {
    sim::Pool& pool = sim::CurrentPool();
    // With a limit of 1000, the first 600 bytes leave 400: a request for 401 is one byte too many,
    // and the later one for 400 fits exactly.
    pool.set_quota_limit_bytes(1000);
    const POOL_TYPE quota = POOL_TYPE(NonPagedPool | POOL_QUOTA_FAIL_INSTEAD_OF_RAISE);
    void* first = ExAllocatePoolWithQuotaTag(quota, 600, kTag);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(pool.quota_charged_bytes(), 600u);
    EXPECT_EQ(ExAllocatePoolWithQuotaTag(quota, 401, kTag), nullptr);
    // A size this large must be refused without upsetting the count. Refused requests charge
    // nothing, or the 400 bytes below would no longer fit.
    EXPECT_EQ(ExAllocatePoolWithQuotaTag(quota, size_t(1) << 62, kTag), nullptr);
    // Uncharged blocks do not count.
    void* uncharged = ExAllocatePoolWithTag(NonPagedPool, 4096, kTag);
    void* second = ExAllocatePoolWithQuotaTag(quota, 400, kTag);
    ASSERT_NE(second, nullptr);
    ExFreePoolWithTag(first, kTag);
    EXPECT_EQ(pool.quota_charged_bytes(), 400u);
    // Fills the quota to the limit again, 400 + 600 = 1000, which works only because freeing the
    // first block returned its charge.
    void* third = ExAllocatePoolWithQuotaTag(quota, 600, kTag);
    EXPECT_NE(third, nullptr);
    ExFreePool(second);
    ExFreePool(third);
    ExFreePool(uncharged);
    EXPECT_EQ(pool.quota_charged_bytes(), 0u);
    EXPECT_TRUE(pool.ExpectEmpty());
  });
}

TEST_F(PoolTest, StatisticsByTag) {
  Run([] {
    sim::Pool& pool = sim::CurrentPool();
    void* a = AllocateHere(100);
    void* b = AllocateHere(28);
    void* c = AllocateThere(7, kOtherTag);
    ExFreePoolWithTag(a, kTag);

    sim::PoolTagStats comx = pool.StatsForTag(kTag);
    // Only the 28-byte block still lives under this tag. The allocation count keeps the freed
    // 100-byte one, so 2 allocations less 1 free gives 1 live block.
    EXPECT_EQ(comx.live_blocks, 1u);
    EXPECT_EQ(comx.live_bytes, 28u);
    EXPECT_EQ(comx.allocations, 2u);
    EXPECT_EQ(comx.frees, 1u);

    sim::PoolStats all = pool.Stats();
    EXPECT_EQ(all.live_blocks, 2u);
    EXPECT_EQ(all.live_bytes, 35u);
    // The peak is from before the free, 100 + 28 + 7 = 135, while the live total is down to 28 + 7
    // = 35.
    EXPECT_EQ(all.peak_live_bytes, 135u);
    EXPECT_EQ(all.allocation_calls, 3u);
    ASSERT_EQ(all.by_tag.size(), 2u);

    ExFreePoolWithTag(b, kTag);
    ExFreePoolWithTag(c, kOtherTag);
    EXPECT_EQ(pool.Stats().live_bytes, 0u);
  });
}

TEST_F(PoolTest, LeakReportNamesTagSizeAndCallSite) {
  std::string detail;
  Run([&] {
    sim::Pool& pool = sim::CurrentPool();
    void* kept[3];
    // The loop goes through one call in AllocateHere with one size, so the three blocks share a
    // site and fold into a single report line.
    for (void*& p : kept) p = AllocateHere(40);
    void* other = AllocateThere(12, kOtherTag);

    // Only the asked-for tag counts.
    EXPECT_TRUE(pool.ExpectNoBlocksWithTag(sim::MakeTag("Nope")));
    // A failed check also files a finding, and the next line reads its text as the latest one.
    EXPECT_FALSE(pool.ExpectNoBlocksWithTag(kOtherTag));
    detail = sim::World::Current()->findings().back().detail;
    EXPECT_NE(detail.find("'Othr' 12 bytes PagedPool x1"), std::string::npos) << detail;
    EXPECT_EQ(detail.find("COMX"), std::string::npos) << detail;
    // Freed before the second check, so that the total there is the three kept blocks alone: 3 *
    // 40 = 120 bytes.
    ExFreePoolWithTag(other, kOtherTag);

    // One line per call site and size, with the count of blocks it left.
    EXPECT_FALSE(pool.ExpectEmpty());
    detail = sim::World::Current()->findings().back().detail;
    const sim::PoolBlock* first = pool.FindBlock(kept[0]);
    EXPECT_NE(detail.find("3 blocks, 120 bytes"), std::string::npos) << detail;
    EXPECT_NE(detail.find("'COMX' 40 bytes NonPagedPool x3"), std::string::npos) << detail;
    EXPECT_NE(detail.find(sim::DescribeCallSite(first->call_site)), std::string::npos) << detail;
    for (void* p : kept) ExFreePoolWithTag(p, kTag);
  });
  ExpectFinding("pool.leak");
}

// One misuse of the pool and the finding it must produce.
struct Misuse {
  // Becomes the suffix of the generated test name, so it must be unique and made of letters and
  // digits.
  const char* name;
  const char* rule;
  bool needs_plain_memory;  // touches guard or freed bytes, which ASan poisons
  std::function<void()> body;
};

// GoogleTest finds this overload by argument type; without it a failing case would be printed as
// the raw bytes of the struct.
void PrintTo(const Misuse& c, std::ostream* os) { *os << c.name; }

class PoolMisuseTest : public SimTest, public ::testing::WithParamInterface<Misuse> {};

TEST_P(PoolMisuseTest, IsReported) {
  const Misuse& m = GetParam();
  if (m.needs_plain_memory && kAsan) {
    // The guard and the quarantined bytes are poisoned, so the sanitizer
    // stops the bad access itself.
    EXPECT_DEATH(Run(m.body), "AddressSanitizer");
    return;
  }
  Run(m.body);
  ExpectFinding(m.rule);
}

// Runs body at DISPATCH_LEVEL and then restores the earlier level. The paged pool cases put only
// the offending half of an allocate and free pair in the body, so the other half breaks no rule.
void RaiseToDispatch(const std::function<void()>& body) {
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  body();
  KeLowerIrql(old);
}

const Misuse kMisuses[] = {
    {"DoubleFree", "pool.double-free", false,
     [] {
       void* p = AllocateHere(16);
       ExFreePoolWithTag(p, kTag);
       // The block is still known after its first free, so this is told apart from freeing an
       // address the pool never handed out.
       ExFreePoolWithTag(p, kTag);
     }},
    {"FreeOfStackMemory", "pool.free-unknown", false,
     [] {
       char local[16];
       ExFreePool(local);
     }},
    {"FreeOfInteriorPointer", "pool.free-unknown", false,
     [] {
       char* p = static_cast<char*>(AllocateHere(16));
       // Only a block's start can be freed, although FindBlock resolves inner addresses. The block
       // survives the attempt, and the next line frees it properly.
       ExFreePool(p + 8);
       ExFreePool(p);
     }},
    {"FreeOfNull", "pool.free-unknown", false, [] { ExFreePool(nullptr); }},
    {"WrongTag", "pool.wrong-tag", false, [] { ExFreePoolWithTag(AllocateHere(16), kOtherTag); }},
    {"GuardOverwritten", "pool.guard-overwritten", true,
     [] {
       auto* p = static_cast<uint8_t*>(AllocateHere(13));
       // Size 13 is no multiple of the 16-byte alignment, so the guard has to start right after
       // the requested bytes, without a gap from rounding.
       p[13] = 0;  // one past the end
       ExFreePool(p);
     }},
    {"WriteAfterFreeFoundAtEndOfRun", "pool.write-after-free", true,
     [] {
       auto* p = static_cast<uint8_t*>(AllocateHere(32));
       ExFreePool(p);
       // No pool call follows, so the damage can only be noticed by the check when the run ends.
       p[5] = 1;
     }},
    {"WriteAfterFreeFoundAtEviction", "pool.write-after-free", true,
     [] {
       auto* p = static_cast<uint8_t*>(AllocateHere(32));
       ExFreePool(p);
       p[31] = 1;
       // A budget of zero forces the quarantined block out, and its fill is checked then. The
       // damaged byte 31 is the last of 32, so the check has to cover the whole block.
       sim::CurrentPool().set_quarantine_budget_bytes(0);
     }},
    {"PagedAllocationAtDispatch", "irql.paged-pool-at-dispatch", false,
     [] {
       void* p = nullptr;
       RaiseToDispatch([&] { p = ExAllocatePoolWithTag(PagedPool, 8, kTag); });
       ExFreePool(p);
     }},
    {"PagedFreeAtDispatch", "irql.paged-pool-at-dispatch", false,
     [] {
       void* p = ExAllocatePoolWithTag(PagedPoolCacheAligned, 8, kTag);
       RaiseToDispatch([&] { ExFreePool(p); });
     }},
    {"InvalidPoolType", "pool.bad-type", false,
     [] { EXPECT_EQ(ExAllocatePoolWithTag(POOL_TYPE(3), 8, kTag), nullptr); }},
    {"QuotaFailureWithoutFailFlag", "pool.quota-raise", false,
     [] {
       // An injected failure of the first allocation saves using up a quota. The request lacks
       // POOL_QUOTA_FAIL_INSTEAD_OF_RAISE, so the failure counts as a raise, which is filed as a
       // finding while the call returns null.
       sim::FaultOptions faults;
       faults.fail_allocation_number = 1;
       sim::CurrentFaults().Configure(faults);
       EXPECT_EQ(ExAllocatePoolWithQuotaTag(NonPagedPool, 8, kTag), nullptr);
     }},
};

INSTANTIATE_TEST_SUITE_P(Pool, PoolMisuseTest, ::testing::ValuesIn(kMisuses),
                         [](const ::testing::TestParamInfo<Misuse>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(PoolTest, NonPagedPoolAtDispatchIsFine) {
  Run([] {
    // The counterpart of the paged cases: nonpaged blocks may be both allocated and freed at this
    // level.
    RaiseToDispatch([] { ExFreePoolWithTag(AllocateHere(8), kTag); });
    EXPECT_TRUE(sim::CurrentPool().ExpectEmpty());
  });
}

TEST_F(PoolTest, FreeingAnArmedTimerIsReportedByTheKernel) {
  Run([] {
    auto* timer = static_cast<KTIMER*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(KTIMER), kTag));
    KeInitializeTimer(timer);
    LARGE_INTEGER due;
    // A negative due time is relative and counts units of 100 ns, so the timer is still pending
    // when its memory is freed two lines on.
    due.QuadPart = -10000000;  // 1 s
    KeSetTimer(timer, due, nullptr);
    ExFreePoolWithTag(timer, kTag);
  });
  ExpectFinding("lifetime.freed-armed-timer");
}

TEST_F(PoolTest, DoubleFreeNamesBothFreeSites) {
  Run([] {
    void* p = AllocateHere(16);
    ExFreePool(p);
    ExFreePool(p);
    // Read straight after the second free, while its finding is still the last one.
    const std::string& detail = sim::World::Current()->findings().back().detail;
    EXPECT_NE(detail.find("first freed at"), std::string::npos) << detail;
    EXPECT_NE(detail.find("'COMX'"), std::string::npos) << detail;
  });
  ExpectFinding("pool.double-free");
}

}  // namespace
