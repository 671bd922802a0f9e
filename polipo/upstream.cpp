// The ways to an origin; see upstream.h.
#include "upstream.h"

#include <memory>
#include <vector>

#include "asio/connect.hpp"
#include "socks_connect.h"

namespace polipo {
namespace {

using asio::ip::tcp;

// One direct opening: the resolver lives as long as its handlers.
class DirectOpen : public std::enable_shared_from_this<DirectOpen> {
 public:
  DirectOpen(tcp::socket& socket, const Target& target, OpenDone done, AddressCheck check)
      : socket_(socket),
        resolver_(socket.get_executor()),
        target_(target),
        done_(std::move(done)),
        check_(std::move(check)) {}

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
    // Every address before any: a name whose answers mix a closed address
    // with open ones is refused as a whole.
    std::string reason;
    for (const auto& entry : results) {
      if (check_ && !check_(entry.endpoint().address(), entry.endpoint().port(), reason)) return Finish(403, reason);
    }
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
  AddressCheck check_;
};

}  // namespace

// One opening through the tunnel: the parents in the order of the moment,
// each tried at most once.
class SocksOpen : public std::enable_shared_from_this<SocksOpen> {
 public:
  SocksOpen(SocksWay& way, tcp::socket& socket, const Target& target, ParentHold& hold, OpenDone done)
      : way_(way), socket_(socket), target_(target), hold_(hold), done_(std::move(done)) {}

  void Start() {
    order_ = way_.parents_.Order();
    Next();
  }

 private:
  void Next() {
    if (next_ == order_.size()) {
      hold_.Release();
      return Finish(502, reason_.empty() ? "no SOCKS parent" : reason_);
    }
    std::shared_ptr<SocksParent> parent = order_[next_++];
    hold_.Hold(parent);
    asio::error_code ignored;
    socket_.close(ignored);  // a failed connect leaves a socket fit only for closing
    socket_.async_connect(parent->endpoint, [self = shared_from_this(), parent](const asio::error_code& ec) {
      if (ec == asio::error::operation_aborted || !self->socket_.is_open()) return self->GivenUp();
      if (ec) {
        return self->ParentFailed(
            *parent, "cannot reach the SOCKS parent proxy at " + Describe(parent->endpoint) + ": " + ec.message());
      }
      SocksHandshake(self->socket_, self->target_,
                     [self, parent](int status, bool parentFault, const std::string& reason) {
                       if (!self->socket_.is_open()) return self->GivenUp();
                       if (status != 0 && parentFault) return self->ParentFailed(*parent, reason);
                       self->Up(*parent);
                       self->Finish(status, reason);
                     });
    });
  }

  void ParentFailed(SocksParent& parent, const std::string& reason) {
    if (SocksParents::MarkDown(parent) && order_.size() > 1) {
      way_.note_("SOCKS parent " + Describe(parent.endpoint) + " is down: " + reason);
    }
    reason_ = reason;
    Next();
  }

  void Up(SocksParent& parent) {
    if (SocksParents::MarkUp(parent) && order_.size() > 1) {
      way_.note_("SOCKS parent " + Describe(parent.endpoint) + " is up again");
    }
  }

  // The caller closed the socket (its deadline passed).
  void GivenUp() {
    hold_.Release();
    Finish(502, reason_.empty() ? "given up" : reason_);
  }

  void Finish(int status, const std::string& reason) {
    OpenDone done = std::move(done_);
    done(status, reason);
  }

  SocksWay& way_;
  tcp::socket& socket_;
  Target target_;
  ParentHold& hold_;
  OpenDone done_;
  std::vector<std::shared_ptr<SocksParent>> order_;
  size_t next_ = 0;
  std::string reason_;
};

void SocksWay::Open(tcp::socket& socket, const Target& target, ParentHold& hold, OpenDone done, AddressCheck) {
  std::make_shared<SocksOpen>(*this, socket, target, hold, std::move(done))->Start();
}

void DirectWay::Open(tcp::socket& socket, const Target& target, ParentHold& hold, OpenDone done, AddressCheck check) {
  hold.Release();
  std::make_shared<DirectOpen>(socket, target, std::move(done), std::move(check))->Start();
}

}  // namespace polipo
