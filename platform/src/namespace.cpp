// The object namespace of the simulated machine: device names under \Device,
// the DOS devices directory (\DosDevices, also reached as \?? and \GLOBAL??)
// with its symbolic links, device interfaces and their symbolic names, and
// the device registry keys that IoOpenDeviceRegistryKey opens.
#include <cctype>
#include <cstring>

#include "io_internal.h"
#include "sim/faults.h"
#include "sim/kernel_objects.h"
#include "sim/registry.h"

namespace sim::io {
namespace {

const std::u16string kDosPrefix = u"\\??\\";
const std::u16string kDevicePrefix = u"\\Device\\";

bool StartsWithNoCase(const std::u16string& s, const std::u16string& prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char16_t a = s[i], b = prefix[i];
    if (a < 128) a = static_cast<char16_t>(std::toupper(a));
    if (b < 128) b = static_cast<char16_t>(std::toupper(b));
    if (a != b) return false;
  }
  return true;
}

// Pool tag of the symbolic-name buffers handed to drivers; reads "IoDi".
constexpr ULONG kInterfaceNameTag = 'I' | ('o' << 8) | ('D' << 16) | ('i' << 24);

std::u16string InterfaceLinkName(const std::string& instance, const GUID& guid,
                                 const std::u16string& reference) {
  std::string s = instance;
  for (char& c : s) {
    if (c == '\\') c = '#';
  }
  std::u16string link = kDosPrefix + Widen(s) + u"#" + Widen(GuidToString(guid));
  if (!reference.empty()) link += u"\\" + reference;
  return link;
}

void Notify(const DeviceInterfaceEvent& e) {
  IoManager& io = Io();
  io.interface_history.push_back(e);
  Trace("io.interface", "%s %s", e.arrival ? "arrival" : "removal",
                               e.interface.symbolic_link.c_str());
  auto observers = io.interface_observers;  // an observer may remove itself
  for (auto& [id, fn] : observers) fn(e);
}

DeviceInterfaceInfo InfoOf(const InterfaceRecord& r) {
  return {Narrow(r.link), r.guid, r.instance_path, r.enabled};
}

void SetInterfaceEnabled(InterfaceRecord& rec, bool enable) {
  IoManager& io = Io();
  rec.enabled = enable;
  std::u16string key = Upper(rec.link);
  if (enable) {
    NameEntry e;
    e.kind = NameEntry::Interface;
    e.name = rec.link;
    e.device = rec.pdo;
    io.names[key] = e;
  } else {
    auto it = io.names.find(key);
    if (it != io.names.end() && it->second.kind == NameEntry::Interface) io.names.erase(it);
  }
  Notify({enable, InfoOf(rec), World::Current()->Now()});
}

// `caller`: the driver's call, for the fault site.
NTSTATUS CreateLink(PUNICODE_STRING link_name, PUNICODE_STRING device_name, const void* caller) {
  if (!link_name || !device_name || !link_name->Buffer || !device_name->Buffer)
    return STATUS_INVALID_PARAMETER;
  std::u16string canonical;
  if (!Canonicalize(FromUnicode(link_name), &canonical)) return STATUS_OBJECT_PATH_NOT_FOUND;
  if (ShouldFail("io.IoCreateSymbolicLink", Narrow(canonical), caller))
    return STATUS_INSUFFICIENT_RESOURCES;
  IoManager& io = Io();
  std::u16string key = Upper(canonical);
  if (io.names.count(key)) return STATUS_OBJECT_NAME_COLLISION;
  NameEntry e;
  e.kind = NameEntry::Link;
  e.name = canonical;
  e.target = FromUnicode(device_name);
  io.names[key] = e;
  Trace("io.name", "link %s -> %s", Narrow(canonical).c_str(), Narrow(e.target).c_str());
  return STATUS_SUCCESS;
}

}  // namespace

// ---------------------------------------------------------------------------
// Strings.

std::u16string FromUnicode(PCUNICODE_STRING s) {
  if (!s || !s->Buffer) return {};
  return std::u16string(reinterpret_cast<const char16_t*>(s->Buffer), s->Length / 2);
}

std::u16string Widen(const std::string& s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t cp = c;
    size_t n = 1;
    if (c >= 0xF0 && i + 3 < s.size() + 0) {
      cp = ((c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) |
           (s[i + 3] & 0x3F);
      n = 4;
    } else if (c >= 0xE0 && i + 2 < s.size()) {
      cp = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
      n = 3;
    } else if (c >= 0xC0 && i + 1 < s.size()) {
      cp = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F);
      n = 2;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += n;
  }
  return out;
}

