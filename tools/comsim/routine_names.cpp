#include "routine_names.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/world.h"

namespace comsim {
namespace {

// Function symbols of the executable by their address in this process.
std::map<uintptr_t, std::string> ReadFunctionSymbols() {
  std::map<uintptr_t, std::string> names;
  std::ifstream in("/proc/self/exe", std::ios::binary);
  std::vector<char> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (image.size() < sizeof(Elf64_Ehdr)) return names;
  const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(image.data());
  if (std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_ident[EI_CLASS] != ELFCLASS64 ||
      eh->e_shoff + uint64_t(eh->e_shnum) * sizeof(Elf64_Shdr) > image.size())
    return names;
  // A position-independent executable is loaded at a base; its symbols
  // are offsets from it.
  uintptr_t base = 0;
  if (eh->e_type == ET_DYN) {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&ReadFunctionSymbols), &info)) return names;
    base = reinterpret_cast<uintptr_t>(info.dli_fbase);
  }
  const auto* sections = reinterpret_cast<const Elf64_Shdr*>(image.data() + eh->e_shoff);
  for (int i = 0; i < eh->e_shnum; ++i) {
    const Elf64_Shdr& sh = sections[i];
    if (sh.sh_type != SHT_SYMTAB || sh.sh_link >= eh->e_shnum) continue;
    const Elf64_Shdr& strings = sections[sh.sh_link];
    if (sh.sh_offset + sh.sh_size > image.size() || strings.sh_offset + strings.sh_size > image.size())
      continue;
    const auto* symbols = reinterpret_cast<const Elf64_Sym*>(image.data() + sh.sh_offset);
    size_t count = sh.sh_size / sizeof(Elf64_Sym);
    for (size_t k = 0; k < count; ++k) {
      const Elf64_Sym& s = symbols[k];
      if (ELF64_ST_TYPE(s.st_info) != STT_FUNC || !s.st_value || s.st_name >= strings.sh_size)
        continue;
      const char* mangled = image.data() + strings.sh_offset + s.st_name;
      int status = 0;
      std::unique_ptr<char, void (*)(void*)> plain(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                   std::free);
      std::string name = status == 0 && plain ? plain.get() : mangled;
      // "ReadDoneDpcRoutine(_KDPC*, void*, void*, void*)" -> "ReadDoneDpcRoutine"
      size_t paren = name.find('(');
      if (paren != std::string::npos) name.resize(paren);
      names.emplace(base + s.st_value, name);
    }
  }
  return names;
}

}  // namespace

void NameRoutinesFromSymbols() {
  auto names = std::make_shared<std::map<uintptr_t, std::string>>(ReadFunctionSymbols());
  if (names->empty()) return;
  sim::SetRoutineNamer([names](const void* routine) {
    auto it = names->find(reinterpret_cast<uintptr_t>(routine));
    return it == names->end() ? std::string() : it->second;
  });
}

}  // namespace comsim
