// The registry editor's text format (".reg", version 5.00): seeding a
// machine before a run and showing it afterwards.
//
//   Windows Registry Editor Version 5.00
//
//   [HKEY_LOCAL_MACHINE\System\CurrentControlSet\Services\korvcom]
//   "Start"=dword:00000003
//   "ImagePath"=hex(2):5c,00,...
//   @="default value"
//
// Strings are UTF-16LE in the registry and UTF-8 in the text; hex(N) carries
// the raw bytes of a value of type N. A file that breaks a rule of the
// format or one of Windows' limits (a key name of 255 characters, a value
// name of 16,383, a key 512 levels below its root) is refused as a whole,
// with the number of the line.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "km/zw.h"
#include "registry_tree.h"

namespace sim {

using reg::Key;

namespace {

constexpr std::string_view kHeader = "Windows Registry Editor Version 5.00";
// Accepted on import beside the newer header. Export writes kHeader.
constexpr std::string_view kOldHeader = "REGEDIT4";

// Windows' limits, in UTF-16 units.
constexpr size_t kMaxKeyNameChars = 255;  // one component of a key path
// Counted in UTF-16 units, so the parser converts a name from UTF-8 before it measures it.
constexpr size_t kMaxValueNameChars = 16383;
constexpr size_t kMaxKeyLevels = 512;  // components below the root key

// --- Export -----------------------------------------------------------------

std::string RegRootName(const std::u16string& kernel_path) {
  // Turns a kernel path into the editor's root name plus the rest: \Registry\Machine\System
  // becomes HKEY_LOCAL_MACHINE\System. A path under neither root gives an empty string, which
  // Export takes as a refusal.
  static const struct {
    const char16_t* kernel;
    const char* root;
  } kRoots[] = {{u"\\Registry\\Machine", "HKEY_LOCAL_MACHINE"}, {u"\\Registry\\User", "HKEY_USERS"}};
  for (const auto& r : kRoots) {
    std::u16string_view k(r.kernel);
    // The prefix must end at a component boundary. \Registry\Machines shares all 17 units of the
    // first root, but the next unit is "s" and not a backslash, so it does not match.
    if (kernel_path.size() >= k.size() && reg::EqualNoCase(std::u16string_view(kernel_path).substr(0, k.size()), k) &&
        (kernel_path.size() == k.size() || kernel_path[k.size()] == u'\\')) {
      return r.root + Utf16ToUtf8(std::u16string_view(kernel_path).substr(k.size()));
    }
  }
  return "";
}

// Escapes the two characters that ReadQuoted unescapes. Working on UTF-8 bytes is enough, because
// no byte of a multibyte sequence equals a backslash or a quote.
std::string Quote(std::u16string_view s) {
  std::string out = "\"";
  for (char c : Utf16ToUtf8(s)) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// A REG_SZ goes out as a quoted string only when that reads back to the
// same bytes: one terminator at the end, no other null, no line break, no
// unpaired surrogate.
bool QuotableString(const std::vector<uint8_t>& data, std::u16string* text) {
  // Empty data has no terminator and an odd size is no whole number of units. Both go out as
  // hex(1), which keeps the exact bytes.
  if (data.size() < 2 || data.size() % 2) return false;
  std::u16string s(data.size() / 2, u'\0');
  memcpy(s.data(), data.data(), data.size());
  if (s.back() != u'\0') return false;
  s.pop_back();
  for (size_t i = 0; i < s.size(); ++i) {
    const char16_t c = s[i];
    if (c == u'\0' || c == u'\r' || c == u'\n') return false;
    // A high surrogate must be followed by a low one, and the pair is then skipped together: D83D
    // DE00 passes. A low surrogate reached on its own is refused below, since UTF-8 could not
    // carry it back unchanged.
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= s.size() || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF) return false;
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
  }
  *text = s;
  return true;
}

// "prefix" followed by comma-separated bytes, wrapped at 80 columns with a
// backslash and a two-space indent, as the registry editor does.
std::string HexList(std::string prefix, const std::vector<uint8_t>& data) {
  std::string out = prefix;
  size_t column = out.size();
  for (size_t i = 0; i < data.size(); ++i) {
    char b[4];
    snprintf(b, sizeof b, "%02x", data[i]);
    const bool last = i + 1 == data.size();
    out += b;
    column += 2;
    if (!last) {
      out += ',';
      ++column;
      // The test comes after the comma, so a line breaks between bytes and never inside one. A
      // continuation line starts at column 2 and grows by 3 a byte: 25 bytes reach 77, then the
      // backslash is added. The last byte gets neither comma nor break.
      if (column >= 76) {
        out += "\\\n  ";
        column = 2;
      }
    }
  }
  return out;
}

// Picks the most readable form that still reads back to the same type and bytes, and falls back to
// hex(N) for the rest. An empty name is the key's default value, written as @.
std::string ValueLine(const RegistryValue& v) {
  std::string line = v.name.empty() ? "@" : Quote(v.name);
  line += '=';
  std::u16string text;
  if (v.type == REG_SZ && QuotableString(v.data, &text)) return line + Quote(text);
  // A REG_DWORD of another size cannot be written as eight digits, so it falls through to hex(4)
  // with its bytes as they are.
  if (v.type == REG_DWORD && v.data.size() == 4) {
    char b[32];
    // The bytes are stored low byte first: 03 00 00 00 becomes dword:00000003. ParseValueData
    // splits the number in the same order.
    const uint32_t d = uint32_t(v.data[0]) | uint32_t(v.data[1]) << 8 |
                       uint32_t(v.data[2]) << 16 | uint32_t(v.data[3]) << 24;
    snprintf(b, sizeof b, "dword:%08x", d);
    return line + b;
  }
  if (v.type == REG_BINARY) return HexList(line + "hex:", v.data);
  char b[32];
  snprintf(b, sizeof b, "hex(%x):", v.type);
  return HexList(line + b, v.data);
}

// The key, then its subkeys in name order, depth first. Walked with a stack
// of its own: a deep tree must not recurse once per level.
void ExportKey(const Key& top, std::string* out) {
  // Holds plain pointers into the tree, so the tree must not change during the walk.
  std::vector<const Key*> pending = {&top};
  while (!pending.empty()) {
    const Key& key = *pending.back();
    pending.pop_back();
    *out += "[" + RegRootName(reg::PathOf(key)) + "]\n";
    for (const auto& v : key.values) *out += ValueLine(v) + "\n";
    *out += "\n";
    // Pushed in reverse because the stack gives back the last one first: for A, B, C the pushes
    // are C, B, A. A is then popped next, and its own subkeys land above B, which keeps each
    // subtree together.
    for (auto it = key.subkeys.rbegin(); it != key.subkeys.rend(); ++it) {
      pending.push_back(it->second.get());
    }
  }
}

// --- Import -----------------------------------------------------------------

struct Op {
  // One parsed step of a file, naming its key by path and not by pointer, because the key may not
  // exist until an earlier step has run. The two key kinds leave `value` empty; DeleteValue uses
  // just its name.
  enum Kind { CreateKey, DeleteKey, SetValue, DeleteValue } kind;
  std::u16string key;
  RegistryValue value;
};

// Brings the file to UTF-8 by its byte-order mark: FF FE means UTF-16LE, EF BB BF is stripped, and
// anything else is taken as UTF-8 already. In UTF-16 an odd last byte makes no unit and is left
// out.
std::string DecodeText(std::string_view bytes) {
  if (bytes.size() >= 2 && uint8_t(bytes[0]) == 0xFF && uint8_t(bytes[1]) == 0xFE) {
    std::u16string s;
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
      s.push_back(char16_t(uint8_t(bytes[i]) | (uint8_t(bytes[i + 1]) << 8)));
    }
    return Utf16ToUtf8(s);
  }
  if (bytes.size() >= 3 && uint8_t(bytes[0]) == 0xEF && uint8_t(bytes[1]) == 0xBB &&
      uint8_t(bytes[2]) == 0xBF) {
    bytes.remove_prefix(3);
  }
  return std::string(bytes);
}

std::string Trim(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t' || s[a] == '\r')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r')) --b;
  return std::string(s.substr(a, b - a));
}

