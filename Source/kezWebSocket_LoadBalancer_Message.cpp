/*
 * Frames and parses the messages a server swaps with the balancer: a text message is a three-digit
 * header length, a flat JSON header and the text; a binary message is a ten-digit byte length,
 * then an identifier or filter header, then the payload; an announcement is one flat object tagged
 * by "method". Every reader goes through TFlatObjectReader and then picks members by name with
 * typed lookups that throw on a wrong type. Each Read clears its object first, and ClearOnFailure
 * wipes fields that were filled before a throw. Writers build JSON by appending members to a
 * buffer that starts as "{".
 */
#include "kezWebSocket_LoadBalancer_Message.h"

#include <charconv>
#include <cstring>
#include <span>

#include "Codecs.h"
#include "Format.h"
#include "kezBase_Helpers.h"
#include "kezJSON.h"

namespace {

// The width of the decimal prefix that gives the byte length of the identifier or header in a
// binary message.
constexpr size_t kBinaryPrefixLength = 10;

// Every parse failure in this file passes through here, so each reason carries the same prefix.
[[noreturn]] void Malformed(const std::string& aReason) {
  throw TkezWSException("Malformed load balancer message: " + aReason);
}

// Only JSON's four whitespace characters count; any other byte is treated as token text.
bool IsSpace(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// A cursor over one flat JSON object; each Read step consumes one token or fails.
class TFlatObjectReader {
 public:
  explicit TFlatObjectReader(std::string_view aText) : FText(aText) {}

  // Only whitespace may follow the closing brace. A repeated name is caught by scanning the
  // members read so far, so the work grows with the square of the member count.
  std::vector<TkezLBMember> Run() {
    std::vector<TkezLBMember> members;
    Expect('{');
    // "{}" gives an empty vector.
    if (Peek() == '}') {
      ++FPos;
    } else {
      for (;;) {
        TkezLBMember member;
        if (Peek() != '"') Malformed("member name expected");
        member.Name = ReadString();
        for (const TkezLBMember& seen : members) {
          if (seen.Name == member.Name) Malformed("duplicate member \"" + member.Name + "\"");
        }
        Expect(':');
        ReadValue(member);
        members.push_back(std::move(member));
        // Peek skips whitespace and throws at end of text, so a header cut off after a value fails
        // as "header ends early" rather than reading past the end.
        const char next = Peek();
        ++FPos;
        if (next == '}') break;
        if (next != ',') Malformed("',' or '}' expected");
      }
    }
    SkipSpace();
    // For example "{}x" fails here, after an otherwise complete object.
    if (FPos != FText.size()) Malformed("text after the header");
    return members;
  }

 private:
  void SkipSpace() noexcept {
    while (FPos < FText.size() && IsSpace(FText[FPos])) ++FPos;
  }
  char Peek() {
    SkipSpace();
    if (FPos >= FText.size()) Malformed("header ends early");
    return FText[FPos];
  }
  void Expect(char c) {
    if (Peek() != c) Malformed(std::string("'") + c + "' expected");
    ++FPos;
  }

  // Strings are decoded. Any other value is the raw text up to whitespace, ',' or '}', and it must
  // be true, false, null or a JSON number. For example the input "12}" gives Value "12", and "tru"
  // fails.
  void ReadValue(TkezLBMember& aMember) {
    const char c = Peek();
    if (c == '"') {
      aMember.Value = ReadString();
      aMember.IsString = true;
      return;
    }
    if (c == '{' || c == '[') Malformed("nested value in member \"" + aMember.Name + "\"");
    const size_t start = FPos;
    // The scan stops before the delimiter without consuming it, so Run's Peek still sees the ','
    // or '}'.
    while (FPos < FText.size() && !IsSpace(FText[FPos]) && FText[FPos] != ',' &&
           FText[FPos] != '}') {
      ++FPos;
    }
    aMember.Value = std::string(FText.substr(start, FPos - start));
    if (aMember.Value == "true" || aMember.Value == "false" || aMember.Value == "null") return;
    if (!IsNumber(aMember.Value)) Malformed("bad value in member \"" + aMember.Name + "\"");
  }

  // JSON's number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  static bool IsNumber(std::string_view s) noexcept {
    // Worked cases: "-0.5e+3" passes. "01" fails because the lone zero branch stops at '1' and i
    // falls short of the size. "1." fails in the fraction branch, and "" fails because digits()
    // finds nothing.
    size_t i = 0;
    // Moves i past a run of digits and returns how many it passed.
    auto digits = [&] {
      const size_t from = i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
      return i - from;
    };
    if (i < s.size() && s[i] == '-') ++i;
    if (i < s.size() && s[i] == '0') {
      ++i;
    } else if (digits() == 0) {
      return false;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      if (digits() == 0) return false;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      ++i;
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
      if (digits() == 0) return false;
    }
    return i == s.size();
  }

  // Reads exactly four hex digits in either case, high nibble first. For example "00e9" gives
  // 0xE9. FPos never exceeds the size here, so the subtraction cannot wrap.
  uint32_t ReadHex4() {
    if (FText.size() - FPos < 4) Malformed("short \\u escape");
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = FText[FPos++];
      value <<= 4;
      if (c >= '0' && c <= '9') {
        value |= static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        value |= static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        value |= static_cast<uint32_t>(c - 'A' + 10);
      } else {
        Malformed("bad \\u escape");
      }
    }
    return value;
  }

