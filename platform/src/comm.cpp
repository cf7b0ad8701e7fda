// The Win32 communications API: each call becomes the serial control codes
// Windows' own serial API sends for it, through the application API.
#include "sim/comm.h"

#include <cctype>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "km/ke.h"
#include "km/ntddser.h"
#include "sim/sched.h"
#include "sim/world.h"

namespace sim::win32 {
namespace {

// ---------------------------------------------------------------------------
// Last error, one per thread. Every simulated thread is a fiber with its own
// thread object; code outside any world (a parser test) has a plain
// thread-local one.

struct LastErrors : Component {
  // By fiber id (0: outside any fiber). Not by thread object: a finished
  // fiber's record is freed, and a new thread whose object lands at the same
  // address would start with the old one's error.
  std::unordered_map<uint32_t, DWORD> by_thread;
};

// One slot per host thread, used only while no World is current on it.
thread_local DWORD outside_world_error = ERROR_SUCCESS;

// Returns a reference, so reading and writing the last error share this lookup. The map's
// operator[] creates a missing entry as 0, which is ERROR_SUCCESS, so a fiber that has not failed
// yet reads as having no error.
DWORD& LastErrorSlot() {
  if (World* w = World::Current()) {
    Fiber* f = CurrentFiber();
    return w->Get<LastErrors>().by_thread[f ? f->id : 0];
  }
  return outside_world_error;
}

// Lets a call set the error and return FALSE in one statement.
BOOL FailWith(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// TRUE for a successful status; otherwise the last error takes its Win32 error.
BOOL Conclude(NTSTATUS status) {
  // Success leaves the last error as it was, so it means something only after a call has returned
  // FALSE.
  if (NT_SUCCESS(status)) return TRUE;
  return FailWith(RtlNtStatusToDosError(status));
}

// ---------------------------------------------------------------------------
// Requests.

// One control code, waited for; the output (at most `output_length` bytes,
// as many as the driver returned) is copied to `output`.
NTSTATUS Control(app::File* file, ULONG code, const void* input, ULONG input_length,
                 void* output = nullptr, ULONG output_length = 0,
                 ULONG_PTR* information = nullptr) {
  // Nothing here touches the last error. That is left to Conclude, so a caller may send further
  // requests and still report an earlier status.
  app::Result r = file->DeviceControl(code, input, input_length, output_length);
  // The copy does not depend on the status: data that comes with a failure or a warning such as
  // STATUS_BUFFER_OVERFLOW still reaches the caller. The smaller length wins: 12 bytes returned
  // for a 4-byte buffer copy 4, and 2 bytes copy 2 and leave the rest of the buffer alone.
  if (output && !r.data.empty()) {
    std::memcpy(output, r.data.data(),
                r.data.size() < output_length ? r.data.size() : output_length);
  }
  if (information) *information = r.information;
  return r.status;
}

// The size of T becomes the input length, so T must be exactly the type the control code expects:
// a UCHAR sends one byte, a DWORD four.
template <typename T>
NTSTATUS Set(app::File* file, ULONG code, const T& value) {
  return Control(file, code, &value, sizeof value);
}

template <typename T>
NTSTATUS Get(app::File* file, ULONG code, T* value) {
  // Cleared first because the driver may return fewer bytes than asked for, or none on failure.
  // The fields it did not fill then read as zero instead of stack contents.
  std::memset(value, 0, sizeof *value);
  return Control(file, code, nullptr, 0, value, sizeof *value);
}

// A get of one ULONG; `value` is written only on success.
BOOL GetValue(app::File* file, ULONG code, DWORD* value) {
  if (!file) return FailWith(ERROR_INVALID_HANDLE);
  if (!value) return FailWith(ERROR_INVALID_PARAMETER);
  // A local takes the answer because Get clears its target before sending. Passing `value`
  // straight on would wipe the caller's variable even when the request fails.
  ULONG got;
  NTSTATUS status = Get(file, code, &got);
  if (NT_SUCCESS(status)) *value = got;
  return Conclude(status);
}

// Copies a finished overlapped request's status and output into the record,
// as the I/O manager does on completion on Windows. Returns whether the
// request is finished.
bool Settle(OVERLAPPED* ov) {
  // A null request means either that the result was collected earlier or that none was started.
  // Both skip the copy, so calling this again is harmless and the answer then rests on Internal
  // alone.
  if (ov->request && ov->request->done()) {
    const app::Result& r = ov->request->result();
    // The output reaches the caller's buffer here, not at the moment the driver finishes. The
    // buffer and the OVERLAPPED must therefore stay valid until a call that settles the record has
    // reported completion.
    if (ov->output && !r.data.empty()) {
      std::memcpy(ov->output, r.data.data(),
                  r.data.size() < ov->output_length ? r.data.size() : ov->output_length);
    }
    ov->Internal = static_cast<ULONG>(r.status);
    ov->InternalHigh = r.information;
    // Must come last: `r` refers to a result held by the request, so dropping the request earlier
    // could leave it dangling.
    ov->request.reset();
  }
  return ov->Internal != static_cast<ULONG>(STATUS_PENDING);
}

// Internal holds the status as an unsigned 32-bit value, possibly in a wider field. Narrowing to
// ULONG before the signed cast brings back the sign bit, which NT_SUCCESS tests.
NTSTATUS OverlappedStatus(const OVERLAPPED* ov) {
  return static_cast<NTSTATUS>(static_cast<ULONG>(ov->Internal));
}

// ---------------------------------------------------------------------------
// The port settings a DCB stands for.

struct Settings {
  // Each member is the exact structure one get/set pair of control codes carries, so it can be
  // passed to Get and Set as it is.
  SERIAL_BAUD_RATE baud;
  SERIAL_LINE_CONTROL line;
  SERIAL_CHARS chars;
  SERIAL_HANDFLOW handflow;
};

// The four gets, in the order Windows sends them.
NTSTATUS GetSettings(app::File* file, Settings* s) {
  // Stops at the first failure and returns that status. The members after it are then
  // uninitialized, so callers must not use the structure unless the result is a success.
  NTSTATUS status = Get(file, IOCTL_SERIAL_GET_BAUD_RATE, &s->baud);
  if (NT_SUCCESS(status)) status = Get(file, IOCTL_SERIAL_GET_LINE_CONTROL, &s->line);
  if (NT_SUCCESS(status)) status = Get(file, IOCTL_SERIAL_GET_CHARS, &s->chars);
  if (NT_SUCCESS(status)) status = Get(file, IOCTL_SERIAL_GET_HANDFLOW, &s->handflow);
  return status;
}

// DTR and RTS modes by DCB value (the index).
const ULONG kDtrModes[] = {0, SERIAL_DTR_CONTROL, SERIAL_DTR_HANDSHAKE, SERIAL_DTR_MASK};
// The index is the DCB's two-bit fRtsControl, so four entries cover its whole range. The values
// are already in their FlowReplace bit positions; ToDcb turns them back with a shift.
const ULONG kRtsModes[] = {0, SERIAL_RTS_CONTROL, SERIAL_RTS_HANDSHAKE, SERIAL_TRANSMIT_TOGGLE};

// The handflow and characters a DCB asks for. The handflow is built from
// the DCB's flags alone; BreakChar, which a DCB does not hold, is the one
// field taken from the port (`break_char`).
Settings FromDcb(const DCB& d, UCHAR break_char) {
  // Value-initialized, so any handflow bit not set below is sent as zero. The DCB's fBinary and
  // fParity are not consulted: the Parity value alone decides the line's parity.
  Settings s{};
  s.baud.BaudRate = d.BaudRate;
  s.line.WordLength = d.ByteSize;
  s.line.Parity = d.Parity;
  s.line.StopBits = d.StopBits;
  s.chars.EofChar = static_cast<UCHAR>(d.EofChar);
  s.chars.ErrorChar = static_cast<UCHAR>(d.ErrorChar);
  s.chars.BreakChar = break_char;
  s.chars.EventChar = static_cast<UCHAR>(d.EvtChar);
  s.chars.XonChar = static_cast<UCHAR>(d.XonChar);
  s.chars.XoffChar = static_cast<UCHAR>(d.XoffChar);
  ULONG& shake = s.handflow.ControlHandShake;
  // Plain assignment comes first and the flags are OR-ed in after it. Moving this below them would
  // erase them.
  shake = kDtrModes[d.fDtrControl];
  if (d.fOutxCtsFlow) shake |= SERIAL_CTS_HANDSHAKE;
  if (d.fOutxDsrFlow) shake |= SERIAL_DSR_HANDSHAKE;
  if (d.fDsrSensitivity) shake |= SERIAL_DSR_SENSITIVITY;
  if (d.fAbortOnError) shake |= SERIAL_ERROR_ABORT;
  ULONG& replace = s.handflow.FlowReplace;
  // The RTS mode shares FlowReplace with the XON/XOFF and replacement flags, so it too is assigned
  // before they are added.
  replace = kRtsModes[d.fRtsControl];
  if (d.fOutX) replace |= SERIAL_AUTO_TRANSMIT;
  if (d.fInX) replace |= SERIAL_AUTO_RECEIVE;
  if (d.fErrorChar) replace |= SERIAL_ERROR_CHAR;
  if (d.fNull) replace |= SERIAL_NULL_STRIPPING;
  if (d.fTXContinueOnXoff) replace |= SERIAL_XOFF_CONTINUE;
  s.handflow.XonLimit = d.XonLim;
  s.handflow.XoffLimit = d.XoffLim;
  return s;
}

// The inverse of FromDcb, except that BreakChar has no place in a DCB and is dropped. SetCommState
// reads it from the port again for that reason.
void ToDcb(const Settings& s, DCB* d) {
  std::memset(d, 0, sizeof *d);
  d->DCBlength = sizeof(DCB);
  d->BaudRate = s.baud.BaudRate;
  d->fBinary = TRUE;
  // Derived from the parity setting, since the driver's line control has no separate flag for
  // parity checking.
  d->fParity = s.line.Parity != NO_PARITY;
  const ULONG shake = s.handflow.ControlHandShake;
  const ULONG replace = s.handflow.FlowReplace;
  d->fOutxCtsFlow = (shake & SERIAL_CTS_HANDSHAKE) != 0;
  d->fOutxDsrFlow = (shake & SERIAL_DSR_HANDSHAKE) != 0;
  d->fDtrControl = shake & SERIAL_DTR_MASK;  // the DCB's values are the driver's
  d->fDsrSensitivity = (shake & SERIAL_DSR_SENSITIVITY) != 0;
  d->fAbortOnError = (shake & SERIAL_ERROR_ABORT) != 0;
  d->fTXContinueOnXoff = (replace & SERIAL_XOFF_CONTINUE) != 0;
  d->fOutX = (replace & SERIAL_AUTO_TRANSMIT) != 0;
  d->fInX = (replace & SERIAL_AUTO_RECEIVE) != 0;
  d->fErrorChar = (replace & SERIAL_ERROR_CHAR) != 0;
  d->fNull = (replace & SERIAL_NULL_STRIPPING) != 0;
  // The RTS mode sits in bits 6 and 7. Handshake is 0x80 there, and 0x80 >> 6 gives 2, which is
  // RTS_CONTROL_HANDSHAKE.
  d->fRtsControl = (replace & SERIAL_RTS_MASK) >> 6;
  d->XonLim = static_cast<WORD>(s.handflow.XonLimit);
  d->XoffLim = static_cast<WORD>(s.handflow.XoffLimit);
  d->ByteSize = s.line.WordLength;
  d->Parity = s.line.Parity;
  d->StopBits = s.line.StopBits;
  d->XonChar = static_cast<char>(s.chars.XonChar);
  d->XoffChar = static_cast<char>(s.chars.XoffChar);
  d->ErrorChar = static_cast<char>(s.chars.ErrorChar);
  d->EofChar = static_cast<char>(s.chars.EofChar);
  d->EvtChar = static_cast<char>(s.chars.EventChar);
}

// ---------------------------------------------------------------------------
// Mode-command strings.

std::string Lower(std::string s) {
  // The cast to unsigned char is required: tolower is undefined for negative values other than
  // EOF, which a signed char above 127 would become.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Trim(const std::string& s) {
  // Only spaces and tabs count as blanks. A string made of nothing else returns empty here, so the
  // second search is sure to find a character.
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

std::vector<std::string> Split(const std::string& s, char separator) {
  // Starts with one empty field, so the result is never empty and its first element can be read
  // without a check. Separators side by side give empty fields: "9600,,7" becomes "9600", "" and
  // "7".
  std::vector<std::string> out(1);
  for (char c : s) {
    if (c == separator)
      out.emplace_back();
    else
      out.back() += c;
  }
  return out;
}

// A rate in bits per second, or one of the two-digit abbreviations the mode
// command has always taken (96 for 9600).
bool ParseBaud(const std::string& text, DWORD* baud) {
  // At most nine digits: 999999999 fits in a DWORD, so neither stoul nor the cast below can
  // overflow. Checking that they are all digits keeps out signs and blanks, which stoul would
  // accept.
  if (text.empty() || text.size() > 9) return false;
  for (char c : text)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  DWORD value = static_cast<DWORD>(std::stoul(text));
  static const struct {
    DWORD abbreviation, rate;
  } kShort[] = {{11, 110},  {15, 150},  {30, 300},  {60, 600},  {12, 1200},
                {24, 2400}, {48, 4800}, {96, 9600}, {19, 19200}};
  // "96" becomes 9600 and "19" becomes 19200, while "115200" matches nothing and stays. The loop
  // need not stop at a match, because no rate in the table is also an abbreviation.
  for (const auto& a : kShort)
    if (value == a.abbreviation) value = a.rate;
  // Zero passes the digit check, as in "0" or "000", but is not a rate.
  if (value == 0) return false;
  *baud = value;
  return true;
}

// The letter's position in the string is the parity value: "e" is at offset 2, which is
// EVENPARITY. Input must already be in lower case.
bool ParseParity(const std::string& text, BYTE* parity) {
  static const char kLetters[] = "noems";  // by value: NOPARITY ... SPACEPARITY
  if (text.size() != 1) return false;
  const char* p = std::strchr(kLetters, text[0]);
  // strchr also finds the terminating zero, so a text holding a NUL character would give a pointer
  // to the end of the string. The second test rejects that.
  if (!p || !*p) return false;
  *parity = static_cast<BYTE>(p - kLetters);
  return true;
}

bool ParseData(const std::string& text, BYTE* size) {
  if (text.size() != 1 || text[0] < '5' || text[0] > '8') return false;
  *size = static_cast<BYTE>(text[0] - '0');
  return true;
}

// The DCB's stop-bit constants are codes, not counts, so the text is matched whole instead of
// being converted to a number.
bool ParseStop(const std::string& text, BYTE* stop) {
  if (text == "1")
    *stop = ONESTOPBIT;
  else if (text == "1.5")
    *stop = ONE5STOPBITS;
  else if (text == "2")
    *stop = TWOSTOPBITS;
  else
    return false;
  return true;
}

// Accepts exactly "on" or "off" and leaves the target alone otherwise, so a caller can try other
// words first and use this as the last choice.
bool ParseOnOff(const std::string& text, bool* on) {
  if (text == "on")
    *on = true;
  else if (text == "off")
    *on = false;
  else
    return false;
  return true;
}

// What a definition names; the rest of the DCB stays.
struct Definition {
  // These flags tell "not mentioned" from a real value of zero: parity 0 is NOPARITY and stop 0 is
  // ONESTOPBIT. The flow-control fields have no such flags because BuildCommDCB writes them every
  // time.
  bool has_baud = false, has_parity = false, has_data = false, has_stop = false;
  DWORD baud = 0;
  BYTE parity = 0, data = 0, stop = 0;
  // Flow control, off unless asked for.
  bool out_x = false, in_x = false, out_cts = false, out_dsr = false, dsr_sensitivity = false;
  // DTR and RTS are held on by default, so a definition that says nothing about them still raises
  // both lines.
  DWORD dtr = DTR_CONTROL_ENABLE, rts = RTS_CONTROL_ENABLE;
};

// "baud=9600 parity=n data=8 stop=1 ...".
bool ParseKeywords(const std::string& text, Definition* d) {
  std::vector<std::string> tokens;
  // Splits on spaces and then on tabs, dropping empty pieces, so runs of blanks between settings
  // do no harm. Blanks around the equals sign do: "parity = n" leaves the token "parity", which is
  // refused below.
  for (const std::string& t : Split(text, ' ')) {
    for (const std::string& u : Split(t, '\t'))
      if (!u.empty()) tokens.push_back(u);
  }
  if (tokens.empty()) return false;
  for (const std::string& t : tokens) {
    // Everything after the first equals sign is the value. Settings may come in any order, and
    // when a key is repeated the later one wins.
    size_t eq = t.find('=');
    if (eq == std::string::npos) return false;
    const std::string key = t.substr(0, eq);
    const std::string value = t.substr(eq + 1);
    bool on = false;
    if (key == "baud") {
      if (!ParseBaud(value, &d->baud)) return false;
      d->has_baud = true;
    } else if (key == "parity") {
      if (!ParseParity(value, &d->parity)) return false;
      d->has_parity = true;
    } else if (key == "data") {
      if (!ParseData(value, &d->data)) return false;
      d->has_data = true;
    } else if (key == "stop") {
      if (!ParseStop(value, &d->stop)) return false;
      d->has_stop = true;
    } else if (key == "to") {
      // Infinite time-out processing: a time-out setting, not a DCB field.
      if (!ParseOnOff(value, &on)) return false;
    } else if (key == "xon") {
      if (!ParseOnOff(value, &on)) return false;
      // One keyword drives both directions; a DCB can set them apart, but this syntax cannot.
      d->out_x = d->in_x = on;
    } else if (key == "odsr") {
      if (!ParseOnOff(value, &d->out_dsr)) return false;
    } else if (key == "octs") {
      if (!ParseOnOff(value, &d->out_cts)) return false;
    } else if (key == "idsr") {
      if (!ParseOnOff(value, &d->dsr_sensitivity)) return false;
    } else if (key == "dtr") {
      // "hs" is tried before on/off because ParseOnOff would refuse it.
      if (value == "hs")
        d->dtr = DTR_CONTROL_HANDSHAKE;
      else if (ParseOnOff(value, &on))
        d->dtr = on ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
      else
        return false;
    } else if (key == "rts") {
      if (value == "hs")
        d->rts = RTS_CONTROL_HANDSHAKE;
      else if (value == "tg")
        d->rts = RTS_CONTROL_TOGGLE;
      else if (ParseOnOff(value, &on))
        d->rts = on ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE;
      else
        return false;
    } else {
      // One unknown key fails the whole string, so a misspelt setting is reported and not silently
      // ignored.
      return false;
    }
  }
  return true;
}

// "9600,n,8,1[,x|p]": empty fields after the rate keep what the DCB holds.
bool ParseShort(const std::string& text, Definition* d) {
  // Fields go by position, so a later one can be given only by keeping the commas before it.
  // "9600,,7" sets the rate and data bits and leaves parity to the DCB.
  std::vector<std::string> fields = Split(text, ',');
  if (fields.size() > 5) return false;
  for (std::string& f : fields) f = Trim(f);
  // The rate is the one required field: an empty first field makes ParseBaud fail.
  if (!ParseBaud(fields[0], &d->baud)) return false;
  d->has_baud = true;
  if (fields.size() > 1 && !fields[1].empty()) {
    if (!ParseParity(fields[1], &d->parity)) return false;
    d->has_parity = true;
  }
  if (fields.size() > 2 && !fields[2].empty()) {
    if (!ParseData(fields[2], &d->data)) return false;
    d->has_data = true;
  }
  if (fields.size() > 3 && !fields[3].empty()) {
    if (!ParseStop(fields[3], &d->stop)) return false;
    d->has_stop = true;
  }
  if (fields.size() > 4 && !fields[4].empty()) {
    if (fields[4] == "x") {
      d->out_x = d->in_x = true;
    } else if (fields[4] == "p") {
      // Hardware flow control needs both halves: output waits for CTS and DSR, and the driver
      // moves DTR and RTS to hold back the other side.
      d->out_cts = d->out_dsr = true;
      d->dtr = DTR_CONTROL_HANDSHAKE;
      d->rts = RTS_CONTROL_HANDSHAKE;
    } else {
      return false;
    }
  }
  return true;
}

// A leading "COMn" or "COMn:" names the port the string is for.
std::string SkipPortName(const std::string& text) {
  // The caller has already lowered and trimmed the text. A text shorter than three characters
  // compares unequal and is returned as it is.
  if (text.compare(0, 3, "com") != 0) return text;
  size_t i = 3;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
  // "com" with no digits after it is not a port name, so it is left for the parsers to refuse.
  if (i == 3) return text;
  // The name must end at a colon, a blank or the end of the text. "com1:9600,n" yields "9600,n",
  // while "com1,9600" comes back whole and then fails as a rate.
  if (i < text.size() && text[i] == ':')
    ++i;
  else if (i < text.size() && text[i] != ' ' && text[i] != '\t')
    return text;
  return text.substr(i);
}

bool ParseDefinition(const char* definition, Definition* d) {
  // Lower case comes first because the port name, keywords and letters are all matched that way.
  // The inner trim exposes the port name, and the outer one removes blanks left after it, as in
  // "COM1: 9600,n,8,1".
  std::string text = Trim(SkipPortName(Trim(Lower(definition))));
  // A string that holds only a port name ends up empty here and is refused.
  if (text.empty()) return false;
  // A single equals sign anywhere selects the keyword form; the two forms cannot be mixed in one
  // string.
  if (text.find('=') != std::string::npos) return ParseKeywords(text, d);
  return ParseShort(text, d);
}

// The Win32 error of each status that has one, as RtlNtStatusToDosError
// gives it.
const struct {
  NTSTATUS status;
  DWORD error;
} kWin32Errors[] = {
    {STATUS_SUCCESS, ERROR_SUCCESS},
    {STATUS_PENDING, ERROR_IO_PENDING},
    {STATUS_BUFFER_OVERFLOW, ERROR_MORE_DATA},
    {STATUS_DEVICE_BUSY, ERROR_BUSY},
    {STATUS_SERIAL_MORE_WRITES, ERROR_MORE_WRITES},
    {STATUS_SERIAL_COUNTER_TIMEOUT, ERROR_COUNTER_TIMEOUT},
    {STATUS_UNSUCCESSFUL, ERROR_GEN_FAILURE},
    {STATUS_NOT_IMPLEMENTED, ERROR_INVALID_FUNCTION},
    {STATUS_INVALID_DEVICE_REQUEST, ERROR_INVALID_FUNCTION},
    {STATUS_INVALID_INFO_CLASS, ERROR_INVALID_PARAMETER},
    {STATUS_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
    {STATUS_INVALID_PARAMETER_1, ERROR_INVALID_PARAMETER},
    {STATUS_INVALID_PARAMETER_2, ERROR_INVALID_PARAMETER},
    {STATUS_INFO_LENGTH_MISMATCH, ERROR_BAD_LENGTH},
    {STATUS_ACCESS_VIOLATION, ERROR_NOACCESS},
    {STATUS_INVALID_HANDLE, ERROR_INVALID_HANDLE},
    {STATUS_OBJECT_TYPE_MISMATCH, ERROR_INVALID_HANDLE},
    {STATUS_NO_SUCH_DEVICE, ERROR_FILE_NOT_FOUND},
    {STATUS_NO_SUCH_FILE, ERROR_FILE_NOT_FOUND},
    {STATUS_OBJECT_NAME_NOT_FOUND, ERROR_FILE_NOT_FOUND},
    {STATUS_OBJECT_PATH_NOT_FOUND, ERROR_PATH_NOT_FOUND},
    {STATUS_END_OF_FILE, ERROR_HANDLE_EOF},
    {STATUS_NO_MEMORY, ERROR_NOT_ENOUGH_MEMORY},
    {STATUS_ACCESS_DENIED, ERROR_ACCESS_DENIED},
    {STATUS_DELETE_PENDING, ERROR_ACCESS_DENIED},
    {STATUS_BUFFER_TOO_SMALL, ERROR_INSUFFICIENT_BUFFER},
    {STATUS_SHARING_VIOLATION, ERROR_SHARING_VIOLATION},
    {STATUS_QUOTA_EXCEEDED, ERROR_NOT_ENOUGH_QUOTA},
    {STATUS_INSUFFICIENT_RESOURCES, ERROR_NO_SYSTEM_RESOURCES},
    {STATUS_DEVICE_DATA_ERROR, ERROR_CRC},
    {STATUS_DEVICE_NOT_CONNECTED, ERROR_DEVICE_NOT_CONNECTED},
    {STATUS_DEVICE_NOT_READY, ERROR_NOT_READY},
    {STATUS_IO_TIMEOUT, ERROR_SEM_TIMEOUT},
    {STATUS_NOT_SUPPORTED, ERROR_NOT_SUPPORTED},
    {STATUS_INTERNAL_ERROR, ERROR_INTERNAL_ERROR},
    {STATUS_INVALID_USER_BUFFER, ERROR_INVALID_USER_BUFFER},
    {STATUS_CANCELLED, ERROR_OPERATION_ABORTED},
    {STATUS_SERIAL_NO_DEVICE_INITED, ERROR_SERIAL_NO_DEVICE},
    {STATUS_INVALID_DEVICE_STATE, ERROR_BAD_COMMAND},
    {STATUS_NOT_FOUND, ERROR_NOT_FOUND},
    {STATUS_DEVICE_REMOVED, ERROR_DEVICE_REMOVED},
};

}  // namespace

// ---------------------------------------------------------------------------
// Last error.

DWORD GetLastError() { return LastErrorSlot(); }

void SetLastError(DWORD error) { LastErrorSlot() = error; }

// A linear search, with ERROR_MR_MID_NOT_FOUND for any status the table does not list. A new
// status that callers must tell apart needs its own row, or it is reported as that general error.
DWORD RtlNtStatusToDosError(NTSTATUS status) {
  for (const auto& e : kWin32Errors)
    if (e.status == status) return e.error;
  return ERROR_MR_MID_NOT_FOUND;
}

// ---------------------------------------------------------------------------
// Any control code.

BOOL DeviceIoControl(app::File* file, DWORD code, const void* input, DWORD input_length,
                     void* output, DWORD output_length, DWORD* bytes_returned,
                     OVERLAPPED* overlapped) {
  if (!file) return FailWith(ERROR_INVALID_HANDLE);
  if (!overlapped) {
    // Starts at zero and is handed over whatever the status, so the caller also gets the driver's
    // byte count with a failed request.
    ULONG_PTR information = 0;
    NTSTATUS status = Control(file, code, input, input_length, output, output_length, &information);
    if (bytes_returned) *bytes_returned = static_cast<DWORD>(information);
    return Conclude(status);
  }
  // The record is filled before anything looks for completion: Settle needs the output address and
  // length to deliver the data, and STATUS_PENDING in Internal is what marks the request as
  // unfinished.
  overlapped->request = file->DeviceControlAsync(code, input, input_length, output_length);
  overlapped->output = output;
  overlapped->output_length = output_length;
  overlapped->Internal = static_cast<ULONG>(STATUS_PENDING);
  overlapped->InternalHigh = 0;
  // An overlapped call returns when the driver's dispatch routine has.
  overlapped->request->WaitDispatched();
  // A request that finished during dispatch is reported at once, like a synchronous one. Otherwise
  // the call returns FALSE with ERROR_IO_PENDING, which is not a failure: the result is collected
  // later through GetOverlappedResult.
  if (!Settle(overlapped)) return FailWith(ERROR_IO_PENDING);
  if (bytes_returned) *bytes_returned = static_cast<DWORD>(overlapped->InternalHigh);
  return Conclude(OverlappedStatus(overlapped));
}

BOOL GetOverlappedResult(app::File* file, OVERLAPPED* overlapped, DWORD* bytes_transferred,
                         BOOL wait) {
  if (!file) return FailWith(ERROR_INVALID_HANDLE);
  if (!overlapped) return FailWith(ERROR_INVALID_PARAMETER);
  // Once Settle has dropped the request, this block is skipped and the stored status and byte
  // count are reported again, so asking twice gives the same answer.
  if (overlapped->request && !overlapped->request->done()) {
    if (!wait) return FailWith(ERROR_IO_INCOMPLETE);
    overlapped->request->Wait();
  }
  // Still pending here means the record is marked pending without a request that could complete
  // it.
  if (!Settle(overlapped)) return FailWith(ERROR_IO_INCOMPLETE);
  if (bytes_transferred) *bytes_transferred = static_cast<DWORD>(overlapped->InternalHigh);
  return Conclude(OverlappedStatus(overlapped));
}

// More than a test: when the request has finished, this also copies its output and status into the
// record.
BOOL HasOverlappedIoCompleted(OVERLAPPED* overlapped) { return Settle(overlapped); }

BOOL CancelIoEx(app::File* file, OVERLAPPED* overlapped) {
  if (!file) return FailWith(ERROR_INVALID_HANDLE);
  // Without a record the cancel goes to the file as a whole, and the call succeeds whether or not
  // anything was outstanding.
  if (!overlapped) {
    file->CancelIo();
    return TRUE;
  }
  // A request that has finished, collected or not, can no longer be cancelled.
  if (!overlapped->request || overlapped->request->done()) return FailWith(ERROR_NOT_FOUND);
  // Only asks for cancellation; the record is not settled here. The caller must still collect the
  // result, where STATUS_CANCELLED shows as ERROR_OPERATION_ABORTED.
  overlapped->request->Cancel();
  return TRUE;
}

// ---------------------------------------------------------------------------
// The communications calls.

BOOL SetupComm(app::File* file, DWORD in_queue, DWORD out_queue) {
  if (!file) return FailWith(ERROR_INVALID_HANDLE);
  SERIAL_QUEUE_SIZE q{in_queue, out_queue};
  return Conclude(Set(file, IOCTL_SERIAL_SET_QUEUE_SIZE, q));
}

BOOL GetCommState(app::File* file, DCB* dcb) {
  if (!file) return FailWith(ERROR_INVALID_HANDLE);
  if (!dcb) return FailWith(ERROR_INVALID_PARAMETER);
  Settings s;
  NTSTATUS status = GetSettings(file, &s);
  // The caller's DCB is written only after all four gets succeed, so a failure leaves it
  // untouched.
  if (!NT_SUCCESS(status)) return Conclude(status);
  ToDcb(s, dcb);
  return TRUE;
}

BOOL SetCommState(app::File* file, const DCB* dcb) {
  if (!file) return FailWith(ERROR_INVALID_HANDLE);
  // With equal XON and XOFF characters a receiver could not tell stop from go, so the pair is
  // refused before anything is sent.
  if (!dcb || dcb->XonChar == dcb->XoffChar) return FailWith(ERROR_INVALID_PARAMETER);
  // Read before any change, for two uses: the break character that the new settings need, and the
  // values to put back if a later step fails.
  Settings old;
  NTSTATUS status = GetSettings(file, &old);
  if (!NT_SUCCESS(status)) return Conclude(status);
  const Settings next = FromDcb(*dcb, old.chars.BreakChar);

  status = Set(file, IOCTL_SERIAL_SET_BAUD_RATE, next.baud);
  // A line under handshake or toggle is the driver's to move; only the
  // plain modes are set here. Their answers do not decide the call: a port
  // whose current handflow still has the line under handshake refuses the
  // set, and the handflow sent below is what switches the line to the plain
  // mode. Failing here would leave a port that can never leave RTS/CTS or
  // DTR/DSR flow control through SetCommState.
  if (NT_SUCCESS(status)) {
    if (dcb->fRtsControl == RTS_CONTROL_ENABLE) Control(file, IOCTL_SERIAL_SET_RTS, nullptr, 0);
    if (dcb->fRtsControl == RTS_CONTROL_DISABLE) Control(file, IOCTL_SERIAL_CLR_RTS, nullptr, 0);
    if (dcb->fDtrControl == DTR_CONTROL_ENABLE) Control(file, IOCTL_SERIAL_SET_DTR, nullptr, 0);
    if (dcb->fDtrControl == DTR_CONTROL_DISABLE) Control(file, IOCTL_SERIAL_CLR_DTR, nullptr, 0);
  }
  // Each set runs only if those before it succeeded, so `status` ends up holding the first
  // failure.
  if (NT_SUCCESS(status)) status = Set(file, IOCTL_SERIAL_SET_LINE_CONTROL, next.line);
  if (NT_SUCCESS(status)) status = Set(file, IOCTL_SERIAL_SET_CHARS, next.chars);
  if (NT_SUCCESS(status)) status = Set(file, IOCTL_SERIAL_SET_HANDFLOW, next.handflow);
  if (NT_SUCCESS(status)) return TRUE;

  // Put back what was read at the start, whatever got through; the lines
  // were not read and stay as they are.
  Set(file, IOCTL_SERIAL_SET_BAUD_RATE, old.baud);
  // The answers to these sets are ignored so that the caller gets the error that stopped the
  // change, not one from the way back.
  Set(file, IOCTL_SERIAL_SET_LINE_CONTROL, old.line);
  Set(file, IOCTL_SERIAL_SET_CHARS, old.chars);
  Set(file, IOCTL_SERIAL_SET_HANDFLOW, old.handflow);
  return Conclude(status);
}

BOOL BuildCommDCB(const char* definition, DCB* dcb) {
  Definition d;
  // Parsing goes into a local Definition, so a string that fails halfway leaves the caller's DCB
  // unchanged.
  if (!definition || !dcb || !ParseDefinition(definition, &d))
    return FailWith(ERROR_INVALID_PARAMETER);
  if (d.has_baud) dcb->BaudRate = d.baud;
  // fParity follows the parity given, so "n" also turns parity checking off. When parity is not
  // named, both fields stay as they were.
  if (d.has_parity) {
    dcb->Parity = d.parity;
    dcb->fParity = d.parity != NOPARITY;
  }
  if (d.has_data) dcb->ByteSize = d.data;
  if (d.has_stop)
    dcb->StopBits = d.stop;
  else if (d.has_baud && d.baud == CBR_110)
    dcb->StopBits = TWOSTOPBITS;  // as the mode command does
  // Unlike the fields above, flow control is overwritten every time: a definition that does not
  // mention it turns off what the DCB had.
  dcb->fOutX = d.out_x;
  dcb->fInX = d.in_x;
  dcb->fOutxCtsFlow = d.out_cts;
  dcb->fOutxDsrFlow = d.out_dsr;
  dcb->fDsrSensitivity = d.dsr_sensitivity;
  dcb->fDtrControl = d.dtr;
  dcb->fRtsControl = d.rts;
  return TRUE;
}

BOOL GetCommTimeouts(app::File* file, COMMTIMEOUTS* timeouts) {
  if (!file) return FailWith(ERROR_INVALID_HANDLE);
  if (!timeouts) return FailWith(ERROR_INVALID_PARAMETER);
  SERIAL_TIMEOUTS t;
  NTSTATUS status = Get(file, IOCTL_SERIAL_GET_TIMEOUTS, &t);
  if (NT_SUCCESS(status)) {
    *timeouts = {t.ReadIntervalTimeout, t.ReadTotalTimeoutMultiplier, t.ReadTotalTimeoutConstant,
                 t.WriteTotalTimeoutMultiplier, t.WriteTotalTimeoutConstant};
  }
  return Conclude(status);
}

BOOL SetCommTimeouts(app::File* file, const COMMTIMEOUTS* timeouts) {
  if (!file) return FailWith(ERROR_INVALID_HANDLE);
  if (!timeouts) return FailWith(ERROR_INVALID_PARAMETER);
  // The initializer goes by position: interval, read multiplier, read constant, write multiplier,
  // write constant. Swapping two would still compile, as all are plain integers.
  SERIAL_TIMEOUTS t{timeouts->ReadIntervalTimeout, timeouts->ReadTotalTimeoutMultiplier,
                    timeouts->ReadTotalTimeoutConstant, timeouts->WriteTotalTimeoutMultiplier,
                    timeouts->WriteTotalTimeoutConstant};
  return Conclude(Set(file, IOCTL_SERIAL_SET_TIMEOUTS, t));
}

BOOL SetCommMask(app::File* file, DWORD event_mask) {
  if (!file) return FailWith(ERROR_INVALID_HANDLE);
  // The mask needs no translation: the Win32 EV_ bits have the same values as the driver's
  // SERIAL_EV_ bits.
  return Conclude(Set(file, IOCTL_SERIAL_SET_WAIT_MASK, event_mask));
}

BOOL GetCommMask(app::File* file, DWORD* event_mask) {
  return GetValue(file, IOCTL_SERIAL_GET_WAIT_MASK, event_mask);
}

BOOL WaitCommEvent(app::File* file, DWORD* event_mask, OVERLAPPED* overlapped) {
  // A null file is left to DeviceIoControl, which checks it first.
  if (!event_mask) return FailWith(ERROR_INVALID_PARAMETER);
  DWORD bytes = 0;
  // For an overlapped wait, `event_mask` is kept in the record and written when the request is
  // settled, so it must outlive this call. The local `bytes` need not, since it is written only
  // before the return.
  return DeviceIoControl(file, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, event_mask,
                         sizeof *event_mask, &bytes, overlapped);
}

BOOL PurgeComm(app::File* file, DWORD flags) {
  if (!file) return FailWith(ERROR_INVALID_HANDLE);
  // Passed on as given, because the Win32 PURGE_ flags have the same values as the driver's.
  return Conclude(Set(file, IOCTL_SERIAL_PURGE, flags));
}

BOOL ClearCommError(app::File* file, DWORD* errors, COMSTAT* status_out) {
  if (!file) return FailWith(ERROR_INVALID_HANDLE);
  SERIAL_STATUS s;
  NTSTATUS status = Get(file, IOCTL_SERIAL_GET_COMMSTATUS, &s);
  if (!NT_SUCCESS(status)) return Conclude(status);
  if (errors) {
    // The driver's error bits and the Win32 ones are numbered differently.
    *errors = 0;
    // Each bit is moved by name: a break, for example, is 0x01 from the driver and becomes
    // CE_BREAK, 0x10.
    if (s.Errors & SERIAL_ERROR_QUEUEOVERRUN) *errors |= CE_RXOVER;
    if (s.Errors & SERIAL_ERROR_OVERRUN) *errors |= CE_OVERRUN;
    if (s.Errors & SERIAL_ERROR_PARITY) *errors |= CE_RXPARITY;
    if (s.Errors & SERIAL_ERROR_FRAMING) *errors |= CE_FRAME;
    if (s.Errors & SERIAL_ERROR_BREAK) *errors |= CE_BREAK;
  }
  if (status_out) {
    // Cleared first so that the unused bits of the flag word do not keep the caller's old
    // contents.
    std::memset(status_out, 0, sizeof *status_out);
    status_out->fCtsHold = (s.HoldReasons & SERIAL_TX_WAITING_FOR_CTS) != 0;
    status_out->fDsrHold = (s.HoldReasons & SERIAL_TX_WAITING_FOR_DSR) != 0;
    status_out->fRlsdHold = (s.HoldReasons & SERIAL_TX_WAITING_FOR_DCD) != 0;
    status_out->fXoffHold = (s.HoldReasons & SERIAL_TX_WAITING_FOR_XON) != 0;
    status_out->fXoffSent = (s.HoldReasons & SERIAL_TX_WAITING_XOFF_SENT) != 0;
    status_out->fEof = s.EofReceived != 0;
    status_out->fTxim = s.WaitForImmediate != 0;
    status_out->cbInQue = s.AmountInInQueue;
    status_out->cbOutQue = s.AmountInOutQueue;
  }
  return TRUE;
}

BOOL EscapeCommFunction(app::File* file, DWORD function) {
  if (!file) return FailWith(ERROR_INVALID_HANDLE);
  static const ULONG kCodes[] = {
      0,                           // no function 0
      IOCTL_SERIAL_SET_XOFF,       // SETXOFF
      IOCTL_SERIAL_SET_XON,        // SETXON
      IOCTL_SERIAL_SET_RTS,        // SETRTS
      IOCTL_SERIAL_CLR_RTS,        // CLRRTS
      IOCTL_SERIAL_SET_DTR,        // SETDTR
      IOCTL_SERIAL_CLR_DTR,        // CLRDTR
      IOCTL_SERIAL_RESET_DEVICE,   // RESETDEV
      IOCTL_SERIAL_SET_BREAK_ON,   // SETBREAK
      IOCTL_SERIAL_SET_BREAK_OFF,  // CLRBREAK
  };
  // The function number is the index into the table, so its order must follow the Win32 constants.
  // Numbers past CLRBREAK, the last entry, are refused before the lookup.
  if (function == 0 || function >= sizeof kCodes / sizeof kCodes[0])
    return FailWith(ERROR_INVALID_PARAMETER);
  return Conclude(Control(file, kCodes[function], nullptr, 0));
}

BOOL SetCommBreak(app::File* file) { return EscapeCommFunction(file, SETBREAK); }

BOOL ClearCommBreak(app::File* file) { return EscapeCommFunction(file, CLRBREAK); }

BOOL TransmitCommChar(app::File* file, char c) {
  if (!file) return FailWith(ERROR_INVALID_HANDLE);
  // A UCHAR makes Set send exactly one byte, which is what this control code takes.
  UCHAR byte = static_cast<UCHAR>(c);
  return Conclude(Set(file, IOCTL_SERIAL_IMMEDIATE_CHAR, byte));
}

BOOL GetCommModemStatus(app::File* file, DWORD* modem_status) {
  return GetValue(file, IOCTL_SERIAL_GET_MODEMSTATUS, modem_status);
}

BOOL GetCommProperties(app::File* file, COMMPROP* properties) {
  if (!file) return FailWith(ERROR_INVALID_HANDLE);
  if (!properties) return FailWith(ERROR_INVALID_PARAMETER);
  // A caller that wants the provider-specific tail says how large its
  // buffer is.
  DWORD length = sizeof(COMMPROP);
  // Both fields are read from the caller's buffer, so the caller must have set them beforehand.
  // Only a larger length is taken; a smaller wPacketLength leaves the plain structure size in
  // force.
  if (properties->dwProvSpec1 == COMMPROP_INITIALIZED && properties->wPacketLength > length)
    length = properties->wPacketLength;
  DWORD bytes = 0;
  return DeviceIoControl(file, IOCTL_SERIAL_GET_PROPERTIES, nullptr, 0, properties, length, &bytes,
                         nullptr);
}

}  // namespace sim::win32
