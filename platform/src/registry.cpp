// The simulated registry: the key tree of a world, the controls for tests
// and tools, and the Zw key services the driver calls.
#include "sim/registry.h"

#include <algorithm>
#include <cstring>

#include "km/ke.h"
#include "km/zw.h"
#include "registry_tree.h"
#include "sim/faults.h"

namespace sim {
namespace reg {

namespace {

// Keeps an in-memory tree of registry keys and serves it two ways: controls that address keys by
// UTF-8 path, and Zw services that work through handles with granted access. Apart from the flush,
// a service first notes its caller and yields, then resolves its handle or name and asks for an
// injected fault before it changes anything. Parents own their subkeys through shared pointers,
// while a subkey points back with a plain pointer. Open handles share both the key and the tree,
// so a deleted key is marked and emptied rather than pulled from under them. Subkeys are found by
// upper-cased name and values by a caseless scan, and both keep the spelling they were first
// given.
constexpr char16_t kSep = u'\\';

// Upper case for the registry's name comparisons: ASCII and Latin-1, which
// covers every name the machine holds.
char16_t UpChar(char16_t c) {
  // The lower and upper case letters lie 32 apart: u'a' is 0x61 and u'A' is 0x41.
  if (c >= u'a' && c <= u'z') return c - 32;
  // 0xF7 is the division sign, which sits among the lower case letters but has no upper case;
  // subtracting 32 would turn it into the multiplication sign.
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 32;
  // The upper case of this letter lies outside Latin-1, so the offset of 32 does not hold for it.
  if (c == 0xFF) return 0x178;
  return c;
}

}  // namespace

// Gives the form under which subkeys are stored in a key's map. Lookup, insertion and erasure must
// all go through it, or a key could be present and not be found.
std::u16string Upcase(std::u16string_view s) {
  std::u16string out(s);
  for (auto& c : out) c = UpChar(c);
  return out;
}

// Folds with the same table as Upcase, so value names and fault filters compare by the same rule
// as key names.
bool EqualNoCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (UpChar(a[i]) != UpChar(b[i])) return false;
  }
  return true;
}

// Climbs the parent pointers and writes the names out in reverse. The root has no parent and so
// adds no name; asked for the root itself, the result is a single separator. MarkDeleted clears
// the parent pointer, so a path that is needed after a deletion has to be taken before it.
std::u16string PathOf(const Key& key) {
  std::vector<const Key*> chain;
  for (const Key* k = &key; k && k->parent; k = k->parent) chain.push_back(k);
  std::u16string path;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    path += kSep;
    path += (*it)->name;
  }
  return path.empty() ? std::u16string(1, kSep) : path;
}

// The result points into the key's own list and holds only until a value is added or removed.
RegistryValue* FindValue(Key& key, std::u16string_view name) {
  for (auto& v : key.values) {
    if (EqualNoCase(v.name, name)) return &v;
  }
  return nullptr;
}

// A value that exists is overwritten in place, so it keeps its position in the enumeration and the
// spelling of its name; a new one goes to the end.
void PutValue(Key& key, std::u16string_view name, ULONG type, std::vector<uint8_t> data) {
  if (RegistryValue* v = FindValue(key, name)) {
    v->type = type;
    v->data = std::move(data);
    return;
  }
  key.values.push_back(RegistryValue{std::u16string(name), type, std::move(data)});
}

// Later values move down one place. A caller that deletes index 0 while enumerating finds the
// former index 1 at index 0.
bool RemoveValue(Key& key, std::u16string_view name) {
  for (auto it = key.values.begin(); it != key.values.end(); ++it) {
    if (EqualNoCase(it->name, name)) {
      key.values.erase(it);
      return true;
    }
  }
  return false;
}

// Both walk the subtree with a list of their own: a tree may be thousands of
// levels deep, more than a fiber's stack holds frames for.
Key::~Key() {
  std::vector<std::shared_ptr<Key>> pending;
  for (auto& [_, sub] : subkeys) pending.push_back(std::move(sub));
  // Only emptied pointers are left in the map at this point.
  subkeys.clear();
  while (!pending.empty()) {
    // Moving the pointer out makes k the one reference held here, so a count of 1 below means that
    // nobody else has the key.
    std::shared_ptr<Key> k = std::move(pending.back());
    pending.pop_back();
    // A key someone still holds (an open handle) keeps its subtree.
    if (k.use_count() != 1) continue;
    // The subkeys move to the list before k goes out of scope, so its own destructor finds an
    // empty map and the nesting stays one level deep.
    for (auto& [_, sub] : k->subkeys) pending.push_back(std::move(sub));
    k->subkeys.clear();
  }  // each key is freed here with no subkeys left to descend into
}

// Turns a whole subtree into dead keys that open handles may still refer to. It does not take
// `top` out of its parent's map; the caller does that, and must hold a reference to `top` until
// this returns.
void MarkDeleted(Key& top) {
  std::vector<Key*> subtree;  // each key before its descendants
  // Plain pointers are enough here: no key is released until the second loop, when the list is
  // complete.
  std::vector<Key*> pending = {&top};
  while (!pending.empty()) {
    Key* key = pending.back();
    pending.pop_back();
    subtree.push_back(key);
    for (auto& [_, sub] : key->subkeys) pending.push_back(sub.get());
  }
  // Descendants first: a key's subkeys, released here, have none left.
  for (auto it = subtree.rbegin(); it != subtree.rend(); ++it) {
    Key& key = **it;
    key.deleted = true;
    // The parent may be freed while a handle still holds this key, so the back pointer must not
    // survive.
    key.parent = nullptr;
    key.subkeys.clear();
    key.values.clear();
  }
}

