/*
 * Serves an OAuth2 authorisation-code server: DoProcessHTTP has DoEndpoint parse the request line
 * and the query and body parameters, then writes the TkezHTTPOAuth2Answer it filled. A GET to the
 * authorization URL stores a waiting request and serves a sign-in page. A posted sign-in checks
 * the user through OnOAuth2Authentication and redirects with a code. The token URL authenticates
 * the client, then exchanges the code or renews an access token. Every request, code and token
 * lives in the FRequests deque under FRequestsLock, trimmed by PurgeLocked and searched by
 * IsOAuth2TokenValid; handlers run outside that lock.
 */
#include "kezHTTP_OAuth2_Server.h"

#include <openssl/sha.h>

#include <algorithm>

#include "Codecs.h"
#include "Format.h"
#include "SysUtils.h"
#include "kezJSON.h"
#include "kezResources.h"
#include "kezWebSocket_Classes_Indy.h"
#include "kezWebSocket_Helpers.h"

namespace {

using TClock = TkezOAuth2Clock;

// The request line's method, path (before "?") and query.
struct TRequestLine {
  std::string Method;
  std::string Path;
  std::string Query;
};

// Splits the first header line at its first two spaces and requires "HTTP/" right after the
// second. For example, "GET /kez/oauth2/auth?client_id=x HTTP/1.1" gives Method "GET", Path
// "/kez/oauth2/auth" and Query "client_id=x". A target without "?" keeps the whole target as Path
// and an empty Query.
bool ReadRequestLine(const TStringList& aHeaders, TRequestLine& aLine) {
  if (aHeaders.Count() == 0) return false;
  const std::string& line = aHeaders[0];
  const size_t first = line.find(' ');
  if (first == std::string::npos) return false;
  const size_t second = line.find(' ', first + 1);
  if (second == std::string::npos || line.compare(second + 1, 5, "HTTP/") != 0) return false;
  aLine.Method = line.substr(0, first);
  const std::string target = line.substr(first + 1, second - first - 1);
  const size_t question = target.find('?');
  aLine.Path = target.substr(0, question);
  aLine.Query = question == std::string::npos ? std::string() : target.substr(question + 1);
  return true;
}

// Returns the first value whose name matches without regard to case. A missing name yields a
// reference to a static empty string, so missing and empty look alike here; HasParameter tells
// them apart. The returned reference lives only as long as aParameters.
const std::string& Parameter(const TkezOAuth2Parameters& aParameters, std::string_view aName) {
  static const std::string kNone;
  for (const auto& [name, value] : aParameters) {
    if (SameText(name, aName)) return value;
  }
  return kNone;
}

bool HasParameter(const TkezOAuth2Parameters& aParameters, std::string_view aName) {
  return std::any_of(aParameters.begin(), aParameters.end(),
                     [aName](const auto& pair) { return SameText(pair.first, aName); });
}

// A parameter sent twice is refused (RFC 6749 3.1, 3.2).
bool HasRepeatedParameter(const TkezOAuth2Parameters& aParameters) {
  // Compares every pair of names case-insensitively, so "Scope" and "scope" count as a repeat.
  // Because DoEndpoint appends body pairs after query pairs, a name sent in both the query and the
  // body is also a repeat.
  for (size_t i = 0; i < aParameters.size(); ++i) {
    for (size_t j = i + 1; j < aParameters.size(); ++j) {
      if (SameText(aParameters[i].first, aParameters[j].first)) return true;
    }
  }
  return false;
}

std::string FormDecode(std::string_view aText) {
  std::string text(aText);
  // The '+' to space step comes before percent-decoding, so "%2B" still decodes to a literal plus
  // rather than a space.
  std::replace(text.begin(), text.end(), '+', ' ');
  return PercentDecode(text);
}

// Everything but the unreserved characters of RFC 3986 as "%XX".
std::string PercentEncode(std::string_view aText) {
  std::string text;
  for (const char c : aText) {
    const auto byte = static_cast<unsigned char>(c);
    // Each other byte becomes two upper-case hex digits from its high and low nibble; a space
    // (0x20) becomes "%20".
    if (std::isalnum(byte) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
      text += c;
    } else {
      text += '%';
      text += kHexDigitsUpper[byte >> 4];
      text += kHexDigitsUpper[byte & 15];
    }
  }
  return text;
}

std::string HTMLEscape(std::string_view aText) {
  std::string text;
  for (const char c : aText) {
    switch (c) {
      case '&':
        text += "&amp;";
        break;
      case '<':
        text += "&lt;";
        break;
      case '>':
        text += "&gt;";
        break;
      case '"':
        text += "&quot;";
        break;
      case '\'':
        text += "&#39;";
        break;
      default:
        text += c;
    }
  }
  return text;
}

// Each search resumes after the inserted value, so a value that itself contains the tag is not
// expanded again and the loop cannot run forever.
void Replace(std::string& aText, std::string_view aTag, std::string_view aValue) {
  for (size_t at = aText.find(aTag); at != std::string::npos;
       at = aText.find(aTag, at + aValue.size())) {
    aText.replace(at, aTag.size(), aValue);
  }
}

// The redirect address with the parameters added after "?" or, when it has a query, "&".
std::string RedirectTo(const std::string& aURI, const std::string& aParameters) {
  return aURI + (aURI.find('?') == std::string::npos ? "?" : "&") + aParameters;
}

std::string WithState(const std::string& aParameters, const std::string& aState) {
  // The state is echoed only when the client sent one; it is percent-encoded so it cannot add
  // parameters to the redirect.
  return aState.empty() ? aParameters : aParameters + "&state=" + PercentEncode(aState);
}

std::string ErrorJSON(const std::string& aError, const std::string& aDescription) {
  TkezJSON json;
  json.SetEscapeStrings(true);
  json.AddPair("error", aError);
  if (!aDescription.empty()) json.AddPair("error_description", aDescription);
  return json.Text();
}

// BASE64URL(SHA-256(verifier)), the S256 transformation of PKCE.
std::string S256(std::string_view aVerifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(aVerifier.data()), aVerifier.size(), digest);
  return Base64URLEncode(std::span<const uint8_t>(digest, sizeof(digest)));
}

