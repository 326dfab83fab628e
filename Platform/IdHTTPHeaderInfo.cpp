/*
 * Parses and builds HTTP/1.1 header blocks: a name/value view over header lines, conversions
 * between local TDateTime values and GMT date strings, parsing of an incoming request's lines into
 * fields, cookies and form parameters, and assembly of a response pushed out through a byte sink
 * callback. A response is filled in field by field; WriteHeader calls PrepareHeaders to rebuild
 * RawHeaders from those fields, then serializes the status line, headers and Set-Cookie lines, and
 * may run only once. WriteContent writes the header if no earlier call did, ServeFile always
 * writes it, and both then send the body, handing streams to a stream sink when one accepts them
 * and otherwise copying them in chunks.
 */
#include "IdHTTPHeaderInfo.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "IdMimeTable.h"
#include "IdURI.h"
#include "SysUtils.h"

namespace {

// Largest piece read from a body stream per Write call, 65536 bytes.
constexpr size_t kFileChunk = 64 * 1024;

// Indexed by tm_wday, where 0 is Sunday, as gmtime_r fills it.
constexpr const char* kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
// Indexed by tm_mon (0 for January) when formatting, and searched by a token's first three letters
// when parsing dates.
constexpr const char* kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Case-insensitive prefix test; false when text is shorter than prefix, so substr never runs past
// the end.
bool StartsTextNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && SameText(text.substr(0, prefix.size()), prefix);
}

// Only blank and tab separate date tokens; unlike TrimView, other control bytes do not count.
bool IsSpace(char c) {
  return c == ' ' || c == '\t';
}

// Strips every byte up to 0x20 (blanks, tabs, CR, LF and other control bytes) from both ends; the
// result is a view into the same buffer, so the caller's text must outlive it.
std::string_view TrimView(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ') text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') text.remove_suffix(1);
  return text;
}

// Removes one pair of double quotes only when both the first and the last byte are quotes; a lone
// quote or "abc without a closing quote comes back unchanged.
std::string Unquoted(std::string_view text) {
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
    text = text.substr(1, text.size() - 2);
  return std::string(text);
}

// The zone is read once, up front: mktime would read it again on every call.
void EnsureTimeZone() {
  // A function-local static is initialized exactly once even when several threads arrive together,
  // so tzset runs once per process.
  static const bool once = (tzset(), true);
  (void)once;
}

// Reads the parts as wall-clock time of the current zone and returns seconds since the epoch,
// dropping milliseconds. Example in a zone two hours ahead of UTC: 12:00 local gives asUTC 12:00Z,
// the offset there is +7200, guess is 10:00Z, the offset at guess is again +7200, so the result is
// 10:00Z.
time_t LocalDateTimeToTimeT(TDateTime value) {
  EnsureTimeZone();
  TDateTimeParts parts = DecodeDateTime(value);
  std::tm tm{};
  tm.tm_year = parts.Year - 1900;
  tm.tm_mon = parts.Month - 1;
  tm.tm_mday = parts.Day;
  tm.tm_hour = parts.Hour;
  tm.tm_min = parts.Minute;
  tm.tm_sec = parts.Second;
  // timegm reads the fields as UTC with no zone or daylight-saving adjustment, a first estimate
  // that is off by exactly the zone's offset.
  const time_t asUTC = timegm(&tm);
  // The zone's offset at that moment; asked twice so that a change of offset between the
  // guess and the answer (daylight saving) is taken into account.
  std::tm local{};
  localtime_r(&asUTC, &local);
  const time_t guess = asUTC - local.tm_gmtoff;
  localtime_r(&guess, &local);
  return asUTC - local.tm_gmtoff;
}

// Inverse of LocalDateTimeToTimeT: splits the instant into local calendar fields, with
// milliseconds 0.
TDateTime TimeTToLocalDateTime(time_t value) {
  EnsureTimeZone();
  std::tm tm{};
  localtime_r(&value, &tm);
  return EncodeDateTime(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                        tm.tm_sec, 0);
}

// Header text may not break a line: CR and LF become blanks, so that no value set from
// outside can add a header line or end the header block.
std::string HeaderSafe(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  return out;
}

