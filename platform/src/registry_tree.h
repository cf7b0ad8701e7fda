// Inside the simulated registry: the key tree, key handles and the fault
// table, shared by registry.cpp (tree and Zw services), regfile.cpp (.reg
// text) and rtl_registry.cpp (the Rtl helpers). Not for the driver.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "km/ntdef.h"
#include "sim/registry.h"
#include "sim/world.h"

namespace sim {

namespace reg {

struct Key {
  std::u16string name;                                   // as created (case kept)
  Key* parent = nullptr;                                 // nullptr for the root and once deleted
  std::map<std::u16string, std::shared_ptr<Key>> subkeys;  // by upper-cased name
  std::vector<RegistryValue> values;                     // in creation order
  bool deleted = false;

  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  // Frees the subtree without recursing once per level.
  ~Key();
};

std::u16string Upcase(std::u16string_view s);
bool EqualNoCase(std::u16string_view a, std::u16string_view b);
std::u16string PathOf(const Key& key);  // "\Registry\Machine\..."
RegistryValue* FindValue(Key& key, std::u16string_view name);
void PutValue(Key& key, std::u16string_view name, ULONG type, std::vector<uint8_t> data);
bool RemoveValue(Key& key, std::u16string_view name);
void MarkDeleted(Key& key);  // the key and its subtree

// Splits "\A\B\C" or "A\B" into components; empty components are dropped.
std::vector<std::u16string> SplitPath(std::u16string_view path);

// Turns a control path (kernel form or a .reg root name) into the kernel form.
// Returns false for a root the registry does not hold.
bool NormalizeControlPath(std::string_view path, std::u16string* kernel_path);

struct KeyHandle;

}  // namespace reg

struct Registry::Tree : std::enable_shared_from_this<Registry::Tree> {
  std::shared_ptr<reg::Key> root;  // unnamed; its child is "Registry"
  std::set<reg::KeyHandle*> handles;
  bool report_leaked_handles = true;

  struct ActiveFault {
    int id;
    RegistryFault fault;
    std::u16string key;  // kernel form, upper-cased; empty: any
    std::u16string value;
    int seen = 0;
    int hits = 0;
  };
  std::vector<ActiveFault> faults;
  int next_fault_id = 1;
  const void* caller = nullptr;  // return address of the service being run, for fault reports

  // Looks a key up from `base` (the root when null). Missing: nullptr.
  std::shared_ptr<reg::Key> Find(const std::shared_ptr<reg::Key>& base,
                                 const std::vector<std::u16string>& parts) const;
  std::shared_ptr<reg::Key> FindPath(std::u16string_view kernel_path) const;
  // Creates what is missing along the way.
  std::shared_ptr<reg::Key> CreatePath(std::u16string_view kernel_path);

  // The failure to inject for this call, or STATUS_SUCCESS: the registry's
  // own faults first, then the named sites of sim/faults.h
  // ("registry.ZwOpenKey" ..., keyed by the key path for key operations and
  // by the value name for value operations).
  NTSTATUS CheckFault(RegistryOp op, std::u16string_view key_path, std::u16string_view value);
  NTSTATUS CheckNamedSite(RegistryOp op, std::u16string_view key_path, std::u16string_view value);
};

namespace reg {

struct KeyHandle final : HandleObject {
  std::shared_ptr<Registry::Tree> tree;
  std::shared_ptr<Key> key;
  ACCESS_MASK access = 0;  // granted: generic rights mapped to the key's own (KEY_READ, ...)
  std::u16string path;  // as opened, for reports

  const char* TypeName() const override { return "Key"; }
  NTSTATUS Close() override;
};

// The key behind a handle that was opened with every right in `needed`;
// STATUS_INVALID_HANDLE, STATUS_OBJECT_TYPE_MISMATCH, STATUS_ACCESS_DENIED
// (a right missing, checked first, as the object manager does when it
// references the handle) or STATUS_KEY_DELETED when there is none.
NTSTATUS KeyFromHandle(HANDLE handle, std::shared_ptr<Key>* key, ACCESS_MASK needed = 0);

HANDLE NewHandle(Registry::Tree& tree, std::shared_ptr<Key> key, ACCESS_MASK access);

// Opens or creates the key named by a kernel path relative to `base` (the
// tree root when null and the path is absolute). `create` makes the last
// component only; `create_parents` makes every missing one. Fault checks
// apply (OpenKey or CreateKey on the full path).
NTSTATUS OpenKeyAt(Registry::Tree& tree, const std::shared_ptr<Key>& base,
                   std::u16string_view name, bool create, bool create_parents,
                   std::shared_ptr<Key>* key, ULONG* disposition);

// Checks at the entry of every kernel registry service: PASSIVE_LEVEL, a
// scheduling point; records the caller for fault reports.
void EnterService(const char* name, const void* caller);

std::string StatusText(NTSTATUS status);

}  // namespace reg
}  // namespace sim
