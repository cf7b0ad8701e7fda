// End to end with the AT modem: a command written to the port is answered.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "../driver/open_port_fixture.h"

namespace {

using open_port_test::OpenPortTest;
using open_port_test::StartedPort;

class AtModemScenario : public OpenPortTest {};

TEST_F(AtModemScenario, AtGetsOk) {
  WithStartedPort(open_port_test::Modem<usbsim::HayesModem>(), [&](StartedPort& p) {
    std::unique_ptr<sim::app::File> file;
    ASSERT_EQ(p.Open(&file), STATUS_SUCCESS);
    // Reads return once 200 ms pass without a new character.
    SERIAL_TIMEOUTS timeouts = {200, 0, 5000, 0, 0};
    KIRQL irql = AcquirePortLock(p.port);
    p.port->timeouts = timeouts;
    ReleasePortLock(p.port, irql);

    ASSERT_EQ(file->Write("AT\r").status, STATUS_SUCCESS);
    std::string answer;
    while (answer.find("OK") == std::string::npos) {
      sim::app::Result r = file->Read(64);
      ASSERT_TRUE(r.status == STATUS_SUCCESS || r.status == STATUS_TIMEOUT) << r.status;
      ASSERT_NE(r.information, 0u) << "no answer; so far: " << answer;
      answer.append(r.data.begin(), r.data.begin() + (ptrdiff_t)r.information);
    }
    EXPECT_NE(answer.find("OK"), std::string::npos) << answer;
    file->Close();
  });
}

}  // namespace