// Removes ";name=value" from a header value, returning the rest and the value.
std::string RemoveHeaderEntry(std::string_view value, std::string_view name, std::string& found) {
  // Items are split at every ';'. The first item, the main value, is kept even when empty or
  // shaped like name=value; later empty items are dropped and the rest are rejoined with "; ".
  // Example with name charset: "text/html; charset=\"UTF-8\"; q=1" returns "text/html; q=1" and
  // sets found to UTF-8. If the entry occurs twice, found holds the last one; it is left untouched
  // when the entry is absent.
  std::string result;
  size_t pos = 0;
  bool first = true;
  // pos may equal size after a trailing ';', so one empty item is still read before find returns
  // npos and the loop breaks.
  while (pos <= value.size()) {
    size_t semi = value.find(';', pos);
    std::string_view item =
        value.substr(pos, semi == std::string_view::npos ? std::string_view::npos : semi - pos);
    std::string_view trimmed = TrimView(item);
    size_t eq = trimmed.find('=');
    if (!first && eq != std::string_view::npos && SameText(TrimView(trimmed.substr(0, eq)), name)) {
      found = Unquoted(TrimView(trimmed.substr(eq + 1)));
    } else if (!trimmed.empty() || first) {
      if (!first) result += "; ";
      result.append(trimmed);
    }
    first = false;
    if (semi == std::string_view::npos) break;
    pos = semi + 1;
  }
  return result;
}

