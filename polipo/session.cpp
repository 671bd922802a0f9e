// A client connection of the proxy. A Session reads a request head, takes an
// idle upstream connection for the target from the pool or opens one through
// the SOCKS parent, forwards the request and its body while the response
// streams back, hands the upstream connection back to the pool when it may be
// reused, and waits for the next request. CONNECT turns it into a two-way byte
// relay.
//
// Everything about one request and its response lives in one Exchange, reset
// in one place (BeginHead). A session owns two fixed 64 KiB buffers (client
// input, upstream input), so its memory is bounded whatever the peers send.
// It runs on its worker's thread, also with an upstream connection that
// another worker opened (its handlers are bound to the session's executor);
// handlers keep it alive through shared_ptr. Handlers
// of an upstream connection that has since been closed or pooled carry an old
// generation number and do nothing.
//
// Time limits: a one-second tick compares the deadlines of what the session
// waits for (counted in ticks, so no I/O reads a clock). A request head must
// arrive whole within clientTimeout. A request body must bring at least
// kMinProgressBytes per clientTimeout (time spent waiting for the server does
// not count). A write to the client must finish
// within clientTimeout. The server has serverTimeout to accept a connection,
// to take request bytes and to begin its answer; once the head of its answer
// has come, it may stay silent for idleTimeout (long polls, server-sent
// events and slow exports pause for minutes), and a tunnel for
// tunnelTimeout. Once the proxy answers on its own (an error), nothing more
// from the client is processed: the answer is written within clientTimeout,
// then the input is drained for kLingerSeconds and the connection closed.
// Every exchange the proxy ends before its end (a deadline, a peer's reset or
// early close, a size limit, a malformed answer) is logged with its cause,
// whether or not its answer had begun.
#include "session.h"

#include "lan.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <vector>

#ifndef _WIN32
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include "asio/bind_executor.hpp"
#include "asio/write.hpp"
#include "http.h"
#include "pac.h"
#include "pool.h"
#include "socks_connect.h"

namespace polipo {
namespace {

using asio::ip::tcp;

constexpr size_t kBufferBytes = 64 * 1024;
constexpr uint64_t kMaxDrainBytes = 4 * 1024 * 1024;
constexpr int kLingerSeconds = 2;
constexpr uint64_t kMinProgressBytes = 4096;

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
  void Clear() { begin_ = end_ = 0; }

 private:
  std::unique_ptr<char[]> data_;
  size_t begin_ = 0, end_ = 0;
};

const char kCrlf[] = "\r\n";

// A gather list that lives in the session, seen through two pointers so that
// a write does not copy (and allocate) the list.
class Gather {
 public:
  using value_type = asio::const_buffer;
  using const_iterator = const asio::const_buffer*;
  explicit Gather(const std::vector<asio::const_buffer>& v) : begin_(v.data()), end_(v.data() + v.size()) {}
  const_iterator begin() const { return begin_; }
  const_iterator end() const { return end_; }

 private:
  const_iterator begin_, end_;
};

// A body on its way through, in either direction: which of the buffered bytes
// belong to it, what is sent on for them, and whether it is complete. Chunked
// payload goes out in chunks of the proxy's own framing (or bare when
// de-chunking for an HTTP/1.0 client), so the sender's framing never passes.
struct BodyPass {
  Framing framing;
  uint64_t remaining = 0;
  ChunkedScanner chunks;
  bool dechunk = false;
  std::vector<std::pair<size_t, size_t>> ranges;
  std::string frame;  // chunk size lines and the last chunk; `out` points into it

  void Start(const Framing& f, bool dechunkIt) {
    framing = f;
    remaining = f.length;
    dechunk = dechunkIt;
  }

  // For the `size` buffered bytes at `data`: appends what to send to `out`,
  // sets `take` to the bytes that belong to the body and `done` once it is
  // complete. False when the chunked framing is malformed.
  bool Next(const char* data, size_t size, std::vector<asio::const_buffer>& out, size_t& take, bool& done) {
    take = 0;
    done = false;
    switch (framing.kind) {
      case BodyKind::None: done = true; return true;
      case BodyKind::Length:
        take = static_cast<size_t>(std::min<uint64_t>(remaining, size));
        remaining -= take;
        done = remaining == 0;
        if (take) out.push_back(asio::buffer(data, take));
        return true;
      case BodyKind::UntilClose:
        take = size;
        if (take) out.push_back(asio::buffer(data, take));
        return true;
      case BodyKind::Chunked: break;
    }
    ranges.clear();
    take = chunks.Feed(data, size, &ranges);
    if (chunks.Failed()) return false;
    done = chunks.Done();
    frame.clear();
    if (dechunk) {
      for (const auto& r : ranges) out.push_back(asio::buffer(data + r.first, r.second));
      return true;
    }
    // Reserved up front: the buffers point into `frame`.
    frame.reserve(ranges.size() * 18 + (done ? 5 + chunks.Trailers().size() : 0));
    for (const auto& r : ranges) {
      char line[18];
      size_t at = frame.size();
      frame.append(line, ChunkSizeLine(r.second, line));
      out.push_back(asio::buffer(frame.data() + at, frame.size() - at));
      out.push_back(asio::buffer(data + r.first, r.second));
      out.push_back(asio::buffer(kCrlf, 2));
    }
    if (done) {
      size_t at = frame.size();
      frame += "0\r\n";
      frame += chunks.Trailers();
      frame += "\r\n";
      out.push_back(asio::buffer(frame.data() + at, frame.size() - at));
    }
    return true;
  }
};

// One request and its response.
struct Exchange {
  RequestHead req;
  Target target;
  HostKey host;           // the target's host as the router reads it
  bool hostRead = false;  // false: the router could not read it
  std::string key;        // route, "host:port" of the target: the pool's key
  Route route = Route::Tunnel;
  bool tunnel = false;
  bool clientKeepAlive = true;
  bool retryable = false;  // safe method without a body: may be sent again once
  bool reused = false;     // sent on a pooled connection
  bool retried = false;

