#include "IdHTTPClient.h"

#include <curl/curl.h>
#include <time.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <vector>

#include "SysUtils.h"

namespace {

uint64_t MonotonicMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CURL* Handle(void* handle) {
  return static_cast<CURL*>(handle);
}

std::string LineSafe(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  return out;
}

// A curl header list that frees itself.
class THeaderList {
 public:
  THeaderList() = default;
  ~THeaderList() { curl_slist_free_all(FList); }
  THeaderList(const THeaderList&) = delete;
  THeaderList& operator=(const THeaderList&) = delete;

  void Add(const std::string& line) {
    curl_slist* next = curl_slist_append(FList, LineSafe(line).c_str());
    if (!next) throw std::bad_alloc();
    FList = next;
  }
  void Add(std::string_view name, const std::string& value) {
    if (!value.empty()) Add(std::string(name) + ": " + value);
  }
  curl_slist* Get() const noexcept { return FList; }

 private:
  curl_slist* FList = nullptr;
};

bool IsTLSError(CURLcode code) {
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return true;
    default:
      return false;
  }
}

long TLSVersionOption(TIdHTTPTLSVersion version) {
  switch (version) {
    case htvTLS1_0:
      return static_cast<long>(CURL_SSLVERSION_TLSv1_0) |
             static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_0);
    case htvTLS1_1:
      return static_cast<long>(CURL_SSLVERSION_TLSv1_1) |
             static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_1);
    case htvTLS1_2:
      return static_cast<long>(CURL_SSLVERSION_TLSv1_2) |
             static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_2);
    case htvTLS1_3:
      return static_cast<long>(CURL_SSLVERSION_TLSv1_3) |
             static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3);
    case htvAny:
      break;
  }
  return CURL_SSLVERSION_TLSv1_0;
}

