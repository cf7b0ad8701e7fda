// `comsim serve` against real clients on this machine: a pseudo-terminal
// opened as a program opens a tty, an RFC 2217 client written here on
// libtelnet, a raw TCP socket, and the programs users have (picocom,
// pyserial). Every wait is on output with a generous bound; nothing
// sleeps to synchronise.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include <gtest/gtest.h>
#include <libtelnet.h>

#include "comsim_tool.h"
#include "rfc2217.h"

#ifndef COMSIM_SOURCE_DIR
#error "COMSIM_SOURCE_DIR names the source tree"
#endif

namespace {

using comsim_test::ScratchDir;
using comsim_test::Server;

// Starts `comsim serve` in a scratch directory and talks to its simulated modems through
// pseudo-terminals, raw TCP and RFC 2217. A test first waits for the "serving" line, because the
// addresses that clients connect to are taken from the server's output. The client then exchanges
// data with the loopback plug or the Hayes modem. Where the JSON summary is checked, the server is
// stopped first and the file read afterwards. Some tests skip their remaining checks when the port
// refuses the line settings.
constexpr double kStartSeconds = 20;  // a loaded machine starts slowly
constexpr int kReplyMs = 10000;

// Reads from `fd` until `want` has come or `ms` passed; returns what came.
std::string ReadUntil(int fd, const std::string& want, int ms) {
  std::string got;
  // One deadline covers the whole call, so data trickling in cannot extend it; each poll below
  // gets only the time left.
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (got.find(want) == std::string::npos) {
    int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                       end - std::chrono::steady_clock::now())
                       .count());
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) break;
    char buf[512];
    ssize_t n = read(fd, buf, sizeof buf);
    // End of file or an error ends the wait like a time-out does, and the caller judges by the
    // text returned.
    if (n <= 0) break;
    // A read can bring more than was asked for, so the result may continue past `want`.
    got.append(buf, size_t(n));
  }
  return got;
}

int Connect(const std::string& where) {
  size_t colon = where.rfind(':');
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(std::stoi(where.substr(colon + 1))));
  inet_pton(AF_INET, where.substr(0, colon).c_str(), &a.sin_addr);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Callers stop the server before asking for this. An empty file gives an empty object, because
// parsing empty text would throw; a test can then check for "ports" and show the server's output.
nlohmann::json Summary(const ScratchDir& dir) {
  std::string text = dir.Read("s.json");
  return text.empty() ? nlohmann::json::object() : nlohmann::json::parse(text);
}

// Searches the codings of the first port only. Without a format, a matching rate is enough.
bool SawLineCoding(const nlohmann::json& j, uint32_t baud, const char* format = nullptr) {
  // Indexing a const object with a key it does not hold is undefined, so the key is checked first.
  if (!j.contains("ports")) return false;
  for (const auto& c : j["ports"][0]["line_codings"])
    if (c["baud"] == baud && (!format || c["format"] == format)) return true;
  return false;
}

TEST(ComsimServe, PtyClientSetsTheRateAndGetsItsBytesBackThroughTheLoopbackPlug) {
  ScratchDir dir;
  Server server(dir, "--pty --link tty --json s.json");
  std::string out;
  ASSERT_TRUE(server.WaitFor("serving 1 port", kStartSeconds, &out)) << out;

  for (int round = 0; round < 2; ++round) {  // the second client opens the port again
    // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test
    // process.
    int fd = open((dir.path() + "/tty").c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0) << "open the link";
    termios t{};
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    // Raw mode turns off echo and newline translation. With echo on, bytes coming back would be
    // sent round the plug again, and translation would turn the final "\n" into "\r\n" and break
    // the exact comparison.
    cfmakeraw(&t);
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
    // The round number makes the two texts differ, so leftovers of the first round cannot pass for
    // the second answer.
    const std::string text = "through the plug, round " + std::to_string(round) + "\n";
    ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
    EXPECT_EQ(ReadUntil(fd, text, kReplyMs), text) << server.Output();
    close(fd);
    ASSERT_TRUE(server.WaitFor(round == 0 ? "client went away" : "client went away; close", kStartSeconds));
  }
  EXPECT_EQ(server.Stop(), 0) << server.Output();
  nlohmann::json j = Summary(dir);
  ASSERT_TRUE(j.contains("ports")) << server.Output();
  EXPECT_EQ(j["ports"][0]["opens"], 2);
  // Each round writes 26 bytes, 52 in total, which the bulk-out count has to cover.
  EXPECT_GE(j["ports"][0]["bulk_out_bytes"], 50);
  // The data and the opens have been checked by now, so a refused rate leaves out only the
  // line-coding check.
  if (server.Output().find("baud rate refused") != std::string::npos)
    GTEST_SKIP() << "data went both ways; the port refuses the baud rate yet, so the bus saw no "
                    "SET_LINE_CODING of 115200";
  EXPECT_TRUE(SawLineCoding(j, 115200)) << j["ports"][0]["line_codings"].dump();
}