  Framing reqFraming;
  BodyPass reqBody;
  bool bodySent = false;
  bool requestDone = false;
  bool uploadFailed = false;  // the server stopped reading the body

  bool responseSeen = false;     // a byte of the answer arrived
  bool answering = false;        // the head of the final answer arrived
  bool responseStarted = false;  // a byte went to the client
  bool responseDone = false;
  bool serverReusable = false;
  Framing respFraming;
  BodyPass respBody;

  std::string upHead, outHead;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket client, ServerContext& ctx, UpstreamPool& pool, LanSlot slot)
      : ctx_(ctx),
        cfg_(ctx.config),
        pool_(pool),
        slot_(std::move(slot)),
        client_(std::move(client)),
        upstream_(client_.get_executor()),
        timer_(client_.get_executor()) {
    ctx_.connections.fetch_add(1);
  }
  ~Session() { ctx_.connections.fetch_sub(1); }

  void Start() {
    asio::error_code ec;
    auto peer = client_.remote_endpoint(ec);
    if (ec || !PeerAllowed(peer.address(), ctx_.lanShared.load())) {
      // Only this machine's programs may use the proxy, and the local
      // network's devices while it is shared.
      ctx_.Log("refused a client at " + (ec ? std::string("an unknown address") : peer.address().to_string()));
      return Close();
    }
    peer_ = peer.address();
    lanPeer_ = !PeerAllowed(peer_, false);
    client_.set_option(tcp::no_delay(true), ec);
    cin_.Allocate();
    Tick();
    BeginHead();
  }

 private:
  enum class Mode { Head, Connecting, Exchange, Tunnel, Answer, Linger, Closed };

  // Why the proxy ends an exchange before its end.
  enum class Cause { Deadline, PeerReset, PeerClosed, SizeLimit, BadAnswer, Error };
  static const char* CauseName(Cause c) {
    switch (c) {
      case Cause::Deadline: return "deadline";
      case Cause::PeerReset: return "peer reset";
      case Cause::PeerClosed: return "peer closed";
      case Cause::SizeLimit: return "size limit";
      case Cause::BadAnswer: return "bad answer";
      case Cause::Error: break;
    }
    return "error";
  }
  // A read or write that failed: an end of file is the peer's close.
  static Cause Failure(const asio::error_code& ec) {
    return ec == asio::error::eof ? Cause::PeerClosed : Cause::PeerReset;
  }

  // Deadlines count the session's one-second ticks, so that no I/O needs to
  // read a clock: a limit of n seconds ends between n and n + 1 s later.
  using Ticks = uint64_t;
  Ticks After(int seconds) const { return now_ + static_cast<Ticks>(seconds) + 1; }

  // ---- time limits -------------------------------------------------------