// True when the line ends in a backslash outside a quoted string: the
// value goes on on the next line.
bool Continues(const std::string& line) {
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    if (quoted && line[i] == '\\') {
      ++i;
      continue;
    }
    if (line[i] == '"') quoted = !quoted;
  }
  return !quoted && !line.empty() && line.back() == '\\';
}

// Reads a quoted string at `pos` (on the opening quote); `pos` ends behind it.
// The format knows two escapes, \\ and \"; any other is refused (`why`).
bool ReadQuoted(const std::string& s, size_t* pos, std::string* out, std::string* why) {
  // On failure `pos` stays where it was. `why` is filled in just for a bad escape; for a missing
  // opening or closing quote the callers supply their own message.
  if (*pos >= s.size() || s[*pos] != '"') return false;
  out->clear();
  for (size_t i = *pos + 1; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      const char c = s[++i];
      if (c != '\\' && c != '"') {
        *why = Format("unknown escape \\%c in a string", c);
        return false;
      }
      out->push_back(c);
    } else if (s[i] == '"') {
      *pos = i + 1;
      return true;
    } else {
      out->push_back(s[i]);
    }
  }
  return false;
}

// Reads comma-separated bytes of one or two hex digits. An empty string gives empty data, which is
// how a value of zero length is written.
bool ParseHexBytes(std::string_view s, std::vector<uint8_t>* out) {
  out->clear();
  std::string token;
  auto flush = [&]() -> bool {
    // An empty token is accepted here for the end of the list, so "5c,00," gives two bytes.
    // Between commas it is refused before this is called, so "5c,,00" fails.
    if (token.empty()) return true;
    if (token.size() > 2) return false;
    for (char c : token) {
      if (!isxdigit(uint8_t(c))) return false;
    }
    out->push_back(uint8_t(strtoul(token.c_str(), nullptr, 16)));
    token.clear();
    return true;
  };
  for (char c : s) {
    if (c == ',') {
      if (token.empty()) return false;
      if (!flush()) return false;
    } else if (c == ' ' || c == '\t' || c == '\\' || c == '\n') {
      continue;
    } else {
      token.push_back(c);
    }
  }
  return flush();
}

