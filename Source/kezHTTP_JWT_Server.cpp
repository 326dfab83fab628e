/*
 * Bearer-token authentication for the server component. SetJWTOptions parses the three families'
 * keys into an immutable TKeys snapshot swapped under FLock, and each token check takes one
 * snapshot and uses it throughout. A check runs the before-request and before-token handlers, then
 * DoValidateSignature (strict parsing, header "alg", family flag, optional per-token key, family
 * checker), then DoValidateClaims (time, audience, issuer). Finally OnJWTAfterValidateToken sees
 * or changes the result. Parsing failures are thrown as Exception and become false in the token
 * check.
 */
#include "kezHTTP_JWT_Server.h"

#include <chrono>
#include <cmath>
#include <cstdlib>

#include "Exceptions.h"
#include "kezJSON.h"
#include "kezWebSocket_Helpers.h"

namespace {

const char kNotSplit[] = "JWT is invalid, cannot be splitted.";
const char kNotValidated[] = "JWT cannot be validated";

// Each line gets a trailing newline: {"A", "B"} gives "A\nB\n", the same text built for the
// checkers and in DoValidateSignature, so the two compare equal.
std::string PEMText(const TStringList& aLines) {
  std::string text;
  for (const std::string& line : aLines) text.append(line).append("\n");
  return text;
}

std::string FamilyName(TkezJWTFamily aFamily) {
  switch (aFamily) {
    case jwtHS:
      return "HS";
    case jwtRS:
      return "RS";
    case jwtES:
      return "ES";
  }
  return std::string();
}

// A strict object's member as text (a string's raw content) when it is of the kind asked for.
IkezObjectJSONPtr Member(TkezJSON& aDocument, std::string_view aName) {
  return aDocument.GetNode(aName);
}

// The number's text must be consumed entirely and be finite: "1e400" overflows to infinity and is
// refused.
bool NumberOf(const IkezObjectJSONPtr& aNode, double& aValue) {
  if (aNode == nullptr || aNode->JSONType() != kezJSONNumber) return false;
  const std::string text = aNode->Value().AsString();
  char* end = nullptr;
  aValue = std::strtod(text.c_str(), &end);
  return end == text.c_str() + text.size() && std::isfinite(aValue);
}

bool IsText(const IkezObjectJSONPtr& aNode, const std::string& aText) {
  if (aNode == nullptr || aNode->JSONType() != kezJSONString) return false;
  // Value() is a copy: the text pointer must not outlive it.
  const Variant value = aNode->Value();
  const std::string* text = value.TextPtr();
  return text != nullptr && *text == aText;
}

// A single string equal to the audience, or a list holding one such string; any other kind fails.
bool AudienceHolds(const IkezObjectJSONPtr& aNode, const std::string& aAudience) {
  if (IsText(aNode, aAudience)) return true;
  if (aNode == nullptr || aNode->JSONType() != kezJSONList) return false;
  for (int32_t i = 0; i < aNode->Count(); ++i) {
    if (IsText(aNode->GetItem(i), aAudience)) return true;
  }
  return false;
}

}  // namespace

TkezHTTPComponentServer_JWT::TkezHTTPComponentServer_JWT() {
  // FKeys is never null after construction, so Keys() can be dereferenced; default options enable
  // all families but give none of them a usable key.
  SetJWTOptions(TkezHTTP_JWT_Server_Options());
}

TkezHTTP_JWT_Server_Options TkezHTTPComponentServer_JWT::JWTOptions() const {
  return Keys()->Options;
}

void TkezHTTPComponentServer_JWT::SetJWTOptions(const TkezHTTP_JWT_Server_Options& value) {
  // Parsing happens before the lock, which is held only for the pointer swap.
  auto keys = std::make_shared<TKeys>();
  keys->Options = value;
  keys->HMAC = std::make_unique<TkezHTTP_JWT_HMAC>(value.Algorithms.HS.Secret);
  keys->RSA = std::make_unique<TkezHTTP_JWT_RSA>(PEMText(value.Algorithms.RS.PublicKey));
  keys->ES = std::make_unique<TkezHTTP_JWT_ES>(PEMText(value.Algorithms.ES.PublicKey));
  std::lock_guard<std::mutex> guard(FLock);
  FKeys = std::move(keys);
}