// Minimal HTML body for a response with no content of its own, e.g. "<HTML><BODY><B>404 Not
// Found</B></BODY></HTML>", 46 bytes.
std::string DefaultPage(int code, const std::string& text) {
  return "<HTML><BODY><B>" + std::to_string(code) + " " + text + "</B></BODY></HTML>";
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TIdHeaderList

bool TIdHeaderList::SplitLine(std::string_view line, std::string_view& name,
                              std::string_view& value) {
  // Splits at the first colon only, so a value may hold colons ("Host: a:80" gives Host and a:80);
  // a line without a colon returns false. Name and value are trimmed views into line.
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  name = TrimView(line.substr(0, colon));
  value = TrimView(line.substr(colon + 1));
  return true;
}

// Case-insensitive lookup returning the first matching line's value; an absent name and an empty
// value both give "".
std::string TIdHeaderList::Values(std::string_view name) const {
  for (const std::string& line : *this) {
    std::string_view lineName, value;
    if (SplitLine(line, lineName, value) && SameText(lineName, name)) return std::string(value);
  }
  return {};
}

// Every value of the name in line order, for headers that may repeat.
std::vector<std::string> TIdHeaderList::AllValues(std::string_view name) const {
  std::vector<std::string> result;
  for (const std::string& line : *this) {
    std::string_view lineName, value;
    if (SplitLine(line, lineName, value) && SameText(lineName, name)) result.emplace_back(value);
  }
  return result;
}

// With an empty value every line of that name is removed; the index steps back after each Delete
// so the shifted next line is checked. Otherwise only the first match is rewritten in place, later
// duplicates stay, and the name takes the caller's spelling. With no match a line is appended,
// unless the value is empty.
void TIdHeaderList::SetValues(std::string_view name, std::string_view value) {
  for (int i = 0; i < Count(); ++i) {
    std::string_view lineName, lineValue;
    if (!SplitLine(Strings(i), lineName, lineValue) || !SameText(lineName, name)) continue;
    if (value.empty()) {
      Delete(i--);
      continue;
    }
    SetStrings(i, std::string(name) + ": " + std::string(value));
    return;
  }
  if (!value.empty()) AddValue(name, value);
}

// Appends without searching, so a name may end up on several lines.
void TIdHeaderList::AddValue(std::string_view name, std::string_view value) {
  std::string line;
  line.reserve(name.size() + 2 + value.size());
  line.append(name).append(": ").append(value);
  Add(std::move(line));
}

// ---------------------------------------------------------------------------------------------
// Dates, commands, header items

std::string LocalDateTimeToHttpStr(TDateTime value) {
  // Every answer carries the date: the zone look-ups are made once per second and thread.
  struct TLast {
    int Year = -1, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0;
    std::string Text;
  };
  // The cache is per thread, so no lock is needed; Year -1 ensures the first call on a thread
  // never matches.
  thread_local TLast last;
  const TDateTimeParts parts = DecodeDateTime(value);
  // Compared to whole seconds, the output's precision, so values within the same second share the
  // cached text.
  if (parts.Year == last.Year && parts.Month == last.Month && parts.Day == last.Day &&
      parts.Hour == last.Hour && parts.Minute == last.Minute && parts.Second == last.Second) {
    return last.Text;
  }
  time_t seconds = LocalDateTimeToTimeT(value);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char buffer[40];
  // A four-digit year gives 29 characters, e.g. "Sun, 06 Nov 1994 08:49:37 GMT", well within the
  // 40-byte buffer.
  snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDayNames[tm.tm_wday],
           tm.tm_mday, kMonthNames[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  last = {parts.Year, parts.Month, parts.Day, parts.Hour, parts.Minute, parts.Second, buffer};
  return last.Text;
}

// Accepts the common HTTP date layouts by collecting tokens split at blanks, commas and hyphens:
// "Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT" and "Sun Nov  6 08:49:37
// 1994". Weekday and zone words are ignored; the time is read as UTC and returned as local
// TDateTime. A malformed number or a missing or out-of-range field returns 0, which callers treat
// as no date.
TDateTime HttpStrToLocalDateTime(std::string_view text) {
  int day = -1, month = -1, year = -1, hour = -1, minute = -1, second = -1;
  size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && (IsSpace(text[pos]) || text[pos] == ',' || text[pos] == '-')) ++pos;
    size_t start = pos;
    while (pos < text.size() && !IsSpace(text[pos]) && text[pos] != ',' && text[pos] != '-') ++pos;
    std::string_view token = text.substr(start, pos - start);
    if (token.empty()) break;
    // A token with a colon is the time; fewer than three numeric fields fail the whole parse.
    if (token.find(':') != std::string_view::npos) {
      if (sscanf(std::string(token).c_str(), "%2d:%2d:%2d", &hour, &minute, &second) != 3) return 0;
    } else if (std::isdigit(static_cast<unsigned char>(token[0]))) {
      int64_t number = 0;
      if (!TryStrToInt64(token, number)) return 0;
      // The first number of one or two digits is the day; a later number, or an earlier longer
      // one, becomes the year, and numbers after both are set are ignored. Two-digit years pivot
      // at 70: "94" gives 1994, "05" gives 2005.
      if (day < 0 && token.size() <= 2) {
        day = static_cast<int>(number);
      } else if (year < 0) {
        year = static_cast<int>(number);
        if (token.size() <= 2) year += year >= 70 ? 1900 : 2000;
      }
    } else {
      // Matches on the first three letters, case-insensitively, so "Nov" and "November" both give
      // 10; "Sun" or "GMT" match nothing.
      for (int m = 0; m < 12; ++m)
        if (SameText(token.substr(0, 3), kMonthNames[m]) && token.size() >= 3) month = m;
    }
  }
  // A second of 60 passes this check and is read as 59 below, keeping timegm from rolling it into
  // the next minute.
  if (day < 1 || day > 31 || month < 0 || year < 1970 || year > 9999 || hour < 0 || hour > 23 ||
      minute < 0 || minute > 59 || second < 0 || second > 60)
    return 0;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = std::min(second, 59);
  return TimeTToLocalDateTime(timegm(&tm));
}

// Case-insensitive match of the request method; anything else, such as PATCH, gives hcUnknown.
THTTPCommandType DecodeHTTPCommand(std::string_view command) {
  static constexpr struct {
    std::string_view name;
    THTTPCommandType type;
  } kCommands[] = {{"HEAD", hcHEAD}, {"GET", hcGET},     {"POST", hcPOST},     {"DELETE", hcDELETE},
                   {"PUT", hcPUT},   {"TRACE", hcTRACE}, {"OPTIONS", hcOPTION}};
  for (const auto& entry : kCommands)
    if (SameText(command, entry.name)) return entry.type;
  return hcUnknown;
}

// The main value before any ';', trimmed: "text/html; charset=utf-8" gives "text/html"; a value
// without ';' comes back whole.
std::string ExtractHeaderItem(std::string_view value) {
  return std::string(TrimView(value.substr(0, value.find(';'))));
}

// The named parameter's value with quotes removed, or "" when absent; the first item is never
// taken as a parameter.
std::string ExtractHeaderSubItem(std::string_view value, std::string_view name) {
  std::string found;
  RemoveHeaderEntry(value, name, found);
  return found;
}

