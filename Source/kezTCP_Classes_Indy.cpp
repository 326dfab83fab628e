#include "kezTCP_Classes_Indy.h"

#include <algorithm>
#include <cstring>

#include "Format.h"
#include "kezBase_Helpers.h"
#include "kezVersion.h"

namespace {

constexpr std::string_view kCRLF = "\r\n";

void AppendLine(std::string& text, std::string_view line) {
  text += line;
  text += kCRLF;
}

void AppendHeaders(std::string& text, const TStringList* aHeaders) {
  if (aHeaders == nullptr) return;
  for (const std::string& line : *aHeaders) AppendLine(text, line);
}

bool IsFieldLine(std::string_view text) {
  for (std::string_view field : {"data:", "retry:", "event:", "id:"}) {
    if (kezStartsText(text, field)) return true;
  }
  return false;
}

}  // namespace

std::string kezSSEHeaderBlock() {
  std::string text;
  AppendLine(text, "HTTP/1.1 200 OK");
  AppendLine(text, "Content-Type: text/event-stream");
  AppendLine(text, "Cache-Control: no-cache, no-store, max-age=0, must-revalidate");
  AppendLine(text, "Expires: Fri, 01 Jan 1990 00:00:00 GMT");
  AppendLine(text, "Pragma: no-cache");
  AppendLine(text, "Connection: close");
  AppendLine(text, "");
  return text;
}

std::string kezSSEEvent(std::string_view aText) {
  std::string text;
  if (IsFieldLine(aText)) {
    AppendLine(text, aText);
  } else {
    // A line break inside the data would end the field; each line becomes a field of its own.
    size_t start = 0;
    while (true) {
      size_t end = aText.find_first_of("\r\n", start);
      AppendLine(text, std::string("data: ").append(aText.substr(start, end - start)));
      if (end == std::string_view::npos) break;
      start = end + (aText.compare(end, 2, kCRLF) == 0 ? 2 : 1);
    }
  }
  AppendLine(text, "");
  return text;
}

std::string kezHTTPStatusText(int aCode, std::string_view aText) {
  std::string text;
  AppendLine(text, Format("HTTP/1.1 %d %s", {aCode, aText}));
  AppendLine(text, "");
  return text;
}

std::string kezHTTPRedirectText(std::string_view aURL, const TStringList* aHeaders) {
  std::string text;
  AppendLine(text, "HTTP/1.1 302 Moved Temporarily");
  AppendLine(text, "Connection: close");
  AppendLine(text, std::string("Location: ").append(aURL));
  AppendHeaders(text, aHeaders);
  AppendLine(text, std::string("Server: ") + kezServerSoftware);
  AppendLine(text, "");
  return text;
}

std::string kezHTTPAnswerText(int aCode, std::string_view aText, std::string_view aContentType,
                              std::string_view aBody, const TStringList* aHeaders) {
  std::string text;
  AppendLine(text, Format("HTTP/1.1 %d %s", {aCode, aText}));
  AppendHeaders(text, aHeaders);
  if (!aContentType.empty()) AppendLine(text, std::string("Content-Type: ").append(aContentType));
  AppendLine(text, "Content-Length: " + std::to_string(aBody.size()));
  AppendLine(text, "Connection: close");
  AppendLine(text, std::string("Server: ") + kezServerSoftware);
  AppendLine(text, "");
  text.append(aBody);
  return text;
}

std::string kezHTTPResponseHeader(std::string_view aContentType, std::string_view aAltSvc,
                                  const TStringList* aHeaders) {
  std::string text;
  AppendLine(text, "HTTP/1.1 200 OK");
  AppendLine(text, "Cache-Control: no-cache");
  AppendLine(text, std::string("Content-Type: ").append(aContentType));
  if (!aAltSvc.empty()) AppendLine(text, aAltSvc);
  AppendHeaders(text, aHeaders);
  AppendLine(text, std::string("Server: ") + kezServerSoftware);
  AppendLine(text, "");
  return text;
}
