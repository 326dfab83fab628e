// The JWT validator: a table of tokens (algorithm x key x claims) admitted or refused, the
// strict compact form, the events, and a server on loopback that asks it on upgrades and HTTP
// requests. RS and ES tokens are signed here with OpenSSL's own signing calls; the HS256 one is
// RFC 7515's example.
#include <gtest/gtest.h>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Codecs.h"
#include "kezHTTP_JWT_Server.h"
#include "kezJSON.h"
#include "kezServerTestSupport.h"
#include "kezWebSocket.h"

namespace {

using namespace servertest;

struct TKey {
  TkezEVPKey Key;
  std::string PublicPEM;
};

// MakeKey calls OpenSSL's quick keygen with a bit count when aBits is above zero (RSA) and with
// aParameter as the curve name otherwise. It then writes the public half as PEM into a memory BIO
// and copies that text out. The new key is handed to TkezEVPKey.
TKey MakeKey(const char* aType, const char* aParameter, size_t aBits = 0) {
  EVP_PKEY* key = aBits > 0 ? EVP_PKEY_Q_keygen(nullptr, nullptr, aType, aBits)
                            : EVP_PKEY_Q_keygen(nullptr, nullptr, aType, aParameter);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key);
  char* data = nullptr;
  // BIO_get_mem_data returns the length, and the buffer has no terminating NUL, so the string is
  // built from data and length; the text is copied before BIO_free releases the buffer.
  const long length = BIO_get_mem_data(bio, &data);
  TKey result{TkezEVPKey(key), std::string(data, static_cast<size_t>(length))};
  BIO_free(bio);
  return result;
}

// Function-local static: the 2048-bit key is generated once per test process and shared by every
// test, so a token signed in Token always matches the PEM that KeyedOptions hands to the
// validator.
const TKey& RSAKey() {
  static const TKey key = MakeKey("RSA", nullptr, 2048);
  return key;
}
// All three curve keys are made on the first call and reused after. Any name other than "P-256" or
// "P-384" gets the P-521 key.
const TKey& ECKey(const char* aCurve) {
  static const TKey p256 = MakeKey("EC", "P-256");
  static const TKey p384 = MakeKey("EC", "P-384");
  static const TKey p521 = MakeKey("EC", "P-521");
  const std::string curve = aCurve;
  return curve == "P-256" ? p256 : curve == "P-384" ? p384 : p521;
}

// One segment of the compact form: the JSON text, base64url-encoded.
std::string Part(const std::string& aJSON) {
  return Base64URLEncode(aJSON);
}

// Signed with OpenSSL: RS as PKCS#1 v1.5, ES turned from DER into R and S of aHalf bytes each.
std::string Sign(EVP_PKEY* aKey, const EVP_MD* aDigest, const std::string& aInput,
                 size_t aHalf = 0) {
  // Two-pass DigestSign: the call with a null buffer only reports the largest possible length; the
  // second writes the signature and sets length to its real size. The resize is needed because DER
  // ECDSA signatures vary in length.
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestSignInit(context, nullptr, aDigest, nullptr, aKey);
  size_t length = 0;
  EVP_DigestSign(context, nullptr, &length, reinterpret_cast<const uint8_t*>(aInput.data()),
                 aInput.size());
  std::string signature(length, '\0');
  EVP_DigestSign(context, reinterpret_cast<uint8_t*>(signature.data()), &length,
                 reinterpret_cast<const uint8_t*>(aInput.data()), aInput.size());
  EVP_MD_CTX_free(context);
  signature.resize(length);
  // aHalf of zero means RS: the PKCS#1 bytes are the JWS signature unchanged.
  if (aHalf == 0) return signature;
  const auto* der = reinterpret_cast<const uint8_t*>(signature.data());
  // The DER SEQUENCE is parsed into R and S, and BN_bn2binpad left-pads each with zeros to aHalf
  // bytes. For P-256 that is 32 + 32 = 64 bytes, the size ESSignatureMustHaveItsFixedLength
  // checks.
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &der, static_cast<long>(signature.size()));
  std::string raw(aHalf * 2, '\0');
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<uint8_t*>(raw.data()),
               static_cast<int>(aHalf));
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<uint8_t*>(raw.data()) + aHalf,
               static_cast<int>(aHalf));
  ECDSA_SIG_free(sig);
  return raw;
}

