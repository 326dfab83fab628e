// The broker's two message forms. Text: the name's length as three decimal digits, the name,
// then the payload. Binary: the name's byte count as ten decimal digits, the name's bytes, then
// the payload bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "Classes.h"
#include "Objects.h"

// Splits a text message into name and payload; either comes out empty when the text is short.
// Raises EConvertError when the header is not made of decimal digits (a sign is not one).
void kezReadBrokerText(std::string_view aMessage, std::string& aID, std::string& aText);
// The name of a binary message and where its payload starts. A header that is not ten decimal
// digits reads as 0: no name, the payload is the whole message. Raises EReadError for a
// negative length or one past the message's end.
void kezReadBrokerBinaryHeader(std::span<const uint8_t> aMessage, std::string& aID,
                               size_t& aPayloadStart);

class TkezWSBrokerMessage : public TObject {
 public:
  std::string ConnectionId;
  std::string ID;
  std::string Text;
  uint64_t ThreadId = 0;

  void Read(std::string_view aMessage) { kezReadBrokerText(aMessage, ID, Text); }
  // Raises EArgumentOutOfRangeException for a name longer than 999 characters.
  std::string Write() const;
};

class TkezWSBrokerBinary : public TObject {
 public:
  std::string ConnectionId;
  std::string ID;
  uint64_t ThreadId = 0;

  // Takes the header off the stream, which then holds the payload at position 0; a stream
  // without a name is left as it was.
  void Read(TMemoryStream& aStream);
  // Puts the header in front of the stream's content; position 0 afterwards.
  void Write(TMemoryStream& aStream) const;
};
