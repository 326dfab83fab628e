/*
 * Tests the WebRTC command host and the helpers it uses. The first JSON command, even an empty
 * one, builds a signalling server with one binding, SSL options and an AppRTC protocol, but does
 * not start it; later commands reuse that same server, binding and protocol. A start command
 * activates the server and sets the room link and WebSocket URL from the host and port it is
 * given. Other tests check the ICE configuration text, time-limited TURN credentials against fixed
 * values, and the escaping of JavaScript string literals.
 */
#include <gtest/gtest.h>

#include "Exceptions.h"
#include "NetTestSupport.h"
#include "SysUtils.h"
#include "kezJSON.h"
#include "kezWebSocket.h"
#include "kezWebSocket_Protocol_AppRTC_Server.h"
#include "uWebRTCServer.h"

namespace {

// Turns SSL off before the start command; the links built at start still use the https and wss
// schemes.
const char* const kSSLOff = R"({"message":"ssl","params":{"ssl":{"enabled":false}}})";

// The port goes in as a JSON string, so a value that is not a number reaches the host's own
// conversion; for example "example.org" and "443" give
// {"message":"start","params":{"host":"example.org","port":"443"}}.
std::string StartCommand(const std::string& host, const std::string& port) {
  return R"({"message":"start","params":{"host":")" + host + R"(","port":")" + port + "\"}}";
}

}  // namespace

TEST(kezCommand_WebRTC, FirstCommandConfiguresTheSignallingServerWithoutStartingIt) {
  TkezCommandLog_WebRTC host;
  host.DoJSON("");
  TkezWebSocketHTTPServer* server = host.GetWSServer();
  EXPECT_FALSE(server->Active());
  ASSERT_EQ(server->Bindings().Count(), 1);
  EXPECT_EQ(server->Bindings()[0]->IP(), "127.0.0.1");
  EXPECT_EQ(server->Bindings()[0]->Port(), 443);
  EXPECT_TRUE(server->SSL());
  const TkezWSSSL_Options ssl = server->SSLOptions();
  EXPECT_EQ(ssl.CertFile, "kez.pem");
  EXPECT_EQ(ssl.KeyFile, "kez.pem");
  EXPECT_EQ(ssl.RootCertFile, "kez.pem");
  EXPECT_EQ(ssl.Password, "");
  EXPECT_EQ(ssl.Port, 443);
  EXPECT_EQ(ssl.Version, tls1_2);

  TkezWSProtocol_AppRTC_Server* protocol = host.GetWebRTC();
  EXPECT_EQ(protocol->Server(), server);
  EXPECT_EQ(server->GetProtocolNames(), "apprtc.morvane");
  // Trim drops whitespace around the list's Text, which should equal the single JSON line built
  // from the host's ICE settings.
  EXPECT_EQ(Trim(protocol->AppRTC().IceServers.Text()), kezICEServersText(host.ICEServers));

  // Later commands keep the one protocol and binding.
  host.DoJSON(R"({"message":"nothing"})");
  EXPECT_EQ(host.GetWebRTC(), protocol);
  EXPECT_EQ(server->Bindings().Count(), 1);
}

TEST(kezCommand_WebRTC, IceConfigurationIsOneJSONLineOfTheSettings) {
  TkezICEServerSettings settings;
  EXPECT_EQ(
      kezICEServersText(settings),
      R"({"lifetimeDuration": "86400s","iceServers": [{"urls": ["stun:74.125.250.129:19302",)"
      R"("stun:[2001:4860:4864:5:8000::1]:19302"]},{"urls": [)"
      R"("turn:74.125.250.129:19305?transport=udp","turn:[2001:4860:4864:5:8000::1]:19305?)"
      R"(transport=udp","turn:74.125.250.129:19305?transport=tcp",)"
      R"("turn:[2001:4860:4864:5:8000::1]:19305?transport=tcp"],)"
      R"("username": "Pq7RtN2vLw8KhDs4Ue1Za/Bk5GyHn3Vd0X","credential": )"
      R"("Rk8sQwLz3Nc5Hv0TyAe9Gm/Ud7P=","maxRateKbps": "8000"}],"blockStatus": "NOT_BLOCKED",)"
      R"("iceTransportPolicy": "all"})");

  // An operator's account with JSON's special characters keeps the text valid.
  settings.TURNUserName = "an \"odd\"\\name";
  settings.TURNCredential = "line\nbreak";
  IkezJSONPtr document = CreateJSONDocument();
  document->Read(kezICEServersText(settings));
  IkezObjectJSONPtr servers = document->GetNode("iceServers");
  ASSERT_TRUE(servers);
  // Item 1 is the second entry of iceServers, the one that carries username and credential.
  IkezObjectJSONPtr turn = servers->GetItem(1);
  ASSERT_TRUE(turn);
  EXPECT_EQ(turn->GetNode("username")->Value().AsString(), "an \\\"odd\\\"\\\\name");
  EXPECT_EQ(turn->GetNode("credential")->Value().AsString(), "line\\u000Abreak");
  EXPECT_EQ(document->GetNode("iceTransportPolicy")->Value().AsString(), "all");
  FreeJSONDocument(document);
}

