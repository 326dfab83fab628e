// The server's option objects and the server side of the opening handshake: the request parser
// and the pure steps that turn a parsed request into the response (sub-protocol choice, origin
// check, RFC 6455 and hixie-76 response lines and the hixie-76 challenge).
//
// Option objects are plain values: the server keeps one of each and assigning a property copies
// the given values into it. The connection options (TkezWSOptionsServer) live with the
// connections, whose reader needs them.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "Classes.h"
#include "IdSSLOptions.h"
#include "kezHTTP2_Frame.h"
#include "kezWebSocket_Authentication.h"
#include "kezWebSocket_Classes.h"

class TkezWSExtensions;

enum TwsServerType { wsTCP, wsHTTP };
enum TwsIOHandler { iohDefault, iohIOCP, iohEPOLL };
enum TwsPostStreamType { pstMemoryStream, pstFileStream };
enum TwsTLSVersions { tlsUndefined, tls1_0, tls1_1, tls1_2, tls1_3 };
enum TwsOpenSSLAPI { oslAPI_1_0, oslAPI_1_1, oslAPI_3_0 };
enum TwsOpenSSLLibPath { oslpNone, oslpDefaultFolder, oslpCustomPath };
enum TwsOpenSSLSymLinks {
  oslsSymLinksDefault,
  oslsSymLinksLoadFirst,
  oslsSymLinksLoad,
  oslsSymLinksDontLoad
};
enum TwsSSLHandler { sslClient, sslServer, sslSession, sslProxy, sslLoadBalancer };

class TkezWSQueueServer_Options : public TkezWSQueueOptions {};

class TkezWSSecurity_Options {
 public:
  // Comma-separated origins or masks ("*", "?"); empty allows every origin.
  std::string OriginsAllowed;
};

class TkezWSThrottle {
 public:
  bool Enabled = false;
  int32_t BitsPerSec = 0;
};

class TkezWSThreadPool_Options {
 public:
  int32_t MaxThreads = 0;
  int32_t PoolSize = 32;
};

class TkezWSIOHandler_IOCP_Options {
 public:
  int32_t IOCPThreads = 0;
  int32_t WorkOpThreads = 0;
  int32_t TimeOut = 30000;
  int32_t AcceptExMultiplier = 1;
};

class TkezWSIOHandler_EPOLL_Options {
 public:
  int32_t EPOLLThreads = 0;
};

class TkezWSIOHandler_Options {
 public:
  TwsIOHandler IOHandlerType = iohDefault;
  TkezWSIOHandler_IOCP_Options IOCP;
  TkezWSIOHandler_EPOLL_Options EPOLL;
};

class TkezWSFallBack_Flash {
 public:
  bool Enabled = false;
  std::string Domain = "*";
  std::string Ports = "*";
};

class TkezWSFallBack_SSE {
 public:
  bool Enabled = false;
  int32_t Retry = 3000;
};

class TkezWSFallBack_Options {
 public:
  TkezWSFallBack_Flash Flash;
  TkezWSFallBack_SSE ServerSentEvents;
};

class TkezHTTPUploadFilesServer {
 public:
  TwsPostStreamType StreamType = pstMemoryStream;
  int64_t MinSize = 0;
  bool RemoveBoundaries = true;
  std::string SaveDirectory;
};

class TkezWSHTTP2AlternateService {
 public:
  bool Enabled = true;
};

class TkezHTTP2ServerEvents {
 public:
  bool OnConnect = false;
  bool OnDisconnect = false;
};

class TkezHTTP2ServerSettings {
 public:
  bool EnablePush = true;
  int32_t HeaderTableSize = 4096;
  int32_t InitialWindowSize = 65535;
  // Bounded by default: an unbounded stream count or header list lets one client hold a
  // thread's worth of memory.
  int32_t MaxConcurrentStreams = 100;
  int32_t MaxFrameSize = 16384;
  int32_t MaxHeaderListSize = 65536;
  bool EnableConnectProtocol = false;
};

class TkezWSHTTP2Server_Options {
 public:
  bool Enabled = false;
  TkezWSHTTP2AlternateService AltSvc;
  TkezHTTP2ServerEvents Events;
  Th2FragmentedData FragmentedData = h2fdOnlyBuffer;
  TkezHTTP2ServerSettings Settings;
};

class TkezSSL_Verify_Certificate_Options {
 public:
  bool FailIfNoCertificate = false;
  bool VerifyClientOnce = false;
};

