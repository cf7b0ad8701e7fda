// The routine namer of sim/world.h: process-wide, as the code it names is.
#include "sim/world.h"

namespace sim {
namespace {
std::function<std::string(const void*)>& Namer() {
  static std::function<std::string(const void*)> namer;
  return namer;
}
}  // namespace

void SetRoutineNamer(std::function<std::string(const void* routine)> namer) {
  Namer() = std::move(namer);
}

std::string RoutineName(const void* routine) {
  return Namer() && routine ? Namer()(routine) : std::string();
}

}  // namespace sim