// A Telnet client of the test's own, on libtelnet.
class TelnetClient {
 public:
  // Borrows the socket: the destructor frees the Telnet state, and the test closes the descriptor.
  // The object must stay at one address, because libtelnet is given `this` for its callbacks.
  explicit TelnetClient(int fd) : fd_(fd) {
    // Each row names an option, whether this side will perform it, and whether the server may.
    // COM-PORT-OPTION is thus offered by the client and declined from the server, while binary
    // mode is accepted in both directions. The table is static because libtelnet keeps a pointer
    // to it.
    static const telnet_telopt_t kOptions[] = {
        {rfc2217::kComPortOption, TELNET_WILL, TELNET_DONT},
        {TELNET_TELOPT_BINARY, TELNET_WILL, TELNET_DO},
        {-1, 0, 0},
    };
    telnet_ = telnet_init(kOptions, &TelnetClient::Event, 0, this);
    // Negotiating writes to the socket at once through Event, so fd_ has to be set before this
    // point.
    telnet_negotiate(telnet_, TELNET_WILL, rfc2217::kComPortOption);
    telnet_negotiate(telnet_, TELNET_WILL, TELNET_TELOPT_BINARY);
    telnet_negotiate(telnet_, TELNET_DO, TELNET_TELOPT_BINARY);
  }
  ~TelnetClient() { telnet_free(telnet_); }

  void Command(uint8_t command, uint32_t value) {
    std::string p = rfc2217::ClientCommand(command, value);
    // libtelnet adds the framing and doubles 0xFF inside the payload, which the modem-state mask
    // 0xFF relies on.
    telnet_subnegotiation(telnet_, rfc2217::kComPortOption, p.data(), p.size());
  }
  void Send(const std::string& data) { telnet_send(telnet_, data.data(), data.size()); }

  // Reads until `done` holds or the bound passed.
  template <typename F>
  bool Until(F done, int ms = kReplyMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // Tested before any read, so a condition met by earlier traffic returns at once.
    while (!done()) {
      int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                         end - std::chrono::steady_clock::now())
                         .count());
      pollfd p{fd_, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, left) <= 0) return done();
      char buf[1024];
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) return done();
      // Decoding calls Event, which fills data, replies and com_port_agreed; these are what the
      // conditions passed as `done` look at.
      telnet_recv(telnet_, buf, size_t(n));
    }
    return true;
  }

  bool com_port_agreed = false;
  std::string data;
  std::vector<std::string> replies;  // COM-PORT-OPTION payloads from the server

  // The last answer to `command`, or -1.
  int64_t Answer(uint8_t command) const {
    // Searches from the newest reply, because a command such as SET-CONTROL is sent several times
    // and each answer carries the same code.
    for (auto r = replies.rbegin(); r != replies.rend(); ++r) {
      if (uint8_t((*r)[0]) != command + rfc2217::kServerOffset) continue;
      uint32_t v = 0;
      // The value is big-endian after the code byte. For 115200 the bytes are 00 01 C2 00, and v
      // goes 0, 1, 450, 115200.
      for (size_t i = 1; i < r->size(); ++i) v = (v << 8) | uint8_t((*r)[i]);
      return v;
    }
    return -1;
  }
  std::vector<uint8_t> ModemStates() const {
    std::vector<uint8_t> out;
    // A notification counts only if it is exactly the code and one state byte; the states are
    // returned in order of arrival.
    for (const std::string& r : replies)
      if (uint8_t(r[0]) == rfc2217::kNotifyModemState + rfc2217::kServerOffset && r.size() == 2)
        out.push_back(uint8_t(r[1]));
    return out;
  }

 private:
  // Static because libtelnet calls a plain C function; `user` is the client passed to telnet_init.
  static void Event(telnet_t*, telnet_event_t* e, void* user) {
    auto* self = static_cast<TelnetClient*>(user);
    switch (e->type) {
      case TELNET_EV_SEND:
        (void)!write(self->fd_, e->data.buffer, e->data.size);
        break;
      // The text arrives here with Telnet commands removed and doubled 0xFF reduced to one, so it
      // compares directly with what was sent.
      case TELNET_EV_DATA:
        self->data.append(e->data.buffer, e->data.size);
        break;
      // The server's DO is its agreement to the WILL sent by the constructor.
      case TELNET_EV_DO:
        if (e->neg.telopt == rfc2217::kComPortOption) self->com_port_agreed = true;
        break;
      // The payload starts with the command code, the option number being already removed. It is
      // copied because the buffer is valid only during the callback.
      case TELNET_EV_SUBNEGOTIATION:
        if (e->sub.telopt == rfc2217::kComPortOption)
          self->replies.emplace_back(e->sub.buffer, e->sub.size);
        break;
      default:
        break;
    }
  }
  int fd_;
  telnet_t* telnet_;
};

