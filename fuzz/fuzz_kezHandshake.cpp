// Parses arbitrary header lines as a WebSocket upgrade request and, when they parse, builds the
// response the server would write: only TkezWSException may come out.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "Classes.h"
#include "kezWebSocket_Server_Base.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider provider(data, size);
  const std::string registered = provider.ConsumeRandomLengthString(32);
  const std::string allowed = provider.ConsumeRandomLengthString(32);
  const std::string afterHeaders = provider.ConsumeRandomLengthString(16);
  TStringList headers;
  headers.SetText(provider.ConsumeRemainingBytesAsString());
  try {
    TkezWSHandShakeServer handshake(
        headers, {reinterpret_cast<const uint8_t*>(afterHeaders.data()), afterHeaders.size()});
    std::string protocol = kezWSChooseProtocol(registered, handshake.Protocols());
    kezWSCheckOrigin(handshake.Origin(), allowed);
    TStringList lines;
    if (handshake.Specification() == spRFC6455) {
      kezWSRFC6455ResponseLines(handshake, protocol, nullptr, lines);
    } else {
      kezWSHixie76ResponseLines(handshake, protocol, lines);
      kezWSHixie76Challenge(handshake.Key1(), handshake.Key2(), handshake.Key3());
    }
    kezWSResponseBytes(lines, {});
  } catch (const TkezWSException&) {
  }
  return 0;
}
