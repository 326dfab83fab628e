// The request and response records of the platform's HTTP server, and the header list
// they keep their raw header lines in.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Classes.h"
#include "DateUtils.h"
#include "IdHTTPSession.h"
#include "IdTransport.h"

class TIdMimeTable;

KEZ_DECLARE_EXCEPTION(EIdHTTPServerError, EIdException);
KEZ_DECLARE_EXCEPTION(EIdHTTPHeaderAlreadyWritten, EIdHTTPServerError);
KEZ_DECLARE_EXCEPTION(EIdHTTPUnsupportedAuthorisationScheme, EIdHTTPServerError);

// Header lines "Name: value" as received or to be sent. Look-ups ignore the name's letter case
// and trim the value.
class TIdHeaderList : public TStringList {
 public:
  TIdHeaderList() { NameValueSeparator = ':'; }

  // The first value of the name, or empty.
  std::string Values(std::string_view name) const;
  // Replaces the first line of the name, or appends one; an empty value removes every line of
  // the name.
  void SetValues(std::string_view name, std::string_view value);
  void AddValue(std::string_view name, std::string_view value);
  // Every value of the name, in order.
  std::vector<std::string> AllValues(std::string_view name) const;
  // The line's name and trimmed value.
  static bool SplitLine(std::string_view line, std::string_view& name, std::string_view& value);
};

// "Sun, 06 Nov 1994 08:49:37 GMT" for a local date-time, and back (0 when unreadable; the
// obsolete RFC 850 and asctime forms are read too).
std::string LocalDateTimeToHttpStr(TDateTime value);
TDateTime HttpStrToLocalDateTime(std::string_view text);

enum THTTPCommandType { hcUnknown, hcHEAD, hcGET, hcPOST, hcDELETE, hcPUT, hcTRACE, hcOPTION };
// The method's type, letter case ignored.
THTTPCommandType DecodeHTTPCommand(std::string_view command);

// The part of a header value before its first ";" ("text/html; charset=x" -> "text/html").
std::string ExtractHeaderItem(std::string_view value);
// A ";"-separated parameter of a header value, its quotes removed ("charset"), or empty.
std::string ExtractHeaderSubItem(std::string_view value, std::string_view name);

// What a request carried. The processor fills it; the command handlers read it.
class TIdHTTPRequestInfo {
 public:
  TIdHTTPRequestInfo() = default;
  TIdHTTPRequestInfo(const TIdHTTPRequestInfo&) = delete;
  TIdHTTPRequestInfo& operator=(const TIdHTTPRequestInfo&) = delete;

  std::string RawHTTPCommand;  // the request line
  std::string Command;         // the method, upper case (after method-override headers)
  THTTPCommandType CommandType = hcUnknown;
  std::string URI;             // the request target without its query, as received
  std::string Document;        // URI's path and document, URL-decoded ("*" stays "*")
  std::string QueryParams;     // the query, as received
  std::string FormParams;      // an application/x-www-form-urlencoded body, as received
  std::string UnparsedParams;  // FormParams and QueryParams joined by "&"
  TStringList Params;          // decoded "name=value" lines of the parameters
  std::string Version;         // "HTTP/1.1"
  int VersionMajor = -1;
  int VersionMinor = -1;
  TIdHeaderList RawHeaders;

  // From the header lines (ProcessHeaders).
  std::string Host;
  std::string Accept;
  std::string AcceptEncoding;
  std::string AcceptLanguage;
  std::string UserAgent;
  std::string Referer;
  std::string Connection;
  std::string ContentType;  // without its charset parameter
  std::string CharSet;
  std::string ContentEncoding;
  std::string TransferEncoding;
  std::string MethodOverride;
  int64_t ContentLength = -1;
  TStringList Cookies;  // "name=value" lines from the Cookie headers

  bool AuthExists = false;
  std::string AuthUsername;
  std::string AuthPassword;
  std::string RemoteIP;
  TIdHTTPSessionPtr Session;
  // Whether the client asked to keep the connection (HTTP/1.1 unless "Connection: close";
  // HTTP/1.0 only with "Connection: keep-alive").
  bool KeepAlive = false;

  // The body; owned by the record until OnDoneWithPostStream says otherwise.
  std::unique_ptr<TStream> PostStream;

  bool IsVersionAtLeast(int major, int minor) const;
  // URI and QueryParams from a request target ("/path?query").
  void SetRequestTarget(std::string_view target);
  // Fills the fields above from RawHeaders.
  void ProcessHeaders();
  // Params from "a=1&b=x+y" text: "+" is a space, then URL-decoded; empty items are skipped.
  void DecodeAndSetParams(std::string_view text);
};

// A cookie to set ("Set-Cookie"). Expires is a local date-time, 0 for none; MaxAge -1 for none.
struct TIdServerCookie {
  std::string CookieName;
  std::string Value;
  std::string Path;
  std::string Domain;
  TDateTime Expires = 0;
  int64_t MaxAge = -1;
  bool Secure = false;
  bool HttpOnly = false;

  std::string ServerCookie() const;
};

class TIdServerCookies {
 public:
  TIdServerCookie& Add(std::string name = {}, std::string value = {});
  int GetCookieIndex(std::string_view name, int from = 0) const;
  void Delete(int index);
  int Count() const noexcept { return static_cast<int>(FItems.size()); }
  TIdServerCookie& operator[](int index) { return FItems.at(static_cast<size_t>(index)); }
  const TIdServerCookie& operator[](int index) const {
    return FItems.at(static_cast<size_t>(index));
  }

