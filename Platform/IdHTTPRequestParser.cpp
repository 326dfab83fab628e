// The only unit that sees Boost.Beast: its request parser does the syntax of HTTP/1.x
// (request line, fields, Content-Length and chunked framing, limits); this unit keeps what it
// reports and the bytes it could not take yet.
#include "IdHTTPRequestParser.h"

#include <limits>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

namespace http = boost::beast::http;
using boost::beast::error_code;

namespace {

// A failure of the stream the body goes to (the disk is full, say).
const error_code kBodyStreamFailed =
    boost::system::errc::make_error_code(boost::system::errc::io_error);

}  // namespace

class TIdHTTPRequestParser::TBeastParser : public http::basic_parser<true> {
 public:
  explicit TBeastParser(TIdHTTPRequestParser& owner) : FOwner(owner) {}

 private:
  void on_request_impl(http::verb, boost::beast::string_view method,
                       boost::beast::string_view target, int version, error_code&) override {
    FOwner.FMethod.assign(method.data(), method.size());
    FOwner.FTarget.assign(target.data(), target.size());
    FOwner.FVersion = version;
  }

  void on_response_impl(int, boost::beast::string_view, int, error_code&) override {}

  void on_field_impl(http::field, boost::beast::string_view name, boost::beast::string_view value,
                     error_code&) override {
    std::string line;
    line.reserve(name.size() + 2 + value.size());
    line.append(name.data(), name.size());
    line += ": ";
    line.append(value.data(), value.size());
    FOwner.FRawHeaders.Add(std::move(line));
  }

  void on_header_impl(error_code&) override {}

  void on_body_init_impl(boost::optional<std::uint64_t> const&, error_code&) override {}

  std::size_t on_body_impl(boost::beast::string_view body, error_code& ec) override {
    return WriteBody(body, ec);
  }

  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}

  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                 error_code& ec) override {
    return WriteBody(body, ec);
  }

  void on_finish_impl(error_code&) override {}

  std::size_t WriteBody(boost::beast::string_view body, error_code& ec) {
    try {
      FOwner.Body().WriteBuffer(body.data(), static_cast<int64_t>(body.size()));
    } catch (const std::exception& e) {
      FOwner.FErrorText = e.what();
      ec = kBodyStreamFailed;
      return 0;
    }
    return body.size();
  }

  TIdHTTPRequestParser& FOwner;
};

TIdHTTPRequestParser::TIdHTTPRequestParser(size_t maxHeaderSize, uint64_t maxBodySize)
    : FMaxHeaderSize(maxHeaderSize), FMaxBodySize(maxBodySize) {
  Reset();
}

TIdHTTPRequestParser::~TIdHTTPRequestParser() = default;

void TIdHTTPRequestParser::Reset() {
  FParser = std::make_unique<TBeastParser>(*this);
  FParser->header_limit(static_cast<std::uint32_t>(
      std::min<size_t>(FMaxHeaderSize, std::numeric_limits<std::uint32_t>::max())));
  // An unset limit compares as below every length in this Beast, so "none" is the largest.
  FParser->body_limit(FMaxBodySize > 0 ? FMaxBodySize : std::numeric_limits<std::uint64_t>::max());
  FParser->eager(false);  // stop after the header; the body waits for its stream
  FPending.clear();
  FState = hpsHeader;
  FGotSome = false;
  FErrorCode = 0;
  FErrorText.clear();
  FMethod.clear();
  FTarget.clear();
  FVersion = 0;
  FRawHeaders.Clear();
  FBodyStream = nullptr;
  FOwnBody.reset();
}

void TIdHTTPRequestParser::Fail(int code, std::string text) {
  FState = hpsError;
  FErrorCode = code;
  if (FErrorText.empty()) FErrorText = std::move(text);
  FPending.clear();
}

// Runs the parser over the bytes until it needs more or stops; returns the bytes it took.
// FState tells why it stopped: a state change (header complete, done, error) or need-more.
size_t TIdHTTPRequestParser::Feed(const char* data, size_t size) {
  size_t total = 0;
  while (total < size) {
    error_code ec;
    size_t n = FParser->put(boost::asio::const_buffer(data + total, size - total), ec);
    total += n;
    if (ec == http::error::need_more) break;
    if (ec == http::error::header_limit) {
      Fail(431, ec.message());
    } else if (ec == http::error::body_limit) {
      Fail(413, ec.message());
    } else if (ec == kBodyStreamFailed) {
      Fail(500, ec.message());
    } else if (ec) {
      Fail(400, ec.message());
    }
    if (ec) break;
    if (FParser->is_done()) {
      FState = hpsDone;
      break;
    }
    if (FState == hpsHeader && FParser->is_header_done()) {
      FState = hpsBody;
      FParser->eager(true);
      break;
    }
    if (n == 0) break;
  }
  return total;
}

size_t TIdHTTPRequestParser::Put(const void* data, size_t size) {
  if (size == 0 || FState == hpsDone || FState == hpsError) return 0;
  FGotSome = true;
  const auto* bytes = static_cast<const char*>(data);
  const TIdHTTPParseState before = FState;

  if (FPending.empty()) {
    size_t n = Feed(bytes, size);
    if (FState != before || n == size) return n;
    FPending.assign(bytes + n, size - n);
  } else {
    FPending.append(bytes, size);
    size_t n = Feed(FPending.data(), FPending.size());
    if (FState != before) {
      // The bytes it did not take all came with this call: the older ones were an
      // incomplete piece that only this call's bytes could complete.
      size_t leftover = FPending.size() - n;
      FPending.clear();
      if (leftover > size) {
        Fail(500, "request parser lost its place");
        return size;
      }
      return size - leftover;
    }
    FPending.erase(0, n);
  }
  // Only a header block or a chunk header can stay incomplete; both are bounded.
  if (FPending.size() > FMaxHeaderSize) Fail(FState == hpsHeader ? 431 : 400, "line too long");
  return size;
}

size_t TIdHTTPRequestParser::PutHeaderLines(const TStringList& lines) {
  std::string block;
  for (const std::string& line : lines) {
    block += line;
    block += "\r\n";
  }
  block += "\r\n";
  return Put(block);
}

bool TIdHTTPRequestParser::KeepAlive() const {
  return HeaderDone() && FParser->keep_alive();
}

bool TIdHTTPRequestParser::Chunked() const {
  return HeaderDone() && FParser->chunked();
}

int64_t TIdHTTPRequestParser::ContentLength() const {
  if (!HeaderDone()) return -1;
  auto length = FParser->content_length();
  return length ? static_cast<int64_t>(*length) : -1;
}

bool TIdHTTPRequestParser::HasBody() const {
  return Chunked() || ContentLength() > 0;
}

TStream& TIdHTTPRequestParser::Body() {
  if (FBodyStream) return *FBodyStream;
  if (!FOwnBody) FOwnBody = std::make_unique<TMemoryStream>();
  return *FOwnBody;
}
