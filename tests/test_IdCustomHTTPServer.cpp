// The HTTP server on real sockets, with curl as the client: plain and TLS on one server.
#include <gtest/gtest.h>

#include "IdCustomHTTPServer.h"
#include "IdSSLOpenSSL.h"
#include "TestCertificates.h"
#include "TestProcess.h"

namespace {

struct CurlResult {
  int exitCode;
  std::string output;
};

CurlResult Curl(std::vector<std::string> args) {
  args.insert(args.begin(), {"/usr/bin/curl", "-s", "--max-time", "20"});
  TestProcess curl(args);
  curl.CloseInput();
  int code = curl.WaitForExit(30000);
  return {code, curl.Output()};
}

// A server with a plain and a TLS binding on ephemeral loopback ports; the TLS one is chosen
// by port, as a deployment with one TLS port does.
class HTTPServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    const TestCertificates& certificates = TestCertificates::Get();
    TLS.SSLOptions.CertFile = certificates.ServerCert;
    TLS.SSLOptions.KeyFile = certificates.ServerKey;
    Server.Bindings().Add("127.0.0.1", 0);
    Server.Bindings().Add("127.0.0.1", 0);
    Server.SetIOHandler(&TLS);
    Server.OnQuerySSLPort = [this](uint16_t port) { return port == TLSPort(); };
    Server.HTTP().KeepAlive = true;
    Server.HTTP().OnCommandGet = [](TIdContext*, TIdHTTPRequestInfo& request,
                                    TIdHTTPResponseInfo& response) {
      response.SetContentType("text/plain");
      response.ContentText = request.Command + " " + request.Document;
    };
    Server.SetActive(true);
  }
  void TearDown() override { Server.SetActive(false); }

  uint16_t PlainPort() { return Server.Bindings()[0]->Port(); }
  uint16_t TLSPort() { return Server.Bindings()[1]->Port(); }

  TIdServerIOHandlerSSLOpenSSL TLS;
  TIdHTTPServer Server;
};

}  // namespace

TEST_F(HTTPServerFixture, ServesPlainAndTLSPortsOfOneServer) {
  CurlResult plain = Curl({"http://127.0.0.1:" + std::to_string(PlainPort()) + "/a%20b"});
  EXPECT_EQ(plain.exitCode, 0);
  EXPECT_EQ(plain.output, "GET /a b");

  CurlResult tls = Curl({"--cacert", TestCertificates::Get().CA,
                         "https://localhost:" + std::to_string(TLSPort()) + "/secure"});
  EXPECT_EQ(tls.exitCode, 0);
  EXPECT_EQ(tls.output, "GET /secure");

  // Plain text on the TLS port fails the handshake without disturbing the server.
  CurlResult wrong = Curl({"http://127.0.0.1:" + std::to_string(TLSPort()) + "/"});
  EXPECT_NE(wrong.exitCode, 0);
  EXPECT_EQ(Curl({"http://127.0.0.1:" + std::to_string(PlainPort()) + "/again"}).output,
            "GET /again");
}

TEST_F(HTTPServerFixture, KeepsTheConnectionForSeveralRequests) {
  std::string base = "http://127.0.0.1:" + std::to_string(PlainPort());
  CurlResult both = Curl({"-v", base + "/one", base + "/two"});
  EXPECT_EQ(both.exitCode, 0);
  EXPECT_NE(both.output.find("GET /one"), std::string::npos) << both.output;
  EXPECT_NE(both.output.find("GET /two"), std::string::npos) << both.output;
  EXPECT_NE(both.output.find("Re-using existing connection"), std::string::npos) << both.output;
}

TEST_F(HTTPServerFixture, MalformedRequestGetsBadRequestAndServerStaysUp) {
  CurlResult bad = Curl({"-o", "/dev/null", "-w", "%{http_code}", "-X", "GET /x",
                         "http://127.0.0.1:" + std::to_string(PlainPort()) + "/"});
  EXPECT_EQ(bad.output, "400");
  EXPECT_EQ(Curl({"http://127.0.0.1:" + std::to_string(PlainPort()) + "/ok"}).output, "GET /ok");
}
