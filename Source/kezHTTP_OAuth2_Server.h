// The OAuth2 authorisation server (authorisation-code grant with refresh tokens, PKCE for the
// applications that send a challenge). It answers its two endpoints inside the WebSocket server's
// HTTP front-end, over TLS only, and tells the server's authentication whether a bearer token is
// one it issued and that is still alive.
//
// Requests, codes and tokens live in one list under its lock; every state change (and the code
// or token it makes) happens under that lock, and handlers get copies.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "Classes.h"
#include "kezHTTP_OAuth_Server.h"

class TkezHTTPOAuth2Server_Authorization {
 public:
  bool Enabled = true;
  std::string URL = "/kez/oauth2/auth";
};

class TkezHTTPOAuth2Server_Token {
 public:
  bool Enabled = true;
  std::string URL = "/kez/oauth2/token";
};

class TkezHTTPOAuth2Server_Options {
 public:
  TkezHTTPOAuth2Server_Authorization Authorization;
  TkezHTTPOAuth2Server_Token Token;
  // Seconds a sign-in may wait and an unexchanged code lives (at most 600), and the most
  // requests waiting for either at once (the oldest go first).
  int32_t RequestLifeTime = 600;
  int32_t MaxRequests = 10000;
};

enum TkezHTTPOAuth2State { oat2RequestAuthorization, oat2AuthorizationCode, oat2AccessToken };

using TkezOAuth2Clock = std::chrono::system_clock;

class TkezHTTPOAuth2AccessToken {
 public:
  std::string AccessToken;
  std::string RefreshToken;
  TkezOAuth2Clock::time_point Expires;
  TkezOAuth2Clock::time_point RefreshExpires;
  // Whole seconds until Expires; -1 once it has passed.
  int64_t ExpiresIn() const;
};

class TkezHTTPOAuth2Authentication {
 public:
  std::string User;  // the password is checked, never kept
};

class TkezHTTPOAuth2Request {
 public:
  std::string ID;
  TkezHTTPOAuth2State CurrentState = oat2RequestAuthorization;
  std::string Response_Type;
  std::string Client_Id;
  std::string Redirect_URI;
  bool RedirectURIGiven = false;  // the application named it, so the exchange must repeat it
  std::string Scope;
  std::string State;
  std::string CodeChallenge;  // PKCE, S256
  TkezHTTPOAuthAppPtr App;
  std::string AuthorizationCode;
  TkezHTTPOAuth2AccessToken Token;
  TkezHTTPOAuth2Authentication Authentication;
  // While waiting for the sign-in or the exchange of its code.
  TkezOAuth2Clock::time_point Deadline;
};

using TkezHTTPOAuth2BeforeRequestEvent = std::function<void(
    TObject* Sender, TkezWSConnection* aConnection, const TStringList& aHeaders, bool& Cancel)>;
using TkezHTTPOAuth2AuthenticationEvent = std::function<void(
    TkezWSConnection* Connection, const TkezHTTPOAuth2Request& OAuth2, const std::string& aUser,
    const std::string& aPassword, bool& Authenticated)>;
using TkezHTTPOAuth2BeforeDispatchPageEvent =
    std::function<void(TObject* Sender, const TkezHTTPOAuth2Request& OAuth2, std::string& HTML)>;
using TkezHTTPOAuth2AfterTokenEvent =
    std::function<void(TObject* Sender, TkezWSConnection* Connection,
                       const TkezHTTPOAuth2Request& OAuth2, const std::string& aResponse)>;
using TkezHTTPOAuth2AfterValidateAccessTokenEvent =
    std::function<void(TObject* Sender, TkezWSConnection* Connection,
                       const TkezHTTPOAuth2Request& OAuth2, bool& IsValid)>;

// The two token tests that the server's authentication asks.
class TkezHTTPComponentServer_OAuth2_Base : public TkezHTTPComponentServer_OAuth {
 public:
  virtual bool IsOAuth2TokenValid(TkezWSConnection* aConnection, const TStringList& aHeaders) = 0;
  virtual bool IsOAuth2TokenValid(TkezWSConnection* aConnection, const std::string& aToken) = 0;

  bool IsTokenValid(TkezWSConnection* aConnection, const TStringList& aHeaders) override {
    return IsOAuth2TokenValid(aConnection, aHeaders);
  }
  bool IsTokenValid(TkezWSConnection* aConnection, const std::string& aToken) override {
    return IsOAuth2TokenValid(aConnection, aToken);
  }
};

