// SOCKS5 replies read the way the proxy reads them: ask, read what is asked
// for, ask again. The parser never asks for fewer bytes than it has, never
// for more than a reply can hold, and a reply is complete at the same length
// however it arrived.
#include <cstdint>

#include "check.h"
#include "socks.h"

using namespace polipo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t have = 0, need = 0;
  uint8_t code = 0;
  for (int rounds = 0; rounds < 4; ++rounds) {
    SocksReply r = ParseSocksReply(data, have, need, code);
    if (r == SocksReply::Malformed) return 0;
    if (r == SocksReply::Complete) {
      FUZZ_CHECK(need == have && need <= 4 + 1 + 255 + 2);
      FUZZ_CHECK(code == data[1]);
      // The same bytes with more behind them are the same reply.
      size_t need2 = 0;
      uint8_t code2 = 0;
      FUZZ_CHECK(ParseSocksReply(data, size, need2, code2) == SocksReply::Complete && need2 == need);
      return 0;
    }
    FUZZ_CHECK(need > have && need <= 4 + 1 + 255 + 2);
    if (need > size) return 0;
    have = need;
  }
  FUZZ_CHECK(false);  // a reply is complete within three reads
  return 0;
}
