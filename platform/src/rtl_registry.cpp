// The run-time library's registry helpers: query tables, single-value
// writes and deletes, key checks. They work on the registry tree directly,
// with the same fault checks and trace as the Zw services.
#include <cstring>

#include "km/ex.h"
#include "km/rtl.h"
#include "km/zw.h"
#include "registry_tree.h"

using sim::reg::Key;

namespace {

constexpr ULONG kPagedPool = 1;               // PagedPool
constexpr ULONG kStringTag = 0x67727453;      // "Strg" in memory

sim::Registry::Tree& Tree() { return sim::CurrentRegistry().tree(); }

NTSTATUS Traced(const char* routine, const std::u16string& path, const std::u16string& value,
                NTSTATUS status) {
  sim::Trace("registry", "%s %s%s%s%s -> %s", routine, sim::Utf16ToUtf8(path).c_str(),
                                     value.empty() ? "" : " \"",
                                     sim::Utf16ToUtf8(value).c_str(), value.empty() ? "" : "\"",
                                     sim::reg::StatusText(status).c_str());
  return status;
}

// The key a relative-to code and path name. `create` makes the last
// component when it is missing (RtlWriteRegistryValue, RtlCreateRegistryKey).
// A key given by handle is used through that handle, so the rights in
// `needed` must have been granted to it; a key given by path the routine
// opens itself, with what it needs.
NTSTATUS OpenRelative(ULONG relative_to, PCWSTR path, bool create, std::shared_ptr<Key>* key,
                      std::u16string* shown, ACCESS_MASK needed = 0) {
  relative_to &= ~ULONG(RTL_REGISTRY_OPTIONAL);
  if (relative_to & RTL_REGISTRY_HANDLE) {
    NTSTATUS s = sim::reg::KeyFromHandle(HANDLE(path), key, needed);
    if (NT_SUCCESS(s)) *shown = sim::reg::PathOf(**key);
    return s;
  }
  static const char16_t* const kBases[RTL_REGISTRY_MAXIMUM] = {
      u"",
      u"\\Registry\\Machine\\System\\CurrentControlSet\\Services",
      u"\\Registry\\Machine\\System\\CurrentControlSet\\Control",
      u"\\Registry\\Machine\\Software\\Microsoft\\Windows NT\\CurrentVersion",
      u"\\Registry\\Machine\\Hardware\\DeviceMap",
      u"\\Registry\\User\\.Default",
  };
  if (relative_to >= RTL_REGISTRY_MAXIMUM) return STATUS_INVALID_PARAMETER;
  std::u16string full = kBases[relative_to];
  const std::u16string tail = sim::WideToU16(path);
  if (relative_to == RTL_REGISTRY_ABSOLUTE) {
    full = tail;
  } else if (!tail.empty()) {
    if (tail[0] != u'\\') full += u'\\';
    full += tail;
  }
  *shown = full;
  return sim::reg::OpenKeyAt(Tree(), nullptr, full, create, false, key, nullptr);
}

// "%Name%" references replaced from the machine's environment; unknown
// names stay as written.
std::u16string ExpandEnvironment(const std::u16string& in) {
  std::u16string out;
  size_t i = 0;
  while (i < in.size()) {
    if (in[i] == u'%') {
      size_t j = in.find(u'%', i + 1);
      if (j != std::u16string::npos) {
        std::u16string name = in.substr(i + 1, j - i - 1);
        if (sim::reg::EqualNoCase(name, u"SystemRoot") || sim::reg::EqualNoCase(name, u"windir")) {
          out += u"C:\\Windows";
          i = j + 1;
          continue;
        }
        if (sim::reg::EqualNoCase(name, u"SystemDrive")) {
          out += u"C:";
          i = j + 1;
          continue;
        }
      }
    }
    out.push_back(in[i++]);
  }
  return out;
}

std::vector<uint8_t> Bytes(const std::u16string& s) {
  std::vector<uint8_t> out(s.size() * 2);
  memcpy(out.data(), s.data(), out.size());
  return out;
}

bool IsStringType(ULONG type) {
  return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// Stores one value into the destination of a direct entry.
NTSTATUS StoreDirect(const RTL_QUERY_REGISTRY_TABLE& entry, ULONG type, const uint8_t* data,
                     ULONG length) {
  if (!entry.EntryContext) return STATUS_INVALID_PARAMETER;
  if (IsStringType(type)) {
    auto* dst = static_cast<PUNICODE_STRING>(entry.EntryContext);
    if (length > 0xFFFE) return STATUS_BUFFER_TOO_SMALL;
    if (!dst->Buffer) {
      // The routine gives the caller a buffer, freed with RtlFreeUnicodeString.
      const ULONG size = length ? length : sizeof(WCHAR);
      dst->Buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(POOL_TYPE(kPagedPool), size, kStringTag));
      if (!dst->Buffer) return STATUS_NO_MEMORY;
      dst->MaximumLength = USHORT(size);
      memset(dst->Buffer, 0, size);
    } else if (length > dst->MaximumLength) {
      return STATUS_BUFFER_TOO_SMALL;
    }
    if (length) memcpy(dst->Buffer, data, length);
    // Length leaves the terminator out when the data carries one.
    ULONG chars = length / sizeof(WCHAR);
    if (chars && dst->Buffer[chars - 1] == UNICODE_NULL) --chars;
    dst->Length = USHORT(chars * sizeof(WCHAR));
    if ((chars + 1) * sizeof(WCHAR) <= dst->MaximumLength) dst->Buffer[chars] = UNICODE_NULL;
    return STATUS_SUCCESS;
  }
  if (length <= sizeof(ULONG)) {
    if (length) memcpy(entry.EntryContext, data, length);
    return STATUS_SUCCESS;
  }
  // Larger values: the destination starts with its own size as a LONG. A
  // negative size receives the bare data; a positive one receives the
  // length, the type and then the data.
  LONG size;
  memcpy(&size, entry.EntryContext, sizeof size);
  auto* out = static_cast<uint8_t*>(entry.EntryContext);
  if (size < 0) {
    if (ULONG(-size) < length) return STATUS_BUFFER_TOO_SMALL;
    memcpy(out, data, length);
    return STATUS_SUCCESS;
  }
  if (ULONG(size) < length + 2 * sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
  memcpy(out, &length, sizeof length);
  memcpy(out + sizeof(ULONG), &type, sizeof type);
  memcpy(out + 2 * sizeof(ULONG), data, length);
  return STATUS_SUCCESS;
}

// Hands one value to an entry: direct store or the query routine, with the
// expansion of REG_EXPAND_SZ and the splitting of REG_MULTI_SZ unless the
// entry asks for neither.
NTSTATUS Deliver(const RTL_QUERY_REGISTRY_TABLE& entry, const std::u16string& name, ULONG type,
                 std::vector<uint8_t> data, PVOID context) {
  const bool direct = entry.Flags & RTL_QUERY_REGISTRY_DIRECT;
  const bool noexpand = entry.Flags & RTL_QUERY_REGISTRY_NOEXPAND;
  if (entry.Flags & RTL_QUERY_REGISTRY_TYPECHECK) {
    const ULONG expected = entry.DefaultType >> RTL_QUERY_REGISTRY_TYPECHECK_SHIFT;
    if (type != expected) return STATUS_OBJECT_TYPE_MISMATCH;
  }
  if (type == REG_EXPAND_SZ && !noexpand) {
    std::u16string s(data.size() / 2, u'\0');
    memcpy(s.data(), data.data(), s.size() * 2);
    if (auto z = s.find(u'\0'); z != std::u16string::npos) s.resize(z);
    s = ExpandEnvironment(s);
    s.push_back(u'\0');
    data = Bytes(s);
    type = REG_SZ;
  }
  if (direct) return StoreDirect(entry, type, data.data(), ULONG(data.size()));

  std::u16string name_z = name;
  name_z.push_back(u'\0');
  auto call = [&](ULONG t, std::vector<uint8_t> d) -> NTSTATUS {
    NTSTATUS s = entry.QueryRoutine(reinterpret_cast<PWSTR>(name_z.data()), t,
                                    d.empty() ? nullptr : d.data(), ULONG(d.size()), context,
                                    entry.EntryContext);
    // A routine that found its own buffer too small does not end the query.
    return s == STATUS_BUFFER_TOO_SMALL ? STATUS_SUCCESS : s;
  };
  if (type == REG_MULTI_SZ && !noexpand) {
    std::u16string s(data.size() / 2, u'\0');
    memcpy(s.data(), data.data(), s.size() * 2);
    size_t i = 0;
    while (i < s.size()) {
      size_t z = s.find(u'\0', i);
      if (z == std::u16string::npos) z = s.size();
      if (z == i) break;
      std::u16string one = s.substr(i, z - i);
      one.push_back(u'\0');
      if (NTSTATUS st = call(REG_SZ, Bytes(one)); !NT_SUCCESS(st)) return st;
      i = z + 1;
    }
    return STATUS_SUCCESS;
  }
  return call(type, std::move(data));
}

// The default data of an entry, with the lengths the defaults may leave at 0.
std::vector<uint8_t> DefaultData(const RTL_QUERY_REGISTRY_TABLE& entry, ULONG type) {
  const auto* p = static_cast<const uint8_t*>(entry.DefaultData);
  if (!p) return {};
  ULONG length = entry.DefaultLength;
  if (length == 0 && (type == REG_SZ || type == REG_EXPAND_SZ)) {
    const auto* w = static_cast<const WCHAR*>(entry.DefaultData);
    size_t n = 0;
    while (w[n]) ++n;
    length = ULONG((n + 1) * sizeof(WCHAR));
  } else if (length == 0 && type == REG_MULTI_SZ) {
    const auto* w = static_cast<const WCHAR*>(entry.DefaultData);
    size_t n = 0;
    while (w[n] || w[n + 1]) ++n;
    length = ULONG((n + 2) * sizeof(WCHAR));
  }
  return std::vector<uint8_t>(p, p + length);
}

NTSTATUS QueryAllValues(Key& key, const RTL_QUERY_REGISTRY_TABLE& entry, PVOID context) {
  const std::u16string path = sim::reg::PathOf(key);
  // A copy: the routine may change the key while it runs.
  const std::vector<sim::RegistryValue> values = key.values;
  for (const auto& v : values) {
    if (NTSTATUS f = Tree().CheckFault(sim::RegistryOp::EnumerateValue, path, v.name);
        !NT_SUCCESS(f)) {
      return f;
    }
    if (NTSTATUS s = Deliver(entry, v.name, v.type, v.data, context); !NT_SUCCESS(s)) return s;
  }
  return STATUS_SUCCESS;
}

NTSTATUS QueryEntry(Key* key, const RTL_QUERY_REGISTRY_TABLE& entry, PVOID context) {
  const ULONG flags = entry.Flags;
  if (flags & RTL_QUERY_REGISTRY_NOVALUE) {
    if (!entry.QueryRoutine) return STATUS_INVALID_PARAMETER;
    return entry.QueryRoutine(const_cast<PWSTR>(entry.Name), REG_NONE, nullptr, 0, context,
                              entry.EntryContext);
  }
  if (!entry.Name) {
    if (flags & RTL_QUERY_REGISTRY_DIRECT) return STATUS_INVALID_PARAMETER;
    return key ? QueryAllValues(*key, entry, context) : STATUS_SUCCESS;
  }
  const std::u16string name = sim::WideToU16(entry.Name);
  const sim::RegistryValue* found = nullptr;
  std::u16string path;
  if (key) {
    path = sim::reg::PathOf(*key);
    if (NTSTATUS f = Tree().CheckFault(sim::RegistryOp::QueryValue, path, name); !NT_SUCCESS(f)) {
      return Traced("RtlQueryRegistryValues", path, name, f);
    }
    found = sim::reg::FindValue(*key, name);
  }
  if (found) {
    const sim::RegistryValue copy = *found;
    NTSTATUS s = Deliver(entry, copy.name, copy.type, copy.data, context);
    if (NT_SUCCESS(s) && (flags & RTL_QUERY_REGISTRY_DELETE)) sim::reg::RemoveValue(*key, name);
    return s;
  }
  if (flags & RTL_QUERY_REGISTRY_REQUIRED) {
    return Traced("RtlQueryRegistryValues", path, name, STATUS_OBJECT_NAME_NOT_FOUND);
  }
  ULONG type = entry.DefaultType;
  if (flags & RTL_QUERY_REGISTRY_TYPECHECK) type &= ~ULONG(RTL_QUERY_REGISTRY_TYPECHECK_MASK);
  if (type == REG_NONE) return STATUS_SUCCESS;
  RTL_QUERY_REGISTRY_TABLE plain = entry;
  plain.Flags &= ~ULONG(RTL_QUERY_REGISTRY_TYPECHECK);
  return Deliver(plain, name, type, DefaultData(entry, type), context);
}

}  // namespace

extern "C" {

NTSTATUS NTAPI RtlQueryRegistryValues(ULONG RelativeTo, PCWSTR Path,
                                      PRTL_QUERY_REGISTRY_TABLE QueryTable, PVOID Context,
                                      PVOID Environment) {
  UNREFERENCED_PARAMETER(Environment);
  sim::reg::EnterService("RtlQueryRegistryValues", __builtin_return_address(0));
  if (!QueryTable) return STATUS_INVALID_PARAMETER;
  std::shared_ptr<Key> top;
  std::u16string shown;
  // An optional key that is missing still fails the query: the table is not
  // read and nothing is stored, defaults included.
  NTSTATUS s = OpenRelative(RelativeTo, Path, false, &top, &shown, KEY_QUERY_VALUE);
  if (!NT_SUCCESS(s)) return Traced("RtlQueryRegistryValues", shown, u"", s);

  std::shared_ptr<Key> current = top;
  for (PRTL_QUERY_REGISTRY_TABLE entry = QueryTable; entry->QueryRoutine || entry->Name; ++entry) {
    if (entry->Flags & RTL_QUERY_REGISTRY_TOPKEY) {
      current = top;
      if (!entry->QueryRoutine && !(entry->Flags & RTL_QUERY_REGISTRY_SUBKEY)) continue;
    }
    if (entry->Flags & RTL_QUERY_REGISTRY_SUBKEY) {
      // Subkeys are named from the top key; entries that follow read it.
      if (!entry->Name) return STATUS_INVALID_PARAMETER;
      std::shared_ptr<Key> sub;
      s = sim::reg::OpenKeyAt(Tree(), top, sim::WideToU16(entry->Name), false, false, &sub, nullptr);
      if (!NT_SUCCESS(s)) {
        if (entry->Flags & RTL_QUERY_REGISTRY_REQUIRED) {
          return Traced("RtlQueryRegistryValues", shown, sim::WideToU16(entry->Name), s);
        }
        sub = nullptr;  // its values read as missing
      }
      current = sub;
      if (entry->QueryRoutine && current) {
        s = QueryAllValues(*current, *entry, Context);
        if (!NT_SUCCESS(s)) return s;
      }
      continue;
    }
    s = QueryEntry(current.get(), *entry, Context);
    if (!NT_SUCCESS(s)) return s;
  }
  return STATUS_SUCCESS;
}

NTSTATUS NTAPI RtlWriteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName,
                                     ULONG ValueType, PVOID ValueData, ULONG ValueLength) {
  sim::reg::EnterService("RtlWriteRegistryValue", __builtin_return_address(0));
  std::shared_ptr<Key> key;
  std::u16string shown;
  NTSTATUS s = OpenRelative(RelativeTo, Path, true, &key, &shown, KEY_SET_VALUE);
  const std::u16string name = sim::WideToU16(ValueName);
  if (!NT_SUCCESS(s)) return Traced("RtlWriteRegistryValue", shown, name, s);
  if (ValueLength && !ValueData) return STATUS_ACCESS_VIOLATION;
  const std::u16string path = sim::reg::PathOf(*key);
  if (NTSTATUS f = Tree().CheckFault(sim::RegistryOp::SetValue, path, name); !NT_SUCCESS(f)) {
    return Traced("RtlWriteRegistryValue", path, name, f);
  }
  const auto* p = static_cast<const uint8_t*>(ValueData);
  sim::reg::PutValue(*key, name, ValueType, std::vector<uint8_t>(p, p + ValueLength));
  return Traced("RtlWriteRegistryValue", path, name, STATUS_SUCCESS);
}

NTSTATUS NTAPI RtlDeleteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName) {
  sim::reg::EnterService("RtlDeleteRegistryValue", __builtin_return_address(0));
  std::shared_ptr<Key> key;
  std::u16string shown;
  NTSTATUS s = OpenRelative(RelativeTo, Path, false, &key, &shown, KEY_SET_VALUE);
  const std::u16string name = sim::WideToU16(ValueName);
  if (!NT_SUCCESS(s)) return Traced("RtlDeleteRegistryValue", shown, name, s);
  const std::u16string path = sim::reg::PathOf(*key);
  if (NTSTATUS f = Tree().CheckFault(sim::RegistryOp::DeleteValue, path, name); !NT_SUCCESS(f)) {
    return Traced("RtlDeleteRegistryValue", path, name, f);
  }
  s = sim::reg::RemoveValue(*key, name) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
  return Traced("RtlDeleteRegistryValue", path, name, s);
}

NTSTATUS NTAPI RtlCheckRegistryKey(ULONG RelativeTo, PWSTR Path) {
  sim::reg::EnterService("RtlCheckRegistryKey", __builtin_return_address(0));
  std::shared_ptr<Key> key;
  std::u16string shown;
  return OpenRelative(RelativeTo, Path, false, &key, &shown);
}

NTSTATUS NTAPI RtlCreateRegistryKey(ULONG RelativeTo, PWSTR Path) {
  sim::reg::EnterService("RtlCreateRegistryKey", __builtin_return_address(0));
  std::shared_ptr<Key> key;
  std::u16string shown;
  return OpenRelative(RelativeTo, Path, true, &key, &shown);
}

}  // extern "C"
