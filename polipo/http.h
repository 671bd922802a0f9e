// HTTP/1.1 message heads as a forward proxy needs them: parsing of request and
// response heads, the target forms (absolute and authority), body framing, the
// rewriting of heads for the next hop (hop-by-hop fields removed, Via added,
// exactly one framing field, the one the proxy itself reads by), and a scanner
// that finds the end of a chunked body while it streams through.
// Pure functions over byte strings; no I/O here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace polipo {

constexpr size_t kMaxHeadBytes = 64 * 1024;  // a request or response head
constexpr size_t kMaxHeaderFields = 200;

struct HeaderField {
  std::string name;
  std::string value;
};

struct RequestHead {
  std::string method;
  std::string target;
  int minorVersion = 1;  // HTTP/1.x
  std::vector<HeaderField> fields;
};

struct ResponseHead {
  int minorVersion = 1;
  int status = 0;
  std::string reason;
  std::vector<HeaderField> fields;
};

// Where an absolute-form or authority-form target points.
struct Target {
  std::string host;  // a name, an IPv4 literal, or an IPv6 literal without brackets
  uint16_t port = 80;
  std::string path;  // origin-form: "/" at least
};

// How a body ends. Length with 0 is an explicit "Content-Length: 0".
enum class BodyKind { None, Length, Chunked, UntilClose };

struct Framing {
  BodyKind kind = BodyKind::None;
  uint64_t length = 0;
};

// Length of the head (through the empty line) at the start of data, or 0 when
// no complete head is there yet. `from` is how many bytes an earlier call has
// already searched without finding the end, so that a head arriving in many
// reads is scanned once, not again from its start after every read.
size_t FindHeadEnd(std::string_view data, size_t from = 0);

// Parse a complete head. The request parser returns 0, or the status to answer
// with (400 malformed, 431 too many fields) and a short reason.
int ParseRequestHead(std::string_view head, RequestHead& out, std::string& error);
bool ParseResponseHead(std::string_view head, ResponseHead& out, std::string& error);

// "http://host[:port][/path]" (scheme and host case-insensitive).
bool ParseAbsoluteTarget(std::string_view target, Target& out, std::string& error);
// "host:port" of CONNECT; the port is required.
bool ParseAuthorityTarget(std::string_view target, Target& out, std::string& error);

// The value of the first field of that name (case-insensitive), or nullptr.
const std::string* FindField(const std::vector<HeaderField>& fields, std::string_view name);
// Whether a comma-separated field (all its lines) holds the token.
bool FieldHasToken(const std::vector<HeaderField>& fields, std::string_view name, std::string_view token);

bool RequestFraming(const RequestHead& req, Framing& out, std::string& error);
bool ResponseFraming(std::string_view requestMethod, const ResponseHead& resp, Framing& out, std::string& error);

// Whether the client wants its connection kept after this request.
bool ClientWantsKeepAlive(const RequestHead& req);
// Whether the server will keep its connection after this response.
bool ServerKeepsAlive(const ResponseHead& resp);
// Whether a request may be sent again after its connection failed before any
// answer: the safe methods, which have no effect on the server.
bool IsSafeMethod(std::string_view method);

// The head sent to the origin: origin-form target, HTTP/1.1, Host set to the
// target's authority, hop-by-hop fields removed, the framing the proxy sends
// the body with (`framing`, from RequestFraming) as the only framing field,
// Via appended.
std::string BuildUpstreamRequest(const RequestHead& req, const Target& target, const Framing& framing);

// The head sent to the client for a final response read with `framing` (from
// ResponseFraming). Its framing fields are rebuilt from that framing: one
// Content-Length value, or Transfer-Encoding alone; `dechunk` drops chunked
// (the caller then sends the bare payload and closes). `keepAlive` decides the
// Connection field. Interim (1xx) heads pass with framing None.
std::string BuildClientResponse(const ResponseHead& resp, const Framing& framing, int clientMinorVersion,
                                bool keepAlive, bool dechunk);

// An answer the proxy gives on its own; the connection closes after it.
std::string BuildErrorResponse(int status, std::string_view detail, bool headOnly);
const char* ReasonPhrase(int status);

// Follows a chunked body as bytes pass through, without copying the payload.
// The proxy never relays the sender's chunk framing as it came: it sends the
// payload ranges found here in chunks of its own (or bare, de-chunked), so a
// lenient detail of the input (a bare LF, an extension) cannot reach the next
// hop. Chunk extensions are dropped; trailer fields are kept, checked and
// rewritten with CRLF line ends.
class ChunkedScanner {
 public:
  // Consumes up to n bytes of the body and returns how many belong to it; the
  // rest (if Done()) belong to the next message. If `data` is given, it receives
  // (offset, length) pairs of the chunk payload within p.
  size_t Feed(const char* p, size_t n, std::vector<std::pair<size_t, size_t>>* data = nullptr);
  bool Done() const { return state_ == State::Done; }
  bool Failed() const { return state_ == State::Failed; }
  // Once Done(): the trailer fields, each "name: value\r\n" (may be empty).
  const std::string& Trailers() const { return trailers_; }

 private:
  enum class State { Size, Ext, SizeLf, Data, DataCr, DataLf, TrailerStart, Trailer, TrailerLf, FinalLf, Done, Failed };
  bool EndTrailerLine();
  State state_ = State::Size;
  uint64_t remaining_ = 0;
  int sizeDigits_ = 0;
  size_t lineBytes_ = 0;  // bytes of the current extension
  std::string line_;      // the trailer line being read
  std::string trailers_;  // trailer lines so far, rewritten
};

// The line that opens a chunk of n payload bytes ("1a2\r\n") in out; returns
// its length (at most 18).
size_t ChunkSizeLine(uint64_t n, char out[18]);

}  // namespace polipo
