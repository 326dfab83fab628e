/*
 * Parses a WebSocket opening request from its header lines and builds the server's reply, for both
 * RFC 6455 and the older hixie-76 handshake. The constructor passes each line to ParseLine, which
 * reads the GET line itself and matches every other line against a table of header rules that set
 * flags and values on the handshake object. For hixie-76 it then takes key3 from the bytes after
 * the headers. Free functions then pick a subprotocol, check the origin, compute the accept key or
 * challenge, write the response lines and join them into bytes. Other helpers map a lowest TLS
 * choice onto a set of SSL versions.
 */
#include "kezWebSocket_Server_Base.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <string_view>

#include "Codecs.h"
#include "SysUtils.h"
#include "kezBase_Helpers.h"
#include "kezVersion.h"
#include "kezWebSocket_Extensions.h"

namespace {

// Appended to the client's Sec-WebSocket-Key before hashing to form Sec-WebSocket-Accept.
constexpr const char* kRFC6455GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// In hixie-76 the third key is the eight raw bytes that follow the blank line after the headers.
constexpr size_t kHixie76KeyBytes = 8;

// One header the parser knows: the line starts with Prefix (letter case ignored); the whole line
// must match Mask, else Error; the rest of the line after Prefix goes to Value when given.
struct THeaderRule {
  const char* Prefix;
  bool TkezWSHandShakeServer_Base::*Flag;
  const char* Mask;   // null: no check
  const char* Error;  // null: a line that fails the mask is ignored
  std::string TkezWSHandShakeServer_Base::*Value;
};

// Derived only so the rule table can form pointers to the handshake's members; it adds no state.
struct TParserAccess : TkezWSHandShakeServer_Base {
  static const THeaderRule* Rules(size_t& count) {
    // Built once on first use. The first rule whose prefix matches wins, and the trailing colon
    // and space keep "Sec-WebSocket-Key: " from matching Key1 or Key2 lines.
    static const THeaderRule rules[] = {
        {"Upgrade: ", &TParserAccess::FIsUpgrade, "*websocket", "Error Decoding Header: WebSocket",
         nullptr},
        {"Connection: ", &TParserAccess::FIsConnection, "*Upgrade*",
         "Error Decoding Header: Upgrade", nullptr},
        {"Host: ", &TParserAccess::FIsHost, "Host: *", "Error Decoding Header: Host",
         &TParserAccess::FHost},
        {"Sec-WebSocket-Key: ", &TParserAccess::FIsKey, "Sec-WebSocket-Key: *",
         "Error Decoding Header: WebSocket-Key", &TParserAccess::FKey},
        {"Origin: ", &TParserAccess::FIsOrigin, "Origin: *", "Error Decoding Header: Origin",
         &TParserAccess::FOrigin},
        {"Sec-WebSocket-Protocol: ", &TParserAccess::FIsProtocols, "Sec-WebSocket-Protocol: *",
         nullptr, &TParserAccess::FProtocols},
        {"Sec-WebSocket-Version: ", &TParserAccess::FIsVersion, "Sec-WebSocket-Version: *",
         "Error Decoding Header: WebSocket Version", &TParserAccess::FVersion},
        {"Sec-WebSocket-Extensions: ", &TParserAccess::FIsExtensions, "Sec-WebSocket-Extensions: *",
         nullptr, &TParserAccess::FExtensions},
        {"Sec-WebSocket-Key1: ", &TParserAccess::FIsKey1, "Sec-WebSocket-Key1: *",
         "Error Decoding Header: WebSocket-Key1", &TParserAccess::FKey1},
        {"Sec-WebSocket-Key2: ", &TParserAccess::FIsKey2, "Sec-WebSocket-Key2: *",
         "Error Decoding Header: WebSocket-Key2", &TParserAccess::FKey2},
    };
    count = std::size(rules);
    return rules;
  }
};

// The value of one hixie-76 key: its digits as one number divided by its spaces.
uint32_t Hixie76KeyNumber(const std::string& aKey) {
  uint64_t number = 0;
  uint64_t spaces = 0;
  for (char c : aKey) {
    if (c == ' ') {
      ++spaces;
    } else if (c >= '0' && c <= '9') {
      uint64_t digit = static_cast<uint64_t>(c - '0');
      // Checked before multiplying so the running number can never wrap past 64 bits.
      if (number > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
        throw TkezWSException("Error decoding sec-webSocket-key.");
      }
      number = number * 10 + digit;
    }
  }
  // A key with no spaces would divide by zero. For example, "12 3 " has digits 123 and two spaces,
  // giving 61 by integer division.
  if (spaces == 0) throw TkezWSException("Error decoding sec-webSocket-key.");
  uint64_t quotient = number / spaces;
  // A genuine key's quotient fits 32 bits; anything else comes from a hostile request.
  if (quotient > std::numeric_limits<uint32_t>::max()) {
    throw TkezWSException("Error decoding sec-webSocket-key.");
  }
  return static_cast<uint32_t>(quotient);
}

}  // namespace

