// The byte counts of the proxy's direct traffic (requests the router sends
// straight to their origin, not through the SSH tunnel), reported to the
// program that started the proxy. The tunnel's own traffic is counted by the
// SSH client; these bytes never pass through it, so without this report the
// starting program would not see them at all.
//
// The report goes through a pipe whose write end the starting program lets
// the proxy inherit and names with "-t HANDLE" (a file descriptor on Linux),
// never through the log. One record is 16 bytes, four little-endian 32-bit
// words, in the SSH client's format:
//   magic    kTrafficMagic ("PTC1")
//   sequence 1 for the first record, one more for each next (wraps)
//   up       bytes written to direct upstream connections (wraps)
//   down     bytes read from direct upstream connections (wraps)
// The counts run from the proxy's start and wrap at 2^32; the reader takes
// the difference to its previous record modulo 2^32. A record goes out a
// second after the first byte counted since the last one, so at most once a
// second, only when a count changed, and nothing at all while idle: the
// writing thread sleeps until a byte is counted.
//
// The same pipe carries the proxy's answers to lines of its channel (a
// table loaded or refused, why a host takes its route: control.h), each as
// one text record: a 16-byte head of four little-endian words
//   magic    kReplyMagic ("PRP1")
//   length   bytes of text that follow (at most kMaxReplyBytes)
//   0, 0
// then that many bytes of UTF-8, one line without its line end. Records are
// written whole, one at a time, so the two kinds never interleave.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace polipo {

constexpr uint32_t kTrafficMagic = 0x31435450u;  // "PTC1"
constexpr size_t kTrafficRecordBytes = 16;
constexpr uint32_t kReplyMagic = 0x31505250u;  // "PRP1"
constexpr size_t kMaxReplyBytes = 4096;

// Encodes one record.
void EncodeTrafficRecord(unsigned char (&out)[kTrafficRecordBytes], uint32_t sequence, uint32_t up, uint32_t down);

class TrafficReport {
 public:
  // Writes to `pipe` (a HANDLE on Windows, a descriptor elsewhere) from a
  // thread of its own; `intervalMs` is the wait between the first byte and
  // its record (a second; tests may shorten it).
  explicit TrafficReport(uintptr_t pipe, int intervalMs = 1000);
  // Writes what is still unreported and stops the thread; the pipe stays
  // open (it is the starting program's).
  ~TrafficReport();
  TrafficReport(const TrafficReport&) = delete;
  TrafficReport& operator=(const TrafficReport&) = delete;

  // Any thread; cheap (two atomic operations unless a report is to be woken).
  void Up(size_t bytes) { Count(up_, bytes); }
  void Down(size_t bytes) { Count(down_, bytes); }

  // Writes one answer (cut to kMaxReplyBytes) from the calling thread;
  // false when the pipe is gone.
  bool Reply(const std::string& text);

  // False once a write failed (the reader has gone): nothing more is written.
  bool Working() const { return !failed_.load(); }

 private:
  void Count(std::atomic<uint32_t>& count, size_t bytes);
  void Run();
  bool Write(uint32_t up, uint32_t down);
  bool WriteRecord(const unsigned char* bytes, size_t length);

  uintptr_t pipe_;
  int intervalMs_;
  std::atomic<uint32_t> up_{0}, down_{0};
  std::atomic<bool> pending_{false};
  std::atomic<bool> failed_{false};
  std::mutex mutex_;
  std::mutex writeMutex_;  // one record on the pipe at a time
  std::condition_variable wake_;
  bool stopping_ = false;
  uint32_t sequence_ = 0;
  std::thread thread_;
};

}  // namespace polipo