// The inverse of QuotableString: the terminator that the text form leaves out is put back, so "A"
// becomes the four bytes 41 00 00 00.
std::vector<uint8_t> Utf16Terminated(const std::string& utf8) {
  std::u16string s = Utf8ToUtf16(utf8);
  s.push_back(u'\0');
  std::vector<uint8_t> out(s.size() * 2);
  memcpy(out.data(), s.data(), out.size());
  return out;
}

// Decides the form by its first characters. `why` must be empty on entry, since the string branch
// tests it to see whether ReadQuoted gave a reason. For "-" just `remove` is set, and the type and
// data of `v` stay untouched.
bool ParseValueData(const std::string& data, RegistryValue* v, bool* remove, std::string* why) {
  *remove = false;
  if (data == "-") {
    *remove = true;
    return true;
  }
  if (!data.empty() && data[0] == '"') {
    size_t pos = 0;
    std::string text;
    if (!ReadQuoted(data, &pos, &text, why)) {
      if (why->empty()) *why = "bad string";
      return false;
    }
    // Only blanks may follow the closing quote.
    if (!Trim(data.substr(pos)).empty()) {
      *why = "bad string";
      return false;
    }
    v->type = REG_SZ;
    v->data = Utf16Terminated(text);
    return true;
  }
  if (data.rfind("dword:", 0) == 0) {
    const std::string digits = Trim(data.substr(6));
    // Eight digits at most keep the number within 32 bits. Fewer are allowed, so dword:3 equals
    // dword:00000003.
    if (digits.empty() || digits.size() > 8 ||
        digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
      *why = "bad dword";
      return false;
    }
    const uint32_t d = uint32_t(strtoul(digits.c_str(), nullptr, 16));
    v->type = REG_DWORD;
    v->data = {uint8_t(d), uint8_t(d >> 8), uint8_t(d >> 16), uint8_t(d >> 24)};
    return true;
  }
  if (data.rfind("hex", 0) == 0) {
    size_t colon = data.find(':');
    if (colon == std::string::npos) {
      *why = "bad hex value";
      return false;
    }
    // What stands between "hex" and the colon: "(2)" for hex(2):5c,00 and nothing for plain hex:,
    // which means REG_BINARY.
    std::string kind = data.substr(3, colon - 3);
    v->type = REG_BINARY;
    if (!kind.empty()) {
      if (kind.size() < 3 || kind.front() != '(' || kind.back() != ')') {
        *why = "bad hex type";
        return false;
      }
      const std::string t = kind.substr(1, kind.size() - 2);
      if (t.empty() || t.size() > 8 || t.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        *why = "bad hex type";
        return false;
      }
      // The type is itself hexadecimal, matching the %x in ValueLine: REG_QWORD is 11 and is
      // written hex(b).
      v->type = ULONG(strtoul(t.c_str(), nullptr, 16));
      if (v->type > REG_QWORD) {
        *why = "unknown value type hex(" + t + ")";
        return false;
      }
    }
    if (!ParseHexBytes(std::string_view(data).substr(colon + 1), &v->data)) {
      *why = "bad hex bytes";
      return false;
    }
    return true;
  }
  *why = "unknown value form";
  return false;
}