std::vector<std::u16string> SplitPath(std::u16string_view path) {
  std::vector<std::u16string> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find(kSep, i);
    if (j == std::u16string_view::npos) j = path.size();
    if (j > i) parts.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

// Accepts a kernel path or one that starts with a root's long or short name, in any case and with
// either slash. HKLM/Software becomes \Registry\Machine\Software. On false, `kernel_path` is left
// as it was.
bool NormalizeControlPath(std::string_view path, std::u16string* kernel_path) {
  std::u16string p = Utf8ToUtf16(path);
  std::replace(p.begin(), p.end(), u'/', kSep);
  static const struct {
    const char16_t* prefix;
    const char16_t* kernel;
  } kRoots[] = {
      {u"HKEY_LOCAL_MACHINE", u"\\Registry\\Machine"},
      {u"HKLM", u"\\Registry\\Machine"},
      {u"HKEY_USERS", u"\\Registry\\User"},
      {u"HKU", u"\\Registry\\User"},
  };
  if (!p.empty() && p[0] == kSep) {
    auto parts = SplitPath(p);
    if (parts.empty() || !EqualNoCase(parts[0], u"Registry")) return false;
    *kernel_path = p;
    return true;
  }
  for (const auto& r : kRoots) {
    std::u16string_view prefix(r.prefix);
    // The character after the prefix must be a separator or the end, so that HKLMX is not taken
    // for HKLM followed by an X.
    if (p.size() >= prefix.size() && EqualNoCase(std::u16string_view(p).substr(0, prefix.size()), prefix) &&
        (p.size() == prefix.size() || p[prefix.size()] == kSep)) {
      *kernel_path = std::u16string(r.kernel) + p.substr(prefix.size());
      return true;
    }
  }
  return false;
}

// A status without a name here, such as STATUS_CANNOT_DELETE, appears in traces as its hexadecimal
// number.
std::string StatusText(NTSTATUS status) {
  switch (status) {
    case STATUS_SUCCESS: return "STATUS_SUCCESS";
    case STATUS_BUFFER_OVERFLOW: return "STATUS_BUFFER_OVERFLOW";
    case STATUS_BUFFER_TOO_SMALL: return "STATUS_BUFFER_TOO_SMALL";
    case STATUS_OBJECT_NAME_NOT_FOUND: return "STATUS_OBJECT_NAME_NOT_FOUND";
    case STATUS_OBJECT_PATH_SYNTAX_BAD: return "STATUS_OBJECT_PATH_SYNTAX_BAD";
    case STATUS_INVALID_HANDLE: return "STATUS_INVALID_HANDLE";
    case STATUS_INVALID_PARAMETER: return "STATUS_INVALID_PARAMETER";
    case STATUS_KEY_DELETED: return "STATUS_KEY_DELETED";
    case STATUS_NO_MORE_ENTRIES: return "STATUS_NO_MORE_ENTRIES";
    case STATUS_INSUFFICIENT_RESOURCES: return "STATUS_INSUFFICIENT_RESOURCES";
    case STATUS_ACCESS_DENIED: return "STATUS_ACCESS_DENIED";
    default: return Format("0x%08X", (unsigned)status);
  }
}

// The object frees itself, so nobody may touch it after this call. It must leave the tree's set
// first, because its share of the tree goes with it.
NTSTATUS KeyHandle::Close() {
  tree->handles.erase(this);
  delete this;
  return STATUS_SUCCESS;
}

// Turns a handle into a shared reference to a live key; `key` is written only on success. The
// checks run in a fixed order: a handle that lacks the rights gets STATUS_ACCESS_DENIED even when
// its key has been deleted.
NTSTATUS KeyFromHandle(HANDLE handle, std::shared_ptr<Key>* key, ACCESS_MASK needed) {
  HandleObject* object = handle ? LookupHandle(handle) : nullptr;
  if (!object) return STATUS_INVALID_HANDLE;
  // The handle table holds objects of other kinds too, so a valid handle need not be a key.
  auto* kh = dynamic_cast<KeyHandle*>(object);
  if (!kh) return STATUS_OBJECT_TYPE_MISMATCH;
  // Every needed bit must have been granted, not just one of them.
  if ((kh->access & needed) != needed) {
    Trace("registry", "handle to %s opened with access 0x%X, 0x%X needed -> STATUS_ACCESS_DENIED",
          Utf16ToUtf8(kh->path).c_str(), unsigned(kh->access), unsigned(needed));
    return STATUS_ACCESS_DENIED;
  }
  if (kh->key->deleted) return STATUS_KEY_DELETED;
  *key = kh->key;
  return STATUS_SUCCESS;
}

namespace {

constexpr ACCESS_MASK kMaximumAllowed = 0x02000000;

// What a handle asked for with `desired` is granted: the generic rights
// mapped to a key's own, as the key type's generic mapping does, and the
// most there is for MAXIMUM_ALLOWED (the kernel's caller may do anything).
ACCESS_MASK GrantedKeyAccess(ACCESS_MASK desired) {
  // The generic bits are removed after their meaning is read, since the later checks look at
  // specific rights alone. GENERIC_READ becomes KEY_READ, which lets ZwQueryValueKey through and
  // leaves ZwSetValueKey refused.
  ACCESS_MASK granted = desired & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL |
                                    kMaximumAllowed);
  if (desired & GENERIC_READ) granted |= KEY_READ;
  if (desired & GENERIC_WRITE) granted |= KEY_WRITE;
  if (desired & GENERIC_EXECUTE) granted |= KEY_EXECUTE;
  if (desired & (GENERIC_ALL | kMaximumAllowed)) granted |= KEY_ALL_ACCESS;
  return granted;
}

}  // namespace

// Wraps the key in a handle object that Close later frees.
HANDLE NewHandle(Registry::Tree& tree, std::shared_ptr<Key> key, ACCESS_MASK access) {
  auto* kh = new KeyHandle;
  // The handle keeps the tree alive: a world's components may go before the
  // handle table does.
  kh->tree = tree.shared_from_this();
  // Must come before the key is moved below. The text is stored because the path can no longer be
  // worked out once the key is deleted, yet traces and leak reports still name it.
  kh->path = PathOf(*key);
  kh->key = std::move(key);
  kh->access = GrantedKeyAccess(access);
  // This set is what the open handle count and the leak report are drawn from.
  tree.handles.insert(kh);
  return MakeHandle(kh);
}

// Walks from `base`, or from the root when there is none, and opens or creates the last part. A
// name without a base must start with a separator and a name with a base must not; an empty name
// with a base opens the base again. `key` and `disposition` are written only on success.
NTSTATUS OpenKeyAt(Registry::Tree& tree, const std::shared_ptr<Key>& base,
                   std::u16string_view name, bool create, bool create_parents,
                   std::shared_ptr<Key>* key, ULONG* disposition) {
  const RegistryOp op = create ? RegistryOp::CreateKey : RegistryOp::OpenKey;
  std::shared_ptr<Key> start = base;
  if (!start) {
    if (name.empty() || name[0] != kSep) return STATUS_OBJECT_PATH_SYNTAX_BAD;
    start = tree.root;
  } else if (!name.empty() && name[0] == kSep) {
    return STATUS_OBJECT_PATH_SYNTAX_BAD;
  }
  auto parts = SplitPath(name);
  // The root itself cannot be opened by name: an absolute path has to go through Registry.
  if (!base && (parts.empty() || !EqualNoCase(parts[0], u"Registry"))) {
    return STATUS_OBJECT_NAME_NOT_FOUND;
  }
  // The full path is rebuilt from the parts, so doubled or trailing separators in the name do not
  // keep a fault from matching. With base \Registry\Machine and name Software\App it is
  // \Registry\Machine\Software\App.
  std::u16string full = base ? PathOf(*base) : std::u16string();
  for (const auto& p : parts) {
    // PathOf gives a lone separator for the root; adding another would double it.
    if (!(full.size() == 1 && full[0] == kSep)) full += kSep;
    full += p;
  }
  // Asked before the walk, so a create that is made to fail leaves no new keys behind.
  if (NTSTATUS s = tree.CheckFault(op, full, u""); !NT_SUCCESS(s)) return s;

  std::shared_ptr<Key> cur = start;
  for (size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    auto it = cur->subkeys.find(Upcase(parts[i]));
    if (it != cur->subkeys.end()) {
      cur = it->second;
      continue;
    }
    // Without `create_parents` only the last part may be missing, so a failed create adds nothing.
    // With it, each missing level is made on the way down.
    if (!create || (!last && !create_parents)) return STATUS_OBJECT_NAME_NOT_FOUND;
    auto k = std::make_shared<Key>();
    k->name = parts[i];
    // A plain pointer, because a shared one would form a cycle with the parent's map and neither
    // key would ever be freed.
    k->parent = cur.get();
    cur->subkeys.emplace(Upcase(parts[i]), k);
    cur = k;
    if (last && disposition) *disposition = REG_CREATED_NEW_KEY;
    if (last) {
      *key = cur;
      return STATUS_SUCCESS;
    }
  }
  // Reached when the last part already existed, or when there were no parts; creating a key that
  // exists is therefore a success.
  if (disposition) *disposition = REG_OPENED_EXISTING_KEY;
  *key = cur;
  return STATUS_SUCCESS;
}

