// HS256/384/512: HMAC of the signing input keyed with a shared secret.
#pragma once

#include <string>

#include "kezHTTP_JWT_Classes.h"

class TkezHTTP_JWT_HMAC : public TkezHTTP_JWT_Base {
 public:
  explicit TkezHTTP_JWT_HMAC(std::string aSecret);
  ~TkezHTTP_JWT_HMAC() override;

  // An empty secret is no key, and neither is PEM text: a public key is public, and taking it as
  // an HMAC secret would let anyone sign (algorithm confusion).
  bool HasKey() const noexcept override { return FHasKey; }
  bool Verify(const TkezJWTAlgorithm& aAlgorithm, std::string_view aSigningInput,
              std::string_view aSignature) const override;

 private:
  std::string FSecret;
  bool FHasKey;
};
