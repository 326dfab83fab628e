// Arbitrary balancer messages through every reader. Nothing may crash; a message that reads is
// written again and reads back to the same fields, and a failed read leaves nothing behind.
//
// Input: byte 0 picks the reader (mod 5: text, binary, client, binding, server data), the rest
// is the message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kezWebSocket_LoadBalancer_Message.h"

namespace {

void CheckText(std::string_view aMessage) {
  TkezWSLoadBalancerMessage message;
  try {
    message.Read(aMessage);
  } catch (const TkezWSException&) {
    if (!message.Guid.empty() || !message.Channel.empty() || !message.Text.empty()) std::abort();
    return;
  }
  if (message.Text.size() > aMessage.size()) std::abort();
  std::string again;
  try {
    again = message.Write();
  } catch (const TkezWSException&) {
    return;  // escaping made the header too long to send
  }
  TkezWSLoadBalancerMessage reread;
  reread.Read(again);
  if (reread.Guid != message.Guid || reread.Channel != message.Channel ||
      reread.Protocol != message.Protocol || reread.Include != message.Include ||
      reread.Exclude != message.Exclude || reread.Text != message.Text) {
    std::abort();
  }
}

void CheckBinary(std::string_view aMessage) {
  TMemoryStream stream;
  stream.WriteBuffer(aMessage);
  TkezWSLoadBalancerBinary message;
  try {
    message.Read(stream);
  } catch (const TkezWSException&) {
    return;
  }
  if (stream.Size() > static_cast<int64_t>(aMessage.size()) - 10) std::abort();
  const TBytes payload = stream.Bytes();
  try {
    message.Write(stream);
  } catch (const TkezWSException&) {
    return;
  }
  TkezWSLoadBalancerBinary reread;
  reread.Read(stream);
  if (reread.Guid != message.Guid || reread.Channel != message.Channel ||
      reread.Protocol != message.Protocol || stream.Bytes() != payload) {
    std::abort();
  }
}

template <class Announcement>
void CheckAnnouncement(std::string_view aMessage) {
  Announcement message;
  try {
    message.Read(aMessage);
  } catch (const TkezWSException&) {
    return;
  }
  Announcement reread;
  reread.Read(message.Write());
  if (reread.Write() != message.Write()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view message(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      CheckText(message);
      break;
    case 1:
      CheckBinary(message);
      break;
    case 2:
      CheckAnnouncement<TkezWSLoadBalancerClientConnection>(message);
      break;
    case 3:
      CheckAnnouncement<TkezWSLoadBalancerServerBinding>(message);
      break;
    default:
      CheckAnnouncement<TkezWSLoadBalancerServerData>(message);
      break;
  }
  return 0;
}
