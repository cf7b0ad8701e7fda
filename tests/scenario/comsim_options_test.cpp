// comsim's command line: a usage error exits 2 with a hint and says what
// was wrong; an output that cannot be opened or written exits 5 and says
// why; --version and --help answer.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include "comsim_tool.h"

namespace {

using comsim_test::RunComsim;
using comsim_test::ScratchDir;

// Runs the comsim binary with chosen command lines and checks its exit status and which stream
// carries which text. Three tests walk a table whose rows pair an input with a fragment of the
// expected message. The tests that go through RunComsim hand it a scratch directory, so relative
// names such as s.txt or no-such-dir resolve there. The terminal test starts the binary itself
// through forkpty, because the refusal it looks for needs a standard output that really is a
// terminal.
struct BadOption {
  // Written in shell syntax, so '' in one row passes an empty value. 18446744073709551616 is 2^64,
  // one past the largest seed, and must get the range message rather than the malformed-number
  // one; 10000001 is likewise one past the largest tick.
  const char* arguments;
  const char* says;  // in standard error
};

// clang-format off
const BadOption kBadOptions[] = {
    {"demo --seed -1",                      "not an unsigned 64-bit decimal"},
    {"demo --seed 0x10",                    "not an unsigned 64-bit decimal"},
    {"demo --seed 1e3",                     "not an unsigned 64-bit decimal"},
    {"demo --seed 18446744073709551616",    "larger than 18446744073709551615"},
    {"demo --seed ''",                      "not an unsigned 64-bit decimal"},
    {"demo --tick 0",                       "from 10 to 10000000"},
    {"demo --tick 10000001",                "from 10 to 10000000"},
    {"demo --tick 1.5",                     "from 10 to 10000000"},
    {"demo --modem modem9",                 "loopback, hayes or script:FILE"},
    {"demo --modem hayes,speed=warp",       "full or high"},
    {"demo --modem hayes,colour=blue",      "speed=full|high"},
    {"demo --layout nope",                  "one of acm"},
    {"demo --line-rate -5",                 "line rate"},
    {"demo --modem loopback --modem hayes", "--modem"},
    {"demo --trace-kinds usb.urb",          "--trace-kinds filters --trace FILE"},
    {"demo --trace - --json -",             "only one of"},
    {"demo --registry no-such.reg",         "no-such.reg"},
    {"run",                                 "FILE"},
    {"run no-such-script",                  "cannot be read"},
    {"nosuch",                              "A subcommand is required"},
    {"serve",                               "no way in"},
    {"serve --rfc2217 70000",               "from 0 to 65535"},
    {"serve --tcp :80",                     "host before ':' is empty"},
    {"serve --pty --for 10parsecs",         "not a duration"},
    {"serve --pty --link a --link b",       "2 --link for 1 modem"},
};
// clang-format on

TEST(ComsimOptions, UsageErrorsExitTwoAndSayWhy) {
  ScratchDir dir;
  for (const BadOption& bad : kBadOptions) {
    comsim_test::ToolRun run = RunComsim(bad.arguments, dir.path());
    // EXPECT rather than ASSERT keeps the later rows running after one fails, and the streamed
    // arguments say which row it was.
    EXPECT_EQ(run.exit_status, 2) << bad.arguments << "\n" << run.err;
    EXPECT_NE(run.err.find(bad.says), std::string::npos)
        << bad.arguments << ": standard error does not say \"" << bad.says << "\":\n" << run.err;
    // The row with the missing script complains about a file, not about the syntax of the command
    // line, so its own message is accepted in place of the pointer to --help.
    EXPECT_TRUE(run.err.find("--help") != std::string::npos ||
                run.err.find("cannot be read") != std::string::npos)
        << bad.arguments << ": no hint\n" << run.err;
    // A finished demo ends with a line starting "seed=", so its absence shows that the bad option
    // stopped the tool before a session.
    EXPECT_EQ(run.out.find("seed="), std::string::npos) << bad.arguments << ": it ran";
  }
}

// A script that cannot be parsed is a usage error with status 2, unlike a failed expectation,
// which ends a session with status 3. Lines count from 1: in "open\nsend\n" the incomplete send is
// reported as s.txt:2.
TEST(ComsimOptions, ScriptSyntaxErrorsNameTheLine) {
  ScratchDir dir;
  struct Case {
    const char* script;
    const char* says;
  };
  // The row "within 3 parsecs" expects a complaint about the argument count: with an unknown unit
  // the words are not taken as a time limit and are left over as extra arguments.
  const Case kCases[] = {
      {"open\nsend\n", "s.txt:2: send takes 1 argument"},
      {"open\nfrobnicate\n", "s.txt:2: unknown command 'frobnicate'"},
      {"send \"unterminated\n", "s.txt:1: the quoted text has no closing"},
      {"open\nexpect OK within 3 parsecs\n", "s.txt:2: expect takes 1 argument"},
      {"format 9Q1\n", "s.txt:1: format: format '9Q1'"},
      {"open\nmodem hayes\n", "s.txt:2: the modem line comes before every command"},
      {"wait-mask cts sunrise\n", "s.txt:1: wait-mask: 'sunrise' is no event"},
      {"sleep S5\n", "s.txt:1: sleep: 'S5': S1, S2, S3 or S4"},
      {"wake-on-ring maybe\n", "s.txt:1: wake-on-ring: wake-on-ring on or wake-on-ring off"},
  };
  for (const Case& c : kCases) {
    // The same file name is used for each case because the expected messages contain "s.txt".
    dir.Write("s.txt", c.script);
    comsim_test::ToolRun run = RunComsim("run s.txt", dir.path());
    EXPECT_EQ(run.exit_status, 2) << c.script;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << c.script << "\n" << run.err;
  }
}

TEST(ComsimOptions, OutputsThatCannotBeWrittenExitFiveAndSayWhy) {
  ScratchDir dir;
  struct Case {
    const char* arguments;
    const char* says;
    bool ran;  // the failure shows only after the run
  };
  // A missing directory makes the open fail, which is noticed before the run. /dev/full opens
  // normally and fails each write with "No space left on device", so that error can only appear
  // once there is output to write.
  const Case kCases[] = {
      {"demo --trace no-such-dir/trace.txt", "--trace no-such-dir/trace.txt: cannot open", false},
      {"demo --json no-such-dir/s.json", "--json no-such-dir/s.json: cannot open", false},
      {"demo --pcap no-such-dir/c.pcap", "--pcap no-such-dir/c.pcap: cannot open", false},
      {"demo --json /dev/full", "--json /dev/full: write failed: No space left on device", true},
      {"demo --trace /dev/full", "--trace /dev/full: write failed", true},
      {"demo > /dev/full", "standard output: write failed: No space left on device", true},
      {"demo --export-registry /dev/full", "--export-registry /dev/full: write failed", true},
  };
  for (const Case& c : kCases) {
    comsim_test::ToolRun run = RunComsim(c.arguments, dir.path());
    EXPECT_EQ(run.exit_status, 5) << c.arguments << "\n" << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << c.arguments << "\n" << run.err;
    // The early failures must come before the session starts, so none of its transcript may be on
    // standard output.
    if (!c.ran) {
      EXPECT_EQ(run.out.find("driver korvcom"), std::string::npos) << c.arguments;
    }
  }
}

TEST(ComsimOptions, ABinaryCaptureRefusesATerminal) {
  int master = -1;
  // The child gets the new terminal as standard input, output and error, so its error message is
  // read from the master as well.
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execl(COMSIM_PATH, "comsim", "demo", "--pcap", "-", static_cast<char*>(nullptr));
    // Reached only if execl fails. _exit leaves without running the exit handlers copied from the
    // test process, and 127 cannot be mistaken for the expected 2.
    _exit(127);
  }
  std::string screen;
  // The output is drained before the child is waited for, since a child blocked on a full terminal
  // buffer would never exit.
  for (;;) {
    pollfd p{master, POLLIN, 0};
    // The 20 seconds apply to each wait for more output, not to the whole loop.
    if (poll(&p, 1, 20000) <= 0) break;
    char buf[512];
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the program has gone
    screen.append(buf, size_t(n));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // The master stays open until the child has been reaped; closing it earlier would hang up the
  // terminal and could kill the child by signal before it returned its status.
  close(master);
  EXPECT_EQ(WEXITSTATUS(status), 2) << screen;
  EXPECT_NE(screen.find("standard output is a terminal"), std::string::npos) << screen;
}

TEST(ComsimOptions, DashIsStandardOutputAndTheTranscriptMovesAside) {
  ScratchDir dir;
  comsim_test::ToolRun run = RunComsim("demo --json -", dir.path());
  EXPECT_EQ(run.exit_status, 0) << run.err;
  // Must stop the test here, because front() on an empty string is undefined.
  ASSERT_FALSE(run.out.empty());
  EXPECT_EQ(run.out.front(), '{') << run.out.substr(0, 200);
  EXPECT_NE(run.out.find("\"trace_hash\""), std::string::npos);
  EXPECT_NE(run.err.find("COM name: COM"), std::string::npos) << "the transcript is not on stderr";
}

TEST(ComsimOptions, VersionAndHelpAnswer) {
  ScratchDir dir;
  comsim_test::ToolRun version = RunComsim("--version", dir.path());
  EXPECT_EQ(version.exit_status, 0);
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(version.out.rfind("comsim ", 0), 0u) << version.out;
  comsim_test::ToolRun help = RunComsim("--help", dir.path());
  EXPECT_EQ(help.exit_status, 0);
  for (const char* line : {"Exit status:", "2  usage error", "5  an output file"})
    EXPECT_NE(help.out.find(line), std::string::npos) << line << "\n" << help.out;
  // The subcommand has its own help text, which has to show the script commands with their
  // optional parts.
  comsim_test::ToolRun run_help = RunComsim("run --help", dir.path());
  EXPECT_NE(run_help.out.find("expect TEXT [within 3s]"), std::string::npos) << run_help.out;
}

}  // namespace
