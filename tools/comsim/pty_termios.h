// The line settings a program gave the slave side of a pseudo-terminal,
// read from the master (on Linux a pty master's TCGETS2 reports its
// slave's termios). The pty driver forces CS8 without parity on the slave,
// so character size and parity never reach the master; the rest does.
#pragma once

#include <cstdint>

namespace comsim {

struct PtyLine {
  uint32_t baud = 0;         // 0: B0, the program hangs up
  bool two_stop_bits = false;
  bool crtscts = false;
  bool ixon = false;         // output flow control by XON/XOFF
  bool ixoff = false;        // input flow control by XON/XOFF
  uint8_t vstart = 0x11, vstop = 0x13;
  bool extproc = false;      // packet mode reports changes (else they are polled)

  bool operator==(const PtyLine&) const = default;
};

// False when the descriptor gives no termios.
bool ReadPtyLine(int master, PtyLine* line);
// Puts the slave into raw mode with EXTPROC set, so that packet mode
// reports each later change of its settings.
bool PreparePtySlave(int slave);

}  // namespace comsim