// A PKCE challenge or verifier: 43 to 128 unreserved characters.
bool IsPKCEText(std::string_view aText) {
  // The 43 to 128 range is checked before the character set. A 42-character string is refused even
  // if every character is allowed.
  if (aText.size() < 43 || aText.size() > 128) return false;
  return std::all_of(aText.begin(), aText.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_' ||
           c == '~';
  });
}

// Basic credentials of the token request: each part form-encoded (RFC 6749 2.3.1).
bool BasicClient(const TStringList& aHeaders, std::string& aClientId, std::string& aSecret) {
  // Only the "Basic" scheme, in any case, is accepted; any other scheme leaves the body
  // credentials to DoToken. After base64 decoding, each part is form-decoded, so a client id sent
  // as "my%20app" is compared as "my app".
  std::string scheme;
  std::string data;
  kezSplitAuthorization(kezAuthorizationValue(aHeaders), scheme, data);
  if (!SameText(scheme, "Basic")) return false;
  const std::string decoded = Base64DecodeLenient(data);
  if (!kezSplitBasicCredentials(decoded, aClientId, aSecret)) return false;
  aClientId = FormDecode(aClientId);
  aSecret = FormDecode(aSecret);
  return true;
}

TStringList NoStoreHeaders() {
  TStringList headers;
  headers.Add("Cache-Control: no-store");
  headers.Add("Pragma: no-cache");
  return headers;
}

}  // namespace

// The duration_cast truncates toward zero, so 0.5 seconds left gives 0. That 0 is not greater than
// 0 and is reported as -1, the same as an expired token.
int64_t TkezHTTPOAuth2AccessToken::ExpiresIn() const {
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(Expires - TClock::now());
  return left.count() > 0 ? left.count() : -1;
}

// Scans "&"-separated pairs, including the empty piece after a trailing "&", which is skipped.
// "a=1&&b" gives ("a","1") and ("b",""), and empty text gives no pairs. A pair without "=" gets an
// empty value; only the first "=" splits, so "a=b=c" gives value "b=c".
TkezOAuth2Parameters kezOAuth2Parameters(std::string_view aText) {
  TkezOAuth2Parameters parameters;
  size_t start = 0;
  while (start <= aText.size()) {
    const size_t end = std::min(aText.find('&', start), aText.size());
    const std::string_view pair = aText.substr(start, end - start);
    if (!pair.empty()) {
      const size_t equals = pair.find('=');
      parameters.emplace_back(
          FormDecode(pair.substr(0, equals)),
          equals == std::string_view::npos ? std::string() : FormDecode(pair.substr(equals + 1)));
    }
    start = end + 1;
  }
  return parameters;
}

TkezHTTPOAuth2Server_Options TkezHTTPComponentServer_OAuth2::OAuth2Options() const {
  std::lock_guard<std::mutex> guard(FOptionsLock);
  return FOAuth2Options;
}

