// The SOCKS parents and the spread of new connections over them; see
// parents.h.
#include "parents.h"

#include <algorithm>

namespace polipo {

ParentHold& ParentHold::operator=(ParentHold&& other) noexcept {
  if (this != &other) {
    Release();
    parent_ = std::move(other.parent_);
  }
  return *this;
}

namespace {
std::atomic<uint64_t> holdsMade{0};
}

void ParentHold::Hold(std::shared_ptr<SocksParent> parent) {
  Release();
  if (parent) {
    parent->open.fetch_add(1);
    parent->lastHeld.store(holdsMade.fetch_add(1) + 1);
  }
  parent_ = std::move(parent);
}

void ParentHold::Release() {
  if (parent_) parent_->open.fetch_sub(1);
  parent_.reset();
}

bool SocksParents::SetList(const std::vector<asio::ip::tcp::endpoint>& list) {
  if (list.empty()) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::shared_ptr<SocksParent>> next;
  for (const auto& e : list) {
    auto same = std::find_if(parents_.begin(), parents_.end(), [&](const auto& p) { return p->endpoint == e; });
    auto dup = std::find_if(next.begin(), next.end(), [&](const auto& p) { return p->endpoint == e; });
    if (dup != next.end()) continue;  // one address twice is one parent
    next.push_back(same != parents_.end() ? *same : std::make_shared<SocksParent>(e));
  }
  parents_ = std::move(next);
  return true;
}

std::vector<asio::ip::tcp::endpoint> SocksParents::List() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<asio::ip::tcp::endpoint> out;
  for (const auto& p : parents_) out.push_back(p->endpoint);
  return out;
}

std::vector<std::shared_ptr<SocksParent>> SocksParents::Order(Clock::time_point now) const {
  std::vector<std::shared_ptr<SocksParent>> order;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    order = parents_;
  }
  const int64_t t = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // Read each parent's figures once: other threads change them meanwhile.
  struct Key {
    bool resting;
    int open;
    uint64_t lastHeld;
    size_t index;
  };
  std::vector<std::pair<Key, std::shared_ptr<SocksParent>>> keyed;
  for (size_t i = 0; i < order.size(); ++i) {
    int64_t until = order[i]->downUntil.load();
    keyed.push_back({Key{until != 0 && until > t, order[i]->open.load(), order[i]->lastHeld.load(), i}, order[i]});
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.first.resting != b.first.resting) return !a.first.resting;
    if (a.first.resting) return a.first.index < b.first.index;
    if (a.first.open != b.first.open) return a.first.open < b.first.open;
    if (a.first.lastHeld != b.first.lastHeld) return a.first.lastHeld > b.first.lastHeld;
    return a.first.index < b.first.index;
  });
  order.clear();
  for (auto& k : keyed) order.push_back(std::move(k.second));
  return order;
}

bool SocksParents::MarkDown(SocksParent& parent, Clock::time_point now) {
  auto until = now + kRest;
  parent.downUntil.store(std::chrono::duration_cast<std::chrono::nanoseconds>(until.time_since_epoch()).count() | 1);
  return !parent.down.exchange(true);
}

bool SocksParents::MarkUp(SocksParent& parent) {
  parent.downUntil.store(0);
  return parent.down.exchange(false);
}

}  // namespace polipo
