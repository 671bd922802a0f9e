// Connections of the proxy. One Session serves one client connection: it reads
// a request head, opens (or reuses) a connection through the SOCKS parent to
// the target, forwards the request and its body while the response streams
// back, and then waits for the next request on the same connection. CONNECT
// turns the session into a two-way byte relay.
//
// Each session owns two fixed 64 KiB buffers (client input, upstream input), so
// its memory is bounded whatever the peers send. One timer per session enforces
// the time limits: the limit of the current phase runs from the last progress.
// A session touches only its own state and runs on one thread; handlers keep it
// alive through shared_ptr and return at once once it is closed.
#include "server.h"

#include <chrono>
#include <cstring>
#include <iostream>
#include <mutex>

#include "asio/connect.hpp"
#include "asio/post.hpp"
#include "asio/read.hpp"
#include "asio/write.hpp"
#include "http.h"
#include "socks.h"

namespace polipo {
namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr size_t kBufferBytes = 64 * 1024;
constexpr uint64_t kMaxDrainBytes = 4 * 1024 * 1024;
constexpr int kLingerSeconds = 2;

// A fixed buffer holding the unread bytes [begin, end).
class Buffer {
 public:
  void Allocate() {
    if (!data_) data_.reset(new char[kBufferBytes]);
  }
  char* Data() { return data_.get() + begin_; }
  size_t Size() const { return end_ - begin_; }
  std::string_view View() const { return {data_.get() + begin_, end_ - begin_}; }
  void Consume(size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  // Room to read into, after moving unread bytes to the front when needed.
  asio::mutable_buffer Space() {
    if (begin_ > 0 && end_ == kBufferBytes) {
      std::memmove(data_.get(), data_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    return asio::buffer(data_.get() + end_, kBufferBytes - end_);
  }
  void Added(size_t n) { end_ += n; }
  bool Full() const { return end_ - begin_ == kBufferBytes; }
  void Clear() { begin_ = end_ = 0; }

 private:
  std::unique_ptr<char[]> data_;
  size_t begin_ = 0, end_ = 0;
};

std::string Describe(const Target& t) {
  bool v6 = t.host.find(':') != std::string::npos;
  return (v6 ? "[" + t.host + "]" : t.host) + ":" + std::to_string(t.port);
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket client, std::shared_ptr<ServerContext> shared)
      : shared_(std::move(shared)),
        cfg_(shared_->config),
        client_(std::move(client)),
        upstream_(client_.get_executor()),
        timer_(client_.get_executor()) {
    shared_->connections.fetch_add(1);
  }
  ~Session() { shared_->connections.fetch_sub(1); }

  asio::any_io_executor Executor() { return client_.get_executor(); }

  void Start(bool overLimit) {
    asio::error_code ec;
    auto peer = client_.remote_endpoint(ec);
    if (ec || !peer.address().is_loopback()) {
      // Only this machine's programs may use the proxy.
      shared_->Log("refused a client that is not on loopback");
      Close();
      return;
    }
    client_.set_option(tcp::no_delay(true), ec);
    cin_.Allocate();
    if (overLimit) {
      SendError(503, "too many connections to the proxy");
      return;
    }
    SetPhase(Phase::RequestHead);
    ReadRequestHead();
  }

 private:
  enum class Phase { RequestHead, Connecting, Exchange, Tunnel, Linger };

  // ---- time limits -------------------------------------------------------

  void SetPhase(Phase p) {
    phase_ = p;
    switch (p) {
      case Phase::RequestHead: limit_ = std::chrono::seconds(cfg_.clientTimeout); break;
      case Phase::Connecting:
      case Phase::Exchange: limit_ = std::chrono::seconds(cfg_.serverTimeout); break;
      case Phase::Tunnel: limit_ = std::chrono::seconds(cfg_.tunnelTimeout); break;
      case Phase::Linger: limit_ = std::chrono::seconds(kLingerSeconds); break;
    }
    Touch();
    if (!timerArmed_ || deadline_ < timer_.expiry()) ArmTimer();
  }

  void Touch() { deadline_ = Clock::now() + limit_; }

  void ArmTimer() {
    timerArmed_ = true;
    timer_.expires_at(deadline_);
    timer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
      if (self->closed_ || ec == asio::error::operation_aborted) return;
      if (Clock::now() >= self->deadline_) {
        self->timerArmed_ = false;
        self->OnTimeout();
      } else {
        self->ArmTimer();
      }
    });
  }

