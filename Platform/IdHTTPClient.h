// The HTTP client of HTTP forwarding, on libcurl: one request at a time per object, HTTP/1.1,
// optional proxy and TLS settings, redirects only when asked for.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "Classes.h"
#include "IdHTTPHeaderInfo.h"
#include "IdTransport.h"

// A reply with a code of 400 or more. The message is the status line; ErrorMessage is the
// body of the reply.
class EIdHTTPProtocolException : public EIdException {
 public:
  EIdHTTPProtocolException(int errorCode, std::string message, std::string errorMessage)
      : EIdException(std::move(message)),
        FErrorCode(errorCode),
        FErrorMessage(std::move(errorMessage)) {}
  const char* ClassName() const noexcept override { return "EIdHTTPProtocolException"; }
  int ErrorCode() const noexcept { return FErrorCode; }
  const std::string& ErrorMessage() const noexcept { return FErrorMessage; }

 private:
  int FErrorCode;
  std::string FErrorMessage;
};

enum TIdHTTPProxyType { hptHTTP, hptSocks4, hptSocks4A, hptSocks5 };

// No proxy while ProxyServer is empty (proxy settings of the environment are ignored too).
struct TIdProxyConnectionInfo {
  std::string ProxyServer;
  int ProxyPort = 0;
  std::string ProxyUsername;
  std::string ProxyPassword;
  TIdHTTPProxyType ProxyType = hptHTTP;
};

// htvAny lets TLS 1.0 to 1.3 be negotiated; the others allow that one version only.
enum TIdHTTPTLSVersion { htvAny, htvTLS1_0, htvTLS1_1, htvTLS1_2, htvTLS1_3 };

struct TIdHTTPTLSOptions {
  bool VerifyCertificate = true;  // the peer's chain and host name
  std::string RootCertFile;       // trusted CAs (PEM); the system's when empty
  std::string CertFile;           // client certificate (PEM)
  std::string KeyFile;            // its key (PEM)
  std::string Password;           // the key's password
  std::string CipherList;
  TIdHTTPTLSVersion Version = htvAny;
};

class TIdHTTPRequest {
 public:
  std::string Accept;
  std::string AcceptEncoding;  // sent as given; the body comes back as the server encoded it
  std::string AcceptLanguage;
  std::string CacheControl;
  std::string ContentEncoding;
  std::string ContentLanguage;
  std::string ContentType;
  std::string Pragma;
  std::string Referer;
  std::string UserAgent = "Mozilla/5.0 (compatible; kezWebSockets)";
  // The Host header; the URL's host when empty. A "Host" line among CustomHeaders is not sent.
  std::string Host;
  // Sent as Basic authentication when Username is not empty.
  std::string Username;
  std::string Password;
  // Sent as they are, after the fields above; "Content-Length", "Transfer-Encoding" and
  // "Host" lines are left out (the transfer sets them).
  TIdHeaderList CustomHeaders;

  // Takes the fields above from header lines (those of an incoming request, when forwarding).
  void ProcessHeaders(const TIdHeaderList& headers);
};

class TIdHTTPResponse {
 public:
  int ResponseCode = -1;     // -1 until a reply arrives
  std::string ResponseText;  // the status line, "HTTP/1.1 200 OK"
  TIdHeaderList RawHeaders;  // the final reply's header lines

  std::string ContentType() const { return RawHeaders.Values("Content-Type"); }
  int64_t ContentLength() const;
  std::string Location() const { return RawHeaders.Values("Location"); }
};

// Failures: EIdConnectTimeout "Connect timed out.", EIdReadTimeout "Read timed out.",
// EIdOSSLError for TLS, EIdSocketError (errno or curl's code, curl's message) for the rest of
// the transport, and EIdHTTPProtocolException for replies of 400 and more that are not
// ignored. Not for use by two threads at once.
class TIdHTTP {
 public:
  TIdHTTP();
  ~TIdHTTP();
  TIdHTTP(const TIdHTTP&) = delete;
  TIdHTTP& operator=(const TIdHTTP&) = delete;

  TIdHTTPRequest Request;
  TIdHTTPResponse Response;
  TIdProxyConnectionInfo ProxyParams;
  TIdHTTPTLSOptions TLSOptions;
  int ConnectTimeout = 0;  // milliseconds for connecting (with proxy and TLS); 0: curl's own
  int ReadTimeout = -1;    // milliseconds without a byte moving, once connected; <= 0: none
  bool HandleRedirects = false;
  int RedirectMaximum = 15;
  // Replies of 400 and more raise nothing (the body goes to the response stream).
  bool NoProtocolErrorException = false;

  int ResponseCode() const noexcept { return Response.ResponseCode; }
  const std::string& ResponseText() const noexcept { return Response.ResponseText; }

  // The body goes to `response` (written at its position) or, for the overloads returning a
  // string, into the result. ignoreReplies lists codes that raise nothing; -1 ignores all.
  void Head(const std::string& url);
  std::string Get(const std::string& url);
  void Get(const std::string& url, TStream& response,
           std::initializer_list<int> ignoreReplies = {});
  std::string Post(const std::string& url, TStream& source);
  void Post(const std::string& url, TStream& source, TStream& response);
  std::string Put(const std::string& url, TStream& source);
  void Put(const std::string& url, TStream& source, TStream& response);
  std::string Delete(const std::string& url);
  void Delete(const std::string& url, TStream& response);
  std::string Trace(const std::string& url);
  void Trace(const std::string& url, TStream& response);
  std::string Options(const std::string& url);
  void Options(const std::string& url, TStream& response);

  // Any method; source (sent from its position to its end) and response may be null.
  void DoRequest(std::string_view method, const std::string& url, TStream* source,
                 TStream* response, std::span<const int> ignoreReplies = {});

 private:
  struct TTransfer;
  std::string DoRequestText(std::string_view method, const std::string& url, TStream* source);

  void* FHandle;  // CURL*
};
