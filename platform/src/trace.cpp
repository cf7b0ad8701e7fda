// The event trace: a ring of the most recent kernel events for reports and
// dumps, and a running hash over every event ever recorded (virtual time,
// fiber id, kind, format and the encoded values), so that two runs can be
// compared by one number even after the ring has wrapped.
//
// Events are kept in binary form (sim/trace.h): recording one encodes its
// values and hashes them, and text is made only when the ring is printed.
// The kind and the format are hashed by their text, never by their address,
// and the text's hash is kept per address so that it is computed once.
#include <cstdio>
#include <cstring>
#include <string_view>

#include "sim/sched.h"

namespace sim {
namespace {

constexpr uint64_t kPrime = 0x100000001b3ull;

// Word-at-a-time mixing: a multiply and a shift per eight bytes.
inline void Mix(uint64_t& h, uint64_t v) {
  h ^= v;
  h *= kPrime;
  h ^= h >> 29;
}

// Little-endian loads, so that the hash does not depend on the host.
inline uint64_t Load8(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  return v;
}

void MixBytes(uint64_t& h, const char* data, size_t n) {
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  Mix(h, n);
  for (; n >= 8; p += 8, n -= 8) Mix(h, Load8(p));
  if (n) {
    unsigned char tail[8] = {};
    std::memcpy(tail, p, n);
    Mix(h, Load8(tail));
  }
}

// The hash of a literal's text, from a small cache keyed by its address: a
// miss recomputes it, so the value depends only on the text.
uint64_t TextHash(World::Impl& w, const char* text) {
  auto& slot = w.trace_text_hashes[(reinterpret_cast<uintptr_t>(text) >> 3) %
                                   World::Impl::kTraceTextHashSlots];
  if (slot.text != text) {
    uint64_t h = 0;
    MixBytes(h, text, std::strlen(text));
    slot.text = text;
    slot.hash = h;
  }
  return slot.hash;
}

std::string FormatEvent(const World::Impl& w, const TraceEvent& e) {
  // Virtual time as seconds.microseconds (and the 100-ns digit).
  int64_t t = e.time;
  return Format("%6lld.%07lld #%-3u %-14s ", static_cast<long long>(t / 10000000),
                static_cast<long long>(t % 10000000), e.fiber, e.kind) +
         trace_args::Render(e.format, w.TraceArgs(e));
}

// Reading encoded values back (the layout of trace_args::Encoder).
class Decoder {
 public:
  explicit Decoder(std::string_view args) : p_(args.data()), end_(args.data() + args.size()) {}
  bool empty() const { return p_ >= end_; }
  char Tag() { return *p_++; }
  uint64_t Word() {
    uint64_t v = Load8(reinterpret_cast<const unsigned char*>(p_));
    p_ += 8;
    return v;
  }
  std::string Text() {
    size_t n = size_t(Word());
    std::string s(p_, n);
    p_ += n;
    return s;
  }