// OpenSSL is linked into the program: APIVersion and the library path are kept for callers that
// set them and change nothing.
class TkezOpenSSLServer_Options {
 public:
  TwsOpenSSLAPI APIVersion = oslAPI_1_0;
  TwsOpenSSLLibPath LibPath = oslpNone;
  std::string LibPathCustom;
  TwsOpenSSLSymLinks UnixSymLinks = oslsSymLinksDefault;
  bool ECDHE = false;
};

// The OpenSSL version a setting names (tlsUndefined: negotiate), and the versions accepted when
// it is the lowest: that one up to TLS 1.3.
TIdSSLVersion kezSSLVersionOf(TwsTLSVersions aVersion);
TIdSSLVersions kezSSLVersionsFrom(TwsTLSVersions aLowest);

// The common "intermediate" choice for TLS 1.2: forward secrecy and AEAD ciphers only.
inline constexpr const char* kezTLSIntermediateCiphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

class TkezWSSSL_Options {
 public:
  std::string CertFile;
  std::string KeyFile;
  std::string RootCertFile;
  std::string Password;
  int32_t Port = 0;  // the port that speaks TLS; 0: every port
  // The lowest version accepted; every later one is accepted too.
  TwsTLSVersions Version = tlsUndefined;
  // Ciphers of TLS 1.2 and below, OpenSSL syntax. Empty: ECDHE with AES-GCM or ChaCha20-Poly1305
  // (OpenSSL's own list when TLS 1.0 or 1.1 is asked for, which those ciphers cannot serve).
  std::string CipherList;
  bool VerifyCertificate = false;
  int32_t VerifyDepth = 0;
  TkezSSL_Verify_Certificate_Options VerifyCertificate_Options;
  TkezOpenSSLServer_Options OpenSSL_Options;
};

class TkezWSAuthenticationServer_URL {
 public:
  bool Enabled = true;
};

class TkezWSAuthenticationServer_Session {
 public:
  bool Enabled = true;
  // Seconds a session waits for its connection (0: no limit), and the most kept at once (0: no
  // limit); past the cap the oldest go.
  int32_t LifeTime = 300;
  int32_t MaxSessions = 10000;
};

class TkezWSAuthenticationServer_Basic {
 public:
  bool Enabled = false;
};

// References to token components, not owned.
class TkezWSAuthenticationServer_JWT {
 public:
  TkezHTTPComponentServerAuthToken_Base* JWT = nullptr;
};

class TkezWSAuthenticationServer_OAuth {
 public:
  TkezHTTPComponentServerAuthToken_Base* OAuth2 = nullptr;
  TkezHTTPComponentServerAuthToken_Base* OAuth2Provider = nullptr;
};

class TkezWSAuthenticationServer_Options {
 public:
  bool Enabled = false;
  bool AllowNonAuth = false;
  TStringList AuthUsers;  // "user=password" per line
  TkezWSAuthenticationServer_URL URL;
  TkezWSAuthenticationServer_Session Session;
  TkezWSAuthenticationServer_Basic Basic;
  TkezWSAuthenticationServer_JWT JWT;
  TkezWSAuthenticationServer_OAuth OAuth;
};

class TkezWSLoadBalancerServer_Options {
 public:
  bool Enabled = false;
  std::string Host;
  int32_t Port = 0;
  int32_t AutoRestart = 0;  // seconds
  bool AutoRegisterBindings = false;
  TStringList Bindings;
  std::string Guid;
  // "redis://HOST:PORT" or "rediss://HOST:PORT" (TLS): Redis carries the broadcasts and writes
  // instead of a balancer; Host, Port, AutoRegisterBindings and Bindings are then unused.
  std::string RedisURL;
  // With rediss://: the certificates that vouch for Redis's ("": the system's roots).
  std::string RedisRootCertFile;
  // With Redis: the lifetime of the server's presence key, renewed at a third of it.
  int32_t PresenceSeconds = 15;
  // Milliseconds a write to the balancer, a connect or a Redis command may take before the link
  // counts as lost.
  int32_t WriteTimeout = 10000;
};

// The handshake

// What both sides' handshake parsers keep: the sub-protocols and extensions of the exchange.
class TkezWSHandShake_Base : public TObject {
 public:
  const std::string& Protocols() const noexcept { return FProtocols; }
  const std::string& Extensions() const noexcept { return FExtensions; }

 protected:
  std::string FProtocols;
  std::string FExtensions;
};