  void OnTimeout() {
    switch (phase_) {
      case Phase::RequestHead:
        if (cin_.Size() > 0) SendError(408, "the request did not arrive in time");
        else Close();
        break;
      case Phase::Connecting:
        SendError(504, "no connection to " + Describe(target_) + " through the SOCKS parent within " +
                           std::to_string(cfg_.serverTimeout) + " s");
        break;
      case Phase::Exchange:
        if (!requestDone_) SendError(408, "the request body did not arrive in time");
        else SendError(504, Describe(target_) + " did not answer within " + std::to_string(cfg_.serverTimeout) + " s");
        break;
      case Phase::Tunnel:
      case Phase::Linger:
        Close();
        break;
    }
  }

  // ---- closing ------------------------------------------------------------

  void Close() {
    if (closed_) return;
    closed_ = true;
    asio::error_code ec;
    timer_.cancel();
    client_.close(ec);
    upstream_.close(ec);
  }

  void CloseUpstream() {
    asio::error_code ec;
    upstream_.close(ec);
    upstreamKey_.clear();
  }

  // An answer of the proxy's own; the connection ends after it.
  void SendError(int status, const std::string& detail) {
    if (closed_) return;
    if (responseStarted_) {
      Close();
      return;
    }
    responseStarted_ = true;
    shared_->Log(std::to_string(status) + " " + detail);
    CloseUpstream();
    errorText_ = BuildErrorResponse(status, detail, req_.method == "HEAD");
    asio::async_write(client_, asio::buffer(errorText_),
                      [self = shared_from_this()](const asio::error_code& ec, size_t) {
                        if (self->closed_) return;
                        if (ec) return self->Close();
                        self->Linger();
                      });
  }

  // Ends the connection gently: send FIN, then read and drop what the client
  // still sends for a short while, so that unread input does not turn the close
  // into a reset that could destroy the answer before the client reads it.
  void Linger() {
    if (closed_) return;
    asio::error_code ec;
    client_.shutdown(tcp::socket::shutdown_send, ec);
    CloseUpstream();
    lingering_ = true;
    SetPhase(Phase::Linger);
    if (!clientReading_) Drain();
  }

  void Drain() {
    if (drained_ > kMaxDrainBytes) return Close();
    cin_.Clear();
    ReadClient([this](const asio::error_code& ec, size_t n) {
      if (ec) return Close();
      drained_ += n;
      Drain();
    });
  }

  // Every read from the client goes through here, so that a session that has
  // begun to linger takes over whatever read was under way.
  template <typename F>
  void ReadClient(F then) {
    clientReading_ = true;
    client_.async_read_some(cin_.Space(), [self = shared_from_this(), then](const asio::error_code& ec, size_t n) {
      self->clientReading_ = false;
      if (self->closed_) return;
      self->cin_.Added(n);
      if (self->lingering_ && self->phase_ == Phase::Linger) {
        if (ec) return self->Close();
        self->drained_ += n;
        return self->Drain();
      }
      self->Touch();
      then(ec, n);
    });
  }

  template <typename F>
  void ReadUpstream(F then) {
    uin_.Allocate();
    upstream_.async_read_some(uin_.Space(), [self = shared_from_this(), then](const asio::error_code& ec, size_t n) {
      if (self->closed_ || self->lingering_) return;
      self->uin_.Added(n);
      self->Touch();
      then(ec, n);
    });
  }

  // ---- request head -------------------------------------------------------