std::string Narrow(const std::u16string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t cp = s[i];
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < s.size()) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

std::u16string Upper(const std::u16string& s) {
  std::u16string out = s;
  for (auto& c : out) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  }
  return out;
}

// ---------------------------------------------------------------------------
// Names.

bool Canonicalize(const std::u16string& name, std::u16string* canonical) {
  static const std::u16string kDosAliases[] = {u"\\DosDevices\\", u"\\GLOBAL??\\", u"\\??\\"};
  for (const auto& alias : kDosAliases) {
    if (StartsWithNoCase(name, alias)) {
      std::u16string leaf = name.substr(alias.size());
      if (leaf.empty()) return false;
      *canonical = kDosPrefix + leaf;
      return true;
    }
  }
  if (StartsWithNoCase(name, kDevicePrefix) && name.size() > kDevicePrefix.size()) {
    *canonical = kDevicePrefix + name.substr(kDevicePrefix.size());
    return true;
  }
  return false;
}

std::u16string KernelNameFromUser(const std::string& name) {
  std::u16string n = Widen(name);
  if (n.rfind(u"\\\\.\\", 0) == 0 || n.rfind(u"\\\\?\\", 0) == 0) return kDosPrefix + n.substr(4);
  if (!n.empty() && n[0] == u'\\') return n;
  return kDosPrefix + n;
}

NTSTATUS Resolve(const std::u16string& name, PDEVICE_OBJECT* device, std::u16string* remainder) {
  IoManager& io = Io();
  std::u16string current = name;
  std::u16string rest;
  for (int hops = 0; hops < 32; ++hops) {
    std::u16string canonical;
    if (!Canonicalize(current, &canonical)) return STATUS_OBJECT_PATH_NOT_FOUND;
    // The longest prefix that names an object, at a separator.
    std::u16string probe = canonical;
    std::u16string tail;
    const NameEntry* entry = nullptr;
    while (true) {
      auto it = io.names.find(Upper(probe));
      if (it != io.names.end()) {
        entry = &it->second;
        break;
      }
      size_t cut = probe.rfind(u'\\');
      if (cut == std::u16string::npos || cut < 4) break;
      tail = probe.substr(cut) + tail;
      probe = probe.substr(0, cut);
    }
    if (!entry) return STATUS_OBJECT_NAME_NOT_FOUND;
    rest = tail + rest;
    if (entry->kind == NameEntry::Link) {
      current = entry->target;
      continue;
    }
    *device = entry->device;
    if (remainder) *remainder = rest;
    return STATUS_SUCCESS;
  }
  return STATUS_OBJECT_NAME_NOT_FOUND;  // a loop of links
}

NTSTATUS AddDeviceName(PDEVICE_OBJECT device, const std::u16string& name) {
  std::u16string canonical;
  if (!Canonicalize(name, &canonical)) return STATUS_OBJECT_PATH_NOT_FOUND;
  IoManager& io = Io();
  std::u16string key = Upper(canonical);
  if (io.names.count(key)) return STATUS_OBJECT_NAME_COLLISION;
  NameEntry e;
  e.kind = NameEntry::Device;
  e.name = canonical;
  e.device = device;
  io.names[key] = e;
  return STATUS_SUCCESS;
}

void RemoveDeviceName(PDEVICE_OBJECT device) {
  IoManager& io = Io();
  for (auto it = io.names.begin(); it != io.names.end();) {
    if (it->second.kind == NameEntry::Device && it->second.device == device) {
      it = io.names.erase(it);
    } else {
      ++it;
    }
  }
}

void DisableInterfacesOf(PDEVICE_OBJECT pdo) {
  for (auto& [key, rec] : Io().interfaces) {
    if (rec.pdo == pdo && rec.enabled) SetInterfaceEnabled(rec, false);
  }
}

}  // namespace sim::io

using namespace sim;
using namespace sim::io;

// ---------------------------------------------------------------------------
// Symbolic links.

extern "C" NTSTATUS NTAPI IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName,
                                               PUNICODE_STRING DeviceName) {
  return CreateLink(SymbolicLinkName, DeviceName, __builtin_return_address(0));
}

