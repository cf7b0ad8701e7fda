// The simulated pool: tracked blocks, fill patterns, guard bytes, quarantine
// of freed memory, leak reports, and the kernel's pool entry points.

#include "sim/pool.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <tuple>

#include "km/ke.h"
#include "sim/faults.h"

#include "sim/kernel_objects.h"
#include "race.h"

#if defined(COMSIM_ASAN)
#include <sanitizer/asan_interface.h>
#define POOL_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define POOL_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define POOL_POISON(p, n) ((void)(p), (void)(n))
#define POOL_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace sim {
namespace {

// The kernel hands out 16-byte aligned blocks on x64; cache-aligned types
// get a whole cache line.
constexpr size_t kPoolAlignment = 16;
constexpr size_t kCacheLine = 64;
constexpr ULONG kQuotaFlags = POOL_QUOTA_FAIL_INSTEAD_OF_RAISE | POOL_RAISE_IF_ALLOCATION_FAILURE;

// These two read the type's bits the way the kernel numbers them; only
// known types (IsKnownType) reach them.
bool IsCacheAligned(POOL_TYPE type) { return (type & 4) != 0; }

// The offset of the first of `n` bytes that is not `fill`, or `n`: the
// patterns are checked on every free, eight bytes at a time.
size_t FirstNot(const uint8_t* bytes, size_t n, uint8_t fill) {
  const uint64_t word = 0x0101010101010101ull * fill;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    std::memcpy(&v, bytes + i, 8);
    if (v != word) break;
  }
  for (; i < n; ++i)
    if (bytes[i] != fill) return i;
  return n;
}

bool IsMustSucceed(POOL_TYPE type) { return type < NonPagedPoolNx && (type & 2) != 0; }

bool IsKnownType(POOL_TYPE type) {
  switch (type) {
    case NonPagedPool:
    case PagedPool:
    case NonPagedPoolMustSucceed:
    case NonPagedPoolCacheAligned:
    case PagedPoolCacheAligned:
    case NonPagedPoolCacheAlignedMustS:
    case NonPagedPoolSession:
    case PagedPoolSession:
    case NonPagedPoolMustSucceedSession:
    case NonPagedPoolCacheAlignedSession:
    case PagedPoolCacheAlignedSession:
    case NonPagedPoolCacheAlignedMustSSession:
    case NonPagedPoolNx:
    case NonPagedPoolNxCacheAligned:
    case NonPagedPoolSessionNx:
      return true;
    default:
      return false;
  }
}

size_t HostSize(size_t size_bytes, size_t alignment) {
  return (size_bytes + kGuardBytes + alignment - 1) / alignment * alignment;
}

// Reports name blocks by serial number, not address: a finding goes into the
// trace, whose hash must not depend on where the host allocator put things.
std::string DescribeBlock(const PoolBlock& b) {
  return Format("block #%llu (%zu bytes, tag '%s', %s, allocated by %s at %s)",
                (unsigned long long)b.serial, b.size_bytes, TagName(b.tag).c_str(),
                PoolTypeName(b.type), PoolEntryName(b.entry),
                DescribeCallSite(b.call_site).c_str());
}

// Checks the IRQL rules that every pool call obeys.
void CheckIrql(const char* what, POOL_TYPE type, const void* call_site) {
  KIRQL irql = KeGetCurrentIrql();
  if (irql > DISPATCH_LEVEL) {
    Report("irql.pool-above-dispatch",
           Format("%s of %s at IRQL %d, from %s", what, PoolTypeName(type), int(irql),
                  DescribeCallSite(call_site).c_str()));
  } else if (irql >= DISPATCH_LEVEL && IsPagedPool(type)) {
    Report("irql.paged-pool-at-dispatch",
           Format("%s of %s at IRQL %d, from %s", what, PoolTypeName(type), int(irql),
                  DescribeCallSite(call_site).c_str()));
  }
}

}  // namespace

std::string TagName(ULONG tag) {
  std::string s;
  for (int i = 0; i < 4; ++i) {
    char c = char((tag >> (8 * i)) & 0xFF);
    s += (c >= 0x20 && c < 0x7F) ? c : '.';
  }
  return s;
}

