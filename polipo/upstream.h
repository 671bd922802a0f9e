// The two ways of reaching an origin: direct (resolved with the system's
// resolver, the addresses tried in turn) and through a SOCKS parent (one of
// the SSH tunnel's connections, parents.h: the one with the fewest open
// connections that is up; when it fails before its reply the next is tried,
// as nothing has been sent to the target yet). A Session asks the router which one a request takes and then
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
#include "parents.h"
#include "router.h"

namespace polipo {

// Status 0 when the socket carries the target's bytes, else the status to
// answer with (502, 400) and a one-line reason.
using OpenDone = std::function<void(int status, const std::string& reason)>;

// Asked of every address a name resolves to on the direct way, before any is
// connected to: false (with the client's text in `reason`) ends the opening
// with 403. Null: every address is fine.
using AddressCheck = std::function<bool(const asio::ip::address& address, uint16_t port, std::string& reason)>;

class OriginWay {
 public:
  virtual ~OriginWay() = default;
  virtual Route Which() const = 0;
  // `hold` counts the connection on the parent it rides (none for direct
  // ones); it belongs with the socket for as long as the socket lives, and
  // neither is used for another connection before `done` has run.
  // `check` is for the direct way, whose lookups are this machine's.
  virtual void Open(asio::ip::tcp::socket& socket, const Target& target, ParentHold& hold, OpenDone done,
                    AddressCheck check) = 0;
};

class SocksWay : public OriginWay {
 public:
  // `note` gets a line when a parent goes down or comes back.
  SocksWay(SocksParents& parents, std::function<void(const std::string&)> note)
      : parents_(parents), note_(std::move(note)) {}
  Route Which() const override { return Route::Tunnel; }
  void Open(asio::ip::tcp::socket& socket, const Target& target, ParentHold& hold, OpenDone done,
            AddressCheck check) override;

 private:
  friend class SocksOpen;
  SocksParents& parents_;
  std::function<void(const std::string&)> note_;
};

class DirectWay : public OriginWay {
 public:
  Route Which() const override { return Route::Direct; }
  // The name is looked up on Asio's resolver thread, so no other connection
  // waits for it; every address found is checked, then tried in turn.
  void Open(asio::ip::tcp::socket& socket, const Target& target, ParentHold& hold, OpenDone done,
            AddressCheck check) override;
};

}  // namespace polipo