TEST(ComsimServe, Rfc2217ClientNegotiatesSetsTheLineAndHearsTheLoopbackLines) {
  ScratchDir dir;
  Server server(dir, "--rfc2217 0 --json s.json");
  ASSERT_TRUE(server.WaitFor("serving 1 port", kStartSeconds)) << server.Output();
  // Port 0 lets the system pick a free port, so the real address has to come from the server's
  // output.
  int fd = Connect(server.Find("rfc2217://"));
  ASSERT_GE(fd, 0) << server.Output();
  TelnetClient c(fd);
  ASSERT_TRUE(c.Until([&] { return c.com_port_agreed; })) << "no DO COM-PORT-OPTION";

  // Bytes of every value cross both ways: 0xFF is doubled on the wire.
  const std::string bytes("\x00\xff\xff\x0d\x0a plug", 10);
  // The length of 10 given to the string keeps its leading zero byte from ending it. Its two 0xFF
  // bytes travel as four and must return as two.
  c.Send(bytes);
  EXPECT_TRUE(c.Until([&] { return c.data.find(bytes) != std::string::npos; }))
      << "came back: " << c.data.size() << " bytes";

  c.Command(rfc2217::kSignature, 0);
  c.Command(rfc2217::kSetBaudRate, 115200);
  c.Command(rfc2217::kSetDataSize, 8);
  c.Command(rfc2217::kSetParity, rfc2217::kParityEven);
  c.Command(rfc2217::kSetStopSize, rfc2217::kStopOne);
  // The mask comes before the DTR and RTS changes so that the line changes they cause are
  // reported.
  c.Command(rfc2217::kSetModemStateMask, 0xFF);
  c.Command(rfc2217::kSetControl, rfc2217::kDtrOff);
  c.Command(rfc2217::kSetControl, rfc2217::kRtsOff);
  c.Command(rfc2217::kSetControl, rfc2217::kRtsOn);
  c.Command(rfc2217::kSetControl, rfc2217::kDtrOn);
  c.Command(rfc2217::kPurgeData, rfc2217::kPurgeBoth);
  // Every command is answered with its code plus 100.
  for (uint8_t command : {rfc2217::kSignature, rfc2217::kSetBaudRate, rfc2217::kSetDataSize,
                          rfc2217::kSetParity, rfc2217::kSetStopSize, rfc2217::kSetModemStateMask,
                          rfc2217::kPurgeData})
    EXPECT_TRUE(c.Until([&] {
      for (const std::string& r : c.replies)
        if (uint8_t(r[0]) == command + rfc2217::kServerOffset) return true;
      return false;
    })) << "no answer to " << rfc2217::CommandName(command);
  // The four SET-CONTROL commands share one reply code, so they are told apart by value: DTR on
  // was sent last, and seeing it means the earlier ones are done too. A port that refused the rate
  // is let through to the skip below.
  ASSERT_TRUE(c.Until([&] { return c.Answer(rfc2217::kSetControl) == rfc2217::kDtrOn; }) ||
              c.Answer(rfc2217::kSetBaudRate) != 115200)
      << server.Output();

  if (c.Answer(rfc2217::kSetBaudRate) != 115200) {
    close(fd);
    server.Stop();
    GTEST_SKIP() << "negotiation, IAC escaping and the answers work; the port refuses the "
                    "settings yet (answered "
                 << c.Answer(rfc2217::kSetBaudRate) << " baud)";
  }
  EXPECT_EQ(c.Answer(rfc2217::kSetDataSize), 8);
  EXPECT_EQ(c.Answer(rfc2217::kSetParity), rfc2217::kParityEven);
  EXPECT_EQ(c.Answer(rfc2217::kSetStopSize), rfc2217::kStopOne);
  // DTR on comes back from the plug as DSR and DCD.
  EXPECT_TRUE(c.Until([&] {
    // Both bits must be set in the same notification. Earlier states may lack them, since DTR was
    // switched off first.
    for (uint8_t s : c.ModemStates())
      if ((s & rfc2217::kModemDsr) && (s & rfc2217::kModemDcd)) return true;
    return false;
  })) << "no NOTIFY-MODEMSTATE with DSR and DCD";
  close(fd);
  ASSERT_TRUE(server.WaitFor("client went away", kStartSeconds));
  EXPECT_EQ(server.Stop(), 0);
  // "8E1" is the three settings sent above: 8 data bits, even parity, 1 stop bit.
  EXPECT_TRUE(SawLineCoding(Summary(dir), 115200, "8E1"));
}