std::shared_ptr<const TkezHTTPComponentServer_JWT::TKeys> TkezHTTPComponentServer_JWT::Keys()
    const {
  std::lock_guard<std::mutex> guard(FLock);
  return FKeys;
}

bool TkezHTTPComponentServer_JWT::IsJWTTokenValid(TkezWSConnection* aConnection,
                                                  const TStringList& aHeaders) {
  bool valid = false;
  // The handler admits the request by setting the flag to true; without that, a request with no
  // Authorization header is refused.
  if (OnJWTBeforeRequest) OnJWTBeforeRequest(this, aConnection, aHeaders, valid);
  if (valid || !kezHasAuthorization(aHeaders)) return valid;
  const std::string token = kezBearerToken(kezAuthorizationValue(aHeaders));
  // An empty bearer value is refused before any parsing.
  return !token.empty() && IsJWTTokenValid(aConnection, token);
}

bool TkezHTTPComponentServer_JWT::IsJWTTokenValid(TkezWSConnection* aConnection,
                                                  const std::string& aToken) {
  try {
    bool cancel = false;
    if (OnJWTBeforeValidateToken) OnJWTBeforeValidateToken(this, aConnection, aToken, cancel);
    if (cancel) return false;
    // One snapshot serves both the signature and the claims, even if the options change meanwhile.
    const std::shared_ptr<const TKeys> keys = Keys();
    std::string header;
    std::string payload;
    std::string error;
    bool valid = DoValidateSignature(*keys, aConnection, aToken, header, payload, error);
    // A false result without a message comes from the checker's Verify.
    if (!valid && error.empty()) error = "Invalid signature";
    if (valid) valid = DoValidateClaims(keys->Options.Validations, payload, error);
    // The handler sees the error text and may flip valid either way.
    if (OnJWTAfterValidateToken)
      OnJWTAfterValidateToken(this, aConnection, aToken, header, payload, error, valid);
    return valid;
  } catch (const std::exception& e) {
    // Whatever was decided before, a check that did not finish admits nothing.
    if (OnJWTException) {
      try {
        OnJWTException(this, aConnection, e);
      } catch (...) {  // NOLINT(bugprone-empty-catch): the handler's own fault changes nothing
      }
    }
    return false;
  }
}

bool TkezHTTPComponentServer_JWT::Validate(const std::string& aJWT, std::string& aHeader,
                                           std::string& aPayload, std::string& aError) {
  aError.clear();
  // Only the signature is checked: no claims and no before or after token handlers, and
  // OnJWTBeforeValidateSignature gets a null connection. Thrown Exceptions pass through to the
  // caller.
  return DoValidateSignature(*Keys(), nullptr, aJWT, aHeader, aPayload, aError);
}

