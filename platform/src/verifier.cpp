// The verifier's bookkeeping of locks and object lifetimes.
//
// Lock order: every time a fiber takes a lock (spin lock or fast mutex)
// while holding others, the graph gets an edge from each held lock to the
// new one. An edge that closes a cycle is reported at once as a potential
// deadlock, even when this run's interleaving did not deadlock. A lock
// re-initialised or freed leaves the graph: its address may next hold an
// unrelated lock.
#include <algorithm>

#include "sim/sched.h"

namespace sim {
namespace {

const char* KindName(LockKind k) { return k == LockKind::SpinLock ? "spinlock" : "fastmutex"; }

// Path from `from` to `to` in the lock-order graph, empty when none.
std::vector<const void*> FindPath(World::Impl& w, const void* from, const void* to) {
  std::vector<const void*> path;
  std::unordered_set<const void*> seen;
  std::function<bool(const void*)> dfs = [&](const void* n) {
    if (!seen.insert(n).second) return false;
    path.push_back(n);
    if (n == to) return true;
    auto it = w.lock_order.find(n);
    if (it != w.lock_order.end())
      for (auto& e : it->second)
        if (dfs(e.to)) return true;
    path.pop_back();
    return false;
  };
  dfs(from);
  return path;
}

std::string EdgeFiber(World::Impl& w, const void* a, const void* b) {
  auto it = w.lock_order.find(a);
  if (it != w.lock_order.end())
    for (auto& e : it->second)
      if (e.to == b) return e.fiber;
  return "?";
}

void AddEdge(World::Impl& w, Fiber* f, const HeldLock& held, const void* lock, LockKind kind) {
  if (held.lock == lock) return;
  auto [entry, created] = w.lock_order.try_emplace(held.lock);
  if (created) w.checked_objects.Add(held.lock);
  auto& edges = entry->second;
  for (auto& e : edges)
    if (e.to == lock) return;
  std::vector<const void*> back = FindPath(w, lock, held.lock);
  if (!back.empty() && w.reported_cycles.insert({held.lock, lock}).second) {
    std::string text = Format("%s takes %s while holding %s, but the opposite order was seen:",
                              f->name.c_str(), ObjectTag(lock, KindName(kind)).c_str(),
                              ObjectTag(held.lock, KindName(held.kind)).c_str());
    for (size_t i = 0; i + 1 < back.size(); ++i) {
      text += Format(" %s then %s (by %s);", ObjectTag(back[i], "lock").c_str(),
                     ObjectTag(back[i + 1], "lock").c_str(), EdgeFiber(w, back[i], back[i + 1]).c_str());
    }
    Report("lockorder.cycle", text);
  }
  edges.push_back({lock, f->name});
  w.checked_objects.Add(lock);
}

constexpr int kLineShift = 6;  // 64-byte lines
// Beyond this many lines a block is walked as before rather than looked up
// line by line (read buffers, at open and close).
constexpr uintptr_t kMostLinesLookedUp = 256;

size_t HomeSlot(uintptr_t line, size_t slots) {
  return size_t((line * 0x9E3779B97F4A7C15ull) >> 40) & (slots - 1);
}

bool InRange(const void* p, const char* b, const char* e) {
  auto* c = static_cast<const char*>(p);
  return c >= b && c < e;
}

}  // namespace

size_t ObjectLines::Find(uintptr_t line) const {
  size_t mask = slots_.size() - 1;
  size_t i = HomeSlot(line, slots_.size());
  while (slots_[i].count != 0 && slots_[i].line != line) i = (i + 1) & mask;
  return i;
}

void ObjectLines::Add(const void* object) {
  uintptr_t line = reinterpret_cast<uintptr_t>(object) >> kLineShift;
  size_t i = Find(line);
  if (slots_[i].count != 0) {
    ++slots_[i].count;
    return;
  }
  if (2 * (used_ + 1) > slots_.size()) {
    // Keep the table at most half full: twice the slots, every line again.
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    used_ = 0;
    for (const Slot& s : old) {
      if (s.count == 0) continue;
      slots_[Find(s.line)] = s;
      ++used_;
    }
    i = Find(line);
  }
  slots_[i] = Slot{line, 1};
  ++used_;
}

void ObjectLines::Remove(const void* object) {
  uintptr_t line = reinterpret_cast<uintptr_t>(object) >> kLineShift;
  size_t i = Find(line);
  if (slots_[i].count == 0 || --slots_[i].count != 0) return;
  --used_;
  // Linear probing without tombstones: the lines after the emptied slot
  // that could not sit at their home slot move back into the gap.
  size_t mask = slots_.size() - 1;
  for (size_t j = (i + 1) & mask; slots_[j].count != 0; j = (j + 1) & mask) {
    size_t home = HomeSlot(slots_[j].line, slots_.size());
    bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
    if (stays) continue;
    slots_[i] = slots_[j];
    slots_[j] = Slot{};
    i = j;
  }
  slots_[i] = Slot{};
}

bool ObjectLines::AnyIn(const void* begin, const void* end) const {
  uintptr_t first = reinterpret_cast<uintptr_t>(begin) >> kLineShift;
  uintptr_t last = (reinterpret_cast<uintptr_t>(end) - 1) >> kLineShift;
  if (last - first >= kMostLinesLookedUp) return true;
  if (used_ == 0) return false;
  for (uintptr_t line = first; line <= last; ++line)
    if (slots_[Find(line)].count != 0) return true;
  return false;
}

void NoteLockOrder(Fiber* f, const void* lock, LockKind kind) {
  World::Impl* w = CurrentImpl();
  if (!w) return;
  for (const HeldLock& h : f->held) AddEdge(*w, f, h, lock, kind);
}

void NoteLockAcquired(Fiber* f, const void* lock, LockKind kind) {
  f->held.push_back({lock, kind});
  if (World::Impl* w = CurrentImpl()) w->checked_objects.Add(lock);
}

void NoteLockReleased(Fiber* f, const void* lock) {
  for (size_t i = f->held.size(); i-- > 0;) {
    if (f->held[i].lock == lock) {
      f->held.erase(f->held.begin() + static_cast<std::ptrdiff_t>(i));
      if (World::Impl* w = CurrentImpl()) w->checked_objects.Remove(lock);
      return;
    }
  }
}

bool HoldsLock(const Fiber* f, const void* lock) {
  for (auto& h : f->held)
    if (h.lock == lock) return true;
  return false;
}

void ForgetLock(const void* lock) {
  World::Impl* w = CurrentImpl();
  if (!w || w->lock_order.empty()) return;
  if (w->lock_order.erase(lock)) w->checked_objects.Remove(lock);
  for (auto& [from, edges] : w->lock_order) {
    edges.erase(std::remove_if(edges.begin(), edges.end(),
                               [&](auto& e) {
                                 if (e.to != lock) return false;
                                 w->checked_objects.Remove(lock);
                                 return true;
                               }),
                edges.end());
  }
}

void CheckFreedRange(const void* begin, size_t bytes) {
  World::Impl* w = CurrentImpl();
  if (!w || bytes == 0) return;
  const char* b = static_cast<const char*>(begin);
  const char* e = b + bytes;

  // Queued DPCs.
  for (LIST_ENTRY* le = w->dpc_queue.Flink; le != &w->dpc_queue;) {
    LIST_ENTRY* next = le->Flink;
    PKDPC dpc = CONTAINING_RECORD(le, KDPC, DpcListEntry);
    if (InRange(dpc, b, e)) {
      Report("lifetime.freed-queued-dpc",
             Format("freed memory holds %s, which is still queued", ObjectTag(dpc, "dpc").c_str()));
      KeRemoveQueueDpc(dpc);
    }
    le = next;
  }

  // The DPC whose routine runs now, freed by anyone but that routine (which
  // may free its own DPC): on a multiprocessor the routine runs on while
  // the memory, and usually its context with it, is gone.
  if (w->dpc_running && InRange(w->dpc_current, b, e) &&
      (!w->current || w->current->kind != FiberKind::Dpc)) {
    Report("lifetime.freed-running-dpc",
           Format("freed memory holds %s, whose routine is running",
                  ObjectTag(w->dpc_current, "dpc").c_str()));
  }

  // The lists below are walked only when an object they hold may lie in
  // the range (see ObjectLines).
  const bool walk = w->checked_objects.AnyIn(b, e);

  // Armed timers.
  for (auto it = w->deadlines.begin(); walk && it != w->deadlines.end();) {
    if (it->second.kind == DeadlineKind::Timer && InRange(it->second.target, b, e)) {
      auto* t = static_cast<PKTIMER>(it->second.target);
      Report("lifetime.freed-armed-timer",
             Format("freed memory holds %s, which is still armed", ObjectTag(t, "timer").c_str()));
      t->Header.Inserted = 0;
      w->checked_objects.Remove(t);
      it = w->deadlines.erase(it);
    } else {
      ++it;
    }
  }

  for (auto& [id, up] : w->fibers) {
    if (!walk) break;
    Fiber* f = up.get();
    if (f->state == FiberState::Done) continue;
    // Objects a fiber waits on. The waiter is detached from the freed
    // object and stays blocked: nothing can signal it any more.
    for (ULONG i = 0; i < f->wait_count; ++i) {
      KWAIT_BLOCK* wb = &f->wait_blocks[i];
      if (InRange(wb->Object, b, e) && wb->WaitListEntry.Flink != &wb->WaitListEntry) {
        Report("lifetime.freed-waited-object",
               Format("freed memory holds %s, on which %s waits", DescribeObject(wb->Object).c_str(),
                      f->name.c_str()));
        wb->WaitListEntry.Blink->Flink = wb->WaitListEntry.Flink;
        wb->WaitListEntry.Flink->Blink = wb->WaitListEntry.Blink;
        wb->WaitListEntry.Flink = wb->WaitListEntry.Blink = &wb->WaitListEntry;
      }
    }
    // Locks a fiber holds.
    for (size_t i = 0; i < f->held.size();) {
      if (InRange(f->held[i].lock, b, e)) {
        Report("lifetime.freed-held-lock",
               Format("freed memory holds %s, which %s holds",
                      ObjectTag(f->held[i].lock, KindName(f->held[i].kind)).c_str(), f->name.c_str()));
        w->checked_objects.Remove(f->held[i].lock);
        f->held.erase(f->held.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
  }

  // Locks in the freed range leave the lock-order graph.
  // Names go with the memory whatever else it held.
  ForgetObjectNames(begin, bytes);
  if (!walk) return;
  std::vector<const void*> gone;
  for (auto& [from, edges] : w->lock_order)
    if (InRange(from, b, e)) gone.push_back(from);
  for (const void* lock : gone) ForgetLock(lock);
  for (auto& [from, edges] : w->lock_order) {
    edges.erase(std::remove_if(edges.begin(), edges.end(),
                               [&](auto& ed) {
                                 if (!InRange(ed.to, b, e)) return false;
                                 w->checked_objects.Remove(ed.to);
                                 return true;
                               }),
                edges.end());
  }
}

}  // namespace sim