  void ReadRequestHead() {
    // Empty lines before a request line are tolerated.
    while (cin_.Size() > 0 && (cin_.Data()[0] == '\r' || cin_.Data()[0] == '\n')) cin_.Consume(1);
    size_t headLen = FindHeadEnd(cin_.View());
    if (headLen > kMaxHeadBytes || (headLen == 0 && cin_.Size() >= kMaxHeadBytes)) {
      return SendError(431, "the request head is larger than " + std::to_string(kMaxHeadBytes / 1024) + " KiB");
    }
    if (headLen > 0) return HandleRequest(headLen);
    ReadClient([this](const asio::error_code& ec, size_t) {
      if (ec) return Close();
      ReadRequestHead();
    });
  }

  void HandleRequest(size_t headLen) {
    std::string error;
    responseStarted_ = false;
    req_.method.clear();  // an answer to a malformed request always has a body
    int status = ParseRequestHead(cin_.View().substr(0, headLen), req_, error);
    cin_.Consume(headLen);
    if (status != 0) return SendError(status, error);
    clientKeepAlive_ = ClientWantsKeepAlive(req_);
    Target target;
    if (req_.method == "CONNECT") {
      if (!ParseAuthorityTarget(req_.target, target, error)) return SendError(400, error);
      target_ = target;
      tunnel_ = true;
      CloseUpstream();
      return Connect();
    }
    if (!ParseAbsoluteTarget(req_.target, target, error)) return SendError(400, error);
    if (!RequestFraming(req_, reqFraming_, error)) return SendError(400, error);
    target_ = target;
    upHead_ = BuildUpstreamRequest(req_, target_);
    shared_->Log(req_.method + " " + req_.target);
    if (upstream_.is_open() && upstreamKey_ == Describe(target_)) {
      reused_ = true;
      return SendRequestHead();
    }
    CloseUpstream();
    Connect();
  }

  // ---- SOCKS5 -------------------------------------------------------------

  void Connect() {
    reused_ = false;
    SetPhase(Phase::Connecting);
    upstream_ = tcp::socket(client_.get_executor());
    upstream_.async_connect(shared_->parent, [self = shared_from_this()](const asio::error_code& ec) {
      if (self->closed_ || self->lingering_) return;
      if (ec) {
        return self->SendError(502, "cannot reach the SOCKS parent proxy at " + Endpoint(self->shared_->parent) +
                                        ": " + ec.message());
      }
      asio::error_code ignored;
      self->upstream_.set_option(tcp::no_delay(true), ignored);
      self->socksOut_ = SocksGreeting();
      asio::async_write(self->upstream_, asio::buffer(self->socksOut_),
                        [self](const asio::error_code& ec, size_t) {
                          if (self->closed_ || self->lingering_) return;
                          if (ec) return self->SocksFailed("the SOCKS parent closed the connection: " + ec.message());
                          self->ReadMethodChoice();
                        });
    });
  }

  static std::string Endpoint(const tcp::endpoint& e) {
    return (e.address().is_v6() ? "[" + e.address().to_string() + "]" : e.address().to_string()) + ":" +
           std::to_string(e.port());
  }

  void SocksFailed(const std::string& why) { SendError(502, why); }

  void ReadMethodChoice() {
    asio::async_read(upstream_, asio::buffer(socksIn_, 2), [self = shared_from_this()](const asio::error_code& ec, size_t) {
      if (self->closed_ || self->lingering_) return;
      if (ec) return self->SocksFailed("the SOCKS parent closed the connection during the greeting");
      if (self->socksIn_[0] != 5 || self->socksIn_[1] != 0) {
        return self->SocksFailed("the SOCKS parent does not offer SOCKS5 without authentication");
      }
      self->socksOut_ = SocksConnectRequest(self->target_.host, self->target_.port);
      if (self->socksOut_.empty()) return self->SendError(400, "host name too long");
      asio::async_write(self->upstream_, asio::buffer(self->socksOut_), [self](const asio::error_code& ec, size_t) {
        if (self->closed_ || self->lingering_) return;
        if (ec) return self->SocksFailed("the SOCKS parent closed the connection: " + ec.message());
        self->ReadConnectReply();
      });
    });
  }

