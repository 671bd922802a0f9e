// Response heads: the head relayed to the client parses back to the framing
// the proxy reads the body by (or to "until close" when it de-chunks for an
// HTTP/1.0 client), with one framing field at most.
#include <string>

#include "check.h"
#include "http.h"

using namespace polipo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  bool head = data[0] & 1, oldClient = data[0] & 2;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  ResponseHead resp;
  std::string error;
  if (!ParseResponseHead(in, resp, error)) return 0;
  FUZZ_CHECK(resp.status >= 100 && resp.status <= 999);
  Framing used;
  if (!ResponseFraming(head ? "HEAD" : "GET", resp, used, error)) return 0;
  bool dechunk = used.kind == BodyKind::Chunked && oldClient;
  std::string relayed = BuildClientResponse(resp, used, oldClient ? 0 : 1, !dechunk, dechunk);
  FUZZ_CHECK(FindHeadEnd(relayed) == relayed.size());
  // The proxy adds a few fields of its own; a head at the field limit then
  // goes past it (and a next hop may refuse it, which is no framing matter).
  if (resp.fields.size() + 3 > kMaxHeaderFields) return 0;
  ResponseHead back;
  FUZZ_CHECK(ParseResponseHead(relayed, back, error));
  FUZZ_CHECK(back.status == resp.status);
  Framing seen;
  FUZZ_CHECK(ResponseFraming(head ? "HEAD" : "GET", back, seen, error));
  if (dechunk) {
    FUZZ_CHECK(seen.kind == BodyKind::UntilClose);
  } else {
    FUZZ_CHECK(seen.kind == used.kind && seen.length == used.length);
  }
  int lengths = 0, codings = 0;
  for (const auto& f : back.fields) {
    lengths += f.name == "Content-Length";
    codings += f.name == "Transfer-Encoding";
  }
  FUZZ_CHECK(lengths + codings <= 1);
  return 0;
}
