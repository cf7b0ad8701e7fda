// Names of the driver's routines for the trace, from the symbol table of
// comsim's own executable: a DPC or a system thread is shown by the routine
// it runs (ReadDoneDpcRoutine, ServiceThread) instead of a number only.
#pragma once

namespace comsim {

// Installs the namer (sim::SetRoutineNamer). Without a symbol table (a
// stripped binary) routines stay unnamed.
void NameRoutinesFromSymbols();

}  // namespace comsim