 private:
  std::vector<TIdServerCookie> FItems;
};

// Where a response's bytes go: the connection, or a buffer in tests.
using TIdHTTPResponseSink = std::function<void(const void* data, size_t size)>;
// Where a body stream may go whole: takes it (true) to send count bytes from its position after
// everything written before, or leaves it with the caller (false), who then writes it.
using TIdHTTPResponseStreamSink =
    std::function<bool(std::unique_ptr<TStream>& stream, int64_t count)>;

// The response to one request. WriteHeader and WriteContent render it to the sink:
//
//   HTTP/1.1 <ResponseNo> <ResponseText> CRLF
//   Connection, Content-*, Cache-Control, Date, ... , CustomHeaders, Server, Location,
//   Last-Modified, WWW-Authenticate CRLF each
//   Set-Cookie lines CRLF each
//   CRLF
//   body (none for HEAD, 1xx, 204 and 304)
//
// A response with neither ContentText nor ContentStream (and no ContentLength set) gets the
// page "<HTML><BODY><B>" code " " text "</B></BODY></HTML>" as text/html; charset=utf-8.
class TIdHTTPResponseInfo {
 public:
  // The request decides whether a body is written (HEAD); the MIME table serves files.
  TIdHTTPResponseInfo(const TIdHTTPRequestInfo* request, TIdHTTPResponseSink sink,
                      const TIdMimeTable* mimeTable = nullptr);
  ~TIdHTTPResponseInfo();
  TIdHTTPResponseInfo(const TIdHTTPResponseInfo&) = delete;
  TIdHTTPResponseInfo& operator=(const TIdHTTPResponseInfo&) = delete;

  int ResponseNo() const noexcept { return FResponseNo; }
  // Also sets ResponseText to the code's reason phrase; 404 also sets CloseConnection.
  void SetResponseNo(int value);
  std::string ResponseText;
  static std::string ReasonPhrase(int code);

  bool CloseConnection() const noexcept { return FCloseConnection; }
  // Also sets Connection to "close" or "keep-alive".
  void SetCloseConnection(bool value);

  // A "; charset=" in the type moves to CharSet; a text/* type without one gets "utf-8",
  // since the text here is UTF-8.
  void SetContentType(std::string_view value);
  const std::string& ContentType() const noexcept { return FContentType; }
  std::string CharSet;
  std::string ContentText;
  std::unique_ptr<TStream> ContentStream;
  bool FreeContentStream = true;  // false: the stream is released, not destroyed, when done
  int64_t ContentLength = -1;     // -1: computed from the content when the header is written

  std::string Connection;
  std::string ContentDisposition;
  std::string ContentEncoding;
  std::string CacheControl;
  std::string Pragma;
  std::string ETag;
  std::string TransferEncoding;
  std::string Location;
  std::string ServerSoftware;
  std::string AuthRealm;  // with it the response becomes 401 with "WWW-Authenticate: Basic"
  TDateTime Date = 0;     // 0: now, when the header is written
  TDateTime Expires = 0;
  TDateTime LastModified = 0;
  TIdHeaderList CustomHeaders;
  // The header lines as written (filled by WriteHeader or PrepareHeaders); set it and call
  // ProcessHeaders to take the fields of another response (forwarding).
  TIdHeaderList RawHeaders;
  TIdServerCookies Cookies;
  TIdHTTPSessionPtr Session;

  bool HeaderHasBeenWritten() const noexcept { return FHeaderHasBeenWritten; }

  // Bodies from streams and files go to it when it takes them (a connection's send queue).
  void SetStreamSink(TIdHTTPResponseStreamSink sink) { FStreamSink = std::move(sink); }

  void Redirect(const std::string& url);
  // Reads the fields above from RawHeaders (the header lines of another response).
  void ProcessHeaders();
  // Applies the realm, the default page and the length, then builds RawHeaders, without
  // writing anything (for writers of another protocol).
  void PrepareHeaders();
  // The status line, RawHeaders and cookies; EIdHTTPHeaderAlreadyWritten "Header has already
  // been written." on a second call.
  void WriteHeader();
  // The header when not yet written, then the body; the content is released afterwards.
  void WriteContent();
  // Writes the header and then the file in pieces. The type comes from the MIME table unless
  // set, the disposition is "attachment" unless set. Returns the bytes of the file written;
  // a missing file makes the response 404 and writes nothing.
  int64_t ServeFile(const std::string& fileName);
  // As ServeFile, but 304 without a body when the request's If-Modified-Since is within two
  // seconds of the file's time, and Last-Modified set otherwise.
  int64_t SmartServeFile(const TIdHTTPRequestInfo& request, const std::string& fileName);

  // Ends the session: its cookie is replaced by an expired one.
  void CloseSession(TIdHTTPDefaultSessionList& sessions, const std::string& cookieName);

 private:
  bool BodyAllowed() const;
  void Write(std::string_view bytes);
  // Hands count bytes of the stream to the stream sink; false when it did not take them.
  bool WriteStream(std::unique_ptr<TStream>& stream, int64_t count);
  void ReleaseContentStream();

  const TIdHTTPRequestInfo* FRequest;
  TIdHTTPResponseSink FSink;
  TIdHTTPResponseStreamSink FStreamSink;
  const TIdMimeTable* FMimeTable;
  int FResponseNo = 200;
  bool FCloseConnection = false;
  bool FHeaderHasBeenWritten = false;
  std::string FContentType;
};
