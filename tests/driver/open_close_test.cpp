// Port open and close through the application API.
#include <gtest/gtest.h>

#include "open_port_fixture.h"

namespace {

using namespace open_port_test;

class OpenClose : public OpenPortTest {};

TEST_F(OpenClose, Smoke) {
  WithStartedPort(Modem<usbsim::LoopbackModem>(), [&](StartedPort& p) {
    std::unique_ptr<sim::app::File> file;
    ASSERT_EQ(p.Open(&file), STATUS_SUCCESS);
    EXPECT_EQ(p.port->openCount, 1);
    SleepMs(200);
    file->Close();
    EXPECT_EQ(p.port->openCount, 0);
  });
}

}  // namespace
