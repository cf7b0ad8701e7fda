// `comsim run FILE`: scripted sessions on virtual time. A failed
// expectation exits 3 with the line that failed and the line that replays
// the seed; the loopback plug gives the bytes and the lines back; the
// modem can be pulled out and plugged back; the JSON summary and the
// trace filter say what the bus saw.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "comsim_tool.h"

namespace {

using comsim_test::RunComsim;
using comsim_test::ScratchDir;

TEST(ComsimRun, AFailedExpectationExitsThreeWithTheReplayLine) {
  ScratchDir dir;
  dir.Write("s.txt",
            "modem hayes\n"
            "open\n"
            "send \"ATI\\r\"\n"
            "expect \"NEVER SAID\" within 500ms\n"
            "send \"not reached\"\n");
  comsim_test::ToolRun run = RunComsim("run s.txt --seed 77", dir.path());
  EXPECT_EQ(run.exit_status, 3) << run.out << run.err;
  EXPECT_NE(run.out.find("FAILED: s.txt:4: expect \"NEVER SAID\": not seen within 0.5 s"),
            std::string::npos)
      << run.out;
  // What came is shown, so the reader sees why.
  EXPECT_NE(run.out.find("COMSIM MODEM"), std::string::npos);
  EXPECT_EQ(run.out.find("not reached"), std::string::npos);
  EXPECT_NE(run.err.find("replay with: comsim run s.txt --seed 77"), std::string::npos) << run.err;
  // The session still ends cleanly: port closed, modem unplugged, no finding.
  EXPECT_NE(run.out.find("verifier findings: 0"), std::string::npos);
  EXPECT_TRUE(std::regex_search(run.out, std::regex("seed=77 trace=[0-9a-f]{16}\n$")));
}

TEST(ComsimRun, TheModemCanBePulledOutAndPluggedBack) {
  ScratchDir dir;
  dir.Write("s.txt",
            "open\n"
            "send \"before\"\n"
            "expect before\n"
            "unplug\n"
            "close\n"
            "replug\n"
            "open\n"
            "send \"after\"\n"
            "expect after\n"
            "close\n");
  comsim_test::ToolRun run = RunComsim("run s.txt --json s.json", dir.path());
  EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("modem 1: unplugged"), std::string::npos);
  nlohmann::json j = nlohmann::json::parse(dir.Read("s.json"));
  ASSERT_EQ(j["ports"].size(), 1u);
  EXPECT_EQ(j["ports"][0]["opens"], 2);
  EXPECT_EQ(j["ports"][0]["bytes_written"], 11);
  EXPECT_EQ(j["ports"][0]["bytes_read"], 11);
  EXPECT_EQ(j["exit_status"], 0);
  EXPECT_TRUE(j["findings"].empty());
}

// The machine sleeps and wakes in a session: a call that comes while it
// sleeps with WakeOnRing set wakes it and is answered; hibernate takes the
// modem to D3, what the remote end sends meanwhile is read after the wake;
// the transcript says each step with the modem's power state.
TEST(ComsimRun, TheMachineSleepsAndACallWakesIt) {
  ScratchDir dir;
  dir.Write("s.txt",
            "modem hayes,layout=remote-wake\n"
            "open\n"
            "send \"ATZ\\r\"\n"
            "expect OK\n"
            "wake-on-ring on\n"
            "sleep\n"
            "delay 2s\n"
            "ring\n"
            "expect RING\n"
            "send \"ATA\\r\"\n"
            "expect CONNECT\n"
            "remote-send \"hello\\r\\n\"\n"
            "expect hello\n"
            "sleep S4\n"
            "remote-send \"while asleep\\r\\n\"\n"
            "wake\n"
            "expect \"while asleep\"\n"
            "close\n");
  comsim_test::ToolRun run = RunComsim("run s.txt --json s.json", dir.path());
  EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
  for (const char* line : {
           "WakeOnRing = 1 in the device key",
           "the machine sleeps (S3): modem 1 in D2, its wake-up armed",
           "an incoming call rings",
           "the call woke the machine (S0): modem 1 in D0",
           "the machine sleeps (S4): modem 1 in D3\n",
           "the machine wakes (S0): modem 1 in D0",
       }) {
    EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
  }
  // What the modem said while the machine slept is read after the wake.
  EXPECT_LT(run.out.find("the machine wakes (S0)"), run.out.find("< while asleep"));
  nlohmann::json j = nlohmann::json::parse(dir.Read("s.json"));
  EXPECT_TRUE(j["findings"].empty());
}

