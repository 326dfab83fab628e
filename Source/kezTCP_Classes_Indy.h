// The byte formats of the transports that share the connection class with WebSocket:
// server-sent events and the plain HTTP responses a connection writes before or instead of an
// upgrade. Pure functions; the connection writes what they build. Plain TCP input is cut into
// messages by kezTCP_DelimiterReader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "Classes.h"

// Server-sent events

// The response header that opens an event stream, its empty line included.
std::string kezSSEHeaderBlock();
// One event: aText as it is when it starts with a field name ("data:", "retry:", "event:" or
// "id:", letter case ignored), otherwise each of its lines as a "data: " field; then the empty
// line that dispatches it.
std::string kezSSEEvent(std::string_view aText);

// Plain HTTP responses (no Content-Length; the connection closes after them)

// "HTTP/1.1 <code> <text>" and an empty line.
std::string kezHTTPStatusText(int aCode, std::string_view aText);
// A 302 to aURL with the extra header lines, if any.
std::string kezHTTPRedirectText(std::string_view aURL, const TStringList* aHeaders);
// A whole response of any status: the extra header lines, the content type and length of the
// body, "Connection: close", the server name, then the body.
std::string kezHTTPAnswerText(int aCode, std::string_view aText, std::string_view aContentType,
                              std::string_view aBody, const TStringList* aHeaders);
// The head of a 200 response: content type, the Alt-Svc line when given (a whole header line),
// the extra header lines, the server name and the empty line.
std::string kezHTTPResponseHeader(std::string_view aContentType, std::string_view aAltSvc,
                                  const TStringList* aHeaders);
