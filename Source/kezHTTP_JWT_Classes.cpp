/*
 * Lookup, parsing and OpenSSL helpers shared by the three checkers. kezJWTAlgorithm maps a
 * header's "alg" to a row of a fixed table, and kezParseCompactJWT splits and decodes the token.
 * kezReadPublicKeyPEM turns PEM text into an owned EVP_PKEY, and kezVerifyDigestSignature runs one
 * digest verification with it. Every OpenSSL object here is held by a unique_ptr with its own free
 * function, and both OpenSSL helpers empty the thread's error queue on every return.
 */
#include "kezHTTP_JWT_Classes.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <array>

#include "Codecs.h"

namespace {

// ES sizes are twice the curve's coordinate length: 2 × 32 = 64 for P-256, 2 × 48 = 96 for P-384,
// and 2 × 66 = 132 for P-521, whose 521 bits round up to 66 bytes.
const std::array<TkezJWTAlgorithm, 9> kAlgorithms = {{
    {"HS256", jwtHS, EVP_sha256, {}, 0},
    {"HS384", jwtHS, EVP_sha384, {}, 0},
    {"HS512", jwtHS, EVP_sha512, {}, 0},
    {"RS256", jwtRS, EVP_sha256, {}, 0},
    {"RS384", jwtRS, EVP_sha384, {}, 0},
    {"RS512", jwtRS, EVP_sha512, {}, 0},
    {"ES256", jwtES, EVP_sha256, "prime256v1", 64},
    {"ES384", jwtES, EVP_sha384, "secp384r1", 96},
    {"ES512", jwtES, EVP_sha512, "secp521r1", 132},
}};

struct TBIOFree {
  void operator()(BIO* aBIO) const noexcept { BIO_free(aBIO); }
};
struct TX509Free {
  void operator()(X509* aX509) const noexcept { X509_free(aX509); }
};
struct TMDContextFree {
  void operator()(EVP_MD_CTX* aContext) const noexcept { EVP_MD_CTX_free(aContext); }
};

}  // namespace

const TkezJWTAlgorithm* kezJWTAlgorithm(std::string_view aName) {
  for (const TkezJWTAlgorithm& algorithm : kAlgorithms) {
    if (algorithm.Name == aName) return &algorithm;
  }
  return nullptr;
}

// Exactly two dots are required: for "a.b.c" first is 1 and second is 3, and a third find must
// fail. SigningInput is a view into aToken, so it is valid only while the token's storage lives.
bool kezParseCompactJWT(std::string_view aToken, TkezJWTCompact& aParts) {
  const size_t first = aToken.find('.');
  if (first == std::string_view::npos) return false;
  const size_t second = aToken.find('.', first + 1);
  if (second == std::string_view::npos || aToken.find('.', second + 1) != std::string_view::npos)
    return false;
  const std::string_view header = aToken.substr(0, first);
  const std::string_view payload = aToken.substr(first + 1, second - first - 1);
  const std::string_view signature = aToken.substr(second + 1);
  if (header.empty() || payload.empty() || signature.empty()) return false;
  if (!Base64URLDecodeStrict(header, aParts.Header) ||
      !Base64URLDecodeStrict(payload, aParts.Payload) ||
      !Base64URLDecodeStrict(signature, aParts.Signature)) {
    return false;
  }
  aParts.SigningInput = aToken.substr(0, second);
  return true;
}

TkezEVPKey kezReadPublicKeyPEM(std::string_view aPEM) {
  if (aPEM.empty()) return TkezEVPKey();
  // A failed read leaves errors on the thread's queue, where a TLS call would find them later.
  struct TClearErrors {
    ~TClearErrors() { ERR_clear_error(); }
  } clearErrors;
  auto read = [&aPEM]() {
    return std::unique_ptr<BIO, TBIOFree>(
        BIO_new_mem_buf(aPEM.data(), static_cast<int>(aPEM.size())));
  };
  // The first read consumes the buffer, so the certificate attempt below gets a fresh BIO over the
  // same text.
  if (auto bio = read(); bio != nullptr) {
    if (EVP_PKEY* key = PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr); key != nullptr)
      return TkezEVPKey(key);
  }
  if (auto bio = read(); bio != nullptr) {
    std::unique_ptr<X509, TX509Free> certificate(
        PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    // X509_get_pubkey returns its own reference, so the key outlives the certificate freed here; a
    // null result falls through as no key.
    if (certificate != nullptr) return TkezEVPKey(X509_get_pubkey(certificate.get()));
  }
  return TkezEVPKey();
}

bool kezVerifyDigestSignature(EVP_PKEY* aKey, const EVP_MD* aDigest, std::string_view aInput,
                              std::string_view aSignature, int aPadding) {
  struct TClearErrors {
    ~TClearErrors() { ERR_clear_error(); }
  } clearErrors;
  std::unique_ptr<EVP_MD_CTX, TMDContextFree> context(EVP_MD_CTX_new());
  if (context == nullptr) return false;
  EVP_PKEY_CTX* keyContext = nullptr;
  // keyContext belongs to context and is freed with it; it is used only to set RSA padding, and a
  // zero aPadding keeps the key type's default.
  if (EVP_DigestVerifyInit(context.get(), &keyContext, aDigest, nullptr, aKey) != 1) return false;
  if (aPadding != 0 && EVP_PKEY_CTX_set_rsa_padding(keyContext, aPadding) != 1) return false;
  return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(aSignature.data()),
                          aSignature.size(), reinterpret_cast<const unsigned char*>(aInput.data()),
                          aInput.size()) == 1;
}
