// A Windows program's SetCommState reaches the modem: the DCB becomes the
// driver's control codes, and those become the CDC requests on the bus.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "../driver/open_port_fixture.h"
#include "sim/comm.h"
#include "support/scratch_dir.h"

namespace {

using open_port_test::OpenPortTest;
using open_port_test::StartedPort;

class CommStateScenario : public OpenPortTest {};

// 9600 baud, 8 data bits, no parity, 1 stop bit, in the CDC line-coding
// record: dwDTERate (little endian), bCharFormat, bParityType, bDataBits.
const usbsim::Bytes kLine9600_8N1 = {0x80, 0x25, 0x00, 0x00, 0, 0, 8};

TEST_F(CommStateScenario, SetCommStateSendsTheLineCodingToTheModem) {
  ScratchDir scratch;
  const std::string capture = scratch.File("port.pcap");
  usbsim::BusOptions bus;
  bus.pcap_path = capture;

  WithStartedPort(
      open_port_test::Modem<usbsim::LoopbackModem>(),
      [&](StartedPort& p) {
        using namespace sim::win32;
        std::unique_ptr<sim::app::File> file;
        ASSERT_EQ(p.Open(&file), STATUS_SUCCESS);

        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        ASSERT_TRUE(GetCommState(file.get(), &dcb)) << GetLastError();
        ASSERT_TRUE(BuildCommDCB("baud=9600 parity=N data=8 stop=1", &dcb)) << GetLastError();
        dcb.fOutxCtsFlow = TRUE;
        dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
        ASSERT_TRUE(SetCommState(file.get(), &dcb)) << GetLastError();

        // The settings read back as set.
        DCB now{};
        now.DCBlength = sizeof now;
        ASSERT_TRUE(GetCommState(file.get(), &now)) << GetLastError();
        EXPECT_EQ(now.BaudRate, 9600u);
        EXPECT_EQ(now.ByteSize, 8);
        EXPECT_EQ(now.Parity, NOPARITY);
        EXPECT_EQ(now.StopBits, ONESTOPBIT);
        EXPECT_TRUE(now.fOutxCtsFlow);
        EXPECT_EQ(now.fRtsControl, static_cast<DWORD>(RTS_CONTROL_HANDSHAKE));

        // The modem was given 9600 8N1; its last line coding is that one.
        EXPECT_EQ(p.modem->line_coding(), kLine9600_8N1);
        bool seen = false;
        for (const usbsim::Bytes& coding : p.modem->line_codings()) seen = seen || coding == kLine9600_8N1;
        EXPECT_TRUE(seen);

        // Data still flows both ways under RTS/CTS handshake.
        ASSERT_EQ(file->Write("ping").status, STATUS_SUCCESS);
        COMMTIMEOUTS t{};
        t.ReadIntervalTimeout = 50;
        t.ReadTotalTimeoutConstant = 2000;
        ASSERT_TRUE(SetCommTimeouts(file.get(), &t)) << GetLastError();
        std::string back;
        while (back.size() < 4) {
          sim::app::Result r = file->Read(4 - back.size());
          ASSERT_TRUE(r.status == STATUS_SUCCESS || r.status == STATUS_TIMEOUT) << r.status;
          ASSERT_NE(r.information, 0u) << "the loopback gave back " << back;
          back.append(r.data.begin(), r.data.begin() + static_cast<ptrdiff_t>(r.information));
        }
        EXPECT_EQ(back, "ping");

        // And the program can leave the handshake again: the port refuses the
        // plain RTS set while RTS is still under handshake, and the handflow
        // that follows switches the mode.
        dcb.fOutxCtsFlow = FALSE;
        dcb.fRtsControl = RTS_CONTROL_ENABLE;
        ASSERT_TRUE(SetCommState(file.get(), &dcb)) << GetLastError();
        ASSERT_TRUE(GetCommState(file.get(), &now)) << GetLastError();
        EXPECT_FALSE(now.fOutxCtsFlow);
        EXPECT_EQ(now.fRtsControl, static_cast<DWORD>(RTS_CONTROL_ENABLE));
        file->Close();
      },
      bus);

  // The capture shows the same request as tshark decodes it: bRequest 0x20
  // with the seven bytes of 9600 8N1 (newer versions decode the record).
  if (std::system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
  const std::string text = scratch.File("port.txt");
  const std::string cmd = "tshark -r '" + capture + "' -V -x > '" + text + "' 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream f(text);
  std::stringstream s;
  s << f.rdbuf();
  const std::string decoded = s.str();
  EXPECT_NE(decoded.find("Request Code: SET LINE CODING (0x20)"), std::string::npos);
  EXPECT_TRUE(decoded.find("DTE Rate: 9600") != std::string::npos ||
              decoded.find("80 25 00 00 00 00 08") != std::string::npos)
      << "no 9600 8N1 line coding in the capture";
}

}  // namespace
