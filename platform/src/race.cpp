// The race detector of the race build: watchpoints on driver memory and the
// happens-before order of the kernel's synchronisation, on the seeded
// scheduler, so that every report replays from its seed.
//
// Accesses. The driver sources are compiled with the compiler's thread
// sanitizer instrumentation (tsan_abi.cpp receives its calls); kernel
// routines report what they touch on the driver's behalf (race.h). Every
// access counts down a gap drawn from the world's race stream, geometric with
// the run's race_point_probability; the access that reaches zero is an
// interleaving point: the detector arms a watchpoint on its bytes, then holds
// the fiber there (World::Impl::Hold) while others run. A watchpoint stays
// armed after the fiber moves on, for kWatchSteps scheduling steps or until
// its slot is taken by a newer one.
//
// Order. What matters is whether a watched access happens before a later
// access by another fiber. Each fiber and each synchronisation object carries
// one 64-bit word, a bit per watchpoint slot: bit w set means "watchpoint w's
// access happens before this point". Arming slot w clears bit w everywhere
// and sets it on the watching fiber; a release ORs the fiber's word into the
// object's, an acquire ORs the object's into the fiber's; a new fiber starts
// with its creator's word. That is a vector clock cut down to the one
// question asked, and it costs the same whatever the number of fibers. The
// edges: spin locks, fast mutexes, events and every dispatcher wait, timers,
// DPC queueing and running, interlocked operations and the driver's atomics,
// IRP submission and completion, thread creation and exit, work items.
//
// A report. An access by another fiber that overlaps a live watchpoint, with
// at least one side writing (a free counts as a write), not both atomic, and
// without the watchpoint's bit, is the verifier finding "race.data": both
// sides with their source lines and callers, the memory they share, the
// seed. Each pair of source locations is reported once per world; the
// watchpoint is disarmed afterwards. Accesses inside DRIVER_BENIGN_RACE are
// neither watched nor checked.
#if defined(COMSIM_RACE)

#include "race.h"

#include <cxxabi.h>
#include <elfutils/libdwfl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "io_internal.h"
#include "sim/pool.h"
#include "sim/sched.h"

#ifndef COMSIM_SOURCE_DIR
#define COMSIM_SOURCE_DIR ""
#endif