void TkezHTTPComponentServer_OAuth2::SetOAuth2Options(const TkezHTTPOAuth2Server_Options& value) {
  std::lock_guard<std::mutex> guard(FOptionsLock);
  FOAuth2Options = value;
  // A lifetime of 0 becomes 1 and 900 becomes 600. A MaxRequests below 1 becomes 1, so PurgeLocked
  // always has room for at least one waiting request.
  FOAuth2Options.RequestLifeTime = std::clamp(FOAuth2Options.RequestLifeTime, 1, 600);
  FOAuth2Options.MaxRequests = std::max(FOAuth2Options.MaxRequests, 1);
}

int TkezHTTPComponentServer_OAuth2::RequestCount() const {
  std::lock_guard<std::mutex> guard(FRequestsLock);
  return static_cast<int>(FRequests.size());
}

// First drops waiting requests past their Deadline, and token entries whose access token has
// expired and whose refresh token is absent or also expired. Then, from the front (the oldest), it
// drops waiting requests until they plus aRoom fit the cap. With a cap of 10000, 10000 waiting and
// aRoom 1, exactly the oldest waiting request goes.
void TkezHTTPComponentServer_OAuth2::PurgeLocked(TClock::time_point aNow, size_t aRoom) {
  std::erase_if(FRequests, [aNow](const TRequestPtr& request) {
    if (request->CurrentState != oat2AccessToken) return request->Deadline <= aNow;
    const TkezHTTPOAuth2AccessToken& token = request->Token;
    return token.Expires <= aNow && (token.RefreshToken.empty() || token.RefreshExpires <= aNow);
  });
  // Issued tokens are never pushed out by requests that anyone can make.
  size_t waiting = static_cast<size_t>(std::count_if(
      FRequests.begin(), FRequests.end(),
      [](const TRequestPtr& request) { return request->CurrentState != oat2AccessToken; }));
  // OAuth2Options takes FOptionsLock while FRequestsLock is held, so that order of the two locks
  // must be kept.
  const auto cap = static_cast<size_t>(OAuth2Options().MaxRequests);
  for (auto it = FRequests.begin(); waiting + aRoom > cap && it != FRequests.end();) {
    if ((*it)->CurrentState != oat2AccessToken) {
      it = FRequests.erase(it);
      --waiting;
    } else {
      ++it;
    }
  }
}

void TkezHTTPComponentServer_OAuth2::AddRequest(TRequestPtr aRequest) {
  std::lock_guard<std::mutex> guard(FRequestsLock);
  // A waiting request asks for one slot of room; a token entry asks for none, because token
  // entries never count against MaxRequests.
  PurgeLocked(TClock::now(), aRequest->CurrentState != oat2AccessToken ? 1 : 0);
  FRequests.push_back(std::move(aRequest));
}

bool TkezHTTPComponentServer_OAuth2::AddToken(const std::string& aAppName,
                                              const std::string& aToken,
                                              TClock::time_point aExpires,
                                              const std::string& aRefreshToken) {
  const TkezHTTPOAuthAppPtr app = Apps().FindName(aAppName);
  // A token that has already expired is refused rather than stored, since PurgeLocked would drop
  // it at once unless it had a live refresh token.
  if (app == nullptr || aToken.empty() || aExpires <= TClock::now()) return false;
  auto request = std::make_shared<TkezHTTPOAuth2Request>();
  request->ID = kezRandomHex(32, false);
  request->CurrentState = oat2AccessToken;
  request->Client_Id = app->ClientId;
  request->Redirect_URI = app->RedirectURI;
  request->App = app;
  request->Token.AccessToken = aToken;
  request->Token.RefreshToken = aRefreshToken;
  request->Token.Expires = aExpires;
  // The refresh lifetime counts from the given expiry, not from now; an empty aRefreshToken still
  // gets a RefreshExpires, but PurgeLocked ignores it.
  request->Token.RefreshExpires = aExpires + std::chrono::seconds(app->RefreshExpiresIn);
  AddRequest(std::move(request));
  return true;
}

bool TkezHTTPComponentServer_OAuth2::RemoveToken(const std::string& aToken) {
  std::lock_guard<std::mutex> guard(FRequestsLock);
  // Searches from the newest entry. Converting the reverse iterator with std::next(it).base()
  // erases exactly the matched element, and then the loop stops.
  for (auto it = FRequests.rbegin(); it != FRequests.rend(); ++it) {
    if ((*it)->CurrentState == oat2AccessToken && !aToken.empty() &&
        kezSameSecret((*it)->Token.AccessToken, aToken)) {
      FRequests.erase(std::next(it).base());
      return true;
    }
  }
  return false;
}

