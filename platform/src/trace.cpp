// The event trace: a ring of the most recent kernel events for reports and
// dumps, and a running FNV-1a hash over every event ever recorded (virtual
// time, fiber id, kind and text), so that two runs can be compared by one
// number even after the ring has wrapped.
//
// The hash depends on the seed and the inputs only, so that the plain and
// the sanitizer build of the same run agree: events name objects by number
// and blocks by serial, never by address. The one exception is the detail of
// a finding, which may name host addresses and code offsets for whoever
// reads it; a finding is hashed by its rule.
#include <cstring>
#include <string_view>

#include "sim/sched.h"

namespace sim {
namespace {

constexpr uint64_t kFnvPrime = 0x100000001b3ull;

void HashBytes(uint64_t& h, const void* data, size_t n) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= kFnvPrime;
  }
}

// Fixed-width little-endian encoding so the hash does not depend on the host.
void HashU64(uint64_t& h, uint64_t v) {
  unsigned char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
  HashBytes(h, b, 8);
}

std::string FormatEvent(const TraceEvent& e) {
  // Virtual time as seconds.microseconds (and the 100-ns digit).
  int64_t t = e.time;
  return Format("%6lld.%07lld #%-3u %-14s %s", static_cast<long long>(t / 10000000),
                static_cast<long long>(t % 10000000), e.fiber, e.kind.c_str(), e.text.c_str());
}

}  // namespace

void World::Trace(const char* kind, const std::string& text) { impl_->Record(kind, text, text); }

void World::Impl::Record(const char* kind, const std::string& text, std::string_view hashed) {
  Impl& w = *this;
  uint32_t fiber = w.current ? w.current->id : 0;
  uint64_t& h = w.trace_hash;
  HashU64(h, static_cast<uint64_t>(w.now));
  HashU64(h, fiber);
  size_t kind_len = std::strlen(kind);
  HashU64(h, kind_len);
  HashBytes(h, kind, kind_len);
  HashU64(h, hashed.size());
  HashBytes(h, hashed.data(), hashed.size());
  ++w.trace_count;

  if (w.trace.size() < w.options.trace_capacity) {
    w.trace.push_back({w.now, fiber, kind, text});
  } else {
    TraceEvent& e = w.trace[w.trace_next];
    e.time = w.now;
    e.fiber = fiber;
    e.kind = kind;
    e.text = text;
  }
  w.trace_next = (w.trace_next + 1) % w.options.trace_capacity;
}

uint64_t World::TraceHash() const { return impl_->trace_hash; }

std::string World::TraceTail(size_t events) const {
  const Impl& w = *impl_;
  size_t n = w.trace.size();
  if (events > n) events = n;
  std::string out;
  // The oldest event sits at trace_next once the ring is full, else at 0.
  size_t oldest = n < w.options.trace_capacity ? 0 : w.trace_next;
  for (size_t i = n - events; i < n; ++i) {
    out += FormatEvent(w.trace[(oldest + i) % n]);
    out += '\n';
  }
  return out;
}

std::string World::TraceDump() const {
  std::string out = Format("trace: %llu events, %zu kept\n",
                           static_cast<unsigned long long>(impl_->trace_count),
                           impl_->trace.size());
  out += TraceTail(impl_->trace.size());
  return out;
}

}  // namespace sim
