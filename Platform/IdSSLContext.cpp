#include "IdSSLContext.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "SysUtils.h"

namespace {

// Whether a PEM file holds an encrypted key ("ENCRYPTED PRIVATE KEY", or the older
// "Proc-Type: 4,ENCRYPTED" header).
bool IsEncryptedPEM(const std::string& fileName) {
  std::ifstream in(fileName, std::ios::binary);
  std::string head(4096, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<size_t>(in.gcount()));
  return head.find("ENCRYPTED") != std::string::npos;
}

// Errors that only name a library the failure passed through ("system lib", "PEM lib").
bool IsLibraryMarker(unsigned long code) {
  if (ERR_SYSTEM_ERROR(code)) return false;
  int reason = ERR_GET_REASON(code) & ~(ERR_RFLAGS_MASK << ERR_RFLAGS_OFFSET);
  return (ERR_GET_RFLAGS(code) & ERR_RFLAG_COMMON) != 0 && reason > 0 && reason < 256;
}

std::string ReasonOf(unsigned long code) {
  if (ERR_SYSTEM_ERROR(code)) return std::strerror(ERR_GET_REASON(code));
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? reason : "error code " + IntToHex(code, 8);
}

}  // namespace

std::string IdSSLErrorText() {
  std::vector<unsigned long> codes;
  while (unsigned long code = ERR_get_error()) codes.push_back(code);
  if (codes.empty()) return "unknown error";
  bool allPassedThrough = std::all_of(codes.begin(), codes.end(), IsLibraryMarker);
  std::vector<std::string> reasons;
  for (unsigned long code : codes) {
    if (IsLibraryMarker(code) && !allPassedThrough) continue;
    std::string text = ReasonOf(code);
    if (std::find(reasons.begin(), reasons.end(), text) == reasons.end())
      reasons.push_back(std::move(text));
  }
  std::string result = reasons.front();
  for (size_t i = 1; i < reasons.size(); ++i) result += "; " + reasons[i];
  return result;
}

namespace {

std::string Quoted(const std::string& fileName) {
  return "\"" + fileName + "\"";
}

const SSL_METHOD* MethodFor(TIdSSLMode mode) {
  switch (mode) {
    case sslmServer:
      return TLS_server_method();
    case sslmClient:
      return TLS_client_method();
    default:
      return TLS_method();
  }
}

struct TVersionInfo {
  TIdSSLVersion Version;
  int Code;
  uint64_t Disable;
};

constexpr TVersionInfo Versions[] = {
    {sslvTLSv1, TLS1_VERSION, SSL_OP_NO_TLSv1},
    {sslvTLSv1_1, TLS1_1_VERSION, SSL_OP_NO_TLSv1_1},
    {sslvTLSv1_2, TLS1_2_VERSION, SSL_OP_NO_TLSv1_2},
    {sslvTLSv1_3, TLS1_3_VERSION, SSL_OP_NO_TLSv1_3},
};

}  // namespace

TIdSSLContext::TIdSSLContext(const TIdSSLOptions& options, TIdSSLMode mode,
                             TIdSSLContextEvents events, const TStringList& alpnOffers)
    : FMode(mode), FEvents(std::move(events)) {
  ERR_clear_error();
  FContext = SSL_CTX_new(MethodFor(mode));
  if (FContext == nullptr)
    throw EIdOSSLCreatingContextError("Error creating SSL context. " + IdSSLErrorText());
  try {
    SSL_CTX_set_app_data(FContext, this);
    // Renegotiation would let a write need to read (and a read need to write) in the middle of
    // the stream, which the one-reader-one-writer sessions cannot serve; TLS 1.3 has none.
    SSL_CTX_set_options(FContext, SSL_OP_NO_RENEGOTIATION);
    // Partial writes keep each write call to one record, so a long send shares the session
    // with the reader; idle sessions give their buffers back, which thousands of idle
    // connections notice.
    SSL_CTX_set_mode(FContext, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_RELEASE_BUFFERS);
    // Never let OpenSSL prompt on the terminal: an encrypted key gets its password from the
    // event, or an empty one.
    SSL_CTX_set_default_passwd_cb(FContext, PasswordCallback);
    SSL_CTX_set_default_passwd_cb_userdata(FContext, this);
    if (mode != sslmClient) {
      static const unsigned char SessionIdContext[] = "kez";
      SSL_CTX_set_session_id_context(FContext, SessionIdContext, sizeof SessionIdContext - 1);
    }
    ApplyVersions(options);
    ApplyCiphers(options);
    if (!options.RootCertFile.empty()) LoadRootCert(options.RootCertFile);
    if (!options.CertFile.empty()) LoadCert(options.CertFile);
    if (!options.KeyFile.empty()) LoadKey(options.KeyFile);
    ApplyVerification(options);
    ApplyALPN(alpnOffers);
  } catch (...) {
    SSL_CTX_free(FContext);
    throw;
  }
}

