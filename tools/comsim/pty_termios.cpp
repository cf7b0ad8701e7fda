// Uses the kernel's termios2 (any baud rate, not just the B constants),
// which <termios.h> does not declare and conflicts with.
#include "pty_termios.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace comsim {

bool ReadPtyLine(int master, PtyLine* line) {
  struct termios2 t {};
  if (ioctl(master, TCGETS2, &t) != 0) return false;
  PtyLine l;
  l.baud = (t.c_cflag & CBAUD) == B0 ? 0 : t.c_ospeed;
  l.two_stop_bits = t.c_cflag & CSTOPB;
  l.crtscts = t.c_cflag & CRTSCTS;
  l.ixon = t.c_iflag & IXON;
  l.ixoff = t.c_iflag & IXOFF;
  l.vstart = t.c_cc[VSTART];
  l.vstop = t.c_cc[VSTOP];
  l.extproc = t.c_lflag & EXTPROC;
  *line = l;
  return true;
}

bool PreparePtySlave(int slave) {
  struct termios2 t {};
  if (ioctl(slave, TCGETS2, &t) != 0) return false;
  // What cfmakeraw does, and EXTPROC.
  t.c_iflag &= ~tcflag_t(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  t.c_oflag &= ~tcflag_t(OPOST);
  t.c_lflag &= ~tcflag_t(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag &= ~tcflag_t(CSIZE | PARENB);
  t.c_cflag |= CS8;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  t.c_lflag |= EXTPROC;
  return ioctl(slave, TCSETS2, &t) == 0;
}

}  // namespace comsim