bool IsPagedPool(POOL_TYPE type) { return (type & 1) != 0; }

const char* PoolTypeName(POOL_TYPE type) {
  switch (type) {
    case NonPagedPool:
      return "NonPagedPool";
    case PagedPool:
      return "PagedPool";
    case NonPagedPoolMustSucceed:
      return "NonPagedPoolMustSucceed";
    case NonPagedPoolCacheAligned:
      return "NonPagedPoolCacheAligned";
    case PagedPoolCacheAligned:
      return "PagedPoolCacheAligned";
    case NonPagedPoolCacheAlignedMustS:
      return "NonPagedPoolCacheAlignedMustS";
    case NonPagedPoolSession:
      return "NonPagedPoolSession";
    case PagedPoolSession:
      return "PagedPoolSession";
    case NonPagedPoolMustSucceedSession:
      return "NonPagedPoolMustSucceedSession";
    case NonPagedPoolCacheAlignedSession:
      return "NonPagedPoolCacheAlignedSession";
    case PagedPoolCacheAlignedSession:
      return "PagedPoolCacheAlignedSession";
    case NonPagedPoolCacheAlignedMustSSession:
      return "NonPagedPoolCacheAlignedMustSSession";
    case NonPagedPoolNx:
      return "NonPagedPoolNx";
    case NonPagedPoolNxCacheAligned:
      return "NonPagedPoolNxCacheAligned";
    case NonPagedPoolSessionNx:
      return "NonPagedPoolSessionNx";
    default:
      return "invalid pool type";
  }
}

const char* PoolEntryName(PoolEntry entry) {
  switch (entry) {
    case PoolEntry::Allocate:
      return "ExAllocatePool";
    case PoolEntry::AllocateWithTag:
      return "ExAllocatePoolWithTag";
    case PoolEntry::AllocateWithQuotaTag:
      return "ExAllocatePoolWithQuotaTag";
  }
  return "?";
}

namespace {

// The function symbols of one module, from its ELF symbol table. dladdr only
// sees exported symbols, which leaves the static functions of a test binary
// or of the driver nameless; the full table names them.
struct SymbolTable {
  struct Symbol {
    uint64_t start, size;
    std::string name;
  };
  bool position_independent = true;
  std::vector<Symbol> symbols;  // sorted by start

  const Symbol* Find(uint64_t offset) const {
    auto it = std::upper_bound(symbols.begin(), symbols.end(), offset,
                               [](uint64_t o, const Symbol& s) { return o < s.start; });
    if (it == symbols.begin()) return nullptr;
    --it;
    return offset < it->start + std::max<uint64_t>(it->size, 1) ? &*it : nullptr;
  }
};

SymbolTable LoadSymbols(const char* path) {
  SymbolTable table;
  FILE* file = std::fopen(path, "rb");
  if (!file) return table;
  std::vector<char> data;
  char chunk[1 << 16];
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;)
    data.insert(data.end(), chunk, chunk + n);
  std::fclose(file);
  auto in_file = [&](uint64_t offset, uint64_t bytes) {
    return offset <= data.size() && bytes <= data.size() - offset;
  };
  if (!in_file(0, sizeof(Elf64_Ehdr))) return table;
  Elf64_Ehdr eh;
  std::memcpy(&eh, data.data(), sizeof eh);
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_shentsize != sizeof(Elf64_Shdr) ||
      !in_file(eh.e_shoff, uint64_t(eh.e_shnum) * sizeof(Elf64_Shdr))) {
    return table;
  }
  table.position_independent = eh.e_type == ET_DYN;
  std::vector<Elf64_Shdr> sections(eh.e_shnum);
  std::memcpy(sections.data(), data.data() + eh.e_shoff, eh.e_shnum * sizeof(Elf64_Shdr));
  for (const Elf64_Shdr& sh : sections) {
    if (sh.sh_type != SHT_SYMTAB || sh.sh_link >= sections.size()) continue;
    const Elf64_Shdr& strings = sections[sh.sh_link];
    if (!in_file(sh.sh_offset, sh.sh_size) || !in_file(strings.sh_offset, strings.sh_size))
      continue;
    for (uint64_t i = 0; i < sh.sh_size / sizeof(Elf64_Sym); ++i) {
      Elf64_Sym sym;
      std::memcpy(&sym, data.data() + sh.sh_offset + i * sizeof(Elf64_Sym), sizeof sym);
      if (ELF64_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_value == 0 ||
          sym.st_name >= strings.sh_size)
        continue;
      const char* name = data.data() + strings.sh_offset + sym.st_name;
      table.symbols.push_back({sym.st_value, sym.st_size,
                               std::string(name, strnlen(name, strings.sh_size - sym.st_name))});
    }
  }
  std::sort(
      table.symbols.begin(), table.symbols.end(),
      [](const SymbolTable::Symbol& a, const SymbolTable::Symbol& b) { return a.start < b.start; });
  return table;
}

