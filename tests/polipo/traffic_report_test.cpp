// The report of the direct traffic (polipo/traffic_report.h) on a real pipe: the
// records' bytes, one record for a burst of counts, nothing while idle, the
// counts wrapping at 2^32, the last counts at the end, answers written whole
// between the counts' records, and a reader that has gone.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "traffic_report.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <poll.h>
#include <unistd.h>
#include <csignal>
#endif

using namespace polipo;

namespace {

// A pipe of this process: the report writes one end, the test reads the other.
class Pipe {
 public:
  Pipe() {
#ifdef _WIN32
    HANDLE r = nullptr, w = nullptr;
    EXPECT_TRUE(CreatePipe(&r, &w, nullptr, 0));
    read_ = reinterpret_cast<uintptr_t>(r);
    write_ = reinterpret_cast<uintptr_t>(w);
#else
    std::signal(SIGPIPE, SIG_IGN);  // as polipo does: a gone reader is an error, not a signal
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    read_ = static_cast<uintptr_t>(fds[0]);
    write_ = static_cast<uintptr_t>(fds[1]);
#endif
  }
  ~Pipe() {
    CloseRead();
    Close(write_);
  }
  uintptr_t WriteEnd() const { return write_; }
  void CloseRead() { Close(read_); }

  // The bytes that arrive within `ms`, up to `want` of them.
  std::vector<unsigned char> Read(size_t want, int ms) {
    std::vector<unsigned char> got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (got.size() < want && std::chrono::steady_clock::now() < deadline) {
      unsigned char buffer[256];
      size_t room = std::min(sizeof buffer, want - got.size());
#ifdef _WIN32
      DWORD available = 0;
      if (!PeekNamedPipe(reinterpret_cast<HANDLE>(read_), nullptr, 0, nullptr, &available, nullptr)) break;
      if (available == 0) {
        Sleep(10);
        continue;
      }
      DWORD n = 0;
      if (!ReadFile(reinterpret_cast<HANDLE>(read_), buffer, static_cast<DWORD>(std::min<size_t>(room, available)), &n,
                    nullptr))
        break;
      got.insert(got.end(), buffer, buffer + n);
#else
      pollfd p{static_cast<int>(read_), POLLIN, 0};
      if (poll(&p, 1, 10) <= 0) continue;
      ssize_t n = ::read(static_cast<int>(read_), buffer, room);
      if (n <= 0) break;
      got.insert(got.end(), buffer, buffer + n);
#endif
    }
    return got;
  }

 private:
  static void Close(uintptr_t& end) {
    if (!end) return;
#ifdef _WIN32
    CloseHandle(reinterpret_cast<HANDLE>(end));
#else
    close(static_cast<int>(end));
#endif
    end = 0;
  }
  uintptr_t read_ = 0, write_ = 0;
};

struct Record {
  uint32_t magic, sequence, up, down;
};

uint32_t Word(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

std::vector<Record> Records(const std::vector<unsigned char>& bytes) {
  EXPECT_EQ(bytes.size() % kTrafficRecordBytes, 0u) << "the pipe holds whole records only";
  std::vector<Record> out;
  for (size_t at = 0; at + kTrafficRecordBytes <= bytes.size(); at += kTrafficRecordBytes) {
    const unsigned char* p = bytes.data() + at;
    out.push_back({Word(p), Word(p + 4), Word(p + 8), Word(p + 12)});
  }
  return out;
}

constexpr int kInterval = 200;  // ms; polipo's own is a second

TEST(TrafficReport, RecordBytesInTheClientsFormat) {
  unsigned char out[kTrafficRecordBytes];
  EncodeTrafficRecord(out, 0x01020304u, 0xa0b0c0d0u, 7);
  const unsigned char want[kTrafficRecordBytes] = {'P', 'T', 'C', '1', 4, 3, 2, 1, 0xd0, 0xc0, 0xb0, 0xa0, 7, 0, 0, 0};
  EXPECT_EQ(std::memcmp(out, want, sizeof want), 0);
}

TEST(TrafficReport, OneRecordForABurstThenNothingWhileIdle) {
  Pipe pipe;
  TrafficReport report(pipe.WriteEnd(), kInterval);
  EXPECT_TRUE(pipe.Read(1, 3 * kInterval).empty()) << "nothing before any byte";
  for (int i = 0; i < 1000; ++i) {
    report.Up(3);
    report.Down(70);
  }
  std::vector<Record> first = Records(pipe.Read(kTrafficRecordBytes, 10 * kInterval));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].magic, kTrafficMagic);
  EXPECT_EQ(first[0].sequence, 1u);
  EXPECT_EQ(first[0].up, 3000u);
  EXPECT_EQ(first[0].down, 70000u);
  EXPECT_TRUE(pipe.Read(1, 5 * kInterval).empty()) << "no record while nothing is counted";