bool TkezHTTPComponentServer_JWT::DoValidateSignature(const TKeys& aKeys,
                                                      TkezWSConnection* aConnection,
                                                      const std::string& aJWT, std::string& aHeader,
                                                      std::string& aPayload, std::string& aError) {
  TkezJWTCompact parts;
  if (!kezParseCompactJWT(aJWT, parts)) throw Exception(kNotSplit);
  // These are filled before the header is checked, so OnJWTBeforeValidateSignature and Validate's
  // caller see the decoded parts even when a later check throws.
  aHeader = parts.Header;
  aPayload = parts.Payload;
  if (!kezIsStrictJSONObject(parts.Header)) throw Exception(kNotValidated);
  TkezJSON header;
  header.Read(parts.Header);
  // Extensions we do not know must not be ignored: "crit" names them.
  if (header.GetNode("crit") != nullptr) throw Exception(kNotValidated);
  const IkezObjectJSONPtr alg = header.GetNode("alg");
  if (alg == nullptr || alg->JSONType() != kezJSONString) throw Exception(kNotValidated);
  const TkezJWTAlgorithm* algorithm = kezJWTAlgorithm(alg->Value().AsString());
  // Unknown names, "none" among them, end here as an exception.
  if (algorithm == nullptr) throw Exception(kNotValidated);

  const TkezHTTP_JWT_Server_Algorithms_Options& options = aKeys.Options.Algorithms;
  const TkezHTTP_JWT_Base* checker = nullptr;
  bool enabled = false;
  // key is built the same way as the snapshot checker's input, so a value the handler leaves
  // unchanged keeps the snapshot checker.
  std::string key;
  switch (algorithm->Family) {
    case jwtHS:
      enabled = options.HS.Enabled;
      checker = aKeys.HMAC.get();
      key = options.HS.Secret;
      break;
    case jwtRS:
      enabled = options.RS.Enabled;
      checker = aKeys.RSA.get();
      key = PEMText(options.RS.PublicKey);
      break;
    case jwtES:
      enabled = options.ES.Enabled;
      checker = aKeys.ES.get();
      key = PEMText(options.ES.PublicKey);
      break;
  }
  if (!enabled) {
    aError += FamilyName(algorithm->Family) + " Algorithm not supported";
    return false;
  }
  // A key the handler supplies serves this token only, and only in the token's own family: an
  // RSA key given for an HS token is refused as an HMAC secret would be.
  std::unique_ptr<TkezHTTP_JWT_Base> replaced;
  if (OnJWTBeforeValidateSignature) {
    std::string secret = key;
    OnJWTBeforeValidateSignature(this, aConnection, aHeader, aPayload, secret);
    // A changed value builds a new checker through the family's own constructor, so it meets the
    // same rules. PEM text given as an HS secret, a non-RSA key or one under 2048 bits, or a
    // non-EC key all leave it without a key.
    if (secret != key) {
      switch (algorithm->Family) {
        case jwtHS:
          replaced = std::make_unique<TkezHTTP_JWT_HMAC>(std::move(secret));
          break;
        case jwtRS:
          replaced = std::make_unique<TkezHTTP_JWT_RSA>(secret);
          break;
        case jwtES:
          replaced = std::make_unique<TkezHTTP_JWT_ES>(secret);
          break;
      }
      checker = replaced.get();
    }
  }
  if (checker == nullptr || !checker->HasKey()) {
    aError += "No usable " + FamilyName(algorithm->Family) + " key";
    return false;
  }
  // Verify checks the family again, and for ES it refuses an algorithm whose curve differs from
  // the key's.
  return checker->Verify(*algorithm, parts.SigningInput, parts.Signature);
}

bool TkezHTTPComponentServer_JWT::DoValidateClaims(
    const TkezHTTP_JWT_Server_Validations_Options& aValidations, const std::string& aPayload,
    std::string& aError) {
  if (!kezIsStrictJSONObject(aPayload)) {
    aError += "Invalid payload. ";
    return false;
  }
  TkezJSON payload;
  payload.Read(aPayload);
  // now is in whole seconds since the epoch; a negative Leeway counts as zero.
  const double now = std::floor(
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
  const double leeway = aValidations.Leeway > 0 ? aValidations.Leeway : 0;
  bool valid = true;
  // A present claim that is not a number fails its check.
  auto check = [&](bool aEnabled, std::string_view aName, auto aHolds) {
    const IkezObjectJSONPtr node = Member(payload, aName);
    // A disabled check or an absent claim passes; every check still runs, so the error messages
    // accumulate.
    if (!aEnabled || node == nullptr) return;
    double value = 0;
    if (NumberOf(node, value) && aHolds(value)) return;
    aError += "Invalid " + std::string(aName) + " value. ";
    valid = false;
  };
  check(aValidations.Issued, "iat", [&](double iat) { return now + leeway >= iat; });
  check(aValidations.NotBefore, "nbf", [&](double nbf) { return now + leeway >= nbf; });
  // A token is alive while now is before "exp", not at it.
  check(aValidations.Expiration, "exp", [&](double exp) { return now < exp + leeway; });
  // Audience and Issuer are checked whenever they are set, and a missing "aud" or "iss" then
  // fails.
  if (!aValidations.Audience.empty() &&
      !AudienceHolds(Member(payload, "aud"), aValidations.Audience)) {
    aError += "Invalid aud value. ";
    valid = false;
  }
  if (!aValidations.Issuer.empty() && !IsText(Member(payload, "iss"), aValidations.Issuer)) {
    aError += "Invalid iss value. ";
    valid = false;
  }
  return valid;
}