// Common entry of the Zw services, to be called before a service looks at its handle: other code
// may run at the yield, and a key looked up earlier could be deleted by then.
void EnterService(const char* name, const void* caller) {
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
    Report("irql.registry-above-passive",
           Format("%s called at IRQL %u", name, unsigned(KeGetCurrentIrql())));
  }
  // The fault check takes no caller argument, so the address is left in the tree for
  // CheckNamedSite to pass on.
  CurrentRegistry().tree().caller = caller;
  // Registry services are paged code and may block: a scheduling point.
  YieldPoint(name);
}

}  // namespace reg

using reg::Key;

// ---------------------------------------------------------------------------
// The tree.

std::shared_ptr<Key> Registry::Tree::Find(const std::shared_ptr<Key>& base,
                                          const std::vector<std::u16string>& parts) const {
  // With no parts this is the starting key itself; a missing level gives null.
  std::shared_ptr<Key> cur = base ? base : root;
  for (const auto& p : parts) {
    auto it = cur->subkeys.find(reg::Upcase(p));
    if (it == cur->subkeys.end()) return nullptr;
    cur = it->second;
  }
  return cur;
}

std::shared_ptr<Key> Registry::Tree::FindPath(std::u16string_view kernel_path) const {
  return Find(root, reg::SplitPath(kernel_path));
}

// Makes every missing level and leaves existing keys alone, so it may be called again for the same
// path. It asks for no faults and no access, which suits the controls.
std::shared_ptr<Key> Registry::Tree::CreatePath(std::u16string_view kernel_path) {
  std::shared_ptr<Key> cur = root;
  for (const auto& p : reg::SplitPath(kernel_path)) {
    auto up = reg::Upcase(p);
    auto it = cur->subkeys.find(up);
    if (it == cur->subkeys.end()) {
      auto k = std::make_shared<Key>();
      k->name = p;
      k->parent = cur.get();
      // The iterator from emplace serves the common step below, so a new key and a found one
      // continue the same way.
      it = cur->subkeys.emplace(up, std::move(k)).first;
    }
    cur = it->second;
  }
  return cur;
}

// Returns the status of the first fault, in the order they were added, whose filters and counters
// let it fire. A fault that is spent or still skipping does not end the search, so a later one may
// answer for the same call.
NTSTATUS Registry::Tree::CheckFault(RegistryOp op, std::u16string_view key_path,
                                    std::u16string_view value) {
  const std::u16string key_up = reg::Upcase(key_path);
  for (auto& f : faults) {
    if (f.fault.op != RegistryOp::Any && f.fault.op != op) continue;
    // Both sides are upper case already, as AddFault stores the key that way. An empty key in a
    // fault matches every key.
    if (!f.key.empty() && f.key != key_up) continue;
    if (!f.fault.any_value && !reg::EqualNoCase(f.value, value)) continue;
    // A negative `fail_calls` sets no limit.
    if (f.fault.fail_calls >= 0 && f.hits >= f.fault.fail_calls) continue;
    // Counts only calls that passed the filters. With skip_calls 2 and fail_calls 1, the first two
    // matching calls pass, the third fails, and from the fourth on the limit above stops the
    // fault.
    if (f.seen++ < f.fault.skip_calls) continue;
    ++f.hits;
    Trace("registry.fault",
          "%s %s \"%s\" -> %s", RegistryOpName(op), Utf16ToUtf8(key_path).c_str(),
                 Utf16ToUtf8(value).c_str(), reg::StatusText(f.fault.status).c_str());
    return f.fault.status;
  }
  // The general fault sites are asked only when no listed fault has answered.
  return CheckNamedSite(op, key_path, value);
}

NTSTATUS Registry::Tree::CheckNamedSite(RegistryOp op, std::u16string_view key_path,
                                        std::u16string_view value) {
  // Indexed by the number of the operation, so the order must follow that of RegistryOp.
  static const char* const kSites[] = {
      "registry.Any",          "registry.ZwOpenKey",       "registry.ZwCreateKey",
      "registry.ZwDeleteKey",  "registry.ZwQueryValueKey", "registry.ZwSetValueKey",
      "registry.ZwDeleteValueKey", "registry.ZwEnumerateValueKey", "registry.ZwEnumerateKey",
  };
  const bool value_op = op == RegistryOp::QueryValue || op == RegistryOp::SetValue ||
                        op == RegistryOp::DeleteValue || op == RegistryOp::EnumerateValue;
  // Operations on a value are told apart by the value's name and the others by the key's path: a
  // query of Start asks for registry.ZwQueryValueKey with Start.
  const std::string key = Utf16ToUtf8(value_op ? value : key_path);
  if (!ShouldFail(kSites[int(op)], key, caller)) return STATUS_SUCCESS;
  Trace("registry.fault", "%s %s \"%s\" -> STATUS_INSUFFICIENT_RESOURCES",
                                 kSites[int(op)], Utf16ToUtf8(key_path).c_str(),
                                 Utf16ToUtf8(value).c_str());
  return STATUS_INSUFFICIENT_RESOURCES;
}

const char* RegistryOpName(RegistryOp op) {
  switch (op) {
    case RegistryOp::Any: return "Any";
    case RegistryOp::OpenKey: return "OpenKey";
    case RegistryOp::CreateKey: return "CreateKey";
    case RegistryOp::DeleteKey: return "DeleteKey";
    case RegistryOp::QueryValue: return "QueryValue";
    case RegistryOp::SetValue: return "SetValue";
    case RegistryOp::DeleteValue: return "DeleteValue";
    case RegistryOp::EnumerateValue: return "EnumerateValue";
    case RegistryOp::EnumerateKey: return "EnumerateKey";
  }
  return "?";
}

