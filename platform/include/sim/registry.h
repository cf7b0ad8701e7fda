// The simulated machine's registry: a tree of keys with typed values under
// "\Registry\Machine" and "\Registry\User", one per world.
//
// The kernel side (ZwOpenKey and friends in km/zw.h, RtlQueryRegistryValues
// and friends in km/rtl.h) works on this tree. Tests and tools seed and
// inspect it from C++ or through the text ".reg" format that the Windows
// registry editor reads and writes, and can make chosen operations fail.
//
// Paths given to the C++ controls are full kernel paths
// ("\Registry\Machine\System\...") or start with a root name of the .reg
// format ("HKEY_LOCAL_MACHINE\System\...", also "HKLM\..."). Key and value
// names compare case-insensitively; an empty value name is the key's
// default value. Strings cross the C++ boundary as UTF-8.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "km/ntdef.h"
#include "sim/world.h"

namespace sim {

// A value as the registry stores it: the type and the raw bytes. Strings
// (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ) are UTF-16LE with their terminators.
struct RegistryValue {
  std::u16string name;
  ULONG type = 0;
  std::vector<uint8_t> data;
  bool operator==(const RegistryValue&) const = default;
};

// The operations a fault can be attached to.
enum class RegistryOp {
  Any,
  OpenKey,         // ZwOpenKey, and every Rtl routine that opens its key
  CreateKey,       // ZwCreateKey, RtlWriteRegistryValue's key, device-key helper
  DeleteKey,       // ZwDeleteKey
  QueryValue,      // ZwQueryValueKey, each value RtlQueryRegistryValues reads
  SetValue,        // ZwSetValueKey, RtlWriteRegistryValue
  DeleteValue,     // ZwDeleteValueKey, RtlDeleteRegistryValue
  EnumerateValue,  // ZwEnumerateValueKey, RtlQueryRegistryValues without a name
  EnumerateKey,    // ZwEnumerateKey
};

const char* RegistryOpName(RegistryOp op);

// Fails matching calls with `status`. A call matches when its operation is
// `op` (or `op` is Any), its key's full path equals `key` (any key when
// empty; same path forms as the controls) and its value name equals `value`
// (any when `any_value`; the default value is the empty name).
struct RegistryFault {
  RegistryOp op = RegistryOp::Any;
  std::string key;
  std::string value;
  bool any_value = true;
  NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
  int skip_calls = 0;     // matching calls let through before the first failure
  int fail_calls = 1;     // failures to inject, then the fault is spent; -1: every match
};

class Registry : public Component {
 public:
  static constexpr const char* kDefaultService = "korvcom";

  // A new registry holds the default machine for kDefaultService.
  Registry();
  ~Registry() override;
  // Reports key handles still open ("registry.handle-leaked").
  void AtEndOfRun() override;

  // --- The machine -------------------------------------------------------
  // Removes every key except the roots \Registry\Machine and \Registry\User.
  void Clear();
  // Adds, without removing anything: the service key of `service`, "COM Name
  // Arbiter" with "ComDB" (COM1 and COM2 taken, 32 bytes), the SERIALCOMM
  // device map, the Enum tree and "CurrentVersion" = "6.3".
  void InstallDefaultMachine(const std::string& service = kDefaultService);
  static std::string ServiceKeyPath(const std::string& service = kDefaultService);
  // "\Registry\Machine\System\CurrentControlSet\Enum\<instance>\Device Parameters"
  static std::string DeviceParametersPath(const std::string& instance_path);

  // --- Keys ----------------------------------------------------------------
  bool CreateKey(const std::string& path);  // with every missing parent
  bool KeyExists(const std::string& path) const;
  bool DeleteKey(const std::string& path);  // with its subtree; false when missing
  std::vector<std::string> SubkeyNames(const std::string& path) const;  // sorted
  std::vector<std::string> ValueNames(const std::string& path) const;   // stored order

