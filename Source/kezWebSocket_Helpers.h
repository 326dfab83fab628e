// Tests by which the server classifies the raw header lines of an incoming request. The list's
// first line is the request line ("GET /chat HTTP/1.1"), each further line one "Name: value"
// header; a request that came over HTTP/2 instead holds "name=value" lines starting with
// ":method=...". Every function answers false or "" for an empty list and never raises on
// missing lines; character positions below count from 1.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "Classes.h"

// The first line matches "*HTTP/1.*".
bool kezIsHTTP1Request(const TStringList& headers);
// The first line when it matches "GET *" / "POST *", else "".
std::string kezGetLineGET(const TStringList& headers);
std::string kezGetLinePOST(const TStringList& headers);
// An HTTP/1 GET with some line containing "Upgrade: websocket" (letter case ignored).
bool kezIsWebSocketRequest(const TStringList& headers);
// Characters 5 up to " HTTP" of the GET (POST) line, trimmed. For POST, when that is empty and
// the first line is exactly ":method=POST", the ":path" value.
std::string kezGetURIGET(const TStringList& headers);
std::string kezGetURIPOST(const TStringList& headers);
// Characters 5 up to " HTTP" of a request line, then only what follows the last "/".
std::string kezGetLastPathSegment(std::string_view requestLine);
// A POST to "/kez/xhr/..." (or "/kez/protocol/..."), over HTTP/1 or HTTP/2.
bool kezIsXHRRequest(const TStringList& headers);
bool kezIsProtocolPOSTRequest(const TStringList& headers);
// Some whole line matches "Accept: text/event-stream" (letter case ignored).
bool kezIsServerSentEventsRequest(const TStringList& headers);
// The first line is exactly "<policy-file-request/>".
bool kezIsPolicyFileRequest(const TStringList& headers);
// The text starts with the 24-byte HTTP/2 client connection preface.
bool kezIsHTTP2Preface(std::string_view text);
// Some line contains "Authorization: Basic" (letter case ignored).
bool kezHasBasicAuthorization(const TStringList& headers);
// Of the first line containing "Authorization: Basic": characters 22 to the end, base64-decoded
// (normally "user:password"); "" when there is none.
std::string kezGetBasicCredentials(const TStringList& headers);
// Some line contains "Authorization: " or "authorization=" (letter case ignored).
bool kezHasAuthorization(const TStringList& headers);
// The GET line contains "GET /kez/req/auth/session/", "GET /kez/auth/url/" or
// "GET /kez/auth/session/" (letter case ignored).
bool kezIsAuthSessionRequest(const TStringList& headers);
bool kezIsAuthURLRequest(const TStringList& headers);
bool kezIsAuthSessionGET(const TStringList& headers);
// The first line matches "*/" + path + "*".
bool kezRequestLineHasPath(const TStringList& headers, std::string_view path);
// The "Content-Length" header as a number, -1 when absent; an HTTP/2 list is searched for
// "content-length=". A value that is not a number raises EConvertError.
int64_t kezGetContentLength(const TStringList& headers);
