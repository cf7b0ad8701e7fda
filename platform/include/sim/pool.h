// The simulated pool: every block the kernel API hands out, with the checks
// a debugging pool makes.
//
// - Every live block is known by address, with its tag, size, pool type, the
//   call site that allocated it and a serial number (deterministic per seed).
// - Fresh blocks are filled with kFreshFill, freed blocks with kFreedFill. A
//   freed block stays quarantined (not given back to the host allocator)
//   until the quarantine exceeds its budget, so a use after free reads the
//   pattern; on eviction the pattern is checked, which catches writes after
//   free. Under AddressSanitizer a quarantined block is also poisoned.
// - kGuardBytes after each block are filled with kGuardFill and checked when
//   the block is freed.
// - The I/O manager's system buffers (AllocateSystemBuffer) join the same
//   quarantine when their request completes, and are made inaccessible
//   there: the first read or write of one, in any build, is a finding that
//   names the request.
// - Findings: pool.double-free, pool.free-unknown, pool.wrong-tag,
//   pool.guard-overwritten, pool.write-after-free, pool.quota-raise,
//   pool.leak, irql.paged-pool-at-dispatch, irql.pool-above-dispatch,
//   io.system-buffer-after-completion, io.system-buffer-overrun.
//
// Reached through sim::World::Current()->Get<sim::Pool>() or sim::CurrentPool().
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "km/ex.h"
#include "sim/world.h"

namespace sim {

inline constexpr uint8_t kFreshFill = 0xC5;  // newly allocated, never written
inline constexpr uint8_t kFreedFill = 0xDF;  // freed and quarantined
inline constexpr uint8_t kGuardFill = 0xFB;  // guard bytes after each block
inline constexpr size_t kGuardBytes = 16;

// A tag as the driver writes it: the ULONG whose four bytes in memory read
// `chars` (little-endian), so MakeTag("COMX") == 'XMOC'.
constexpr ULONG MakeTag(const char (&chars)[5]) {
  return ULONG(uint8_t(chars[0])) | ULONG(uint8_t(chars[1])) << 8 | ULONG(uint8_t(chars[2])) << 16 |
         ULONG(uint8_t(chars[3])) << 24;
}
// The four characters of a tag in memory order; unprintable bytes as '.'.
std::string TagName(ULONG tag);
const char* PoolTypeName(POOL_TYPE type);
bool IsPagedPool(POOL_TYPE type);
// "symbol+0x1c (module)" or "module+0x1234" when the symbol is not exported.
std::string DescribeCallSite(const void* call_site);

// Which entry point a block came from; also names the fault site.
enum class PoolEntry { Allocate, AllocateWithTag, AllocateWithQuotaTag };
const char* PoolEntryName(PoolEntry entry);  // "ExAllocatePoolWithTag", ...

struct PoolBlock {
  void* address = nullptr;
  size_t size_bytes = 0;
  ULONG tag = 0;
  POOL_TYPE type = NonPagedPool;  // with the quota flags masked off
  PoolEntry entry = PoolEntry::AllocateWithTag;
  const void* call_site = nullptr;  // return address in the allocating routine
  uint64_t serial = 0;              // 1 for the first block of the world
};

struct PoolTagStats {
  ULONG tag = 0;
  size_t live_blocks = 0;
  size_t live_bytes = 0;
  uint64_t allocations = 0;  // successful allocations
  uint64_t frees = 0;
  uint64_t failures = 0;  // allocations failed by fault injection or a spent quota
};

struct PoolStats {
  size_t live_blocks = 0;
  size_t live_bytes = 0;
  size_t peak_live_bytes = 0;
  uint64_t allocation_calls = 0;  // every call, including failed ones
  uint64_t allocations = 0;
  uint64_t frees = 0;
  uint64_t failures = 0;
  std::vector<PoolTagStats> by_tag;  // ordered by tag value
};

class Pool : public Component {
 public:
  Pool();
  ~Pool() override;  // gives every block, live or quarantined, back to the host

  // The kernel entry points land here. `type` may carry the quota flags.
  void* Allocate(PoolEntry entry, POOL_TYPE type, size_t size_bytes, ULONG tag,
                 const void* call_site);
  // `check_tag` false: ExFreePool (or tag 0), no tag check.
  void Free(void* address, ULONG tag, bool check_tag, const void* call_site);