std::string Demangle(const char* name) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string s = status == 0 && demangled ? demangled : name;
  std::free(demangled);
  return s;
}

}  // namespace

std::string DescribeCallSite(const void* call_site) {
  if (!call_site) return "(unknown)";
  Dl_info info{};
  if (!dladdr(call_site, &info) || !info.dli_fname) return Format("%p", call_site);
  const char* module = std::strrchr(info.dli_fname, '/');
  module = module ? module + 1 : info.dli_fname;
  uintptr_t address = uintptr_t(call_site);
  if (info.dli_sname && info.dli_saddr) {
    return Format("%s+0x%zx (%s)", Demangle(info.dli_sname).c_str(),
                  size_t(address - uintptr_t(info.dli_saddr)), module);
  }
  // Symbol tables only ever grow by modules; they are read once each, and
  // only when a report is printed.
  static std::map<std::string, SymbolTable> tables;
  std::string path = info.dli_fname;
  if (path.empty() || path.find('/') == std::string::npos) path = "/proc/self/exe";
  auto it = tables.find(path);
  if (it == tables.end()) it = tables.emplace(path, LoadSymbols(path.c_str())).first;
  uint64_t offset = address - uintptr_t(info.dli_fbase);
  uint64_t lookup = it->second.position_independent ? offset : address;
  if (const SymbolTable::Symbol* sym = it->second.Find(lookup)) {
    return Format("%s+0x%zx (%s)", Demangle(sym->name.c_str()).c_str(), size_t(lookup - sym->start),
                  module);
  }
  // Module and offset, which addr2line -e <module> resolves.
  return Format("%s+0x%zx", module, size_t(offset));
}

void OnProtectedAccess(Pool* pool, void* freed, uintptr_t address, bool write);

// --- system buffers
//
// A released system buffer is mapped PROT_NONE. A fault on it lands in the
// handler below, which unprotects the pages (so the access goes on and reads
// the freed pattern), reports the finding and returns; the run continues
// deterministically, and the same finding comes up in the plain and the
// sanitizer build (whose shadow of these pages stays clear, so the access
// reaches the page protection). Any other fault goes to the handler that
// was there before.

namespace {

struct ProtectedRange {
  uintptr_t end;
  Pool* pool;
  void* freed;  // Pool::Freed, in the pool's quarantine (a deque: it stays put)
};

// Every inaccessible range of every pool, by start; the fault handler reads
// it. Never destroyed: a fault may come during the process's exit.
std::map<uintptr_t, ProtectedRange>& ProtectedRanges() {
  static auto* ranges = new std::map<uintptr_t, ProtectedRange>;
  return *ranges;
}

struct sigaction g_previous_segv;

size_t PageBytes() {
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

size_t MappingBytes(size_t size_bytes) {
  size_t page = PageBytes();
  return std::max<size_t>(1, (size_bytes + kGuardBytes + page - 1) / page) * page;
}

void OnSegv(int signal, siginfo_t* info, void* context) {
  auto address = reinterpret_cast<uintptr_t>(info->si_addr);
  auto& ranges = ProtectedRanges();
  auto it = ranges.upper_bound(address);
  if (it != ranges.begin()) {
    --it;
    if (address < it->second.end) {
      bool write = false;
#if defined(__x86_64__)
      // The page-fault error code: bit 1 is set for a write.
      write = (static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_ERR] & 2) != 0;
#endif
      ProtectedRange range = it->second;
      OnProtectedAccess(range.pool, range.freed, address, write);
      return;
    }
  }
  // Not ours: let the previous handler (or the default action) take the
  // fault when the instruction runs again.
  sigaction(signal, &g_previous_segv, nullptr);
}

void InstallSegvHandler() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  struct sigaction action {};
  action.sa_sigaction = OnSegv;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  sigaction(SIGSEGV, &action, &g_previous_segv);
}

}  // namespace