  // A lone surrogate becomes U+FFFD, as ill-formed text does elsewhere.
  void ReadUnicodeEscape(std::string& out) {
    uint32_t cp = ReadHex4();
    if (cp >= 0xD800 && cp <= 0xDBFF && FText.substr(FPos, 2) == "\\u") {
      const size_t mark = FPos;
      FPos += 2;
      const uint32_t low = ReadHex4();
      if (low >= 0xDC00 && low <= 0xDFFF) {
        AppendUTF8(out, 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00));
        return;
      }
      // The second escape is not a low half, so the position is rewound to let the next loop turn
      // read it on its own. The high half then falls through to U+FFFD.
      FPos = mark;
    }
    // This catches an unpaired half of either kind.
    if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
    AppendUTF8(out, cp);
  }

  std::string ReadString() {
    // The caller has checked with Peek that this byte is the quote.
    ++FPos;  // the opening quote
    std::string out;
    for (;;) {
      if (FPos >= FText.size()) Malformed("unterminated string");
      const char c = FText[FPos++];
      if (c == '"') {
        // Values are text: ill-formed UTF-8 would come back changed from any writer.
        TUTF8Validator validator;
        // The whole decoded string is checked once the closing quote arrives, so raw bytes and
        // bytes made from escapes pass the same test.
        const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(out.data()),
                                             out.size());
        if (!validator.Feed(bytes) || !validator.Complete()) Malformed("string is not UTF-8");
        return out;
      }
      // JSON requires raw bytes below 0x20 to be escaped, so they are rejected here.
      if (static_cast<unsigned char>(c) < 0x20) Malformed("control character in string");
      if (c != '\\') {
        out += c;
        continue;
      }
      if (FPos >= FText.size()) Malformed("unterminated string");
      switch (FText[FPos++]) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u':
          ReadUnicodeEscape(out);
          break;
        default:
          Malformed("bad escape");
      }
    }
  }

  std::string_view FText;
  size_t FPos = 0;
};

const TkezLBMember* FindMember(const std::vector<TkezLBMember>& aMembers, std::string_view aName) {
  for (const TkezLBMember& member : aMembers) {
    if (member.Name == aName) return &member;
  }
  return nullptr;
}

// A missing member reads as empty.
std::string StringMember(const std::vector<TkezLBMember>& aMembers, std::string_view aName) {
  // Run forbids duplicate names, so FindMember's first match is the only one.
  const TkezLBMember* member = FindMember(aMembers, aName);
  if (member == nullptr) return std::string();
  if (!member->IsString) Malformed("member \"" + std::string(aName) + "\" is not a string");
  return member->Value;
}

// A missing member reads as false. A quoted "true" is rejected because IsString is set.
bool BoolMember(const std::vector<TkezLBMember>& aMembers, std::string_view aName) {
  const TkezLBMember* member = FindMember(aMembers, aName);
  if (member == nullptr) return false;
  if (member->IsString || (member->Value != "true" && member->Value != "false")) {
    Malformed("member \"" + std::string(aName) + "\" is not true or false");
  }
  return member->Value == "true";
}