namespace sim::race {

Detector* g_detector = nullptr;

namespace {

constexpr uint32_t kRaceRandomStream = 0x52414345;  // "RACE"
constexpr int kSlots = 64;
constexpr uint64_t kWatchSteps = 4000;  // scheduling steps a watchpoint stays armed
constexpr int kHoldSwitchesMax = 6;     // turns a held access gives to other fibers
constexpr int kFramesKept = 6;

bool IsWrite(Kind k) { return k == Kind::Write || k == Kind::AtomicWrite || k == Kind::Free; }
bool IsAtomic(Kind k) { return k == Kind::AtomicRead || k == Kind::AtomicWrite; }

const char* KindName(Kind k) {
  switch (k) {
    case Kind::Read: return "read";
    case Kind::Write: return "write";
    case Kind::AtomicRead: return "atomic read";
    case Kind::AtomicWrite: return "atomic write";
    case Kind::Free: return "free";
  }
  return "access";
}

// Source line of a code address: "usb/urb.cpp:71 in AsyncUrbCompletion".
// The debug information of the process is read once, on the first report.
std::string DescribeCode(const void* pc) {
  static Dwfl* dwfl = [] {
    static const Dwfl_Callbacks callbacks = {
        dwfl_linux_proc_find_elf, dwfl_standard_find_debuginfo, nullptr, nullptr};
    Dwfl* d = dwfl_begin(&callbacks);
    if (d) {
      dwfl_linux_proc_report(d, getpid());
      dwfl_report_end(d, nullptr, nullptr);
    }
    return d;
  }();
  // A return address points past its call; the call's line is one byte back.
  Dwarf_Addr a = reinterpret_cast<Dwarf_Addr>(pc) - 1;
  Dwfl_Module* m = dwfl ? dwfl_addrmodule(dwfl, a) : nullptr;
  if (!m) return DescribeCallSite(pc);
  const char* function = dwfl_module_addrname(m, a);
  std::string out;
  int line = 0;
  if (Dwfl_Line* l = dwfl_module_getsrc(m, a)) {
    if (const char* file = dwfl_lineinfo(l, nullptr, &line, nullptr, nullptr, nullptr)) {
      std::string f = file;
      const std::string root = std::string(COMSIM_SOURCE_DIR) + "/";
      if (root.size() > 1 && f.compare(0, root.size(), root) == 0) f.erase(0, root.size());
      out = Format("%s:%d", f.c_str(), line);
    }
  }
  if (function) {
    // The routine's name alone: driver routines are not overloaded.
    int status = 0;
    char* demangled = abi::__cxa_demangle(function, nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : function;
    std::free(demangled);
    if (size_t paren = name.find('('); paren != std::string::npos && paren > 0) name.resize(paren);
    out += (out.empty() ? "" : " in ") + name;
  }
  return out.empty() ? DescribeCallSite(pc) : out;
}

// The routine an access was made in, as DescribeCode names it.
std::string RoutineOf(const std::string& where) {
  size_t in = where.rfind(" in ");
  return in == std::string::npos ? where : where.substr(in + 4);
}

// Known races not yet fixed or annotated, from the file SIM_RACE_SUPPRESS
// names: one pair of routine names a line ("# comments" and blank lines
// aside), either order. A report between two such routines is traced as
// "race.suppressed" instead of becoming a finding.
const std::set<std::pair<std::string, std::string>>& Suppressions() {
  static const std::set<std::pair<std::string, std::string>> pairs = [] {
    std::set<std::pair<std::string, std::string>> out;
    const char* path = std::getenv("SIM_RACE_SUPPRESS");
    if (!path || !*path) return out;
    FILE* f = std::fopen(path, "r");
    if (!f) {
      std::fprintf(stderr, "SIM_RACE_SUPPRESS=%s: cannot be read\n", path);
      std::exit(2);
    }
    char line[512];
    while (std::fgets(line, sizeof line, f)) {
      char a[200], b[200];
      if (line[0] == '#' || std::sscanf(line, "%199s %199s", a, b) != 2) continue;
      out.insert({std::min<std::string>(a, b), std::max<std::string>(a, b)});
    }
    std::fclose(f);
    return out;
  }();
  return pairs;
}

bool IsDriverCode(const std::string& where) {
  return where.compare(0, 9, "platform/") != 0 && where.compare(0, 7, "usbsim/") != 0 &&
         where.compare(0, 6, "tests/") != 0 && where.find(".cpp:") != std::string::npos;
}

struct Side {
  Kind kind = Kind::Read;
  uint32_t bytes = 0;
  std::string fiber;
  const void* pc = nullptr;
  const char* what = nullptr;            // the memory, when the kernel names it
  const void* frames[kFramesKept] = {};  // callers, innermost first
  int frame_count = 0;
};

// A kernel routine acting for the driver (pc null) is named by its caller.
std::string RoutineOf(const Side& s) {
  if (s.pc) return RoutineOf(DescribeCode(s.pc));
  return s.frame_count ? RoutineOf(DescribeCode(s.frames[0])) : std::string();
}

void Capture(Side& s, const Fiber* f, Kind kind, size_t bytes, const void* pc, const char* what) {
  s.what = what;
  s.kind = kind;
  s.bytes = static_cast<uint32_t>(bytes);
  s.fiber = f->name;
  s.pc = pc;
  s.frame_count = 0;
  uint32_t depth = std::min(f->race_depth, Fiber::kRaceFrames);
  // The innermost frame is the function the access is in; its entry
  // recorded where it was called from.
  for (uint32_t i = depth; i > 0 && s.frame_count < kFramesKept; --i)
    s.frames[s.frame_count++] = f->race_frames[i - 1];
}

// The access and the driver routines it was made in; the first caller
// outside the driver (the kernel routine or test that called in) ends it.
std::string DescribeSide(const Side& s) {
  std::string at = s.pc ? DescribeCode(s.pc) : std::string("the kernel, for its caller");
  std::string out = Format("%s of %u byte%s by %s at %s", KindName(s.kind), s.bytes,
                           s.bytes == 1 ? "" : "s", s.fiber.c_str(), at.c_str());
  for (int i = 0; i < s.frame_count; ++i) {
    std::string caller = DescribeCode(s.frames[i]);
    out += "\n      called from " + caller;
    if (!IsDriverCode(caller)) break;
  }
  return out;
}

// Where shared bytes live, in terms that do not change from run to run.
std::string DescribeMemory(uintptr_t lo, uintptr_t hi, const char* what) {
  const void* a = reinterpret_cast<const void*>(lo);
  if (World::Current()) {
    if (const PoolBlock* b = CurrentPool().FindBlock(a)) {
      return Format("bytes 0x%zx-0x%zx of pool block #%llu (%s, %zu bytes, from %s)",
                    size_t(lo - uintptr_t(b->address)), size_t(hi - uintptr_t(b->address)),
                    static_cast<unsigned long long>(b->serial), TagName(b->tag).c_str(),
                    b->size_bytes, DescribeCallSite(b->call_site).c_str());
    }
    std::string device = io::DescribeDeviceMemory(a);
    if (!device.empty()) return device + Format(" (%zu bytes)", size_t(hi - lo));
    if (World::Impl* w = CurrentImpl()) {
      for (auto& [id, f] : w->fibers) {
        uintptr_t bottom = uintptr_t(f->stack_bottom);
        if (lo >= bottom && lo < bottom + f->stack_size)
          return Format("%zu bytes on the stack of %s", size_t(hi - lo), f->name.c_str());
      }
    }
  }
  if (what) return Format("%zu bytes of %s", size_t(hi - lo), what);
  return Format("%zu bytes of static or host memory", size_t(hi - lo));
}

}  // namespace

class Detector : public Component {
 public:
  Detector() {
    World* w = World::Current();
    impl_ = &w->impl();
    probability_ = w->options().race_point_probability;
    NewGap();
  }
  ~Detector() override {
    if (g_detector == this) g_detector = nullptr;
  }