// While the machine sleeps no program runs; a sleep or a wake that does
// not fit the machine's state fails the step.
TEST(ComsimRun, StepsThatDoNotFitTheMachinesPowerStateFail) {
  ScratchDir dir;
  struct Case {
    const char* script;
    const char* says;
  };
  const Case kCases[] = {
      {"open\nsleep\nsend x\n", "s.txt:3: send: the machine is asleep (wake it first)"},
      {"sleep S1\nopen\n", "s.txt:2: open: the machine is asleep (wake it first)"},
      {"sleep\nsleep\n", "s.txt:2: sleep: the machine is asleep already"},
      {"open\nwake\n", "s.txt:2: wake: the machine is awake"},
      // Without WakeOnRing the call rings on in the sleeping machine.
      {"modem hayes,layout=remote-wake\nopen\nsleep\nring\nsend x\n",
       "s.txt:5: send: the machine is asleep"},
  };
  for (const Case& c : kCases) {
    dir.Write("s.txt", c.script);
    comsim_test::ToolRun run = RunComsim("run s.txt", dir.path());
    EXPECT_EQ(run.exit_status, 3) << c.script << run.out;
    EXPECT_NE(run.out.find(c.says), std::string::npos) << c.script << "\n" << run.out;
    // The session still ends cleanly, the machine woken first.
    EXPECT_NE(run.out.find("verifier findings: 0"), std::string::npos) << run.out;
  }
}

TEST(ComsimRun, ScriptFromStandardInputAndTheTraceFilteredByKind) {
  ScratchDir dir;
  comsim_test::ToolRun run = RunComsim("run - --trace t.txt --trace-kinds usb.urb", dir.path(),
                                       "open\nsend abc\nexpect abc\nclose\n");
  EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
  std::istringstream trace(dir.Read("t.txt"));
  std::string line;
  std::getline(trace, line);
  EXPECT_EQ(line.rfind("trace: ", 0), 0u) << line;
  int urbs = 0;
  while (std::getline(trace, line)) {
    EXPECT_NE(line.find(" usb.urb "), std::string::npos) << line;
    urbs++;
  }
  EXPECT_GT(urbs, 5);
}

TEST(ComsimRun, AScriptedModemAnswersByItsRules) {
  ScratchDir dir;
  dir.Write("m.txt",
            "# answers ping, and reports DSR once it has\n"
            "on ping reply \"pong\\r\\n\"\n"
            "on-dtr up reply \"hello\\r\\n\"\n");
  dir.Write("s.txt",
            "modem script:m.txt\n"
            "open\n"
            "send \"ping\"\n"
            "expect \"pong\\r\\n\"\n"
            "close\n");
  comsim_test::ToolRun run = RunComsim("run s.txt", dir.path());
  EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("< pong\\r\\n"), std::string::npos) << run.out;

  dir.Write("bad.txt", "on ping\n");
  comsim_test::ToolRun bad = RunComsim("run s.txt --modem script:bad.txt", dir.path());
  EXPECT_EQ(bad.exit_status, 2);
  EXPECT_NE(bad.err.find("bad.txt:1: the rule says nothing to do"), std::string::npos) << bad.err;
}

// The loopback plug: set the line, send, get the bytes back; DTR comes back
// as DSR and DCD. Needs the port to take the control codes.
TEST(ComsimRun, LoopbackPlugReturnsBytesAndLinesAtTheRateSet) {
  ScratchDir dir;
  dir.Write("s.txt",
            "open\n"
            "set-baud 115200\n"
            "format 8E1\n"
            "dtr on\n"
            "rts on\n"
            "flow rtscts\n"  // RTS is the handshake's from here on
            "expect-lines +dsr +dcd\n"
            "send \"\\x00\\xff through the plug\"\n"
            "expect \"\\x00\\xff through the plug\"\n"
            "dtr off\n"
            "expect-lines -dsr -dcd\n"
            "close\n");
  comsim_test::ToolRun run = RunComsim("run s.txt --json s.json", dir.path());
  ASSERT_EQ(run.exit_status, 0) << run.out << run.err;
  nlohmann::json j = nlohmann::json::parse(dir.Read("s.json"));
  bool set = false;
  for (const auto& c : j["ports"][0]["line_codings"])
    set = set || (c["baud"] == 115200 && c["format"] == "8E1");
  EXPECT_TRUE(set) << j["ports"][0]["line_codings"].dump();
}

// An event wait and a purge through the Win32 layer. A wait sees only
// events that come after its mask is set, so the event is one that
// repeats: a ringing modem rings again every 6 s. A wait on an event that
// never comes ends the run with the failure status, not a hang.
TEST(ComsimRun, EventWaitAndPurge) {
  ScratchDir dir;
  dir.Write("s.txt",
            "modem hayes\n"
            "open\n"
            "send \"ATI\\r\"\n"
            "expect \"OK\"\n"
            "purge rx tx rxabort txabort\n"
            "ring\n"
            "wait-mask ring within 7s\n"
            "close\n");
  comsim_test::ToolRun run = RunComsim("run s.txt", dir.path());
  ASSERT_EQ(run.exit_status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("purge rx tx rxabort txabort: done"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("events: ring"), std::string::npos) << run.out;

  dir.Write("never.txt",
            "open\n"
            "wait-mask ring within 1s\n"
            "close\n");
  comsim_test::ToolRun never = RunComsim("run never.txt", dir.path());
  EXPECT_EQ(never.exit_status, 3) << never.out << never.err;
  EXPECT_NE(never.err.find("no event within the time-out"), std::string::npos) << never.err;
}

}  // namespace