extern "C" NTSTATUS NTAPI IoCreateUnprotectedSymbolicLink(PUNICODE_STRING SymbolicLinkName,
                                                          PUNICODE_STRING DeviceName) {
  return CreateLink(SymbolicLinkName, DeviceName, __builtin_return_address(0));
}

extern "C" NTSTATUS NTAPI IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName) {
  if (!SymbolicLinkName || !SymbolicLinkName->Buffer) return STATUS_INVALID_PARAMETER;
  std::u16string canonical;
  if (!Canonicalize(FromUnicode(SymbolicLinkName), &canonical)) return STATUS_OBJECT_NAME_NOT_FOUND;
  IoManager& io = Io();
  auto it = io.names.find(Upper(canonical));
  if (it == io.names.end() || it->second.kind != NameEntry::Link)
    return STATUS_OBJECT_NAME_NOT_FOUND;
  Trace("io.name", "link deleted " + Narrow(canonical));
  io.names.erase(it);
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Device interfaces.

extern "C" NTSTATUS NTAPI IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject,
                                                    const GUID* InterfaceClassGuid,
                                                    PUNICODE_STRING ReferenceString,
                                                    PUNICODE_STRING SymbolicLinkName) {
  if (!PhysicalDeviceObject || !InterfaceClassGuid || !SymbolicLinkName)
    return STATUS_INVALID_PARAMETER;
  // Only a physical device object has an instance to register on.
  if (PdoOf(PhysicalDeviceObject) != PhysicalDeviceObject) return STATUS_INVALID_DEVICE_REQUEST;
  std::string instance = InstancePathOf(PhysicalDeviceObject);
  if (instance.empty()) return STATUS_INVALID_DEVICE_REQUEST;
  if (ShouldFail("io.IoRegisterDeviceInterface", instance, __builtin_return_address(0)))
    return STATUS_INSUFFICIENT_RESOURCES;

  std::u16string link = InterfaceLinkName(instance, *InterfaceClassGuid,
                                          FromUnicode(ReferenceString));
  PWSTR buffer = static_cast<PWSTR>(
      ExAllocatePoolWithTag(PagedPool, (link.size() + 1) * sizeof(WCHAR), kInterfaceNameTag));
  if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
  std::memcpy(buffer, link.data(), link.size() * sizeof(WCHAR));
  buffer[link.size()] = 0;
  SymbolicLinkName->Buffer = buffer;
  SymbolicLinkName->Length = static_cast<USHORT>(link.size() * sizeof(WCHAR));
  SymbolicLinkName->MaximumLength = static_cast<USHORT>(SymbolicLinkName->Length + sizeof(WCHAR));

  IoManager& io = Io();
  std::u16string key = Upper(link);
  auto it = io.interfaces.find(key);
  if (it == io.interfaces.end()) {
    InterfaceRecord rec;
    rec.link = link;
    rec.guid = *InterfaceClassGuid;
    rec.instance_path = instance;
    rec.pdo = PhysicalDeviceObject;
    io.interfaces.emplace(key, rec);
    Trace("io.interface", "registered " + Narrow(link));
  } else {
    it->second.pdo = PhysicalDeviceObject;  // the instance came back with a new PDO
  }
  return STATUS_SUCCESS;
}