// ---------------------------------------------------------------------------
// Controls.

namespace {

// An empty result means that the path names no known root. It cannot be mistaken for a good path,
// since an accepted one starts with a separator.
std::u16string KernelPath(const std::string& path) {
  std::u16string p;
  if (!reg::NormalizeControlPath(path, &p)) return u"";
  return p;
}

// Low byte first, as the registry stores text: AB with a terminator gives 41 00 42 00 00 00.
std::vector<uint8_t> Utf16Bytes(std::u16string_view s, bool terminate) {
  std::vector<uint8_t> out;
  out.reserve(s.size() * 2 + 2);
  for (char16_t c : s) {
    out.push_back(uint8_t(c & 0xFF));
    out.push_back(uint8_t(c >> 8));
  }
  if (terminate) {
    out.push_back(0);
    out.push_back(0);
  }
  return out;
}

// The reverse of Utf16Bytes; a single byte left over at the end is dropped.
std::u16string BytesToUtf16(const std::vector<uint8_t>& data) {
  std::u16string s;
  for (size_t i = 0; i + 1 < data.size(); i += 2) s.push_back(char16_t(data[i] | (data[i + 1] << 8)));
  return s;
}

}  // namespace

Registry::Registry() : tree_(std::make_shared<Tree>()) {
  // The root must exist before Clear, which walks its subkeys. It gets no parent, which is where
  // PathOf stops.
  tree_->root = std::make_shared<Key>();
  Clear();
  InstallDefaultMachine();
}

// Handles still open keep the tree alive through their share of it.
Registry::~Registry() = default;

Registry& CurrentRegistry() { return World::Current()->Get<Registry>(); }

void Registry::AtEndOfRun() {
  if (!tree_->report_leaked_handles) return;
  // By path: the set is ordered by address, which differs between builds.
  for (const std::string& path : OpenHandlePaths())
    Report("registry.handle-leaked", Format("key handle to %s is still open", path.c_str()));
}

void Registry::set_report_leaked_handles(bool on) { tree_->report_leaked_handles = on; }

// Marks the old keys deleted before letting them go, so that handles still open on them get
// STATUS_KEY_DELETED. Faults and open handles are kept, and the two empty roots are put back.
void Registry::Clear() {
  for (auto& [_, sub] : tree_->root->subkeys) reg::MarkDeleted(*sub);
  tree_->root->subkeys.clear();
  tree_->CreatePath(u"\\Registry\\Machine");
  tree_->CreatePath(u"\\Registry\\User");
}

std::string Registry::ServiceKeyPath(const std::string& service) {
  return "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + service;
}

std::string Registry::DeviceParametersPath(const std::string& instance_path) {
  return "\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\" + instance_path +
         "\\Device Parameters";
}

// Adds what a driver expects to find. Each value is written only if it is absent, so a repeated
// call, or one for a second service, does not overwrite what a test has set.
void Registry::InstallDefaultMachine(const std::string& service) {
  const std::string service_key = ServiceKeyPath(service);
  CreateKey(service_key);
  if (!GetValue(service_key, "Type")) SetDword(service_key, "Type", 1);   // kernel driver
  if (!GetValue(service_key, "Start")) SetDword(service_key, "Start", 3);  // on demand
  if (!GetValue(service_key, "ErrorControl")) SetDword(service_key, "ErrorControl", 1);
  if (!GetValue(service_key, "ImagePath")) {
    SetString(service_key, "ImagePath", "\\SystemRoot\\System32\\drivers\\" + service + ".sys",
              2 /* REG_EXPAND_SZ */);
  }

  const std::string arbiter = "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\COM Name Arbiter";
  if (!GetValue(arbiter, "ComDB")) {
    // One bit for each port, with COM1 in the lowest bit: 32 bytes cover 256 ports, and 0x03 marks
    // the first two as taken.
    std::vector<uint8_t> comdb(32, 0);
    comdb[0] = 0x03;  // COM1 and COM2, the board's own ports
    SetBinary(arbiter, "ComDB", std::move(comdb));
  }
  CreateKey("\\Registry\\Machine\\HARDWARE\\DEVICEMAP\\SERIALCOMM");
  CreateKey("\\Registry\\Machine\\System\\CurrentControlSet\\Enum");
  const std::string version = "\\Registry\\Machine\\Software\\Microsoft\\Windows NT\\CurrentVersion";
  if (!GetValue(version, "CurrentVersion")) SetString(version, "CurrentVersion", "6.3");
  if (!GetValue(version, "SystemRoot")) SetString(version, "SystemRoot", "C:\\Windows");
}

// True also when the key was there before; false only when the path names no known root.
bool Registry::CreateKey(const std::string& path) {
  auto p = KernelPath(path);
  if (p.empty()) return false;
  return tree_->CreatePath(p) != nullptr;
}

bool Registry::KeyExists(const std::string& path) const {
  auto p = KernelPath(path);
  return !p.empty() && tree_->FindPath(p) != nullptr;
}

// Removes the key with everything below it, whereas ZwDeleteKey refuses a key that has subkeys.
bool Registry::DeleteKey(const std::string& path) {
  auto p = KernelPath(path);
  if (p.empty()) return false;
  auto parts = reg::SplitPath(p);
  // \Registry has one part and \Registry\Machine has two. With three or more, the key found below
  // has a parent.
  if (parts.size() <= 2) return false;  // the roots stay
  auto key = tree_->FindPath(p);
  if (!key) return false;
  Key* parent = key->parent;
  // Must come before MarkDeleted, which clears the parent pointer. The local reference keeps the
  // key alive after it leaves the map.
  parent->subkeys.erase(reg::Upcase(key->name));
  reg::MarkDeleted(*key);
  return true;
}

// A missing key and an unknown root both give an empty list. The names have the spelling they were
// created with, not the upper case of the map.
std::vector<std::string> Registry::SubkeyNames(const std::string& path) const {
  std::vector<std::string> names;
  auto p = KernelPath(path);
  if (p.empty()) return names;
  if (auto key = tree_->FindPath(p)) {
    for (const auto& [_, sub] : key->subkeys) names.push_back(Utf16ToUtf8(sub->name));
  }
  return names;
}

std::vector<std::string> Registry::ValueNames(const std::string& path) const {
  std::vector<std::string> names;
  auto p = KernelPath(path);
  if (p.empty()) return names;
  if (auto key = tree_->FindPath(p)) {
    for (const auto& v : key->values) names.push_back(Utf16ToUtf8(v.name));
  }
  return names;
}

