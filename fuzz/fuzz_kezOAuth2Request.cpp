// Requests the fuzzer chooses through the OAuth2 endpoints, as a browser and a client would send
// them one after another: the authorisation request, the sign-in with the page's request
// identifier, and token requests with the code of the redirect. Redirects go only to the
// registered address and never carry a line break; token answers are 200, 400 or 401 with one
// strict JSON object; no answer holds the client secret that the request did not send.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "kezHTTP_OAuth2_Server.h"
#include "kezJSON.h"

namespace {

const char kRedirect[] = "https://client.example/cb?x=1";
const char kSecret[] = "SECRETSECRETSECRET";

void Check(bool condition) {
  if (!condition) std::abort();
}

// The value after aMark in aText, up to one of aEnds; "" without the mark.
std::string After(const std::string& aText, const std::string& aMark, const char* aEnds) {
  const size_t at = aText.find(aMark);
  if (at == std::string::npos) return std::string();
  const size_t start = at + aMark.size();
  return aText.substr(start, aText.find_first_of(aEnds, start) - start);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider provider(data, size);
  TkezHTTPComponentServer_OAuth2 oauth2;
  TkezHTTPOAuthApp app{"app", kRedirect, "client", kSecret};
  Check(oauth2.RegisterApp(app));
  oauth2.OnOAuth2Authentication = [](TkezWSConnection*, const TkezHTTPOAuth2Request&,
                                     const std::string& aUser, const std::string&,
                                     bool& aAuthenticated) { aAuthenticated = aUser == "alice"; };
  std::string requestId;
  std::string code;
  for (int step = 0; step < 6 && provider.remaining_bytes() > 0; ++step) {
    static const char* const kLines[] = {"GET /kez/oauth2/auth?", "POST /kez/oauth2/auth?",
                                         "POST /kez/oauth2/token?", ""};
    std::string line = kLines[provider.ConsumeIntegralInRange<size_t>(0, 3)];
    std::string query = provider.ConsumeRandomLengthString(256);
    // Identifiers the fuzzer cannot guess are offered to it from earlier answers.
    if (provider.ConsumeBool()) query += "&id=" + requestId + "&code=" + code;
    const std::string head = provider.ConsumeRandomLengthString(256);
    const std::string body = provider.ConsumeRandomLengthString(256);
    TStringList headers;
    headers.SetText(line.empty() ? head : line + query + " HTTP/1.1\r\n" + head);
    TkezHTTPOAuth2Answer answer;
    const bool token = line.find("token") != std::string::npos;
    if (!oauth2.DoEndpoint(
            nullptr, headers, [&body] { return body; }, answer))
      continue;
    for (const std::string& header : answer.Headers)
      Check(header.find_first_of(std::string("\r\n\0", 3)) == std::string::npos);
    // The stored secret shows only where the request itself sent it (an echoed value).
    const std::string sent = query + head + body;
    Check(answer.Body.find(kSecret) == std::string::npos ||
          sent.find(kSecret) != std::string::npos);
    if (answer.Kind == TkezHTTPOAuth2Answer::oaRedirect) {
      Check(answer.Location.rfind(kRedirect, 0) == 0);
      Check(answer.Location.find_first_of(std::string("\r\n\0 ", 4)) == std::string::npos);
      code = After(answer.Location, "code=", "&");
    }
    if (token && answer.Kind == TkezHTTPOAuth2Answer::oaResponse) {
      Check(answer.Code == 200 || answer.Code == 400 || answer.Code == 401);
      Check(kezIsStrictJSONObject(answer.Body));
    }
    if (answer.Kind == TkezHTTPOAuth2Answer::oaResponse && answer.Code == 200 && !token)
      requestId = After(answer.Body, "name=\"id\" value=\"", "\"");
  }
  return 0;
}