bool TkezHTTPComponentServer_OAuth2::IsOAuth2TokenValid(TkezWSConnection* aConnection,
                                                        const TStringList& aHeaders) {
  // A request without an Authorization header, or whose bearer value is empty, is refused before
  // the token lookup and its events.
  if (!kezHasAuthorization(aHeaders)) return false;
  const std::string token = kezBearerToken(kezAuthorizationValue(aHeaders));
  return !token.empty() && IsOAuth2TokenValid(aConnection, token);
}

bool TkezHTTPComponentServer_OAuth2::IsOAuth2TokenValid(TkezWSConnection* aConnection,
                                                        const std::string& aToken) {
  // A cancel from OnOAuth2BeforeRequest returns true without looking at the token. Connections
  // that are not the Indy kind pass an empty header list to the handler.
  if (OnOAuth2BeforeRequest) {
    bool cancel = false;
    auto* connection = dynamic_cast<TkezWSConnection_Base_Indy*>(aConnection);
    const TStringList none;
    OnOAuth2BeforeRequest(this, aConnection,
                          connection != nullptr ? connection->HeadersRequest() : none, cancel);
    if (cancel) return true;
  }
  if (aToken.empty()) return false;
  TkezHTTPOAuth2Request found;
  bool valid = false;
  {
    std::lock_guard<std::mutex> guard(FRequestsLock);
    const TClock::time_point now = TClock::now();
    // Purging with no room only drops expired entries, or trims waiting requests if the cap was
    // lowered, before the newest-first search.
    PurgeLocked(now, 0);
    for (auto it = FRequests.rbegin(); it != FRequests.rend(); ++it) {
      const TkezHTTPOAuth2Request& request = **it;
      if (request.CurrentState == oat2AccessToken && now < request.Token.Expires &&
          kezSameSecret(request.Token.AccessToken, aToken)) {
        // The match is copied under the lock so OnOAuth2AfterValidateAccessToken runs without it.
        // That handler is called only for a valid token and may still set valid to false.
        found = request;
        valid = true;
        break;
      }
    }
  }
  if (valid && OnOAuth2AfterValidateAccessToken)
    OnOAuth2AfterValidateAccessToken(this, aConnection, found, valid);
  return valid;
}

bool TkezHTTPComponentServer_OAuth2::DoProcessHTTP(TkezWSConnection* aConnection,
                                                   const TStringList& aHeaders,
                                                   const TkezRequestBodyReader& aReadBody) {
  auto* connection = dynamic_cast<TkezWSConnection_Base_Indy*>(aConnection);
  TkezHTTPOAuth2Answer answer;
  // Connections that are not the Indy kind are left unanswered (false), since only that type can
  // write the answer. oaNone returns true with nothing written.
  if (connection == nullptr || !DoEndpoint(aConnection, aHeaders, aReadBody, answer)) return false;
  switch (answer.Kind) {
    case TkezHTTPOAuth2Answer::oaNone:
      break;
    case TkezHTTPOAuth2Answer::oaStatus:
      connection->DoWriteHTTPStatus(answer.Code, answer.Text);
      break;
    case TkezHTTPOAuth2Answer::oaResponse:
      connection->DoWriteHTTPAnswer(answer.Code, answer.Text, answer.ContentType, answer.Body,
                                    &answer.Headers);
      break;
    case TkezHTTPOAuth2Answer::oaRedirect:
      connection->DoWriteHTTPRedirect(answer.Location, &answer.Headers);
      break;
  }
  return true;
}

