#include <gtest/gtest.h>

#include <vector>

#include "Exceptions.h"
#include "kezWebSocket_Helpers.h"

namespace {

TStringList Lines(std::initializer_list<const char*> lines) {
  TStringList list;
  for (const char* line : lines) list.Add(line);
  return list;
}

const TStringList kUpgrade = Lines(
    {"GET /chat?room=1 HTTP/1.1", "Host: example", "Upgrade: websocket", "Connection: Upgrade"});
const TStringList kXHRPost = Lines({"POST /kez/xhr/send HTTP/1.1", "Content-Length: 12"});
const TStringList kHTTP2Post = Lines({":method=POST", ":scheme=https", ":path=/app/kez/xhr/send",
                                      "content-length=5", "authorization=Bearer x"});
const TStringList kHTTP2Protocol = Lines({":method=POST", ":path=/kez/protocol/chat"});
const TStringList kEmpty;

}  // namespace

TEST(kezWebSocket_Helpers, ClassifiesRequests) {
  EXPECT_TRUE(kezIsHTTP1Request(kUpgrade));
  EXPECT_TRUE(kezIsWebSocketRequest(kUpgrade));
  EXPECT_TRUE(kezIsWebSocketRequest(Lines({"GET / HTTP/1.0", "upgrade: WebSocket"})));
  EXPECT_FALSE(kezIsWebSocketRequest(Lines({"POST /x HTTP/1.1", "Upgrade: websocket"})));
  EXPECT_FALSE(kezIsWebSocketRequest(Lines({"GET /x HTTP/2", "Upgrade: websocket"})));
  EXPECT_FALSE(kezIsWebSocketRequest(Lines({"GET /x HTTP/1.1", "Connection: Upgrade"})));

  EXPECT_TRUE(kezIsXHRRequest(kXHRPost));
  EXPECT_TRUE(kezIsXHRRequest(kHTTP2Post));
  EXPECT_FALSE(kezIsXHRRequest(Lines({"POST /app/kez/xhr/send HTTP/1.1"})));
  EXPECT_FALSE(kezIsXHRRequest(Lines({":method=GET", ":path=/kez/xhr/x"})));
  EXPECT_TRUE(kezIsProtocolPOSTRequest(kHTTP2Protocol));
  EXPECT_TRUE(kezIsProtocolPOSTRequest(Lines({"POST /kez/protocol/chat HTTP/1.1"})));
  EXPECT_FALSE(kezIsProtocolPOSTRequest(kXHRPost));

  EXPECT_TRUE(
      kezIsServerSentEventsRequest(Lines({"GET /e HTTP/1.1", "accept: TEXT/event-stream"})));
  EXPECT_FALSE(
      kezIsServerSentEventsRequest(Lines({"GET /e HTTP/1.1", "Accept: text/event-stream, */*"})));
  EXPECT_TRUE(kezIsPolicyFileRequest(Lines({"<policy-file-request/>"})));
  EXPECT_FALSE(kezIsPolicyFileRequest(Lines({"<POLICY-file-request/>"})));

  EXPECT_TRUE(kezIsHTTP2Preface(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\0\0\x12", 27)));
  EXPECT_FALSE(kezIsHTTP2Preface("PRI * HTTP/2.0\r\n\r\nSM\r\n\r"));

  EXPECT_TRUE(kezRequestLineHasPath(kUpgrade, "chat"));
  EXPECT_FALSE(kezRequestLineHasPath(kUpgrade, "lobby"));
  EXPECT_TRUE(kezIsAuthSessionRequest(Lines({"GET /KEZ/req/auth/session/abc HTTP/1.1"})));
  EXPECT_TRUE(kezIsAuthURLRequest(Lines({"GET /kez/auth/url/x HTTP/1.1"})));
  EXPECT_TRUE(kezIsAuthSessionGET(Lines({"GET /kez/auth/session/x HTTP/1.1"})));
  EXPECT_FALSE(kezIsAuthSessionGET(Lines({"POST /kez/auth/session/x HTTP/1.1"})));
}

TEST(kezWebSocket_Helpers, RequestLinesAndTargets) {
  EXPECT_EQ(kezGetLineGET(kUpgrade), "GET /chat?room=1 HTTP/1.1");
  EXPECT_EQ(kezGetLinePOST(kUpgrade), "");
  EXPECT_EQ(kezGetURIGET(kUpgrade), "/chat?room=1");
  EXPECT_EQ(kezGetURIPOST(kXHRPost), "/kez/xhr/send");
  EXPECT_EQ(kezGetURIPOST(kHTTP2Post), "/app/kez/xhr/send");
  EXPECT_EQ(kezGetURIGET(Lines({"GET   /spaced   HTTP/1.1"})), "/spaced");
  EXPECT_EQ(kezGetURIGET(Lines({"GET /no-version"})), "");
  EXPECT_EQ(kezGetURIGET(Lines({"GET HTTP/1.1"})), "");

  struct Case {
    const char* line;
    const char* segment;
  } cases[] = {{"GET /a/b/room42 HTTP/1.1", "room42"},
               {"POST /kez/xhr/abc HTTP/1.1", "abc"},
               {"GET /a/ HTTP/1.1", ""},
               {"GET name HTTP/1.1", "name"},
               {"GET /a", ""}};
  for (const auto& c : cases) EXPECT_EQ(kezGetLastPathSegment(c.line), c.segment) << c.line;
}

TEST(kezWebSocket_Helpers, Authorization) {
  const TStringList basic = Lines(
      {"GET / HTTP/1.1", "Authorization: Basic dXNlcjpwYXNzd29yZA==", "Authorization: Basic eA=="});
  EXPECT_TRUE(kezHasBasicAuthorization(basic));
  EXPECT_TRUE(kezHasAuthorization(basic));
  EXPECT_EQ(kezGetBasicCredentials(basic), "user:password");
  EXPECT_EQ(kezGetBasicCredentials(Lines({"GET / HTTP/1.1", "authorization: basic"})), "");

  const TStringList bearer = Lines({"GET / HTTP/1.1", "Authorization: Bearer t"});
  EXPECT_FALSE(kezHasBasicAuthorization(bearer));
  EXPECT_EQ(kezGetBasicCredentials(bearer), "");
  EXPECT_TRUE(kezHasAuthorization(bearer));
  EXPECT_TRUE(kezHasAuthorization(kHTTP2Post));
  EXPECT_FALSE(kezHasAuthorization(kUpgrade));
}

TEST(kezWebSocket_Helpers, ContentLengthInEitherForm) {
  EXPECT_EQ(kezGetContentLength(kXHRPost), 12);
  EXPECT_EQ(kezGetContentLength(kHTTP2Post), 5);
  EXPECT_EQ(kezGetContentLength(kUpgrade), -1);
  EXPECT_EQ(kezGetContentLength(Lines({"POST / HTTP/1.1", "content-length:7"})), 7);
  EXPECT_THROW(kezGetContentLength(Lines({"POST / HTTP/1.1", "Content-Length: x"})), EConvertError);

  TStringList custom = kXHRPost;
  custom.NameValueSeparator = '#';
  EXPECT_EQ(kezGetContentLength(custom), 12);  // whatever the list's own separator
}

TEST(kezWebSocket_Helpers, EmptyListAnswersFalseOrEmpty) {
  EXPECT_FALSE(kezIsHTTP1Request(kEmpty));
  EXPECT_FALSE(kezIsWebSocketRequest(kEmpty));
  EXPECT_EQ(kezGetLineGET(kEmpty), "");
  EXPECT_EQ(kezGetLinePOST(kEmpty), "");
  EXPECT_EQ(kezGetURIGET(kEmpty), "");
  EXPECT_EQ(kezGetURIPOST(kEmpty), "");
  EXPECT_FALSE(kezIsXHRRequest(kEmpty));
  EXPECT_FALSE(kezIsProtocolPOSTRequest(kEmpty));
  EXPECT_FALSE(kezIsServerSentEventsRequest(kEmpty));
  EXPECT_FALSE(kezIsPolicyFileRequest(kEmpty));
  EXPECT_FALSE(kezIsHTTP2Preface(""));
  EXPECT_FALSE(kezHasBasicAuthorization(kEmpty));
  EXPECT_EQ(kezGetBasicCredentials(kEmpty), "");
  EXPECT_FALSE(kezHasAuthorization(kEmpty));
  EXPECT_FALSE(kezIsAuthSessionRequest(kEmpty));
  EXPECT_FALSE(kezIsAuthURLRequest(kEmpty));
  EXPECT_FALSE(kezIsAuthSessionGET(kEmpty));
  EXPECT_FALSE(kezRequestLineHasPath(kEmpty, "x"));
  EXPECT_EQ(kezGetContentLength(kEmpty), -1);
}
