#include <cstdio>
#include "sim/world.h"
int main() {
  sim::World world;
  world.Run([] {});
  std::printf("seed=%llu trace=%016llx\n", (unsigned long long)world.seed(), (unsigned long long)world.TraceHash());
  return 0;
}
