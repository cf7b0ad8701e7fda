// End to end through every layer: an application writes 1 MiB to the port,
// the loopback modem sends every byte back, and the application's reads get
// them back byte for byte, under the default flow control, in virtual time.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "../driver/open_port_fixture.h"

namespace {

using open_port_test::OpenPortTest;
using open_port_test::StartedPort;

class LoopbackScenario : public OpenPortTest {};

constexpr ULONG kTotal = 1u << 20;
constexpr ULONG kChunk = 4096;

std::vector<uint8_t> Pattern(uint64_t seed) {
  std::vector<uint8_t> data(kTotal);
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (uint8_t& b : data) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = (uint8_t)x;
  }
  return data;
}

TEST_F(LoopbackScenario, OneMebibyteComesBackByteForByte) {
  const uint64_t firstSeed = seed();
  for (uint64_t s = firstSeed; s < firstSeed + 3; ++s) {
    SCOPED_TRACE(testing::Message() << "seed " << s);
    ResetWorld();
    options().seed = s;
    usbsim::ModemOptions modemOptions;
    modemOptions.layout = usbsim::FindModemLayout("acm");
    modemOptions.line_rate = 4'000'000;  // bytes per second back to the host
    auto modem = std::make_shared<usbsim::LoopbackModem>(modemOptions);
    const std::vector<uint8_t> sent = Pattern(s);
    std::vector<uint8_t> received;
    received.reserve(kTotal);

    WithStartedPort(modem, [&](StartedPort& p) {
      std::unique_ptr<sim::app::File> file;
      ASSERT_EQ(p.Open(&file), STATUS_SUCCESS);
      // Default time-outs (all zero): each read waits for its full length.
      HANDLE writer = StartSystemThread([&] {
        for (ULONG at = 0; at < kTotal; at += kChunk) {
          sim::app::Result w = file->Write(sent.data() + at, kChunk);
          ASSERT_EQ(w.status, STATUS_SUCCESS);
          ASSERT_EQ(w.information, kChunk);
        }
      });
      while (received.size() < kTotal) {
        sim::app::Result r = file->Read(kChunk);
        ASSERT_EQ(r.status, STATUS_SUCCESS);
        ASSERT_EQ(r.information, kChunk);
        received.insert(received.end(), r.data.begin(), r.data.begin() + kChunk);
      }
      JoinSystemThread(writer);
      file->Close();
    });
    ASSERT_EQ(received.size(), sent.size());
    ASSERT_TRUE(received == sent) << "the stream came back changed";
    if (HasFailure()) return;
  }
}

}  // namespace