int32_t IntegerMember(const std::vector<TkezLBMember>& aMembers, std::string_view aName) {
  const TkezLBMember* member = FindMember(aMembers, aName);
  if (member == nullptr) return 0;
  int32_t value = 0;
  const char* first = member->Value.data();
  const char* last = first + member->Value.size();
  // from_chars must consume the whole text and fit 32 bits. "8080" is accepted, "80.5" stops at
  // '.', "3000000000" gives result_out_of_range, and a quoted number fails on IsString.
  const auto [end, error] = std::from_chars(first, last, value);
  if (member->IsString || error != std::errc() || end != last) {
    Malformed("member \"" + std::string(aName) + "\" is not a 32-bit integer");
  }
  return value;
}

// The members of an announcement whose "method" must be aMethod.
std::vector<TkezLBMember> ReadAnnouncement(std::string_view aMessage, std::string_view aMethod) {
  // A missing "method" reads as empty and so fails the comparison with any non-empty aMethod.
  std::vector<TkezLBMember> members = kezLBReadFlatObject(aMessage);
  if (StringMember(members, "method") != aMethod) {
    Malformed("method is not \"" + std::string(aMethod) + "\"");
  }
  return members;
}

// Clears the message and rethrows the same exception, so the caller sees the original reason and
// no half-filled fields.
template <class Message, class Reading>
void ClearOnFailure(Message& aMessage, Reading aReading) {
  try {
    aReading();
  } catch (...) {
    aMessage.Clear();
    throw;
  }
}

// out.size() > 1 means something already follows the opening "{", so a comma is needed. This
// relies on the buffer starting as exactly "{". The name is copied without escaping.
void AppendStringMember(std::string& out, std::string_view aName, std::string_view aValue) {
  if (out.size() > 1) out += ',';
  out += '"';
  out += aName;
  out += "\":\"";
  out += EscapeJSONString(aValue);
  out += '"';
}

// The value goes in verbatim, so it must already be JSON scalar text such as true or a decimal
// number.
void AppendRawMember(std::string& out, std::string_view aName, std::string_view aValue) {
  if (out.size() > 1) out += ',';
  out += '"';
  out += aName;
  out += "\":";
  out += aValue;
}

}  // namespace

std::vector<TkezLBMember> kezLBReadFlatObject(std::string_view aText) {
  return TFlatObjectReader(aText).Run();
}

// Lead bytes from 0xF0 count as four bytes, from 0xE0 as three and from 0xC0 as two; anything
// else, continuation bytes included, counts as one. Example: with "é{" and aCharacters = 1, the
// lead 0xC3 gives two bytes and one unit, so the result is 2.
size_t kezLBCharactersToBytes(std::string_view aText, size_t aCharacters) {
  size_t units = 0;
  size_t i = 0;
  while (units < aCharacters) {
    if (i >= aText.size()) return std::string_view::npos;
    const auto lead = static_cast<unsigned char>(aText[i]);
    size_t length = 1;
    if (lead >= 0xF0) {
      length = 4;
    } else if (lead >= 0xE0) {
      length = 3;
    } else if (lead >= 0xC0) {
      length = 2;
    }
    // A four-byte character is two UTF-16 units. Asking for 1 character when the text starts with
    // one overshoots to units = 2, so the result is npos.
    units += length == 4 ? 2 : 1;
    i += length;
  }
  // i passes the size when the last lead byte claims more bytes than remain.
  if (units != aCharacters || i > aText.size()) return std::string_view::npos;
  return i;
}

// Text messages

void TkezWSLoadBalancerMessage::Clear() {
  Guid.clear();
  Channel.clear();
  Protocol.clear();
  Include.clear();
  Exclude.clear();
  Text.clear();
}

// All five members are always written, empty or not, in a fixed order. The length check comes
// after the closing brace, so the limit counts both braces.
std::string TkezWSLoadBalancerMessage::WriteHeader() const {
  std::string header = "{";
  AppendStringMember(header, "guid", Guid);
  AppendStringMember(header, "channel", Channel);
  AppendStringMember(header, "protocol", Protocol);
  AppendStringMember(header, "include", Include);
  AppendStringMember(header, "exclude", Exclude);
  header += '}';
  if (header.size() > kezLBMaxHeaderLength) {
    throw TkezWSException("Load balancer header too long.");
  }
  return header;
}