// TkezWSHandShakeServer

TkezWSHandShakeServer::TkezWSHandShakeServer(const TStringList& aHeaders,
                                             std::span<const uint8_t> aAfterHeaders) {
  // Every line is parsed before key3 is read, because only a request that carries both Key1 and
  // Key2 uses the trailing bytes.
  for (const std::string& line : aHeaders) ParseLine(line);
  if (!FKey1.empty() && !FKey2.empty()) {
    // If fewer than eight bytes follow, only those are taken. Each byte becomes two hex digits, so
    // a full key3 is 16 characters.
    for (uint8_t byte : aAfterHeaders.first(std::min(aAfterHeaders.size(), kHixie76KeyBytes)))
      FKey3 += IntToHex(byte, 2);
  }
  // The request must carry either the RFC 6455 key or at least one of the hixie-76 keys.
  if (!FIsKey && !FIsKey1 && !FIsKey2) {
    throw TkezWSException("Error Decoding Header: WebSocket-Key");
  }
}

void TkezWSHandShakeServer::ParseLine(const std::string& aLine) {
  // For "GET /chat HTTP/1.1", "HTTP" sits at index 10. The version starts at 15 and reads "1.1",
  // and the path is substr(4, 5), "/chat".
  if (kezStartsText(aLine, "GET /")) {
    FIsGET = true;
    size_t http = aLine.find("HTTP");
    // A GET line without "HTTP" still marks the request as GET but leaves the path empty.
    if (http == std::string::npos) return;
    // The version digits follow "HTTP/"; the path runs from the fifth character to the blank
    // before "HTTP".
    std::string version = http + 5 <= aLine.size() ? Trim(aLine.substr(http + 5)) : std::string();
    if (version == "1.0") throw TkezWSException("Error Decoding Header: GET");
    // The http >= 5 guard keeps http - 5 from wrapping below zero.
    FGet = http >= 5 ? aLine.substr(4, http - 5) : std::string();
    return;
  }
  size_t count = 0;
  const THeaderRule* rules = TParserAccess::Rules(count);
  for (size_t i = 0; i < count; ++i) {
    const THeaderRule& rule = rules[i];
    if (!kezStartsText(aLine, rule.Prefix)) continue;
    // The flag is set before the mask check, so a malformed header with no Error text still counts
    // as seen.
    this->*rule.Flag = true;
    if (!kezMatchesMask(aLine, rule.Mask)) {
      if (rule.Error != nullptr) throw TkezWSException(rule.Error);
      return;
    }
    // The stored value is everything after the prefix, untrimmed.
    if (rule.Value != nullptr)
      this->*rule.Value = aLine.substr(std::string_view(rule.Prefix).size());
    return;
  }
}

// Handshake steps

std::string kezWSChooseProtocol(const std::string& aRegistered, const std::string& aRequested) {
  // With no requested protocol, none is chosen and no protocol header is written.
  if (aRequested.empty()) return std::string();
  TkezDelimitedStringList registered;
  registered.SetDelimitedText(aRegistered);
  TkezDelimitedStringList requested;
  requested.SetDelimitedText(aRequested);
  // The client's order decides: the first requested name that is also registered wins.
  for (const std::string& name : requested) {
    if (registered.IndexOf(name) >= 0) return name;
  }
  throw TkezWSException("Error Protocol: " + requested.Text() + " not supported.");
}

void kezWSCheckOrigin(const std::string& aOrigin, const std::string& aAllowed) {
  // An empty origin or an empty allow list skips the check entirely.
  if (aOrigin.empty() || aAllowed.empty()) return;
  TkezDelimitedStringList allowed;
  allowed.SetDelimitedText(aAllowed);
  for (const std::string& mask : allowed) {
    if (kezMatchesMask(aOrigin, mask)) return;
  }
  throw TkezWSException("Origin " + aOrigin + " not allowed");
}