void OnProtectedAccess(Pool* pool, void* freed_record, uintptr_t address, bool write) {
  auto* freed = static_cast<Pool::Freed*>(freed_record);
  auto base = reinterpret_cast<uintptr_t>(freed->base);
  ::mprotect(freed->base, freed->host_bytes, PROT_READ | PROT_WRITE);
  ProtectedRanges().erase(base);
  freed->reported = true;
  (void)pool;
  Report("io.system-buffer-after-completion",
         Format("%s of byte %zu of the system buffer of %s (%zu bytes) after the request "
                "completed",
                write ? "write" : "read", size_t(address - base), freed->owner.c_str(),
                freed->block.size_bytes));
}

void* Pool::AllocateSystemBuffer(size_t size_bytes) {
  InstallSegvHandler();
  size_t bytes = MappingBytes(size_bytes);
  void* p = nullptr;
  // A mapping of the same size that left the quarantine is taken again: a
  // new one for every request would cost a map, an unmap and a page fault
  // per page, more than the rest of a small request's way together.
  for (size_t i = spare_mappings_.size(); i-- > 0;) {
    if (spare_mappings_[i].bytes != bytes) continue;
    p = spare_mappings_[i].base;
    spare_mappings_[i] = spare_mappings_.back();
    spare_mappings_.pop_back();
    ::mprotect(p, bytes, PROT_READ | PROT_WRITE);
    POOL_UNPOISON(p, bytes);
    std::memset(p, 0, size_bytes);
    break;
  }
  if (!p) {
    p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
      std::fprintf(stderr, "cannot map a %zu-byte system buffer\n", bytes);
      std::abort();
    }
    // Fresh pages may still carry the shadow of memory unmapped before.
    POOL_UNPOISON(p, bytes);
  }
  std::memset(static_cast<uint8_t*>(p) + size_bytes, kGuardFill, bytes - size_bytes);
  system_buffers_.emplace(uintptr_t(p), size_bytes);
  return p;
}

void Pool::ReleaseSystemBuffer(void* buffer, const std::string& owner) {
  auto it = system_buffers_.find(uintptr_t(buffer));
  if (it == system_buffers_.end()) return;
  Freed freed;
  freed.block.address = buffer;
  freed.block.size_bytes = it->second;
  freed.base = buffer;
  freed.host_bytes = MappingBytes(it->second);
  freed.system_buffer = true;
  freed.owner = owner;
  system_buffers_.erase(it);

  auto* bytes = static_cast<uint8_t*>(buffer);
  const size_t guard = freed.host_bytes - freed.block.size_bytes;
  size_t i = FirstNot(bytes + freed.block.size_bytes, guard, kGuardFill);
  if (i < guard) {
    Report("io.system-buffer-overrun",
           Format("byte %zu past the end of the system buffer of %s (%zu bytes) was "
                  "overwritten (0x%02x)",
                  i, owner.c_str(), freed.block.size_bytes, bytes[freed.block.size_bytes + i]));
  }
  std::memset(bytes, kFreedFill, freed.host_bytes);
  Quarantine(std::move(freed));
}

Pool::Pool() = default;

Pool::~Pool() {
  for (auto& [address, live] : live_) {
    POOL_UNPOISON(live.base, HostSize(live.block.size_bytes, kCacheLine));
    std::free(live.base);
  }
  for (auto& [address, size] : system_buffers_) ::munmap(reinterpret_cast<void*>(address), MappingBytes(size));
  while (!quarantine_.empty()) {
    Release(quarantine_.front());
    quarantine_.pop_front();
  }
  for (const SpareMapping& m : spare_mappings_) ::munmap(m.base, m.bytes);
}

PoolTagStats& Pool::TagStats(ULONG tag) {
  PoolTagStats& s = tags_[tag];
  s.tag = tag;
  return s;
}