 private:
  const char* p_;
  const char* end_;
};

}  // namespace

namespace trace_args {

void Record(const char* kind, const char* format, const char* args, size_t length) {
  if (World* w = World::Current()) w->impl().RecordEvent(kind, format, args, length);
}

std::string Render(const char* format, std::string_view args) {
  Decoder in(args);
  std::string out;
  for (const char* f = format; *f;) {
    if (*f != '%') {
      const char* next = std::strchr(f, '%');
      size_t n = next ? size_t(next - f) : std::strlen(f);
      out.append(f, n);
      f += n;
      continue;
    }
    if (f[1] == '%') {
      out += '%';
      f += 2;
      continue;
    }
    // One conversion: flags, width and precision kept, length dropped.
    const char* start = f++;
    std::string spec = "%";
    while (*f && std::strchr("-+ #0", *f)) spec += *f++;
    while (*f && ((*f >= '0' && *f <= '9') || *f == '.')) spec += *f++;
    while (*f && std::strchr("hlLqjzt", *f)) ++f;
    char conv = *f ? *f++ : 's';
    if (in.empty()) {
      out.append(start, size_t(f - start));  // more conversions than values
      continue;
    }
    char buffer[128];
    char tag = in.Tag();
    std::string text;
    switch (tag) {
      case kSigned:
      case kUnsigned: {
        unsigned bytes = unsigned(uint8_t(in.Tag()));
        uint64_t v = in.Word();
        // Unsigned conversions see the value at its own width, as printf
        // sees a negative int under %x.
        uint64_t as_unsigned = bytes >= 8 ? v : v & ((uint64_t(1) << (8 * bytes)) - 1);
        if (conv == 'c') {
          std::snprintf(buffer, sizeof buffer, (spec + 'c').c_str(), int(v));
        } else if (tag == kSigned && (conv == 'd' || conv == 'i' || conv == 's')) {
          std::snprintf(buffer, sizeof buffer, (spec + "lld").c_str(), (long long)int64_t(v));
        } else {
          char c = (conv == 'd' || conv == 'i' || conv == 's') ? 'u' : conv;
          std::snprintf(buffer, sizeof buffer, (spec + "ll" + c).c_str(),
                        (unsigned long long)as_unsigned);
        }
        out += buffer;
        break;
      }
      case kDouble: {
        uint64_t bits = in.Word();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        std::snprintf(buffer, sizeof buffer, (spec + (conv == 's' ? 'g' : conv)).c_str(), d);
        out += buffer;
        break;
      }
      case kObject: {
        std::string prefix = in.Text();
        text = Format("%s#%u", prefix.c_str(), unsigned(in.Word()));
        out += Format((spec + 's').c_str(), text.c_str());
        break;
      }
      default: {  // kString
        text = in.Text();
        out += Format((spec + 's').c_str(), text.c_str());
        break;
      }
    }
  }
  return out;
}

}  // namespace trace_args

void World::Impl::RecordEvent(const char* kind, const char* format, const char* args,
                              size_t length, std::string_view hashed) {
  uint32_t fiber = current ? current->id : 0;
  uint64_t& h = trace_hash;
  Mix(h, static_cast<uint64_t>(now));
  Mix(h, fiber);
  Mix(h, TextHash(*this, kind));
  Mix(h, TextHash(*this, format));
  if (hashed.data()) {
    MixBytes(h, hashed.data(), hashed.size());
  } else {
    MixBytes(h, args, length);
  }
  ++trace_count;

  // Values longer than the whole byte ring (never seen) keep their start.
  if (length > trace_bytes_size) length = trace_bytes_size;
  // An event's values are contiguous: when they would run past the ring's
  // end they start again at its beginning, and the tail stays unused. (No
  // division here: this runs for every event.)
  if (trace_bytes_at + length > trace_bytes_size) {
    trace_bytes_end += trace_bytes_size - trace_bytes_at;
    trace_bytes_at = 0;
  }
  const uint64_t args_at = trace_bytes_end;
  if (length) std::memcpy(trace_bytes.get() + trace_bytes_at, args, length);
  trace_bytes_end += length;
  trace_bytes_at += length;
  // The oldest events go when their slot is needed or their values have
  // been written over.
  const size_t capacity = options.trace_capacity;
  auto drop_oldest = [&] {
    if (++trace_first == capacity) trace_first = 0;
    --trace_kept;
  };
  if (trace_kept == capacity) drop_oldest();
  while (trace_kept && trace[trace_first].args_at + trace_bytes_size < trace_bytes_end)
    drop_oldest();
  size_t slot = trace_first + trace_kept;
  if (slot >= capacity) slot -= capacity;
  trace[slot] = {now, fiber, uint32_t(length), args_at, kind, format};
  ++trace_kept;
}

void World::Trace(const char* kind, const std::string& text) {
  trace_args::Encoder e;
  e.Put(text);
  impl_->RecordEvent(kind, "%s", e.data(), e.size());
}

uint64_t World::TraceHash() const { return impl_->trace_hash; }

std::string World::TraceTail(size_t events) const {
  const Impl& w = *impl_;
  size_t n = w.trace_kept;
  if (events > n) events = n;
  std::string out;
  for (size_t i = n - events; i < n; ++i) {
    out += FormatEvent(w, w.TraceAt(i));
    out += '\n';
  }
  return out;
}

std::string World::TraceDump() const {
  std::string out = Format("trace: %llu events, %zu kept\n",
                           static_cast<unsigned long long>(impl_->trace_count),
                           impl_->trace_kept);
  out += TraceTail(impl_->trace_kept);
  return out;
}

}  // namespace sim
