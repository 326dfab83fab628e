// Arbitrary request header blocks through the readers of credentials: the "Authorization"
// value and its scheme, Basic credentials, the auth paths of the GET line, and the redaction of
// texts meant for logs. Nothing may crash; redaction is stable, and a Basic user and password
// put back together give the decoded text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Classes.h"
#include "kezWebSocket_Authentication.h"
#include "kezWebSocket_Helpers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  TStringList headers;
  headers.SetText(text);

  std::string scheme;
  std::string schemeData;
  const std::string value = kezAuthorizationValue(headers);
  kezSplitAuthorization(value, scheme, schemeData);
  if (scheme.find(' ') != std::string::npos) std::abort();
  (void)kezBearerToken(value);

  const std::string decoded = kezGetBasicCredentials(headers);
  std::string user;
  std::string password;
  if (kezSplitBasicCredentials(decoded, user, password) && user + ":" + password != decoded)
    std::abort();

  const std::string path = kezGetURIGET(headers);
  (void)kezAuthURLCredentials(path, user, password);
  (void)kezAuthSessionID(path);
  (void)kezAuthSessionRequestCredentials(path, user, password);

  const std::string redacted = kezRedactCredentials(text);
  if (kezRedactCredentials(redacted) != redacted) std::abort();
  return 0;
}
