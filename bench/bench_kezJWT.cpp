// Validations per second of HS256, RS256 and ES256 tokens through the JWT validator (signature
// and claims), beside OpenSSL's raw verification of the same signatures, the ceiling.
// scripts/bench-jwt.sh runs PyJWT on the same kinds of token in the same run.
#include <benchmark/benchmark.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <string>

#include "Codecs.h"
#include "kezHTTP_JWT_Server.h"

namespace {

const char kSecret[] = "a shared secret of more than 32 bytes";
const char kPayload[] = R"({"sub":"alice","iss":"bench","exp":4102444800})";

struct TFixture {
  TkezEVPKey RSA;
  TkezEVPKey EC;
  TkezHTTPComponentServer_JWT Validator;
  std::string HS256;
  std::string RS256;
  std::string ES256;
};

std::string PublicPEM(EVP_PKEY* aKey) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, aKey);
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<size_t>(length));
  BIO_free(bio);
  return text;
}

std::string Sign(EVP_PKEY* aKey, const std::string& aInput) {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, aKey);
  size_t length = 0;
  EVP_DigestSign(context, nullptr, &length, reinterpret_cast<const uint8_t*>(aInput.data()),
                 aInput.size());
  std::string signature(length, '\0');
  EVP_DigestSign(context, reinterpret_cast<uint8_t*>(signature.data()), &length,
                 reinterpret_cast<const uint8_t*>(aInput.data()), aInput.size());
  EVP_MD_CTX_free(context);
  signature.resize(length);
  return signature;
}

// R and S of a DER ECDSA signature, 32 bytes each.
std::string RawECDSA(const std::string& aDER) {
  const auto* der = reinterpret_cast<const uint8_t*>(aDER.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &der, static_cast<long>(aDER.size()));
  std::string raw(64, '\0');
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<uint8_t*>(raw.data()), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<uint8_t*>(raw.data()) + 32, 32);
  ECDSA_SIG_free(sig);
  return raw;
}

std::string Input(const char* aAlg) {
  return Base64URLEncode(std::string(R"({"alg":")") + aAlg + R"(","typ":"JWT"})") + "." +
         Base64URLEncode(std::string(kPayload));
}

TFixture& Fixture() {
  static TFixture* fixture = [] {
    auto* f = new TFixture();
    f->RSA.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
    f->EC.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    TkezHTTP_JWT_Server_Options options;
    options.Algorithms.HS.Secret = kSecret;
    options.Algorithms.RS.PublicKey.SetText(PublicPEM(f->RSA.get()));
    options.Algorithms.ES.PublicKey.SetText(PublicPEM(f->EC.get()));
    f->Validator.SetJWTOptions(options);
    const std::string hs = Input("HS256");
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), kSecret, sizeof(kSecret) - 1, reinterpret_cast<const uint8_t*>(hs.data()),
         hs.size(), mac, &length);
    f->HS256 = hs + "." + Base64URLEncode(std::span<const uint8_t>(mac, length));
    const std::string rs = Input("RS256");
    f->RS256 = rs + "." + Base64URLEncode(Sign(f->RSA.get(), rs));
    const std::string es = Input("ES256");
    f->ES256 = es + "." + Base64URLEncode(RawECDSA(Sign(f->EC.get(), es)));
    return f;
  }();
  return *fixture;
}

void Validate(benchmark::State& state, const std::string& aToken) {
  TkezHTTPComponentServer_JWT& validator = Fixture().Validator;
  for (auto _ : state) {
    if (!validator.IsJWTTokenValid(nullptr, aToken)) state.SkipWithError("token refused");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_kezJWT_HS256(benchmark::State& state) {
  Validate(state, Fixture().HS256);
}
void BM_kezJWT_RS256(benchmark::State& state) {
  Validate(state, Fixture().RS256);
}
void BM_kezJWT_ES256(benchmark::State& state) {
  Validate(state, Fixture().ES256);
}

// OpenSSL alone on the same signing input and signature: no parsing, no JSON, no claims.
void RawVerify(benchmark::State& state, EVP_PKEY* aKey, const std::string& aInput,
               const std::string& aSignature) {
  for (auto _ : state) {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, aKey);
    const int verified = EVP_DigestVerify(
        context, reinterpret_cast<const uint8_t*>(aSignature.data()), aSignature.size(),
        reinterpret_cast<const uint8_t*>(aInput.data()), aInput.size());
    EVP_MD_CTX_free(context);
    if (verified != 1) state.SkipWithError("signature refused");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_OpenSSL_HS256(benchmark::State& state) {
  const std::string input = Input("HS256");
  for (auto _ : state) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), kSecret, sizeof(kSecret) - 1, reinterpret_cast<const uint8_t*>(input.data()),
         input.size(), mac, &length);
    benchmark::DoNotOptimize(mac[0]);
  }
  state.SetItemsProcessed(state.iterations());
}
void BM_OpenSSL_RS256(benchmark::State& state) {
  TFixture& f = Fixture();
  const std::string input = Input("RS256");
  RawVerify(state, f.RSA.get(), input, Sign(f.RSA.get(), input));
}
void BM_OpenSSL_ES256(benchmark::State& state) {
  TFixture& f = Fixture();
  const std::string input = Input("ES256");
  RawVerify(state, f.EC.get(), input, Sign(f.EC.get(), input));
}

BENCHMARK(BM_kezJWT_HS256);
BENCHMARK(BM_kezJWT_RS256);
BENCHMARK(BM_kezJWT_ES256);
BENCHMARK(BM_OpenSSL_HS256);
BENCHMARK(BM_OpenSSL_RS256);
BENCHMARK(BM_OpenSSL_ES256);

}  // namespace
