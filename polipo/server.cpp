// The listener and the worker threads; see server.h. Accepting never stops:
// a failed accept (out of descriptors) is retried shortly, and a connection
// that cannot be set up (out of memory) is dropped while the listener goes on.
// Connections over the limit get a fixed 503 from a small object without the
// buffers of a session. A device of the local network holds a slot of its
// share (guard.h) for as long as its connection lives.
#include "server.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <sched.h>
#endif

#include "asio/ip/v6_only.hpp"
#include "asio/post.hpp"
#include "asio/read.hpp"
#include "asio/write.hpp"
#include "http.h"

namespace polipo {
namespace {

using asio::ip::tcp;

// Answers 503 to a connection over the limit, then drains its input for a
// moment before closing, so that the answer is not lost to a reset.
class Refusal : public std::enable_shared_from_this<Refusal> {
 public:
  // `text` is a whole answer that outlives the refusal.
  Refusal(tcp::socket socket, const std::string& text)
      : socket_(std::move(socket)), timer_(socket_.get_executor()), text_(text) {}

  void Start() {
    timer_.expires_after(std::chrono::seconds(2));
    timer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
      if (ec != asio::error::operation_aborted) self->Close();
    });
    asio::async_write(socket_, asio::buffer(text_), [self = shared_from_this()](const asio::error_code& ec, size_t) {
      if (ec) return self->Close();
      asio::error_code ignored;
      self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
      self->Drain();
    });
  }

 private:
  void Drain() {
    socket_.async_read_some(asio::buffer(scratch_), [self = shared_from_this()](const asio::error_code& ec, size_t) {
      if (ec) return self->Close();
      self->Drain();
    });
  }

  void Close() {
    asio::error_code ec;
    timer_.cancel();
    socket_.close(ec);
  }

  tcp::socket socket_;
  asio::steady_timer timer_;
  const std::string& text_;
  char scratch_[512];
};

const std::string& ProxyFull() {
  static const std::string text = BuildErrorResponse(503, "too many connections to the proxy", false);
  return text;
}

const std::string& LanShareFull() {
  static const std::string text =
      BuildErrorResponse(503, "这台设备经共享代理的连接已达上限，请关闭一些页面后再试。", false);
  return text;
}

}  // namespace

Server::Server(const ProxyConfig& config)
    : workers_(),
      acceptor_((workers_.push_back(std::make_unique<Worker>()), workers_[0]->io)),
      lanRescan_(workers_[0]->io) {
  context_.config = config;
  context_.guard.SetProxyPort(config.proxyPort);
  // At most half of the connections are the local network's, whatever
  // pconfig says: the rest stay this machine's.
  const int lanAll = std::min(config.lanConnections, config.maxConnections / 2);
  context_.lanSlots.SetLimits(std::min(config.lanPeerConnections, lanAll), lanAll);
  const int workers = config.workerThreads > 0 ? config.workerThreads : DefaultWorkerThreads();
  for (int i = 1; i < workers; ++i) workers_.push_back(std::make_unique<Worker>());
  pool_ = std::make_unique<UpstreamPool>(workers_[0]->io);
}

Server::~Server() {
  // Idle upstream connections go before the io_contexts they belong to.
  pool_.reset();
}

int DefaultWorkerThreads() {
  int n = 0;
#ifdef _WIN32
  DWORD_PTR mine = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &mine, &system)) {
    for (; mine; mine &= mine - 1) ++n;
  }
#else
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) n = CPU_COUNT(&set);
#endif
  if (n <= 0) n = static_cast<int>(std::thread::hardware_concurrency());
  return std::max(1, std::min(n, kMaxDefaultWorkers));
}

bool Server::SetParents(const std::vector<HostPort>& list, std::string& error) {
  std::vector<tcp::endpoint> parents;
  for (const HostPort& p : list) {
    asio::error_code ec;
    auto address = asio::ip::make_address(p.host, ec);
    if (ec || !address.is_loopback()) {
      error = "a SOCKS parent given on the channel must be a loopback address: " + p.host;
      return false;
    }
    parents.emplace_back(address, p.port);
  }
  if (!context_.parents.SetList(parents)) {
    error = "no SOCKS parent";
    return false;
  }
  return true;
}