// ---------------------------------------------------------------------------------------------
// TIdHTTPRequestInfo

bool TIdHTTPRequestInfo::IsVersionAtLeast(int major, int minor) const {
  // Example: version 1.1 asked for at least (1, 0) is true, and 2.0 asked for (1, 1) is true
  // because its major is larger.
  return VersionMajor > major || (VersionMajor == major && VersionMinor >= minor);
}

// Splits at the first '?': "/a?b=1&c" gives URI "/a" and QueryParams "b=1&c"; without '?' the
// whole target is the URI and the query is empty. Neither part is URL-decoded here.
void TIdHTTPRequestInfo::SetRequestTarget(std::string_view target) {
  size_t question = target.find('?');
  URI = std::string(target.substr(0, question));
  QueryParams =
      question == std::string_view::npos ? std::string() : std::string(target.substr(question + 1));
}

// Must run after RawHeaders holds the request's lines; it clears and refills every listed field
// plus CharSet, ContentType, ContentLength and Cookies, so a header absent from the request leaves
// its field empty.
void TIdHTTPRequestInfo::ProcessHeaders() {
  // One pass over the lines; as with Values, the first line of a name gives its value.
  std::string contentType;
  std::string length;
  struct TField {
    std::string_view Name;
    std::string* Value;
    bool Seen;
  };
  // Seen marks a name once its first line has been taken, so later duplicates are skipped;
  // Content-Type and Content-Length go to locals because both are post-processed below.
  TField fields[] = {{"Host", &Host, false},
                     {"Accept", &Accept, false},
                     {"Accept-Encoding", &AcceptEncoding, false},
                     {"Accept-Language", &AcceptLanguage, false},
                     {"User-Agent", &UserAgent, false},
                     {"Referer", &Referer, false},
                     {"Connection", &Connection, false},
                     {"Content-Type", &contentType, false},
                     {"Content-Encoding", &ContentEncoding, false},
                     {"Transfer-Encoding", &TransferEncoding, false},
                     {"X-HTTP-Method-Override", &MethodOverride, false},
                     {"Content-Length", &length, false}};
  for (TField& field : fields) field.Value->clear();
  // Views into the lines of RawHeaders, valid because RawHeaders is not changed during this call;
  // every Cookie line is kept, not only the first.
  std::vector<std::string_view> cookies;
  for (const std::string& line : RawHeaders) {
    std::string_view name;
    std::string_view value;
    if (!TIdHeaderList::SplitLine(line, name, value)) continue;
    if (SameText(name, "Cookie")) {
      cookies.push_back(value);
      continue;
    }
    for (TField& field : fields) {
      if (field.Seen || !SameText(name, field.Name)) continue;
      field.Value->assign(value);
      field.Seen = true;
      break;
    }
  }
  CharSet.clear();
  // Example: "text/html; charset=UTF-8" gives ContentType "text/html" and CharSet "UTF-8"; without
  // a charset parameter CharSet stays empty.
  ContentType = RemoveHeaderEntry(contentType, "charset", CharSet);
  // -1 stands for an absent or non-numeric Content-Length.
  ContentLength = length.empty() ? -1 : StrToInt64Def(length, -1);

  Cookies.Clear();
  // Each pair becomes one "name=value" entry with its value unquoted: "a=1; b=\"x y\"" adds a=1
  // and b=x y. Items without '=' are dropped, as are empty ones from doubled semicolons.
  for (const std::string_view header : cookies) {
    std::string_view rest = header;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view item = TrimView(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      size_t eq = item.find('=');
      if (item.empty() || eq == std::string_view::npos) continue;
      Cookies.Add(std::string(TrimView(item.substr(0, eq))) + "=" +
                  Unquoted(TrimView(item.substr(eq + 1))));
    }
  }
}

// Splits at '&' into Params, skipping empty items; '+' becomes a blank before URL decoding, so an
// encoded %2B still yields a literal plus. Example: "q=a+b&x=%2B" gives "q=a b" and "x=+", each
// name and value kept together as one line.
void TIdHTTPRequestInfo::DecodeAndSetParams(std::string_view text) {
  Params.Clear();
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t amp = text.find('&', pos);
    std::string item(
        text.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos));
    if (!item.empty()) {
      std::replace(item.begin(), item.end(), '+', ' ');
      Params.Add(TIdURI::URLDecode(item));
    }
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
}