bool TkezHTTPComponentServer_OAuth2::DoEndpoint(TkezWSConnection* aConnection,
                                                const TStringList& aHeaders,
                                                const TkezRequestBodyReader& aReadBody,
                                                TkezHTTPOAuth2Answer& aAnswer) {
  TRequestLine line;
  if (!ReadRequestLine(aHeaders, line)) return false;
  const TkezHTTPOAuth2Server_Options options = OAuth2Options();
  // The authorization URL takes GET and POST (POST carries the sign-in form), while the token URL
  // takes POST only. Any other method or path returns false so the server can handle the request
  // elsewhere.
  const bool authorization = options.Authorization.Enabled &&
                             line.Path == options.Authorization.URL &&
                             (line.Method == "GET" || line.Method == "POST");
  const bool token =
      options.Token.Enabled && line.Path == options.Token.URL && line.Method == "POST";
  if (!authorization && !token) return false;
  if (OnOAuth2BeforeRequest) {
    bool cancel = false;
    OnOAuth2BeforeRequest(this, aConnection, aHeaders, cancel);
    // A cancel consumes the request: true with the answer left as oaNone, so nothing is written.
    if (cancel) return true;
  }
  // The body reader refills the connection's list, which aHeaders may be.
  const TStringList headers = aHeaders;  // NOLINT(performance-unnecessary-copy-initialization)
  TkezOAuth2Parameters parameters = kezOAuth2Parameters(line.Query);
  if (line.Method == "POST") {
    // Body pairs go after query pairs. Parameter returns the first match, so in the sign-in path a
    // query value wins over a body value of the same name.
    const TkezOAuth2Parameters body = kezOAuth2Parameters(aReadBody());
    parameters.insert(parameters.end(), body.begin(), body.end());
  }
  if (token) {
    DoToken(aConnection, headers, parameters, aAnswer);
    return true;
  }
  // request_type=sign-in goes to DoSignIn with GET or POST. Anything else is an authorization
  // request and is served only on GET, so a POST without it ends as 404.
  const bool answered = SameText(Parameter(parameters, "request_type"), "sign-in")
                            ? DoSignIn(aConnection, parameters, aAnswer)
                            : line.Method == "GET" && DoAuthorization(parameters, aAnswer);
  if (!answered) {
    // The answer is reset so a partial answer cannot leak into the 404.
    aAnswer = TkezHTTPOAuth2Answer();
    aAnswer.Kind = TkezHTTPOAuth2Answer::oaStatus;
    aAnswer.Code = 404;
    aAnswer.Text = "Not Found";
  }
  return true;
}

std::string TkezHTTPComponentServer_OAuth2::SignInPage(const TkezHTTPOAuth2Request& aRequest,
                                                       const std::string& aError) const {
  // Every placeholder value is HTML-escaped before insertion. OnOAuth2BeforeDispatchPage sees and
  // may change the finished page, including text that is not escaped. An empty resource gives an
  // empty page, which DoAuthorization treats as not found.
  std::string html = kezResourceText("KEZ_HTML_OAUTH2_AUTHORIZATION");
  Replace(html, "{%app.name%}", HTMLEscape(aRequest.App->AppName));
  Replace(html, "{%app.scope%}", HTMLEscape(aRequest.Scope));
  Replace(html, "{%request.id%}", HTMLEscape(aRequest.ID));
  Replace(html, "{%error%}", HTMLEscape(aError));
  Replace(html, "{%form.action%}", HTMLEscape(OAuth2Options().Authorization.URL));
  if (OnOAuth2BeforeDispatchPage)
    OnOAuth2BeforeDispatchPage(const_cast<TkezHTTPComponentServer_OAuth2*>(this), aRequest, html);
  return html;
}

namespace {

void Respond(TkezHTTPOAuth2Answer& aAnswer, int aCode, const std::string& aText,
             const std::string& aContentType, const std::string& aBody) {
  aAnswer.Kind = TkezHTTPOAuth2Answer::oaResponse;
  aAnswer.Code = aCode;
  aAnswer.Text = aText;
  aAnswer.ContentType = aContentType;
  aAnswer.Body = aBody;
}

void Redirect(TkezHTTPOAuth2Answer& aAnswer, const std::string& aLocation) {
  aAnswer.Kind = TkezHTTPOAuth2Answer::oaRedirect;
  aAnswer.Location = aLocation;
  // Any headers set earlier are replaced, so a redirect carries only Cache-Control: no-store.
  aAnswer.Headers.Clear();
  aAnswer.Headers.Add("Cache-Control: no-store");
}

void WritePage(TkezHTTPOAuth2Answer& aAnswer, int aCode, const std::string& aText,
               const std::string& aHTML) {
  TStringList& headers = aAnswer.Headers;
  // Replaces any earlier headers with the no-store pair before the framing and referrer headers
  // are added.
  headers = NoStoreHeaders();
  // The page takes a password: no other site may frame it.
  headers.Add("X-Frame-Options: DENY");
  headers.Add("Content-Security-Policy: frame-ancestors 'none'");
  headers.Add("Referrer-Policy: no-referrer");
  Respond(aAnswer, aCode, aText, "text/html; charset=utf-8", aHTML);
}

}  // namespace