  void ReadConnectReply() {
    asio::async_read(upstream_, asio::buffer(socksIn_, 5), [self = shared_from_this()](const asio::error_code& ec, size_t n) {
      if (self->closed_ || self->lingering_) return;
      if (n >= 2 && self->socksIn_[0] == 5 && self->socksIn_[1] != 0) {
        return self->SocksFailed("the SOCKS parent could not connect to " + Describe(self->target_) + ": " +
                                 SocksReplyText(self->socksIn_[1]));
      }
      if (ec || self->socksIn_[0] != 5) return self->SocksFailed("the SOCKS parent gave no valid reply");
      int rest = SocksReplyRemainder(self->socksIn_);
      if (rest < 0) return self->SocksFailed("the SOCKS parent gave a reply of unknown address type");
      asio::async_read(self->upstream_, asio::buffer(self->socksIn_, static_cast<size_t>(rest)),
                       [self](const asio::error_code& ec, size_t) {
                         if (self->closed_ || self->lingering_) return;
                         if (ec) return self->SocksFailed("the SOCKS parent gave a short reply");
                         self->upstreamKey_ = Describe(self->target_);
                         if (self->tunnel_) return self->StartTunnel();
                         self->SendRequestHead();
                       });
    });
  }

  // ---- request and response ----------------------------------------------

  void SendRequestHead() {
    SetPhase(Phase::Exchange);
    requestDone_ = responseDone_ = false;
    upstreamReusable_ = false;
    reqRemaining_ = reqFraming_.length;
    reqChunks_ = ChunkedScanner();
    uin_.Allocate();
    uin_.Clear();
    asio::async_write(upstream_, asio::buffer(upHead_), [self = shared_from_this()](const asio::error_code& ec, size_t) {
      if (self->closed_ || self->lingering_) return;
      if (ec) {
        if (self->reused_) return self->Connect();  // the idle connection had gone; nothing was sent
        return self->SendError(502, "sending the request to " + Describe(self->target_) + " failed: " + ec.message());
      }
      self->PumpRequestBody();
      self->ReadResponseHead();
    });
  }

  void PumpRequestBody() {
    size_t take = 0;
    bool done = false;
    switch (reqFraming_.kind) {
      case BodyKind::None:
      case BodyKind::UntilClose:
        done = true;
        break;
      case BodyKind::Length:
        take = static_cast<size_t>(std::min<uint64_t>(reqRemaining_, cin_.Size()));
        reqRemaining_ -= take;
        done = reqRemaining_ == 0;
        break;
      case BodyKind::Chunked:
        take = reqChunks_.Feed(cin_.Data(), cin_.Size());
        if (reqChunks_.Failed()) return SendError(400, "malformed chunked request body");
        done = reqChunks_.Done();
        break;
    }
    if (take == 0 && done) return RequestDone();
    if (take > 0) {
      bodySent_ = true;
      asio::async_write(upstream_, asio::buffer(cin_.Data(), take),
                        [self = shared_from_this(), take, done](const asio::error_code& ec, size_t) {
                          if (self->closed_ || self->lingering_) return;
                          if (ec) return self->SendError(502, "the server stopped reading the request body");
                          self->cin_.Consume(take);
                          self->Touch();
                          if (done) return self->RequestDone();
                          self->PumpRequestBody();
                        });
      return;
    }
    ReadClient([this](const asio::error_code& ec, size_t) {
      if (ec) return Close();  // the client left in the middle of its body
      PumpRequestBody();
    });
  }

  void RequestDone() {
    requestDone_ = true;
    if (responseDone_) FinishExchange();
  }

  void ReadResponseHead() {
    size_t headLen = FindHeadEnd(uin_.View());
    if (headLen > kMaxHeadBytes || (headLen == 0 && uin_.Size() >= kMaxHeadBytes)) {
      return SendError(502, "the response head from " + Describe(target_) + " is too large");
    }
    if (headLen > 0) return HandleResponseHead(headLen);
    ReadUpstream([this](const asio::error_code& ec, size_t) {
      if (ec) {
        bool nothingYet = uin_.Size() == 0 && !sawInterim_;
        if (nothingYet && reused_ && !bodySent_ && reqFraming_.kind == BodyKind::None) {
          // The server closed the kept connection just as the request went out.
          CloseUpstream();
          return Connect();
        }
        return SendError(502, Describe(target_) + " closed the connection without a complete response");
      }
      ReadResponseHead();
    });
  }

