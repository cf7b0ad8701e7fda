// `comsim demo`, the tool's main command, run as a user runs it: the built
// binary, its printed dialogue with the modem, its exit status, its last
// line, and the registry it exports.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/scratch_dir.h"

#ifndef COMSIM_PATH
#error "COMSIM_PATH names the comsim binary under test"
#endif

namespace {

struct ToolRun {
  int exit_status = -1;
  std::vector<std::string> lines;  // stdout
  std::string output;

  std::string last_line() const { return lines.empty() ? "" : lines.back(); }
};

// Runs comsim with `arguments`; its standard error goes to the test's.
ToolRun RunComsim(const std::string& arguments) {
  ToolRun run;
  std::string command = std::string("'") + COMSIM_PATH + "' " + arguments;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) {
    ADD_FAILURE() << "cannot start " << command;
    return run;
  }
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, n);
  int status = pclose(pipe);
  run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::istringstream in(run.output);
  for (std::string line; std::getline(in, line);) run.lines.push_back(line);
  return run;
}

// One exchange of the transcript: what the application sent ("> " lines)
// and everything the modem sent back before the next "> " line.
struct Exchange {
  std::string sent;
  std::string received;
};

std::vector<Exchange> Transcript(const ToolRun& run) {
  static const std::regex kLine(R"(^\s+\[\s*[0-9.]+\] ([<>]) (.*?)(\s{4}\(.*\))?$)");
  std::vector<Exchange> exchanges;
  for (const std::string& line : run.lines) {
    std::smatch m;
    if (!std::regex_match(line, m, kLine)) continue;
    if (m[1] == ">") {
      exchanges.push_back({m[2], ""});
    } else if (!exchanges.empty()) {
      exchanges.back().received += m[2].str();
    }
  }
  return exchanges;
}

const Exchange* Find(const std::vector<Exchange>& exchanges, const std::string& prefix) {
  for (const Exchange& e : exchanges)
    if (e.sent.compare(0, prefix.size(), prefix) == 0) return &e;
  return nullptr;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ComsimDemo, HoldsTheDialogueAndExitsCleanly) {
  ScratchDir dir;
  const std::string reg = dir.File("export.reg");
  ToolRun run = RunComsim("demo --export-registry '" + reg + "'");
  SCOPED_TRACE(run.output);
  EXPECT_EQ(run.exit_status, 0);

  // Each command with the result the modem gives it, in this order; the
  // transcript escapes control characters.
  struct Step {
    const char* sent;
    const char* result;
  };
  // clang-format off
  const Step kSteps[] = {
      {"ATZ\\r", "\\r\\nOK\\r\\n"},
      {"ATI\\r", "\\r\\nOK\\r\\n"},
      {"ATD",    "\\r\\nCONNECT"},
      {"+++",    "\\r\\nOK\\r\\n"},
      {"ATH\\r", "\\r\\nNO CARRIER\\r\\n"},
  };
  // clang-format on
  std::vector<Exchange> exchanges = Transcript(run);
  size_t previous = 0;
  for (const Step& step : kSteps) {
    const Exchange* e = Find(exchanges, step.sent);
    ASSERT_NE(e, nullptr) << "no \"> " << step.sent << "\" in the transcript";
    EXPECT_NE(e->received.find(step.result), std::string::npos)
        << step.sent << " was answered with " << e->received;
    size_t index = size_t(e - exchanges.data());
    EXPECT_GE(index, previous) << step.sent << " out of order";
    previous = index;
  }
  // Data mode carried the host's line to the remote end and its answer back.
  const Exchange* data = Find(exchanges, "hello from the host");
  ASSERT_NE(data, nullptr);
  EXPECT_NE(data->received.find("hello from the remote end"), std::string::npos);

  EXPECT_NE(run.output.find("verifier findings: 0\n"), std::string::npos);
  EXPECT_NE(run.output.find("COM name: COM"), std::string::npos);
  EXPECT_TRUE(std::regex_match(run.last_line(), std::regex("seed=1 trace=[0-9a-f]{16}")))
      << run.last_line();

  // The port's number stays in its hardware key after the removal.
  std::string exported = ReadFile(reg);
  EXPECT_NE(exported.find("Windows Registry Editor"), std::string::npos);
  EXPECT_TRUE(std::regex_search(exported, std::regex(R"("PortName"="COM[0-9]+")")))
      << "no PortName in the exported registry";
}

TEST(ComsimDemo, SameSeedPrintsTheSameLastLine) {
  ToolRun first = RunComsim("demo --seed 4242");
  ToolRun second = RunComsim("demo --seed 4242");
  EXPECT_EQ(first.exit_status, 0) << first.output;
  EXPECT_TRUE(std::regex_match(first.last_line(), std::regex("seed=4242 trace=[0-9a-f]{16}")))
      << first.last_line();
  EXPECT_EQ(first.last_line(), second.last_line());
}

}  // namespace
