// The two ways of reaching an origin: direct (resolved with the system's
// resolver, the addresses tried in turn) and through the SOCKS parent (the
// SSH tunnel). A Session asks the router which one a request takes and then
// only calls Open; what lies behind is here. A request routed through the
// tunnel never falls back to the direct way: when the tunnel is down it gets
// the SOCKS path's answer.
//
// Time limits are the caller's, as for SocksConnect: it closes the socket
// when its deadline passes, which ends the step with an error.
#pragma once

#include <functional>
#include <string>

#include "asio/ip/tcp.hpp"
#include "http.h"
#include "router.h"

namespace polipo {

// Status 0 when the socket carries the target's bytes, else the status to
// answer with (502, 400) and a one-line reason.
using OpenDone = std::function<void(int status, const std::string& reason)>;

class OriginWay {
 public:
  virtual ~OriginWay() = default;
  virtual Route Which() const = 0;
  virtual void Open(asio::ip::tcp::socket& socket, const Target& target, OpenDone done) = 0;
};

class SocksWay : public OriginWay {
 public:
  explicit SocksWay(const asio::ip::tcp::endpoint& parent) : parent_(parent) {}
  Route Which() const override { return Route::Tunnel; }
  void Open(asio::ip::tcp::socket& socket, const Target& target, OpenDone done) override;

 private:
  const asio::ip::tcp::endpoint& parent_;
};

class DirectWay : public OriginWay {
 public:
  Route Which() const override { return Route::Direct; }
  // The name is looked up on Asio's resolver thread, so no other connection
  // waits for it; every address found is tried in turn.
  void Open(asio::ip::tcp::socket& socket, const Target& target, OpenDone done) override;
};

}  // namespace polipo