  // --- order

  void Release(const void* object) {
    Fiber* f = impl_->current;
    if (f && f->race_before) sync_[object] |= f->race_before;
  }
  void Acquire(const void* object) {
    Fiber* f = impl_->current;
    if (!f || sync_.empty()) return;
    auto it = sync_.find(object);
    if (it != sync_.end()) f->race_before |= it->second;
  }
  void Forget(const void* object) { sync_.erase(object); }
  void DpcStarts(Fiber* f, const void* dpc) {
    f->race_id = ++next_id_;
    f->race_before = 0;
    auto it = sync_.find(dpc);
    if (it != sync_.end()) f->race_before = it->second;
  }

  // Ordering carried from one object to another outside any fiber (a timer
  // queueing its DPC on the clock's behalf).
  void Carry(const void* from, const void* to) {
    auto it = sync_.find(from);
    if (it != sync_.end() && it->second) sync_[to] |= it->second;
  }

  void Spawned(Fiber* parent, Fiber* child) {
    // A fiber made outside any fiber (a run's main fiber) comes after every
    // fiber that has ended: an earlier run of the same world is over.
    child->race_before = parent ? parent->race_before : finished_;
    child->race_id = ++next_id_;
    child->race_depth = 0;
    child->race_ignore = 0;
    live_fibers_.insert(child);
    Fresh(child->stack_bottom, child->stack_size);
  }

  void Ended(Fiber* f) {
    Release(&f->thread);
    finished_ |= f->race_before;
    live_fibers_.erase(f);
    Fresh(f->stack_bottom, f->stack_size);
  }

  // --- accesses

  void Access(const void* address, size_t bytes, Kind kind, const void* pc,
              const char* what = nullptr) {
    Fiber* f = impl_->current;
    if (!f || f->race_ignore || bytes == 0) return;
    uintptr_t lo = reinterpret_cast<uintptr_t>(address), hi = lo + bytes;
    if (live_ && lo < hi_ && hi > lo_) {
      if (uint64_t candidates = Candidates(lo, hi)) Check(candidates, f, lo, hi, kind, pc, what);
    }
    if (--countdown_ == 0) {
      NewGap();
      Watch(f, lo, hi, kind, pc, what);
    }
  }

  void Fresh(const void* address, size_t bytes) {
    uintptr_t lo = reinterpret_cast<uintptr_t>(address), hi = lo + bytes;
    if (!live_ || lo >= hi_ || hi <= lo_) return;
    for (int w = 0; w < kSlots; ++w)
      if ((live_ >> w & 1) && slots_[w].lo < hi && slots_[w].hi > lo) Retire(w);
  }

