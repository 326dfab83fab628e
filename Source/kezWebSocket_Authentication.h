// What the server's authentication works with: the per-connection verdict, the store of
// one-time sessions, the base class of the token components that can be attached, and the
// readers of credentials from request paths and "Authorization" headers.
//
// Credentials are secrets: every comparison of a password, session identifier or token is
// constant-time, and texts meant for logs pass through kezRedactCredentials.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "Classes.h"
#include "Objects.h"

class TkezWSConnection;

enum TwsAuthentication {
  authNone,
  authSession,
  authURL,
  authBasic,
  authOAuth2,
  authJWT,
  authOAuth2Provider
};

// The base of the components that accept bearer tokens (the JWT validator, the OAuth2 server
// and provider). The server asks them only what is declared here.
class TkezHTTPComponentServerAuthToken_Base : public TObject {
 public:
  ~TkezHTTPComponentServerAuthToken_Base() override = default;

  // The token test on a request's header lines (HTTP/1 lines, or an HTTP/2 "name=value" list).
  virtual bool IsTokenValid(TkezWSConnection* aConnection, const TStringList& aHeaders) = 0;
  // The token test on the token of an "Authorization: Bearer" header.
  virtual bool IsTokenValid(TkezWSConnection* aConnection, const std::string& aToken) = 0;
  // The request's body, read from the connection once the component takes the request; the
  // header lines stay as they were.
  using TkezRequestBodyReader = std::function<std::string()>;
  // The component's own HTTP endpoints: true when it wrote the response.
  virtual bool DoProcessHTTP(TkezWSConnection* aConnection, const TStringList& aHeaders,
                             const TkezRequestBodyReader& aReadBody) {
    return false;
  }
  // Documents that only a token holder may fetch (the OAuth2 provider's).
  virtual bool IsPrivateEndpoint(const std::string& aDocument) { return false; }
};

// A connection's authentication state: decided before the handshake for a WebSocket, per
// request for HTTP. Used on the connection's own thread.
class TkezWSConnectionAuthentication {
 public:
  bool Authenticated = false;
  TwsAuthentication AuthType = authNone;
  std::string User;
  std::string Password;

  // Made on first read: a new identifier (32 upper-case hexadecimal digits).
  const std::string& SessionID();
  void SetSessionID(std::string value) { FSessionID = std::move(value); }

  // Back to no verdict; the session identifier stays.
  void Reset();

 private:
  std::string FSessionID;
};

// One-time sessions: made by a successful session request, taken by the one connection that
// uses the identifier. Entries expire after LifeTime seconds and at most MaxSessions are kept
// (the oldest go first); both are applied on every add.
class TkezWSAuthenticationSessions {
 public:
  struct TEntry {
    std::string SessionID;
    std::string User;
    std::string Password;
    uint64_t Expires = 0;  // tick count in milliseconds; 0: never
  };

  // False when an entry with that identifier exists (it is kept as it was).
  bool Add(const std::string& aSessionID, const std::string& aUser, const std::string& aPassword,
           int32_t aLifeTime, int32_t aMaxSessions);
  // Finds, removes and returns the live entry in one locked step, so two connections can never
  // both take one session.
  bool Take(const std::string& aSessionID, TEntry& aEntry);
  int Count() const;
  void Clear();

 private:
  void Purge(uint64_t aNow, int32_t aMaxSessions);

  mutable std::mutex FLock;
  std::deque<TEntry> FEntries;  // oldest first
};

// Equal texts, compared in time that does not depend on where they differ or on their lengths.
bool kezSameSecret(std::string_view a, std::string_view b) noexcept;

// "/kez/auth/url/<user>/<password>[/...]": the two items after the prefix; false when the path
// has fewer than six "/"-separated items.
bool kezAuthURLCredentials(std::string_view aPath, std::string& aUser, std::string& aPassword);
// "/kez/auth/session/<id>[/...]": the identifier; "" when the path has fewer than five items.
std::string kezAuthSessionID(std::string_view aPath);
// "/kez/req/auth/session/<user>[/<password>[/...]]": false when the path has fewer than six
// items; the password is "" without a seventh.
bool kezAuthSessionRequestCredentials(std::string_view aPath, std::string& aUser,
                                      std::string& aPassword);

// Decoded Basic credentials split at the first ":" (a password may hold ":"); false without one.
bool kezSplitBasicCredentials(std::string_view aDecoded, std::string& aUser,
                              std::string& aPassword);
// The value of the first "Authorization" header line (HTTP/1 "Authorization: v" or HTTP/2
// "authorization=v"), trimmed; "" when there is none.
std::string kezAuthorizationValue(const TStringList& aHeaders);
// An "Authorization" value split at its first space into the scheme word and the rest (trimmed).
void kezSplitAuthorization(std::string_view aValue, std::string& aScheme, std::string& aData);
// The token of an "Authorization: Bearer" value; "" for another scheme.
std::string kezBearerToken(std::string_view aValue);

// The text with the credentials of auth paths (user and password, session identifiers) and the
// values of "Authorization" headers replaced by "********".
std::string kezRedactCredentials(std::string_view aText);