// One-shot HMAC; length is set by the digest, for example 32 bytes for SHA-256.
std::string HMACSign(const EVP_MD* aDigest, const std::string& aKey, const std::string& aInput) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(aDigest, aKey.data(), static_cast<int>(aKey.size()),
       reinterpret_cast<const uint8_t*>(aInput.data()), aInput.size(), mac, &length);
  return std::string(reinterpret_cast<char*>(mac), length);
}

// The HS secret shared by Token and KeyedOptions. Each use converts it to std::string, which stops
// at the terminating NUL.
const char kSecret[] = "a secret of thirty-two bytes....";

// A token of the algorithm over the payload, signed with the key the table expects for it.
std::string Token(const std::string& aAlg, const std::string& aPayload,
                  const std::string& aHeader = "") {
  // An empty aHeader gets a default header naming aAlg. A given header is signed verbatim, so a
  // test can sign over a header whose alg differs from aAlg, while the key and digest still follow
  // aAlg.
  const std::string header =
      aHeader.empty() ? "{\"alg\":\"" + aAlg + "\",\"typ\":\"JWT\"}" : aHeader;
  const std::string input = Part(header) + "." + Part(aPayload);
  std::string signature;
  // The characters after the two-letter family pick the hash, and anything other than "256" or
  // "384" means SHA-512. Traced: "ES512" gives SHA-512, the P-521 key and 66-byte halves (521 bits
  // rounded up to whole bytes).
  const std::string bits = aAlg.substr(2);
  const EVP_MD* digest = bits == "256" ? EVP_sha256() : bits == "384" ? EVP_sha384() : EVP_sha512();
  // rfind with position 0 is a prefix test. An alg outside HS, RS and ES leaves the signature
  // empty.
  if (aAlg.rfind("HS", 0) == 0) {
    signature = HMACSign(digest, kSecret, input);
  } else if (aAlg.rfind("RS", 0) == 0) {
    signature = Sign(RSAKey().Key.get(), digest, input);
  } else if (aAlg.rfind("ES", 0) == 0) {
    const char* curve = bits == "256" ? "P-256" : bits == "384" ? "P-384" : "P-521";
    const size_t half = bits == "256" ? 32 : bits == "384" ? 48 : 66;
    signature = Sign(ECKey(curve).Key.get(), digest, input, half);
  }
  return input + "." + Base64URLEncode(signature);
}

// Unix time in whole seconds, the unit of exp, nbf and iat.
int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Claims("exp", 100) yields {"sub":"alice","exp":100}.
std::string Claims(const std::string& aName, int64_t aValue) {
  return "{\"sub\":\"alice\",\"" + aName + "\":" + std::to_string(aValue) + "}";
}

// Options hold one key per family, so the EC key must be on the curve the ES token under test
// uses; HS and RS tokens ignore aCurve.
TkezHTTP_JWT_Server_Options KeyedOptions(const char* aCurve = "P-256") {
  TkezHTTP_JWT_Server_Options options;
  options.Algorithms.HS.Secret = kSecret;
  options.Algorithms.RS.PublicKey.SetText(RSAKey().PublicPEM);
  options.Algorithms.ES.PublicKey.SetText(ECKey(aCurve).PublicPEM);
  return options;
}

// The verdict and what the events saw.
struct TCheck {
  bool Valid = false;
  // Error stays empty unless OnJWTAfterValidateToken fired, and Exception stays empty unless
  // OnJWTException fired.
  std::string Error;
  std::string Exception;
};

