// The ways to an origin; see upstream.h.
#include "upstream.h"

#include <memory>

#include "asio/connect.hpp"
#include "socks_connect.h"

namespace polipo {
namespace {

using asio::ip::tcp;

// One direct opening: the resolver lives as long as its handlers.
class DirectOpen : public std::enable_shared_from_this<DirectOpen> {
 public:
  DirectOpen(tcp::socket& socket, const Target& target, OpenDone done)
      : socket_(socket), resolver_(socket.get_executor()), target_(target), done_(std::move(done)) {}

  void Start() {
    // Opened only as a mark: the caller closes the socket when it gives up,
    // which this step sees after the lookup and between addresses.
    asio::error_code ignored;
    socket_.open(tcp::v4(), ignored);
    // A literal address needs no lookup; a name is looked up without the
    // system's resolver blocking this thread.
    resolver_.async_resolve(target_.host, std::to_string(target_.port), tcp::resolver::numeric_service,
                            [self = shared_from_this()](const asio::error_code& ec, tcp::resolver::results_type r) {
                              self->Resolved(ec, std::move(r));
                            });
  }

 private:
  void Resolved(const asio::error_code& ec, tcp::resolver::results_type results) {
    if (ec || results.empty()) {
      return Finish(502, "cannot resolve " + target_.host + (ec ? ": " + ec.message() : std::string()));
    }
    if (!socket_.is_open()) return Finish(502, "given up");
    // The next address is tried unless the caller closed the socket.
    auto untilClosed = [](const asio::error_code& ec, const tcp::endpoint&) {
      return ec != asio::error::operation_aborted;
    };
    asio::async_connect(
        socket_, results, untilClosed, [self = shared_from_this()](const asio::error_code& ec, const tcp::endpoint&) {
          if (ec) return self->Finish(502, "cannot connect to " + Describe(self->target_) + ": " + ec.message());
          asio::error_code ignored;
          self->socket_.set_option(tcp::no_delay(true), ignored);
          self->Finish(0, std::string());
        });
  }

  void Finish(int status, const std::string& reason) {
    OpenDone done = std::move(done_);
    done(status, reason);
  }

  tcp::socket& socket_;
  tcp::resolver resolver_;
  Target target_;
  OpenDone done_;
};

}  // namespace

void SocksWay::Open(tcp::socket& socket, const Target& target, OpenDone done) {
  SocksConnect(socket, parent_, target, std::move(done));
}

void DirectWay::Open(tcp::socket& socket, const Target& target, OpenDone done) {
  std::make_shared<DirectOpen>(socket, target, std::move(done))->Start();
}

}  // namespace polipo
