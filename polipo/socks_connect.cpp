// The SOCKS5 handshake on Asio; see socks_connect.h. One small object per
// handshake holds the bytes in flight and lives as long as its handlers.
#include "socks_connect.h"

#include <memory>
#include <vector>

#include "asio/read.hpp"
#include "asio/write.hpp"
#include "socks.h"

namespace polipo {
namespace {

using asio::ip::tcp;

class Handshake : public std::enable_shared_from_this<Handshake> {
 public:
  Handshake(tcp::socket& socket, const Target& target, SocksDone done)
      : socket_(socket), target_(target), done_(std::move(done)) {}

  void Start() {
    asio::error_code ignored;
    socket_.set_option(tcp::no_delay(true), ignored);
    out_ = SocksGreeting();
    Send(&Handshake::ReadMethodChoice);
  }

 private:
  void Send(void (Handshake::*next)()) {
    asio::async_write(socket_, asio::buffer(out_),
                      [self = shared_from_this(), next](const asio::error_code& ec, size_t) {
                        if (ec) return self->Fail("the SOCKS parent closed the connection: " + ec.message());
                        ((*self).*next)();
                      });
  }

  void ReadMethodChoice() {
    asio::async_read(socket_, asio::buffer(in_, 2), [self = shared_from_this()](const asio::error_code& ec, size_t) {
      if (ec) return self->Fail("the SOCKS parent closed the connection during the greeting");
      if (self->in_[0] != 5 || self->in_[1] != 0) {
        return self->Fail("the SOCKS parent does not offer SOCKS5 without authentication");
      }
      self->out_ = SocksConnectRequest(self->target_.host, self->target_.port);
      if (self->out_.empty()) return self->Finish(400, false, "host name too long");
      self->Send(&Handshake::ReadReply);
    });
  }

  // Reads exactly the reply's bytes, never into what the target sends next.
  void ReadReply() {
    size_t need = 0;
    uint8_t code = 0;
    switch (ParseSocksReply(in_, have_, need, code)) {
      case SocksReply::Malformed: return Fail("the SOCKS parent gave no valid reply");
      case SocksReply::Complete:
        if (code != 0)
          return Unreachable("the SOCKS parent could not connect to " + Describe(target_) + ": " +
                             SocksReplyText(code));
        return Finish(0, false, std::string());
      case SocksReply::Incomplete: break;
    }
    asio::async_read(socket_, asio::buffer(in_ + have_, need - have_),
                     [self = shared_from_this()](const asio::error_code& ec, size_t n) {
                       self->have_ += n;
                       if (ec) {
                         // A refusal may come without the address part.
                         if (self->have_ >= 2 && self->in_[0] == 5 && self->in_[1] != 0) {
                           return self->Unreachable("the SOCKS parent could not connect to " + Describe(self->target_) +
                                                    ": " + SocksReplyText(self->in_[1]));
                         }
                         return self->Fail("the SOCKS parent gave no valid reply");
                       }
                       self->ReadReply();
                     });
  }

  // The parent failed us: another may do better.
  void Fail(const std::string& reason) { Finish(502, true, reason); }
  // The parent answered: the target cannot be reached from the server.
  void Unreachable(const std::string& reason) { Finish(502, false, reason); }

  void Finish(int status, bool parentFault, const std::string& reason) {
    SocksDone done = std::move(done_);
    done(status, parentFault, reason);
  }

  tcp::socket& socket_;
  Target target_;
  SocksDone done_;
  std::vector<uint8_t> out_;
  // Room for the longest reply, one with a 255-byte name: 262 bytes.
  uint8_t in_[4 + 1 + 255 + 2] = {};
  size_t have_ = 0;
};

}  // namespace

std::string Describe(const Target& t) {
  // A colon can only come from an IPv6 literal here: "::1" with port 443 becomes "[::1]:443".
  bool v6 = t.host.find(':') != std::string::npos;
  return (v6 ? "[" + t.host + "]" : t.host) + ":" + std::to_string(t.port);
}

std::string Describe(const tcp::endpoint& e) {
  return (e.address().is_v6() ? "[" + e.address().to_string() + "]" : e.address().to_string()) + ":" +
         std::to_string(e.port());
}

void SocksHandshake(tcp::socket& socket, const Target& target, SocksDone done) {
  std::make_shared<Handshake>(socket, target, std::move(done))->Start();
}

}  // namespace polipo