// Checks the whole text and records what to do without touching the registry. On failure `ops` may
// hold the steps before the bad line, so the caller must drop them.
bool Parse(std::string_view bytes, std::vector<Op>* ops, std::string* error) {
  const std::string text = DecodeText(bytes);
  std::vector<std::string> lines;
  {
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(line);
    }
  }
  auto fail = [&](size_t line_no, const std::string& why) {
    if (error) *error = Format("line %zu: %s", line_no, why.c_str());
    return false;
  };

  size_t i = 0;
  while (i < lines.size() && Trim(lines[i]).empty()) ++i;
  if (i == lines.size()) return fail(1, "empty file");
  const std::string header = Trim(lines[i]);
  if (header != kHeader && header != kOldHeader) return fail(i + 1, "not a registry file");
  ++i;

  bool have_key = false;
  bool key_deleted = false;
  std::u16string key;
  while (i < lines.size()) {
    // Taken before continuation lines are joined, so an error in a wrapped value names the line it
    // starts on.
    const size_t line_no = i + 1;
    std::string line = Trim(lines[i++]);
    while (Continues(line) && i < lines.size()) {
      line.pop_back();
      line += Trim(lines[i++]);
    }
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      // The last bracket closes the key, because a key name may itself contain one.
      const size_t close = line.rfind(']');
      if (close == std::string::npos) return fail(line_no, "key without ']'");
      std::string name = line.substr(1, close - 1);
      const bool remove = !name.empty() && name[0] == '-';
      if (remove) name.erase(0, 1);
      std::u16string kernel;
      if (!reg::NormalizeControlPath(name, &kernel)) return fail(line_no, "unknown root in " + name);
      while (kernel.size() > 1 && kernel.back() == u'\\') kernel.pop_back();
      // \Registry\Machine\... : the first two components are the root key.
      const std::vector<std::u16string> parts = reg::SplitPath(kernel);
      // The two extra components are the root key: up to 514 parts pass, which is 512 levels below
      // it.
      if (parts.size() > kMaxKeyLevels + 2) {
        return fail(line_no, Format("key path of %zu levels, deeper than %zu", parts.size() - 2,
                                    kMaxKeyLevels));
      }
      for (const std::u16string& part : parts) {
        if (part.size() > kMaxKeyNameChars) {
          return fail(line_no, Format("key name of %zu characters, longer than %zu", part.size(),
                                      kMaxKeyNameChars));
        }
      }
      if (remove && parts.size() <= 2) {
        return fail(line_no, "a root key cannot be deleted: " + name);
      }
      key = kernel;
      have_key = true;
      key_deleted = remove;
      ops->push_back(Op{remove ? Op::DeleteKey : Op::CreateKey, key, {}});
      continue;
    }
    if (!have_key) return fail(line_no, "value before any key");
    // The key is gone by the time the value would be applied, and SetValue creates its path, so
    // accepting this would bring the key back.
    if (key_deleted) return fail(line_no, "value under a deleted key");
    RegistryValue v;
    size_t pos = 0;
    // The name stays empty, which is how the registry marks the default value.
    if (line[0] == '@') {
      pos = 1;
    } else {
      std::string name, why;
      if (!ReadQuoted(line, &pos, &name, &why)) {
        return fail(line_no, why.empty() ? "bad value name" : why);
      }
      v.name = Utf8ToUtf16(name);
      if (v.name.size() > kMaxValueNameChars) {
        return fail(line_no, Format("value name of %zu characters, longer than %zu", v.name.size(),
                                    kMaxValueNameChars));
      }
    }
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
    if (pos >= line.size() || line[pos] != '=') return fail(line_no, "'=' expected");
    const std::string data = Trim(line.substr(pos + 1));
    bool remove = false;
    std::string why;
    if (!ParseValueData(data, &v, &remove, &why)) return fail(line_no, why);
    ops->push_back(Op{remove ? Op::DeleteValue : Op::SetValue, key, std::move(v)});
  }
  return true;
}

}  // namespace