long ProxyTypeOption(TIdHTTPProxyType type) {
  switch (type) {
    case hptSocks4:
      return CURLPROXY_SOCKS4;
    case hptSocks4A:
      return CURLPROXY_SOCKS4A;
    case hptSocks5:
      return CURLPROXY_SOCKS5_HOSTNAME;
    case hptHTTP:
      break;
  }
  return CURLPROXY_HTTP;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Request and response records

void TIdHTTPRequest::ProcessHeaders(const TIdHeaderList& headers) {
  Accept = headers.Values("Accept");
  AcceptEncoding = headers.Values("Accept-Encoding");
  AcceptLanguage = headers.Values("Accept-Language");
  CacheControl = headers.Values("Cache-Control");
  ContentEncoding = headers.Values("Content-Encoding");
  ContentLanguage = headers.Values("Content-Language");
  ContentType = headers.Values("Content-Type");
  Pragma = headers.Values("Pragma");
  Referer = headers.Values("Referer");
  std::string agent = headers.Values("User-Agent");
  if (!agent.empty()) UserAgent = agent;
}

int64_t TIdHTTPResponse::ContentLength() const {
  std::string length = RawHeaders.Values("Content-Length");
  return length.empty() ? -1 : StrToInt64Def(length, -1);
}

// ---------------------------------------------------------------------------------------------
// One transfer: what the callbacks share with DoRequest.

struct TIdHTTP::TTransfer {
  TTransfer(TIdHTTP& client, TStream* source, TStream* target, std::span<const int> ignoreReplies)
      : Client(client), Source(source), Target(target), IgnoreReplies(ignoreReplies) {
    if (source) SourceLeft = std::max<int64_t>(source->Size() - source->Position(), 0);
  }

  TIdHTTP& Client;
  TStream* Source;
  int64_t SourceLeft = 0;
  TStream* Target;
  std::span<const int> IgnoreReplies;
  std::string ErrorBody;
  std::exception_ptr Failure;
  bool Connected = false;
  bool ReadTimedOut = false;
  uint64_t LastActivity = 0;
  curl_off_t LastMoved = 0;

  bool Ignored(int code) const {
    return std::any_of(IgnoreReplies.begin(), IgnoreReplies.end(),
                       [code](int c) { return c == -1 || c == code; });
  }
  // Whether a reply with this code raises, and so keeps its body as the error message.
  bool Raises(int code) const {
    return code >= 400 && !Client.NoProtocolErrorException && !Ignored(code);
  }

  static size_t OnHeader(char* data, size_t size, size_t count, void* self) {
    auto& t = *static_cast<TTransfer*>(self);
    size_t length = size * count;
    std::string_view line(data, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    TIdHTTPResponse& response = t.Client.Response;
    if (line.substr(0, 5) == "HTTP/") {
      // Each status line starts a reply of its own (interim replies, redirects).
      response.RawHeaders.Clear();
      response.ResponseText = std::string(line);
      size_t space = line.find(' ');
      response.ResponseCode =
          space == std::string_view::npos ? -1 : StrToIntDef(line.substr(space + 1, 3), -1);
    } else if (!line.empty() && (line.front() == ' ' || line.front() == '\t') &&
               response.RawHeaders.Count() > 0) {
      int last = response.RawHeaders.Count() - 1;
      response.RawHeaders.SetStrings(last, response.RawHeaders[last] + " " + Trim(line));
    } else if (!line.empty()) {
      response.RawHeaders.Add(std::string(line));
    }
    return length;
  }

  static size_t OnWrite(char* data, size_t size, size_t count, void* self) {
    auto& t = *static_cast<TTransfer*>(self);
    size_t length = size * count;
    try {
      if (t.Raises(t.Client.Response.ResponseCode)) {
        t.ErrorBody.append(data, length);
      } else if (t.Target) {
        t.Target->WriteBuffer(data, static_cast<int64_t>(length));
      }
    } catch (...) {
      t.Failure = std::current_exception();
      return 0;  // curl stops with a write error
    }
    return length;
  }

  static size_t OnRead(char* buffer, size_t size, size_t count, void* self) {
    auto& t = *static_cast<TTransfer*>(self);
    int64_t wanted = std::min<int64_t>(static_cast<int64_t>(size * count), t.SourceLeft);
    if (wanted <= 0 || !t.Source) return 0;
    try {
      int64_t n = t.Source->Read(buffer, wanted);
      if (n < 0) n = 0;
      t.SourceLeft -= n;
      return static_cast<size_t>(n);
    } catch (...) {
      t.Failure = std::current_exception();
      return CURL_READFUNC_ABORT;
    }
  }

  static int OnConnected(void* self, char*, char*, int, int) {
    auto& t = *static_cast<TTransfer*>(self);
    t.Connected = true;
    t.LastActivity = MonotonicMs();
    return CURL_PREREQFUNC_OK;
  }

  // The read time-out counts from the last byte that moved either way.
  static int OnProgress(void* self, curl_off_t, curl_off_t downloaded, curl_off_t,
                        curl_off_t uploaded) {
    auto& t = *static_cast<TTransfer*>(self);
    if (!t.Connected || t.Client.ReadTimeout <= 0) return 0;
    uint64_t now = MonotonicMs();
    if (downloaded + uploaded != t.LastMoved) {
      t.LastMoved = downloaded + uploaded;
      t.LastActivity = now;
      return 0;
    }
    if (now - t.LastActivity > static_cast<uint64_t>(t.Client.ReadTimeout)) {
      t.ReadTimedOut = true;
      return 1;
    }
    return 0;
  }
};

// ---------------------------------------------------------------------------------------------
// TIdHTTP

TIdHTTP::TIdHTTP() {
  GlobalInit();
  FHandle = curl_easy_init();
  if (!FHandle) throw EIdException("Cannot start the HTTP client");
}

TIdHTTP::~TIdHTTP() {
  curl_easy_cleanup(Handle(FHandle));
}

void TIdHTTP::DoRequest(std::string_view method, const std::string& url, TStream* source,
                        TStream* response, std::span<const int> ignoreReplies) {
  CURL* h = Handle(FHandle);
  curl_easy_reset(h);  // keeps the connection cache
  Response = TIdHTTPResponse();

  TTransfer transfer(*this, source, response, ignoreReplies);
  char errorText[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &TTransfer::OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &TTransfer::OnWrite);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &TTransfer::OnConnected);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &TTransfer::OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, HandleRedirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(RedirectMaximum));
  if (ConnectTimeout > 0)
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(ConnectTimeout));

  if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (method != "GET" || source) {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
  }
  if (source) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &TTransfer::OnRead);
    curl_easy_setopt(h, CURLOPT_READDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer.SourceLeft));
  }

  THeaderList headers;
  headers.Add("Host", Request.Host);
  headers.Add("Accept", Request.Accept);
  headers.Add("Accept-Encoding", Request.AcceptEncoding);
  headers.Add("Accept-Language", Request.AcceptLanguage);
  headers.Add("Cache-Control", Request.CacheControl);
  headers.Add("Content-Encoding", Request.ContentEncoding);
  headers.Add("Content-Language", Request.ContentLanguage);
  headers.Add("Content-Type", Request.ContentType);
  if (source && Request.ContentType.empty()) headers.Add("Content-Type:");  // no form default
  headers.Add("Pragma", Request.Pragma);
  headers.Add("Referer", Request.Referer);
  headers.Add("Expect:");  // no waiting for "100 Continue"
  for (const std::string& line : Request.CustomHeaders) {
    std::string_view name, value;
    if (TIdHeaderList::SplitLine(line, name, value) &&
        (SameText(name, "Host") || SameText(name, "Content-Length") ||
         SameText(name, "Transfer-Encoding")))
      continue;
    headers.Add(line);
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.Get());
  if (!Request.UserAgent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, Request.UserAgent.c_str());
  if (!Request.Username.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(h, CURLOPT_USERNAME, Request.Username.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, Request.Password.c_str());
  }

  if (ProxyParams.ProxyServer.empty()) {
    curl_easy_setopt(h, CURLOPT_PROXY, "");  // and none from the environment
  } else {
    curl_easy_setopt(h, CURLOPT_PROXY, ProxyParams.ProxyServer.c_str());
    curl_easy_setopt(h, CURLOPT_PROXYPORT, static_cast<long>(ProxyParams.ProxyPort));
    curl_easy_setopt(h, CURLOPT_PROXYTYPE, ProxyTypeOption(ProxyParams.ProxyType));
    if (!ProxyParams.ProxyUsername.empty()) {
      curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, ProxyParams.ProxyUsername.c_str());
      curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, ProxyParams.ProxyPassword.c_str());
    }
  }

  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, TLSOptions.VerifyCertificate ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, TLSOptions.VerifyCertificate ? 2L : 0L);
  curl_easy_setopt(h, CURLOPT_SSLVERSION, TLSVersionOption(TLSOptions.Version));
  if (!TLSOptions.RootCertFile.empty())
    curl_easy_setopt(h, CURLOPT_CAINFO, TLSOptions.RootCertFile.c_str());
  if (!TLSOptions.CertFile.empty())
    curl_easy_setopt(h, CURLOPT_SSLCERT, TLSOptions.CertFile.c_str());
  if (!TLSOptions.KeyFile.empty()) curl_easy_setopt(h, CURLOPT_SSLKEY, TLSOptions.KeyFile.c_str());
  if (!TLSOptions.Password.empty())
    curl_easy_setopt(h, CURLOPT_KEYPASSWD, TLSOptions.Password.c_str());
  if (!TLSOptions.CipherList.empty())
    curl_easy_setopt(h, CURLOPT_SSL_CIPHER_LIST, TLSOptions.CipherList.c_str());

  const CURLcode code = curl_easy_perform(h);
  // Settings that point into this frame must not outlive it.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);

  if (transfer.Failure) std::rethrow_exception(transfer.Failure);
  if (code != CURLE_OK) {
    std::string message = errorText[0] ? errorText : curl_easy_strerror(code);
    if (transfer.ReadTimedOut) throw EIdReadTimeout("Read timed out.");
    if (code == CURLE_OPERATION_TIMEDOUT) throw EIdConnectTimeout("Connect timed out.");
    if (IsTLSError(code)) throw EIdOSSLError(message);
    long osError = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osError);
    throw EIdSocketError(osError != 0 ? static_cast<int>(osError) : static_cast<int>(code),
                         message);
  }
  if (transfer.Raises(Response.ResponseCode))
    throw EIdHTTPProtocolException(Response.ResponseCode, Response.ResponseText,
                                   std::move(transfer.ErrorBody));
}

