// RS256/384/512: RSASSA-PKCS1-v1_5 with an RSA public key of at least 2048 bits.
#pragma once

#include <string_view>

#include "kezHTTP_JWT_Classes.h"

class TkezHTTP_JWT_RSA : public TkezHTTP_JWT_Base {
 public:
  static constexpr int MinimumBits = 2048;

  // PEM text; any other key type, or a shorter key, leaves the checker without a key.
  explicit TkezHTTP_JWT_RSA(std::string_view aPublicKeyPEM);

  bool HasKey() const noexcept override { return FKey != nullptr; }
  bool Verify(const TkezJWTAlgorithm& aAlgorithm, std::string_view aSigningInput,
              std::string_view aSignature) const override;

 private:
  TkezEVPKey FKey;
};
