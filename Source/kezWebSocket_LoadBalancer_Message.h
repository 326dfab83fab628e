// The messages a server exchanges with its balancing server.
//
// Text (broadcast or write): the JSON header {"guid","channel","protocol","include","exclude"},
// its length as three decimal digits in front, the text after it. Binary: the ten-digit packing
// of an identifier and the payload. Announcements: one flat JSON object each, named by "method".
//
// Header values are written as JSON string content with every character from U+0080 up escaped,
// so a header is ASCII and its length in characters is its length in bytes. Readers take
// complete messages (never a socket) and raise TkezWSException "Malformed load balancer
// message: <reason>" for anything that does not frame or parse; the fields are then cleared.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Classes.h"
#include "Objects.h"
#include "kezWebSocket_Classes.h"

// A text message's header is at most this many characters (three digits).
inline constexpr size_t kezLBMaxHeaderLength = 999;

// The text that announces that the server has told the balancer everything about itself.
inline constexpr std::string_view kezLBServerReady = "kez@lb@server@ready";

// One member of a flat JSON object: its name and value; strings decoded, other scalars
// (numbers, true, false, null) as their source text.
struct TkezLBMember {
  std::string Name;
  std::string Value;
  bool IsString = false;
};

// Parses a flat JSON object (scalar members only, no duplicate names) that spans the whole
// text, whitespace around tokens allowed. Raises TkezWSException as the readers do.
std::vector<TkezLBMember> kezLBReadFlatObject(std::string_view aText);

// The byte count of the first aCharacters characters of UTF-8 text, counted as UTF-16 code
// units (a peer's reckoning of "characters"); npos when the text is shorter or the count ends
// inside a character.
size_t kezLBCharactersToBytes(std::string_view aText, size_t aCharacters);

// A text message to be broadcast (empty Guid) or written to the client Guid.
class TkezWSLoadBalancerMessage : public TObject {
 public:
  std::string Guid;
  std::string Channel;
  std::string Protocol;
  std::string Include;
  std::string Exclude;
  std::string Text;

  void Clear();
  // The header alone, as JSON. Raises TkezWSException "Load balancer header too long." when it
  // is over kezLBMaxHeaderLength characters.
  std::string WriteHeader() const;
  std::string Write() const;
  // A header member that is missing reads as empty; one that is not a string is malformed.
  void Read(std::string_view aMessage);
  // Fills the members from a header's JSON alone.
  void ReadHeader(std::string_view aHeader);
};

// A binary message to be broadcast (empty Guid) or written to the client Guid. Size and
// Streaming do not travel. A broadcast with a channel, protocol, include or exclude filter
// packs its text header (without the length digits) where a write packs the identifier, so the
// filter reaches the other servers; a plain broadcast packs nothing, a write only the Guid.
class TkezWSLoadBalancerBinary : public TObject {
 public:
  std::string Guid;
  std::string Channel;
  std::string Protocol;
  std::string Include;
  std::string Exclude;
  int32_t Size = 0;
  TwsStreaming Streaming = stmNone;

  void Clear();
  bool HasFilter() const noexcept;
  // Packs in place; position 0 afterwards.
  void Write(TStream& aStream) const;
  // Packs a copy of the whole of aPayload into aPacked; aPayload keeps its bytes and position.
  void WriteCopy(TStream& aPayload, TMemoryStream& aPacked) const;
  // Unpacks in place: the stream keeps the payload at position 0.
  void Read(TStream& aStream);
};

// One client of this server, connected (Active) or gone.
class TkezWSLoadBalancerClientConnection : public TObject {
 public:
  bool Active = false;
  std::string Guid;
  std::string IP;
  std::string Channel;
  std::string Protocol;

  void Clear();
  std::string Write() const;
  void Read(std::string_view aMessage);
};

// One endpoint of this server.
class TkezWSLoadBalancerServerBinding : public TObject {
 public:
  std::string Host;
  int32_t Port = 0;
  bool SSL = false;

  void Clear();
  std::string Write() const;
  void Read(std::string_view aMessage);
};

// This server's identity.
class TkezWSLoadBalancerServerData : public TObject {
 public:
  std::string Guid;

  void Clear();
  std::string Write() const;
  void Read(std::string_view aMessage);
};