bool TkezHTTPComponentServer_OAuth2::DoAuthorization(const TkezOAuth2Parameters& aParameters,
                                                     TkezHTTPOAuth2Answer& aAnswer) {
  // An unknown client gives 404 rather than an error redirect, because without a registered
  // application there is no address to send the error to.
  if (aParameters.empty()) return false;
  const TkezHTTPOAuthAppPtr app = Apps().FindClient(Parameter(aParameters, "client_id"));
  if (app == nullptr) return false;
  const std::string& redirect = Parameter(aParameters, "redirect_uri");
  // An address that is not the registered one is never redirected to (RFC 6749 4.1.2.1).
  if (!redirect.empty() && redirect != app->RedirectURI) {
    WritePage(aAnswer, 400, "Bad Request",
              "<!DOCTYPE html><title>Bad Request</title><p>The redirect_uri is not the one "
              "registered for this application.</p>");
    return true;
  }
  const std::string& state = Parameter(aParameters, "state");
  auto refuse = [&](const std::string& aError) {
    Redirect(aAnswer, RedirectTo(app->RedirectURI, WithState("error=" + aError, state)));
    return true;
  };
  // These checks come after the redirect_uri check, so every error is sent to the registered
  // address with the client's state. response_type must be exactly "code", in that case.
  if (HasRepeatedParameter(aParameters)) return refuse("invalid_request");
  if (Parameter(aParameters, "response_type") != "code") return refuse("unsupported_response_type");
  const std::string& challenge = Parameter(aParameters, "code_challenge");
  // A challenge is optional, but when present it needs method "S256" exactly and 43 to 128
  // unreserved characters. A missing or "plain" method is refused.
  if (HasParameter(aParameters, "code_challenge") &&
      (Parameter(aParameters, "code_challenge_method") != "S256" || !IsPKCEText(challenge))) {
    return refuse("invalid_request");
  }
  auto request = std::make_shared<TkezHTTPOAuth2Request>();
  request->ID = kezRandomHex(32, false);
  request->Response_Type = Parameter(aParameters, "response_type");
  request->Client_Id = app->ClientId;
  request->Redirect_URI = app->RedirectURI;
  request->RedirectURIGiven = !redirect.empty();
  request->Scope = Parameter(aParameters, "scope");
  request->State = state;
  request->CodeChallenge = challenge;
  request->App = app;
  // The request ID is the hidden form value that DoSignIn later looks up; the Deadline bounds how
  // long the sign-in may wait.
  request->Deadline = TClock::now() + std::chrono::seconds(OAuth2Options().RequestLifeTime);
  // The page is built before the request is listed, so a missing page template stores nothing.
  const std::string html = SignInPage(*request, std::string());
  if (html.empty()) return false;
  AddRequest(request);
  WritePage(aAnswer, 200, "OK", html);
  return true;
}

bool TkezHTTPComponentServer_OAuth2::DoSignIn(TkezWSConnection* aConnection,
                                              const TkezOAuth2Parameters& aParameters,
                                              TkezHTTPOAuth2Answer& aAnswer) {
  const std::string& id = Parameter(aParameters, "id");
  const std::string& user = Parameter(aParameters, "username");
  const std::string& password = Parameter(aParameters, "password");
  TkezHTTPOAuth2Request copy;
  bool found = false;
  {
    std::lock_guard<std::mutex> guard(FRequestsLock);
    const TClock::time_point now = TClock::now();
    // Only a live waiting or coded request matches the posted id. The copy lets
    // OnOAuth2Authentication run outside the lock.
    for (const TRequestPtr& request : FRequests) {
      if (!id.empty() && request->ID == id && request->Deadline > now &&
          request->CurrentState != oat2AccessToken) {
        copy = *request;
        found = true;
        break;
      }
    }
  }
  if (!found) return false;
  // The user first: a refused sign-in leaves the request as it was, to be tried again.
  bool authenticated = false;
  // Without an OnOAuth2Authentication handler, authenticated stays false and every sign-in is
  // answered 401.
  if (OnOAuth2Authentication)
    OnOAuth2Authentication(aConnection, copy, user, password, authenticated);
  if (!authenticated) {
    WritePage(aAnswer, 401, "Unauthorized",
              SignInPage(copy, "The user name or the password is not right."));
    return true;
  }
  std::string location;
  {
    std::lock_guard<std::mutex> guard(FRequestsLock);
    // The request is looked up again because it may have been purged or removed while the lock was
    // released; if it is gone, the caller answers 404.
    const auto it = std::find_if(FRequests.begin(), FRequests.end(),
                                 [&id](const TRequestPtr& request) { return request->ID == id; });
    if (it == FRequests.end()) return false;
    TkezHTTPOAuth2Request& request = **it;
    if (request.CurrentState == oat2RequestAuthorization) {
      // The code gets a fresh Deadline of RequestLifeTime seconds, counted from sign-in rather
      // than from the first page.
      request.CurrentState = oat2AuthorizationCode;
      request.AuthorizationCode = kezRandomHex(16, false);
      request.Authentication.User = user;
      request.Deadline = TClock::now() + std::chrono::seconds(OAuth2Options().RequestLifeTime);
      location = RedirectTo(request.Redirect_URI,
                            WithState("code=" + request.AuthorizationCode, request.State));
    } else {
      // The request was already coded by an earlier sign-in, so this one ends it with an error
      // redirect, and the earlier code can no longer be exchanged.
      location =
          RedirectTo(request.Redirect_URI, WithState("error=invalid_request", request.State));
      FRequests.erase(it);
    }
  }
  Redirect(aAnswer, location);
  return true;
}