// Makes the key if it is missing, while a path with no known root is ignored without a report.
// Type and data are stored as given, so a test can set up a value whose data does not fit its
// type.
void Registry::SetValue(const std::string& path, const std::string& name, ULONG type,
                        std::vector<uint8_t> data) {
  auto p = KernelPath(path);
  if (p.empty()) return;
  reg::PutValue(*tree_->CreatePath(p), Utf8ToUtf16(name), type, std::move(data));
}

void Registry::SetDword(const std::string& path, const std::string& name, uint32_t value) {
  std::vector<uint8_t> d(4);
  // Low byte first whatever the host's order: 0x12345678 is stored as 78 56 34 12.
  for (int i = 0; i < 4; ++i) d[i] = uint8_t(value >> (8 * i));
  SetValue(path, name, REG_DWORD, std::move(d));
}

void Registry::SetString(const std::string& path, const std::string& name,
                         const std::string& utf8, ULONG type) {
  SetValue(path, name, type, Utf16Bytes(Utf8ToUtf16(utf8), true));
}

// Each string gets its own terminator and one more closes the list: a and bc give the characters
// a, 0, b, c, 0, 0. An empty list is the closing terminator alone.
void Registry::SetMultiString(const std::string& path, const std::string& name,
                              const std::vector<std::string>& strings) {
  std::vector<uint8_t> d;
  for (const auto& s : strings) {
    auto b = Utf16Bytes(Utf8ToUtf16(s), true);
    d.insert(d.end(), b.begin(), b.end());
  }
  d.push_back(0);
  d.push_back(0);
  SetValue(path, name, REG_MULTI_SZ, std::move(d));
}

void Registry::SetBinary(const std::string& path, const std::string& name,
                         std::vector<uint8_t> data) {
  SetValue(path, name, REG_BINARY, std::move(data));
}

bool Registry::DeleteValue(const std::string& path, const std::string& name) {
  auto p = KernelPath(path);
  if (p.empty()) return false;
  auto key = tree_->FindPath(p);
  return key && reg::RemoveValue(*key, Utf8ToUtf16(name));
}

// Returns a copy, which later writes to the key do not change.
std::optional<RegistryValue> Registry::GetValue(const std::string& path,
                                                const std::string& name) const {
  auto p = KernelPath(path);
  if (p.empty()) return std::nullopt;
  auto key = tree_->FindPath(p);
  if (!key) return std::nullopt;
  if (auto* v = reg::FindValue(*key, Utf8ToUtf16(name))) return *v;
  return std::nullopt;
}

std::optional<uint32_t> Registry::GetDword(const std::string& path, const std::string& name) const {
  auto v = GetValue(path, name);
  // A value of another type or size gives no result, so a caller can tell it from a stored zero.
  if (!v || v->type != REG_DWORD || v->data.size() != 4) return std::nullopt;
  return uint32_t(v->data[0]) | uint32_t(v->data[1]) << 8 | uint32_t(v->data[2]) << 16 |
         uint32_t(v->data[3]) << 24;
}

std::optional<std::string> Registry::GetString(const std::string& path,
                                               const std::string& name) const {
  auto v = GetValue(path, name);
  if (!v || (v->type != REG_SZ && v->type != REG_EXPAND_SZ)) return std::nullopt;
  auto s = BytesToUtf16(v->data);
  // The stored terminator is part of the data and has to be cut off. Data without one is taken
  // whole.
  if (auto z = s.find(u'\0'); z != std::u16string::npos) s.resize(z);
  return Utf16ToUtf8(s);
}

std::optional<std::vector<std::string>> Registry::GetMultiString(const std::string& path,
                                                                 const std::string& name) const {
  auto v = GetValue(path, name);
  if (!v || v->type != REG_MULTI_SZ) return std::nullopt;
  auto s = BytesToUtf16(v->data);
  std::vector<std::string> out;
  size_t i = 0;
  // For the characters a, 0, b, c, 0, 0 the terminators are found at 1 and 4, which gives a and
  // bc; at 5 the string is empty and the loop stops. A last string without a terminator is still
  // returned.
  while (i < s.size()) {
    size_t z = s.find(u'\0', i);
    if (z == std::u16string::npos) z = s.size();
    if (z == i) break;  // the empty string ends the list
    out.push_back(Utf16ToUtf8(s.substr(i, z - i)));
    i = z + 1;
  }
  return out;
}

// Does not look at the type, so it gives the raw bytes of any value.
std::optional<std::vector<uint8_t>> Registry::GetBinary(const std::string& path,
                                                        const std::string& name) const {
  auto v = GetValue(path, name);
  if (!v) return std::nullopt;
  return v->data;
}

// Returns the id by which RemoveFault and FaultHits find the fault again.
int Registry::AddFault(const RegistryFault& fault) {
  Tree::ActiveFault f;
  f.id = tree_->next_fault_id++;
  f.fault = fault;
  // The key is brought to the form that CheckFault compares: HKLM/Software/ becomes
  // \REGISTRY\MACHINE\SOFTWARE, without the final separator, as the paths of the calls have none.
  // An empty key is left empty and matches every key.
  if (!fault.key.empty()) {
    std::u16string p;
    // A path that names no root the registry holds can never match.
    f.key = reg::NormalizeControlPath(fault.key, &p) ? reg::Upcase(p) : u"\\?";
    while (f.key.size() > 1 && f.key.back() == u'\\') f.key.pop_back();
  }
  f.value = Utf8ToUtf16(fault.value);
  tree_->faults.push_back(std::move(f));
  // `f` has been moved from, so the id is read from the stored copy.
  return tree_->faults.back().id;
}

void Registry::RemoveFault(int id) {
  auto& v = tree_->faults;
  v.erase(std::remove_if(v.begin(), v.end(), [id](const auto& f) { return f.id == id; }), v.end());
}

void Registry::ClearFaults() { tree_->faults.clear(); }

// Counts the calls made to fail, not those skipped. An id that is unknown or was removed gives 0.
int Registry::FaultHits(int id) const {
  for (const auto& f : tree_->faults) {
    if (f.id == id) return f.hits;
  }
  return 0;
}

// Opens a key by absolute path for code other than the Zw services. Faults apply, but there is no
// IRQL check and no yield. With `create` the missing parents are made as well, which ZwCreateKey
// does not do. On failure the handle is null.
NTSTATUS Registry::OpenKeyHandle(const std::u16string& path, ACCESS_MASK access, bool create,
                                 HANDLE* handle, const void* caller) {
  *handle = nullptr;
  tree_->caller = caller ? caller : __builtin_return_address(0);
  std::shared_ptr<Key> key;
  NTSTATUS s = reg::OpenKeyAt(*tree_, nullptr, path, create, create, &key, nullptr);
  if (!NT_SUCCESS(s)) return s;
  *handle = reg::NewHandle(*tree_, std::move(key), access);
  return STATUS_SUCCESS;
}

