// The OAuth2 server's own rules: parameters, registration, and tokens that it holds until they
// expire. The endpoints are driven by a real client in e2e/test_oauth2.py.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kezHTTP_OAuth2_Server.h"

namespace {

// The test expects kezOAuth2Parameters to split on '&' and then '='. A piece without '=' gets an
// empty value, an empty piece is skipped, and "=v" gets an empty name. '+' and %XX become their
// characters, while a malformed escape such as %ZZ stays literal.
TEST(OAuth2Parameters, SplitAndDecoded) {
  const TkezOAuth2Parameters parameters = kezOAuth2Parameters(
      "a=1&state=x%20y+z%26w&empty=&bare&&=v&bad=%ZZ&redirect_uri=https%3A%2F%2Fc");
  const TkezOAuth2Parameters expected = {
      {"a", "1"},     {"state", "x y z&w"},         {"empty", ""}, {"bare", ""}, {"", "v"},
      {"bad", "%ZZ"}, {"redirect_uri", "https://c"}};
  EXPECT_EQ(parameters, expected);
  EXPECT_TRUE(kezOAuth2Parameters("").empty());
}

TEST(OAuth2Registration, CredentialsAndRedirectAddresses) {
  TkezHTTPComponentServer_OAuth2 oauth2;
  std::string id;
  std::string secret;
  // RegisterApp creates a 32-character id and a 32-character uppercase-hex secret, and the two
  // differ.
  ASSERT_TRUE(oauth2.RegisterApp("app", "https://client/cb", id, secret));
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(secret.size(), 32u);
  EXPECT_EQ(secret.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_NE(id, secret);
  // A name already registered is refused, even with another redirect address.
  EXPECT_FALSE(oauth2.RegisterApp("app", "https://client/other", id, secret));
  // Redirects with CR LF, a non-HTTP scheme, a fragment or a relative path are refused, so the
  // count stays at one app.
  for (const char* redirect : {"https://client/cb\r\nSet-Cookie: x=1", "javascript:alert(1)",
                               "https://client/cb#fragment", "/relative"}) {
    EXPECT_FALSE(oauth2.RegisterApp("bad", redirect, id, secret)) << redirect;
  }
  EXPECT_EQ(oauth2.Apps().Count(), 1);
  EXPECT_TRUE(oauth2.UnRegisterApp("app"));
  EXPECT_EQ(oauth2.Apps().Count(), 0);
}

TEST(OAuth2Tokens, AddedTokensServeUntilTheyExpireOrGo) {
  TkezHTTPComponentServer_OAuth2 oauth2;
  TkezHTTPOAuthApp app;
  app.AppName = "app";
  app.RedirectURI = "https://client/cb";
  app.ClientId = "id";
  app.ClientSecret = "secret";
  app.RefreshToken = false;
  ASSERT_TRUE(oauth2.RegisterApp(app));
  const auto now = TkezOAuth2Clock::now();
  // A token for an unknown app is refused, and so is one whose expiry equals now.
  EXPECT_FALSE(oauth2.AddToken("nobody", "t", now + std::chrono::hours(1), ""));
  EXPECT_FALSE(oauth2.AddToken("app", "t", now, ""));
  ASSERT_TRUE(oauth2.AddToken("app", "long", now + std::chrono::hours(1), ""));
  ASSERT_TRUE(oauth2.AddToken("app", "short", now + std::chrono::seconds(1), ""));
  EXPECT_TRUE(oauth2.IsOAuth2TokenValid(nullptr, std::string("short")));
  // Lookup is exact: a prefix of a stored token is refused, and so is an empty string.
  EXPECT_FALSE(oauth2.IsOAuth2TokenValid(nullptr, std::string("shor")));
  EXPECT_FALSE(oauth2.IsOAuth2TokenValid(nullptr, std::string()));

  TStringList headers;
  headers.Add("GET / HTTP/1.1");
  // Found from the request's headers with the "Bearer" scheme.
  headers.Add("authorization: Bearer long");
  EXPECT_TRUE(oauth2.IsOAuth2TokenValid(nullptr, headers));

  // 1.1 s outlasts the one-second expiry of "short".
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_FALSE(oauth2.IsOAuth2TokenValid(nullptr, std::string("short")));
  EXPECT_EQ(oauth2.RequestCount(), 1);  // the expired one is gone from the list

  // RemoveToken answers true only while the token is held.
  EXPECT_TRUE(oauth2.RemoveToken("long"));
  EXPECT_FALSE(oauth2.RemoveToken("long"));
  EXPECT_FALSE(oauth2.IsOAuth2TokenValid(nullptr, std::string("long")));
}

TEST(OAuth2Tokens, ApplicationEventsMayDecide) {
  TkezHTTPComponentServer_OAuth2 oauth2;
  // Aggregate order: AppName, RedirectURI, ClientId, ClientSecret.
  TkezHTTPOAuthApp app{"app", "https://client/cb", "id", "secret"};
  ASSERT_TRUE(oauth2.RegisterApp(app));
  ASSERT_TRUE(oauth2.AddToken("app", "t", TkezOAuth2Clock::now() + std::chrono::hours(1), "r"));
  std::string seen;
  // The handler sees the matched request with its App and Token and may overturn the verdict; here
  // the last AddToken argument arrives as the refresh token.
  oauth2.OnOAuth2AfterValidateAccessToken =
      [&seen](TObject*, TkezWSConnection*, const TkezHTTPOAuth2Request& request, bool& valid) {
        seen = request.App->AppName + "|" + request.Token.RefreshToken;
        valid = false;
      };
  EXPECT_FALSE(oauth2.IsOAuth2TokenValid(nullptr, std::string("t")));
  EXPECT_EQ(seen, "app|r");
  // Cancelling before the request admits even an unknown token, and the after-validate handler
  // that refuses everything does not change that answer.
  oauth2.OnOAuth2BeforeRequest = [](TObject*, TkezWSConnection*, const TStringList&, bool& cancel) {
    cancel = true;
  };
  EXPECT_TRUE(oauth2.IsOAuth2TokenValid(nullptr, std::string("anything")));
}

}  // namespace