// Each call replaces any handlers already set on those two events with ones that write into this
// call's result.
TCheck Check(TkezHTTPComponentServer_JWT& aJWT, const std::string& aToken) {
  TCheck check;
  aJWT.OnJWTAfterValidateToken =
      [&check](TObject*, TkezWSConnection*, const std::string&, const std::string&,
               const std::string&, const std::string& aError, bool&) { check.Error = aError; };
  aJWT.OnJWTException = [&check](TObject*, TkezWSConnection*, const std::exception& e) {
    check.Exception = e.what();
  };
  // Checked with no WebSocket connection.
  check.Valid = aJWT.IsJWTTokenValid(nullptr, aToken);
  return check;
}

TEST(JWTValidation, EveryAlgorithmWithItsKeyIsAdmittedAndATamperedOneRefused) {
  for (const char* alg :
       {"HS256", "HS384", "HS512", "RS256", "RS384", "RS512", "ES256", "ES384", "ES512"}) {
    const std::string family = std::string(alg).substr(0, 2);
    // ES384 needs P-384 and ES512 needs P-521; every other algorithm gets P-256, which only ES256
    // uses.
    const char* curve = std::string(alg) == "ES384"   ? "P-384"
                        : std::string(alg) == "ES512" ? "P-521"
                                                      : "P-256";
    TkezHTTPComponentServer_JWT jwt;
    jwt.SetJWTOptions(KeyedOptions(curve));
    const std::string token = Token(alg, Claims("exp", Now() + 60));
    EXPECT_TRUE(Check(jwt, token).Valid) << alg;
    // One changed character in the signature's first byte.
    std::string tampered = token;
    // at is the first character of the signature segment. Swapping it between 'A' and 'B' alters
    // the signature's first byte, and the test expects "Invalid signature" for all nine
    // algorithms.
    const size_t at = tampered.rfind('.') + 1;
    tampered[at] = tampered[at] == 'A' ? 'B' : 'A';
    const TCheck refused = Check(jwt, tampered);
    EXPECT_FALSE(refused.Valid) << alg;
    EXPECT_EQ(refused.Error, "Invalid signature") << alg;
  }
}

TEST(JWTValidation, RFC7515ExampleHS256) {
  const std::string token =
      "eyJ0eXAiOiJKV1QiLA0KICJhbGciOiJIUzI1NiJ9."
      "eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0"
      "cnVlfQ.dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
  std::string key;
  // The example's key is decoded to raw bytes; ASSERT stops the test if that fails, since
  // everything after depends on it.
  ASSERT_TRUE(Base64URLDecodeStrict(
      "AyM1SysPpbyDfgZld3umj1qzKObwVMkoqQ-EstJQLr_T-1qS0gZH75aKtMN3Yj0iPS4hcgUuTwjAzZr1Z9CAow",
      key));
  TkezHTTPComponentServer_JWT jwt;
  TkezHTTP_JWT_Server_Options options;
  options.Algorithms.HS.Secret = key;
  jwt.SetJWTOptions(options);
  std::string header;
  std::string payload;
  std::string error;
  // Validate fills header with the decoded header text byte for byte, CR LF included. It returns
  // true although exp has passed, so the test expects the time claims to be judged only on the
  // IsJWTTokenValid path.
  EXPECT_TRUE(jwt.Validate(token, header, payload, error));
  EXPECT_EQ(header, "{\"typ\":\"JWT\",\r\n \"alg\":\"HS256\"}");
  // Its "exp" (2011) has passed: refused with the check, admitted without it.
  const TCheck expired = Check(jwt, token);
  EXPECT_FALSE(expired.Valid);
  EXPECT_EQ(expired.Error, "Invalid exp value. ");
  // The change only takes effect after SetJWTOptions is called again, so the test expects options
  // to be taken at that call.
  options.Validations.Expiration = false;
  jwt.SetJWTOptions(options);
  EXPECT_TRUE(Check(jwt, token).Valid);
}