 private:
  struct Slot {
    uintptr_t lo = 0, hi = 0;
    uint32_t fiber_id = 0;
    uint64_t armed_at = 0;
    Side side;
  };

  void NewGap() {
    if (probability_ >= 1.0) {
      countdown_ = 1;
      return;
    }
    double u = double((World::Current()->Random(kRaceRandomStream) >> 11) + 1) * 0x1.0p-53;
    double gap = std::floor(std::log(u) / std::log1p(-probability_)) + 1;
    countdown_ = gap > 1e15 ? uint64_t(1e15) : uint64_t(gap);
  }

  void Check(uint64_t candidates, Fiber* f, uintptr_t lo, uintptr_t hi, Kind kind, const void* pc,
             const char* what) {
    for (uint64_t left = candidates & live_; left; left &= left - 1) {
      int w = __builtin_ctzll(left);
      Slot& s = slots_[w];
      if (impl_->steps - s.armed_at > kWatchSteps) {
        Retire(w);
        continue;
      }
      if (s.lo >= hi || s.hi <= lo || s.fiber_id == f->race_id) continue;
      if (!IsWrite(kind) && !IsWrite(s.side.kind)) continue;
      if (IsAtomic(kind) && IsAtomic(s.side.kind)) continue;
      if (f->race_before >> w & 1) continue;  // ordered after the watched access
      Report(w, f, lo, hi, kind, pc, what);
      Retire(w);
    }
  }

  void Watch(Fiber* f, uintptr_t lo, uintptr_t hi, Kind kind, const void* pc, const char* what) {
    int w = next_slot_;
    next_slot_ = (next_slot_ + 1) % kSlots;
    if (live_ >> w & 1) Retire(w);
    const uint64_t bit = uint64_t{1} << w;
    // Finished fibers take no further step, so only live ones need it.
    for (Fiber* other : live_fibers_) other->race_before &= ~bit;
    finished_ &= ~bit;
    for (auto it = sync_.begin(); it != sync_.end();) {
      it->second &= ~bit;
      it = it->second ? std::next(it) : sync_.erase(it);
    }
    for (uint64_t left = live_; left; left &= left - 1) {
      int old = __builtin_ctzll(left);
      if (impl_->steps - slots_[old].armed_at > kWatchSteps) Retire(old);
    }
    Slot& s = slots_[w];
    s.lo = lo;
    s.hi = hi;
    s.fiber_id = f->race_id;
    s.armed_at = impl_->steps;
    Capture(s.side, f, kind, hi - lo, pc, what);
    Mark(w, true);
    live_ |= bit;
    f->race_before |= bit;
    Bounds();
    // Hold the access: the bytes stay as they are while others run.
    int turns = 1 + int(World::Current()->Random(kRaceRandomStream) % kHoldSwitchesMax);
    impl_->Hold(f, turns);
  }

  void Retire(int w) {
    live_ &= ~(uint64_t{1} << w);
    Mark(w, false);
    Bounds();
  }

  // For each bucket of 8-byte granules, the slots watching a granule of it,
  // so that an access looks only at the watchpoints that may share its
  // bytes: most accesses share none, and a loop over every live slot is what
  // the race build would otherwise spend its time in.
  static constexpr size_t kBuckets = 4096;
  static constexpr uintptr_t kHugeGranules = kBuckets;
  static size_t Bucket(uintptr_t granule) { return (granule ^ (granule >> 12)) & (kBuckets - 1); }

  void Mark(int w, bool on) {
    const Slot& s = slots_[w];
    const uint64_t bit = uint64_t{1} << w;
    uintptr_t first = s.lo >> 3, last = (s.hi - 1) >> 3;
    if (last - first >= kHugeGranules) {
      // A freed buffer of 32 KiB or more: its range is compared directly.
      huge_ = on ? huge_ | bit : huge_ & ~bit;
      return;
    }
    for (uintptr_t g = first; g <= last; ++g) {
      if (on) filter_[Bucket(g)] |= bit;
      else filter_[Bucket(g)] &= ~bit;
    }
  }

  uint64_t Candidates(uintptr_t lo, uintptr_t hi) const {
    uint64_t out = huge_;
    uintptr_t first = lo >> 3, last = (hi - 1) >> 3;
    if (last - first > 64) return live_;  // a long copy: every slot is asked
    for (uintptr_t g = first; g <= last; ++g) out |= filter_[Bucket(g)];
    return out;
  }

