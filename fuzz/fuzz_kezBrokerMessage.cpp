// Arbitrary broker messages through the two header readers. Nothing may crash; a text whose
// header reads is written back to the same frame when its name was whole, and a binary header
// that reads names bytes that lie inside the message.
//
// Input: byte 0 picks the reader (even: text, odd: binary), the rest is the message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "Exceptions.h"
#include "kezWebSocket_Protocol_Broker_Message.h"

namespace {

void CheckText(std::string_view aMessage) {
  TkezWSBrokerMessage message;
  try {
    message.Read(aMessage);
  } catch (const EConvertError&) {
    return;
  }
  const bool whole =
      aMessage.size() >= 3 && message.ID.size() == std::stoul(std::string(aMessage.substr(0, 3)));
  if (whole && message.Write() != aMessage) std::abort();
  if (message.ID.size() + message.Text.size() + std::min<size_t>(aMessage.size(), 3) !=
      aMessage.size()) {
    std::abort();
  }
}

void CheckBinary(std::span<const uint8_t> aMessage) {
  std::string id;
  size_t payloadStart = 0;
  try {
    kezReadBrokerBinaryHeader(aMessage, id, payloadStart);
  } catch (const EReadError&) {
    return;
  }
  if (payloadStart > aMessage.size()) std::abort();
  if (id.empty() != (payloadStart == 0)) std::abort();
  if (!id.empty() && payloadStart != 10 + id.size()) std::abort();
  TMemoryStream stream;
  stream.SetBytes(TBytes(aMessage.begin(), aMessage.end()));
  TkezWSBrokerBinary message;
  message.Read(stream);
  if (message.ID != id || stream.Size() != static_cast<int64_t>(aMessage.size() - payloadStart))
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> message(data + 1, size - 1);
  if ((data[0] & 1) == 0) {
    CheckText(std::string_view(reinterpret_cast<const char*>(message.data()), message.size()));
  } else {
    CheckBinary(message);
  }
  return 0;
}
