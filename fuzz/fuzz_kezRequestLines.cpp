// Runs every request-inspection test over header lines made from arbitrary bytes, and mask
// matching with masks the fuzzer chooses (a slow matcher shows up as a time-out).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <string>

#include "Exceptions.h"
#include "Masks.h"
#include "kezWebSocket_Helpers.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

bool HasWildcards(const std::string& text) {
  return text.find_first_of("*?[") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider provider(data, size);
  const std::string mask = provider.ConsumeRandomLengthString(64);
  const std::string path = provider.ConsumeRandomLengthString(32);
  const std::string request = provider.ConsumeRemainingBytesAsString();

  TStringList headers;
  headers.SetText(request);

  kezIsHTTP1Request(headers);
  kezGetLineGET(headers);
  kezGetLinePOST(headers);
  kezIsWebSocketRequest(headers);
  kezGetURIGET(headers);
  kezGetURIPOST(headers);
  kezIsXHRRequest(headers);
  kezIsProtocolPOSTRequest(headers);
  kezIsServerSentEventsRequest(headers);
  kezIsPolicyFileRequest(headers);
  kezIsHTTP2Preface(request);
  kezHasBasicAuthorization(headers);
  kezGetBasicCredentials(headers);
  kezHasAuthorization(headers);
  kezIsAuthSessionRequest(headers);
  kezIsAuthURLRequest(headers);
  kezIsAuthSessionGET(headers);
  kezRequestLineHasPath(headers, path);
  try {
    kezGetContentLength(headers);
  } catch (const EConvertError&) {
    // a Content-Length that is not a number is reported to the caller
  }

  for (const std::string& line : headers) {
    kezGetLastPathSegment(line);
    MatchesMask(line, mask);
    Check(MatchesMask(line, "*"));
    if (!HasWildcards(line)) Check(MatchesMask(line, line));
  }
  MatchesMask(request, mask);
  return 0;
}