std::string TkezWSLoadBalancerMessage::Write() const {
  const std::string header = WriteHeader();
  // The prefix is the header length padded to three digits; a 42-character header gives "042".
  // WriteHeader's limit keeps it within three digits.
  return Format("%.3d", {static_cast<int64_t>(header.size())}) + header + Text;
}

// Unknown members are ignored and missing ones read as empty.
void TkezWSLoadBalancerMessage::ReadHeader(std::string_view aHeader) {
  ClearOnFailure(*this, [&] {
    const std::vector<TkezLBMember> members = kezLBReadFlatObject(aHeader);
    Guid = StringMember(members, "guid");
    Channel = StringMember(members, "channel");
    Protocol = StringMember(members, "protocol");
    Include = StringMember(members, "include");
    Exclude = StringMember(members, "exclude");
  });
}

// The three digits count header characters, not bytes. Example: "002{}hi" gives length 2,
// headerBytes 2, header "{}" and Text "hi".
void TkezWSLoadBalancerMessage::Read(std::string_view aMessage) {
  Clear();
  if (aMessage.size() < 3) Malformed("no header length");
  size_t length = 0;
  for (size_t i = 0; i < 3; ++i) {
    const char c = aMessage[i];
    if (c < '0' || c > '9') Malformed("header length is not three digits");
    length = length * 10 + static_cast<size_t>(c - '0');
  }
  const std::string_view rest = aMessage.substr(3);
  // The count is turned into bytes so a header holding raw multibyte UTF-8 is cut at the right
  // place.
  const size_t headerBytes = kezLBCharactersToBytes(rest, length);
  if (headerBytes == std::string_view::npos) Malformed("header longer than the message");
  ReadHeader(rest.substr(0, headerBytes));
  // Everything after the header is the text, which may be empty.
  Text = std::string(rest.substr(headerBytes));
}

// Binary messages

void TkezWSLoadBalancerBinary::Clear() {
  Guid.clear();
  Channel.clear();
  Protocol.clear();
  Include.clear();
  Exclude.clear();
  Size = 0;
  Streaming = stmNone;
}

// Guid is not part of the filter; only the four routing fields are.
bool TkezWSLoadBalancerBinary::HasFilter() const noexcept {
  return !Channel.empty() || !Protocol.empty() || !Include.empty() || !Exclude.empty();
}

// A non-empty Guid wins, so a write that also has filters packs only the Guid. The filter header
// is written with an empty guid member, which Read insists on.
void TkezWSLoadBalancerBinary::Write(TStream& aStream) const {
  if (!Guid.empty() || !HasFilter()) {
    kezPackTextAndStream(Guid, aStream);
    return;
  }
  TkezWSLoadBalancerMessage header;
  header.Channel = Channel;
  header.Protocol = Protocol;
  header.Include = Include;
  header.Exclude = Exclude;
  kezPackTextAndStream(header.WriteHeader(), aStream);
}

// The payload's position is saved and restored around the copy. Write then packs aPacked in place.
void TkezWSLoadBalancerBinary::WriteCopy(TStream& aPayload, TMemoryStream& aPacked) const {
  const int64_t position = aPayload.Position();
  aPayload.SetPosition(0);
  aPacked.CopyFrom(aPayload, 0);
  aPayload.SetPosition(position);
  Write(aPacked);
}