std::string kezWSAcceptKey(const std::string& aKey) {
  // The SHA-1 digest comes back as hex and is converted to Base64 for the header.
  return kezHexToBase64(kezSHA1Hex(aKey + kRFC6455GUID));
}

TBytes kezWSHixie76Challenge(const std::string& aKey1, const std::string& aKey2,
                             const std::string& aKey3Hex) {
  // Each key's number is written as eight hex digits and key3's hex is appended. The combined hex
  // is hashed by kezMD5HexOfHex and returned as raw bytes.
  std::string hex = IntToHex(Hixie76KeyNumber(aKey1), 8) + IntToHex(Hixie76KeyNumber(aKey2), 8);
  hex += aKey3Hex;
  return kezHexToBytes(kezMD5HexOfHex(hex));
}

void kezWSRFC6455ResponseLines(const TkezWSHandShakeServer_Base& aHandshake,
                               const std::string& aProtocol, const TkezWSExtensions* aExtensions,
                               TStringList& aLines) {
  aLines.Add("HTTP/1.1 101 Switching Protocols");
  aLines.Add("Upgrade: websocket");
  aLines.Add("Connection: Upgrade");
  // Unlike the hixie-76 reply, which writes "*", this reply leaves out the header when no protocol
  // was chosen.
  if (!aProtocol.empty()) aLines.Add("Sec-WebSocket-Protocol: " + aProtocol);
  aLines.Add("Sec-WebSocket-Accept: " + kezWSAcceptKey(aHandshake.Key()));
  aLines.Add(std::string("Server: ") + kezServerSoftware);
  // Extensions, when present, append their own negotiation header lines.
  if (aExtensions != nullptr) aExtensions->WriteHeader(aLines);
}

void kezWSHixie76ResponseLines(const TkezWSHandShakeServer_Base& aHandshake,
                               const std::string& aProtocol, TStringList& aLines) {
  aLines.Add("HTTP/1.1 101 WebSocket Protocol Handshake");
  aLines.Add("Upgrade: WebSocket");
  aLines.Add("Connection: Upgrade");
  aLines.Add("Sec-WebSocket-Origin: " + aHandshake.Origin());
  aLines.Add("Sec-WebSocket-Location: ws://" + aHandshake.Host() + aHandshake.Get());
  aLines.Add("Sec-WebSocket-Protocol: " + (aProtocol.empty() ? std::string("*") : aProtocol));
  aLines.Add(std::string("Server: ") + kezServerSoftware);
}

// Each line ends in CRLF, and an extra CRLF closes the header block. The challenge bytes follow
// it, and RFC 6455 callers pass an empty challenge.
std::string kezWSResponseBytes(const TStringList& aLines, const TBytes& aChallenge) {
  std::string bytes;
  for (const std::string& line : aLines) {
    bytes += line;
    bytes += "\r\n";
  }
  bytes += "\r\n";
  bytes.append(aChallenge.begin(), aChallenge.end());
  return bytes;
}

TIdSSLVersion kezSSLVersionOf(TwsTLSVersions aVersion) {
  switch (aVersion) {
    case tls1_0:
      return sslvTLSv1;
    case tls1_1:
      return sslvTLSv1_1;
    case tls1_2:
      return sslvTLSv1_2;
    case tls1_3:
      return sslvTLSv1_3;
    // Any value not listed, including tlsUndefined, maps to the catch-all sslvSSLv23.
    default:
      return sslvSSLv23;
  }
}

TIdSSLVersions kezSSLVersionsFrom(TwsTLSVersions aLowest) {
  if (aLowest == tlsUndefined) return TIdSSLVersions{sslvSSLv23};
  TIdSSLVersions versions;
  // Relies on the enumeration order: every version from the lowest up to TLS 1.3 is included. For
  // example, tls1_2 gives {sslvTLSv1_2, sslvTLSv1_3}.
  for (TIdSSLVersion v = kezSSLVersionOf(aLowest); v <= sslvTLSv1_3;
       v = static_cast<TIdSSLVersion>(v + 1))
    versions.Include(v);
  return versions;
}