bool Server::Open(std::string& error) {
  const ProxyConfig& cfg = context_.config;
  asio::error_code ec;
  // Parents are normally numeric loopback addresses; a name is looked up once here.
  std::vector<tcp::endpoint> parents;
  for (const HostPort& p : cfg.socksParents) {
    auto address = asio::ip::make_address(p.host, ec);
    if (!ec) {
      parents.emplace_back(address, p.port);
      continue;
    }
    tcp::resolver resolver(workers_[0]->io);
    auto results = resolver.resolve(p.host, std::to_string(p.port), ec);
    if (ec || results.empty()) {
      error = "cannot resolve the SOCKS parent " + p.host + ": " + ec.message();
      return false;
    }
    parents.push_back(results.begin()->endpoint());
  }
  if (!context_.parents.SetList(parents)) {
    error = "no SOCKS parent";
    return false;
  }
  ec.clear();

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
    // Another socket holds the port: EADDRINUSE, or on Windows WSAEACCES
    // when that socket asked for exclusive use.
    addressTaken_ = ec == asio::error::address_in_use;
#ifdef _WIN32
    addressTaken_ = addressTaken_ || ec == asio::error::access_denied;
#endif
  }
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error = "cannot listen on " + cfg.proxyAddress + ":" + std::to_string(cfg.proxyPort) + ": " + ec.message();
    return false;
  }
  return true;
}

void Server::Accept(tcp::acceptor& acceptor) {
  Worker& worker = *workers_[next_];
  next_ = (next_ + 1) % workers_.size();
  acceptor.async_accept(worker.io, [this, &worker, &acceptor](const asio::error_code& ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;  // a listener that was closed
    if (ec) {
      // Out of descriptors or similar: try again shortly rather than spin.
      context_.Log("accept failed: " + ec.message());
      auto retry = std::make_shared<asio::steady_timer>(workers_[0]->io, std::chrono::milliseconds(100));
      retry->async_wait([this, retry, &acceptor](const asio::error_code&) {
        if (acceptor.is_open()) Accept(acceptor);
      });
      return;
    }
    try {
      Accepted(worker, std::move(socket));
    } catch (const std::exception& e) {
      context_.Log(std::string("could not take a connection: ") + e.what());
    }
    Accept(acceptor);
  });
}

void Server::ShareWithLan(bool on) {
  asio::post(workers_[0]->io, [this, on] {
    lanWanted_ = on;
    context_.lanShared = on;
    UpdateLanListeners();
  });
}

void Server::UpdateLanListeners() {
  lanRescan_.cancel();
  std::vector<asio::ip::address> wanted;
  if (lanWanted_) wanted = MachineAddresses();
  // Listeners of addresses that went away (or of all, when not shared) close.
  for (auto it = lanAcceptors_.begin(); it != lanAcceptors_.end();) {
    asio::error_code ec;
    auto local = (*it)->local_endpoint(ec);
    bool keep = !ec && std::find(wanted.begin(), wanted.end(), local.address()) != wanted.end();
    if (keep) {
      ++it;
      continue;
    }
    (*it)->close(ec);
    // Its aborted accept still refers to it: free it once that has run.
    auto closed = std::shared_ptr<tcp::acceptor>(std::move(*it));
    asio::post(workers_[0]->io, [closed] {});
    it = lanAcceptors_.erase(it);
  }
  for (const auto& address : wanted) {
    bool open = false;
    for (const auto& a : lanAcceptors_) {
      asio::error_code ec;
      if (a->local_endpoint(ec).address() == address && !ec) open = true;
    }
    if (open) continue;
    tcp::endpoint endpoint(address, context_.config.proxyPort);
    auto acceptor = std::make_unique<tcp::acceptor>(workers_[0]->io);
    asio::error_code ec;
    acceptor->open(endpoint.protocol(), ec);
    if (!ec && address.is_v6()) acceptor->set_option(asio::ip::v6_only(true), ec);
#ifdef _WIN32
    if (!ec) acceptor->set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>(true), ec);
#else
    if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
#endif
    if (!ec) acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      context_.Log("cannot listen on " + address.to_string() + ":" + std::to_string(endpoint.port()) + ": " +
                   ec.message());
      continue;
    }
    context_.Log("listening on " + address.to_string() + ":" + std::to_string(endpoint.port()));
    lanAcceptors_.push_back(std::move(acceptor));
    Accept(*lanAcceptors_.back());
  }
  if (!lanWanted_) return;
  // Addresses come and go (a new network, a new lease): look again.
  lanRescan_.expires_after(std::chrono::seconds(30));
  lanRescan_.async_wait([this](const asio::error_code& ec) {
    if (!ec) UpdateLanListeners();
  });
}