  void HandleResponseHead(size_t headLen) {
    ResponseHead resp;
    std::string error;
    if (!ParseResponseHead(uin_.View().substr(0, headLen), resp, error)) {
      return SendError(502, "bad response from " + Describe(target_) + ": " + error);
    }
    uin_.Consume(headLen);
    if (resp.status >= 100 && resp.status < 200 && resp.status != 101) {
      // Interim answers (100 Continue and the like) go to HTTP/1.1 clients as they come.
      sawInterim_ = true;
      if (req_.minorVersion == 0) return ReadResponseHead();
      responseStarted_ = true;  // from here on an error can only cut the connection
      outHead_ = BuildClientResponse(resp, req_.minorVersion, true, true);
      asio::async_write(client_, asio::buffer(outHead_), [self = shared_from_this()](const asio::error_code& ec, size_t) {
        if (self->closed_ || self->lingering_) return;
        if (ec) return self->Close();
        self->ReadResponseHead();
      });
      return;
    }
    if (!ResponseFraming(req_.method, resp, respFraming_, error)) {
      return SendError(502, "bad response from " + Describe(target_) + ": " + error);
    }
    // An HTTP/1.0 client cannot read chunked bodies: it gets the payload and a close.
    dechunk_ = respFraming_.kind == BodyKind::Chunked && req_.minorVersion == 0;
    bool closeDelimited = respFraming_.kind == BodyKind::UntilClose || dechunk_;
    clientKeepAlive_ = clientKeepAlive_ && !closeDelimited;
    upstreamReusable_ = ServerKeepsAlive(resp) && respFraming_.kind != BodyKind::UntilClose;
    respRemaining_ = respFraming_.length;
    respChunks_ = ChunkedScanner();
    outHead_ = BuildClientResponse(resp, req_.minorVersion, clientKeepAlive_, !dechunk_);
    responseStarted_ = true;
    shared_->Log(std::to_string(resp.status) + " for " + req_.method + " " + req_.target);
    PumpResponse(true);
  }

  void PumpResponse(bool withHead) {
    size_t take = 0;
    bool done = false;
    ranges_.clear();
    out_.clear();
    if (withHead) out_.push_back(asio::buffer(outHead_));
    switch (respFraming_.kind) {
      case BodyKind::None:
        done = true;
        break;
      case BodyKind::Length:
        take = static_cast<size_t>(std::min<uint64_t>(respRemaining_, uin_.Size()));
        respRemaining_ -= take;
        done = respRemaining_ == 0;
        if (take) out_.push_back(asio::buffer(uin_.Data(), take));
        break;
      case BodyKind::Chunked:
        take = respChunks_.Feed(uin_.Data(), uin_.Size(), dechunk_ ? &ranges_ : nullptr);
        if (respChunks_.Failed()) return Close();  // the client sees a cut response
        done = respChunks_.Done();
        if (!dechunk_ && take) out_.push_back(asio::buffer(uin_.Data(), take));
        for (auto& r : ranges_) out_.push_back(asio::buffer(uin_.Data() + r.first, r.second));
        break;
      case BodyKind::UntilClose:
        take = uin_.Size();
        if (take) out_.push_back(asio::buffer(uin_.Data(), take));
        break;
    }
    if (!out_.empty()) {
      asio::async_write(client_, out_, [self = shared_from_this(), take, done](const asio::error_code& ec, size_t) {
        if (self->closed_ || self->lingering_) return;
        if (ec) return self->Close();
        self->uin_.Consume(take);
        self->Touch();
        if (done) return self->ResponseDone();
        self->PumpResponse(false);
      });
      return;
    }
    if (done) {
      uin_.Consume(take);
      return ResponseDone();
    }
    ReadUpstream([this](const asio::error_code& ec, size_t) {
      if (ec) {
        if (respFraming_.kind == BodyKind::UntilClose && ec == asio::error::eof) {
          upstreamReusable_ = false;
          return ResponseDone();
        }
        return Close();  // cut short: closing tells the client so
      }
      PumpResponse(false);
    });
  }