TEST(JWTValidation, ClaimsTable) {
  const int64_t now = Now();
  struct Case {
    std::string Name;
    std::string Payload;
    bool Valid;
    const char* Error;
  };
  // Claim errors are joined, each ending in ". ", with nbf before exp as "two failures" shows.
  // "exp now" is refused, so exp must lie after the current second. A duplicate key, a non-object
  // payload or broken JSON gives "Invalid payload. " instead of a claim error.
  const std::vector<Case> cases = {
      {"no time claims", "{\"sub\":\"alice\"}", true, ""},
      {"exp a minute ago", Claims("exp", now - 60), false, "Invalid exp value. "},
      {"exp now", Claims("exp", now), false, "Invalid exp value. "},
      {"exp in a minute", Claims("exp", now + 60), true, ""},
      {"nbf in a minute", Claims("nbf", now + 60), false, "Invalid nbf value. "},
      {"nbf a minute ago", Claims("nbf", now - 60), true, ""},
      {"iat in a minute", Claims("iat", now + 60), false, "Invalid iat value. "},
      {"exp as text", "{\"exp\":\"" + std::to_string(now + 60) + "\"}", false,
       "Invalid exp value. "},
      {"nbf as null", "{\"nbf\":null}", false, "Invalid nbf value. "},
      {"two failures", "{\"nbf\":" + std::to_string(now + 60) + ",\"exp\":1}", false,
       "Invalid nbf value. Invalid exp value. "},
      {"duplicate exp", "{\"exp\":1,\"exp\":" + std::to_string(now + 60) + "}", false,
       "Invalid payload. "},
      {"payload not an object", "[1]", false, "Invalid payload. "},
      {"payload cut short", "{\"sub\":\"alice\"", false, "Invalid payload. "},
      {"trailing garbage", "{\"sub\":\"alice\"}x", false, "Invalid payload. "},
  };
  TkezHTTPComponentServer_JWT jwt;
  jwt.SetJWTOptions(KeyedOptions());
  for (const Case& c : cases) {
    // Every case is signed with HS256 under the configured secret, so only the claims decide.
    const TCheck check = Check(jwt, Token("HS256", c.Payload));
    EXPECT_EQ(check.Valid, c.Valid) << c.Name;
    EXPECT_EQ(check.Error, c.Error) << c.Name;
  }
}

TEST(JWTValidation, LeewayAudienceAndIssuer) {
  TkezHTTP_JWT_Server_Options options = KeyedOptions();
  // With 30 s of leeway, an exp ten seconds in the past is still admitted.
  options.Validations.Leeway = 30;
  options.Validations.Audience = "echo";
  options.Validations.Issuer = "https://issuer";
  TkezHTTPComponentServer_JWT jwt;
  jwt.SetJWTOptions(options);
  const std::string exp = std::to_string(Now() - 10);
  const std::string good =
      "{\"iss\":\"https://issuer\",\"aud\":[\"other\",\"echo\"],\"exp\":" + exp + "}";
  EXPECT_TRUE(Check(jwt, Token("HS256", good)).Valid);
  // With iss correct and aud wrong, only the aud error is reported. With iss missing while Issuer
  // is set, the token is refused.
  EXPECT_EQ(Check(jwt, Token("HS256", "{\"iss\":\"https://issuer\",\"aud\":\"other\"}")).Error,
            "Invalid aud value. ");
  EXPECT_EQ(Check(jwt, Token("HS256", "{\"aud\":\"echo\"}")).Error, "Invalid iss value. ");
}

