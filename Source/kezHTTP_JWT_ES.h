// ES256/384/512: ECDSA on P-256, P-384 or P-521, the signature being R and S side by side.
#pragma once

#include <string>
#include <string_view>

#include "kezHTTP_JWT_Classes.h"

class TkezHTTP_JWT_ES : public TkezHTTP_JWT_Base {
 public:
  // PEM text; a key that is not an elliptic-curve key leaves the checker without a key.
  explicit TkezHTTP_JWT_ES(std::string_view aPublicKeyPEM);

  bool HasKey() const noexcept override { return FKey != nullptr; }
  // Only the algorithm of the key's own curve verifies: ES256 with a P-384 key is refused.
  bool Verify(const TkezJWTAlgorithm& aAlgorithm, std::string_view aSigningInput,
              std::string_view aSignature) const override;
  const std::string& Curve() const noexcept { return FCurve; }

 private:
  TkezEVPKey FKey;
  std::string FCurve;
};