  // Leak reports: each returns true when nothing is live (under `tag`);
  // otherwise reports one "pool.leak" finding that lists the live blocks
  // grouped by tag, call site and size.
  bool ExpectEmpty();
  bool ExpectNoBlocksWithTag(ULONG tag);
  // The same listing as text, without reporting; empty when nothing is live.
  std::string DescribeLiveBlocks(ULONG only_tag = 0) const;

  // The live block that contains `address` (start or interior), or nullptr.
  const PoolBlock* FindBlock(const void* address) const;
  std::vector<PoolBlock> LiveBlocks(ULONG only_tag = 0) const;  // by serial
  PoolStats Stats() const;
  PoolTagStats StatsForTag(ULONG tag) const;

  // The system buffer of a request the I/O manager builds (buffered reads
  // and writes, METHOD_BUFFERED controls, file information): zeroed pages of
  // its own, the bytes after it up to the page's end filled as guard. It is
  // the manager's allocation, not the driver's: no fault site, no statistics,
  // no leak report.
  void* AllocateSystemBuffer(size_t size_bytes);
  // The request's final stage is done with the buffer. It joins the
  // quarantine, filled with kFreedFill and inaccessible: the first read or
  // write of it is io.system-buffer-after-completion naming `owner` (the
  // IRP), caught as it happens; a guard byte written before now is
  // io.system-buffer-overrun.
  void ReleaseSystemBuffer(void* buffer, const std::string& owner);
  size_t live_system_buffers() const { return system_buffers_.size(); }

  // Freed blocks are kept until their total size exceeds this budget; 0
  // gives each freed block back at once (after checking its pattern).
  void set_quarantine_budget_bytes(size_t bytes);
  size_t quarantined_blocks() const { return quarantine_.size(); }
  // Checks every quarantined block's pattern (reports pool.write-after-free).
  void CheckQuarantine();
  // Whether `address` lies in a quarantined block; `description` names the
  // block and who freed it, for a finding.
  bool InFreedBlock(const void* address, std::string* description) const;

  // The pool quota of the caller of ExAllocatePoolWithQuotaTag (one quota
  // stands for every process): the bytes charged at once may not exceed the
  // limit, and an allocation that would is failed as the kernel fails it.
  // A charged block gives its bytes back when freed. Default 64 MiB.
  void set_quota_limit_bytes(size_t bytes) { quota_limit_bytes_ = bytes; }
  size_t quota_charged_bytes() const { return quota_charged_bytes_; }

  // Off by default: allocations are frequent and would crowd the kernel's
  // events out of the trace tail that a failure prints.
  void set_trace_blocks(bool on) { trace_blocks_ = on; }

  void AtEndOfRun() override;

 private:
  struct Freed {
    PoolBlock block;
    const void* free_site = nullptr;
    void* base = nullptr;   // what the host allocator returned
    size_t host_bytes = 0;  // what it returned, guard and padding included
    bool reported = false;  // a write after free was reported already
    // A system buffer: its own pages, inaccessible until a use is reported.
    bool system_buffer = false;
    std::string owner;      // "IRP#12 IRP_MJ_READ"
  };
  // The fault handler's way in (pool.cpp); `freed` is a Freed in the quarantine.
  friend void OnProtectedAccess(Pool* pool, void* freed, uintptr_t address, bool write);
  struct Live {
    PoolBlock block;
    void* base = nullptr;
  };

  PoolTagStats& TagStats(ULONG tag);
  void Quarantine(Freed freed);
  void CheckFreedPattern(Freed& freed);
  void Release(Freed& freed);
  void ReportBadFree(void* address, ULONG tag, const void* call_site);

  std::map<uintptr_t, Live> live_;                              // by address, for interior lookups
  std::map<uintptr_t, size_t> system_buffers_;                  // live ones: address -> size
  std::deque<Freed> quarantine_;                                // oldest first
  // System buffers' mappings out of the quarantine, kept for reuse;
  // inaccessible while they wait.
  struct SpareMapping {
    void* base;
    size_t bytes;  // of the mapping
  };
  static constexpr size_t kSpareMappings = 256;
  std::vector<SpareMapping> spare_mappings_;
  std::map<uintptr_t, const Freed*> quarantined_at_;            // into quarantine_, by base
  size_t quarantine_bytes_ = 0;
  size_t quarantine_budget_bytes_ = 8u << 20;
  size_t quota_limit_bytes_ = 64u << 20;
  size_t quota_charged_bytes_ = 0;
  uint64_t next_serial_ = 1;
  bool trace_blocks_ = false;
  PoolStats stats_;
  std::map<ULONG, PoolTagStats> tags_;
};

// The pool of World::Current().
Pool& CurrentPool();

}  // namespace sim
