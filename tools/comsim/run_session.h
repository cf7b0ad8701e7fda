// Runs a script (comsim run, comsim demo) in a world of its own on virtual
// time, prints the transcript, the summary and, last,
// "seed=<n> trace=<16 hex digits>"; returns the exit status.
#pragma once

#include "options/run_options.h"
#include "script.h"

namespace comsim {

int RunScript(const Script& script, RunOptions& options);

}  // namespace comsim
