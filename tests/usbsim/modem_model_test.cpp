// The device models on their own: descriptor layouts, the library's parsing
// of them, and the Hayes dialogue driven through the model's handlers with a
// hand-run clock.
#include <gtest/gtest.h>

#include <map>

#include "usbsim/cdc_modem.h"
#include "usbsim/checkers.h"
#include "usbsim/timing.h"

using namespace usbsim;

namespace {

// A bus stand-in: a clock the test moves and the model's timers.
class FakeHost : public DeviceHost {
 public:
  int64_t Now() const override { return now; }
  bool Instant() const override { return instant; }
  void DataReady() override {}
  void At(int64_t due, std::function<void()> fn) override { timers.emplace(due, std::move(fn)); }
  void SignalRemoteWake() override { ++wakes; }
  void Advance(int64_t dt) {
    int64_t end = now + dt;
    while (!timers.empty() && timers.begin()->first <= end) {
      now = timers.begin()->first;
      auto fn = std::move(timers.begin()->second);
      timers.erase(timers.begin());
      fn();
    }
    now = end;
  }
  int64_t now = 0;
  bool instant = true;
  int wakes = 0;
  std::multimap<int64_t, std::function<void()>> timers;
};

constexpr int64_t kMs = 10000;

class HayesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    modem.Attach(&host);
    SetControlLines(kDtr | kRts);
    Drain();
  }
  void Type(const std::string& text) { modem.Out(kBulkOutEndpoint, reinterpret_cast<const uint8_t*>(text.data()), text.size()); }
  std::string Drain() {
    InResult r = modem.In(kBulkInEndpoint, 4096);
    return std::string(r.data.begin(), r.data.end());
  }
  std::vector<uint16_t> States() {
    std::vector<uint16_t> v;
    for (;;) {
      InResult r = modem.In(kNotifyEndpoint, 16);
      if (r.reply != Reply::Ack) return v;
      v.push_back(uint16_t(r.data[8] | r.data[9] << 8));
    }
  }
  void SetControlLines(uint16_t lines) {
    modem.Control(SetupPacket{0x21, kSetControlLineState, lines, 0, 0}, {});
  }
  FakeHost host;
  HayesModem modem;
};

TEST_F(HayesTest, DialDataEscapeAndHangUp) {
  States();
  Type("ATD5551234\r");
  EXPECT_EQ(Drain(), "ATD5551234\r\r\nCONNECT 115200\r\n");
  EXPECT_TRUE(modem.online());
  EXPECT_EQ(States(), std::vector<uint16_t>{kTxCarrier | kRxCarrier});

  // Data mode: host bytes go to the line, line bytes to the host, no echo.
  Type("hello");
  modem.RemoteSend("world");
  EXPECT_EQ(Drain(), "world");
  EXPECT_EQ(modem.remote_text(), "hello");

  // "+++" without the leading guard time is data.
  Type("+++");
  host.Advance(2000 * kMs);
  EXPECT_TRUE(modem.online());
  EXPECT_EQ(Drain(), "");

  // With a second of silence before and after it escapes; the call stays up.
  host.Advance(1100 * kMs);
  Type("+");
  host.Advance(100 * kMs);
  Type("++");
  host.Advance(999 * kMs);
  EXPECT_TRUE(modem.online());
  host.Advance(2 * kMs);
  EXPECT_FALSE(modem.online());
  EXPECT_TRUE(modem.connected());
  EXPECT_EQ(Drain(), "\r\nOK\r\n");

  Type("ATH\r");
  EXPECT_EQ(Drain(), "ATH\r\r\nNO CARRIER\r\n");
  EXPECT_FALSE(modem.connected());
  EXPECT_EQ(States(), std::vector<uint16_t>{kTxCarrier});
}

TEST_F(HayesTest, EscapeCancelledByDataInsideTheGuardTime) {
  Type("ATD1\r");
  Drain();
  host.Advance(1500 * kMs);
  Type("+++");
  host.Advance(500 * kMs);
  Type("x");
  host.Advance(2000 * kMs);
  EXPECT_TRUE(modem.online());
}

