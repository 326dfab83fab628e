/*
 * HMAC checking with a secret kept for the checker's life and wiped when it is destroyed; Verify
 * recomputes the MAC and compares it with the decoded signature.
 */
#include "kezHTTP_JWT_HMAC.h"

#include <openssl/crypto.h>
#include <openssl/hmac.h>

TkezHTTP_JWT_HMAC::TkezHTTP_JWT_HMAC(std::string aSecret)
    : FSecret(std::move(aSecret)),
      FHasKey(!FSecret.empty() && FSecret.find("-----BEGIN") == std::string::npos) {}

TkezHTTP_JWT_HMAC::~TkezHTTP_JWT_HMAC() {
  OPENSSL_cleanse(FSecret.data(), FSecret.size());
}

bool TkezHTTP_JWT_HMAC::Verify(const TkezJWTAlgorithm& aAlgorithm, std::string_view aSigningInput,
                               std::string_view aSignature) const {
  if (!FHasKey || aAlgorithm.Family != jwtHS) return false;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (HMAC(aAlgorithm.Digest(), FSecret.data(), static_cast<int>(FSecret.size()),
           reinterpret_cast<const unsigned char*>(aSigningInput.data()), aSigningInput.size(), mac,
           &length) == nullptr) {
    return false;
  }
  // Sizes are compared first, then the bytes in constant time: HS256 gives 32 bytes, so a 31-byte
  // signature fails without reading past it.
  return aSignature.size() == length && CRYPTO_memcmp(mac, aSignature.data(), length) == 0;
}
