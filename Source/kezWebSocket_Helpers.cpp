#include "kezWebSocket_Helpers.h"

#include <algorithm>

#include "SysUtils.h"
#include "kezBase_Helpers.h"

namespace {

constexpr std::string_view kHTTP2Method = ":method=POST";

std::string_view FirstLine(const TStringList& headers) {
  return headers.IsEmpty() ? std::string_view() : std::string_view(headers[0]);
}

bool AnyLineContains(const TStringList& headers, std::string_view sub) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const std::string& line) { return kezContainsText(line, sub); });
}

// Characters 5 up to the first " HTTP" (empty when that comes earlier or not at all).
std::string_view RequestTarget(std::string_view line) {
  const size_t end = line.find(" HTTP");
  if (end == std::string_view::npos || end < 4) return std::string_view();
  return line.substr(4, end - 4);
}

bool IsHTTP2Post(const TStringList& headers) {
  return FirstLine(headers) == kHTTP2Method;
}

std::string HTTP2Path(const TStringList& headers) {
  return headers.Values(":path", '=');
}

bool IsPostTo(const TStringList& headers, std::string_view lineMask, std::string_view pathMask) {
  if (kezMatchesMask(kezGetLinePOST(headers), lineMask)) return true;
  return IsHTTP2Post(headers) && kezMatchesMask(HTTP2Path(headers), pathMask);
}

}  // namespace

bool kezIsHTTP1Request(const TStringList& headers) {
  return !headers.IsEmpty() && kezMatchesMask(headers[0], "*HTTP/1.*");
}

std::string kezGetLineGET(const TStringList& headers) {
  std::string_view line = FirstLine(headers);
  return kezMatchesMask(line, "GET *") ? std::string(line) : std::string();
}

std::string kezGetLinePOST(const TStringList& headers) {
  std::string_view line = FirstLine(headers);
  return kezMatchesMask(line, "POST *") ? std::string(line) : std::string();
}

bool kezIsWebSocketRequest(const TStringList& headers) {
  return kezIsHTTP1Request(headers) && !kezGetLineGET(headers).empty() &&
         AnyLineContains(headers, "Upgrade: websocket");
}

std::string kezGetURIGET(const TStringList& headers) {
  return Trim(RequestTarget(kezGetLineGET(headers)));
}

std::string kezGetURIPOST(const TStringList& headers) {
  std::string uri = Trim(RequestTarget(kezGetLinePOST(headers)));
  if (uri.empty() && IsHTTP2Post(headers)) uri = HTTP2Path(headers);
  return uri;
}

std::string kezGetLastPathSegment(std::string_view requestLine) {
  std::string_view target = RequestTarget(requestLine);
  const size_t slash = target.rfind('/');
  return std::string(slash == std::string_view::npos ? target : target.substr(slash + 1));
}

bool kezIsXHRRequest(const TStringList& headers) {
  return IsPostTo(headers, "POST /kez/xhr/*", "*/kez/xhr/*");
}

bool kezIsProtocolPOSTRequest(const TStringList& headers) {
  return IsPostTo(headers, "POST /kez/protocol/*", "*/kez/protocol/*");
}

bool kezIsServerSentEventsRequest(const TStringList& headers) {
  return std::any_of(headers.begin(), headers.end(), [](const std::string& line) {
    return kezMatchesMask(line, "Accept: text/event-stream");
  });
}

bool kezIsPolicyFileRequest(const TStringList& headers) {
  return FirstLine(headers) == "<policy-file-request/>";
}

bool kezIsHTTP2Preface(std::string_view text) {
  static constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  return text.substr(0, kPreface.size()) == kPreface;
}

bool kezHasBasicAuthorization(const TStringList& headers) {
  return AnyLineContains(headers, "Authorization: Basic");
}

std::string kezGetBasicCredentials(const TStringList& headers) {
  for (const std::string& line : headers) {
    if (kezContainsText(line, "Authorization: Basic"))
      return kezBase64DecodeText(std::string_view(line).substr(std::min<size_t>(21, line.size())));
  }
  return std::string();
}

bool kezHasAuthorization(const TStringList& headers) {
  return AnyLineContains(headers, "Authorization: ") || AnyLineContains(headers, "authorization=");
}

bool kezIsAuthSessionRequest(const TStringList& headers) {
  return kezContainsText(kezGetLineGET(headers), "GET /kez/req/auth/session/");
}

bool kezIsAuthURLRequest(const TStringList& headers) {
  return kezContainsText(kezGetLineGET(headers), "GET /kez/auth/url/");
}

bool kezIsAuthSessionGET(const TStringList& headers) {
  return kezContainsText(kezGetLineGET(headers), "GET /kez/auth/session/");
}

bool kezRequestLineHasPath(const TStringList& headers, std::string_view path) {
  if (headers.IsEmpty()) return false;
  std::string mask = "*/";
  mask.append(path);
  mask += '*';
  return kezMatchesMask(headers[0], mask);
}

int64_t kezGetContentLength(const TStringList& headers) {
  int64_t length = kezTextToInt64Def(headers.Values("Content-Length", ':'));
  if (length == -1) length = kezTextToInt64Def(headers.Values("content-length", '='));
  return length;
}