  void ResponseDone() {
    responseDone_ = true;
    if (uin_.Size() > 0) upstreamReusable_ = false;  // stray bytes after the response
    if (!requestDone_) {
      // The server answered before the body was through: this connection
      // cannot carry another request.
      clientKeepAlive_ = false;
      upstreamReusable_ = false;
      return Linger();
    }
    FinishExchange();
  }

  void FinishExchange() {
    if (!upstreamReusable_) CloseUpstream();
    if (!clientKeepAlive_) return Linger();
    tunnel_ = false;
    req_.method.clear();
    bodySent_ = false;
    sawInterim_ = false;
    SetPhase(Phase::RequestHead);
    ReadRequestHead();
  }

  // ---- CONNECT tunnel -----------------------------------------------------

  void StartTunnel() {
    SetPhase(Phase::Tunnel);
    responseStarted_ = true;
    outHead_ = "HTTP/1.1 200 Connection established\r\nVia: 1." + std::to_string(req_.minorVersion) + " polipo\r\n\r\n";
    shared_->Log("CONNECT " + req_.target);
    uin_.Allocate();
    uin_.Clear();
    asio::async_write(client_, asio::buffer(outHead_), [self = shared_from_this()](const asio::error_code& ec, size_t) {
      if (self->closed_) return;
      if (ec) return self->Close();
      self->RelayUp();
      self->RelayDown();
    });
  }

  // Client to server; bytes the client sent after its CONNECT head go first.
  void RelayUp() {
    if (cin_.Size() > 0) {
      size_t n = cin_.Size();
      asio::async_write(upstream_, asio::buffer(cin_.Data(), n), [self = shared_from_this(), n](const asio::error_code& ec, size_t) {
        if (self->closed_) return;
        if (ec) return self->Close();
        self->cin_.Consume(n);
        self->Touch();
        self->RelayUp();
      });
      return;
    }
    ReadClient([this](const asio::error_code& ec, size_t) {
      if (ec) return HalfClose(upstream_, upDone_);
      RelayUp();
    });
  }

  void RelayDown() {
    if (uin_.Size() > 0) {
      size_t n = uin_.Size();
      asio::async_write(client_, asio::buffer(uin_.Data(), n), [self = shared_from_this(), n](const asio::error_code& ec, size_t) {
        if (self->closed_) return;
        if (ec) return self->Close();
        self->uin_.Consume(n);
        self->Touch();
        self->RelayDown();
      });
      return;
    }
    upstream_.async_read_some(uin_.Space(), [self = shared_from_this()](const asio::error_code& ec, size_t n) {
      if (self->closed_) return;
      self->uin_.Added(n);
      self->Touch();
      if (ec) return self->HalfClose(self->client_, self->downDone_);
      self->RelayDown();
    });
  }

  // One direction ended: pass the end on, and close once both have ended.
  void HalfClose(tcp::socket& to, bool& flag) {
    flag = true;
    asio::error_code ec;
    to.shutdown(tcp::socket::shutdown_send, ec);
    if (upDone_ && downDone_) Close();
  }

  std::shared_ptr<ServerContext> shared_;
  const ProxyConfig& cfg_;
  tcp::socket client_;
  tcp::socket upstream_;
  asio::steady_timer timer_;
  Buffer cin_, uin_;

  Phase phase_ = Phase::RequestHead;
  Clock::duration limit_{};
  Clock::time_point deadline_{};
  bool timerArmed_ = false;
  bool closed_ = false;
  bool lingering_ = false;
  bool clientReading_ = false;
  uint64_t drained_ = 0;

  RequestHead req_;
  Target target_;
  Framing reqFraming_;
  uint64_t reqRemaining_ = 0;
  ChunkedScanner reqChunks_;
  bool clientKeepAlive_ = true;
  bool tunnel_ = false;
  bool reused_ = false;
  bool bodySent_ = false;
  bool sawInterim_ = false;
  bool requestDone_ = false;
  bool responseDone_ = false;
  bool responseStarted_ = false;
  bool upstreamReusable_ = false;
  bool upDone_ = false, downDone_ = false;
  std::string upstreamKey_;