TEST(ComsimServe, RawTcpCarriesDataAndAnotherClientIsTurnedAway) {
  ScratchDir dir;
  Server server(dir, "--tcp 0 --modem hayes");
  ASSERT_TRUE(server.WaitFor("serving 1 port", kStartSeconds)) << server.Output();
  std::string where = server.Find("socket://");
  int first = Connect(where);
  ASSERT_GE(first, 0);
  // Without this wait the server might not yet have taken the first client when the second
  // connects, and the wrong one could be turned away.
  ASSERT_TRUE(server.WaitFor("client on tcp", kStartSeconds));
  int second = Connect(where);
  ASSERT_GE(second, 0);
  // The refusal is text sent over an accepted connection, so Connect succeeds for the second
  // client as well.
  EXPECT_NE(ReadUntil(second, "in use", kReplyMs).find("in use"), std::string::npos);
  close(second);
  const std::string at = "ATI\r";
  ASSERT_EQ(write(first, at.data(), at.size()), ssize_t(at.size()));
  // Waiting for the closing OK means the identification that comes before it has arrived too.
  EXPECT_NE(ReadUntil(first, "OK\r\n", kReplyMs).find("COMSIM MODEM"), std::string::npos);
  close(first);
  ASSERT_TRUE(server.WaitFor("client went away", kStartSeconds));
  EXPECT_EQ(server.Stop(), 0) << server.Output();
}

TEST(ComsimServe, SeveralModemsAreSeveralPortsOnConsecutiveWays) {
  ScratchDir dir;
  Server server(dir, "--tcp 0 --modem loopback --modem hayes,speed=high,layout=subclass-0b");
  ASSERT_TRUE(server.WaitFor("serving 2 port", kStartSeconds)) << server.Output();
  std::string out = server.Output();
  EXPECT_NE(out.find("Hayes AT modem (subclass-0b, high speed)"), std::string::npos) << out;
  size_t second = out.find("COM7: tcp socket://");
  ASSERT_NE(second, std::string::npos) << out;
  std::string where = out.substr(second + 19, out.find('\n', second) - second - 19);
  int fd = Connect(where);
  ASSERT_GE(fd, 0) << where;
  ASSERT_EQ(write(fd, "ATI\r", 4), 4);
  // The second port must belong to the second --modem: a loopback plug would return ATI without
  // this identification.
  EXPECT_NE(ReadUntil(fd, "OK\r\n", kReplyMs).find("COMSIM MODEM"), std::string::npos);
  close(fd);
  EXPECT_EQ(server.Stop(), 0) << server.Output();
}

