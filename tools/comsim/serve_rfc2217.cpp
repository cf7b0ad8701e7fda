// RFC 2217 (Telnet Com Port Control). libtelnet carries the Telnet side:
// option negotiation by the Q method (RFC 1143), IAC doubling both ways,
// and the subnegotiations found in the stream. This file answers the
// COM-PORT-OPTION commands in them with the port's calls and sends the
// port's line and modem state as NOTIFY-LINESTATE and NOTIFY-MODEMSTATE.
#include <sys/socket.h>

#include <cerrno>

#include <libtelnet.h>

#include "machine.h"
#include "rfc2217.h"
#include "serve_ways.h"

namespace comsim {
namespace {

// What this server does: Com Port Control for the client, binary data both
// ways (bytes of any value are port data), no go-ahead.
const telnet_telopt_t kOptions[] = {
    {rfc2217::kComPortOption, TELNET_WILL, TELNET_DO},
    {TELNET_TELOPT_BINARY, TELNET_WILL, TELNET_DO},
    {TELNET_TELOPT_SGA, TELNET_WILL, TELNET_DO},
    {-1, 0, 0},
};

const char kSignature[] = "comsim korvcom";

class TelnetLink : public Link {
 public:
  TelnetLink(int fd, std::string peer) : fd_(fd), peer_(std::move(peer)) {
    telnet_ = telnet_init(kOptions, &TelnetLink::Event, 0, this);
    // The server offers what it does; a client that wants Com Port
    // Control asks with WILL COM-PORT-OPTION, which is answered with DO.
    telnet_negotiate(telnet_, TELNET_WILL, TELNET_TELOPT_BINARY);
    telnet_negotiate(telnet_, TELNET_DO, TELNET_TELOPT_BINARY);
    telnet_negotiate(telnet_, TELNET_WILL, TELNET_TELOPT_SGA);
    telnet_negotiate(telnet_, TELNET_DO, rfc2217::kComPortOption);
  }
  ~TelnetLink() override { telnet_free(telnet_); }

  std::string Describe() const override { return "rfc2217 from " + peer_; }
  int fd() const override { return fd_; }

  void Opened(ClientPort& port) override {
    port_ = &port;
    // What the port starts with, until the client says otherwise.
    baud_ = 9600;
  }

  bool Receive(ClientPort& port) override {
    port_ = &port;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
    if (n <= 0) return false;
    telnet_recv(telnet_, buf, size_t(n));
    FlushData();
    return !failed_;
  }

  void SendData(const std::string& bytes) override { telnet_send(telnet_, bytes.data(), bytes.size()); }

  uint32_t WantedEvents() const override { return modem_mask_ | line_mask_; }

  void PortEvents(ClientPort& port, uint32_t events, uint32_t msr) override {
    (void)port;
    if (!com_port_) return;
    // The deltas are the port's with an event, else worked out from the
    // last state told (a polled status carries none that mean anything).
    uint8_t state = uint8_t(msr & 0xF0);
    uint8_t deltas = events ? uint8_t(msr & 0x0F) : 0;
    if (have_modem_state_) {
      uint8_t changed = uint8_t((state ^ last_modem_state_) & 0xF0);
      if (changed & rfc2217::kModemCts) deltas |= rfc2217::kModemDeltaCts;
      if (changed & rfc2217::kModemDsr) deltas |= rfc2217::kModemDeltaDsr;
      if (changed & rfc2217::kModemDcd) deltas |= rfc2217::kModemDeltaDcd;
      if ((changed & rfc2217::kModemRing) && !(state & rfc2217::kModemRing))
        deltas |= rfc2217::kModemTrailingRing;
    }
    uint8_t value = uint8_t(state | deltas);
    if ((!have_modem_state_ || state != last_modem_state_ || deltas) && (value & modem_mask_))
      Notify(rfc2217::kNotifyModemState, value & modem_mask_);
    last_modem_state_ = state;
    have_modem_state_ = true;
    uint8_t line = 0;
    if (events & SERIAL_EV_BREAK) line |= rfc2217::kLineBreak;
    // EV_ERR does not say which error; framing stands for all of them.
    if (events & SERIAL_EV_ERR) line |= rfc2217::kLineFramingError;
    if (line & line_mask_) Notify(rfc2217::kNotifyLineState, line & line_mask_);
  }

