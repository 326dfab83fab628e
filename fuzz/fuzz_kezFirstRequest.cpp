// A connection's first bytes through the first-request scan, arriving in pieces the fuzzer
// chooses: every answer must equal what a fresh scan of the same bytes gives, and a header end
// must lie within the bytes; the body a complete head announces, and whether all of it has come,
// agree with a fresh scan's.
//
// Input: byte 0 is the size of the pieces (0: one byte), the rest what the peer sends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kezWebSocket_FirstRequest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = data[0] == 0 ? 1 : data[0];
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  TkezFirstRequestScan scan;
  for (size_t end = 0; end < bytes.size();) {
    end = end + piece < bytes.size() ? end + piece : bytes.size();
    const std::string_view arrived = bytes.substr(0, end);
    const TkezFirstRequestStatus status = scan.Scan(arrived);
    TkezFirstRequestScan fresh;
    if (fresh.Scan(arrived) != status || fresh.HeaderEnd() != scan.HeaderEnd()) std::abort();
    if (scan.HeaderEnd() != std::string_view::npos && scan.HeaderEnd() > arrived.size())
      std::abort();
    if (scan.Scanned() != arrived.size()) std::abort();
    if (status != frsComplete) continue;
    if (scan.BodyComplete(arrived) != fresh.BodyComplete(arrived)) std::abort();
    if (scan.Body(arrived).Kind != fresh.Body(arrived).Kind) std::abort();
  }
  return 0;
}
