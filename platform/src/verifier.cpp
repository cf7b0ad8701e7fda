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
  auto& edges = w.lock_order[held.lock];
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
}

bool InRange(const void* p, const char* b, const char* e) {
  auto* c = static_cast<const char*>(p);
  return c >= b && c < e;
}

}  // namespace

void NoteLockOrder(Fiber* f, const void* lock, LockKind kind) {
  World::Impl* w = CurrentImpl();
  if (!w) return;
  for (const HeldLock& h : f->held) AddEdge(*w, f, h, lock, kind);
}

void NoteLockAcquired(Fiber* f, const void* lock, LockKind kind) { f->held.push_back({lock, kind}); }

void NoteLockReleased(Fiber* f, const void* lock) {
  for (size_t i = f->held.size(); i-- > 0;) {
    if (f->held[i].lock == lock) {
      f->held.erase(f->held.begin() + static_cast<std::ptrdiff_t>(i));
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
  w->lock_order.erase(lock);
  for (auto& [from, edges] : w->lock_order)
    edges.erase(std::remove_if(edges.begin(), edges.end(), [&](auto& e) { return e.to == lock; }),
                edges.end());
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

  // Armed timers.
  for (auto it = w->deadlines.begin(); it != w->deadlines.end();) {
    if (it->second.kind == DeadlineKind::Timer && InRange(it->second.target, b, e)) {
      auto* t = static_cast<PKTIMER>(it->second.target);
      Report("lifetime.freed-armed-timer",
             Format("freed memory holds %s, which is still armed", ObjectTag(t, "timer").c_str()));
      t->Header.Inserted = 0;
      it = w->deadlines.erase(it);
    } else {
      ++it;
    }
  }

  for (auto& [id, up] : w->fibers) {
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
        f->held.erase(f->held.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
  }

  // Locks in the freed range leave the lock-order graph.
  std::vector<const void*> gone;
  for (auto& [from, edges] : w->lock_order)
    if (InRange(from, b, e)) gone.push_back(from);
  for (const void* lock : gone) ForgetLock(lock);
  for (auto& [from, edges] : w->lock_order)
    edges.erase(std::remove_if(edges.begin(), edges.end(), [&](auto& ed) { return InRange(ed.to, b, e); }),
                edges.end());

  ForgetObjectNames(begin, bytes);
}

}  // namespace sim
