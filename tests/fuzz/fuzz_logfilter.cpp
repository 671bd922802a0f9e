// plinkex's log filter: whatever text comes from outside, cut into lines and
// pieces anywhere (a 0xff byte in the input stands for a partial flush), with
// or without a password to hide, the stream the client reads never holds one
// of the four key words, and never the password. Lines that begin with the
// process's private tag are exempt by design; outside text cannot know the
// tag, so an input that holds it is skipped.
#include <cstring>
#include <string>

#include "check.h"
#include "logfilter.h"

namespace {

const char kTag[] = "\x02tag-7f3a\x02";

void Collect(void* ctx, const char* data, size_t len) { static_cast<std::string*>(ctx)->append(data, len); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // First byte: the password's length (none below 3), taken from the input's end.
  size_t secretLen = data[0] % 12;
  std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string secret;
  if (secretLen >= 3 && secretLen <= in.size()) {
    secret = in.substr(in.size() - secretLen);
    in.resize(in.size() - secretLen);
    if (secret.find('\n') != std::string::npos || secret.find('\0') != std::string::npos ||
        secret.find('\xff') != std::string::npos) {
      secret.clear();
    }
  }
  if (in.find(kTag) != std::string::npos) return 0;

  std::string out;
  plx_stream s;
  plx_stream_init(&s, kTag, secret.empty() ? nullptr : secret.c_str(), Collect, &out);
  size_t from = 0;
  for (size_t i = 0; i <= in.size(); ++i) {
    if (i == in.size() || in[i] == '\xff') {
      plx_stream_feed(&s, in.data() + from, i - from);
      if (i < in.size()) plx_stream_flush(&s, 0);
      from = i + 1;
    }
  }
  plx_stream_flush(&s, 1);

  FUZZ_CHECK(out.find(PLX_HOST_KEY_CHANGED) == std::string::npos);
  for (const char* word : plx_key_words) {
    if (out.find(word) != std::string::npos) {
      std::fprintf(stderr, "key word \"%s\" escaped in: %s\n", word, out.c_str());
      std::abort();
    }
  }
  // The password can only show through if it came from the input: check it
  // when it holds a byte that no rewording and no mask writes. That holds
  // across the cuts too: a partial flush and the 4096-byte cut of a long line.
  std::string written = "*?\r\n";
  for (size_t i = 0; i < plx_rewording_count; ++i) written += plx_rewordings[i].replace;
  if (!secret.empty() && secret.find_first_not_of(written) != std::string::npos) {
    FUZZ_CHECK(out.find(secret) == std::string::npos);
  }
  return 0;
}