std::string TIdHTTP::DoRequestText(std::string_view method, const std::string& url,
                                   TStream* source) {
  TStringStream body;
  DoRequest(method, url, source, &body);
  return body.DataString();
}

void TIdHTTP::Head(const std::string& url) {
  DoRequest("HEAD", url, nullptr, nullptr);
}

std::string TIdHTTP::Get(const std::string& url) {
  return DoRequestText("GET", url, nullptr);
}

void TIdHTTP::Get(const std::string& url, TStream& response,
                  std::initializer_list<int> ignoreReplies) {
  DoRequest("GET", url, nullptr, &response,
            std::span<const int>(ignoreReplies.begin(), ignoreReplies.size()));
}

std::string TIdHTTP::Post(const std::string& url, TStream& source) {
  return DoRequestText("POST", url, &source);
}

void TIdHTTP::Post(const std::string& url, TStream& source, TStream& response) {
  DoRequest("POST", url, &source, &response);
}

std::string TIdHTTP::Put(const std::string& url, TStream& source) {
  return DoRequestText("PUT", url, &source);
}

void TIdHTTP::Put(const std::string& url, TStream& source, TStream& response) {
  DoRequest("PUT", url, &source, &response);
}

std::string TIdHTTP::Delete(const std::string& url) {
  return DoRequestText("DELETE", url, nullptr);
}

void TIdHTTP::Delete(const std::string& url, TStream& response) {
  DoRequest("DELETE", url, nullptr, &response);
}

std::string TIdHTTP::Trace(const std::string& url) {
  return DoRequestText("TRACE", url, nullptr);
}

void TIdHTTP::Trace(const std::string& url, TStream& response) {
  DoRequest("TRACE", url, nullptr, &response);
}

std::string TIdHTTP::Options(const std::string& url) {
  return DoRequestText("OPTIONS", url, nullptr);
}

void TIdHTTP::Options(const std::string& url, TStream& response) {
  DoRequest("OPTIONS", url, nullptr, &response);
}
