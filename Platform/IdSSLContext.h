// The TLS context the OpenSSL handlers build from their options. Every session made from it holds
// a reference, so a handler may be rebuilt or destroyed while its connections still run.
#pragma once

#include <openssl/types.h>

#include <string>

#include "Classes.h"
#include "IdSSLOptions.h"

// The events the context's callbacks call, copied from the handler when the context is built.
struct TIdSSLContextEvents {
  TIdSSLGetPasswordEvent OnGetPassword;
  TIdSSLVerifyPeerEvent OnVerifyPeer;
  TIdSSLALPNSelectEvent OnALPNSelect;
};

class TIdSSLContext {
 public:
  // Builds the SSL_CTX: method and version range, ciphers, certificate chain, key (asking
  // OnGetPassword for its password), roots, verification and ALPN. mode is the options' Mode,
  // or the handler's own when that is unassigned. alpnOffers are the protocols a client offers.
  // Raises an EIdOSSLError kind naming the file or setting and OpenSSL's reason.
  TIdSSLContext(const TIdSSLOptions& options, TIdSSLMode mode, TIdSSLContextEvents events,
                const TStringList& alpnOffers = {});
  ~TIdSSLContext();
  TIdSSLContext(const TIdSSLContext&) = delete;
  TIdSSLContext& operator=(const TIdSSLContext&) = delete;

  SSL_CTX* Handle() const noexcept { return FContext; }
  TIdSSLMode Mode() const noexcept { return FMode; }
  // Whether the peer's certificate is checked (the verify mode holds sslvrfPeer).
  bool VerifyPeer() const noexcept { return FVerifyPeer; }

 private:
  void ApplyVersions(const TIdSSLOptions& options);
  void ApplyCiphers(const TIdSSLOptions& options);
  void LoadRootCert(const std::string& fileName);
  void LoadCert(const std::string& fileName);
  void LoadKey(const std::string& fileName);
  void ApplyVerification(const TIdSSLOptions& options);
  void ApplyALPN(const TStringList& alpnOffers);

  static int PasswordCallback(char* buffer, int size, int rwflag, void* userdata);
  static int VerifyCallback(int ok, X509_STORE_CTX* store);
  static int ALPNSelectCallback(SSL* ssl, const unsigned char** out, unsigned char* outlen,
                                const unsigned char* in, unsigned int inlen, void* arg);

  SSL_CTX* FContext = nullptr;
  TIdSSLMode FMode;
  TIdSSLContextEvents FEvents;
  bool FVerifyPeer = false;
};

// Takes every error queued by OpenSSL on this thread and returns their reasons, "; "-separated,
// or "unknown error" when there were none.
std::string IdSSLErrorText();
// Why OpenSSL refuses a cipher list (TLS 1.2 and below), or empty when it takes it: settings are
// checked when they are read, not at the first handshake.
std::string IdSSLCipherListError(const std::string& aCipherList);
