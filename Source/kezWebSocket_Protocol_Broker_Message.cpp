/*
 * Splits and builds the broker's framed messages. Text frames start with a three-digit decimal
 * name length and binary frames with a ten-digit one; the name follows, then the payload. Reading
 * is done by two free functions that the message classes wrap. Writing hands off to the wrap
 * helpers declared with the server base, so both directions use one header layout.
 */
#include "kezWebSocket_Protocol_Broker_Message.h"

#include <algorithm>

#include "Exceptions.h"
#include "kezWebSocket_Protocol_Base_Server.h"

namespace {

constexpr size_t kTextHeader = 3;
constexpr size_t kBinaryHeader = 10;

bool AllDigits(std::string_view aText) {
  return !aText.empty() &&
         std::all_of(aText.begin(), aText.end(), [](char c) { return c >= '0' && c <= '9'; });
}

uint64_t DecimalValue(std::string_view aDigits) {
  uint64_t value = 0;
  for (char c : aDigits) value = value * 10 + static_cast<uint64_t>(c - '0');
  return value;
}

}  // namespace

void kezReadBrokerText(std::string_view aMessage, std::string& aID, std::string& aText) {
  // substr clamps at the end of the message, so a message of one or two characters gives a shorter
  // header. If those characters are digits it still parses, with an empty name and payload.
  const std::string_view header = aMessage.substr(0, kTextHeader);
  if (!AllDigits(header))
    throw EConvertError("'" + std::string(header) + "' is not a valid integer value");
  const size_t length = static_cast<size_t>(DecimalValue(header));
  const std::string_view rest = aMessage.substr(header.size());
  aID = std::string(rest.substr(0, length));
  // For "003abcHello" the length is 3, ID is "abc" and Text is "Hello". For "010ab" the ID is "ab"
  // and Text is empty, because min clamps the start of the payload to the rest's size.
  aText = std::string(rest.substr(std::min(length, rest.size())));
}

void kezReadBrokerBinaryHeader(std::span<const uint8_t> aMessage, std::string& aID,
                               size_t& aPayloadStart) {
  aID.clear();
  aPayloadStart = 0;
  const std::string_view header(reinterpret_cast<const char*>(aMessage.data()),
                                std::min(aMessage.size(), kBinaryHeader));
  // A minus sign followed by digits is a negative length and raises an error. Any other non-digit
  // header is read as having no name.
  if (!header.empty() && header[0] == '-' && AllDigits(header.substr(1)))
    throw EReadError("Stream read error");
  if (header.size() < kBinaryHeader || !AllDigits(header)) return;
  const uint64_t length = DecimalValue(header);
  if (length == 0) return;
  // header.size() is 10 here, so the subtraction cannot wrap. For "0000000004chat..." the ID is
  // "chat" and the payload starts at 14; a length larger than the bytes that follow raises.
  if (length > aMessage.size() - kBinaryHeader) throw EReadError("Stream read error");
  aID.assign(header.data() + kBinaryHeader, static_cast<size_t>(length));
  aPayloadStart = kBinaryHeader + static_cast<size_t>(length);
}

std::string TkezWSBrokerMessage::Write() const {
  return kezBrokerWrapText(ID, Text);
}

void TkezWSBrokerBinary::Read(TMemoryStream& aStream) {
  size_t payloadStart = 0;
  kezReadBrokerBinaryHeader(aStream.Bytes(), ID, payloadStart);
  // Only a named message loses its header. Otherwise the bytes stay as they were and only the
  // position is reset.
  if (payloadStart > 0) {
    const TBytes& bytes = aStream.Bytes();
    aStream.SetBytes(
        TBytes(bytes.begin() + static_cast<std::ptrdiff_t>(payloadStart), bytes.end()));
  }
  aStream.SetPosition(0);
}

void TkezWSBrokerBinary::Write(TMemoryStream& aStream) const {
  kezBrokerWrapStream(ID, aStream);
}
