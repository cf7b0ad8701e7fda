// The trace in binary form: an event's text, made only when it is printed,
// reads as printf would have made it at the time; the hash is taken over the
// values, so it depends on what was traced and not on where the host put
// the format or the strings.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "km/ke.h"
#include "sim/sched.h"
#include "support/sim_test.h"

namespace {

class TraceTest : public SimTest {};

// The last line of the trace, without its time, fiber and kind columns.
std::string LastText() {
  std::string tail = sim::World::Current()->TraceTail(1);
  size_t at = tail.find("trace.test");
  return tail.substr(at + 15, tail.size() - at - 16);
}

template <typename... A>
std::string Printf(const char* format, A... args) {
  char buffer[256];
  std::snprintf(buffer, sizeof buffer, format, args...);
  return buffer;
}

TEST_F(TraceTest, TextIsPrintfsOfTheValuesRecorded) {
  Run([&] {
    // Each value as printf takes it, at its own width and signedness.
    struct Case {
      std::string text;      // as recorded and printed by the trace
      std::string expected;  // as printf makes it
    };
    std::vector<Case> cases;
    auto add = [&](std::string expected) { cases.push_back({LastText(), std::move(expected)}); };
    const int negative = -5;
    const NTSTATUS failure = STATUS_INVALID_PARAMETER;
    const unsigned char byte = 0xAB;
    const uint64_t big = 0xFEDCBA9876543210ull;
    sim::Trace("trace.test", "%d %i %u", negative, negative, 7u);
    add(Printf("%d %i %u", negative, negative, 7u));
    sim::Trace("trace.test", "0x%08X %x %o", failure, negative, 8);
    add(Printf("0x%08X %x %o", unsigned(failure), unsigned(negative), 8));
    sim::Trace("trace.test", "%02x|%5u|%-4d|%c", byte, byte, 3, 'k');
    add(Printf("%02x|%5u|%-4d|%c", byte, byte, 3, 'k'));
    sim::Trace("trace.test", "%llu %llx %lld", big, big, (long long)-1);
    add(Printf("%llu %llx %lld", (unsigned long long)big, (unsigned long long)big, -1LL));
    sim::Trace("trace.test", "%zu bytes, 100%% of %.2f", size_t(12), 0.5);
    add("12 bytes, 100% of 0.50");
    std::string name = "KORV_TA4720_0";
    sim::Trace("trace.test", "[%s] [%-16s] [%8s] %s", name, "left", "right", std::string_view("view"));
    add("[KORV_TA4720_0] [left            ] [   right] view");
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    sim::Trace("trace.test", "%s then %-9s|", sim::NameOf(&event, "event"), sim::NameOf(&event, "event"));
    std::string tag = sim::ObjectTag(&event, "event");
    add(tag + " then " + Printf("%-9s|", tag.c_str()));
    sim::Trace("trace.test", "%s and %s", 1);  // more conversions than values
    add("1 and %s");
    sim::Trace("trace.test", "bool %d, char* %s", true, static_cast<const char*>(nullptr));
    add("bool 1, char* (null)");
    for (const Case& c : cases) EXPECT_EQ(c.text, c.expected);
  });
}

// The hash of two runs that trace the same values is the same, although
// the formats and strings lie elsewhere; a different value, format or kind
// changes it.
TEST_F(TraceTest, HashIsOfTheValuesNotOfWhereTheyLie) {
  auto hash_of = [](const char* kind, const char* format, const std::string& value, int number) {
    sim::World world;
    world.Run([&] { sim::Trace(kind, format, value, number); });
    return world.TraceHash();
  };
  // Copies of the literals in memory of their own (alive for each run).
  std::string kind_copy = "trace.test", format_copy = "%s %d";
  std::string value = "COM6";
  uint64_t base = hash_of("trace.test", "%s %d", value, 1);
  EXPECT_EQ(hash_of(kind_copy.c_str(), format_copy.c_str(), std::string(value), 1), base);
  EXPECT_NE(hash_of("trace.test", "%s %d", value, 2), base);
  EXPECT_NE(hash_of("trace.test", "%s %d", "COM7", 1), base);
  EXPECT_NE(hash_of("trace.test", "%s:%d", value, 1), base);
  EXPECT_NE(hash_of("trace.tesT", "%s %d", value, 1), base);
}

// The ring keeps the latest events with their values intact, whatever
// their lengths: the values share one byte ring, and an event whose values
// were written over is no longer kept, rather than printed with another's.
TEST_F(TraceTest, RingKeepsTheLatestEventsWithTheirOwnValues) {
  struct Case {
    const char* what;
    std::vector<size_t> lengths;  // of the string each event records, in turn
    size_t kept_at_least;  // of these events; the run's end takes two more slots
  };
  const std::vector<Case> cases = {
      {"short values: every slot is used", std::vector<size_t>(40, 3), 6},
      {"one long value among short ones", {3, 3, 3, 3, 500, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3}, 6},
      {"values longer than their share", std::vector<size_t>(30, 300), 2},
      {"values that wrap at every length", {1, 700, 64, 200, 5, 333, 90, 767, 2, 96, 250}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim::WorldOptions options;
    options.trace_capacity = 8;
    sim::World world(options);
    std::vector<std::string> recorded;
    world.Run([&] {
      for (size_t i = 0; i < c.lengths.size(); ++i) {
        std::string value(c.lengths[i], char('a' + i % 26));
        sim::Trace("trace.test", "%zu %s", i, value);
        recorded.push_back(std::to_string(i) + " " + value);
      }
    });
    std::string dump = world.TraceTail(100);
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = dump.find('\n', at)) != std::string::npos; at = end + 1) {
      std::string line = dump.substr(at, end - at);
      if (line.find("trace.test") == std::string::npos) continue;
      lines.push_back(line.substr(line.find("trace.test") + 15));
    }
    ASSERT_GE(lines.size(), c.kept_at_least);
    ASSERT_LE(lines.size(), 6u);
    // The kept ones are the newest, in order, each with its own text.
    for (size_t i = 0; i < lines.size(); ++i)
      EXPECT_EQ(lines[i], recorded[recorded.size() - lines.size() + i]) << "line " << i;
  }
}

}  // namespace
