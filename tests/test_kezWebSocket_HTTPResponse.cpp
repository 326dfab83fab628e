// The front-end's decisions on text alone: which built-in file a request line asks for, the
// placeholders, the Flash policy, the bridges' targets, document-root paths and forwarded headers.
#include <gtest/gtest.h>

#include <string>

#include "Classes.h"
#include "kezWebSocket_HTTPResponse.h"
#include "kezWebSocket_Protocol_Base_Server.h"

namespace {

struct BuiltInCase {
  const char* name;
  const char* line;
  TkezBuiltInFileOptions options;
  TkezBuiltInFileKind kind;
  const char* files;
  const char* type;
};

const TkezBuiltInFileOptions kDefaults{};
const TkezBuiltInFileOptions kFallBacks{true, false, true, true};
const TkezBuiltInFileOptions kHTML{true, true, false, false};
const TkezBuiltInFileOptions kNoJavascript{false, true, true, true};

const BuiltInCase kBuiltInCases[] = {
    {"Library", "GET /kezWebSockets.js HTTP/1.1", kDefaults, bifJavascript, "kezWebSockets.js",
     "text/javascript; charset=utf-8"},
    {"LibraryWithFallBacks", "GET /kezWebSockets.js HTTP/1.1", kFallBacks, bifJavascript,
     "kezWebSocketsEventSource.js,kezWebSocketsFlash.js,kezWebSockets.js",
     "text/javascript; charset=utf-8"},
    // Folders do not count; the fallbacks go only with the exact spelling.
    {"FolderAndCase", "GET /a/b/kezWebSockets.JS HTTP/1.1", kFallBacks, bifJavascript,
     "kezWebSockets.JS", "text/javascript; charset=utf-8"},
    {"JavascriptOff", "GET /kezWebSockets.js HTTP/1.1", kNoJavascript, bifJavascript, "",
     "text/javascript; charset=utf-8"},
    {"PageOff", "GET /kezWebSockets.html HTTP/1.1", kDefaults, bifHTML, "", "text/html"},
    {"PageOn", "GET /kezWebSockets.html HTTP/1.1", kHTML, bifHTML, "kezWebSockets.html",
     "text/html"},
    {"StyleOn", "GET /x/apprtc.morvane.css HTTP/1.1", kHTML, bifCSS, "apprtc.morvane.css",
     "text/css"},
    {"FlashBridge", "GET /WebSocketMain.swf HTTP/1.1", kDefaults, bifFlashBridge, "",
     "application/x-shockwave-flash"},
    {"Favicon", "GET /favicon.ico HTTP/1.1", kDefaults, bifFavicon, "", ""},
    {"NotAGet", "POST /kezWebSockets.js HTTP/1.1", kDefaults, bifNone, "", ""},
    {"OtherFile", "GET /index.php HTTP/1.1", kDefaults, bifNone, "", ""},
};

class BuiltInFiles : public testing::TestWithParam<BuiltInCase> {};

TEST_P(BuiltInFiles, RequestLineDecides) {
  const BuiltInCase& c = GetParam();
  TkezBuiltInFileRequest request = kezBuiltInFileRequest(c.line, c.options);
  EXPECT_EQ(request.Kind, c.kind);
  EXPECT_EQ(request.FileNames, c.files);
  EXPECT_EQ(request.ContentType, c.type);
}

INSTANTIATE_TEST_SUITE_P(Lines, BuiltInFiles, testing::ValuesIn(kBuiltInCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BuiltInFiles, ContentOfTheRegisteredFilesInOrder) {
  std::string content = TkezWSHTTPResponse::GetResponseMessage(
      "kezWebSocketsEventSource.js,unknown.js,kezWebSockets.js");
  std::string eventSource = TkezWSProtocol_JS_EventSource().GetContent();
  std::string library = TkezWSProtocol_JS_Base().GetContent();
  EXPECT_NE(library.find("function kezWebSocket("), std::string::npos);
  EXPECT_EQ(content, eventSource + "\r\n" + library + "\r\n");
}

TEST(BuiltInFiles, PlaceholdersOfTheTestPage) {
  std::string page = TkezWSProtocol_HTML_Base().GetContent();
  ASSERT_NE(page.find("{%host%}"), std::string::npos);
  std::string plain = kezReplacePlaceholders(page, "10.0.0.1", false, 8080, false);
  EXPECT_NE(plain.find("src=\"http://10.0.0.1:8080/kezWebSockets.js\""), std::string::npos);
  EXPECT_NE(plain.find("value=\"ws://10.0.0.1:8080\""), std::string::npos);
  EXPECT_EQ(plain.find("{%"), std::string::npos);

  EXPECT_EQ(kezReplacePlaceholders("{%SSL%}-{%Host%}:{%PORT%}{%x%}", "::1", true, 443, true),
            "s-[::1]:443{%x%}");
}

TEST(FallBacks, FlashPolicyEndsWithZero) {
  std::string expected =
      "<cross-domain-policy><allow-access-from domain=\"*\" to-ports=\"*\" />"
      "</cross-domain-policy>";
  expected += '\0';
  EXPECT_EQ(kezFlashPolicy("*", "*"), expected);
}

TEST(Bridges, Targets) {
  EXPECT_EQ(kezXHRTarget("/kez/xhr/ABC"), "ABC");
  std::string name, rest;
  kezProtocolTarget("/kez/protocol/apprtc.morvane/message/abc/12", name, rest);
  EXPECT_EQ(name, "apprtc.morvane");
  EXPECT_EQ(rest, "message/abc/12");
  kezProtocolTarget("/kez/protocol/chat", name, rest);
  EXPECT_EQ(name, "chat");
  EXPECT_EQ(rest, "");
}

TEST(DocumentRoot, PathsUnderTheRootOnly) {
  const std::pair<const char*, const char*> kept[] = {
      {"/index.html", "/srv/www/index.html"},
      {"/a/b/c.txt", "/srv/www/a/b/c.txt"},
      {"/a/./b", "/srv/www/a/b"},
      {"/%252e%252e/x", "/srv/www/%252e%252e/x"},      // a literal name, once decoded by the layer
      {"/%u002e%u002e/x", "/srv/www/%u002e%u002e/x"},  // "%u" is no escape in a file name
      {"/..a/b..", "/srv/www/..a/b.."},
  };
  for (const auto& [document, expected] : kept) {
    std::string path;
    ASSERT_TRUE(kezDocumentRootPath("/srv/www/", document, path)) << document;
    EXPECT_EQ(path, expected);
  }
  const char* refused[] = {"/../etc/passwd", "/a/../../b", "/%2e%2e/etc/passwd",
                           "/a/%2E%2e",      "/..\\etc",   "/a%2f..%2fb",
                           "/a%00b"};
  for (const char* document : refused) {
    std::string path;
    EXPECT_FALSE(kezDocumentRootPath("/srv/www", document, path)) << document;
  }
  std::string nul;
  EXPECT_FALSE(kezDocumentRootPath("/srv/www", std::string("/a\0b", 4), nul));
}

TEST(Forwarding, ManagedHeadersAreLeftOut) {
  TStringList raw;
  for (const char* line : {"Host: a", "content-type: text/plain", "X-Custom: 1", "ETAG: x",
                           "Accept-Ranges: bytes", "Accept: */*", "Cache-Control: no-cache"}) {
    raw.Add(line);
  }
  TStringList forwarded;
  kezFilterForwardHeaders(raw, forwarded);
  EXPECT_EQ(forwarded.Text(), "Host: a\r\nX-Custom: 1\r\nAccept: */*\r\n");
}

}  // namespace