void* Pool::Allocate(PoolEntry entry, POOL_TYPE requested, size_t size_bytes, ULONG tag,
                     const void* call_site) {
  ++stats_.allocation_calls;
  ULONG flags = ULONG(requested) & kQuotaFlags;
  POOL_TYPE type = POOL_TYPE(ULONG(requested) & ~kQuotaFlags);
  if (!IsKnownType(type)) {
    Report("pool.bad-type",
           Format("%s with pool type %u (tag '%s') from %s", PoolEntryName(entry),
                  unsigned(requested), TagName(tag).c_str(), DescribeCallSite(call_site).c_str()));
    return nullptr;
  }
  CheckIrql(PoolEntryName(entry), type, call_site);

  bool fail = !IsMustSucceed(type) &&
              CurrentFaults().ShouldFailAllocation(entry, type, size_bytes, tag, call_site);
  const bool charged = entry == PoolEntry::AllocateWithQuotaTag;
  if (charged && size_bytes > quota_limit_bytes_ - std::min(quota_charged_bytes_, quota_limit_bytes_))
    fail = true;  // the quota is spent
  void* base = nullptr;
  size_t alignment = IsCacheAligned(type) ? kCacheLine : kPoolAlignment;
  if (!fail && size_bytes < (size_t(1) << 40)) {
    // Always a multiple of the cache line, so the host size of a block can
    // be recomputed from its size alone.
    base = std::aligned_alloc(alignment, HostSize(size_bytes, kCacheLine));
  }
  if (!base) {
    ++stats_.failures;
    ++TagStats(tag).failures;
    if (entry == PoolEntry::AllocateWithQuotaTag && !(flags & POOL_QUOTA_FAIL_INSTEAD_OF_RAISE)) {
      // The kernel would raise an exception here; a host build cannot, so
      // the caller gets NULL and the run gets a finding.
      Report("pool.quota-raise", Format("ExAllocatePoolWithQuotaTag(%s, %zu, '%s') failed without "
                                        "POOL_QUOTA_FAIL_INSTEAD_OF_RAISE, from %s",
                                        PoolTypeName(type), size_bytes, TagName(tag).c_str(),
                                        DescribeCallSite(call_site).c_str()));
    } else if (flags & POOL_RAISE_IF_ALLOCATION_FAILURE) {
      Report("pool.raise-on-failure",
             Format("%s(%s, %zu, '%s') failed with POOL_RAISE_IF_ALLOCATION_FAILURE, from %s",
                    PoolEntryName(entry), PoolTypeName(type), size_bytes, TagName(tag).c_str(),
                    DescribeCallSite(call_site).c_str()));
    }
    return nullptr;
  }

  size_t host_size = HostSize(size_bytes, kCacheLine);
  auto* bytes = static_cast<uint8_t*>(base);
  std::memset(bytes, kFreshFill, size_bytes);
  std::memset(bytes + size_bytes, kGuardFill, host_size - size_bytes);
  POOL_POISON(bytes + size_bytes, host_size - size_bytes);

  Live live;
  live.base = base;
  live.block = PoolBlock{base, size_bytes, tag, type, entry, call_site, next_serial_++};
  live_.emplace(uintptr_t(base), live);
  SIM_RACE(Fresh(base, size_bytes));

  if (charged) quota_charged_bytes_ += size_bytes;
  ++stats_.allocations;
  ++stats_.live_blocks;
  stats_.live_bytes += size_bytes;
  stats_.peak_live_bytes = std::max(stats_.peak_live_bytes, stats_.live_bytes);
  PoolTagStats& ts = TagStats(tag);
  ++ts.allocations;
  ++ts.live_blocks;
  ts.live_bytes += size_bytes;
  if (trace_blocks_)
    Trace("pool", "alloc #%llu '%s' %zu bytes %s", (unsigned long long)live.block.serial,
                         TagName(tag).c_str(), size_bytes, PoolTypeName(type));
  return base;
}