TEST(JWTValidation, StrictFormAndHeaderRefusals) {
  TkezHTTPComponentServer_JWT jwt;
  jwt.SetJWTOptions(KeyedOptions());
  // dot is the first separator, between header and payload.
  const std::string good = Token("HS256", "{}");
  const size_t dot = good.find('.');
  struct Case {
    std::string Name;
    std::string Token;
    const char* Exception;
  };
  // The two messages separate the stages: form errors are reported before any JSON is read, and
  // header errors after the split succeeds.
  const char* notSplit = "JWT is invalid, cannot be splitted.";
  const char* notValidated = "JWT cannot be validated";
  const std::vector<Case> cases = {
      {"two parts", good.substr(0, good.rfind('.')), notSplit},
      {"four parts", good + ".x", notSplit},
      {"padding", good + "=", notSplit},
      {"blank", good.substr(0, dot) + " " + good.substr(dot), notSplit},
      {"standard alphabet", good.substr(0, dot) + "+" + good.substr(dot + 1), notSplit},
      {"empty signature", good.substr(0, good.rfind('.') + 1), notSplit},
      {"alg none", Part("{\"alg\":\"none\"}") + "." + Part("{}") + ".AA", notValidated},
      {"alg missing", Part("{\"typ\":\"JWT\"}") + "." + Part("{}") + ".AA", notValidated},
      {"alg in other case", Token("HS256", "{}", "{\"alg\":\"hs256\"}"), notValidated},
      {"duplicate alg", Token("HS256", "{}", "{\"alg\":\"none\",\"alg\":\"HS256\"}"), notValidated},
      {"crit", Token("HS256", "{}", "{\"alg\":\"HS256\",\"crit\":[\"exp\"]}"), notValidated},
      {"header not JSON", Part("HS256") + "." + Part("{}") + ".AA", notValidated},
  };
  for (const Case& c : cases) {
    const TCheck check = Check(jwt, c.Token);
    EXPECT_FALSE(check.Valid) << c.Name;
    EXPECT_EQ(check.Exception, c.Exception) << c.Name;
  }
  std::string header;
  std::string payload;
  std::string error;
  // A form failure passed to Validate throws Exception instead of setting error.
  EXPECT_THROW(jwt.Validate("a.b", header, payload, error), Exception);
}

TEST(JWTValidation, KeysThatMustNotServe) {
  const std::string payload = "{\"sub\":\"alice\"}";
  // The RSA public key, known to anyone, used as an HMAC secret (algorithm confusion).
  const std::string input = Part("{\"alg\":\"HS256\"}") + "." + Part(payload);
  const std::string confused =
      input + "." + Base64URLEncode(HMACSign(EVP_sha256(), RSAKey().PublicPEM, input));
  TkezHTTP_JWT_Server_Options options = KeyedOptions();
  options.Algorithms.HS.Secret = RSAKey().PublicPEM;
  TkezHTTPComponentServer_JWT jwt;
  jwt.SetJWTOptions(options);
  EXPECT_FALSE(Check(jwt, confused).Valid);
  // The test expects a configured HS secret equal to the RSA PEM to be refused as a key outright,
  // not merely to fail the signature.
  EXPECT_EQ(Check(jwt, confused).Error, "No usable HS key");
  // Nor when a handler hands it over for this token.
  options.Algorithms.HS.Secret = kSecret;
  jwt.SetJWTOptions(options);
  // OnJWTBeforeValidateSignature can replace the secret for each token. Handing the PEM there
  // refuses both tokens, including the one signed with kSecret, because the handler overrides that
  // secret.
  jwt.OnJWTBeforeValidateSignature = [](TObject*, TkezWSConnection*, const std::string&,
                                        const std::string&,
                                        std::string& secret) { secret = RSAKey().PublicPEM; };
  EXPECT_FALSE(Check(jwt, confused).Valid);
  EXPECT_FALSE(Check(jwt, Token("HS256", payload)).Valid);
  jwt.OnJWTBeforeValidateSignature = nullptr;

  // An empty secret validates nothing, not even a token whose HMAC was keyed with "".
  options.Algorithms.HS.Secret.clear();
  jwt.SetJWTOptions(options);
  const std::string empty =
      input + "." + Base64URLEncode(HMACSign(EVP_sha256(), std::string(), input));
  EXPECT_FALSE(Check(jwt, empty).Valid);

  // A family switched off.
  options = KeyedOptions();
  options.Algorithms.RS.Enabled = false;
  jwt.SetJWTOptions(options);
  // A disabled family gets its own error instead of a signature failure.
  EXPECT_EQ(Check(jwt, Token("RS256", payload)).Error, "RS Algorithm not supported");

  // ES256 with a P-384 key, an RSA key of 1024 bits, an EC key given for RS.
  options = KeyedOptions("P-384");
  jwt.SetJWTOptions(options);
  // An ES256 token against a P-384 key is refused, while ES384 under the same options is admitted.
  EXPECT_FALSE(Check(jwt, Token("ES256", payload)).Valid);
  EXPECT_TRUE(Check(jwt, Token("ES384", payload)).Valid);
  const TKey small = MakeKey("RSA", nullptr, 1024);
  // HasKey is expected to be false for a 1024-bit RSA key, an EC key given as RSA, and an RSA key
  // given as EC, and true for the 2048-bit key. Key type and RSA size are therefore judged when
  // the PEM is loaded.
  EXPECT_FALSE(TkezHTTP_JWT_RSA(small.PublicPEM).HasKey());
  EXPECT_FALSE(TkezHTTP_JWT_RSA(ECKey("P-256").PublicPEM).HasKey());
  EXPECT_FALSE(TkezHTTP_JWT_ES(RSAKey().PublicPEM).HasKey());
  EXPECT_TRUE(TkezHTTP_JWT_RSA(RSAKey().PublicPEM).HasKey());
}