void Server::Refuse(Worker& worker, tcp::socket socket, const std::string& text) {
  auto refusal = std::make_shared<Refusal>(std::move(socket), text);
  asio::post(worker.io, [refusal] { refusal->Start(); });
}

// The connection lives on its worker's thread from here on.
void Server::Accepted(Worker& worker, tcp::socket socket) {
  // A device of the local network takes a slot of its share first; this
  // machine's clients, and peers the session closes at once, take none.
  LanSlot slot;
  asio::error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  if (!ec && !PeerAllowed(peer.address(), false) && PeerAllowed(peer.address(), context_.lanShared.load())) {
    if (!context_.lanSlots.Take(peer.address())) {
      context_.guard.NoteOnce(peer.address(), Guard::Note::ShareUsedUp,
                              "a device at " + peer.address().to_string() +
                                  " holds all the connections it may; more are refused (logged once)",
                              [this](const std::string& line) { context_.Note(line); });
      return Refuse(worker, std::move(socket), LanShareFull());
    }
    slot = LanSlot(context_.lanSlots, peer.address());
  }
  if (context_.connections.load() >= context_.config.maxConnections) {
    return Refuse(worker, std::move(socket), ProxyFull());
  }
  if (&worker == workers_[0].get()) return StartSession(std::move(socket), context_, *pool_, std::move(slot));
  auto start = [this, s = std::make_shared<tcp::socket>(std::move(socket)),
                held = std::make_shared<LanSlot>(std::move(slot))]() mutable {
    StartSession(std::move(*s), context_, *pool_, std::move(*held));
  };
  asio::post(worker.io, std::move(start));
}

void Server::LoadTables() {
  const ProxyConfig& cfg = context_.config;
  RoutingState& routing = context_.routing;
  std::string error;
  if (!cfg.domesticDomainsFile.empty()) {
    std::shared_ptr<const DomainTable> t;
    if (LoadDomainTable(cfg.domesticDomainsFile, t, error))
      routing.SetDomestic(std::move(t));
    else
      context_.Note("routing: " + error + "; no domestic domain table");
  }
  if (!cfg.cnRangesFile.empty()) {
    std::shared_ptr<const CnTable> t;
    if (LoadCnTable(cfg.cnRangesFile, t, error))
      routing.SetCn(std::move(t));
    else
      context_.Note("routing: " + error + "; no CN address table");
  }
  context_.Note("routing: " + Describe(*routing.Domestic()) + "; " + Describe(*routing.Cn()));
}

void Server::Run() {
  Accept(acceptor_);
  std::thread([this] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      context_.routing.CheckRules();
    }
  }).detach();
  std::vector<std::thread> threads;
  auto runOne = [this](asio::io_context& io) {
    auto guard = asio::make_work_guard(io);
    for (;;) {
      try {
        io.run();
        return;
      } catch (const std::exception& e) {
        // A handler ran out of memory or the like: that connection is lost, the rest go on.
        context_.Log(std::string("error in a connection: ") + e.what());
      }
    }
  };
  for (size_t i = 1; i < workers_.size(); ++i) threads.emplace_back(runOne, std::ref(workers_[i]->io));
  runOne(workers_[0]->io);
  for (auto& t : threads) t.join();
}

}  // namespace polipo