// ---------------------------------------------------------------------------------------------
// Cookies

std::string TIdServerCookie::ServerCookie() const {
  // Attributes appear only when set: an empty Path or Domain, Expires of 0 and a negative MaxAge
  // are left out, while MaxAge 0 is sent.
  std::string result = CookieName + "=" + Value;
  if (!Path.empty()) result += "; Path=" + Path;
  if (!Domain.empty()) result += "; Domain=" + Domain;
  if (Expires != 0) result += "; Expires=" + LocalDateTimeToHttpStr(Expires);
  if (MaxAge >= 0) result += "; Max-Age=" + std::to_string(MaxAge);
  if (Secure) result += "; Secure";
  if (HttpOnly) result += "; HttpOnly";
  return result;
}

// Appends without checking for an existing cookie of the same name.
TIdServerCookie& TIdServerCookies::Add(std::string name, std::string value) {
  TIdServerCookie& cookie = FItems.emplace_back();
  cookie.CookieName = std::move(name);
  cookie.Value = std::move(value);
  return cookie;
}

// Case-insensitive; a negative from starts at 0, and -1 means no match from there on.
int TIdServerCookies::GetCookieIndex(std::string_view name, int from) const {
  for (int i = std::max(from, 0); i < Count(); ++i)
    if (SameText(FItems[static_cast<size_t>(i)].CookieName, name)) return i;
  return -1;
}

// No range check: index must be a valid position.
void TIdServerCookies::Delete(int index) {
  FItems.erase(FItems.begin() + index);
}

// ---------------------------------------------------------------------------------------------
// TIdHTTPResponseInfo

TIdHTTPResponseInfo::TIdHTTPResponseInfo(const TIdHTTPRequestInfo* request,
                                         TIdHTTPResponseSink sink, const TIdMimeTable* mimeTable)
    : FRequest(request), FSink(std::move(sink)), FMimeTable(mimeTable) {
  // Every response starts as 200 with its reason text until a handler changes it.
  SetResponseNo(200);
}

TIdHTTPResponseInfo::~TIdHTTPResponseInfo() {
  ReleaseContentStream();
}

// Standard reason phrase for the code; codes outside the table get "Unknown Response Code".
std::string TIdHTTPResponseInfo::ReasonPhrase(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request-URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 511:
      return "Network Authentication Required";
    default:
      return "Unknown Response Code";
  }
}

// ResponseText is overwritten on each call, so custom text must be set after the code. A 404 also
// switches the connection to close; other codes leave it as it was.
void TIdHTTPResponseInfo::SetResponseNo(int value) {
  FResponseNo = value;
  ResponseText = ReasonPhrase(value);
  if (value == 404) SetCloseConnection(true);
}

// Keeps the flag and the Connection header value in step.
void TIdHTTPResponseInfo::SetCloseConnection(bool value) {
  FCloseConnection = value;
  Connection = value ? "close" : "keep-alive";
}

// An empty value clears both type and charset. A charset parameter in value replaces CharSet;
// without one, an existing CharSet is kept, and a text/ type with none at all gets utf-8. Example:
// "text/plain" with CharSet empty gives "text/plain" and "utf-8"; "application/json" leaves
// CharSet empty.
void TIdHTTPResponseInfo::SetContentType(std::string_view value) {
  if (value.empty()) {
    FContentType.clear();
    CharSet.clear();
    return;
  }
  std::string charset;
  FContentType = RemoveHeaderEntry(value, "charset", charset);
  if (charset.empty() && CharSet.empty() && StartsTextNoCase(FContentType, "text/"))
    charset = "utf-8";
  if (!charset.empty()) CharSet = charset;
}

// Only sets the code and Location; any body is produced later by PrepareHeaders.
void TIdHTTPResponseInfo::Redirect(const std::string& url) {
  SetResponseNo(302);
  Location = url;
}

// When FreeContentStream is false the stream is not this object's to delete: release gives up the
// pointer without destroying the object.
void TIdHTTPResponseInfo::ReleaseContentStream() {
  if (FreeContentStream)
    ContentStream.reset();
  else
    (void)ContentStream.release();
}

