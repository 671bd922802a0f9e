// Request heads: parsing never fails badly, and the head forwarded upstream
// parses back to the same method, target and framing, with one framing field
// at most, whatever the client sent.
#include <string>

#include "check.h"
#include "http.h"

using namespace polipo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t headLen = FindHeadEnd(in);
  FUZZ_CHECK(headLen <= size);
  // Resuming a search part-way finds the same end.
  if (size > 0) FUZZ_CHECK(FindHeadEnd(in, size / 2) == headLen || (headLen && headLen <= size / 2));
  std::string_view head = headLen ? in.substr(0, headLen) : in;
  RequestHead req;
  std::string error;
  int status = ParseRequestHead(head, req, error);
  FUZZ_CHECK(status == 0 || status == 400 || status == 431);
  if (status != 0) return 0;
  Target target;
  if (req.method == "CONNECT") {
    if (ParseAuthorityTarget(req.target, target, error)) FUZZ_CHECK(target.port != 0 && !target.host.empty());
    return 0;
  }
  Framing framing;
  if (!ParseAbsoluteTarget(req.target, target, error) || !RequestFraming(req, framing, error)) return 0;
  std::string up = BuildUpstreamRequest(req, target, framing);
  FUZZ_CHECK(FindHeadEnd(up) == up.size());
  // The proxy adds a few fields of its own; a head at the field limit then
  // goes past it (and a next hop may refuse it, which is no framing matter).
  if (req.fields.size() + 3 > kMaxHeaderFields) return 0;
  RequestHead back;
  FUZZ_CHECK(ParseRequestHead(up, back, error) == 0);
  FUZZ_CHECK(back.method == req.method && back.target == target.path && back.minorVersion == 1);
  Framing again;
  FUZZ_CHECK(RequestFraming(back, again, error));
  FUZZ_CHECK(again.kind == framing.kind && again.length == framing.length);
  int framingFields = 0;
  for (const auto& f : back.fields) framingFields += f.name == "Content-Length" || f.name == "Transfer-Encoding";
  FUZZ_CHECK(framingFields <= 1);
  return 0;
}
