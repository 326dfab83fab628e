// TLS settings of the OpenSSL IO handlers, and the small value types they are made of.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>

#include "Classes.h"
#include "IdTransport.h"

// Failures of the OpenSSL binding. Each derives from EIdOSSLError, so callers that do not care
// which step failed catch that one.
KEZ_DECLARE_EXCEPTION(EIdOSSLCreatingContextError, EIdOSSLError);
KEZ_DECLARE_EXCEPTION(EIdOSSLLoadingCertError, EIdOSSLError);
KEZ_DECLARE_EXCEPTION(EIdOSSLLoadingKeyError, EIdOSSLError);
KEZ_DECLARE_EXCEPTION(EIdOSSLLoadingRootCertError, EIdOSSLError);
KEZ_DECLARE_EXCEPTION(EIdOSSLSettingCipherError, EIdOSSLError);
KEZ_DECLARE_EXCEPTION(EIdOSSLAcceptError, EIdOSSLError);
KEZ_DECLARE_EXCEPTION(EIdOSSLConnectError, EIdOSSLError);

// A set of enumeration values: TLS versions and verify modes are chosen as sets.
template <typename E>
class TIdSSLSet {
 public:
  constexpr TIdSSLSet() = default;
  constexpr TIdSSLSet(std::initializer_list<E> values) {
    for (E v : values) Include(v);
  }
  constexpr void Include(E v) { FBits |= Bit(v); }
  constexpr void Exclude(E v) { FBits &= ~Bit(v); }
  constexpr bool Contains(E v) const { return (FBits & Bit(v)) != 0; }
  constexpr bool Empty() const { return FBits == 0; }
  constexpr bool operator==(const TIdSSLSet&) const = default;

 private:
  static constexpr uint32_t Bit(E v) { return uint32_t{1} << static_cast<unsigned>(v); }
  uint32_t FBits = 0;
};

// sslvSSLv23 is the negotiating method: the highest version both sides support.
enum TIdSSLVersion { sslvSSLv23, sslvTLSv1, sslvTLSv1_1, sslvTLSv1_2, sslvTLSv1_3 };
using TIdSSLVersions = TIdSSLSet<TIdSSLVersion>;

enum TIdSSLMode { sslmUnassigned, sslmClient, sslmServer, sslmBoth };

enum TIdSSLVerifyMode { sslvrfPeer, sslvrfFailIfNoPeerCert, sslvrfClientOnce };
using TIdSSLVerifyModeSet = TIdSSLSet<TIdSSLVerifyMode>;

// The options a TLS context is built from. Method and SSLVersions describe the same choice:
// setting a single method makes it the only version; setting several versions makes the method
// the negotiating one. The negotiating method alone leaves the range to OpenSSL.
class TIdSSLOptions {
 public:
  std::string RootCertFile;  // trusted roots (PEM); empty: the system store, for clients
  std::string CertFile;      // certificate chain (PEM), leaf first
  std::string KeyFile;       // private key (PEM), maybe encrypted
  std::string CipherList;    // TLS 1.2 and below, OpenSSL syntax; empty: OpenSSL's default
  std::string CipherSuites;  // TLS 1.3, OpenSSL syntax; empty: OpenSSL's default
  TIdSSLMode Mode = sslmUnassigned;
  TIdSSLVerifyModeSet VerifyMode;
  int VerifyDepth = -1;  // negative: OpenSSL's default depth

  TIdSSLVersion Method() const noexcept { return FMethod; }
  void SetMethod(TIdSSLVersion value) noexcept;
  const TIdSSLVersions& SSLVersions() const noexcept { return FSSLVersions; }
  void SetSSLVersions(const TIdSSLVersions& value) noexcept;

 private:
  TIdSSLVersion FMethod = sslvSSLv23;
  TIdSSLVersions FSSLVersions{sslvSSLv23};
};

// A certificate as the verification event sees it; valid only during the event.
class TIdX509 {
 public:
  explicit TIdX509(X509* certificate) noexcept : FCertificate(certificate) {}
  // One-line forms, "/CN=name/O=org".
  std::string Subject() const;
  std::string Issuer() const;
  X509* Handle() const noexcept { return FCertificate; }

 private:
  X509* FCertificate;
};

// Events of the handlers. They run on the thread that builds the context (password) or on the
// thread of the socket being negotiated (verification, ALPN), so several may run at once.
using TIdSSLGetPasswordEvent = std::function<void(std::string& password)>;
// Called for every certificate of the peer's chain, deepest first; the answer replaces ok.
using TIdSSLVerifyPeerEvent =
    std::function<bool(const TIdX509& certificate, bool ok, int depth, int error)>;
// offered: the client's ALPN list; chosen: left empty, no protocol is answered.
using TIdSSLALPNSelectEvent = std::function<void(const TStringList& offered, std::string& chosen)>;

// The OpenSSL library is linked into the program, so where its files live and which API
// generation it has are fixed at build time: these settings are kept for callers that make them
// and have no effect.
enum TIdOpenSSLAPIVersion { osslAPI_1_0, osslAPI_1_1, osslAPI_3_0 };
void IdOpenSSLSetLibPath(const std::string& path);
std::string IdOpenSSLGetLibPath();
void IdOpenSSLSetAPIVersion(TIdOpenSSLAPIVersion version) noexcept;
TIdOpenSSLAPIVersion IdOpenSSLGetAPIVersion() noexcept;