  void Bounds() {
    lo_ = UINTPTR_MAX;
    hi_ = 0;
    for (int w = 0; w < kSlots; ++w) {
      if (!(live_ >> w & 1)) continue;
      lo_ = std::min(lo_, slots_[w].lo);
      hi_ = std::max(hi_, slots_[w].hi);
    }
  }

  void Report(int w, Fiber* f, uintptr_t lo, uintptr_t hi, Kind kind, const void* pc,
              const char* what) {
    const Slot& s = slots_[w];
    if (!reported_.insert({std::min(s.side.pc, pc), std::max(s.side.pc, pc)}).second) return;
    Side now;
    Capture(now, f, kind, hi - lo, pc, what);
    uintptr_t shared_lo = std::max(lo, s.lo), shared_hi = std::min(hi, s.hi);
    std::string detail =
        Format("%s conflicts with an earlier %s on %s, and no synchronisation orders the two\n",
               KindName(kind), KindName(s.side.kind),
               DescribeMemory(shared_lo, shared_hi, what ? what : s.side.what).c_str());
    detail += "  now:     " + DescribeSide(now) + "\n";
    detail += "  earlier: " + DescribeSide(s.side);
    std::string a = RoutineOf(s.side), b = RoutineOf(now);
    if (Suppressions().count({std::min(a, b), std::max(a, b)})) {
      Trace("race.suppressed", a + " / " + b);
      return;
    }
    World::Current()->Report("race.data", detail);
  }

  World::Impl* impl_ = nullptr;
  uint32_t next_id_ = 0;
  double probability_ = 0;
  uint64_t countdown_ = 1;
  Slot slots_[kSlots];
  uint64_t live_ = 0;
  uintptr_t lo_ = UINTPTR_MAX, hi_ = 0;
  uint64_t filter_[kBuckets] = {};
  uint64_t huge_ = 0;  // slots too large for the filter
  int next_slot_ = 0;
  std::unordered_map<const void*, uint64_t> sync_;
  std::unordered_set<Fiber*> live_fibers_;
  uint64_t finished_ = 0;  // what the fibers that have ended were ordered after
  std::set<std::pair<const void*, const void*>> reported_;

  friend void Touch(const void*, size_t, Kind, const void*);
};

void Release(const void* object) { g_detector->Release(object); }
void Acquire(const void* object) { g_detector->Acquire(object); }
void AcquireRelease(const void* object) {
  g_detector->Acquire(object);
  g_detector->Release(object);
}
void Forget(const void* object) { g_detector->Forget(object); }
void Touch(const void* address, size_t bytes, Kind kind, const void* pc, const char* what) {
  g_detector->Access(address, bytes, kind, pc, what);
}
void Fresh(const void* address, size_t bytes) { g_detector->Fresh(address, bytes); }
void Spawned(Fiber* parent, Fiber* child) { g_detector->Spawned(parent, child); }
void Ended(Fiber* f) { g_detector->Ended(f); }
void Carry(const void* from, const void* to) { g_detector->Carry(from, to); }

void AcquireSatisfied(unsigned long count, void* const objects[], bool wait_all, long status) {
  unsigned long i = static_cast<unsigned long>(status - STATUS_WAIT_0);
  if (status < STATUS_WAIT_0 || i >= count) return;
  if (!wait_all) {
    g_detector->Acquire(objects[i]);
    return;
  }
  for (unsigned long k = 0; k < count; ++k) g_detector->Acquire(objects[k]);
}

void DpcStarts(Fiber* dpc_fiber, const void* dpc) { g_detector->DpcStarts(dpc_fiber, dpc); }

void DpcEnds(Fiber* dpc_fiber, const void* dpc, const void* drained_event) {
  (void)dpc_fiber;
  g_detector->Release(dpc);
  g_detector->Release(drained_event);
}

void WorldChanged(World* current) {
  g_detector = nullptr;
  if (!current || !(current->options().race_point_probability > 0)) return;
  g_detector = &current->Get<Detector>();
}

// The hot path of tsan_abi.cpp.
void DriverAccess(const void* address, size_t bytes, Kind kind, const void* pc) {
  g_detector->Access(address, bytes, kind, pc);
}

}  // namespace sim::race

#endif  // COMSIM_RACE