// The TURN servers' shared-secret scheme; expected values from Python's hmac module.
TEST(kezCommand_WebRTC, TimeLimitedTURNCredentials) {
  const struct {
    const char* Secret;
    const char* Name;
    int64_t Expiry;
    const char* UserName;
    const char* Credential;
  } cases[] = {
      {"north", "kez", 1700000000, "1700000000:kez", "MFrvGjNIjwOOtAOO3ctDA2Qr6+E="},
      {"", "", 0, "0:", "OMULkEY8i3k1y1l5jqF6MXE1eYs="},
  };
  // The user name is the expiry, a colon, then the name, so 1700000000 and "kez" give
  // "1700000000:kez"; an empty secret and name with expiry 0 still give "0:".
  for (const auto& c : cases) {
    const TkezTURNCredentials account = kezTURNCredentials(c.Secret, c.Name, c.Expiry);
    EXPECT_EQ(account.UserName, c.UserName);
    EXPECT_EQ(account.Credential, c.Credential);
  }
}

TEST(kezCommand_WebRTC, StartSetsRoomLinkAndURLEvenWhenTheServerRunsAlready) {
  TkezCommandLog_WebRTC host;
  const std::string port = std::to_string(nettest::FreePort());
  host.DoJSON(kSSLOff);
  host.DoJSON(StartCommand("127.0.0.1", port));
  ASSERT_TRUE(host.GetWSServer()->Active());
  EXPECT_EQ(host.GetWebRTC()->AppRTC().RoomLink, "https://127.0.0.1:" + port + "/r/");
  EXPECT_EQ(host.GetWebRTC()->AppRTC().WebSocketURL, "wss://127.0.0.1:" + port);

  host.DoJSON(StartCommand("example.org", "443"));
  // A second start on a running server changes only the links; the binding keeps the port of the
  // first start.
  EXPECT_EQ(host.GetWSServer()->Bindings()[0]->Port(), std::stoi(port));
  EXPECT_EQ(host.GetWebRTC()->AppRTC().RoomLink, "https://example.org:443/r/");
  EXPECT_EQ(host.GetWebRTC()->AppRTC().WebSocketURL, "wss://example.org:443");

  // A port that is not a number fails before anything changes.
  EXPECT_THROW(host.DoJSON(StartCommand("other.org", "x")), EConvertError);
  EXPECT_EQ(host.GetWebRTC()->AppRTC().WebSocketURL, "wss://example.org:443");
}

TEST(kezCommand_WebRTC, JavaScriptStringsStaySafeInsideAScriptElement) {
  struct Case {
    const char* text;
    const char* literal;
  } cases[] = {
      {"abc", "'abc'"},
      {"", "''"},
      {"/r/abc", "'/r/abc'"},
      {"it's", "'it\\x27s'"},
      {"a\\'b", "'a\\x5C\\x27b'"},
      {"</script><script>alert(1)</script>",
       "'\\x3C/script\\x3E\\x3Cscript\\x3Ealert(1)\\x3C/script\\x3E'"},
      {"x\"&y", "'x\\x22\\x26y'"},
      {"a\r\nb\tc", "'a\\x0D\\x0Ab\\x09c'"},
      {"\xE2\x80\xA8|\xE2\x80\xA9|\xE2\x82\xAC", "'\\u2028|\\u2029|\xE2\x82\xAC'"},
  };
  for (const Case& c : cases) EXPECT_EQ(kezJavaScriptString(c.text), c.literal) << c.text;
}