TIdSSLContext::~TIdSSLContext() {
  SSL_CTX_free(FContext);
}

void TIdSSLContext::ApplyVersions(const TIdSSLOptions& options) {
  const TIdSSLVersions& versions = options.SSLVersions();
  if (versions.Contains(sslvSSLv23)) return;  // negotiate: OpenSSL's own range
  const TVersionInfo* lowest = nullptr;
  const TVersionInfo* highest = nullptr;
  for (const TVersionInfo& info : Versions) {
    if (!versions.Contains(info.Version)) continue;
    if (lowest == nullptr) lowest = &info;
    highest = &info;
  }
  if (lowest == nullptr) return;
  SSL_CTX_set_min_proto_version(FContext, lowest->Code);
  SSL_CTX_set_max_proto_version(FContext, highest->Code);
  for (const TVersionInfo* info = lowest; info < highest; ++info) {
    if (!versions.Contains(info->Version)) SSL_CTX_set_options(FContext, info->Disable);
  }
}

void TIdSSLContext::ApplyCiphers(const TIdSSLOptions& options) {
  if (!options.CipherList.empty() &&
      SSL_CTX_set_cipher_list(FContext, options.CipherList.c_str()) != 1)
    throw EIdOSSLSettingCipherError("Error setting the cipher list " + Quoted(options.CipherList) +
                                    ": " + IdSSLErrorText());
  if (!options.CipherSuites.empty() &&
      SSL_CTX_set_ciphersuites(FContext, options.CipherSuites.c_str()) != 1)
    throw EIdOSSLSettingCipherError("Error setting the TLS 1.3 cipher suites " +
                                    Quoted(options.CipherSuites) + ": " + IdSSLErrorText());
  // OpenSSL 3's default security level refuses TLS 1.0 and 1.1 altogether (their handshakes
  // sign with SHA-1 or MD5+SHA-1). When nothing newer is allowed, the caller asked for an old
  // version explicitly: drop to level 0 for this context, or the setting could never connect.
  // A range that reaches TLS 1.2 keeps the default level and so still refuses the old ones.
  if (SSL_CTX_get_max_proto_version(FContext) != 0 &&
      SSL_CTX_get_max_proto_version(FContext) <= TLS1_1_VERSION)
    SSL_CTX_set_security_level(FContext, 0);
}

std::string IdSSLCipherListError(const std::string& aCipherList) {
  const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_server_method()),
                                                                  SSL_CTX_free);
  if (!context) return IdSSLErrorText();
  ERR_clear_error();
  if (SSL_CTX_set_cipher_list(context.get(), aCipherList.c_str()) == 1) return {};
  return Quoted(aCipherList) + " names no cipher OpenSSL has (" + IdSSLErrorText() + ")";
}

void TIdSSLContext::LoadRootCert(const std::string& fileName) {
  if (SSL_CTX_load_verify_locations(FContext, fileName.c_str(), nullptr) != 1)
    throw EIdOSSLLoadingRootCertError("Could not load root certificate file " + Quoted(fileName) +
                                      ": " + IdSSLErrorText());
  if (FMode != sslmClient) {
    // Tells clients which authorities their certificate must come from.
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(fileName.c_str());
    if (names == nullptr)
      throw EIdOSSLLoadingRootCertError("Could not load root certificate file " + Quoted(fileName) +
                                        ": " + IdSSLErrorText());
    SSL_CTX_set_client_CA_list(FContext, names);
  }
}

void TIdSSLContext::LoadCert(const std::string& fileName) {
  if (SSL_CTX_use_certificate_chain_file(FContext, fileName.c_str()) != 1)
    throw EIdOSSLLoadingCertError("Could not load certificate file " + Quoted(fileName) + ": " +
                                  IdSSLErrorText());
}

void TIdSSLContext::LoadKey(const std::string& fileName) {
  // Loading also checks the key against the certificate loaded before it.
  if (SSL_CTX_use_PrivateKey_file(FContext, fileName.c_str(), SSL_FILETYPE_PEM) == 1) return;
  std::string reason = IdSSLErrorText();
  // A wrong password mostly fails the decryption's padding check, but now and then decrypts to
  // valid padding and fails later as malformed ASN.1: for an encrypted key either is the
  // password's, unless the key simply belongs to another certificate.
  const bool password =
      reason.find("bad decrypt") != std::string::npos ||
      reason.find("bad password read") != std::string::npos ||
      (IsEncryptedPEM(fileName) && reason.find("key values mismatch") == std::string::npos);
  throw EIdOSSLLoadingKeyError("Could not load key file " + Quoted(fileName) +
                               (password ? " (wrong password?)" : "") + ": " + reason);
}

