// The exit statuses every comsim command uses; `comsim --help` lists them.
#pragma once

namespace comsim {

inline constexpr int kExitClean = 0;
inline constexpr int kExitFindings = 1;    // the verifier reported something
inline constexpr int kExitUsage = 2;       // bad command line or script syntax
inline constexpr int kExitStepFailed = 3;  // a step (an expectation, a port call) did not work
inline constexpr int kExitIncomplete = 4;  // deadlock, or the run was stopped
inline constexpr int kExitOutput = 5;      // an output file could not be opened or written

// The text of --help's footer.
inline constexpr const char* kExitCodeHelp =
    "Exit status:\n"
    "  0  the run was clean\n"
    "  1  the verifier reported findings\n"
    "  2  usage error (options, script syntax)\n"
    "  3  a step did not work (an expectation failed, the port refused a call)\n"
    "  4  deadlock, or the run was stopped\n"
    "  5  an output file could not be opened or written";

}  // namespace comsim