void TkezHTTPComponentServer_OAuth2::DoToken(TkezWSConnection* aConnection,
                                             const TStringList& aHeaders,
                                             const TkezOAuth2Parameters& aParameters,
                                             TkezHTTPOAuth2Answer& aAnswer) {
  TStringList& headers = aAnswer.Headers;
  headers = NoStoreHeaders();
  auto answer = [&](int aStatus, const std::string& aJSON) {
    // Maps the only statuses used here: 200, 401 and otherwise 400.
    const char* text = aStatus == 200 ? "OK" : aStatus == 401 ? "Unauthorized" : "Bad Request";
    Respond(aAnswer, aStatus, text, "application/json", aJSON);
  };
  if (HasRepeatedParameter(aParameters)) {
    answer(400, ErrorJSON("invalid_request", "A parameter is repeated"));
    return;
  }
  const std::string& grant = Parameter(aParameters, "grant_type");
  const bool code = SameText(grant, "authorization_code");
  if (!code && !SameText(grant, "refresh_token")) {
    answer(400, ErrorJSON("unsupported_grant_type", "Unsupported grant_type"));
    return;
  }
  // The client: HTTP Basic, or the body's client_id and client_secret.
  std::string clientId;
  std::string secret;
  // With Basic credentials, the body's client_secret is ignored, and a body client_id must equal
  // the Basic one. Without Basic, both values come from the body.
  const bool basic = BasicClient(aHeaders, clientId, secret);
  if (!basic) {
    clientId = Parameter(aParameters, "client_id");
    secret = Parameter(aParameters, "client_secret");
  } else if (HasParameter(aParameters, "client_id") &&
             Parameter(aParameters, "client_id") != clientId) {
    answer(400, ErrorJSON("invalid_request", "Two different client identifiers"));
    return;
  }
  const TkezHTTPOAuthAppPtr app = Apps().FindClient(clientId);
  if (app == nullptr || !kezSameSecret(secret, app->ClientSecret)) {
    // The challenge names the scheme the client tried, Basic or Bearer.
    headers.Add(basic ? "WWW-Authenticate: Basic realm=\"oauth2\"" : "WWW-Authenticate: Bearer");
    answer(401, ErrorJSON("invalid_client", "Client authentication failed"));
    return;
  }
  int status = 400;
  TkezHTTPOAuth2Request copy;
  // status stays 400 unless the exchange or refresh succeeds. The events fire only after a 200,
  // with a copy taken under the lock and the JSON already sent in the answer.
  const std::string response = code ? DoExchangeCode(aParameters, *app, status, copy)
                                    : DoRefresh(aParameters, *app, status, copy);
  answer(status, response);
  if (status != 200) return;
  if (code && OnOAuth2AfterAccessToken) OnOAuth2AfterAccessToken(this, aConnection, copy, response);
  if (!code && OnOAuth2AfterRefreshToken)
    OnOAuth2AfterRefreshToken(this, aConnection, copy, response);
}

