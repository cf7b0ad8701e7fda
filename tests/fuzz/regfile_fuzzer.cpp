// .reg files through the importer: the input is imported into the
// machine's registry; what was imported must export and import again to
// the same tree; then the driver loads on that registry (its parameters,
// the COM-number database, a modem's device key) and a modem is plugged and
// unplugged. Any broken kernel rule, leak or round trip that changes the
// tree is a crash.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "sim/registry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  fuzz::RunInWorld("regfile", [&] {
    sim::Registry& registry = sim::CurrentRegistry();
    std::string error;
    if (!registry.Import(text, &error)) return;
    const std::string exported = registry.Export();
    sim::Registry again;
    if (!again.Import(exported, &error)) {
      std::fprintf(stderr, "regfile: the export of an import does not import: %s\n%s\n",
                   error.c_str(), exported.c_str());
      std::abort();
    }
    if (again.Export() != exported) {
      std::fprintf(stderr, "regfile: an export imported again exports differently:\n%s\n---\n%s\n",
                   exported.c_str(), again.Export().c_str());
      std::abort();
    }
    auto m = fuzz::Machine::Plug(std::make_shared<usbsim::LoopbackModem>());
    m->Unplug();
  });
  return 0;
}
