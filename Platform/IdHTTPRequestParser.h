// An incremental HTTP/1.x request parser over bytes: it never touches a socket. Feed it what
// arrives; it answers how much it took, and whether it needs more, is done or failed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "Classes.h"

// hpsHeader: the request line and header fields are being read; hpsBody: the header is
// complete and the body (if any) is being read; hpsDone: the request is complete; hpsError:
// the request is refused (ErrorCode, ErrorText) and the parser takes nothing more.
enum TIdHTTPParseState { hpsHeader, hpsBody, hpsDone, hpsError };

class TIdHTTPRequestParser {
 public:
  static constexpr size_t DefaultMaxHeaderSize = 64 * 1024;

  // maxHeaderSize bounds the request line and header fields together (over it: 431);
  // maxBodySize bounds the decoded body (over it: 413), 0 for no bound.
  explicit TIdHTTPRequestParser(size_t maxHeaderSize = DefaultMaxHeaderSize,
                                uint64_t maxBodySize = 0);
  ~TIdHTTPRequestParser();
  TIdHTTPRequestParser(const TIdHTTPRequestParser&) = delete;
  TIdHTTPRequestParser& operator=(const TIdHTTPRequestParser&) = delete;

  // Takes bytes of the request and returns how many it took. It stops early, leaving the rest
  // to the caller, at the end of the header block (so that the caller can choose where the
  // body goes before it is read), at the end of the request (what follows belongs to the next
  // one) and at an error. An incomplete header is kept inside the parser, so the caller never
  // offers the same bytes twice.
  size_t Put(const void* data, size_t size);
  size_t Put(std::string_view bytes) { return Put(bytes.data(), bytes.size()); }
  // Puts a header block whose lines were read already (request line first, no empty line).
  size_t PutHeaderLines(const TStringList& lines);

  TIdHTTPParseState State() const noexcept { return FState; }
  bool HeaderDone() const noexcept { return FState == hpsBody || FState == hpsDone; }
  bool Done() const noexcept { return FState == hpsDone; }
  bool GotSome() const noexcept { return FGotSome; }
  // 400 "Bad Request", 413 "Request Entity Too Large", 431 "Request Header Fields Too
  // Large", or 500 when the body stream failed.
  int ErrorCode() const noexcept { return FErrorCode; }
  const std::string& ErrorText() const noexcept { return FErrorText; }

  // Valid once HeaderDone.
  const std::string& Method() const noexcept { return FMethod; }
  const std::string& Target() const noexcept { return FTarget; }
  int VersionMajor() const noexcept { return FVersion / 10; }
  int VersionMinor() const noexcept { return FVersion % 10; }
  // "Name: value" lines in the order received (names as written, values trimmed).
  const TStringList& RawHeaders() const noexcept { return FRawHeaders; }
  bool KeepAlive() const;
  bool Chunked() const;
  // Whether a body follows the header: a Content-Length above 0, or chunked coding.
  bool HasBody() const;
  // The Content-Length, or -1.
  int64_t ContentLength() const;

  // Where body bytes go (not owned); without one they go to the parser's own memory stream.
  void SetBodyStream(TStream* stream) noexcept { FBodyStream = stream; }
  TStream& Body();

  // Ready for the next request.
  void Reset();

 private:
  class TBeastParser;
  friend class TBeastParser;

  size_t Feed(const char* data, size_t size);
  void Fail(int code, std::string text);

  size_t FMaxHeaderSize;
  uint64_t FMaxBodySize;
  std::unique_ptr<TBeastParser> FParser;
  std::string FPending;  // an incomplete header block or chunk header
  TIdHTTPParseState FState = hpsHeader;
  bool FGotSome = false;
  int FErrorCode = 0;
  std::string FErrorText;
  std::string FMethod;
  std::string FTarget;
  int FVersion = 0;
  TStringList FRawHeaders;
  TStream* FBodyStream = nullptr;
  std::unique_ptr<TMemoryStream> FOwnBody;
};