  void Tick() {
    timer_.expires_after(std::chrono::seconds(1));
    timer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
      if (ec || self->mode_ == Mode::Closed) return;
      // Sharing ended: the local network's clients go within a second.
      if (self->lanPeer_ && !self->ctx_.lanShared.load()) return self->Close();
      self->CheckDeadlines(++self->now_);
      if (self->mode_ != Mode::Closed) self->Tick();
    });
  }

  void CheckDeadlines(Ticks now) {
    switch (mode_) {
      case Mode::Head:
        if (now < headDeadline_) return;
        if (cin_.Size() > 0) return Answer(408, "the request did not arrive in time", Cause::Deadline);
        return Close();  // an idle connection between requests
      case Mode::Connecting:
        if (now < serverDeadline_) return;
        return Answer(504,
                      "no connection to " + Describe(ex_.target) +
                          (ex_.route == Route::Tunnel ? " through the SOCKS parent" : "") + " within " +
                          std::to_string(cfg_.serverTimeout) + " s",
                      Cause::Deadline);
      case Mode::Exchange:
        if (clientWriting_ && now >= clientWriteDeadline_) {
          return Cut(Cause::Deadline, "the client read nothing for " + std::to_string(cfg_.clientTimeout) + " s");
        }
        if (clientReading_ && !ex_.requestDone && now >= bodyDeadline_) {
          return Answer(408, "the request body did not arrive in time", Cause::Deadline);
        }
        if (upWriting_ && now >= upWriteDeadline_) {
          return Answer(
              504,
              Describe(ex_.target) + " did not take the request within " + std::to_string(cfg_.serverTimeout) + " s",
              Cause::Deadline);
        }
        if (upReading_ && (ex_.requestDone || ex_.uploadFailed) && now >= serverDeadline_) {
          if (ex_.answering) {
            return Cut(Cause::Deadline, Describe(ex_.target) + " sent nothing for " + std::to_string(cfg_.idleTimeout) +
                                            " s after its answer began");
          }
          return Answer(504,
                        Describe(ex_.target) + " did not answer within " + std::to_string(cfg_.serverTimeout) + " s",
                        Cause::Deadline);
        }
        return;
      case Mode::Tunnel:
        if (now >= tunnelDeadline_) {
          Cut(Cause::Deadline, "the tunnel was silent for " + std::to_string(TunnelTimeout()) + " s");
        }
        return;
      case Mode::Answer:
        if (now >= clientWriteDeadline_) Close();
        return;
      case Mode::Linger:
        if (now >= lingerDeadline_) Close();
        return;
      case Mode::Closed: return;
    }
  }

  // ---- closing ------------------------------------------------------------

  void Close() {
    if (mode_ == Mode::Closed) return;
    mode_ = Mode::Closed;
    asio::error_code ec;
    timer_.cancel();
    client_.close(ec);
    CloseUpstream();
  }

  // Ends the current upstream connection; its pending handlers become stale.
  void CloseUpstream() {
    asio::error_code ec;
    upstream_.close(ec);
    upHold_.Release();
    ++upGen_;
    upReading_ = upWriting_ = false;
  }

  // An answer of the proxy's own; nothing more from this client is processed,
  // and the connection ends after it. Once bytes of a response have gone to
  // the client, all that is left is to cut the connection. An answer with a
  // cause, and any answer once the response has begun, ends the exchange
  // early: that is logged always, the rest only when verbose.
  void Answer(int status, const std::string& detail) { Answer(status, detail, Cause::Error, false); }
  void Answer(int status, const std::string& detail, Cause cause) { Answer(status, detail, cause, true); }
  void Answer(int status, const std::string& detail, Cause cause, bool early) {
    if (mode_ == Mode::Answer || mode_ == Mode::Linger || mode_ == Mode::Closed) return;
    if (ex_.responseStarted) return Cut(cause, std::to_string(status) + " " + detail);
    if (early) {
      NoteEarlyEnd(cause, std::to_string(status) + " " + detail);
    } else if (ctx_.Verbose()) {
      ctx_.Log(std::to_string(status) + " " + detail);
    }
    CloseUpstream();
    mode_ = Mode::Answer;
    answer_ = BuildErrorResponse(status, detail, ex_.req.method == "HEAD");
    clientWriteDeadline_ = After(cfg_.clientTimeout);
    asio::async_write(client_, asio::buffer(answer_), [self = shared_from_this()](const asio::error_code& ec, size_t) {
      if (self->mode_ != Mode::Answer) return;
      if (ec) return self->Close();
      self->Linger();
    });
  }

  // Ends an exchange whose answer has begun (or a tunnel) before its end:
  // the client sees a cut connection.
  void Cut(Cause cause, const std::string& detail) {
    if (mode_ == Mode::Closed) return;
    NoteEarlyEnd(cause, detail);
    Close();
  }

  // One line, always: the request by its method and host alone (no path or
  // query), the cause and what happened.
  void NoteEarlyEnd(Cause cause, const std::string& detail) {
    std::string what = ex_.req.method.empty() ? std::string("a request") : ex_.req.method;
    if (!ex_.target.host.empty()) what += " to " + Describe(ex_.target);
    ctx_.Note("ended " + what + " early (" + CauseName(cause) + "): " + detail);
  }

  // Ends the connection gently: send FIN, then read and drop what the client
  // still sends for a short while, so that unread input does not turn the close
  // into a reset that could destroy the answer before the client reads it.
  void Linger() {
    asio::error_code ec;
    CloseUpstream();
    mode_ = Mode::Linger;
    lingerDeadline_ = After(kLingerSeconds);
    client_.shutdown(tcp::socket::shutdown_send, ec);
    if (!clientReading_) Drain();
  }

  void Drain() {
    cin_.Clear();
    ReadClient([](const asio::error_code&, size_t) {});
  }

  void Drained(const asio::error_code& ec, size_t n) {
    drained_ += n;
    if (ec || drained_ > kMaxDrainBytes) return Close();
    Drain();
  }

  // ---- I/O ----------------------------------------------------------------

  // Every read from the client goes through here. Once the proxy answers on
  // its own, a read still under way is dropped; while lingering it drains.
  template <typename F>
  void ReadClient(F then) {
    clientReading_ = true;
    client_.async_read_some(cin_.Space(), [self = shared_from_this(), then](const asio::error_code& ec, size_t n) {
      self->clientReading_ = false;
      if (self->mode_ == Mode::Closed || self->mode_ == Mode::Answer) return;
      if (self->mode_ == Mode::Linger) return self->Drained(ec, n);
      self->cin_.Added(n);
      then(ec, n);
    });
  }

  template <typename Buffers, typename F>
  void WriteClient(const Buffers& buffers, F then) {
    clientWriting_ = true;
    clientWriteDeadline_ = After(cfg_.clientTimeout);
    asio::async_write(client_, buffers, [self = shared_from_this(), then](const asio::error_code& ec, size_t) {
      self->clientWriting_ = false;
      if (self->mode_ != Mode::Exchange && self->mode_ != Mode::Tunnel) return;
      if (ec) return self->Close();
      then();
    });
  }

  // Before reading the rest of what a peer has begun to send: acknowledge
  // what came at once. A peer that sends with Nagle's algorithm (microsocks,
  // PuTTY's forwardings unchanged, a client's TLS) holds its next segment
  // until the one before is acknowledged, and a delayed acknowledgement would
  // stall each such response, or each exchange in a tunnel. Windows has no
  // such option; there the parent (plinkex) sends without waiting instead.
  static void AckAtOnce(tcp::socket& socket) {
#ifdef TCP_QUICKACK
    int one = 1;
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof(one));
#else
    (void)socket;