bool Registry::Import(std::string_view text, std::string* error) {
  std::vector<Op> ops;
  // Nothing is applied until the whole file has parsed, so a refused file leaves the registry as
  // it was.
  if (!Parse(text, &ops, error)) return false;
  // File order matters: deleting a key and then listing it again replaces its old contents.
  for (auto& op : ops) {
    switch (op.kind) {
      case Op::CreateKey:
        tree_->CreatePath(op.key);
        break;
      case Op::DeleteKey:
        DeleteKey(Utf16ToUtf8(op.key));
        break;
      case Op::SetValue:
        reg::PutValue(*tree_->CreatePath(op.key), op.value.name, op.value.type,
                      std::move(op.value.data));
        break;
      case Op::DeleteValue:
        // Looks the key up and does not create it. Deleting a value from a key that does not exist
        // changes nothing and is no error.
        if (auto k = tree_->FindPath(op.key)) reg::RemoveValue(*k, op.value.name);
        break;
    }
  }
  return true;
}

bool Registry::ImportFile(const std::string& file, std::string* error) {
  // Binary mode keeps the byte-order mark and UTF-16 units intact for DecodeText.
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    if (error) *error = "cannot open " + file;
    return false;
  }
  std::stringstream buffer;
  buffer << in.rdbuf();
  return Import(buffer.str(), error);
}

std::string Registry::Export(const std::string& path) const {
  std::u16string p;
  if (!reg::NormalizeControlPath(path, &p)) return "";
  auto key = tree_->FindPath(p);
  // A key that exists but lies under neither known root has no name in the text format, so it
  // gives an empty result like a missing one.
  if (!key || RegRootName(reg::PathOf(*key)).empty()) return "";
  std::string out = std::string(kHeader) + "\n\n";
  ExportKey(*key, &out);
  return out;
}

// Shows one key with its values, without the file header and without its subkeys, so the result is
// not a file Import would take.
std::string Registry::DumpKey(const std::string& path) const {
  std::u16string p;
  if (!reg::NormalizeControlPath(path, &p)) return "";
  auto key = tree_->FindPath(p);
  if (!key) return "";
  std::string out = "[" + RegRootName(reg::PathOf(*key)) + "]\n";
  for (const auto& v : key->values) out += ValueLine(v) + "\n";
  return out;
}

bool Registry::ExportFile(const std::string& file, const std::string& path, bool utf16) const {
  const std::string text = Export(path);
  // Tested before the file is opened, because opening it would empty an existing file even when
  // there is nothing to export.
  if (text.empty()) return false;
  std::ofstream out(file, std::ios::binary);
  if (!out) return false;
  if (!utf16) {
    out << text;
    return bool(out);
  }
  // The registry editor's own form: UTF-16LE with a byte-order mark, CRLF.
  std::u16string wide = u"\xFEFF";
  for (char16_t c : Utf8ToUtf16(text)) {
    if (c == u'\n') wide.push_back(u'\r');
    wide.push_back(c);
  }
  for (char16_t c : wide) {
    // Low byte first whatever the host's byte order, so the mark comes out as FF FE, which
    // DecodeText looks for.
    out.put(char(c & 0xFF));
    out.put(char(c >> 8));
  }
  return bool(out);
}

}  // namespace sim
