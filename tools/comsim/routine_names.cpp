/*
 * Lets the simulator's trace show routines by name, using the symbol table in the running
 * executable's own file. NameRoutinesFromSymbols loads the table once and installs a callback that
 * asks Symbols::Find for each address. If loading fails, no callback is installed.
 */
#include "routine_names.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/world.h"

namespace comsim {
namespace {

// The function symbols of the executable, mapped from the file and sorted
// by address; a name is demangled only when a routine is looked up, so a
// large binary (a sanitizer build) costs little at start.
class Symbols {
 public:
  bool Load();
  std::string Find(const void* routine);

 private:
  struct Entry {
    uintptr_t address;
    const char* name;  // in the mapping
  };
  // Stays mapped after Load, since the names in entries_ point into it.
  const char* image_ = nullptr;
  size_t size_ = 0;
  std::vector<Entry> entries_;
  std::map<uintptr_t, std::string> found_;
};

bool Symbols::Load() {
  int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  void* map = fstat(fd, &st) == 0 ? mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0)
                                  : MAP_FAILED;
  // The mapping outlives the descriptor, so it can be closed on success and failure alike.
  close(fd);
  if (map == MAP_FAILED) return false;
  image_ = static_cast<const char*>(map);
  size_ = size_t(st.st_size);
  if (size_ < sizeof(Elf64_Ehdr)) return false;
  const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(image_);
  // Only a 64-bit ELF file whose section table lies within the mapping is read further.
  if (std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_ident[EI_CLASS] != ELFCLASS64 ||
      eh->e_shoff + uint64_t(eh->e_shnum) * sizeof(Elf64_Shdr) > size_)
    return false;
  // A position-independent executable is loaded at a base; its symbols
  // are offsets from it.
  uintptr_t base = 0;
  if (eh->e_type == ET_DYN) {
    Dl_info info{};
    // Any address inside the executable serves to find its load base. With a base of
    // 0x555555554000, a symbol value of 0x1200 becomes 0x555555555200.
    if (!dladdr(reinterpret_cast<void*>(&NameRoutinesFromSymbols), &info)) return false;
    base = reinterpret_cast<uintptr_t>(info.dli_fbase);
  }
  const auto* sections = reinterpret_cast<const Elf64_Shdr*>(image_ + eh->e_shoff);
  for (int i = 0; i < eh->e_shnum; ++i) {
    const Elf64_Shdr& sh = sections[i];
    // For a symbol table, sh_link is the index of the section holding its names.
    if (sh.sh_type != SHT_SYMTAB || sh.sh_link >= eh->e_shnum) continue;
    const Elf64_Shdr& strings = sections[sh.sh_link];
    if (sh.sh_offset + sh.sh_size > size_ || strings.sh_offset + strings.sh_size > size_) continue;
    const auto* symbols = reinterpret_cast<const Elf64_Sym*>(image_ + sh.sh_offset);
    size_t count = sh.sh_size / sizeof(Elf64_Sym);
    for (size_t k = 0; k < count; ++k) {
      const Elf64_Sym& s = symbols[k];
      // A zero value marks a symbol without an address here, such as an undefined one.
      if (ELF64_ST_TYPE(s.st_info) != STT_FUNC || !s.st_value || s.st_name >= strings.sh_size)
        continue;
      entries_.push_back({base + s.st_value, image_ + strings.sh_offset + s.st_name});
    }
  }
  // Find's binary search depends on this order.
  std::sort(entries_.begin(), entries_.end(),
            [](const Entry& a, const Entry& b) { return a.address < b.address; });
  return !entries_.empty();
}

std::string Symbols::Find(const void* routine) {
  uintptr_t address = reinterpret_cast<uintptr_t>(routine);
  auto cached = found_.find(address);
  if (cached != found_.end()) return cached->second;
  auto it = std::lower_bound(entries_.begin(), entries_.end(), address,
                             [](const Entry& e, uintptr_t a) { return e.address < a; });
  std::string name;
  // Only the exact start of a function matches; an address inside one gets an empty name.
  if (it != entries_.end() && it->address == address) {
    int status = 0;
    // __cxa_demangle allocates with malloc, hence std::free. A name it cannot demangle, such as a
    // plain C one, is used as it stands.
    std::unique_ptr<char, void (*)(void*)> plain(abi::__cxa_demangle(it->name, nullptr, nullptr, &status),
                                                 std::free);
    name = status == 0 && plain ? plain.get() : it->name;
    // "ReadDoneDpcRoutine(_KDPC*, void*, void*, void*)" -> "ReadDoneDpcRoutine"
    size_t paren = name.find('(');
    if (paren != std::string::npos) name.resize(paren);
  }
  // Misses are stored too, as empty strings, so they are not searched for again.
  found_.emplace(address, name);
  return name;
}

}  // namespace

void NameRoutinesFromSymbols() {
  auto symbols = std::make_shared<Symbols>();
  if (!symbols->Load()) return;
  // The lambda's shared_ptr keeps the table alive for as long as the namer is installed.
  sim::SetRoutineNamer([symbols](const void* routine) { return symbols->Find(routine); });
}

}  // namespace comsim