void Pool::ReportBadFree(void* address, ULONG tag, const void* call_site) {
  std::string where = DescribeCallSite(call_site);
  if (!address) {
    Report("pool.free-unknown", Format("free of NULL from %s", where.c_str()));
    return;
  }
  auto q = quarantined_at_.find(uintptr_t(address));
  if (q != quarantined_at_.end() && q->second->system_buffer) {
    Report("pool.free-unknown", Format("free of the system buffer of %s, which the I/O manager "
                                       "owns, from %s",
                                       q->second->owner.c_str(), where.c_str()));
    return;
  }
  if (q != quarantined_at_.end()) {
    Report("pool.double-free", Format("second free of %s at %s; first freed at %s",
                                      DescribeBlock(q->second->block).c_str(), where.c_str(),
                                      DescribeCallSite(q->second->free_site).c_str()));
    return;
  }
  if (const PoolBlock* inside = FindBlock(address)) {
    Report("pool.free-unknown", Format("free of a pointer %zu bytes into %s, from %s",
                                       size_t((char*)address - (char*)inside->address),
                                       DescribeBlock(*inside).c_str(), where.c_str()));
    return;
  }
  Report("pool.free-unknown",
         Format("free of a pointer that is not a pool block (tag '%s'), from %s",
                TagName(tag).c_str(), where.c_str()));
}

void Pool::Free(void* address, ULONG tag, bool check_tag, const void* call_site) {
  auto it = live_.find(uintptr_t(address));
  if (!address || it == live_.end()) {
    ReportBadFree(address, tag, call_site);
    return;
  }
  // The race detector may hold the free here and let others run; the block
  // is looked up again afterwards.
  SIM_RACE(Touch(address, it->second.block.size_bytes, race::Kind::Free, call_site));
  it = live_.find(uintptr_t(address));
  if (it == live_.end()) {
    ReportBadFree(address, tag, call_site);
    return;
  }
  Freed freed;
  freed.block = it->second.block;
  freed.base = it->second.base;
  freed.host_bytes = HostSize(freed.block.size_bytes, kCacheLine);
  freed.free_site = call_site;
  live_.erase(it);
  const PoolBlock& b = freed.block;

  if (check_tag && tag != b.tag) {
    Report("pool.wrong-tag",
           Format("ExFreePoolWithTag with tag '%s' of %s, from %s", TagName(tag).c_str(),
                  DescribeBlock(b).c_str(), DescribeCallSite(call_site).c_str()));
  }
  CheckIrql("free", b.type, call_site);

  size_t host_size = HostSize(b.size_bytes, kCacheLine);
  auto* bytes = static_cast<uint8_t*>(freed.base);
  POOL_UNPOISON(bytes + b.size_bytes, host_size - b.size_bytes);
  size_t overwritten = FirstNot(bytes + b.size_bytes, host_size - b.size_bytes, kGuardFill);
  if (overwritten < host_size - b.size_bytes) {
    Report("pool.guard-overwritten",
           Format("byte %zu past the end of %s was overwritten (0x%02x), found at free from %s",
                  overwritten, DescribeBlock(b).c_str(), bytes[b.size_bytes + overwritten],
                  DescribeCallSite(call_site).c_str()));
  }

  // Kernel objects (queued DPCs, armed timers, awaited events) inside the
  // block would be left dangling in the scheduler's lists.
  CheckFreedRange(freed.base, b.size_bytes);

  if (b.entry == PoolEntry::AllocateWithQuotaTag) quota_charged_bytes_ -= b.size_bytes;
  --stats_.live_blocks;
  stats_.live_bytes -= b.size_bytes;
  ++stats_.frees;
  PoolTagStats& ts = TagStats(b.tag);
  --ts.live_blocks;
  ts.live_bytes -= b.size_bytes;
  ++ts.frees;
  if (trace_blocks_)
    Trace("pool", "free #%llu '%s' %zu bytes", (unsigned long long)b.serial,
                         TagName(b.tag).c_str(), b.size_bytes);

  std::memset(bytes, kFreedFill, host_size);
  Quarantine(freed);
}

