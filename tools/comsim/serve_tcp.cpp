// Raw TCP: the socket's bytes are the port's data, nothing else.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "machine.h"
#include "serve_ways.h"
#include "summary.h"

namespace comsim {
namespace {

std::string Peer(const sockaddr_storage& a) {
  char host[NI_MAXHOST], port[NI_MAXSERV];
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&a), sizeof a, host, sizeof host, port,
                  sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return "?";
  return std::string(a.ss_family == AF_INET6 ? "[" : "") + host +
         (a.ss_family == AF_INET6 ? "]" : "") + ":" + port;
}

class RawLink : public Link {
 public:
  RawLink(int fd, std::string peer) : fd_(fd), peer_(std::move(peer)) {}
  std::string Describe() const override { return "tcp from " + peer_; }
  int fd() const override { return fd_; }
  // False means the connection is over: recv gave 0, the peer's orderly close, or an error other
  // than the three that mean nothing could be read now. With data, the result is that of the
  // port's write.
  bool Receive(ClientPort& port) override {
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
    if (n <= 0) return false;
    return port.write(std::string(buf, size_t(n)));
  }
  void SendData(const std::string& bytes) override { Queue(bytes); }

 protected:
  ssize_t WriteSome(const char* data, size_t size) override {
    // Without MSG_NOSIGNAL, sending to a peer that has gone would raise SIGPIPE, which by default
    // ends the process.
    return ::send(fd_, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
  }

 private:
  int fd_;
  std::string peer_;
};

}  // namespace

std::unique_ptr<Link> MakeRawLink(int fd, const std::string& peer) {
  return std::make_unique<RawLink>(fd, peer);
}

int Listen(const std::string& host, uint16_t port, std::string* where, std::string* error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    *error = "listen on " + host + ":" + service + ": " + gai_strerror(rc);
    return -1;
  }
  int fd = -1;
  std::string why;
  // Takes the first address that both binds and listens. A failure puts fd back to -1 so that the
  // next one is tried, and `why` keeps only the last reason.
  for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      why = std::strerror(errno);
      continue;
    }
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, 4) != 0) {
      // Read before close, which may change errno.
      why = std::strerror(errno);
      ::close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  if (fd < 0) {
    *error = "listen on " + host + ":" + service + ": " + why;
    return -1;
  }
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  // With port 0 the kernel picks the port, so the address shown has to be asked back from the
  // socket.
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
  *where = Peer(bound);
  return fd;
}

void RunListener(int fd, const char* way, const LinkMaker& make, PortSlot& slot, PKEVENT stop,
                 ServeFibers& fibers) {
  sim::World* world = sim::World::Current();
  ClientPort note;
  note.com_name = slot.port->com_name;
  while (WaitReadable(fd, stop)) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    int client = ::accept4(fd, reinterpret_cast<sockaddr*>(&peer), &length,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (client < 0) continue;
    std::string from = Peer(peer);
    if (slot.busy) {
      // One client at a time, as an application holds a COM port alone.
      note.Note(std::string(way) + " client from " + from + " refused: the port is in use");
      static const char kBusy[] = "comsim: the port is in use by another client\r\n";
      // Only a raw TCP client gets the text; others just see the connection close. The - 1 leaves
      // out the ending NUL.
      if (std::strcmp(way, "tcp") == 0) (void)!::send(client, kBusy, sizeof kBusy - 1, MSG_NOSIGNAL);
      ::close(client);
      continue;
    }
    // Taken before the fiber is spawned, not inside it, so that a client accepted before that
    // fiber first runs is already refused.
    slot.busy = true;
    fibers.Started();
    // The fiber holds slot and fibers by reference and can go on after this function returns, so
    // both must outlive it.
    world->Spawn(sim::FiberKind::Application, std::string("comsim ") + way + " client",
                 [&slot, &fibers, stop, client, from, make] {
                   std::unique_ptr<Link> link = make(client, from);
                   ServeClient(*slot.port, *link, stop, *slot.counters);
                   link->Flush();
                   ::close(client);
                   slot.busy = false;
                   fibers.Finished();
                 });
  }
}

}  // namespace comsim