// No body for HEAD, 1xx, 204 or 304; with no request attached only the code decides.
bool TIdHTTPResponseInfo::BodyAllowed() const {
  if (FRequest && FRequest->CommandType == hcHEAD) return false;
  return FResponseNo / 100 != 1 && FResponseNo != 204 && FResponseNo != 304;
}

// Empty writes and a missing sink are ignored.
void TIdHTTPResponseInfo::Write(std::string_view bytes) {
  if (!bytes.empty() && FSink) FSink(bytes.data(), bytes.size());
}

// False means the stream was not taken and the caller must copy it itself; the sink receives the
// owning pointer by reference.
bool TIdHTTPResponseInfo::WriteStream(std::unique_ptr<TStream>& stream, int64_t count) {
  if (count <= 0 || !FStreamSink) return false;
  return FStreamSink(stream, count);
}

// Reads a reply's header lines into the fields; absent or malformed dates become 0 and a missing
// Content-Length gives -1. CharSet is cleared first so SetContentType applies its text/ default
// afresh.
void TIdHTTPResponseInfo::ProcessHeaders() {
  Connection = RawHeaders.Values("Connection");
  ContentDisposition = RawHeaders.Values("Content-Disposition");
  ContentEncoding = RawHeaders.Values("Content-Encoding");
  CharSet.clear();
  FContentType.clear();
  SetContentType(RawHeaders.Values("Content-Type"));
  std::string length = RawHeaders.Values("Content-Length");
  ContentLength = length.empty() ? -1 : StrToInt64Def(length, -1);
  CacheControl = RawHeaders.Values("Cache-Control");
  Date = HttpStrToLocalDateTime(RawHeaders.Values("Date"));
  ETag = RawHeaders.Values("ETag");
  Expires = HttpStrToLocalDateTime(RawHeaders.Values("Expires"));
  Pragma = RawHeaders.Values("Pragma");
  TransferEncoding = RawHeaders.Values("Transfer-Encoding");
  Location = RawHeaders.Values("Location");
  ServerSoftware = RawHeaders.Values("Server");
  LastModified = HttpStrToLocalDateTime(RawHeaders.Values("Last-Modified"));
}

void TIdHTTPResponseInfo::PrepareHeaders() {
  const bool hasContent = !ContentText.empty() || ContentStream;
  // An AuthRealm turns the reply into 401; a default page is added only when there is no body,
  // with ContentLength reset so it is derived below.
  if (!AuthRealm.empty()) {
    SetResponseNo(401);
    if (!hasContent) {
      SetContentType("text/html; charset=utf-8");
      ContentText = DefaultPage(FResponseNo, ResponseText);
      ContentLength = -1;
    }
  }
  // A body without a type is labeled text/html, and through SetContentType also utf-8.
  if (FContentType.empty() && (!ContentText.empty() || ContentStream)) SetContentType("text/html");

  // A transfer coding other than identity means the length is not known up front, so no
  // Content-Length is derived.
  const bool identity = TransferEncoding.empty() || SameText(TransferEncoding, "identity");
  const bool statusHasBody = FResponseNo / 100 != 1 && FResponseNo != 204 && FResponseNo != 304;
  // HEAD answers with the length a GET would have had.
  if (ContentLength == -1 && identity && statusHasBody) {
    if (!ContentText.empty()) {
      ContentLength = static_cast<int64_t>(ContentText.size());
    } else if (ContentStream) {
      ContentLength = ContentStream->Size();
    } else {
      // A status that allows a body but has no content gets the default page, e.g. 46 bytes for a
      // 404.
      SetContentType("text/html; charset=utf-8");
      ContentText = DefaultPage(FResponseNo, ResponseText);
      ContentLength = static_cast<int64_t>(ContentText.size());
    }
  }
  // A Date of 0 or less counts as unset and becomes the current time.
  if (Date <= 0) Date = Now();

  // RawHeaders is rebuilt from the fields on every call, so lines placed in it directly are lost;
  // extra lines belong in CustomHeaders.
  RawHeaders.Clear();
  // Before the custom lines every name is new: added without a search.
  auto add = [this](std::string_view name, const std::string& value) {
    if (!value.empty()) RawHeaders.AddValue(name, HeaderSafe(value));
  };
  // put searches, so for these four names a non-empty field replaces the first custom line of that
  // name; an empty field leaves a custom line in place.
  auto put = [this](std::string_view name, const std::string& value) {
    if (!value.empty()) RawHeaders.SetValues(name, HeaderSafe(value));
  };
  add("Connection", Connection);
  add("Content-Disposition", ContentDisposition);
  add("Content-Encoding", ContentEncoding);
  if (!FContentType.empty())
    add("Content-Type", CharSet.empty() ? FContentType : FContentType + "; charset=" + CharSet);
  if (ContentLength >= 0) add("Content-Length", std::to_string(ContentLength));
  add("Cache-Control", CacheControl);
  add("Date", LocalDateTimeToHttpStr(Date));
  add("ETag", ETag);
  if (Expires > 0) add("Expires", LocalDateTimeToHttpStr(Expires));
  add("Pragma", Pragma);
  if (!identity) add("Transfer-Encoding", TransferEncoding);
  // Custom lines follow the standard ones, with CR and LF made blanks, and are not checked for
  // duplicates.
  for (const std::string& line : CustomHeaders) RawHeaders.Add(HeaderSafe(line));
  put("Server", ServerSoftware);
  put("Location", Location);
  if (LastModified > 0) put("Last-Modified", LocalDateTimeToHttpStr(LastModified));
  if (!AuthRealm.empty()) put("WWW-Authenticate", "Basic realm=\"" + AuthRealm + "\"");
}

