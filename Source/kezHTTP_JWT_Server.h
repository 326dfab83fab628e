// The JWT validator that the server's authentication can point at: bearer tokens signed with
// HS256/384/512, RS256/384/512 or ES256/384/512 are admitted when their signature and time
// claims hold.
//
// Keys are parsed when the options are set, into an immutable snapshot that checks share; a
// family without a usable key refuses its tokens, and no handler can make a key of one family
// serve another.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "Classes.h"
#include "kezHTTP_JWT_ES.h"
#include "kezHTTP_JWT_HMAC.h"
#include "kezHTTP_JWT_RSA.h"
#include "kezWebSocket_Authentication.h"

class TkezHTTP_JWT_Server_Algorithm_Options {
 public:
  bool Enabled = true;
};

class TkezHTTP_JWT_Server_HS_Options : public TkezHTTP_JWT_Server_Algorithm_Options {
 public:
  std::string Secret;
};

class TkezHTTP_JWT_Server_RS_Options : public TkezHTTP_JWT_Server_Algorithm_Options {
 public:
  TStringList PublicKey;  // PEM lines
};

class TkezHTTP_JWT_Server_ES_Options : public TkezHTTP_JWT_Server_Algorithm_Options {
 public:
  TStringList PublicKey;  // PEM lines
};

class TkezHTTP_JWT_Server_Algorithms_Options {
 public:
  TkezHTTP_JWT_Server_ES_Options ES;
  TkezHTTP_JWT_Server_HS_Options HS;
  TkezHTTP_JWT_Server_RS_Options RS;
};

class TkezHTTP_JWT_Server_Validations_Options {
 public:
  bool Expiration = true;
  bool Issued = true;
  bool NotBefore = true;
  // Empty: not checked. Otherwise "aud" (a text or a list of texts) must hold Audience and
  // "iss" must equal Issuer.
  std::string Audience;
  std::string Issuer;
  // Seconds of clock difference allowed to the time claims.
  int32_t Leeway = 0;
};

class TkezHTTP_JWT_Server_Options {
 public:
  TkezHTTP_JWT_Server_Algorithms_Options Algorithms;
  TkezHTTP_JWT_Server_Validations_Options Validations;
};

using TkezHTTPJWTBeforeRequestEvent = std::function<void(
    TObject* Sender, TkezWSConnection* aConnection, const TStringList& aHeaders, bool& Cancel)>;
using TkezHTTPJWTBeforeValidateTokenEvent = std::function<void(
    TObject* Sender, TkezWSConnection* aConnection, const std::string& aToken, bool& Cancel)>;
using TkezHTTPJWTBeforeValidateSignatureEvent =
    std::function<void(TObject* Sender, TkezWSConnection* aConnection, const std::string& aHeader,
                       const std::string& aPayload, std::string& Secret)>;
using TkezHTTPJWTAfterValidateTokenEvent =
    std::function<void(TObject* Sender, TkezWSConnection* aConnection, const std::string& aToken,
                       const std::string& aHeader, const std::string& aPayload,
                       const std::string& aError, bool& Valid)>;
using TkezHTTPJWTExceptionEvent =
    std::function<void(TObject* Sender, TkezWSConnection* aConnection, const std::exception& E)>;

class TkezHTTPComponentServer_JWT : public TkezHTTPComponentServerAuthToken_Base {
 public:
  TkezHTTPComponentServer_JWT();

  TkezHTTP_JWT_Server_Options JWTOptions() const;
  // Copies the options and parses their keys; checks already running finish with the old ones.
  void SetJWTOptions(const TkezHTTP_JWT_Server_Options& value);

  // The request check: OnJWTBeforeRequest may accept it without a token; otherwise the bearer
  // token of its "Authorization" line decides.
  bool IsJWTTokenValid(TkezWSConnection* aConnection, const TStringList& aHeaders);
  // The token check; never raises (exceptions go to OnJWTException and answer false).
  bool IsJWTTokenValid(TkezWSConnection* aConnection, const std::string& aToken);
  // The signature alone; its exceptions reach the caller.
  bool Validate(const std::string& aJWT, std::string& aHeader, std::string& aPayload,
                std::string& aError);

  bool IsTokenValid(TkezWSConnection* aConnection, const TStringList& aHeaders) override {
    return IsJWTTokenValid(aConnection, aHeaders);
  }
  bool IsTokenValid(TkezWSConnection* aConnection, const std::string& aToken) override {
    return IsJWTTokenValid(aConnection, aToken);
  }

  // Assigned before the component is attached; called on connection threads.
  TkezHTTPJWTBeforeRequestEvent OnJWTBeforeRequest;
  TkezHTTPJWTBeforeValidateTokenEvent OnJWTBeforeValidateToken;
  TkezHTTPJWTBeforeValidateSignatureEvent OnJWTBeforeValidateSignature;
  TkezHTTPJWTAfterValidateTokenEvent OnJWTAfterValidateToken;
  TkezHTTPJWTExceptionEvent OnJWTException;

 private:
  // The options and the checkers made from them; never changed once made.
  struct TKeys {
    TkezHTTP_JWT_Server_Options Options;
    std::unique_ptr<const TkezHTTP_JWT_HMAC> HMAC;
    std::unique_ptr<const TkezHTTP_JWT_RSA> RSA;
    std::unique_ptr<const TkezHTTP_JWT_ES> ES;
  };

  std::shared_ptr<const TKeys> Keys() const;
  bool DoValidateSignature(const TKeys& aKeys, TkezWSConnection* aConnection,
                           const std::string& aJWT, std::string& aHeader, std::string& aPayload,
                           std::string& aError);
  static bool DoValidateClaims(const TkezHTTP_JWT_Server_Validations_Options& aValidations,
                               const std::string& aPayload, std::string& aError);

  mutable std::mutex FLock;
  std::shared_ptr<const TKeys> FKeys;
};
