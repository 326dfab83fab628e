// Feeds arbitrary bodies to the multipart parser in chunks the fuzzer chooses and checks that the
// parts come out the same as when the body arrives whole.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "kezWebSocket_HTTPResponse.h"

namespace {

const std::string kBoundary = "kezB";

// The events as one text, and whether the body was accepted.
struct TResult {
  std::string Events;
  bool Accepted = true;
};

template <class Feed>
TResult Run(Feed feed) {
  TResult result;
  TkezMultipartParser parser(kBoundary);
  parser.MaxHeaderSize = 64;
  parser.OnPartBegin = [&](const std::string& header) { result.Events += "<" + header + ">"; };
  parser.OnPartData = [&](const uint8_t* data, size_t size) {
    result.Events.append(reinterpret_cast<const char*>(data), size);
  };
  parser.OnPartEnd = [&] { result.Events += "</>"; };
  try {
    feed(parser);
    parser.Finish();
  } catch (const EkezMultipartError&) {
    result.Accepted = false;
  }
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider provider(data, size);
  std::vector<size_t> chunks;
  for (int i = 0; i < 8; ++i) chunks.push_back(provider.ConsumeIntegralInRange<size_t>(1, 64));
  const std::string body = provider.ConsumeRemainingBytesAsString();
  const auto* bytes = reinterpret_cast<const uint8_t*>(body.data());

  TResult whole = Run([&](TkezMultipartParser& parser) { parser.Put(bytes, body.size()); });
  TResult split = Run([&](TkezMultipartParser& parser) {
    size_t pos = 0;
    for (size_t i = 0; pos < body.size(); ++i) {
      size_t count = std::min(chunks[i % chunks.size()], body.size() - pos);
      parser.Put(bytes + pos, count);
      pos += count;
    }
  });
  // A refused body may have reported a different amount before the refusal; an accepted one
  // must not depend on how it arrived.
  if (whole.Accepted != split.Accepted) std::abort();
  if (whole.Accepted && whole.Events != split.Events) std::abort();
  return 0;
}
