// Arbitrary bytes as the compressed messages of one connection, inflated under the message size
// limit: nothing may crash, hang, leak or grow past the limit. The first byte picks what was
// negotiated; the rest is split at "\xde\xad" into messages. Whatever inflates is sent back
// through the connection's compressor and must reach a client peer unchanged.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Classes.h"
#include "kezWebSocket_Extensions.h"

namespace {

constexpr int64_t kLimit = int64_t{1} << 20;

std::string AnswerOf(const TkezWSExtensions& set) {
  TStringList header;
  set.WriteHeader(header);
  return header.Count() == 1 ? header[0].substr(26) : std::string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  std::string offer;
  if (flags & 0x80) {
    offer = "x-webkit-deflate-frame";
  } else {
    offer = "permessage-deflate; client_max_window_bits=" + std::to_string(8 + (flags & 7));
    if (flags & 0x08) offer += "; client_no_context_takeover";
    if (flags & 0x10) offer += "; server_no_context_takeover";
    if (flags & 0x20) offer += "; server_max_window_bits=" + std::to_string(8 + (flags >> 6));
  }

  TkezWSExtensions server;
  server.SetMode(appServer);
  server.SetMaxMessageSize(kLimit);
  server.PerMessage_Deflate().SetEnabled(true);
  server.DeflateFrame().SetEnabled(true);
  server.DecodeExtensions(offer);

  TkezWSExtensions client;
  client.SetMode(appClient);
  client.SetMaxMessageSize(0);
  client.PerMessage_Deflate().SetEnabled(true);
  client.DeflateFrame().SetEnabled(true);
  client.DecodeExtensions(AnswerOf(server));
  if (!server.Compression() || !client.Compression()) abort();

  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  for (;;) {
    const size_t end = rest.find("\xde\xad");
    const std::string_view payload = rest.substr(0, end);
    TBytes message(payload.begin(), payload.end());
    server.DecodeHeader(0xC1);
    try {
      server.ReadMessage(message);
    } catch (const EZLibError&) {
      message.clear();
    } catch (const EkezWSMessageTooBig&) {
      message.clear();
    }
    if (static_cast<int64_t>(message.size()) > kLimit) abort();

    TBytes echo = message;
    server.WriteMessage(echo);
    client.DecodeHeader(0xC1);
    client.ReadMessage(echo);
    if (echo != message) abort();

    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 2);
  }
  return 0;
}