extern "C" NTSTATUS NTAPI IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName,
                                                    BOOLEAN Enable) {
  if (!SymbolicLinkName || !SymbolicLinkName->Buffer) return STATUS_INVALID_PARAMETER;
  std::u16string canonical;
  if (!Canonicalize(FromUnicode(SymbolicLinkName), &canonical)) return STATUS_OBJECT_NAME_NOT_FOUND;
  IoManager& io = Io();
  auto it = io.interfaces.find(Upper(canonical));
  if (it == io.interfaces.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
  InterfaceRecord& rec = it->second;
  if (Enable && rec.enabled) return STATUS_OBJECT_NAME_EXISTS;
  if (!Enable && !rec.enabled) return STATUS_OBJECT_NAME_NOT_FOUND;
  if (ShouldFail("io.IoSetDeviceInterfaceState", Narrow(canonical), __builtin_return_address(0)))
    return STATUS_INSUFFICIENT_RESOURCES;
  if (Enable) {
    DeviceRecord* d = io.FindDevice(rec.pdo);
    if (!d || d->deleted) return STATUS_INVALID_DEVICE_REQUEST;
  }
  SetInterfaceEnabled(rec, Enable != FALSE);
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Device registry keys.

extern "C" NTSTATUS NTAPI IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject,
                                                  ULONG DevInstKeyType,
                                                  ACCESS_MASK DesiredAccess,
                                                  PHANDLE DevInstRegKey) {
  if (!DevInstRegKey) return STATUS_INVALID_PARAMETER;
  *DevInstRegKey = nullptr;
  if (!DeviceObject || PdoOf(DeviceObject) != DeviceObject) return STATUS_INVALID_DEVICE_REQUEST;
  std::string instance = InstancePathOf(DeviceObject);
  if (instance.empty()) return STATUS_INVALID_DEVICE_REQUEST;
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
    Report("io.registry-key-irql",
           Format("IoOpenDeviceRegistryKey at %s", IrqlName(KeGetCurrentIrql())));
  }
  Registry& registry = CurrentRegistry();
  switch (DevInstKeyType) {
    case PLUGPLAY_REGKEY_DEVICE:
      return registry.OpenDeviceParametersKey(Widen(instance), DesiredAccess, DevInstRegKey,
                                              __builtin_return_address(0));
    case PLUGPLAY_REGKEY_DRIVER: {
      IoManager& io = Io();
      DeviceRecord* r = io.FindDevice(DeviceObject);
      std::string path;
      if (r && r->driver_key.empty()) {
        // The Ports class, where an INF for a serial port installs.
        r->driver_key = Format(
            "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\"
            "{4d36e978-e325-11ce-bfc1-08002be10318}\\%04u",
            io.next_driver_key++);
      }
      path = r ? r->driver_key
               : "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\"
                 "{4d36e978-e325-11ce-bfc1-08002be10318}\\9999";
      return registry.OpenKeyHandle(Widen(path), DesiredAccess, true, DevInstRegKey,
                                    __builtin_return_address(0));
    }
    default:
      return STATUS_INVALID_PARAMETER;
  }
}

// ---------------------------------------------------------------------------
// Simulation controls.

namespace sim {

NTSTATUS ResolveDeviceName(const std::string& name, PDEVICE_OBJECT* device,
                           std::string* remainder) {
  std::u16string rest;
  PDEVICE_OBJECT d = nullptr;
  NTSTATUS s = Resolve(KernelNameFromUser(name), &d, &rest);
  if (device) *device = NT_SUCCESS(s) ? d : nullptr;
  if (remainder) *remainder = Narrow(rest);
  return s;
}

std::string SymbolicLinkTarget(const std::string& name) {
  std::u16string canonical;
  if (!Canonicalize(KernelNameFromUser(name), &canonical)) return {};
  auto& names = Io().names;
  auto it = names.find(Upper(canonical));
  if (it == names.end() || it->second.kind != NameEntry::Link) return {};
  return Narrow(it->second.target);
}

std::vector<NamespaceEntry> NamespaceEntries() {
  std::vector<NamespaceEntry> out;
  for (auto& [key, e] : Io().names) {
    std::string target;
    if (e.kind == NameEntry::Link) target = Narrow(e.target);
    if (e.kind == NameEntry::Interface) target = DescribeDevice(e.device);
    out.push_back({Narrow(e.name), target, e.kind != NameEntry::Device});
  }
  return out;
}

std::vector<DeviceInterfaceInfo> DeviceInterfaces(const GUID* class_guid, bool enabled_only) {
  std::vector<DeviceInterfaceInfo> out;
  for (auto& [key, rec] : Io().interfaces) {
    if (class_guid && std::memcmp(class_guid, &rec.guid, sizeof(GUID)) != 0) continue;
    if (enabled_only && !rec.enabled) continue;
    out.push_back(InfoOf(rec));
  }
  return out;
}

std::vector<DeviceInterfaceEvent> DeviceInterfaceHistory() { return Io().interface_history; }

int AddDeviceInterfaceObserver(std::function<void(const DeviceInterfaceEvent&)> observer) {
  IoManager& io = Io();
  int id = io.next_observer++;
  io.interface_observers[id] = std::move(observer);
  return id;
}

void RemoveDeviceInterfaceObserver(int id) { Io().interface_observers.erase(id); }

std::string GuidToString(const GUID& g) {
  return Format("{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5],
                g.Data4[6], g.Data4[7]);
}

}  // namespace sim

extern "C" const GUID GUID_DEVINTERFACE_COMPORT = {
    0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};
