// One outside client holding a COM port: the byte stream it comes through
// (a pseudo-terminal, a Telnet connection, a raw socket) and the session
// that opens the port for it, carries bytes both ways and closes the port
// when the client goes. Runs on fibers of a real-time world; a descriptor
// is waited on through World::WatchFd, so an idle server sleeps in poll().
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "comm_port.h"
#include "km/kernel.h"

namespace comsim {

struct Port;

// What a link may do with the port it serves.
struct ClientPort {
  CommPort* comm = nullptr;
  std::string com_name;
  std::function<bool(const std::string&)> write;  // bytes to the port; false when it failed
  bool suspended = false;                         // no reads from the port meanwhile
  void Note(const std::string& text) const;       // a line on the server's output
};

class Link {
 public:
  virtual ~Link() = default;
  virtual std::string Describe() const = 0;  // "pty /dev/pts/4", "rfc2217 127.0.0.1:50312"
  virtual int fd() const = 0;                // readable when the client sent something

  // The port is open: settings the way in knows of apply now.
  virtual void Opened(ClientPort& port) { (void)port; }
  // Reads what the client sent, hands data to port.write and applies
  // control requests; false when the client has gone.
  virtual bool Receive(ClientPort& port) = 0;
  // Bytes from the port towards the client, framed as the way in wants.
  virtual void SendData(const std::string& bytes) = 0;
  // Called about every 50 ms while the port is open: a way that cannot be
  // told of changes looks for them here.
  virtual void Tick(ClientPort& port) { (void)port; }
  // The port reported events (SERIAL_EV_*) and this modem status.
  virtual void PortEvents(ClientPort& port, uint32_t events, uint32_t modem_status) {
    (void)port, (void)events, (void)modem_status;
  }
  // Events the way in wants to hear of (0: none).
  virtual uint32_t WantedEvents() const { return 0; }

  // Writes what is queued for the client without blocking; false when the
  // client has gone. Pending() tells what is left.
  bool Flush();
  size_t Pending() const { return out_.size(); }
  bool gone() const { return gone_; }

 protected:
  void Queue(const std::string& bytes) { out_ += bytes; }
  virtual ssize_t WriteSome(const char* data, size_t size);  // write(2) by default
  bool gone_ = false;

 private:
  std::string out_;
};

// Waits until `fd` is readable or `stop` is signalled; true for readable.
bool WaitReadable(int fd, PKEVENT stop);

// Opens `port`'s COM port for the client on `link`, serves it until the
// client goes or `stop` is signalled, closes the port. Returns on the
// calling fiber; the link is finished afterwards.
struct PortCounters;
void ServeClient(Port& port, Link& link, PKEVENT stop, PortCounters& counters);

}  // namespace comsim
