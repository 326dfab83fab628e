/*
 * ES256/384/512 checking. The constructor keeps only an EC key and its group name. Verify refuses
 * any algorithm whose table curve differs from that name, then rewrites the raw R and S signature
 * as DER for kezVerifyDigestSignature.
 */
#include "kezHTTP_JWT_ES.h"

#include <openssl/bn.h>
#include <openssl/ec.h>

#include <memory>

namespace {

struct TECDSASigFree {
  void operator()(ECDSA_SIG* aSig) const noexcept { ECDSA_SIG_free(aSig); }
};

// R and S, each half of the fixed-length signature, as the DER that EVP verifies.
bool SignatureDER(std::string_view aRaw, std::string& aDER) {
  // Verify has already matched the size to the table, so for ES256 the 64 bytes split into two
  // 32-byte big-endian integers.
  const size_t half = aRaw.size() / 2;
  const auto* bytes = reinterpret_cast<const unsigned char*>(aRaw.data());
  std::unique_ptr<ECDSA_SIG, TECDSASigFree> sig(ECDSA_SIG_new());
  if (sig == nullptr) return false;
  BIGNUM* r = BN_bin2bn(bytes, static_cast<int>(half), nullptr);
  BIGNUM* s = BN_bin2bn(bytes + half, static_cast<int>(half), nullptr);
  // On success ECDSA_SIG_set0 takes r and s, and they are freed with sig; on failure they are
  // still owned here, and BN_free ignores null.
  if (r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return false;
  }
  // The first call only measures; the second writes and advances out.
  const int length = i2d_ECDSA_SIG(sig.get(), nullptr);
  if (length <= 0) return false;
  aDER.resize(static_cast<size_t>(length));
  auto* out = reinterpret_cast<unsigned char*>(aDER.data());
  return i2d_ECDSA_SIG(sig.get(), &out) == length;
}

}  // namespace

TkezHTTP_JWT_ES::TkezHTTP_JWT_ES(std::string_view aPublicKeyPEM) {
  TkezEVPKey key = kezReadPublicKeyPEM(aPublicKeyPEM);
  if (key == nullptr || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) return;
  char name[64] = {};
  size_t length = 0;
  if (EVP_PKEY_get_group_name(key.get(), name, sizeof(name), &length) != 1) return;
  FCurve.assign(name, length);
  FKey = std::move(key);
}

bool TkezHTTP_JWT_ES::Verify(const TkezJWTAlgorithm& aAlgorithm, std::string_view aSigningInput,
                             std::string_view aSignature) const {
  if (FKey == nullptr || aAlgorithm.Family != jwtES || aAlgorithm.Curve != FCurve ||
      aSignature.size() != aAlgorithm.SignatureSize) {
    return false;
  }
  std::string der;
  if (!SignatureDER(aSignature, der)) return false;
  return kezVerifyDigestSignature(FKey.get(), aAlgorithm.Digest(), aSigningInput, der);
}