void TIdHTTPResponseInfo::WriteHeader() {
  // The flag is set before PrepareHeaders runs, so it stays set even if preparing throws, and any
  // later call raises.
  if (FHeaderHasBeenWritten) throw EIdHTTPHeaderAlreadyWritten("Header has already been written.");
  FHeaderHasBeenWritten = true;
  PrepareHeaders();
  std::string header = "HTTP/1.1 " + std::to_string(FResponseNo) + " " + HeaderSafe(ResponseText);
  header += "\r\n";
  for (const std::string& line : RawHeaders) {
    header += line;
    header += "\r\n";
  }
  // Each cookie gets its own Set-Cookie line.
  for (int i = 0; i < Cookies.Count(); ++i) {
    header += "Set-Cookie: " + HeaderSafe(Cookies[i].ServerCookie());
    header += "\r\n";
  }
  header += "\r\n";
  // A text body rides with the header in one write.
  if (BodyAllowed() && !ContentText.empty()) {
    header += ContentText;
    // Cleared so WriteContent does not send the text a second time.
    ContentText.clear();
  }
  Write(header);
}

void TIdHTTPResponseInfo::WriteContent() {
  // Writes the header only if no earlier call did.
  if (!FHeaderHasBeenWritten) WriteHeader();
  if (BodyAllowed()) {
    if (!ContentText.empty()) {
      Write(ContentText);
    } else if (ContentStream) {
      // Rewinds the stream; remaining is ContentLength when known, so a ContentLength smaller than
      // the stream sends only that prefix.
      ContentStream->SetPosition(0);
      int64_t remaining = ContentLength >= 0 ? ContentLength : ContentStream->Size();
      // Only an owned stream is offered to the stream sink; if it accepts, remaining becomes 0,
      // the buffer is empty and the loop is skipped.
      if (FreeContentStream && WriteStream(ContentStream, remaining)) remaining = 0;
      std::string buffer(static_cast<size_t>(std::min<int64_t>(remaining, kFileChunk)), '\0');
      while (remaining > 0) {
        int64_t n = ContentStream->Read(buffer.data(), std::min<int64_t>(remaining, kFileChunk));
        // A short or failed read ends the copy early without raising.
        if (n <= 0) break;
        Write(std::string_view(buffer.data(), static_cast<size_t>(n)));
        remaining -= n;
      }
    }
  }
  // Both body sources are dropped after sending, whatever was sent.
  ContentText.clear();
  ReleaseContentStream();
}