#endif
  }
  void AckAtOnce() { AckAtOnce(upstream_); }

  // How long the server may stay silent: until its answer begins, then
  // between the pieces of that answer.
  int ServerSilence() const { return ex_.answering ? cfg_.idleTimeout : cfg_.serverTimeout; }

  // Whether the bytes of the upstream connection are to be reported as
  // direct traffic: the tunnel's are counted by the SSH client.
  bool DirectUpstream() const { return ex_.route == Route::Direct && ctx_.directTraffic; }

  // An upstream connection taken from the pool may belong to another
  // worker's io_context: its handlers still run on this session's thread.
  template <typename Handler>
  auto OnOurThread(Handler handler) {
    return asio::bind_executor(client_.get_executor(), std::move(handler));
  }

  template <typename F>
  void ReadUpstream(F then) {
    upReading_ = true;
    serverDeadline_ = After(ServerSilence());
    upstream_.async_read_some(uin_.Space(),
                              OnOurThread([self = shared_from_this(), gen = upGen_, direct = DirectUpstream(), then](
                                              const asio::error_code& ec, size_t n) {
                                if (direct) self->ctx_.directTraffic->Down(n);
                                if (gen != self->upGen_) return;
                                self->upReading_ = false;
                                self->uin_.Added(n);
                                then(ec, n);
                              }));
  }

  template <typename Buffers, typename F>
  void WriteUpstream(const Buffers& buffers, F then) {
    upWriting_ = true;
    upWriteDeadline_ = After(cfg_.serverTimeout);
    asio::async_write(upstream_, buffers,
                      OnOurThread([self = shared_from_this(), gen = upGen_, direct = DirectUpstream(), then](
                                      const asio::error_code& ec, size_t n) {
                        if (direct) self->ctx_.directTraffic->Up(n);
                        if (gen != self->upGen_) return;
                        self->upWriting_ = false;
                        then(ec);
                      }));
  }

  // ---- request head -------------------------------------------------------

  void BeginHead() {
    ex_ = Exchange();
    mode_ = Mode::Head;
    headScanned_ = 0;
    headDeadline_ = After(cfg_.clientTimeout);
    ReadRequestHead();
  }

  void ReadRequestHead() {
    // Empty lines before a request line are tolerated.
    while (cin_.Size() > 0 && (cin_.Data()[0] == '\r' || cin_.Data()[0] == '\n')) {
      cin_.Consume(1);
      headScanned_ = 0;
    }
    size_t headLen = FindHeadEnd(cin_.View(), headScanned_);
    headScanned_ = cin_.Size();
    if (headLen > kMaxHeadBytes || (headLen == 0 && cin_.Size() >= kMaxHeadBytes)) {
      return Answer(431, "the request head is larger than " + std::to_string(kMaxHeadBytes / 1024) + " KiB",
                    Cause::SizeLimit);
    }
    if (headLen > 0) return HandleRequest(headLen);
    ReadClient([this](const asio::error_code& ec, size_t) {
      if (ec) return Close();
      ReadRequestHead();
    });
  }

  void HandleRequest(size_t headLen) {
    std::string error;
    int status = ParseRequestHead(cin_.View().substr(0, headLen), ex_.req, error);
    cin_.Consume(headLen);
    if (status != 0) return Answer(status, error);
    ex_.clientKeepAlive = ClientWantsKeepAlive(ex_.req);
    if (ex_.req.method == "CONNECT") {
      if (!ParseAuthorityTarget(ex_.req.target, ex_.target, error)) return Answer(400, error);
      ex_.tunnel = true;
      ChooseRoute();
      if (ctx_.Verbose()) ctx_.Log("CONNECT " + ex_.req.target + " " + RouteName(ex_.route));
      if (Refused() || Blocked()) return;
      return Connect();
    }
    if (IsPacRequest()) return ServePac();
    if (!ParseAbsoluteTarget(ex_.req.target, ex_.target, error)) return Answer(400, error);
    if (!RequestFraming(ex_.req, ex_.reqFraming, error)) return Answer(400, error);
    ex_.upHead = BuildUpstreamRequest(ex_.req, ex_.target, ex_.reqFraming);
    ex_.reqBody.Start(ex_.reqFraming, false);
    ex_.retryable =
        IsSafeMethod(ex_.req.method) && (ex_.reqFraming.kind == BodyKind::None ||
                                         (ex_.reqFraming.kind == BodyKind::Length && ex_.reqFraming.length == 0));
    ChooseRoute();
    // A device of the local network takes only connections opened for one:
    // those were checked for it (guard.h), this machine's were not.
    ex_.key = std::string(lanPeer_ ? "lan " : "") + RouteName(ex_.route) + " " + Describe(ex_.target);
    if (ctx_.Verbose()) ctx_.Log(ex_.req.method + " " + ex_.req.target + " " + RouteName(ex_.route));
    if (Refused() || Blocked()) return;
    bodyDeadline_ = After(cfg_.clientTimeout);
    bodyProgress_ = 0;
    CloseUpstream();
    if (pool_.Take(ex_.key, ContextOf(client_), upstream_, upHold_)) {
      ex_.reused = true;
      return SendRequest();
    }
    Connect();
  }

  // ---- routing and the PAC ------------------------------------------------

  // From the host alone; a host the router cannot read goes through the tunnel.
  void ChooseRoute() {
    ex_.hostRead = CanonicalHost(ex_.target.host, ex_.host);
    ex_.route = ex_.hostRead ? ctx_.routing.Decide(ex_.host) : Route::Tunnel;
  }

  // A target this client may not reach, as it was asked for (guard.h):
  // answered with 403.
  bool Refused() {
    Closed why = ctx_.guard.Screen(lanPeer_, ex_.hostRead ? &ex_.host : nullptr, ex_.target.port, ex_.route);
    if (why == Closed::No) return false;
    Answer(403, RefusalFor(why, Describe(ex_.target)));
    return true;
  }

  // A request for the tunnel while it is down and the user would rather
  // have nothing than the open network: answered at once, never sent direct.
  bool Blocked() {
    if (ex_.route != Route::Tunnel || !ctx_.tunnelBlocked.load()) return false;
    Answer(503,
           "断网保护已开启：SSH 隧道现在没有连接，Pelmar 没有让这个请求（" + Describe(ex_.target) +
               "）绕过隧道直接上网。隧道连上后即可访问；如需不经隧道上网，请在 Pelmar 的设置中取消“断网保护”或退出 "
               "Pelmar。");
    return true;
  }

  // The text of a refusal; the peer's first goes to the log.
  std::string RefusalFor(Closed why, const std::string& what) {
    ctx_.guard.NoteRefusal(peer_, why, what, [this](const std::string& line) { ctx_.Note(line); });
    return RefusalText(why, what);
  }

  // What the direct way asks of each address a name resolved to.
  AddressCheck Check() {
    return [self = shared_from_this(), what = Describe(ex_.target)](const asio::ip::address& address, uint16_t port,
                                                                    std::string& reason) {
      Closed why = self->ctx_.guard.ScreenAddress(self->lanPeer_, address, port);
      if (why == Closed::No) return true;
      reason = self->RefusalFor(why, what);
      return false;
    };
  }

  // "GET /proxy.pac" asked of the proxy itself (as a server, or in absolute
  // form naming its own address).
  bool IsPacRequest() const {
    if (ex_.req.method != "GET" && ex_.req.method != "HEAD") return false;
    if (ex_.req.target == "/proxy.pac") return true;
    Target t;
    std::string error;
    if (!ParseAbsoluteTarget(ex_.req.target, t, error) || t.path != "/proxy.pac" || t.port != cfg_.proxyPort) {
      return false;
    }
    HostKey own, asked;
    return CanonicalHost(cfg_.proxyAddress, own) && CanonicalHost(t.host, asked) && own.kind == asked.kind &&
           own.v4 == asked.v4 && own.v6 == asked.v6 && own.kind != HostKey::Kind::Name;
  }

  void ServePac() {
    std::string error;
    if (!RequestFraming(ex_.req, ex_.reqFraming, error)) return Answer(400, error);
    if (ex_.reqFraming.kind != BodyKind::None &&
        !(ex_.reqFraming.kind == BodyKind::Length && ex_.reqFraming.length == 0)) {
      return Answer(400, "a request for the PAC carries no body");
    }
    std::string text, etag;
    ctx_.Pac(text, etag);
    LocalPac(text, etag);
    const std::string* match = FindField(ex_.req.fields, "If-None-Match");
    bool same = match && (match->find(etag) != std::string::npos || *match == "*");
    std::string v = "HTTP/1." + std::to_string(ex_.req.minorVersion);
    answer_ = v + (same ? " 304 Not Modified\r\n" : " 200 OK\r\n") +
              "Content-Type: application/x-ns-proxy-autoconfig\r\nX-Content-Type-Options: nosniff\r\n"
              "Cache-Control: no-cache\r\nETag: " +
              etag + "\r\n" + (same ? "" : "Content-Length: " + std::to_string(text.size()) + "\r\n") +
              "Connection: " + (ex_.clientKeepAlive ? "keep-alive" : "close") + "\r\n\r\n";
    if (!same && ex_.req.method == "GET") answer_ += text;
    if (ctx_.Verbose()) ctx_.Log(std::string(same ? "304" : "200") + " for the PAC");
    mode_ = Mode::Exchange;
    ex_.responseStarted = true;
    WriteClient(asio::buffer(answer_), [this] {
      if (!ex_.clientKeepAlive) return Linger();
      BeginHead();
    });
  }

  // A device of the local network asked for the PAC at one of the
  // machine's addresses: the PAC names that address, which the device can
  // reach, instead of the loopback one.
  void LocalPac(std::string& text, std::string& etag) {
    asio::error_code ec;
    auto local = client_.local_endpoint(ec);
    if (ec || PeerAllowed(local.address(), false)) return;  // asked on loopback
    asio::ip::address address = local.address();
    if (address.is_v6()) {
      asio::ip::address_v6 v6 = address.to_v6();
      v6.scope_id(0);  // the device's own zone is not ours
      address = v6;
    }
    const std::string ours = "\"PROXY " + Describe(Target{cfg_.proxyAddress, cfg_.proxyPort, ""}) + "\"";
    const std::string theirs = "\"PROXY " + Describe(Target{address.to_string(), cfg_.proxyPort, ""}) + "\"";
    size_t at = text.find(ours);
    if (at == std::string::npos) return;
    text.replace(at, ours.size(), theirs);
    etag = PacEtag(text);
  }

  // ---- upstream connection ------------------------------------------------

  void Connect() {
    mode_ = Mode::Connecting;
    serverDeadline_ = After(cfg_.serverTimeout);
    CloseUpstream();
    upstream_ = tcp::socket(client_.get_executor());
    ctx_.Way(ex_.route).Open(
        upstream_, ex_.target, upHold_,
        [self = shared_from_this(), gen = upGen_](int status, const std::string& reason) {
          if (gen != self->upGen_ || self->mode_ != Mode::Connecting) return;
          if (status != 0) return self->Answer(status, reason);
          if (self->ex_.tunnel) return self->StartTunnel();
          self->SendRequest();
        },
        ex_.route == Route::Direct ? Check() : AddressCheck());
  }

  // A request sent on a pooled connection that the server had closed meanwhile
  // goes once more on a fresh one, if sending it again cannot do harm.
  bool CanRetry() const { return ex_.reused && ex_.retryable && !ex_.responseSeen && !ex_.retried; }

  void Retry() {
    ex_.retried = true;
    ex_.reused = false;
    Connect();
  }

  // ---- request and response ----------------------------------------------

  void SendRequest() {
    mode_ = Mode::Exchange;
    uin_.Allocate();
    uin_.Clear();
    respScanned_ = 0;
    WriteUpstream(asio::buffer(ex_.upHead), [this](const asio::error_code& ec) {
      if (ec) {
        if (CanRetry()) return Retry();
        return Answer(502, "sending the request to " + Describe(ex_.target) + " failed: " + ec.message(), Failure(ec));
      }
      PumpRequestBody();
    });
    // Read at once: a server may answer before the body is through.
    ReadResponseHead();
  }

  void PumpRequestBody() {
    if (ex_.uploadFailed || mode_ != Mode::Exchange) return;
    size_t take = 0;
    bool done = false;
    upOut_.clear();
    if (!ex_.reqBody.Next(cin_.Data(), cin_.Size(), upOut_, take, done)) {
      return Answer(400, "malformed chunked request body");
    }
    if (upOut_.empty()) {
      cin_.Consume(take);  // framing only: nothing to send for it
      if (done) return RequestDone();
      return ReadClient([this](const asio::error_code& ec, size_t n) {
        if (ec) return Close();  // the client left in the middle of its body
        bodyProgress_ += n;
        if (bodyProgress_ >= kMinProgressBytes) {
          bodyProgress_ = 0;
          bodyDeadline_ = After(cfg_.clientTimeout);
        }
        PumpRequestBody();
      });
    }
    ex_.bodySent = true;
    Ticks started = now_;
    WriteUpstream(Gather(upOut_), [this, take, done, started](const asio::error_code& ec) {
      // Time spent waiting for the server is not the client's.
      bodyDeadline_ += now_ - started;
      cin_.Consume(take);
      if (ec) {
        // The server stopped reading; its answer (a 413, a 401) may be on its
        // way and is what the client gets. The rest of the body is not read.
        ex_.uploadFailed = true;
        ex_.clientKeepAlive = false;
        return;
      }
      if (done) return RequestDone();
      PumpRequestBody();
    });
  }

  void RequestDone() {
    ex_.requestDone = true;
    serverDeadline_ = After(ServerSilence());
    if (ex_.responseDone) FinishExchange();
  }

  void ReadResponseHead() {
    size_t headLen = FindHeadEnd(uin_.View(), respScanned_);
    respScanned_ = uin_.Size();
    if (headLen > kMaxHeadBytes || (headLen == 0 && uin_.Size() >= kMaxHeadBytes)) {
      return Answer(502, "the response head from " + Describe(ex_.target) + " is too large", Cause::SizeLimit);
    }
    if (headLen > 0) return HandleResponseHead(headLen);
    if (uin_.Size() > 0) AckAtOnce();
    ReadUpstream([this](const asio::error_code& ec, size_t n) {
      if (n) ex_.responseSeen = true;
      if (ec) {
        if (uin_.Size() == 0 && CanRetry()) return Retry();
        return Answer(502, Describe(ex_.target) + " ended the connection without a complete response: " + ec.message(),
                      Failure(ec));
      }
      ReadResponseHead();
    });
  }

  void HandleResponseHead(size_t headLen) {
    ResponseHead resp;
    std::string error;
    if (!ParseResponseHead(uin_.View().substr(0, headLen), resp, error)) {
      return Answer(502, "bad response from " + Describe(ex_.target) + ": " + error, Cause::BadAnswer);
    }
    uin_.Consume(headLen);
    respScanned_ = 0;
    if (resp.status >= 100 && resp.status < 200 && resp.status != 101) {
      // Interim answers (100 Continue and the like) go to HTTP/1.1 clients as
      // they come; a client that waited for one sends its body from now on.
      if (ex_.req.minorVersion == 0) return ReadResponseHead();
      ex_.responseStarted = true;
      bodyDeadline_ = After(cfg_.clientTimeout);
      ex_.outHead = BuildClientResponse(resp, Framing(), ex_.req.minorVersion, true, false);
      return WriteClient(asio::buffer(ex_.outHead), [this] { ReadResponseHead(); });
    }
    if (!ResponseFraming(ex_.req.method, resp, ex_.respFraming, error)) {
      return Answer(502, "bad response from " + Describe(ex_.target) + ": " + error, Cause::BadAnswer);
    }
    ex_.answering = true;
    // An HTTP/1.0 client cannot read chunked bodies: it gets the payload and a close.
    bool dechunk = ex_.respFraming.kind == BodyKind::Chunked && ex_.req.minorVersion == 0;
    ex_.respBody.Start(ex_.respFraming, dechunk);
    bool closeDelimited = ex_.respFraming.kind == BodyKind::UntilClose || dechunk;
    // A server that answers before the body is through ends this connection.
    ex_.clientKeepAlive = ex_.clientKeepAlive && !closeDelimited && ex_.requestDone;
    ex_.serverReusable = ServerKeepsAlive(resp) && ex_.respFraming.kind != BodyKind::UntilClose;
    ex_.outHead = BuildClientResponse(resp, ex_.respFraming, ex_.req.minorVersion, ex_.clientKeepAlive, dechunk);
    ex_.responseStarted = true;
    if (ctx_.Verbose()) ctx_.Log(std::to_string(resp.status) + " for " + ex_.req.method + " " + ex_.req.target);
    PumpResponse(true);
  }

  void PumpResponse(bool withHead) {
    size_t take = 0;
    bool done = false;
    clientOut_.clear();
    if (withHead) clientOut_.push_back(asio::buffer(ex_.outHead));
    if (!ex_.respBody.Next(uin_.Data(), uin_.Size(), clientOut_, take, done)) {
      // Before the head went out the client gets a 502, after it a cut response.
      return Answer(502, "malformed chunked body from " + Describe(ex_.target), Cause::BadAnswer);
    }
    if (!clientOut_.empty()) {
      return WriteClient(Gather(clientOut_), [this, take, done] {
        uin_.Consume(take);
        if (done) return ResponseDone();
        PumpResponse(false);
      });
    }
    uin_.Consume(take);  // framing only, or nothing yet
    if (done) return ResponseDone();
    AckAtOnce();
    ReadUpstream([this](const asio::error_code& ec, size_t) {
      if (ec) {
        if (ex_.respFraming.kind == BodyKind::UntilClose && ec == asio::error::eof) {
          ex_.serverReusable = false;
          return ResponseDone();
        }
        // Cut short: closing tells the client so.
        return Cut(Failure(ec), Describe(ex_.target) + " ended its answer before its end: " + ec.message());
      }
      PumpResponse(false);
    });
  }

  void ResponseDone() {
    ex_.responseDone = true;
    if (uin_.Size() > 0) ex_.serverReusable = false;  // stray bytes after the response
    if (!ex_.requestDone) {
      // The server answered before the body was through: neither connection
      // can carry another request.
      ex_.clientKeepAlive = false;
      ex_.serverReusable = false;
    }
    FinishExchange();
  }

  void FinishExchange() {
    if (ex_.serverReusable && ex_.requestDone && !ex_.uploadFailed) {
      ++upGen_;
      pool_.Put(ex_.key, std::move(upstream_), std::move(upHold_));  // leaves upstream_ closed
    } else {
      CloseUpstream();
    }
    if (!ex_.clientKeepAlive || clientReading_) return Linger();
    BeginHead();
  }

  // ---- CONNECT tunnel -----------------------------------------------------

  void StartTunnel() {
    mode_ = Mode::Tunnel;
    ex_.responseStarted = true;
    tunnelDeadline_ = After(TunnelTimeout());
    ex_.outHead =
        "HTTP/1.1 200 Connection established\r\nVia: 1." + std::to_string(ex_.req.minorVersion) + " polipo\r\n\r\n";
    uin_.Allocate();
    uin_.Clear();
    WriteClient(asio::buffer(ex_.outHead), [this] {
      RelayUp();
      RelayDown();
    });
  }

  void TunnelProgress() { tunnelDeadline_ = After(TunnelTimeout()); }

  // A device of the local network holds its tunnels idle for less long.
  int TunnelTimeout() const {
    return lanPeer_ ? std::min(cfg_.tunnelTimeout, cfg_.lanTunnelTimeout) : cfg_.tunnelTimeout;
  }

  // Client to server; bytes the client sent after its CONNECT head go first.
  void RelayUp() {
    if (cin_.Size() > 0) {
      return WriteUpstream(asio::buffer(cin_.Data(), cin_.Size()), [this](const asio::error_code& ec) {
        if (ec) return Cut(Failure(ec), Describe(ex_.target) + " stopped taking the tunnel's bytes: " + ec.message());
        cin_.Clear();
        TunnelProgress();
        RelayUp();
      });
    }
    ReadClient([this](const asio::error_code& ec, size_t) {
      if (ec) return EndDirection(upstream_, ec, upDone_);
      AckAtOnce(client_);
      TunnelProgress();
      RelayUp();
    });
  }

  void RelayDown() {
    if (uin_.Size() > 0) {
      return WriteClient(asio::buffer(uin_.Data(), uin_.Size()), [this] {
        uin_.Clear();
        TunnelProgress();
        RelayDown();
      });
    }
    ReadUpstream([this](const asio::error_code& ec, size_t) {
      if (mode_ != Mode::Tunnel) return;
      if (ec && ec != asio::error::eof) {
        NoteEarlyEnd(Cause::PeerReset, Describe(ex_.target) + " reset the tunnel: " + ec.message());
      }
      if (ec) return EndDirection(client_, ec, downDone_);
      AckAtOnce();
      TunnelProgress();
      RelayDown();
    });
  }

  // One direction ended. A clean end is passed on as an end, and the tunnel
  // closes once both have ended; a reset (or any other failure) is passed on
  // as a reset, so the other side cannot take a cut stream for a whole one.
  void EndDirection(tcp::socket& to, const asio::error_code& why, bool& flag) {
    asio::error_code ec;
    if (why != asio::error::eof) {
      to.set_option(asio::socket_base::linger(true, 0), ec);
      return Close();
    }
    flag = true;
    to.shutdown(tcp::socket::shutdown_send, ec);
    if (upDone_ && downDone_) Close();
  }

  ServerContext& ctx_;
  const ProxyConfig& cfg_;
  UpstreamPool& pool_;
  LanSlot slot_;
  tcp::socket client_;
  tcp::socket upstream_;
  ParentHold upHold_;  // upstream_'s place on its SOCKS parent
  asio::steady_timer timer_;
  Buffer cin_, uin_;

  Mode mode_ = Mode::Head;
  Exchange ex_;
  unsigned upGen_ = 0;
  bool clientReading_ = false, clientWriting_ = false;
  bool upReading_ = false, upWriting_ = false;
  bool upDone_ = false, downDone_ = false;
  size_t headScanned_ = 0, respScanned_ = 0;
  uint64_t bodyProgress_ = 0;
  uint64_t drained_ = 0;

  Ticks now_ = 0;
  bool lanPeer_ = false;  // a client of the local network, not of this machine
  asio::ip::address peer_;
  Ticks headDeadline_ = 0, bodyDeadline_ = 0, clientWriteDeadline_ = 0;
  Ticks serverDeadline_ = 0, upWriteDeadline_ = 0, tunnelDeadline_ = 0, lingerDeadline_ = 0;

  std::string answer_;
  std::vector<asio::const_buffer> upOut_, clientOut_;
};

}  // namespace

namespace {
std::mutex logMutex;
}

void ServerContext::Log(const std::string& line) const {
  if (!config.verbose) return;
  Note(line);
}

void ServerContext::Note(const std::string& line) const {
  std::lock_guard<std::mutex> lock(logMutex);
  std::cerr << "polipo: " << line << std::endl;
}

void ServerContext::Pac(std::string& text, std::string& etag) {
  std::lock_guard<std::mutex> lock(pacMutex_);
  uint64_t gen = routing.Generation();
  if (gen != pacGeneration_) {
    auto rules = routing.Rules();
    auto domestic = routing.Domestic();
    pacText_ = BuildPac(routing.Mode(), *rules, *domestic, Describe(Target{config.proxyAddress, config.proxyPort, ""}));
    pacEtag_ = PacEtag(pacText_);
    pacGeneration_ = gen;
  }
  text = pacText_;
  etag = pacEtag_;
}

void StartSession(tcp::socket client, ServerContext& context, UpstreamPool& pool, LanSlot slot) {
  std::make_shared<Session>(std::move(client), context, pool, std::move(slot))->Start();
}

}  // namespace polipo