std::string TkezHTTPComponentServer_OAuth2::DoExchangeCode(const TkezOAuth2Parameters& aParameters,
                                                           const TkezHTTPOAuthApp& aApp,
                                                           int& aStatus,
                                                           TkezHTTPOAuth2Request& aCopy) {
  aStatus = 400;
  const std::string& code = Parameter(aParameters, "code");
  if (code.empty()) return ErrorJSON("invalid_request", "The code is missing");
  const std::string& redirect = Parameter(aParameters, "redirect_uri");
  std::lock_guard<std::mutex> guard(FRequestsLock);
  const TClock::time_point now = TClock::now();
  // The search matches the code in any state, so a code already exchanged is still found and
  // reaches the state check below.
  const auto it = std::find_if(FRequests.begin(), FRequests.end(), [&code](const TRequestPtr& r) {
    return !r->AuthorizationCode.empty() && kezSameSecret(r->AuthorizationCode, code);
  });
  if (it == FRequests.end()) return ErrorJSON("invalid_grant", "Authorization Code not found");
  TkezHTTPOAuth2Request& request = **it;
  // A code used twice has leaked: what it gave goes too (RFC 6749 4.1.2).
  if (request.CurrentState != oat2AuthorizationCode || request.Deadline <= now) {
    FRequests.erase(it);
    return ErrorJSON("invalid_grant", "Invalid request");
  }
  // A client mismatch leaves the request listed, so the right client can still exchange the code
  // before its Deadline.
  if (request.Client_Id != aApp.ClientId) {
    return ErrorJSON("invalid_grant", Format("Client_Id %s is different from previous value %s",
                                             {aApp.ClientId, request.Client_Id}));
  }
  // If redirect_uri was sent at authorization, it must be repeated exactly. If it was left out
  // then, it may be left out now or must equal the registered address.
  if ((request.RedirectURIGiven || !redirect.empty()) && redirect != request.Redirect_URI) {
    return ErrorJSON("invalid_grant", Format("Redirect_URI %s is different from previous value %s",
                                             {redirect, request.Redirect_URI}));
  }
  // A missing code_verifier is hashed as an empty string and fails against any stored challenge.
  if (!request.CodeChallenge.empty() &&
      !kezSameSecret(S256(Parameter(aParameters, "code_verifier")), request.CodeChallenge)) {
    return ErrorJSON("invalid_grant", "The code_verifier does not match the code_challenge");
  }
  request.CurrentState = oat2AccessToken;
  request.Token.AccessToken = kezRandomHex(32, false);
  // A refresh token is made only for applications with RefreshToken set. RefreshExpires is set
  // either way, counted from the exchange.
  request.Token.RefreshToken = aApp.RefreshToken ? kezRandomHex(32, false) : std::string();
  request.Token.Expires = now + std::chrono::seconds(aApp.ExpiresIn);
  request.Token.RefreshExpires = now + std::chrono::seconds(aApp.RefreshExpiresIn);
  aCopy = request;
  TkezJSON json;
  json.SetEscapeStrings(true);
  json.AddPair("token_type", "Bearer");
  json.AddPair("access_token", request.Token.AccessToken);
  json.AddPair("expires_in", static_cast<int64_t>(aApp.ExpiresIn));
  if (aApp.RefreshToken) json.AddPair("refresh_token", request.Token.RefreshToken);
  json.AddPair("scope", request.Scope);
  aStatus = 200;
  return json.Text();
}

std::string TkezHTTPComponentServer_OAuth2::DoRefresh(const TkezOAuth2Parameters& aParameters,
                                                      const TkezHTTPOAuthApp& aApp, int& aStatus,
                                                      TkezHTTPOAuth2Request& aCopy) {
  aStatus = 400;
  const std::string& refresh = Parameter(aParameters, "refresh_token");
  if (refresh.empty()) return ErrorJSON("invalid_request", "The refresh_token is missing");
  std::lock_guard<std::mutex> guard(FRequestsLock);
  const TClock::time_point now = TClock::now();
  const auto it =
      std::find_if(FRequests.begin(), FRequests.end(), [&refresh, now](const TRequestPtr& r) {
        return r->CurrentState == oat2AccessToken && !r->Token.RefreshToken.empty() &&
               now < r->Token.RefreshExpires && kezSameSecret(r->Token.RefreshToken, refresh);
      });
  if (it == FRequests.end()) return ErrorJSON("invalid_grant", "Refresh Token not found");
  TkezHTTPOAuth2Request& request = **it;
  if (request.Client_Id != aApp.ClientId) {
    return ErrorJSON("invalid_grant", Format("Client_Id %s is different from previous value %s",
                                             {aApp.ClientId, request.Client_Id}));
  }
  // No scope: the one granted before.
  if (HasParameter(aParameters, "scope") && Parameter(aParameters, "scope") != request.Scope) {
    return ErrorJSON("invalid_scope", Format("Scope %s is different from previous value %s",
                                             {Parameter(aParameters, "scope"), request.Scope}));
  }
  // Only the access token and its expiry change. The refresh token and RefreshExpires stay, so the
  // refresh lifetime still counts from the code exchange, and this answer carries no
  // refresh_token.
  request.Token.AccessToken = kezRandomHex(32, false);
  request.Token.Expires = now + std::chrono::seconds(aApp.ExpiresIn);
  aCopy = request;
  TkezJSON json;
  json.SetEscapeStrings(true);
  json.AddPair("token_type", "Bearer");
  json.AddPair("access_token", request.Token.AccessToken);
  json.AddPair("expires_in", static_cast<int64_t>(aApp.ExpiresIn));
  json.AddPair("scope", request.Scope);
  aStatus = 200;
  return json.Text();
}