NTSTATUS Registry::OpenDeviceParametersKey(const std::u16string& instance_path,
                                           ACCESS_MASK access, HANDLE* handle,
                                           const void* caller) {
  // The return address is taken here, because OpenKeyHandle would otherwise record this function
  // as the caller.
  return OpenKeyHandle(
      u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\" + instance_path +
          u"\\Device Parameters",
      access, true, handle, caller ? caller : __builtin_return_address(0));
}

size_t Registry::OpenHandleCount() const { return tree_->handles.size(); }

std::vector<std::string> Registry::OpenHandlePaths() const {
  std::vector<std::string> out;
  // One entry for each handle, so a key opened twice is listed twice.
  for (auto* h : tree_->handles) out.push_back(Utf16ToUtf8(h->path));
  std::sort(out.begin(), out.end());
  return out;
}

// ---------------------------------------------------------------------------
// UTF conversions.

std::u16string Utf8ToUtf16(std::string_view in) {
  std::u16string out;
  size_t i = 0;
  while (i < in.size()) {
    const uint8_t lead = uint8_t(in[i]);
    int extra;
    uint32_t c;
    if (lead < 0x80) {
      extra = 0, c = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      extra = 1, c = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2, c = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3, c = lead & 0x07;
    } else {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    // The whole sequence must lie inside the input before its following bytes are read.
    bool ok = i + extra < in.size();
    for (int k = 1; ok && k <= extra; ++k) {
      const uint8_t b = uint8_t(in[i + k]);
      if ((b & 0xC0) != 0x80) ok = false;
      c = (c << 6) | (b & 0x3F);
    }
    // The smallest code point that needs each length. It rejects overlong forms: C0 80 decodes to
    // 0, which is below 0x80, so both bytes are replaced.
    static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (!ok || c < kMin[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    i += extra + 1;
    if (c >= 0x10000) {
      // Splits the code point into a surrogate pair: U+1F600 leaves 0xF600, whose upper bits give
      // D83D and whose lower ten bits give DE00.
      c -= 0x10000;
      out.push_back(char16_t(0xD800 + (c >> 10)));
      out.push_back(char16_t(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(char16_t(c));
    }
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    uint32_t c = in[i];
    // Joins a high surrogate with the low one after it: D83D DE00 gives U+1F600. A surrogate
    // without its partner becomes U+FFFD below, so the output is valid UTF-8 for any input.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (in[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out.push_back(char(c));
    } else if (c < 0x800) {
      // U+00E9 becomes C3 A9: the upper bits go into the lead byte and the lower six into the
      // next.
      out.push_back(char(0xC0 | (c >> 6)));
      out.push_back(char(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(char(0xE0 | (c >> 12)));
      out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(char(0x80 | (c & 0x3F)));
    } else {
      out.push_back(char(0xF0 | (c >> 18)));
      out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(char(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::u16string WideToU16(const WCHAR* s) {
  std::u16string out;
  if (!s) return out;
  while (*s) out.push_back(char16_t(*s++));
  return out;
}

// For counted strings, which need no terminator; zeros inside the count are kept.
std::u16string WideToU16(const WCHAR* s, size_t chars) {
  std::u16string out;
  if (!s) return out;
  for (size_t i = 0; i < chars; ++i) out.push_back(char16_t(s[i]));
  return out;
}

}  // namespace sim

// ---------------------------------------------------------------------------
// Zw key services.

using sim::reg::Key;

namespace {

sim::Registry::Tree& Tree() { return sim::CurrentRegistry().tree(); }

// A counted name as a C++ string; false when the record is malformed.
bool NameOf(const UNICODE_STRING* name, std::u16string* out) {
  out->clear();
  // No record counts as the empty name, which is how a query asks for a key's default value.
  if (!name) return true;
  // Length is in bytes, so an odd one would cut a character in half; Start has a Length of 10 for
  // its 5 characters.
  if (name->Length & 1) return false;
  if (name->Length && !name->Buffer) return false;
  if (name->MaximumLength && name->Length > name->MaximumLength) return false;
  *out = sim::WideToU16(name->Buffer, name->Length / sizeof(WCHAR));
  return true;
}

// Hands the status back, so a service can trace and return in one statement.
NTSTATUS Traced(const char* service, const std::u16string& path, const std::u16string& value,
                NTSTATUS status) {
  sim::Trace("registry", "%s %s%s%s%s -> %s", service, sim::Utf16ToUtf8(path).c_str(),
                                     value.empty() ? "" : " \"",
                                     sim::Utf16ToUtf8(value).c_str(), value.empty() ? "" : "\"",
                                     sim::reg::StatusText(status).c_str());
  return status;
}

NTSTATUS OpenOrCreate(const char* service, const void* caller, PHANDLE KeyHandle,
                      ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes, bool create,
                      PULONG Disposition) {
  sim::reg::EnterService(service, caller);
  if (!KeyHandle || !ObjectAttributes) return STATUS_INVALID_PARAMETER;
  *KeyHandle = nullptr;
  std::u16string name;
  if (!NameOf(ObjectAttributes->ObjectName, &name)) return STATUS_OBJECT_NAME_INVALID;
  auto& tree = Tree();
  std::shared_ptr<Key> base;
  if (ObjectAttributes->RootDirectory) {
    // Asks for no particular right: a root handle opened with any access will do.
    NTSTATUS s = sim::reg::KeyFromHandle(ObjectAttributes->RootDirectory, &base);
    if (!NT_SUCCESS(s)) return Traced(service, name, u"", s);
  }
  std::shared_ptr<Key> key;
  ULONG disposition = 0;
  // The parents must exist, for a create as well. Access is not refused here; the handle records
  // what was asked for, and each later service checks it.
  NTSTATUS s = sim::reg::OpenKeyAt(tree, base, name, create, false, &key, &disposition);
  std::u16string shown = base ? sim::reg::PathOf(*base) + u"\\" + name : name;
  if (!NT_SUCCESS(s)) return Traced(service, shown, u"", s);
  if (Disposition) *Disposition = disposition;
  *KeyHandle = sim::reg::NewHandle(tree, std::move(key), DesiredAccess);
  return Traced(service, shown, u"", STATUS_SUCCESS);
}

// `a` must be a power of two: 26 rounds up to 28 for 4 and to 32 for 8.
ULONG Align(ULONG v, ULONG a) { return (v + a - 1) & ~(a - 1); }

// Copies bytes, so the caller's buffer may have any alignment.
void PutUlong(uint8_t* base, ULONG offset, ULONG v) { memcpy(base + offset, &v, sizeof v); }

// Fills one value record of `klass` into `buffer`; the documented answers
// for a buffer that holds less than the fixed part or less than the whole.
NTSTATUS FillValueRecord(const sim::RegistryValue& v, KEY_VALUE_INFORMATION_CLASS klass,
                         PVOID buffer, ULONG length, PULONG result_length) {
  const ULONG name_bytes = ULONG(v.name.size() * sizeof(WCHAR));
  const ULONG data_bytes = ULONG(v.data.size());
  ULONG fixed = 0, total = 0, data_offset = 0;
  switch (klass) {
    case KeyValueBasicInformation:
      fixed = offsetof(KEY_VALUE_BASIC_INFORMATION, Name);
      total = fixed + name_bytes;
      break;
    case KeyValueFullInformation:
    case KeyValueFullInformationAlign64:
      fixed = offsetof(KEY_VALUE_FULL_INFORMATION, Name);
      // The data starts at the next aligned offset after the name. For Type, 20 fixed bytes and 8
      // of name end at 28, which stays 28 when aligned to 4 and becomes 32 when aligned to 8.
      data_offset = Align(fixed + name_bytes, klass == KeyValueFullInformation ? 4 : 8);
      total = data_offset + data_bytes;
      break;
    case KeyValuePartialInformation:
      fixed = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
      total = fixed + data_bytes;
      break;
    default:
      return STATUS_INVALID_PARAMETER;
  }
  if (!result_length) return STATUS_ACCESS_VIOLATION;
  *result_length = total;
  // The full size has been reported by now, so a caller may ask with length 0 and no buffer, then
  // allocate and call again. It also ensures that `room - fixed` below cannot wrap around.
  if (length < fixed) return STATUS_BUFFER_TOO_SMALL;
  if (!buffer) return STATUS_ACCESS_VIOLATION;
  auto* out = static_cast<uint8_t*>(buffer);
  const ULONG room = length;
  switch (klass) {
    case KeyValueBasicInformation:
      PutUlong(out, offsetof(KEY_VALUE_BASIC_INFORMATION, TitleIndex), 0);
      PutUlong(out, offsetof(KEY_VALUE_BASIC_INFORMATION, Type), v.type);
      PutUlong(out, offsetof(KEY_VALUE_BASIC_INFORMATION, NameLength), name_bytes);
      memcpy(out + fixed, v.name.data(), std::min(name_bytes, room - fixed));
      break;
    case KeyValueFullInformation:
    case KeyValueFullInformationAlign64:
      PutUlong(out, offsetof(KEY_VALUE_FULL_INFORMATION, TitleIndex), 0);
      PutUlong(out, offsetof(KEY_VALUE_FULL_INFORMATION, Type), v.type);
      PutUlong(out, offsetof(KEY_VALUE_FULL_INFORMATION, DataOffset), data_offset);
      PutUlong(out, offsetof(KEY_VALUE_FULL_INFORMATION, DataLength), data_bytes);
      PutUlong(out, offsetof(KEY_VALUE_FULL_INFORMATION, NameLength), name_bytes);
      memcpy(out + fixed, v.name.data(), std::min(name_bytes, room - fixed));
      // Data is copied whole or not at all, while the name may be cut short. The lengths in the
      // record are the true ones in either case.
      if (total <= room && data_bytes) memcpy(out + data_offset, v.data.data(), data_bytes);
      break;
    default:
      PutUlong(out, offsetof(KEY_VALUE_PARTIAL_INFORMATION, TitleIndex), 0);
      PutUlong(out, offsetof(KEY_VALUE_PARTIAL_INFORMATION, Type), v.type);
      PutUlong(out, offsetof(KEY_VALUE_PARTIAL_INFORMATION, DataLength), data_bytes);
      if (total <= room && data_bytes) memcpy(out + fixed, v.data.data(), data_bytes);
      break;
  }
  // With 12 fixed bytes, a partial record of a DWORD needs 16: length 16 succeeds, 12 to 15 get
  // the header with STATUS_BUFFER_OVERFLOW, and less than 12 was turned away above.
  return total <= room ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
}

}  // namespace

extern "C" {

NTSTATUS NTAPI ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess,
                         POBJECT_ATTRIBUTES ObjectAttributes) {
  // The return address is taken in the exported function itself, so that it is the driver's call
  // site and not this wrapper.
  return OpenOrCreate("ZwOpenKey", __builtin_return_address(0), KeyHandle, DesiredAccess, ObjectAttributes, false, nullptr);
}

NTSTATUS NTAPI ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess,
                           POBJECT_ATTRIBUTES ObjectAttributes, ULONG TitleIndex,
                           PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition) {
  // Title index, class and options have no effect: a key created as volatile is stored like any
  // other.
  UNREFERENCED_PARAMETER(TitleIndex);
  UNREFERENCED_PARAMETER(Class);
  UNREFERENCED_PARAMETER(CreateOptions);
  return OpenOrCreate("ZwCreateKey", __builtin_return_address(0), KeyHandle, DesiredAccess,
                      ObjectAttributes, true, Disposition);
}

NTSTATUS NTAPI ZwDeleteKey(HANDLE KeyHandle) {
  sim::reg::EnterService("ZwDeleteKey", __builtin_return_address(0));
  std::shared_ptr<Key> key;
  NTSTATUS s = sim::reg::KeyFromHandle(KeyHandle, &key, DELETE);
  if (!NT_SUCCESS(s)) return s;
  // Taken now, because MarkDeleted cuts the key off from its parents and the traces still need the
  // path.
  const std::u16string path = sim::reg::PathOf(*key);
  if (NTSTATUS f = Tree().CheckFault(sim::RegistryOp::DeleteKey, path, u""); !NT_SUCCESS(f)) {
    return Traced("ZwDeleteKey", path, u"", f);
  }
  // For \Registry\Machine the third parent up is null, so it is refused; for \Registry\Machine\App
  // it is the root, so that key may go.
  if (!key->subkeys.empty() || !key->parent || !key->parent->parent ||
      !key->parent->parent->parent) {
    // Keys with subkeys and the roots cannot go.
    return Traced("ZwDeleteKey", path, u"", STATUS_CANNOT_DELETE);
  }
  // The handle stays open after this and must still be closed; services called with it get
  // STATUS_KEY_DELETED.
  key->parent->subkeys.erase(sim::reg::Upcase(key->name));
  sim::reg::MarkDeleted(*key);
  return Traced("ZwDeleteKey", path, u"", STATUS_SUCCESS);
}

NTSTATUS NTAPI ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                               KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                               PVOID KeyValueInformation, ULONG Length, PULONG ResultLength) {
  sim::reg::EnterService("ZwQueryValueKey", __builtin_return_address(0));
  std::shared_ptr<Key> key;
  NTSTATUS s = sim::reg::KeyFromHandle(KeyHandle, &key, KEY_QUERY_VALUE);
  if (!NT_SUCCESS(s)) return s;
  std::u16string name;
  // A null name is allowed here and means the default value, unlike in the set and delete
  // services.
  if (!NameOf(ValueName, &name)) return STATUS_INVALID_PARAMETER;
  const std::u16string path = sim::reg::PathOf(*key);
  if (NTSTATUS f = Tree().CheckFault(sim::RegistryOp::QueryValue, path, name); !NT_SUCCESS(f)) {
    return Traced("ZwQueryValueKey", path, name, f);
  }
  const sim::RegistryValue* v = sim::reg::FindValue(*key, name);
  if (!v) return Traced("ZwQueryValueKey", path, name, STATUS_OBJECT_NAME_NOT_FOUND);
  s = FillValueRecord(*v, KeyValueInformationClass, KeyValueInformation, Length, ResultLength);
  return Traced("ZwQueryValueKey", path, name, s);
}

NTSTATUS NTAPI ZwEnumerateValueKey(HANDLE KeyHandle, ULONG Index,
                                   KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                                   PVOID KeyValueInformation, ULONG Length,
                                   PULONG ResultLength) {
  sim::reg::EnterService("ZwEnumerateValueKey", __builtin_return_address(0));
  std::shared_ptr<Key> key;
  NTSTATUS s = sim::reg::KeyFromHandle(KeyHandle, &key, KEY_QUERY_VALUE);
  if (!NT_SUCCESS(s)) return s;
  const std::u16string path = sim::reg::PathOf(*key);
  // Comes before the fault check, which needs the name of the value at this index. A fault
  // therefore cannot fire on the call that ends an enumeration.
  if (Index >= key->values.size()) return STATUS_NO_MORE_ENTRIES;
  const sim::RegistryValue& v = key->values[Index];
  if (NTSTATUS f = Tree().CheckFault(sim::RegistryOp::EnumerateValue, path, v.name);
      !NT_SUCCESS(f)) {
    return Traced("ZwEnumerateValueKey", path, v.name, f);
  }
  return FillValueRecord(v, KeyValueInformationClass, KeyValueInformation, Length, ResultLength);
}

NTSTATUS NTAPI ZwEnumerateKey(HANDLE KeyHandle, ULONG Index,
                              KEY_INFORMATION_CLASS KeyInformationClass, PVOID KeyInformation,
                              ULONG Length, PULONG ResultLength) {
  sim::reg::EnterService("ZwEnumerateKey", __builtin_return_address(0));
  std::shared_ptr<Key> key;
  NTSTATUS s = sim::reg::KeyFromHandle(KeyHandle, &key, KEY_ENUMERATE_SUB_KEYS);
  if (!NT_SUCCESS(s)) return s;
  if (KeyInformationClass != KeyBasicInformation) return STATUS_INVALID_PARAMETER;
  const std::u16string path = sim::reg::PathOf(*key);
  // Faults match on the key alone here, so this can come before the index check and can fail the
  // closing call of an enumeration too.
  if (NTSTATUS f = Tree().CheckFault(sim::RegistryOp::EnumerateKey, path, u""); !NT_SUCCESS(f)) {
    return f;
  }
  if (Index >= key->subkeys.size()) return STATUS_NO_MORE_ENTRIES;
  auto it = key->subkeys.begin();
  // The index counts in the map's order, so creating or deleting a subkey between calls can shift
  // the ones that follow.
  std::advance(it, Index);
  const std::u16string& name = it->second->name;
  const ULONG fixed = offsetof(KEY_BASIC_INFORMATION, Name);
  const ULONG name_bytes = ULONG(name.size() * sizeof(WCHAR));
  if (!ResultLength) return STATUS_ACCESS_VIOLATION;
  *ResultLength = fixed + name_bytes;
  if (Length < fixed) return STATUS_BUFFER_TOO_SMALL;
  auto* out = static_cast<PKEY_BASIC_INFORMATION>(KeyInformation);
  out->LastWriteTime.QuadPart = 0;
  out->TitleIndex = 0;
  out->NameLength = name_bytes;
  // Copies as much of the name as fits. Enum needs 16 + 8 bytes; with a Length of 20 the caller
  // gets En, the full NameLength and STATUS_BUFFER_OVERFLOW.
  memcpy(reinterpret_cast<uint8_t*>(out) + fixed, name.data(), std::min(name_bytes, Length - fixed));
  return fixed + name_bytes <= Length ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
}

NTSTATUS NTAPI ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex,
                             ULONG Type, PVOID Data, ULONG DataSize) {
  UNREFERENCED_PARAMETER(TitleIndex);
  sim::reg::EnterService("ZwSetValueKey", __builtin_return_address(0));
  std::shared_ptr<Key> key;
  NTSTATUS s = sim::reg::KeyFromHandle(KeyHandle, &key, KEY_SET_VALUE);
  if (!NT_SUCCESS(s)) return s;
  std::u16string name;
  if (!ValueName || !NameOf(ValueName, &name)) return STATUS_INVALID_PARAMETER;
  // Null data with size 0 is accepted and stores an empty value.
  if (DataSize && !Data) return STATUS_ACCESS_VIOLATION;
  const std::u16string path = sim::reg::PathOf(*key);
  if (NTSTATUS f = Tree().CheckFault(sim::RegistryOp::SetValue, path, name); !NT_SUCCESS(f)) {
    return Traced("ZwSetValueKey", path, name, f);
  }
  const auto* bytes = static_cast<const uint8_t*>(Data);
  // The bytes are copied, so the caller may reuse its buffer once the service returns.
  sim::reg::PutValue(*key, name, Type, std::vector<uint8_t>(bytes, bytes + DataSize));
  return Traced("ZwSetValueKey", path, name, STATUS_SUCCESS);
}

NTSTATUS NTAPI ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName) {
  sim::reg::EnterService("ZwDeleteValueKey", __builtin_return_address(0));
  std::shared_ptr<Key> key;
  // Removing a value takes the same right as setting one.
  NTSTATUS s = sim::reg::KeyFromHandle(KeyHandle, &key, KEY_SET_VALUE);
  if (!NT_SUCCESS(s)) return s;
  std::u16string name;
  if (!ValueName || !NameOf(ValueName, &name)) return STATUS_INVALID_PARAMETER;
  const std::u16string path = sim::reg::PathOf(*key);
  if (NTSTATUS f = Tree().CheckFault(sim::RegistryOp::DeleteValue, path, name); !NT_SUCCESS(f)) {
    return Traced("ZwDeleteValueKey", path, name, f);
  }
  s = sim::reg::RemoveValue(*key, name) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
  return Traced("ZwDeleteValueKey", path, name, s);
}

// Changes are already in the tree when a service returns, so there is nothing to write out; the
// call only tells whether the handle still refers to a live key.
NTSTATUS NTAPI ZwFlushKey(HANDLE KeyHandle) {
  std::shared_ptr<Key> key;
  return sim::reg::KeyFromHandle(KeyHandle, &key);
}

}  // extern "C"