TEST_F(HayesTest, DtrDropHangsUpUnderAmpersandD2) {
  Type("ATD1\r");
  Drain();
  SetControlLines(kRts);
  EXPECT_EQ(Drain(), "\r\nNO CARRIER\r\n");
  EXPECT_FALSE(modem.connected());
  EXPECT_EQ(modem.control_line_states().back(), kRts);
}

TEST_F(HayesTest, RingsPulseRiAndAutoAnswerAfterS0Rings) {
  Type("ATS0=2\r");
  EXPECT_EQ(Drain(), "ATS0=2\r\r\nOK\r\n");
  States();
  modem.SetSuspended(true);
  modem.SetRemoteWakeArmed(true);
  modem.IncomingCall();
  EXPECT_EQ(Drain(), "\r\nRING\r\n");
  EXPECT_EQ(States(), (std::vector<uint16_t>{kTxCarrier | kRingSignal, kTxCarrier}));
  EXPECT_EQ(host.wakes, 1);
  host.Advance(HayesModem::kRingPeriod);
  EXPECT_EQ(Drain(), "\r\nRING\r\n\r\nCONNECT 115200\r\n");
  EXPECT_TRUE(modem.online());
}

TEST_F(HayesTest, AtaAnswersARingingLine) {
  modem.IncomingCall();
  Drain();
  Type("ATA\r");
  EXPECT_EQ(Drain(), "ATA\r\r\nCONNECT 115200\r\n");
  Type("+");  // data now, not a command
  EXPECT_EQ(modem.remote_text(), "+");
}

TEST_F(HayesTest, CommandSettings) {
  struct Case {
    const char* command;
    const char* answer;
  } cases[] = {
      {"AT\r", "AT\r\r\nOK\r\n"},
      {"ATV0\r", "ATV0\r0\r"},
      {"ATE0\r", "ATE0\r0\r"},  // the command itself is still echoed
      {"ATS7?\r", "\r\n050\r\n0\r"},
      {"ATS7=30S7?\r", "\r\n030\r\n0\r"},
      {"ATQ1\r", ""},
      {"ATZ\r", "\r\nOK\r\n"},  // not echoed (E0), answered (Z restores V1 Q0)
      {"ATI0\r", "ATI0\r\r\nCOMSIM MODEM\r\n\r\nOK\r\n"},
      {"AT&C0&D1\r", "AT&C0&D1\r\r\nOK\r\n"},
      {"ATY\r", "ATY\r\r\nERROR\r\n"},
      {"ATD\r", "ATD\r\r\nERROR\r\n"},
      {"ATH\r", "ATH\r\r\nOK\r\n"},
  };
  for (const Case& c : cases) {
    Type(c.command);
    EXPECT_EQ(Drain(), c.answer) << c.command;
  }
  // &C0 keeps DCD on without a call.
  EXPECT_EQ(modem.serial_state() & kRxCarrier, kRxCarrier);
}

TEST(CdcModemTest, RecordsClassRequestsAndAnswersLineCoding) {
  LoopbackModem modem;
  Bytes coding = {0x80, 0x25, 0x00, 0x00, 0x00, 0x02, 0x07};  // 9600 7E1
  EXPECT_EQ(modem.Control(SetupPacket{0x21, kSetLineCoding, 0, 0, 7}, coding).reply, Reply::Ack);
  ControlResult get = modem.Control(SetupPacket{0xA1, kGetLineCoding, 0, 0, 7}, {});
  EXPECT_EQ(get.data, coding);
  EXPECT_EQ(modem.Control(SetupPacket{0x21, kSetLineCoding, 0, 0, 3}, Bytes{1, 2, 3}).reply, Reply::Stall);
  EXPECT_EQ(modem.Control(SetupPacket{0x21, 0x55, 0, 0, 0}, {}).reply, Reply::Stall);
  EXPECT_EQ(modem.LineRate(), 960u);  // 10 bits per character
  EXPECT_EQ(modem.line_codings().size(), 1u);
  EXPECT_EQ(modem.class_requests().size(), 4u);

  modem.Control(SetupPacket{0x21, kSetControlLineState, kDtr, 0, 0}, {});
  InResult n = modem.In(kNotifyEndpoint, 16);
  ASSERT_EQ(n.reply, Reply::Ack);
  EXPECT_EQ(n.data, (Bytes{0xA1, 0x20, 0, 0, 0, 0, 2, 0, 0x03, 0x00}));
  // RTS is wired to the plug's CTS, which SERIAL_STATE cannot carry: no
  // notification for it.
  EXPECT_FALSE(modem.cts());
  modem.Control(SetupPacket{0x21, kSetControlLineState, kDtr | kRts, 0, 0}, {});
  EXPECT_TRUE(modem.cts());
  EXPECT_EQ(modem.In(kNotifyEndpoint, 16).reply, Reply::Nak);
  uint8_t data[] = {1, 2, 3};
  modem.Out(kBulkOutEndpoint, data, 3);
  EXPECT_EQ(modem.In(kBulkInEndpoint, 2).data, (Bytes{1, 2}));
  EXPECT_EQ(modem.In(kBulkInEndpoint, 64).data, (Bytes{3}));
  EXPECT_EQ(modem.In(kBulkInEndpoint, 64).reply, Reply::Nak);
}

