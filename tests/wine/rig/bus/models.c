// The modem models of the rig: loopback, and a small AT command set whose
// remote end echoes what it receives. Each handler runs with the modem lock
// held and only queues bytes for the host and changes the line bitmap; the
// caller then serves the waiting transfers.
//
// SERIAL_STATE bits used: bit 0 DCD (receive carrier), bit 1 DSR
// (transmission carrier).
#include "bus.h"

#define STATE_DCD 0x0001
#define STATE_DSR 0x0002

static void SetLines(MODEM* modem, USHORT state) {
  if (state != modem->serialState) {
    modem->serialState = state;
    modem->stateDue = TRUE;
  }
}

// ModemToHost: queues bytes for the bulk IN pipe; what does not fit is
// lost, as a modem's buffer overflows. Modem lock held.
void ModemToHost(MODEM* modem, const void* data, ULONG length) {
  const UCHAR* bytes = (const UCHAR*)data;
  for (ULONG i = 0; i < length && modem->toHostCount < RIG_TO_HOST_SIZE; i++) {
    modem->toHost[(modem->toHostHead + modem->toHostCount) % RIG_TO_HOST_SIZE] = bytes[i];
    modem->toHostCount++;
  }
}

static void Say(MODEM* modem, const char* text) {
  ULONG n = 0;
  while (text[n] != 0) {
    n++;
  }
  ModemToHost(modem, "\r\n", 2);
  ModemToHost(modem, text, n);
  ModemToHost(modem, "\r\n", 2);
}

static void AtLines(MODEM* modem) {
  SetLines(modem, (USHORT)(STATE_DSR | (modem->at.carrier ? STATE_DCD : 0)));
}

static void AtHangUp(MODEM* modem) {
  modem->at.carrier = FALSE;
  modem->at.online = FALSE;
  modem->at.plusCount = 0;
  Say(modem, "NO CARRIER");
  AtLines(modem);
  RigLog("modem %lu: AT: NO CARRIER", (unsigned long)modem->index);
}

static char Upper(char c) {
  return (c >= 'a' && c <= 'z') ? (char)(c - 'a' + 'A') : c;
}

// One command line (without its CR). A line that does not start with AT is
// ignored, as a modem ignores noise.
static void AtCommandLine(MODEM* modem) {
  AT_STATE* at = &modem->at;
  const char* s = at->line;
  ULONG n = at->lineLength;
  at->lineLength = 0;
  ULONG i = 0;
  while (i < n && s[i] == ' ') {
    i++;
  }
  if (n - i < 2 || Upper(s[i]) != 'A' || Upper(s[i + 1]) != 'T') {
    return;
  }
  for (i += 2; i < n; i++) {
    char c = Upper(s[i]);
    if (c == ' ') {
      continue;
    }
    switch (c) {
      case 'Z':
        at->echo = TRUE;
        break;
      case 'E':
        at->echo = !(i + 1 < n && s[i + 1] == '0');
        if (i + 1 < n && (s[i + 1] == '0' || s[i + 1] == '1')) {
          i++;
        }
        break;
      case 'I':
        Say(modem, "korvrig AT model");
        break;
      case 'D':
        at->carrier = TRUE;
        at->online = TRUE;
        at->plusCount = 0;
        Say(modem, "CONNECT");
        AtLines(modem);
        RigLog("modem %lu: AT: CONNECT", (unsigned long)modem->index);
        return;  // the rest of the line is the number
      case 'O':
        if (!at->carrier) {
          Say(modem, "NO CARRIER");
          return;
        }
        at->online = TRUE;
        at->plusCount = 0;
        Say(modem, "CONNECT");
        return;
      case 'H':
        if (i + 1 < n && s[i + 1] == '0') {
          i++;
        }
        if (at->carrier) {
          AtHangUp(modem);
          return;
        }
        break;
      default:
        Say(modem, "ERROR");
        return;
    }
  }
  Say(modem, "OK");
}

static void AtByte(MODEM* modem, UCHAR c) {
  AT_STATE* at = &modem->at;
  if (at->online) {
    // The remote end echoes the data; three '+' in a row return to command
    // mode (no guard time: the rig's host side never sends them by chance).
    ModemToHost(modem, &c, 1);
    at->plusCount = (UCHAR)(c == '+' ? at->plusCount + 1 : 0);
    if (at->plusCount == 3) {
      at->online = FALSE;
      at->plusCount = 0;
      Say(modem, "OK");
    }
    return;
  }
  if (at->echo) {
    ModemToHost(modem, &c, 1);
  }
  if (c == '\r') {
    AtCommandLine(modem);
  } else if (c == '\b') {
    if (at->lineLength != 0) {
      at->lineLength--;
    }
  } else if (c != '\n' && at->lineLength < sizeof(at->line)) {
    at->line[at->lineLength++] = (char)c;
  }
}

// ModelReset: the model starts afresh: nothing queued, its own lines.
void ModelReset(MODEM* modem, ULONG model) {
  modem->model = model;
  modem->toHostHead = 0;
  modem->toHostCount = 0;
  RtlZeroMemory(&modem->at, sizeof(modem->at));
  modem->at.echo = TRUE;
  if (model == RIG_MODEL_AT) {
    AtLines(modem);
  } else {
    SetLines(modem, STATE_DCD | STATE_DSR);
  }
}

// ModelHostData: bytes of a bulk OUT transfer. Modem lock held.
void ModelHostData(MODEM* modem, const UCHAR* data, ULONG length) {
  if (modem->model == RIG_MODEL_LOOPBACK) {
    ModemToHost(modem, data, length);
    return;
  }
  for (ULONG i = 0; i < length; i++) {
    AtByte(modem, data[i]);
  }
}

// ModelControlLines: SET_CONTROL_LINE_STATE. A connection of the AT model
// ends when DTR drops (&D2). Modem lock held.
void ModelControlLines(MODEM* modem, USHORT lines) {
  USHORT old = modem->controlLines;
  modem->controlLines = lines;
  if (old != lines) {
    RigLog("modem %lu: DTR %s, RTS %s", (unsigned long)modem->index, (lines & 1) ? "on" : "off",
           (lines & 2) ? "on" : "off");
  }
  if (modem->model == RIG_MODEL_AT && (old & 1) && !(lines & 1) && modem->at.carrier) {
    AtHangUp(modem);
  }
}
