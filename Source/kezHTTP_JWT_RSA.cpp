/*
 * RS256/384/512 checking: the constructor keeps only RSA keys of MinimumBits or more, and Verify
 * asks for PKCS#1 v1.5 padding on every check.
 */
#include "kezHTTP_JWT_RSA.h"

#include <openssl/rsa.h>

TkezHTTP_JWT_RSA::TkezHTTP_JWT_RSA(std::string_view aPublicKeyPEM) {
  TkezEVPKey key = kezReadPublicKeyPEM(aPublicKeyPEM);
  if (key != nullptr && EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_RSA &&
      EVP_PKEY_get_bits(key.get()) >= MinimumBits) {
    FKey = std::move(key);
  }
}

bool TkezHTTP_JWT_RSA::Verify(const TkezJWTAlgorithm& aAlgorithm, std::string_view aSigningInput,
                              std::string_view aSignature) const {
  if (FKey == nullptr || aAlgorithm.Family != jwtRS) return false;
  return kezVerifyDigestSignature(FKey.get(), aAlgorithm.Digest(), aSigningInput, aSignature,
                                  RSA_PKCS1_PADDING);
}
