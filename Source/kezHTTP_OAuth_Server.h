// The applications (OAuth2 clients) that an authorisation server knows, registered at run time
// and kept in memory only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kezWebSocket_Authentication.h"

class TkezHTTPOAuthApp {
 public:
  std::string AppName;
  std::string RedirectURI;
  std::string ClientId;
  std::string ClientSecret;
  int32_t ExpiresIn = 3600;  // seconds an access token lives
  bool RefreshToken = true;  // refresh tokens are issued
  // Seconds a refresh token lives: its own lifetime, longer than an access token's.
  int32_t RefreshExpiresIn = 86400;
};

// An application never changes once registered, so a request may keep it after it goes.
using TkezHTTPOAuthAppPtr = std::shared_ptr<const TkezHTTPOAuthApp>;

// The list of applications under its own lock.
class TkezHTTPOAuthApps {
 public:
  // False when an application of that name exists.
  bool Add(TkezHTTPOAuthAppPtr aApp);
  bool Remove(const std::string& aName);
  // The last registered application whose ClientId equals aClientId; null without one.
  TkezHTTPOAuthAppPtr FindClient(const std::string& aClientId) const;
  TkezHTTPOAuthAppPtr FindName(const std::string& aName) const;
  int Count() const;

 private:
  mutable std::mutex FLock;
  std::vector<TkezHTTPOAuthAppPtr> FItems;
};

class TkezHTTPComponentServer_OAuth : public TkezHTTPComponentServerAuthToken_Base {
 public:
  // New credentials: ClientId 32 upper-case hexadecimal digits of a new identifier, ClientSecret
  // 128 random bits in 32 upper-case hexadecimal digits. False when the name is taken or the
  // redirect address is unusable.
  bool RegisterApp(const std::string& aName, const std::string& aRedirectURI, std::string& ClientId,
                   std::string& ClientSecret);
  // An application with credentials of the operator's choosing; false when the name is taken,
  // an identifier or secret is empty or the redirect address is unusable.
  bool RegisterApp(const TkezHTTPOAuthApp& aApp);
  bool UnRegisterApp(const std::string& aName);
  TkezHTTPOAuthApps& Apps() noexcept { return FApps; }

 private:
  TkezHTTPOAuthApps FApps;
};

// An absolute http(s) address without a fragment or any character that could end a header line.
bool kezIsUsableRedirectURI(const std::string& aURI);
// aBytes random bytes (RAND_bytes) as hexadecimal digits; raises EOSError when none are to be
// had.
std::string kezRandomHex(size_t aBytes, bool aUpperCase);