class TkezWSHandShakeServer_Base : public TkezWSHandShake_Base {
 public:
  const std::string& Get() const noexcept { return FGet; }
  const std::string& Host() const noexcept { return FHost; }
  const std::string& Origin() const noexcept { return FOrigin; }
  const std::string& Key() const noexcept { return FKey; }
  const std::string& Version() const noexcept { return FVersion; }
  const std::string& Key1() const noexcept { return FKey1; }
  const std::string& Key2() const noexcept { return FKey2; }
  const std::string& Key3() const noexcept { return FKey3; }
  bool IsGET() const noexcept { return FIsGET; }
  bool IsUpgrade() const noexcept { return FIsUpgrade; }
  bool IsConnection() const noexcept { return FIsConnection; }
  bool IsHost() const noexcept { return FIsHost; }
  bool IsKey() const noexcept { return FIsKey; }
  bool IsOrigin() const noexcept { return FIsOrigin; }
  bool IsProtocols() const noexcept { return FIsProtocols; }
  bool IsVersion() const noexcept { return FIsVersion; }
  bool IsExtensions() const noexcept { return FIsExtensions; }
  bool IsKey1() const noexcept { return FIsKey1; }
  bool IsKey2() const noexcept { return FIsKey2; }
  // Hixie-76 when a Sec-WebSocket-Key1 value was given.
  TwsSpecification Specification() const noexcept { return FKey1.empty() ? spRFC6455 : spHixie76; }

 protected:
  std::string FGet;
  std::string FHost;
  std::string FOrigin;
  std::string FKey;
  std::string FVersion;
  std::string FKey1;
  std::string FKey2;
  std::string FKey3;  // 16 upper-case hexadecimal digits
  bool FIsConnection = false;
  bool FIsGET = false;
  bool FIsHost = false;
  bool FIsKey = false;
  bool FIsOrigin = false;
  bool FIsProtocols = false;
  bool FIsUpgrade = false;
  bool FIsVersion = false;
  bool FIsExtensions = false;
  bool FIsKey1 = false;
  bool FIsKey2 = false;
};

// Parses an upgrade request's header lines; raises TkezWSException "Error Decoding Header: ..."
// on a bad request. For a hixie-76 request (both Key1 and Key2) up to 8 key bytes are read from
// aConnection's input when any are buffered; aConnection may be null.
class TkezWSHandShakeServer : public TkezWSHandShakeServer_Base {
 public:
  // aAfterHeaders: the bytes that followed the header block; a hixie-76 request takes its 8
  // key bytes from their start.
  explicit TkezWSHandShakeServer(const TStringList& aHeaders,
                                 std::span<const uint8_t> aAfterHeaders = {});
  // How many of aAfterHeaders became the hixie-76 key: the caller consumes them.
  size_t KeyBytesTaken() const noexcept { return FKey3.size() / 2; }

 private:
  void ParseLine(const std::string& aLine);
};

// The sub-protocol for the requested names (comma-separated as the client sent them) among the
// registered ones: the first requested name that is registered (letter case ignored), spelled as
// requested; "" when none was requested. Raises TkezWSException "Error Protocol: %s not
// supported." (the requested names one per line) when none is registered.
std::string kezWSChooseProtocol(const std::string& aRegistered, const std::string& aRequested);
// Raises TkezWSException "Origin %s not allowed" unless the origin is empty or matches one of the
// comma-separated masks in aAllowed.
void kezWSCheckOrigin(const std::string& aOrigin, const std::string& aAllowed);
// base64(SHA-1(key + the RFC 6455 GUID)).
std::string kezWSAcceptKey(const std::string& aKey);
// The 16-byte hixie-76 answer: MD5 of the two key numbers (big-endian, 32 bits each) and the 8
// key bytes (aKey3Hex: 16 hexadecimal digits). Raises TkezWSException "Error decoding
// sec-webSocket-key." for a key without spaces or whose number does not fit.
TBytes kezWSHixie76Challenge(const std::string& aKey1, const std::string& aKey2,
                             const std::string& aKey3Hex);

// Response lines (without line ends): the status line first, the Server line, then what the
// extensions accepted (RFC 6455 only).
void kezWSRFC6455ResponseLines(const TkezWSHandShakeServer_Base& aHandshake,
                               const std::string& aProtocol, const TkezWSExtensions* aExtensions,
                               TStringList& aLines);
void kezWSHixie76ResponseLines(const TkezWSHandShakeServer_Base& aHandshake,
                               const std::string& aProtocol, TStringList& aLines);
// Every line followed by CR LF, the empty line, then aChallenge.
std::string kezWSResponseBytes(const TStringList& aLines, const TBytes& aChallenge);