TEST(JWTValidation, ESSignatureMustHaveItsFixedLength) {
  TkezHTTPComponentServer_JWT jwt;
  jwt.SetJWTOptions(KeyedOptions());
  const std::string token = Token("ES256", "{}");
  std::string signature;
  ASSERT_TRUE(Base64URLDecodeStrict(token.substr(token.rfind('.') + 1), signature));
  // 64 bytes: two 32-byte halves for P-256.
  ASSERT_EQ(signature.size(), 64u);
  const std::string input = token.substr(0, token.rfind('.'));
  // The same R and S with a leading zero byte each, and as DER: both refused.
  const std::string padded =
      std::string(1, '\0') + signature.substr(0, 32) + std::string(1, '\0') + signature.substr(32);
  EXPECT_FALSE(Check(jwt, input + "." + Base64URLEncode(padded)).Valid);
  EXPECT_FALSE(
      Check(jwt, input + "." + Base64URLEncode(Sign(ECKey("P-256").Key.get(), EVP_sha256(), input)))
          .Valid);
}

TEST(JWTValidation, RequestCheckAndItsEvents) {
  TkezHTTPComponentServer_JWT jwt;
  jwt.SetJWTOptions(KeyedOptions());
  const std::string token = Token("HS256", "{}");
  TStringList headers;
  headers.Add("GET / HTTP/1.1");
  // A lowercase header name and a lowercase "bearer" scheme are still found and admitted.
  headers.Add("authorization: bearer " + token);
  EXPECT_TRUE(jwt.IsJWTTokenValid(nullptr, headers));
  TStringList none;
  none.Add("GET / HTTP/1.1");
  EXPECT_FALSE(jwt.IsJWTTokenValid(nullptr, none));
  // Cancelling in OnJWTBeforeRequest admits the request with no token at all.
  jwt.OnJWTBeforeRequest = [](TObject*, TkezWSConnection*, const TStringList&, bool& cancel) {
    cancel = true;
  };
  EXPECT_TRUE(jwt.IsJWTTokenValid(nullptr, none));
  jwt.OnJWTBeforeRequest = nullptr;
  // Cancelling in OnJWTBeforeValidateToken has the opposite effect: it refuses an otherwise valid
  // token.
  jwt.OnJWTBeforeValidateToken = [](TObject*, TkezWSConnection*, const std::string&, bool& cancel) {
    cancel = true;
  };
  EXPECT_FALSE(jwt.IsJWTTokenValid(nullptr, token));
  jwt.OnJWTBeforeValidateToken = nullptr;
  // An exception raised after the signature held still answers false.
  jwt.OnJWTAfterValidateToken = [](TObject*, TkezWSConnection*, const std::string&,
                                   const std::string&, const std::string&, const std::string&,
                                   bool& valid) {
    // The handler sets valid to true before throwing, yet the answer is expected to be false.
    valid = true;
    throw Exception("late");
  };
  EXPECT_FALSE(jwt.IsJWTTokenValid(nullptr, token));
}