void Pool::Quarantine(Freed freed) {
  size_t host_size = freed.host_bytes;
  quarantine_.push_back(std::move(freed));
  Freed& kept = quarantine_.back();
  if (kept.system_buffer) {
    ::mprotect(kept.base, host_size, PROT_NONE);
    ProtectedRanges()[uintptr_t(kept.base)] = {uintptr_t(kept.base) + host_size, this, &kept};
  } else {
    POOL_POISON(kept.base, host_size);
  }
  quarantined_at_[uintptr_t(kept.base)] = &kept;
  quarantine_bytes_ += host_size;
  while (!quarantine_.empty() && quarantine_bytes_ > quarantine_budget_bytes_) {
    Freed& oldest = quarantine_.front();
    CheckFreedPattern(oldest);
    Release(oldest);
    quarantine_.pop_front();
  }
}

void Pool::CheckFreedPattern(Freed& freed) {
  // A system buffer is inaccessible until its first use, which is reported.
  if (freed.reported || freed.system_buffer) return;
  size_t host_size = freed.host_bytes;
  auto* bytes = static_cast<uint8_t*>(freed.base);
  POOL_UNPOISON(bytes, host_size);
  size_t i = FirstNot(bytes, host_size, kFreedFill);
  if (i < host_size) {
    Report("pool.write-after-free",
           Format("byte %zu of freed %s was written after it was freed at %s", i,
                  DescribeBlock(freed.block).c_str(), DescribeCallSite(freed.free_site).c_str()));
    freed.reported = true;
  }
  POOL_POISON(bytes, host_size);
}

void Pool::Release(Freed& freed) {
  size_t host_size = freed.host_bytes;
  quarantined_at_.erase(uintptr_t(freed.base));
  quarantine_bytes_ -= host_size;
  if (freed.system_buffer) {
    ProtectedRanges().erase(uintptr_t(freed.base));
    // Still inaccessible until it is handed out again (AllocateSystemBuffer).
    if (spare_mappings_.size() < kSpareMappings) spare_mappings_.push_back({freed.base, host_size});
    else
      ::munmap(freed.base, host_size);
  } else {
    POOL_UNPOISON(freed.base, host_size);
    std::free(freed.base);
  }
  freed.base = nullptr;
}

bool Pool::InFreedBlock(const void* address, std::string* description) const {
  auto it = quarantined_at_.upper_bound(uintptr_t(address));
  if (it == quarantined_at_.begin()) return false;
  --it;
  const Freed& f = *it->second;
  if (uintptr_t(address) >= it->first + f.host_bytes) return false;
  if (description) {
    *description = f.system_buffer ? "the system buffer of " + f.owner
                                   : Format("freed %s, freed at %s", DescribeBlock(f.block).c_str(),
                                            DescribeCallSite(f.free_site).c_str());
  }
  return true;
}

bool InFreedMemory(const void* object, std::string* description) {
  World* w = World::Current();
  return w && w->Get<Pool>().InFreedBlock(object, description);
}

void Pool::CheckQuarantine() {
  for (Freed& f : quarantine_) CheckFreedPattern(f);
}

void Pool::set_quarantine_budget_bytes(size_t bytes) {
  quarantine_budget_bytes_ = bytes;
  while (!quarantine_.empty() && quarantine_bytes_ > quarantine_budget_bytes_) {
    CheckFreedPattern(quarantine_.front());
    Release(quarantine_.front());
    quarantine_.pop_front();
  }
}

void Pool::AtEndOfRun() { CheckQuarantine(); }

const PoolBlock* Pool::FindBlock(const void* address) const {
  auto it = live_.upper_bound(uintptr_t(address));
  if (it == live_.begin()) return nullptr;
  --it;
  const PoolBlock& b = it->second.block;
  uintptr_t start = uintptr_t(b.address);
  uintptr_t a = uintptr_t(address);
  if (a == start || a < start + b.size_bytes) return &b;
  return nullptr;
}

std::vector<PoolBlock> Pool::LiveBlocks(ULONG only_tag) const {
  std::vector<PoolBlock> blocks;
  for (const auto& [address, live] : live_) {
    if (only_tag == 0 || live.block.tag == only_tag) blocks.push_back(live.block);
  }
  std::sort(blocks.begin(), blocks.end(),
            [](const PoolBlock& a, const PoolBlock& b) { return a.serial < b.serial; });
  return blocks;
}