TEST(CdcModemTest, ShortNotifications) {
  ModemOptions o;
  o.notification_length = 8;
  ScriptedModem modem(o);
  modem.PushSerialState(kRxCarrier);
  EXPECT_EQ(modem.In(kNotifyEndpoint, 16).data.size(), 8u);
}

TEST(DescriptorTest, EveryLayoutParsesAndHasItsFeature) {
  for (const ModemLayout& layout : ModemLayouts()) {
    ModemOptions o;
    o.layout = layout;
    LoopbackModem modem(o);
    Bytes config = modem.ConfigurationDescriptor(0);
    ParsedConfiguration p = Parse(config);
    ASSERT_TRUE(p.ok) << layout.name << ": " << p.error;
    EXPECT_EQ(config[2] | config[3] << 8, int(config.size())) << layout.name;
    const InterfaceSetting* data = p.Find(layout.comm_interface ? 1 : 0, layout.alt_setting_data ? 1 : 0);
    ASSERT_NE(data, nullptr) << layout.name;
    EXPECT_EQ(data->endpoints.size(), size_t(1 + layout.bulk_in_endpoints)) << layout.name;
    EXPECT_EQ(bool(p.attributes & USB_CONFIG_REMOTE_WAKEUP), layout.remote_wakeup) << layout.name;
    if (layout.pad_total_length_to) {
      EXPECT_GT(config.size(), 521u);
    }
    if (layout.alt_setting_data) {
      EXPECT_EQ(p.settings[0].subclass, 0x0B);
      EXPECT_TRUE(p.Find(1, 0)->endpoints.empty());
    }
  }
}

TEST(DescriptorTest, MalformationsAreCaughtByTheStrictParse) {
  struct Case {
    Malformation damage;
    const char* why;
  } cases[] = {
      {{Malformation::kTotalLengthDelta, -5}, "shorter"},
      {{Malformation::kTotalLengthDelta, +9}, "longer"},
      {{Malformation::kNumInterfaces, 0}, "no interfaces"},
      {{Malformation::kNumInterfaces, 7}, "too many"},
      {{Malformation::kTruncateEndpoint, 1}, "truncated endpoint"},
      {{Malformation::kZeroLength, 3}, "bLength 0"},
  };
  Bytes good = LoopbackModem().ConfigurationDescriptor(0);
  for (const Case& c : cases) {
    Bytes bad = Malform(good, {c.damage});
    EXPECT_FALSE(Parse(bad).ok) << c.why;
  }
}