 protected:
  ssize_t WriteSome(const char* data, size_t size) override {
    return ::send(fd_, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
  }

 private:
  static void Event(telnet_t*, telnet_event_t* event, void* user) {
    static_cast<TelnetLink*>(user)->OnEvent(*event);
  }

  void OnEvent(const telnet_event_t& e) {
    switch (e.type) {
      case TELNET_EV_DATA:
        data_.append(e.data.buffer, e.data.size);
        break;
      case TELNET_EV_SEND:
        Queue(std::string(e.data.buffer, e.data.size));
        break;
      case TELNET_EV_WILL:
      case TELNET_EV_DO:
        if (e.neg.telopt == rfc2217::kComPortOption && !com_port_) {
          com_port_ = true;
          if (port_) {
            port_->Note("RFC 2217 Com Port Control agreed");
            // A port that reports events tells only what changes from now
            // on; the client learns the state the lines are in already.
            TellModemState(*port_->comm);
          }
        }
        break;
      case TELNET_EV_SUBNEGOTIATION:
        if (e.sub.telopt == rfc2217::kComPortOption) {
          // Data before a command goes to the port before the command acts.
          FlushData();
          Command(std::string(e.sub.buffer, e.sub.size));
        }
        break;
      case TELNET_EV_ERROR:
        if (port_) port_->Note(std::string("telnet: ") + e.error.msg);
        failed_ = true;
        break;
      default:
        break;
    }
  }

  void FlushData() {
    if (data_.empty() || !port_) return;
    std::string bytes;
    bytes.swap(data_);
    port_->write(bytes);
  }

  void Answer(uint8_t command, uint32_t value) {
    std::string reply = rfc2217::Reply(command, value);
    telnet_subnegotiation(telnet_, rfc2217::kComPortOption, reply.data(), reply.size());
  }
  void Notify(uint8_t command, uint32_t value) { Answer(command, value); }

  // Tells the modem state as the port has it now, deltas left out.
  void TellModemState(CommPort& comm) {
    uint32_t msr = 0;
    if (!comm.GetModemStatus(&msr).ok()) return;
    last_modem_state_ = uint8_t(msr & 0xF0);
    have_modem_state_ = true;
    Notify(rfc2217::kNotifyModemState, last_modem_state_ & modem_mask_);
  }

  // Reports a call the port refused; the answer then carries the value
  // still in effect.
  bool Did(const char* what, const PortCall& call) {
    if (!call.ok()) port_->Note(std::string(what) + ": " + call.Refusal());
    return call.ok();
  }

  void Command(const std::string& payload) {
    rfc2217::Request r;
    std::string error;
    if (!port_) return;
    if (!rfc2217::ParseRequest(payload, &r, &error)) {
      port_->Note("RFC 2217: " + error);
      return;
    }
    CommPort& comm = *port_->comm;
    const char* name = rfc2217::CommandName(r.command);
    switch (r.command) {
      case rfc2217::kSignature: {
        std::string reply = rfc2217::ReplyText(r.command, kSignature);
        if (!r.text.empty()) port_->Note("client signature \"" + r.text + "\"");
        telnet_subnegotiation(telnet_, rfc2217::kComPortOption, reply.data(), reply.size());
        return;
      }
      case rfc2217::kSetBaudRate:
        if (r.value && Did(name, comm.SetBaudRate(r.value))) baud_ = r.value;
        Answer(r.command, baud_);
        return;
      case rfc2217::kSetDataSize:
        if (r.value >= 5 && r.value <= 8) {
          LineFormat f = format_;
          f.data_bits = uint8_t(r.value);
          if (Did(name, comm.SetLineFormat(f))) format_ = f;
        }
        Answer(r.command, format_.data_bits);
        return;
      case rfc2217::kSetParity:
        if (r.value >= rfc2217::kParityNone && r.value <= rfc2217::kParitySpace) {
          LineFormat f = format_;
          f.parity = uint8_t(r.value - 1);  // NO_PARITY ... SPACE_PARITY
          if (Did(name, comm.SetLineFormat(f))) format_ = f;
        }
        Answer(r.command, uint32_t(format_.parity + 1));
        return;
      case rfc2217::kSetStopSize: {
        static const uint8_t kToPort[] = {0, STOP_BIT_1, STOP_BITS_2, STOP_BITS_1_5};
        static const uint8_t kFromPort[] = {rfc2217::kStopOne, rfc2217::kStopOneAndHalf,
                                            rfc2217::kStopTwo};
        if (r.value >= 1 && r.value <= 3) {
          LineFormat f = format_;
          f.stop_bits = kToPort[r.value];
          if (Did(name, comm.SetLineFormat(f))) format_ = f;
        }
        Answer(r.command, kFromPort[format_.stop_bits]);
        return;
      }
      case rfc2217::kSetControl:
        Answer(r.command, Control(comm, r.value));
        return;
      case rfc2217::kFlowControlSuspend:
      case rfc2217::kFlowControlResume:
        // The client cannot take data for now: the port is not read, so
        // its buffer fills and its own flow control holds the modem back.
        port_->suspended = r.command == rfc2217::kFlowControlSuspend;
        port_->Note(std::string(name) + ": reading the port " +
                    (port_->suspended ? "stops" : "goes on"));
        Answer(r.command, 0);
        return;
      case rfc2217::kSetLineStateMask:
        line_mask_ = uint8_t(r.value);
        Answer(r.command, line_mask_);
        return;
      case rfc2217::kSetModemStateMask:
        modem_mask_ = uint8_t(r.value);
        Answer(r.command, modem_mask_);
        TellModemState(comm);  // the state under the new mask, at once
        return;
      case rfc2217::kNotifyModemState:
        TellModemState(comm);
        return;
      case rfc2217::kNotifyLineState:
        Notify(rfc2217::kNotifyLineState, 0);
        return;
      case rfc2217::kPurgeData: {
        uint32_t flags = 0;
        if (r.value == rfc2217::kPurgeReceive || r.value == rfc2217::kPurgeBoth) flags |= SERIAL_PURGE_RXCLEAR;
        if (r.value == rfc2217::kPurgeTransmit || r.value == rfc2217::kPurgeBoth) flags |= SERIAL_PURGE_TXCLEAR;
        if (flags) Did(name, comm.Purge(flags));
        Answer(r.command, r.value);
        return;
      }
      default:
        port_->Note(std::string("RFC 2217: ") + name + " is not taken");
    }
  }

  // SET-CONTROL: flow control, break, DTR and RTS; the answer is the value
  // in effect for the group the request belongs to.
  uint32_t Control(CommPort& comm, uint32_t v) {
    using namespace rfc2217;
    switch (v) {
      case kFlowNone:
      case kFlowXonXoff:
      case kFlowHardware:
      case kFlowDcd:
      case kFlowDsr: {
        Flow f = v == kFlowXonXoff ? Flow::XonXoff : v == kFlowHardware ? Flow::RtsCts
               : v == kFlowDsr    ? Flow::DtrDsr  : Flow::None;
        if (Did("SET-CONTROL flow", comm.SetFlow(f, inbound_flow_))) {
          outbound_flow_ = f;
          outbound_code_ = uint8_t(v);
        }
        return outbound_code_;
      }
      case kFlowRequest:
        return outbound_code_;
      case kInboundFlowNone:
      case kInboundFlowXonXoff:
      case kInboundFlowHardware:
      case kInboundFlowDtr: {
        Flow f = v == kInboundFlowXonXoff ? Flow::XonXoff : v == kInboundFlowHardware ? Flow::RtsCts
               : v == kInboundFlowDtr     ? Flow::DtrDsr  : Flow::None;
        if (Did("SET-CONTROL inbound flow", comm.SetFlow(outbound_flow_, f))) {
          inbound_flow_ = f;
          inbound_code_ = uint8_t(v);
        }
        return inbound_code_;
      }
      case kInboundFlowRequest:
        return inbound_code_;
      case kBreakOn:
      case kBreakOff:
        if (Did("SET-CONTROL break", comm.SetBreak(v == kBreakOn))) break_ = v == kBreakOn;
        [[fallthrough]];
      case kBreakRequest:
        return break_ ? kBreakOn : kBreakOff;
      case kDtrOn:
      case kDtrOff:
        if (Did("SET-CONTROL DTR", comm.SetDtr(v == kDtrOn))) dtr_ = v == kDtrOn;
        [[fallthrough]];
      case kDtrRequest:
        return dtr_ ? kDtrOn : kDtrOff;
      case kRtsOn:
      case kRtsOff:
        if (Did("SET-CONTROL RTS", comm.SetRts(v == kRtsOn))) rts_ = v == kRtsOn;
        [[fallthrough]];
      case kRtsRequest:
        return rts_ ? kRtsOn : kRtsOff;
      default:
        port_->Note("RFC 2217: SET-CONTROL " + std::to_string(v) + " is not taken");
        return v;
    }
  }

  int fd_;
  std::string peer_;
  telnet_t* telnet_ = nullptr;
  ClientPort* port_ = nullptr;
  std::string data_;  // client data not yet written to the port
  bool failed_ = false;
  bool com_port_ = false;

  // The port's settings as this server last set them.
  uint32_t baud_ = 9600;
  LineFormat format_;
  Flow outbound_flow_ = Flow::None, inbound_flow_ = Flow::None;
  uint8_t outbound_code_ = rfc2217::kFlowNone, inbound_code_ = rfc2217::kInboundFlowNone;
  bool break_ = false, dtr_ = true, rts_ = true;
  uint8_t line_mask_ = 0;
  uint8_t modem_mask_ = 0xFF;  // RFC 2217's initial mask
  uint8_t last_modem_state_ = 0;
  bool have_modem_state_ = false;
};

}  // namespace

std::unique_ptr<Link> MakeTelnetLink(int fd, const std::string& peer) {
  return std::make_unique<TelnetLink>(fd, peer);
}

}  // namespace comsim
