// What the three signature checkers share: the nine algorithm names, the strict reading of a
// token's compact form, the checker base and the reading of PEM public keys.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

enum TkezJWTFamily { jwtHS, jwtRS, jwtES };

struct TkezJWTAlgorithm {
  std::string_view Name;
  TkezJWTFamily Family;
  const EVP_MD* (*Digest)();
  std::string_view Curve;  // ES: the group the key must be on
  size_t SignatureSize;    // ES: the bytes of R and S together
};

// One of "HS256" ... "ES512", compared exactly; null for any other name ("none" among them).
const TkezJWTAlgorithm* kezJWTAlgorithm(std::string_view aName);

// A token in compact form: header, payload and signature, each in the URL-safe base64 alphabet
// without padding, joined by exactly two dots.
struct TkezJWTCompact {
  std::string_view SigningInput;  // header "." payload as received
  std::string Header;             // decoded
  std::string Payload;            // decoded
  std::string Signature;          // decoded bytes
};

// False for anything but the strict compact form: another number of dots, an empty part, a
// character outside the alphabet (padding and blanks included) or a part no bytes encode so.
bool kezParseCompactJWT(std::string_view aToken, TkezJWTCompact& aParts);

// A checker holds its key parsed once and is never changed after, so threads share it freely.
class TkezHTTP_JWT_Base {
 public:
  virtual ~TkezHTTP_JWT_Base() = default;
  // A checker without a usable key refuses every token.
  virtual bool HasKey() const noexcept = 0;
  // The signature of aSigningInput by the algorithm, which must be of this checker's family.
  virtual bool Verify(const TkezJWTAlgorithm& aAlgorithm, std::string_view aSigningInput,
                      std::string_view aSignature) const = 0;
};

struct TkezEVPKeyFree {
  void operator()(EVP_PKEY* aKey) const noexcept { EVP_PKEY_free(aKey); }
};
using TkezEVPKey = std::unique_ptr<EVP_PKEY, TkezEVPKeyFree>;

// The public key of PEM text: a "PUBLIC KEY" block or a certificate's key; null otherwise.
TkezEVPKey kezReadPublicKeyPEM(std::string_view aPEM);
// EVP_DigestVerify of aSignature, in the key type's own encoding, over aInput.
bool kezVerifyDigestSignature(EVP_PKEY* aKey, const EVP_MD* aDigest, std::string_view aInput,
                              std::string_view aSignature, int aPadding = 0);