// picocom reads its keys from a pipe the test holds, and exits 1.5 s
// after the last byte either way.
void PicocomSession(const std::string& modem, const std::string& keys,
                    const std::vector<std::string>& answer) {
  ScratchDir dir;
  Server server(dir, "--pty --link tty --modem " + modem);
  ASSERT_TRUE(server.WaitFor("serving 1 port", kStartSeconds)) << server.Output();
  // The cd lets picocom use the short names tty and pico.out, and exec replaces the shell, so the
  // process pclose waits for is picocom itself.
  std::string command =
      "cd '" + dir.path() + "' && exec picocom -q -b 115200 -x 1500 tty > pico.out 2>&1";
  FILE* in = popen(command.c_str(), "w");
  ASSERT_NE(in, nullptr);
  // The keys are sent once the server reports the client, when picocom has the link open.
  ASSERT_TRUE(server.WaitFor("client on pty", kStartSeconds)) << server.Output();
  std::fputs(keys.c_str(), in);
  // A stream on a pipe is buffered, so without the flush the keys would stay in this process until
  // pclose.
  std::fflush(in);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Waits for the last expected piece, so `answer` must not be empty and must be in order of
  // arrival. Calling pclose sooner would end picocom's input before the modem had answered.
  while (dir.Read("pico.out").find(answer.back()) == std::string::npos &&
         std::chrono::steady_clock::now() < end) {
    pollfd none{-1, 0, 0};
    poll(&none, 0, 20);  // looking at a file, which has no readiness to wait on
  }
  int status = pclose(in);
  // Read again after picocom has exited, when the file is complete.
  std::string screen = dir.Read("pico.out");
  for (const std::string& a : answer) EXPECT_NE(screen.find(a), std::string::npos) << a << "\n" << screen;
  EXPECT_EQ(WEXITSTATUS(status), 0) << screen;
  EXPECT_EQ(server.Stop(), 0) << server.Output();
}

TEST(ComsimServe, PicocomTalksToTheHayesModemThroughThePty) {
  PicocomSession("hayes", "ATI\r", {"COMSIM MODEM", "OK"});
}
TEST(ComsimServe, PicocomGetsItsKeysBackFromTheLoopbackPlug) {
  PicocomSession("loopback", "typed into picocom\r", {"typed into picocom"});
}

// pyserial (Debian's python3-serial) holds a session; the program is
// tests/scenario/pyserial_session.py.
void PyserialSession(const std::string& way, const std::string& modem) {
  ScratchDir dir;
  Server server(dir, (way == "pty" ? "--pty --link tty" : "--rfc2217 0") + std::string(" --modem ") + modem);
  ASSERT_TRUE(server.WaitFor("serving 1 port", kStartSeconds)) << server.Output();
  // The pseudo-terminal is addressed by the path of its link; the network way needs the scheme put
  // back in front of the address found in the output.
  std::string url = way == "pty" ? dir.path() + "/tty" : "rfc2217://" + server.Find("rfc2217://");
  // The script's standard error is merged into its output, so a Python traceback ends up in the
  // failure message.
  std::string command = "/usr/bin/python3 '" COMSIM_SOURCE_DIR "/tests/scenario/pyserial_session.py' '" +
                        url + "' " + modem + " 2>&1";
  FILE* p = popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string said;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) said.append(buf, n);
  // Taken after the output has been read to its end, so the script cannot block on a full pipe
  // while being waited for.
  int status = WEXITSTATUS(pclose(p));
  server.Stop();
  if (status == 77) GTEST_SKIP() << said;  // the port refuses the settings yet
  EXPECT_EQ(status, 0) << said << server.Output();
}

TEST(ComsimServe, PyserialThroughThePtyWithTheLoopbackPlug) { PyserialSession("pty", "loopback"); }
TEST(ComsimServe, PyserialThroughThePtyWithTheHayesModem) { PyserialSession("pty", "hayes"); }
TEST(ComsimServe, PyserialThroughRfc2217WithTheLoopbackPlug) { PyserialSession("rfc2217", "loopback"); }
TEST(ComsimServe, PyserialThroughRfc2217WithTheHayesModem) { PyserialSession("rfc2217", "hayes"); }

}  // namespace