TEST(JWTValidation, KeysChangeWhileChecksRun) {
  TkezHTTPComponentServer_JWT jwt;
  jwt.SetJWTOptions(KeyedOptions());
  const std::string hs = Token("HS256", "{}");
  const std::string es = Token("ES256", "{}");
  std::atomic<bool> stop{false};
  // wrong counts HS refusals; the HS secret is present in both option sets, so any refusal is an
  // error.
  std::atomic<int> wrong{0};
  std::vector<std::thread> checkers;
  for (int i = 0; i < 3; ++i) {
    checkers.emplace_back([&] {
      // The ES result is ignored because either option set may be current at that moment.
      while (!stop) {
        // Each check sees one snapshot: the HS token holds under both, the ES one never under
        // the second.
        if (!jwt.IsJWTTokenValid(nullptr, hs)) ++wrong;
        (void)jwt.IsJWTTokenValid(nullptr, es);
      }
    });
  }
  TkezHTTP_JWT_Server_Options withoutES = KeyedOptions();
  // withoutES keeps the HS and RS keys and drops the EC public key.
  withoutES.Algorithms.ES.PublicKey.Clear();
  for (int round = 0; round < 50; ++round)
    jwt.SetJWTOptions(round % 2 == 0 ? KeyedOptions() : withoutES);
  stop = true;
  for (std::thread& thread : checkers) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_FALSE(jwt.IsJWTTokenValid(nullptr, es));
}

TEST(JWTValidation, ServerAdmitsUpgradesAndRequestsByToken) {
  TkezHTTPComponentServer_JWT jwt;
  jwt.SetJWTOptions(KeyedOptions());
  // Server comes from the test-support header, and operator-> reaches the server it wraps.
  Server server;
  TkezWSAuthenticationServer_Options options;
  options.Enabled = true;
  // Only JWT authentication is on, with URL and session checks off.
  options.URL.Enabled = false;
  options.Session.Enabled = false;
  // A raw pointer: jwt is declared before the server, so it is destroyed after it.
  options.JWT.JWT = &jwt;
  server->SetAuthentication(options);
  server->OnMessage = [](TkezWSConnection* connection, const std::string& text) {
    connection->WriteData(text);
  };
  // Plain GETs answer with the body "application", so reading that body proves the request was
  // admitted.
  server->OnCommandGet = [](TIdContext*, TIdHTTPRequestInfo&, TIdHTTPResponseInfo& response) {
    response.ContentText = "application";
  };
  server.Start();
  const std::string good = Token("ES256", Claims("exp", Now() + 60));
  // An exp one second past with no leeway, so refused.
  const std::string expired = Token("ES256", Claims("exp", Now() - 1));
  // The extra header text must end in CR LF, since WSPeer adds it to the handshake.
  EXPECT_TRUE(WSPeer(server.Port(), "Authorization: Bearer " + good + "\r\n").Upgraded());
  EXPECT_FALSE(WSPeer(server.Port(), "Authorization: Bearer " + expired + "\r\n").Upgraded());
  EXPECT_EQ(Body(Exchange(server.Port(), "GET /x HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                                             good + "\r\n\r\n")),
            "application");
  const std::string refused = Exchange(
      server.Port(), "GET /x HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + expired + "\r\n\r\n");
  // rfind with position 0 tests that the reply starts with a 401 status line.
  EXPECT_EQ(refused.rfind("HTTP/1.1 401", 0), 0u) << refused;
  // Stops the server while jwt is still alive.
  server->SetActive(false);
}

}  // namespace
