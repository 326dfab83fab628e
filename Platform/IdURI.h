// The URI parser of the HTTP server and client, and its percent-encoding helpers. Text is
// UTF-8; decoding yields the bytes as they are.
#pragma once

#include <string>
#include <string_view>

#include "IdSocket.h"
#include "IdTransport.h"

KEZ_DECLARE_EXCEPTION(EIdURIException, EIdException);

// "protocol://user:password@host:port/path/document?params#bookmark", or a path alone
// ("/path/document?params#bookmark"). Backslashes count as slashes. With a protocol, Path
// starts and ends with "/" ("/" when the URI has none); Host holds an IPv6 address without its
// brackets. Nothing is decoded.
class TIdURI {
 public:
  TIdURI() = default;
  explicit TIdURI(std::string_view uri) { SetURI(uri); }

  void SetURI(std::string_view uri);
  const std::string& URI() const noexcept { return FURI; }

  // Protocol and host are required: EIdURIException "Protocol field is empty" / "Host field
  // is empty". The port is left out when it is the protocol's default (http 80, https 443,
  // ftp 21).
  std::string GetFullURI(bool withAuthInfo = true, bool withBookmark = true) const;
  // Path + Document, then "?" and Params when there are any.
  std::string GetPathAndParams() const;

  std::string Protocol;
  std::string Username;
  std::string Password;
  std::string Host;
  std::string Port;
  std::string Path;
  std::string Document;
  std::string Params;
  std::string Bookmark;
  TIdIPVersion IPVersion = Id_IPv4;

  // PercentDecode with "%uXXXX" escapes as well (Codecs.h).
  static std::string URLDecode(std::string_view text);
  // Into out: the path of a request target without a scheme, its query and fragment cut off,
  // decoded as URLDecode(Path) + URLDecode(Document) of TIdURI(target), without building one.
  static void DecodeTargetPath(std::string_view target, std::string& out);
  // Percent-encodes the path and document, and the parameters, of a whole URI.
  static std::string URLEncode(std::string_view uri);
  // Keeps unreserved characters, sub-delimiters, ":", "@" and "/"; encodes every other byte.
  static std::string PathEncode(std::string_view path);
  // Keeps what PathEncode keeps and "?", except "+" (a space in form data), which is encoded
  // along with every other byte.
  static std::string ParamsEncode(std::string_view params);

 private:
  std::string FURI;
};