// What an endpoint answers, written to the connection by DoProcessHTTP.
class TkezHTTPOAuth2Answer {
 public:
  enum TKind { oaNone, oaStatus, oaResponse, oaRedirect };
  TKind Kind = oaNone;  // oaNone: answered with nothing (OnOAuth2BeforeRequest cancelled)
  int Code = 0;
  std::string Text;  // the status text
  std::string ContentType;
  std::string Body;
  std::string Location;
  TStringList Headers;
};

// name=value pairs of a query or a form body: split at "&", "+" read as a space, names and
// values percent-decoded.
using TkezOAuth2Parameters = std::vector<std::pair<std::string, std::string>>;
TkezOAuth2Parameters kezOAuth2Parameters(std::string_view aText);

class TkezHTTPComponentServer_OAuth2 : public TkezHTTPComponentServer_OAuth2_Base {
 public:
  TkezHTTPOAuth2Server_Options OAuth2Options() const;
  void SetOAuth2Options(const TkezHTTPOAuth2Server_Options& value);

  // A token issued elsewhere for a registered application: false without the application or
  // when aExpires has passed.
  bool AddToken(const std::string& aAppName, const std::string& aToken,
                TkezOAuth2Clock::time_point aExpires, const std::string& aRefreshToken);
  bool RemoveToken(const std::string& aToken);
  // Requests in the list (waiting, coded or holding tokens).
  int RequestCount() const;

  bool DoProcessHTTP(TkezWSConnection* aConnection, const TStringList& aHeaders,
                     const TkezRequestBodyReader& aReadBody) override;
  // The endpoints without the writing: false when the request is not for them. The connection
  // goes to the events only and may be null.
  bool DoEndpoint(TkezWSConnection* aConnection, const TStringList& aHeaders,
                  const TkezRequestBodyReader& aReadBody, TkezHTTPOAuth2Answer& aAnswer);
  bool IsOAuth2TokenValid(TkezWSConnection* aConnection, const TStringList& aHeaders) override;
  bool IsOAuth2TokenValid(TkezWSConnection* aConnection, const std::string& aToken) override;

  // Assigned before the component is attached; called on connection threads.
  TkezHTTPOAuth2BeforeRequestEvent OnOAuth2BeforeRequest;
  TkezHTTPOAuth2AuthenticationEvent OnOAuth2Authentication;
  TkezHTTPOAuth2BeforeDispatchPageEvent OnOAuth2BeforeDispatchPage;
  TkezHTTPOAuth2AfterTokenEvent OnOAuth2AfterAccessToken;
  TkezHTTPOAuth2AfterTokenEvent OnOAuth2AfterRefreshToken;
  TkezHTTPOAuth2AfterValidateAccessTokenEvent OnOAuth2AfterValidateAccessToken;

 private:
  using TRequestPtr = std::shared_ptr<TkezHTTPOAuth2Request>;

  // The endpoint steps; false: answered 404 by the caller.
  bool DoAuthorization(const TkezOAuth2Parameters& aParameters, TkezHTTPOAuth2Answer& aAnswer);
  bool DoSignIn(TkezWSConnection* aConnection, const TkezOAuth2Parameters& aParameters,
                TkezHTTPOAuth2Answer& aAnswer);
  void DoToken(TkezWSConnection* aConnection, const TStringList& aHeaders,
               const TkezOAuth2Parameters& aParameters, TkezHTTPOAuth2Answer& aAnswer);
  // The answers of the token endpoint (an error, or the token's JSON).
  std::string DoExchangeCode(const TkezOAuth2Parameters& aParameters, const TkezHTTPOAuthApp& aApp,
                             int& aStatus, TkezHTTPOAuth2Request& aCopy);
  std::string DoRefresh(const TkezOAuth2Parameters& aParameters, const TkezHTTPOAuthApp& aApp,
                        int& aStatus, TkezHTTPOAuth2Request& aCopy);
  // The sign-in page for a request, with an error line (may be empty).
  std::string SignInPage(const TkezHTTPOAuth2Request& aRequest, const std::string& aError) const;

  // Under FRequestsLock: drops what has outlived every lifetime and, past the cap, the oldest
  // waiting requests.
  void PurgeLocked(TkezOAuth2Clock::time_point aNow, size_t aRoom);
  void AddRequest(TRequestPtr aRequest);

  mutable std::mutex FOptionsLock;
  TkezHTTPOAuth2Server_Options FOAuth2Options;
  mutable std::mutex FRequestsLock;
  std::deque<TRequestPtr> FRequests;  // oldest first
};