void TIdSSLContext::ApplyVerification(const TIdSSLOptions& options) {
  const TIdSSLVerifyModeSet& verify = options.VerifyMode;
  FVerifyPeer = verify.Contains(sslvrfPeer);
  if (!FVerifyPeer) {
    SSL_CTX_set_verify(FContext, SSL_VERIFY_NONE, nullptr);
    return;
  }
  int mode = SSL_VERIFY_PEER;
  if (verify.Contains(sslvrfFailIfNoPeerCert)) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
  if (verify.Contains(sslvrfClientOnce)) mode |= SSL_VERIFY_CLIENT_ONCE;
  SSL_CTX_set_verify(FContext, mode, FEvents.OnVerifyPeer ? VerifyCallback : nullptr);
  if (options.VerifyDepth >= 0) SSL_CTX_set_verify_depth(FContext, options.VerifyDepth);
  if (FMode == sslmClient && options.RootCertFile.empty() &&
      SSL_CTX_set_default_verify_paths(FContext) != 1)
    throw EIdOSSLLoadingRootCertError("Could not load the system's trusted certificates: " +
                                      IdSSLErrorText());
}

void TIdSSLContext::ApplyALPN(const TStringList& alpnOffers) {
  if (FMode != sslmClient && FEvents.OnALPNSelect)
    SSL_CTX_set_alpn_select_cb(FContext, ALPNSelectCallback, this);
  if (alpnOffers.IsEmpty()) return;
  // Wire form: each name preceded by its length in one byte.
  std::string wire;
  for (const std::string& name : alpnOffers) {
    if (name.empty() || name.size() > 255)
      throw EIdOSSLError("Invalid ALPN protocol name " + Quoted(name));
    wire += static_cast<char>(name.size());
    wire += name;
  }
  // Unlike its neighbours, this call answers 0 on success.
  if (SSL_CTX_set_alpn_protos(FContext, reinterpret_cast<const unsigned char*>(wire.data()),
                              static_cast<unsigned>(wire.size())) != 0)
    throw EIdOSSLError("Error setting the ALPN protocols: " + IdSSLErrorText());
}

int TIdSSLContext::PasswordCallback(char* buffer, int size, int rwflag, void* userdata) {
  auto* self = static_cast<TIdSSLContext*>(userdata);
  if (!self->FEvents.OnGetPassword || size <= 0) return 0;
  std::string password;
  try {
    self->FEvents.OnGetPassword(password);
  } catch (...) {
    return -1;  // OpenSSL's callbacks must not throw; the key then fails to load
  }
  int length = static_cast<int>(std::min<size_t>(password.size(), static_cast<size_t>(size)));
  std::memcpy(buffer, password.data(), static_cast<size_t>(length));
  OPENSSL_cleanse(password.data(), password.size());
  return length;
}

int TIdSSLContext::VerifyCallback(int ok, X509_STORE_CTX* store) {
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* self = static_cast<TIdSSLContext*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  TIdX509 certificate(X509_STORE_CTX_get_current_cert(store));
  int depth = X509_STORE_CTX_get_error_depth(store);
  int error = X509_STORE_CTX_get_error(store);
  try {
    bool accept = self->FEvents.OnVerifyPeer(certificate, ok != 0, depth, error);
    if (accept && !ok) X509_STORE_CTX_set_error(store, X509_V_OK);
    if (!accept && ok) X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return accept ? 1 : 0;
  } catch (...) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
}

int TIdSSLContext::ALPNSelectCallback(SSL* ssl, const unsigned char** out, unsigned char* outlen,
                                      const unsigned char* in, unsigned int inlen, void* arg) {
  auto* self = static_cast<TIdSSLContext*>(arg);
  // The client's list: names preceded by their one-byte lengths. A malformed list is refused.
  TStringList offered;
  std::vector<const unsigned char*> starts;
  for (unsigned int at = 0; at < inlen;) {
    unsigned int length = in[at++];
    if (length == 0 || length > inlen - at) return SSL_TLSEXT_ERR_ALERT_FATAL;
    starts.push_back(in + at - 1);
    offered.Add(std::string(reinterpret_cast<const char*>(in + at), length));
    at += length;
  }
  std::string chosen;
  try {
    self->FEvents.OnALPNSelect(offered, chosen);
  } catch (...) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  if (chosen.empty()) return SSL_TLSEXT_ERR_NOACK;
  // The answer must be one of the client's own names: exact first, then ignoring case.
  int index = -1;
  for (int i = 0; index < 0 && i < offered.Count(); ++i) {
    if (offered[i] == chosen) index = i;
  }
  for (int i = 0; index < 0 && i < offered.Count(); ++i) {
    if (SameText(offered[i], chosen)) index = i;
  }
  if (index < 0) return SSL_TLSEXT_ERR_NOACK;
  *out = starts[static_cast<size_t>(index)] + 1;
  *outlen = *starts[static_cast<size_t>(index)];
  return SSL_TLSEXT_ERR_OK;
}