// Returns body bytes handed on: 0 for a 404 or a response without body, ContentLength when the
// stream sink takes the file, otherwise what the read loop wrote.
int64_t TIdHTTPResponseInfo::ServeFile(const std::string& fileName) {
  struct stat info {};
  // A name with an embedded NUL would be cut short by c_str, so it is refused; directories and
  // other non-regular files also give 404.
  if (fileName.find('\0') != std::string::npos || stat(fileName.c_str(), &info) != 0 ||
      !S_ISREG(info.st_mode)) {
    SetResponseNo(404);
    return 0;
  }
  std::unique_ptr<TFileStream> file;
  try {
    file = std::make_unique<TFileStream>(fileName, fmOpenRead | fmShareDenyWrite);
  } catch (const EStreamError&) {
    SetResponseNo(404);
    return 0;
  }
  // A type set before the call is kept; otherwise the MIME table maps the file name, or the
  // table's default is used.
  if (FContentType.empty())
    SetContentType(FMimeTable ? FMimeTable->GetFileMIMEType(fileName)
                              : TIdMimeTable::DefaultMIMEType);
  ContentLength = file->Size();
  if (ContentDisposition.empty()) {
    // Keeps the part after the last '/'; with no slash find_last_of gives npos and npos + 1 wraps
    // to 0, keeping the whole name. Quotes, CR and LF are removed so the name cannot end the
    // quoted string. Example: "/srv/a.txt" gives filename="a.txt".
    std::string name = fileName.substr(fileName.find_last_of('/') + 1);
    name.erase(std::remove_if(name.begin(), name.end(),
                              [](char c) { return c == '"' || c == '\r' || c == '\n'; }),
               name.end());
    ContentDisposition = "attachment; filename=\"" + name + "\";";
  }
  // Earlier body content is dropped so the file is the only body and WriteHeader appends no text.
  ContentText.clear();
  ReleaseContentStream();
  // Always writes the header here, so calling this after the header was written raises.
  WriteHeader();
  if (!BodyAllowed()) return 0;
  std::unique_ptr<TStream> body = std::move(file);
  // Sent as the peer takes it, when the connection can; otherwise written here in pieces.
  if (WriteStream(body, ContentLength)) return ContentLength;

  int64_t written = 0;
  std::string buffer(kFileChunk, '\0');
  while (written < ContentLength) {
    // Reads at most the remaining length, so a file that grew after Size is not sent past
    // ContentLength.
    int64_t n = body->Read(buffer.data(), std::min<int64_t>(ContentLength - written, kFileChunk));
    if (n <= 0) break;
    Write(std::string_view(buffer.data(), static_cast<size_t>(n)));
    written += n;
  }
  return written;
}

// Like ServeFile, but answers 304 when If-Modified-Since matches the file's modification time;
// then nothing is written here and 0 is returned.
int64_t TIdHTTPResponseInfo::SmartServeFile(const TIdHTTPRequestInfo& request,
                                            const std::string& fileName) {
  struct stat info {};
  // Only existence is checked here; ServeFile still refuses non-regular files.
  if (fileName.find('\0') != std::string::npos || stat(fileName.c_str(), &info) != 0) {
    SetResponseNo(404);
    return 0;
  }
  TDateTime since = HttpStrToLocalDateTime(request.RawHeaders.Values("If-Modified-Since"));
  if (since != 0) {
    time_t sinceSeconds = LocalDateTimeToTimeT(since);
    // Tolerance below two seconds either way: a header one second off still matches, two seconds
    // off does not. An absent or unparsable header gives 0 and skips the test.
    if (std::abs(static_cast<double>(sinceSeconds - info.st_mtime)) < 2) {
      SetResponseNo(304);
      return 0;
    }
  }
  Date = Now();
  // Last-Modified comes from the file, so ServeFile's header carries it.
  LastModified = TimeTToLocalDateTime(info.st_mtime);
  return ServeFile(fileName);
}

void TIdHTTPResponseInfo::CloseSession(TIdHTTPDefaultSessionList& sessions,
                                       const std::string& cookieName) {
  // After Delete(i) the next cookie has moved to index i, so the search resumes at i rather than i
  // + 1, removing every cookie of that name set for this response.
  for (int i = Cookies.GetCookieIndex(cookieName); i >= 0;
       i = Cookies.GetCookieIndex(cookieName, i))
    Cookies.Delete(i);
  // Adds a cookie of that name for path / with an Expires before now, which tells the client to
  // drop its stored one.
  TIdServerCookie& expired = Cookies.Add(cookieName);
  expired.Path = "/";
  expired.Expires = Now() - 7;
  // Removes the session, if any, from the list before the response lets go of it.
  if (Session) sessions.RemoveSession(*Session);
  Session.reset();
}
