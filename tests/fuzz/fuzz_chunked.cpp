// The chunked scanner: the same input cut into reads anywhere gives the same
// outcome, payload, length and trailers as in one read; and a body the proxy
// re-emits from what it found scans back to the same payload and trailers.
#include <string>
#include <vector>

#include "check.h"
#include "http.h"

using namespace polipo;

namespace {

struct Outcome {
  bool done = false, failed = false;
  size_t used = 0;
  std::string payload, trailers;
};

// Reads as the proxy makes them: what the scanner took is consumed, the rest
// stays in front of the next read.
Outcome Scan(const std::string& in, const std::vector<size_t>& cuts) {
  ChunkedScanner s;
  Outcome o;
  std::string pending;
  size_t at = 0;
  for (size_t cut : cuts) {
    pending += in.substr(at, cut - at);
    at = cut;
    std::vector<std::pair<size_t, size_t>> ranges;
    size_t take = s.Feed(pending.data(), pending.size(), &ranges);
    FUZZ_CHECK(take <= pending.size());
    for (auto& r : ranges) {
      FUZZ_CHECK(r.first + r.second <= take);
      o.payload += pending.substr(r.first, r.second);
    }
    pending.erase(0, take);
    o.used += take;
    if (s.Done() || s.Failed()) break;
    FUZZ_CHECK(pending.empty());
  }
  o.done = s.Done();
  o.failed = s.Failed();
  if (o.done) o.trailers = s.Trailers();
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t step = data[0] % 7 + 1;  // read sizes
  std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
  Outcome whole = Scan(in, {in.size()});
  std::vector<size_t> cuts;
  for (size_t c = step; c < in.size(); c += step) cuts.push_back(c);
  cuts.push_back(in.size());
  Outcome pieces = Scan(in, cuts);
  FUZZ_CHECK(whole.done == pieces.done);
  if (!whole.failed && !pieces.failed) {
    FUZZ_CHECK(whole.payload == pieces.payload);
    FUZZ_CHECK(whole.used == pieces.used);
  }
  if (!whole.done) return 0;
  FUZZ_CHECK(whole.trailers == pieces.trailers);
  // What the proxy sends on: its own chunks, then the last chunk and trailers.
  char line[18];
  std::string out = std::string(line, ChunkSizeLine(whole.payload.size(), line));
  out += whole.payload + "\r\n";
  if (whole.payload.empty()) out.clear();
  out += "0\r\n" + whole.trailers + "\r\n";
  Outcome again = Scan(out, {out.size()});
  FUZZ_CHECK(again.done && again.used == out.size());
  FUZZ_CHECK(again.payload == whole.payload && again.trailers == whole.trailers);
  return 0;
}