TEST(TimingTest, LongBulkStreamApproachesTheFrameLimit) {
  struct Case {
    Speed speed;
    double bytes_per_second;
  } cases[] = {{Speed::Full, 1'216'000.0}, {Speed::High, 512.0 * 13 * 8000}};
  for (const Case& c : cases) {
    BusTiming t = TimingFor(c.speed);
    PacketClock clock;
    int64_t end = 0;
    const int transfers = 2000;
    for (int i = 0; i < transfers; ++i) end = clock.Reserve(0, PacketCount(4096, t.bulk_packet), t);
    double rate = 4096.0 * transfers / (end / 1e7);
    EXPECT_NEAR(rate, c.bytes_per_second, c.bytes_per_second * 0.001);
  }
  // Slots given back: only a reservation nothing came after, and never
  // before now.
  BusTiming full = TimingFor(Speed::Full);
  PacketClock clock;
  PacketClock::Span first, second;
  clock.Reserve(0, 19, full, &first);  // one frame
  EXPECT_EQ(clock.Reserve(0, 19, full, &second), 2 * kMs);
  clock.Release(first, 0);  // not the latest: kept
  EXPECT_EQ(clock.free_at(), 2 * kMs);
  clock.Release(second, kMs / 2);
  EXPECT_EQ(clock.free_at(), kMs);
  PacketClock::Span third;
  clock.Reserve(0, 19, full, &third);
  clock.Release(third, kMs + kMs / 2);
  EXPECT_EQ(clock.free_at(), kMs + kMs / 2);
  EXPECT_EQ(PacketCount(0, 64), 1u);
  EXPECT_EQ(NextPoll(1, Speed::Full, 16), 16 * kMs);
  EXPECT_EQ(PollPeriod(Speed::High, 4), 8 * 1250);
}

// The line carries exactly `rate` bytes a second: byte k (from 1) is there
// at ceil(k x 10^7 / rate) in 100 ns, whatever the rate (slow, above one byte
// per 100 ns, near the largest) and however the bytes were handed to the
// line (one send, or one byte at a time while it is busy).
TEST(TimingTest, LinePacingIsExactAtAnyRate) {
  const uint32_t rates[] = {960, 11'520, 3'000'000, 9'999'999, 10'000'000, 64'000'000,
                            100'000'000, 4'000'000'000u};
  const uint64_t n = 5000;
  for (uint32_t rate : rates) {
    for (bool one_at_a_time : {false, true}) {
      SCOPED_TRACE(testing::Message() << "rate " << rate << (one_at_a_time ? " bytewise" : ""));
      FakeHost host;
      host.instant = false;
      ModemOptions o;
      o.line_rate = rate;
      ScriptedModem modem(o);
      modem.Attach(&host);
      if (one_at_a_time) {
        for (uint64_t i = 0; i < n; ++i) modem.Push(Bytes{uint8_t(i)});
      } else {
        Bytes all(n);
        for (uint64_t i = 0; i < n; ++i) all[i] = uint8_t(i);
        modem.Push(all);
      }
      auto arrival = [&](uint64_t k) { return int64_t((k * 10'000'000 + rate - 1) / rate); };
      uint64_t got = 0;
      int probes = 0;
      while (got < n) {
        InResult r = modem.In(kBulkInEndpoint, 4096);
        if (r.reply != Reply::Ack) {
          // Nothing yet: the next byte is due exactly when the line says.
          ASSERT_EQ(r.retry_at, arrival(got + 1));
          host.now = r.retry_at;
          continue;
        }
        for (uint8_t b : r.data) ASSERT_EQ(b, uint8_t(got++)) << "out of order";
        // Everything that had arrived came, and nothing early.
        uint64_t due = std::min<uint64_t>(n, uint64_t(__int128(host.now) * rate / 10'000'000));
        if (r.data.size() < 4096) {
          ASSERT_EQ(got, due);
        }
        ASSERT_LE(arrival(got), host.now);
        host.now += 12'345 % (arrival(n) / 7 + 1) + 1;  // an uneven walk through the stream
        ++probes;
      }
      EXPECT_EQ(modem.pending_to_host(), 0u);
      EXPECT_GT(probes, 3);
    }
  }
}

TEST(CheckerTest, VerifierFindsTheFirstBadByte) {
  PatternSource source(7);
  Bytes a = source.Next(100), b = source.Next(100);
  StreamVerifier ok(7);
  EXPECT_TRUE(ok.Feed(a) && ok.Feed(b));
  StreamVerifier lost(7);
  lost.Feed(a);
  lost.Feed(Bytes(b.begin() + 1, b.end()));
  EXPECT_EQ(lost.first_error(), 100);
}

}  // namespace
