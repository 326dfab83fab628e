// Plays arbitrary proxy replies to each proxy handshake. The handshake must either finish having
// consumed only what it asked for, or raise its own error: never read past its answer, never
// raise anything else.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <string>

#include "IdTransparentProxy.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

std::unique_ptr<TIdProxyHandshake> MakeHandshake(uint8_t kind, const std::string& host) {
  static const uint8_t ip[4] = {127, 0, 0, 1};
  switch (kind % 5) {
    case 0:
      return std::make_unique<TIdHttpConnectHandshake>(host, 443, "user", "secret");
    case 1:
      return std::make_unique<TIdSocks4Handshake>(ip, host, 80, "id");
    case 2:
      return std::make_unique<TIdSocks4Handshake>(nullptr, host, 80, "");
    case 3:
      return std::make_unique<TIdSocks5Handshake>(host, 80, "user", "secret", true);
    default:
      return std::make_unique<TIdSocks5Handshake>(host, 80, "", "", false);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider provider(data, size);
  const uint8_t kind = provider.ConsumeIntegral<uint8_t>();
  const std::string host = provider.ConsumeRandomLengthString(300);
  const std::string replies = provider.ConsumeRemainingBytesAsString();
  try {
    auto handshake = MakeHandshake(kind, host);
    size_t at = 0;
    for (;;) {
      handshake->TakeOutput();
      if (handshake->Done()) break;
      const size_t wanted = handshake->Wanted();
      Check(wanted <= 65536);
      if (at + wanted > replies.size()) handshake->RaiseClosed();
      handshake->Feed(std::string_view(replies).substr(at, wanted));
      at += wanted;
    }
    Check(at <= replies.size());
  } catch (const EIdHttpProxyError&) {
  } catch (const EIdSocksError&) {
  }
  return 0;
}
