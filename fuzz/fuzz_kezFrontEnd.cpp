// The front-end's decisions on request text the fuzzer chooses: document-root paths, upload file
// names, built-in file requests, the bridges' targets and the placeholders. Checks that a
// document never climbs out of the root and that an upload name is never a path.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <string>

#include "kezWebSocket_HTTPResponse.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider provider(data, size);
  const std::string document = provider.ConsumeRandomLengthString(256);
  const std::string name = provider.ConsumeRandomLengthString(128);
  const std::string line = provider.ConsumeRemainingBytesAsString();

  std::string path;
  if (kezDocumentRootPath("/srv/root", document, path)) {
    Check(path.rfind("/srv/root", 0) == 0);
    Check(path.find("/../") == std::string::npos);
    Check(path.size() < 3 || path.compare(path.size() - 3, 3, "/..") != 0);
    Check(path.find('\0') == std::string::npos);
  }

  const std::string upload = kezUploadFileName(name);
  Check(upload.find_first_of("/\\") == std::string::npos);
  Check(upload != "." && upload != "..");

  TkezBuiltInFileOptions options;
  options.HTMLFiles = !line.empty() && (line[0] & 1);
  options.FlashFallBack = !line.empty() && (line[0] & 2);
  options.ServerSentEventsFallBack = !line.empty() && (line[0] & 4);
  TkezBuiltInFileRequest request = kezBuiltInFileRequest(line, options);
  if (!request.FileNames.empty()) TkezWSHTTPResponse::GetResponseMessage(request.FileNames);

  std::string protocol, remainder;
  kezProtocolTarget(line, protocol, remainder);
  kezXHRTarget(line);
  kezReplacePlaceholders(line, name, true, 8080, false);
  return 0;
}
