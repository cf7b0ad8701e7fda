// Trace events in binary form. An event is its kind, a printf-style format
// and the values that go into it, kept as they are: numbers as 64-bit
// integers, strings as their bytes, kernel objects as their name and number.
// The hash is taken over that form, and text is made only when the trace is
// printed (TraceTail, TraceDump), so that an event costs a few stores and no
// formatting while a run goes on.
//
//   sim::Trace("timer.set", "%s in %lld", sim::NameOf(timer, "timer"), delay);
//
// The kind and the format must be string literals (or live as long as the
// world): events keep the pointers, and the hash of their text is kept per
// pointer. Conversions: d i u x X o c (any integer), f g e (double), s (a
// string or an ObjectName); flags, width and precision as printf takes
// them, and length modifiers are ignored. Addresses are not taken: a value
// that differs from run to run (or between the plain and the sanitizer
// build) must not reach the trace.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

namespace sim {

// A kernel object as the trace names it: "event#3". The number is the
// world's (see NameOf in sched.h's ObjectTag).
struct ObjectName {
  const char* prefix;
  uint32_t number;
};

namespace trace_args {

// Value tags in the encoded arguments.
enum : char { kSigned = 'i', kUnsigned = 'u', kDouble = 'f', kString = 's', kObject = 'o' };

// Encodes the arguments of one event into a buffer on the stack (a heap
// string only for long ones).
class Encoder {
 public:
  Encoder() = default;
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  template <typename T>
  void Put(const T& v) {
    if constexpr (std::is_same_v<T, ObjectName>) {
      Tag(kObject);
      Text(v.prefix, std::strlen(v.prefix));
      Word(v.number);
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
      Tag(kString);
      Text(v.data(), v.size());
    } else if constexpr (std::is_same_v<std::decay_t<T>, const char*> ||
                         std::is_same_v<std::decay_t<T>, char*>) {
      const char* s = v ? v : "(null)";
      Tag(kString);
      Text(s, std::strlen(s));
    } else if constexpr (std::is_floating_point_v<T>) {
      double d = double(v);
      uint64_t bits;
      std::memcpy(&bits, &d, sizeof bits);
      Tag(kDouble);
      Word(bits);
    } else if constexpr (std::is_enum_v<T>) {
      Put(static_cast<std::underlying_type_t<T>>(v));
    } else {
      static_assert(std::is_integral_v<T>, "trace values are numbers, strings and object names");
      Tag(std::is_signed_v<T> ? kSigned : kUnsigned);
      Tag(char(sizeof(T)));
      Word(uint64_t(v));
    }
  }

  const char* data() const { return heap_.empty() ? small_ : heap_.data(); }
  size_t size() const { return size_; }

 private:
  void Append(const void* p, size_t n) {
    if (n == 0) return;  // an empty string_view may have no data at all
    if (heap_.empty() && size_ + n <= sizeof small_) {
      std::memcpy(small_ + size_, p, n);
    } else {
      if (heap_.empty()) heap_.assign(small_, size_);
      heap_.append(static_cast<const char*>(p), n);
    }
    size_ += n;
  }
  void Tag(char t) { Append(&t, 1); }
  // Little-endian, so that the encoding (and the hash) is the host's no
  // matter which.
  void Word(uint64_t v) {
    unsigned char b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
    Append(b, 8);
  }
  void Text(const char* s, size_t n) {
    Word(n);
    Append(s, n);
  }

  char small_[240];
  size_t size_ = 0;
  std::string heap_;
};

// Records an event of the current world (nothing without one).
void Record(const char* kind, const char* format, const char* args, size_t length);

// The text of encoded arguments under their format.
std::string Render(const char* format, std::string_view args);

}  // namespace trace_args

// An event in binary form: `format` with the values that follow.
template <typename A, typename... Rest>
void Trace(const char* kind, const char* format, const A& first, const Rest&... rest) {
  trace_args::Encoder e;
  e.Put(first);
  (e.Put(rest), ...);
  trace_args::Record(kind, format, e.data(), e.size());
}

}  // namespace sim