  // --- Values (a Set creates the key and its parents) ---------------------
  void SetValue(const std::string& path, const std::string& name, ULONG type,
                std::vector<uint8_t> data);
  void SetDword(const std::string& path, const std::string& name, uint32_t value);
  void SetString(const std::string& path, const std::string& name, const std::string& utf8,
                 ULONG type = 1 /* REG_SZ */);
  void SetMultiString(const std::string& path, const std::string& name,
                      const std::vector<std::string>& strings);
  void SetBinary(const std::string& path, const std::string& name, std::vector<uint8_t> data);
  bool DeleteValue(const std::string& path, const std::string& name);

  std::optional<RegistryValue> GetValue(const std::string& path, const std::string& name) const;
  // Empty unless the value exists with the matching type (4 bytes for a DWORD).
  std::optional<uint32_t> GetDword(const std::string& path, const std::string& name) const;
  // REG_SZ or REG_EXPAND_SZ, up to the first terminator.
  std::optional<std::string> GetString(const std::string& path, const std::string& name) const;
  std::optional<std::vector<std::string>> GetMultiString(const std::string& path,
                                                         const std::string& name) const;
  // The raw bytes of a value of any type.
  std::optional<std::vector<uint8_t>> GetBinary(const std::string& path,
                                                const std::string& name) const;

  // --- The .reg text format ------------------------------------------------
  // Applies a .reg text (UTF-8, with or without a byte-order mark, or
  // UTF-16LE with its mark): "[key]" creates, "[-key]" deletes a subtree,
  // "name"=- deletes a value. Nothing changes when the text has an error;
  // the message names the line.
  bool Import(std::string_view text, std::string* error = nullptr);
  bool ImportFile(const std::string& file, std::string* error = nullptr);
  // The subtree at `path` (every key, subkeys sorted by name), UTF-8 text
  // with the header; empty when the key is missing.
  std::string Export(const std::string& path = "\\Registry\\Machine") const;
  // UTF-16LE with a byte-order mark when `utf16`, as the registry editor writes.
  bool ExportFile(const std::string& file, const std::string& path = "\\Registry\\Machine",
                  bool utf16 = false) const;
  // One key and its values in .reg form, without header or subkeys.
  std::string DumpKey(const std::string& path) const;

  // --- Faults ----------------------------------------------------------------
  int AddFault(const RegistryFault& fault);  // returns an id
  void RemoveFault(int id);
  void ClearFaults();
  int FaultHits(int id) const;  // failures injected so far

  // --- Handles ---------------------------------------------------------------
  // Opens (or with `create` creates, parents included) the key at a full
  // kernel path and returns a key handle, closed with ZwClose. Fault checks
  // apply as for ZwOpenKey and ZwCreateKey, with `caller` (default: the
  // caller of this routine) as the call site: a kernel service built on it
  // passes its own caller's.
  NTSTATUS OpenKeyHandle(const std::u16string& path, ACCESS_MASK access, bool create,
                         HANDLE* handle, const void* caller = nullptr);
  // For IoOpenDeviceRegistryKey(PLUGPLAY_REGKEY_DEVICE): the "Device
  // Parameters" key of a device instance, created when missing.
  NTSTATUS OpenDeviceParametersKey(const std::u16string& instance_path, ACCESS_MASK access,
                                   HANDLE* handle, const void* caller = nullptr);
  size_t OpenHandleCount() const;
  std::vector<std::string> OpenHandlePaths() const;

  // Leaked key handles are reported at the end of a run unless turned off.
  void set_report_leaked_handles(bool on);

  struct Tree;
  Tree& tree() { return *tree_; }

 private:
  std::shared_ptr<Tree> tree_;
};

// The registry of the current world.
Registry& CurrentRegistry();

// UTF conversions for 16-bit strings. Ill-formed input becomes U+FFFD.
std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);
// A kernel string as a C++ one: up to the terminator, or `chars` units.
std::u16string WideToU16(const WCHAR* s);
std::u16string WideToU16(const WCHAR* s, size_t chars);

}  // namespace sim
