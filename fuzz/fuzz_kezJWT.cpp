// Tokens the fuzzer chooses through the JWT validator: the strict compact form, its base64url
// parts, the strict JSON of header and payload, the three signature families and the claims.
// Nothing may crash or escape the token check; a part that decodes encodes back to itself, and a
// token can only pass with the secret's own HMAC.
#include <openssl/hmac.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Codecs.h"
#include "Exceptions.h"
#include "kezHTTP_JWT_Server.h"
#include "kezJSON.h"

namespace {

const char kSecret[] = "fuzz secret";

TkezHTTPComponentServer_JWT& Validator() {
  static TkezHTTPComponentServer_JWT* validator = [] {
    auto* jwt = new TkezHTTPComponentServer_JWT();
    TkezHTTP_JWT_Server_Options options;
    options.Algorithms.HS.Secret = kSecret;
    options.Validations.Audience = "fuzz";
    jwt->SetJWTOptions(options);
    return jwt;
  }();
  return *validator;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string token(reinterpret_cast<const char*>(data), size);

  std::string bytes;
  if (Base64URLDecodeStrict(token, bytes) && Base64URLEncode(bytes) != token) std::abort();
  (void)kezIsStrictJSONObject(token);

  TkezJWTCompact parts;
  if (kezParseCompactJWT(token, parts)) {
    const std::string again = Base64URLEncode(parts.Header) + "." + Base64URLEncode(parts.Payload) +
                              "." + Base64URLEncode(parts.Signature);
    if (again != token) std::abort();
  }

  TkezHTTPComponentServer_JWT& jwt = Validator();
  std::string header;
  std::string payload;
  std::string error;
  bool signature = false;
  try {
    signature = jwt.Validate(token, header, payload, error);
  } catch (const Exception&) {  // NOLINT(bugprone-empty-catch): the refusals of a bad form
  }
  if (signature) {
    // Only HS tokens can pass here (no public keys are set), with the secret's own MAC.
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const TkezJWTAlgorithm* algorithm = nullptr;
    TkezJSON json;
    json.Read(parts.Header);
    if (const IkezObjectJSONPtr alg = json.GetNode("alg"); alg != nullptr)
      algorithm = kezJWTAlgorithm(alg->Value().AsString());
    if (algorithm == nullptr || algorithm->Family != jwtHS) std::abort();
    HMAC(algorithm->Digest(), kSecret, sizeof(kSecret) - 1,
         reinterpret_cast<const unsigned char*>(parts.SigningInput.data()),
         parts.SigningInput.size(), mac, &length);
    if (parts.Signature != std::string(reinterpret_cast<char*>(mac), length)) std::abort();
  }
  (void)jwt.IsJWTTokenValid(nullptr, token);
  return 0;
}