  Framing respFraming_;
  uint64_t respRemaining_ = 0;
  ChunkedScanner respChunks_;
  bool dechunk_ = false;

  std::string upHead_, outHead_, errorText_;
  std::vector<uint8_t> socksOut_;
  uint8_t socksIn_[260] = {};
  std::vector<std::pair<size_t, size_t>> ranges_;
  std::vector<asio::const_buffer> out_;
};

}  // namespace

void ServerContext::Log(const std::string& line) const {
  if (!config.verbose) return;
  static std::mutex m;
  std::lock_guard<std::mutex> lock(m);
  std::cerr << "polipo: " << line << std::endl;
}

Server::Server(const ProxyConfig& config)
    : shared_(std::make_shared<ServerContext>()),
      contexts_(),
      acceptor_((contexts_.push_back(std::make_unique<asio::io_context>()), *contexts_[0])),
      retry_(*contexts_[0]) {
  shared_->config = config;
  for (int i = 1; i < config.workerThreads; ++i) contexts_.push_back(std::make_unique<asio::io_context>());
}

Server::~Server() = default;

bool Server::Open(std::string& error) {
  const ProxyConfig& cfg = shared_->config;
  asio::error_code ec;
  // The parent is normally a numeric loopback address; a name is looked up once here.
  auto parentAddr = asio::ip::make_address(cfg.socksParentHost, ec);
  if (ec) {
    tcp::resolver resolver(*contexts_[0]);
    auto results = resolver.resolve(cfg.socksParentHost, std::to_string(cfg.socksParentPort), ec);
    if (ec || results.empty()) {
      error = "cannot resolve the SOCKS parent " + cfg.socksParentHost + ": " + ec.message();
      return false;
    }
    shared_->parent = results.begin()->endpoint();
  } else {
    shared_->parent = tcp::endpoint(parentAddr, cfg.socksParentPort);
  }

  tcp::endpoint listen(asio::ip::make_address(cfg.proxyAddress), cfg.proxyPort);
  acceptor_.open(listen.protocol(), ec);
  if (!ec) {
#ifdef _WIN32
    // Exclusive use, so that no other program can bind the same port over us.
    acceptor_.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>(true), ec);
#else
    acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
    ec.clear();
    acceptor_.bind(listen, ec);
  }
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error = "cannot listen on " + cfg.proxyAddress + ":" + std::to_string(cfg.proxyPort) + ": " + ec.message();
    return false;
  }
  return true;
}

void Server::Accept() {
  asio::io_context& target = *contexts_[next_];
  next_ = (next_ + 1) % contexts_.size();
  acceptor_.async_accept(target, [this](const asio::error_code& ec, tcp::socket socket) {
    if (ec) {
      // Out of descriptors or similar: try again shortly rather than spin.
      shared_->Log("accept failed: " + ec.message());
      retry_.expires_after(std::chrono::milliseconds(100));
      retry_.async_wait([this](const asio::error_code&) { Accept(); });
      return;
    }
    bool overLimit = shared_->connections.load() >= shared_->config.maxConnections;
    auto session = std::make_shared<Session>(std::move(socket), shared_);
    // The session lives on its socket's thread from here on.
    asio::post(session->Executor(), [session, overLimit] { session->Start(overLimit); });
    Accept();
  });
}

void Server::Run() {
  Accept();
  std::vector<std::thread> threads;
  auto runOne = [this](asio::io_context& io) {
    auto guard = asio::make_work_guard(io);
    for (;;) {
      try {
        io.run();
        return;
      } catch (const std::exception& e) {
        // A handler ran out of memory or the like: that session is lost, the rest go on.
        shared_->Log(std::string("error in a connection: ") + e.what());
      }
    }
  };
  for (size_t i = 1; i < contexts_.size(); ++i) threads.emplace_back(runOne, std::ref(*contexts_[i]));
  runOne(*contexts_[0]);
  for (auto& t : threads) t.join();
}

}  // namespace polipo
