#include <gtest/gtest.h>

#include "IdURI.h"

TEST(TIdURI, SplitsIntoItsParts) {
  struct Case {
    const char* uri;
    const char* protocol;
    const char* user;
    const char* password;
    const char* host;
    const char* port;
    const char* path;
    const char* document;
    const char* params;
    const char* bookmark;
  } cases[] = {
      {"http://user:pass@example.com:8080/a/b/page.html?x=1&y=2#top", "http", "user", "pass",
       "example.com", "8080", "/a/b/", "page.html", "x=1&y=2", "top"},
      {"https://example.com", "https", "", "", "example.com", "", "/", "", "", ""},
      {"https://example.com/", "https", "", "", "example.com", "", "/", "", "", ""},
      {"ws://[::1]:9000/chat?room=1", "ws", "", "", "::1", "9000", "/", "chat", "room=1", ""},
      {"wss://[fe80::1]/x/", "wss", "", "", "fe80::1", "", "/x/", "", "", ""},
      {"http://host/doc#frag", "http", "", "", "host", "", "/", "doc", "", "frag"},
      {"http://:secret@host/", "http", "", "", "host", "", "/", "", "", ""},
      {"http://a@b@host/", "http", "a@b", "", "host", "", "/", "", "", ""},
      {"/kez/auth/url/u/p", "", "", "", "", "", "/kez/auth/url/u/", "p", "", ""},
      {"/a\\b\\c.txt?q", "", "", "", "", "", "/a/b/", "c.txt", "q", ""},
      {"/go?to=http://elsewhere/x", "", "", "", "", "", "/", "go", "to=http://elsewhere/x", ""},
      {"index.html", "", "", "", "", "", "", "index.html", "", ""},
      {"", "", "", "", "", "", "", "", "", ""},
  };
  for (const auto& c : cases) {
    TIdURI uri(c.uri);
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(uri.Protocol, c.protocol);
    EXPECT_EQ(uri.Username, c.user);
    EXPECT_EQ(uri.Password, c.password);
    EXPECT_EQ(uri.Host, c.host);
    EXPECT_EQ(uri.Port, c.port);
    EXPECT_EQ(uri.Path, c.path);
    EXPECT_EQ(uri.Document, c.document);
    EXPECT_EQ(uri.Params, c.params);
    EXPECT_EQ(uri.Bookmark, c.bookmark);
  }
  EXPECT_EQ(TIdURI("ws://[::1]:9000/").IPVersion, Id_IPv6);
  EXPECT_EQ(TIdURI("ws://127.0.0.1:9000/").IPVersion, Id_IPv4);
}

TEST(TIdURI, FullURIPutsThePartsBackAndDropsDefaultPorts) {
  EXPECT_EQ(TIdURI("http://u:p@h:8080/a/b?c=d#e").GetFullURI(), "http://u:p@h:8080/a/b?c=d#e");
  EXPECT_EQ(TIdURI("http://u:p@h:8080/a/b?c=d#e").GetFullURI(false, false),
            "http://h:8080/a/b?c=d");
  EXPECT_EQ(TIdURI("http://h:80/x").GetFullURI(), "http://h/x");
  EXPECT_EQ(TIdURI("HTTPS://h:443/").GetFullURI(), "HTTPS://h/");
  EXPECT_EQ(TIdURI("ws://[::1]:80/").GetFullURI(), "ws://[::1]:80/");
  EXPECT_EQ(TIdURI("/a/b?c").GetPathAndParams(), "/a/b?c");
  EXPECT_THROW(TIdURI("/relative").GetFullURI(), EIdURIException);
  EXPECT_THROW(TIdURI("http:///nohost").GetFullURI(), EIdURIException);
}

TEST(TIdURI, URLDecode) {
  struct Case {
    const char* text;
    std::string expected;
  } cases[] = {
      {"a%20b", "a b"},
      {"a+b", "a+b"},
      {"%2Fetc%2fpasswd", "/etc/passwd"},
      {"%C3%A9", "\xC3\xA9"},
      {"%u00E9", "\xC3\xA9"},
      {"%uD83D%uDE00", "\xF0\x9F\x98\x80"},
      {"%uD83D", "\xEF\xBF\xBD"},  // a lone surrogate
      {"%00x", std::string("\0x", 2)},
      {"100%", "100%"},
      {"%zz%4", "%zz%4"},
      {"%u12", "%u12"},
  };
  for (const auto& c : cases) EXPECT_EQ(TIdURI::URLDecode(c.text), c.expected) << c.text;
}

TEST(TIdURI, DecodeTargetPathMatchesTheParsedPathAndDocument) {
  // The HTTP/2 file path decodes targets without parsing them; it must agree with the general
  // path, which parses them first.
  const char* targets[] = {
      "/",
      "/index.html",
      "/a%20b/c%2Fd.txt?x=%20#frag",
      "/dir/%u00E9t%C3%A9/?q",
      "/a\\b\\c.html",
      "/a%5Cb/c",
      "/x#y?z",
      "/x?y#z",
      "/%uD83D/%uDE00",
      "/100%/%zz%4",
      "/go?to=http://elsewhere/x",
      "/a/b/../c/./d",
      "",
  };
  std::string decoded = "left over from a previous target";
  for (const char* target : targets) {
    const TIdURI uri(std::string_view(target).substr(0, std::string_view(target).find('?')));
    TIdURI::DecodeTargetPath(target, decoded);
    EXPECT_EQ(decoded, TIdURI::URLDecode(uri.Path) + TIdURI::URLDecode(uri.Document)) << target;
  }
}

TEST(TIdURI, EncodingKeepsStructureAndEscapesTheRest) {
  EXPECT_EQ(TIdURI::PathEncode("/a b/c%d/\xC3\xA9?#"), "/a%20b/c%25d/%C3%A9%3F%23");
  EXPECT_EQ(TIdURI::ParamsEncode("a=b c&d=e+f/?"), "a=b%20c&d=e%2Bf/?");
  EXPECT_EQ(TIdURI::URLEncode("http://h/a b/c d.html?x=1 2#f"),
            "http://h/a%20b/c%20d.html?x=1%202#f");
  EXPECT_EQ(TIdURI::URLEncode("/a b?q=\xC3\xA9"), "/a%20b?q=%C3%A9");
  // Decoding undoes encoding.
  const std::string raw = "/dir name/\xE2\x82\xAC%file.txt";
  EXPECT_EQ(TIdURI::URLDecode(TIdURI::PathEncode(raw)), raw);
}