  // The counts run from the start and wrap at 2^32.
  report.Down(0xffffffffu - 70000u + 1 + 5);
  std::vector<Record> second = Records(pipe.Read(kTrafficRecordBytes, 10 * kInterval));
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].sequence, 2u);
  EXPECT_EQ(second[0].up, 3000u);
  EXPECT_EQ(second[0].down, 5u);
  EXPECT_TRUE(pipe.Read(1, 3 * kInterval).empty());
}

TEST(TrafficReport, SteadyTrafficIsReportedOnceAnIntervalFromManyThreads) {
  Pipe pipe;
  uint64_t counted = 0;
  size_t records = 0;
  {
    TrafficReport report(pipe.WriteEnd(), kInterval);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    std::atomic<uint64_t> total{0};
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        while (!stop) {
          report.Down(1000);
          total += 1000;
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10 * kInterval));
    stop = true;
    for (auto& t : threads) t.join();
    counted = total;
    // The last counts go out as the report ends.
  }
  std::vector<Record> all = Records(pipe.Read(64 * kTrafficRecordBytes, 3 * kInterval));
  records = all.size();
  ASSERT_FALSE(all.empty());
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].sequence, i + 1);
  EXPECT_EQ(all.back().down, counted) << "every byte counted is in the last record";
  // Several thousand counts in ten intervals: about one record each, and one
  // at the end.
  printf("%llu bytes counted in %zu records\n", static_cast<unsigned long long>(counted), records);
  EXPECT_LE(records, 12u);
  EXPECT_GE(records, 5u);
}

// Answers from one thread while four others count: every record arrives
// whole, the counts' in sequence, the answers in the order written, one cut
// to its limit.
TEST(TrafficReport, AnswersShareThePipeWithTheCountsWhole) {
  Pipe pipe;
  std::vector<unsigned char> bytes;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      std::vector<unsigned char> got = pipe.Read(1 << 16, 20);
      bytes.insert(bytes.end(), got.begin(), got.end());
    }
    std::vector<unsigned char> rest = pipe.Read(1 << 20, 3 * kInterval);
    bytes.insert(bytes.end(), rest.begin(), rest.end());
  });
  const int answers = 200;
  {
    TrafficReport report(pipe.WriteEnd(), 5);
    std::atomic<bool> counting{true};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        while (counting) {
          report.Down(100);
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      });
    }
    for (int i = 0; i < answers; ++i) {
      EXPECT_TRUE(report.Reply("route " + std::to_string(i) + " direct bypass_cn www.baidu.com domestic baidu.com"));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(report.Reply(std::string(kMaxReplyBytes + 100, 'x')));
    counting = false;
    for (auto& t : threads) t.join();
  }
  stop = true;
  reader.join();
  size_t at = 0, counts = 0;
  uint32_t sequence = 0;
  std::vector<std::string> texts;
  while (at + 16 <= bytes.size()) {
    const unsigned char* p = bytes.data() + at;
    if (Word(p) == kTrafficMagic) {
      EXPECT_EQ(Word(p + 4), ++sequence);
      ++counts;
      at += 16;
    } else {
      ASSERT_EQ(Word(p), kReplyMagic) << "at byte " << at;
      uint32_t length = Word(p + 4);
      ASSERT_LE(length, kMaxReplyBytes);
      ASSERT_LE(at + 16 + length, bytes.size());
      texts.emplace_back(reinterpret_cast<const char*>(p + 16), length);
      at += 16 + length;
    }
  }
  EXPECT_EQ(at, bytes.size()) << "the stream ends with a whole record";
  ASSERT_EQ(texts.size(), static_cast<size_t>(answers) + 1);
  for (int i = 0; i < answers; ++i) EXPECT_EQ(texts[i].substr(0, texts[i].find(' ', 6)), "route " + std::to_string(i));
  EXPECT_EQ(texts.back(), std::string(kMaxReplyBytes, 'x'));
  printf("%d answers between %zu records of counts\n", answers + 1, counts);
  EXPECT_GT(counts, 0u);
}

TEST(TrafficReport, AReaderThatHasGoneStopsTheReport) {
  Pipe pipe;
  TrafficReport report(pipe.WriteEnd(), kInterval);
  pipe.CloseRead();
  report.Up(1);
  for (int i = 0; i < 50 && report.Working(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(kInterval));
  EXPECT_FALSE(report.Working());
  report.Up(1);  // counted into nothing, and no crash
}

}  // namespace