// The prefix is taken off whatever the identifier's length, so an empty one never reaches the
// clients as ten zeros in front of the payload.
void TkezWSLoadBalancerBinary::Read(TStream& aStream) {
  // The whole stream is read from position 0. Example: "0000000003abcXYZ" gives Guid "abc" and
  // payload "XYZ".
  Clear();
  aStream.SetPosition(0);
  TBytes bytes = aStream.ReadRemaining();
  if (bytes.size() < kBinaryPrefixLength) Malformed("no identifier length");
  size_t length = 0;
  for (size_t i = 0; i < kBinaryPrefixLength; ++i) {
    const auto c = static_cast<char>(bytes[i]);
    if (c < '0' || c > '9') Malformed("identifier length is not ten digits");
    length = length * 10 + static_cast<size_t>(c - '0');
  }
  // The check compares against the bytes left after the prefix rather than adding to length, so a
  // huge length cannot wrap the sum.
  if (length > bytes.size() - kBinaryPrefixLength) Malformed("identifier longer than the message");
  const std::string text(reinterpret_cast<const char*>(bytes.data()) + kBinaryPrefixLength, length);
  // Only text starting with '{' is read as a filter header; any other text, empty included,
  // becomes the Guid.
  if (!text.empty() && text.front() == '{') {
    TkezWSLoadBalancerMessage header;
    header.ReadHeader(text);
    // Write never packs a Guid and a filter together, so a header that names a client is refused.
    if (!header.Guid.empty()) Malformed("a filtered broadcast names a client");
    Channel = header.Channel;
    Protocol = header.Protocol;
    Include = header.Include;
    Exclude = header.Exclude;
  } else {
    Guid = text;
  }
  TBytes payload(bytes.begin() + static_cast<std::ptrdiff_t>(kBinaryPrefixLength + length),
                 bytes.end());
  // A memory stream takes the payload bytes directly. Any other stream is overwritten from 0 and
  // then cut to the payload size.
  if (auto* memory = dynamic_cast<TMemoryStream*>(&aStream)) {
    memory->SetBytes(std::move(payload));
  } else {
    aStream.SetPosition(0);
    aStream.WriteBuffer(payload.data(), static_cast<int64_t>(payload.size()));
    aStream.SetSize(static_cast<int64_t>(payload.size()));
  }
  aStream.SetPosition(0);
}

// Announcements

void TkezWSLoadBalancerClientConnection::Clear() {
  Active = false;
  Guid.clear();
  IP.clear();
  Channel.clear();
  Protocol.clear();
}

// Active goes out as a raw JSON boolean, which BoolMember requires when reading it back.
std::string TkezWSLoadBalancerClientConnection::Write() const {
  std::string out = "{";
  AppendStringMember(out, "method", "kez@lb@client@connection");
  AppendRawMember(out, "active", Active ? "true" : "false");
  AppendStringMember(out, "guid", Guid);
  AppendStringMember(out, "ip", IP);
  AppendStringMember(out, "channel", Channel);
  AppendStringMember(out, "protocol", Protocol);
  return out + '}';
}

void TkezWSLoadBalancerClientConnection::Read(std::string_view aMessage) {
  Clear();
  ClearOnFailure(*this, [&] {
    const std::vector<TkezLBMember> members =
        ReadAnnouncement(aMessage, "kez@lb@client@connection");
    Active = BoolMember(members, "active");
    Guid = StringMember(members, "guid");
    IP = StringMember(members, "ip");
    Channel = StringMember(members, "channel");
    Protocol = StringMember(members, "protocol");
  });
}

void TkezWSLoadBalancerServerBinding::Clear() {
  Host.clear();
  Port = 0;
  SSL = false;
}

std::string TkezWSLoadBalancerServerBinding::Write() const {
  std::string out = "{";
  AppendStringMember(out, "method", "kez@lb@server@binding");
  AppendStringMember(out, "host", Host);
  // The port is written as a raw decimal number, which IntegerMember parses back.
  AppendRawMember(out, "port", std::to_string(Port));
  AppendRawMember(out, "ssl", SSL ? "true" : "false");
  return out + '}';
}

void TkezWSLoadBalancerServerBinding::Read(std::string_view aMessage) {
  Clear();
  ClearOnFailure(*this, [&] {
    const std::vector<TkezLBMember> members = ReadAnnouncement(aMessage, "kez@lb@server@binding");
    Host = StringMember(members, "host");
    Port = IntegerMember(members, "port");
    SSL = BoolMember(members, "ssl");
  });
}

void TkezWSLoadBalancerServerData::Clear() {
  Guid.clear();
}

std::string TkezWSLoadBalancerServerData::Write() const {
  std::string out = "{";
  AppendStringMember(out, "method", "kez@lb@server@data");
  AppendStringMember(out, "guid", Guid);
  return out + '}';
}

// No ClearOnFailure is needed here because Guid is assigned only after parsing has succeeded.
void TkezWSLoadBalancerServerData::Read(std::string_view aMessage) {
  Clear();
  Guid = StringMember(ReadAnnouncement(aMessage, "kez@lb@server@data"), "guid");
}
