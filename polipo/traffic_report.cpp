// The report of the direct traffic; see traffic_report.h.
#include "traffic_report.h"

#include <algorithm>
#include <chrono>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#include <cerrno>
#endif

namespace polipo {
namespace {

void Put32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

}  // namespace

void EncodeTrafficRecord(unsigned char (&out)[kTrafficRecordBytes], uint32_t sequence, uint32_t up, uint32_t down) {
  Put32(out, kTrafficMagic);
  Put32(out + 4, sequence);
  Put32(out + 8, up);
  Put32(out + 12, down);
}

TrafficReport::TrafficReport(uintptr_t pipe, int intervalMs) : pipe_(pipe), intervalMs_(intervalMs) {
  thread_ = std::thread([this] { Run(); });
}

TrafficReport::~TrafficReport() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void TrafficReport::Count(std::atomic<uint32_t>& count, size_t bytes) {
  if (bytes == 0 || failed_.load(std::memory_order_relaxed)) return;
  // Wraps at 2^32, as the reader expects.
  count.fetch_add(static_cast<uint32_t>(bytes), std::memory_order_relaxed);
  if (pending_.exchange(true)) return;  // a record is already on its way
  // Taking the lock once orders this with the writer's look at pending_.
  { std::lock_guard<std::mutex> lock(mutex_); }
  wake_.notify_one();
}

void TrafficReport::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  uint32_t lastUp = 0, lastDown = 0;
  for (;;) {
    // Asleep until a byte is counted: an idle proxy writes nothing.
    wake_.wait(lock, [this] { return stopping_ || pending_.load(); });
    if (stopping_) break;
    wake_.wait_for(lock, std::chrono::milliseconds(intervalMs_), [this] { return stopping_; });
    // Bytes counted from here on ask for the next record.
    pending_.store(false);
    uint32_t up = up_.load(), down = down_.load();
    if (up == lastUp && down == lastDown) continue;
    // Never holding the lock while the pipe may block: a counting thread
    // may be about to take it.
    lock.unlock();
    bool written = Write(up, down);
    lock.lock();
    if (!written) return;
    lastUp = up;
    lastDown = down;
  }
  uint32_t up = up_.load(), down = down_.load();
  if (up != lastUp || down != lastDown) {
    lock.unlock();
    Write(up, down);
  }
}

bool TrafficReport::Write(uint32_t up, uint32_t down) {
  unsigned char record[kTrafficRecordBytes];
  EncodeTrafficRecord(record, ++sequence_, up, down);
  return WriteRecord(record, sizeof record);
}

bool TrafficReport::Reply(const std::string& text) {
  size_t length = std::min(text.size(), kMaxReplyBytes);
  std::string record(kTrafficRecordBytes, '\0');
  unsigned char* head = reinterpret_cast<unsigned char*>(&record[0]);
  Put32(head, kReplyMagic);
  Put32(head + 4, static_cast<uint32_t>(length));
  record.append(text, 0, length);
  return WriteRecord(reinterpret_cast<const unsigned char*>(record.data()), record.size());
}

bool TrafficReport::WriteRecord(const unsigned char* bytes, size_t length) {
  std::lock_guard<std::mutex> lock(writeMutex_);
  if (failed_.load()) return false;
  bool ok = true;
  while (ok && length > 0) {
#ifdef _WIN32
    DWORD written = 0;
    ok =
        WriteFile(reinterpret_cast<HANDLE>(pipe_), bytes, static_cast<DWORD>(length), &written, nullptr) && written > 0;
    size_t n = written;
#else
    ssize_t n;
    do {
      n = ::write(static_cast<int>(pipe_), bytes, length);
    } while (n < 0 && errno == EINTR);
    ok = n > 0;
#endif
    if (ok) {
      bytes += n;
      length -= static_cast<size_t>(n);
    }
  }
  if (!ok) failed_.store(true);  // the reader has gone: nothing more is written
  return ok;
}

}  // namespace polipo