std::string Pool::DescribeLiveBlocks(ULONG only_tag) const {
  std::vector<PoolBlock> blocks = LiveBlocks(only_tag);
  if (blocks.empty()) return {};
  // Group the blocks that one call site made alike, so a leak in a loop
  // reads as one line; groups appear in the order of their first block.
  struct Group {
    const PoolBlock* first;
    size_t count = 0;
  };
  std::vector<Group> groups;
  std::map<std::tuple<ULONG, const void*, size_t, int>, size_t> index;
  size_t bytes = 0;
  for (const PoolBlock& b : blocks) {
    bytes += b.size_bytes;
    auto key = std::make_tuple(b.tag, b.call_site, b.size_bytes, int(b.type));
    auto [it, inserted] = index.emplace(key, groups.size());
    if (inserted) groups.push_back(Group{&b});
    ++groups[it->second].count;
  }
  std::string s = Format("%zu block%s, %zu bytes still allocated", blocks.size(),
                         blocks.size() == 1 ? "" : "s", bytes);
  if (only_tag) s += Format(" under tag '%s'", TagName(only_tag).c_str());
  s += ":";
  for (const Group& g : groups) {
    const PoolBlock& b = *g.first;
    s += Format("\n  '%s' %zu bytes %s x%zu from %s at %s (first: #%llu)", TagName(b.tag).c_str(),
                b.size_bytes, PoolTypeName(b.type), g.count, PoolEntryName(b.entry),
                DescribeCallSite(b.call_site).c_str(), (unsigned long long)b.serial);
  }
  return s;
}

bool Pool::ExpectEmpty() {
  std::string leaks = DescribeLiveBlocks(0);
  if (leaks.empty()) return true;
  Report("pool.leak", leaks);
  return false;
}

bool Pool::ExpectNoBlocksWithTag(ULONG tag) {
  std::string leaks = DescribeLiveBlocks(tag);
  if (leaks.empty()) return true;
  Report("pool.leak", leaks);
  return false;
}

PoolStats Pool::Stats() const {
  PoolStats s = stats_;
  for (const auto& [tag, ts] : tags_) s.by_tag.push_back(ts);
  return s;
}

PoolTagStats Pool::StatsForTag(ULONG tag) const {
  auto it = tags_.find(tag);
  if (it != tags_.end()) return it->second;
  PoolTagStats s;
  s.tag = tag;
  return s;
}

Pool& CurrentPool() {
  World* world = World::Current();
  if (!world) {
    std::fprintf(stderr, "pool used outside a simulated world\n");
    std::abort();
  }
  return world->Get<Pool>();
}

}  // namespace sim

// ---- The kernel entry points ----
// Each takes its own return address, which is the driver's call site.

extern "C" {

__attribute__((noinline)) PVOID NTAPI ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes) {
  // The untagged form carries the kernel's default tag "None".
  return sim::CurrentPool().Allocate(sim::PoolEntry::Allocate, PoolType, NumberOfBytes,
                                     sim::MakeTag("None"), __builtin_return_address(0));
}

__attribute__((noinline)) PVOID NTAPI ExAllocatePoolWithTag(POOL_TYPE PoolType,
                                                            SIZE_T NumberOfBytes, ULONG Tag) {
  return sim::CurrentPool().Allocate(sim::PoolEntry::AllocateWithTag, PoolType, NumberOfBytes, Tag,
                                     __builtin_return_address(0));
}

__attribute__((noinline)) PVOID NTAPI ExAllocatePoolWithQuotaTag(POOL_TYPE PoolType,
                                                                 SIZE_T NumberOfBytes, ULONG Tag) {
  return sim::CurrentPool().Allocate(sim::PoolEntry::AllocateWithQuotaTag, PoolType, NumberOfBytes,
                                     Tag, __builtin_return_address(0));
}

__attribute__((noinline)) VOID NTAPI ExFreePool(PVOID P) {
  sim::CurrentPool().Free(P, 0, false, __builtin_return_address(0));
}

__attribute__((noinline)) VOID NTAPI ExFreePoolWithTag(PVOID P, ULONG Tag) {
  sim::CurrentPool().Free(P, Tag, Tag != 0, __builtin_return_address(0));
}

}  // extern "C"
