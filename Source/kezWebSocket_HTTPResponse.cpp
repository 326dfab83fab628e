/*
 * Serves and parses the HTTP side of the WebSocket server. Response descriptors register once into
 * a process-wide list, and GetResponseMessage joins the content of those named in a delimited
 * list. Multipart uploads run through TkezMultipartParser, a state machine fed by Put that calls
 * OnPartBegin, OnPartData and OnPartEnd. ExtractFiles binds those callbacks to one TPart per part,
 * which streams a file to a temporary name and renames it on completion, or collects a field in
 * memory. The remaining functions classify built-in file requests from the request line, fill
 * placeholders, map a document path under a root without leaving it, and drop headers the server
 * sets itself.
 */
#include "kezWebSocket_HTTPResponse.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <span>
#include <string_view>

#include "Codecs.h"
#include "SysUtils.h"
#include "kezBase_Helpers.h"
#include "kezResources.h"
#include "kezWebSocket_Helpers.h"

namespace {

// Owns every registered descriptor for the life of the process; Lock guards Descriptors against
// concurrent registration and lookup.
struct TRegistry {
  std::mutex Lock;
  std::vector<std::unique_ptr<TkezWSHTTPResponse_Base>> Descriptors;
};

// Made on first use, so registrations from other units' start-up find it whatever their order.
TRegistry& Registry() {
  static TRegistry registry;
  return registry;
}

}  // namespace

std::string TkezWSHTTPResponse_Base::GetContent() const {
  return kezResourceText(GetResource());
}

void TkezWSHTTPResponse::RegisterFileName(std::unique_ptr<TkezWSHTTPResponse_Base> aClass) {
  // A null descriptor is ignored rather than stored, so lookups never dereference null.
  if (!aClass) return;
  TRegistry& registry = Registry();
  std::lock_guard<std::mutex> guard(registry.Lock);
  registry.Descriptors.push_back(std::move(aClass));
}

// Each name is looked up with case ignored. The first registered descriptor with that file name
// wins, an unknown name adds nothing, and each found content is followed by CRLF.
std::string TkezWSHTTPResponse::GetResponseMessage(const std::string& aFileName) {
  TkezDelimitedStringList names;
  names.SetDelimitedText(aFileName);
  TRegistry& registry = Registry();
  std::string response;
  for (const std::string& name : names) {
    const TkezWSHTTPResponse_Base* found = nullptr;
    {
      std::lock_guard<std::mutex> guard(registry.Lock);
      for (const auto& descriptor : registry.Descriptors) {
        if (SameText(descriptor->GetFileName(), name)) {
          found = descriptor.get();
          break;
        }
      }
    }
    // Descriptors are never removed, so one found stays valid outside the lock.
    if (found == nullptr) continue;
    response += found->GetContent();
    response += "\r\n";
  }
  return response;
}

std::vector<std::string> TkezWSHTTPResponse::RegisteredFileNames() {
  TRegistry& registry = Registry();
  std::lock_guard<std::mutex> guard(registry.Lock);
  std::vector<std::string> names;
  for (const auto& descriptor : registry.Descriptors) names.push_back(descriptor->GetFileName());
  return names;
}

// Uploads

namespace {

// Items of a header line split at ";" outside double quotes.
std::vector<std::string> SplitParameters(std::string_view aLine) {
  // Starts with one item, so a line without ';' yields itself and an empty line yields one empty
  // item. Quotes stay in the items; they only stop ';' from splitting, so filename="a;b" stays
  // whole.
  std::vector<std::string> items(1);
  bool quoted = false;
  for (char c : aLine) {
    if (c == '"') quoted = !quoted;
    if (c == ';' && !quoted) {
      items.emplace_back();
    } else {
      items.back() += c;
    }
  }
  return items;
}

// The value of the parameter aName in a header line, every double quote removed, decoded as
// UTF-8; false when the line has no such parameter.
bool FindParameter(std::string_view aLine, std::string_view aName, std::string& aValue) {
  for (const std::string& item : SplitParameters(aLine)) {
    size_t equals = item.find('=');
    if (equals == std::string::npos) continue;
    // The whole trimmed key must match, case ignored, so looking up name does not hit filename=.
    if (!SameText(Trim(std::string_view(item).substr(0, equals)), aName)) continue;
    std::string value;
    // Quotes are dropped wherever they are, then blanks are trimmed: name= "a b" gives a b.
    for (char c : std::string_view(item).substr(equals + 1)) {
      if (c != '"') value += c;
    }
    value = Trim(value);
    aValue = kezUTF8BytesToText(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(value.data()), value.size()));
    return true;
  }
  return false;
}

// The first header line that carries the parameter.
bool FindHeaderParameter(const std::string& aHeader, std::string_view aName, std::string& aValue) {
  TStringList lines;
  lines.SetText(aHeader);
  // Lines are tried in order; the first line holding the parameter decides.
  for (const std::string& line : lines) {
    if (FindParameter(line, aName, aValue)) return true;
  }
  return false;
}

}  // namespace

std::string kezUploadFileName(const std::string& aName) {
  // Keeps only what follows the last / or \, so dir\sub/file.txt gives file.txt.
  size_t separator = aName.find_last_of("/\\");
  std::string name = separator == std::string::npos ? aName : aName.substr(separator + 1);
  // An empty result means refused: TPart::OpenFile then skips the part.
  if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos) {
    return std::string();
  }
  return name;
}

// TkezMultipartParser

TkezMultipartParser::TkezMultipartParser(const std::string& aBoundary)
    : FDelimiter("\r\n--" + aBoundary), FPending("\r\n") {
  // The first delimiter may open the body without a line break before it.
  if (aBoundary.empty()) throw EkezMultipartError("Multipart boundary missing");
}

// Marks the parser failed before throwing, so every later Put or Finish is refused.
void TkezMultipartParser::Fail(const std::string& aMessage) {
  FState = TState::Failed;
  throw EkezMultipartError(aMessage);
}

void TkezMultipartParser::Put(const uint8_t* aData, size_t aSize) {
  // A failed parser refuses more data; after the closing delimiter, input is epilogue and is
  // dropped.
  if (FState == TState::Failed) throw EkezMultipartError("Multipart body already refused");
  if (FState == TState::Epilogue) return;
  FPending.append(reinterpret_cast<const char*>(aData), aSize);
  try {
    bool more = true;
    // Each handler returns true when it changed state and the next may progress, and false when it
    // needs more bytes.
    while (more) {
      switch (FState) {
        case TState::Preamble:
          more = DoPreamble();
          break;
        case TState::AfterDelimiter:
          more = DoAfterDelimiter();
          break;
        case TState::Header:
          more = DoHeader();
          break;
        case TState::Body:
          more = DoBody();
          break;
        case TState::Epilogue:
        case TState::Failed:
          more = false;
          break;
      }
    }
  } catch (...) {
    // Any exception, including one thrown by a callback such as an oversized field, leaves the
    // parser failed before it propagates.
    FState = TState::Failed;
    throw;
  }
  // Drops the consumed prefix, so FPending keeps only bytes still to be examined and FPos restarts
  // at 0.
  FPending.erase(0, FPos);
  FPos = 0;
}

void TkezMultipartParser::Finish() {
  switch (FState) {
    case TState::Failed:
      throw EkezMultipartError("Multipart body already refused");
    case TState::Header:
    case TState::Body:
      // Ending inside a header or a body is an error; ending in the preamble or after the closing
      // delimiter is not. Fail throws, so control never reaches default.
      Fail("Multipart body ends inside a part");
    default:
      break;
  }
}

bool TkezMultipartParser::DoPreamble() {
  // FPending starts with CRLF, so a body that opens directly with --boundary still matches the
  // CRLF-prefixed delimiter.
  size_t found = FPending.find(FDelimiter, FPos);
  if (found == std::string::npos) {
    // The last delimiter-length-minus-one bytes stay unexamined because a delimiter may straddle
    // two calls: for boundary ab the delimiter \r\n--ab has 6 bytes, and 5 are kept.
    size_t keep = FDelimiter.size() - 1;
    if (FPending.size() - FPos > keep) FPos = FPending.size() - keep;
    return false;
  }
  FPos = found + FDelimiter.size();
  FState = TState::AfterDelimiter;
  return true;
}

bool TkezMultipartParser::DoAfterDelimiter() {
  // "--" closes the body; otherwise blanks (transport padding) may come before the line end.
  constexpr size_t kMaxPadding = 256;
  size_t available = FPending.size() - FPos;
  if (available < 2) return false;
  // The closing delimiter: everything after it is epilogue and is ignored.
  if (FPending.compare(FPos, 2, "--") == 0) {
    FPos = FPending.size();
    FState = TState::Epilogue;
    return false;
  }
  size_t p = FPos;
  while (p < FPending.size() && (FPending[p] == ' ' || FPending[p] == '\t')) ++p;
  // More than 256 blanks fails at once, even before the line end arrives.
  if (p - FPos > kMaxPadding) Fail("Malformed multipart delimiter");
  // Needs both bytes of the line end before deciding; any other byte after the padding is
  // malformed.
  if (FPending.size() - p < 2) return false;
  if (FPending.compare(p, 2, "\r\n") != 0) Fail("Malformed multipart delimiter");
  FPos = p + 2;
  FState = TState::Header;
  return true;
}

bool TkezMultipartParser::DoHeader() {
  if (FPending.size() - FPos < 2) return false;
  std::string header;
  // CRLF straight after the delimiter line is the empty line itself: the part has no headers and
  // header stays empty.
  if (FPending.compare(FPos, 2, "\r\n") == 0) {
    FPos += 2;  // a part without header lines
  } else {
    size_t end = FPending.find("\r\n\r\n", FPos);
    if (end == std::string::npos) {
      // Up to three of the pending bytes may start the empty line that ends the header.
      if (FPending.size() - FPos > MaxHeaderSize + 3) Fail("Multipart part header too large");
      return false;
    }
    if (end - FPos > MaxHeaderSize) Fail("Multipart part header too large");
    header = FPending.substr(FPos, end - FPos);
    FPos = end + 4;
  }
  FState = TState::Body;
  // OnPartBegin receives the header lines without the blank line that ended them.
  if (OnPartBegin) OnPartBegin(header);
  return true;
}

bool TkezMultipartParser::DoBody() {
  size_t found = FPending.find(FDelimiter, FPos);
  if (found == std::string::npos) {
    // The tail may be the start of a delimiter completed by the next call.
    size_t keep = FDelimiter.size() - 1;
    // Hands on all but the last delimiter-length-minus-one bytes, which may begin the next
    // delimiter; the next call resumes from them.
    if (FPending.size() - FPos > keep) {
      size_t end = FPending.size() - keep;
      if (OnPartData) {
        OnPartData(reinterpret_cast<const uint8_t*>(FPending.data() + FPos), end - FPos);
      }
      FPos = end;
    }
    return false;
  }
  // Data before the delimiter goes out first, then OnPartEnd. An empty part makes no OnPartData
  // call, and the CRLF before the delimiter belongs to the delimiter, not to the data.
  if (found > FPos && OnPartData) {
    OnPartData(reinterpret_cast<const uint8_t*>(FPending.data() + FPos), found - FPos);
  }
  FPos = found + FDelimiter.size();
  FState = TState::AfterDelimiter;
  if (OnPartEnd) OnPartEnd();
  return true;
}

// TkezHTTPMultipartFormDataDecoder

// One part being decoded: a file written under a temporary name, a field collected in memory,
// or a part that is skipped.
class TkezHTTPMultipartFormDataDecoder::TPart {
 public:
  // filename takes precedence over name: a part with a usable filename becomes a file, one with
  // only name becomes a field, and anything else is skipped with its data dropped.
  TPart(TkezHTTPMultipartFormDataDecoder& aDecoder, const std::string& aHeader,
        const std::string& aPath)
      : FDecoder(aDecoder) {
    std::string value;
    if (FindHeaderParameter(aHeader, "filename", value)) {
      OpenFile(kezUploadFileName(value), aPath);
    } else if (FindHeaderParameter(aHeader, "name", value)) {
      FKind = TKind::Field;
      FName = value;
    }
  }

  // FFile is still set only when the part never completed, so an aborted upload removes its
  // temporary file.
  ~TPart() {
    if (FFile) {
      FFile.reset();
      std::remove(FTempName.c_str());
    }
  }

  void Write(const uint8_t* aData, size_t aSize) {
    switch (FKind) {
      case TKind::File:
        FFile->WriteBuffer(aData, static_cast<int64_t>(aSize));
        break;
      case TKind::Field:
        // Checked before appending, so FValue never grows past MaxFieldSize.
        if (FValue.size() + aSize > FDecoder.MaxFieldSize) {
          throw EkezMultipartError("Multipart field " + FName + " is larger than " +
                                   std::to_string(FDecoder.MaxFieldSize) + " bytes");
        }
        FValue.append(reinterpret_cast<const char*>(aData), aSize);
        break;
      case TKind::Skipped:
        break;
    }
  }

  void Complete() {
    switch (FKind) {
      case TKind::File: {
        // Closing the stream before the rename means the file is renamed closed. Resetting FFile
        // also keeps the destructor from deleting the saved upload.
        FFile.reset();
        std::string target = FFolder + FName;
        if (std::rename(FTempName.c_str(), target.c_str()) != 0) {
          // errno is read at once, before remove can change it; removing the temporary file means
          // a failed save leaves it behind nowhere.
          int error = errno;
          std::remove(FTempName.c_str());
          throw EInOutError("Cannot save upload \"" + target + "\". " + std::strerror(error));
        }
        if (FDecoder.OnAfterSaveFile) FDecoder.OnAfterSaveFile(&FDecoder, FName, FFolder);
        break;
      }
      case TKind::Field:
        if (FDecoder.OnReadInput) FDecoder.OnReadInput(&FDecoder, FName, FValue);
        break;
      case TKind::Skipped:
        break;
    }
  }

 private:
  enum class TKind { Skipped, File, Field };

  void OpenFile(std::string aName, std::string aFolder) {
    // The name is checked again after OnBeforeSaveFile, which is given the name and folder, so an
    // empty name at that point also skips the part.
    if (aName.empty()) return;  // refused
    if (FDecoder.OnBeforeSaveFile) FDecoder.OnBeforeSaveFile(&FDecoder, aName, aFolder);
    if (aName.empty()) return;
    if (!aFolder.empty() && aFolder.back() != '/') aFolder += '/';
    FName = std::move(aName);
    FFolder = std::move(aFolder);
    // The generated suffix keeps the temporary file apart from the final name, which appears only
    // after Complete renames it.
    FTempName = FFolder + FName + "." + kezNewGuidText() + ".upload";
    FFile = std::make_unique<TFileStream>(FTempName, fmCreate);
    FKind = TKind::File;
  }

  TkezHTTPMultipartFormDataDecoder& FDecoder;
  TKind FKind = TKind::Skipped;
  std::string FName;
  std::string FFolder;
  std::string FTempName;
  std::unique_ptr<TFileStream> FFile;
  std::string FValue;
};

void TkezHTTPMultipartFormDataDecoder::ExtractFiles(TStream& aStream, const std::string& aBoundary,
                                                    const std::string& aPath) {
  // part lives from OnPartBegin to OnPartEnd; if an exception escapes, its destructor removes any
  // unfinished temporary file.
  TkezMultipartParser parser(aBoundary);
  std::unique_ptr<TPart> part;
  parser.OnPartBegin = [&](const std::string& aHeader) {
    part = std::make_unique<TPart>(*this, aHeader, aPath);
  };
  parser.OnPartData = [&](const uint8_t* aData, size_t aSize) { part->Write(aData, aSize); };
  parser.OnPartEnd = [&] {
    part->Complete();
    part.reset();
  };
  // A ReadBlockSize under 1 is raised to 1, so each read asks for at least one byte.
  TBytes block(static_cast<size_t>(std::max<int64_t>(ReadBlockSize, 1)));
  aStream.SetPosition(0);
  while (!parser.Done()) {
    int64_t count = aStream.Read(block.data(), static_cast<int64_t>(block.size()));
    // A short stream is not an error here; Finish decides whether it ended inside a part.
    if (count <= 0) break;
    parser.Put(block.data(), static_cast<size_t>(count));
  }
  parser.Finish();
}

// Built-in files

namespace {

// Requires equal lengths and bytes that are equal after folding ASCII A-Z only; other bytes must
// match exactly.
bool SameLetters(std::string_view aLeft, std::string_view aRight) noexcept {
  const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return std::equal(aLeft.begin(), aLeft.end(), aRight.begin(), aRight.end(),
                    [&fold](char a, char b) { return fold(a) == fold(b); });
}

// The mask "GET *<aText>*", ASCII letter case ignored, without the mask matcher's cost on every
// request.
bool GetMentions(std::string_view aLine, std::string_view aText) noexcept {
  constexpr std::string_view kGet = "GET ";
  // The line must start with GET, case ignored, and be long enough to hold the text after it.
  if (aLine.size() < kGet.size() + aText.size() || !SameLetters(aLine.substr(0, 4), kGet))
    return false;
  // The first letter alone rules out most places.
  const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  const char first = fold(aText.front());
  // Scans from after GET, so the method never matches. GET /App.JS HTTP/1.1 matches .js because
  // the pattern's trailing space meets the one before HTTP.
  for (size_t at = kGet.size(); at + aText.size() <= aLine.size(); ++at) {
    if (fold(aLine[at]) == first && SameLetters(aLine.substr(at, aText.size()), aText)) return true;
  }
  return false;
}

}  // namespace

TkezBuiltInFileRequest kezBuiltInFileRequest(const std::string& aRequestLine,
                                             const TkezBuiltInFileOptions& aOptions) {
  TkezBuiltInFileRequest request;
  // Checks run in this order and the first match decides; the trailing space ties each extension
  // to the end of the path.
  if (GetMentions(aRequestLine, ".js ")) {
    request.Kind = bifJavascript;
    request.ContentType = "text/javascript; charset=utf-8";
    // With JavaScript files off, the kind and content type are still reported but no file is
    // named.
    if (!aOptions.JavascriptFiles) return request;
    request.FileNames = kezGetLastPathSegment(aRequestLine);
    // Prepending flash and then event-source gives
    // kezWebSocketsEventSource.js,kezWebSocketsFlash.js,kezWebSockets.js when both are on.
    if (request.FileNames == "kezWebSockets.js") {
      // Each fallback's script goes in front, so the event-source one comes first.
      if (aOptions.FlashFallBack) request.FileNames = "kezWebSocketsFlash.js," + request.FileNames;
      if (aOptions.ServerSentEventsFallBack) {
        request.FileNames = "kezWebSocketsEventSource.js," + request.FileNames;
      }
    }
  } else if (GetMentions(aRequestLine, ".html ")) {
    request.Kind = bifHTML;
    request.ContentType = "text/html";
    if (aOptions.HTMLFiles) request.FileNames = kezGetLastPathSegment(aRequestLine);
  } else if (GetMentions(aRequestLine, ".css ")) {
    request.Kind = bifCSS;
    request.ContentType = "text/css";
    if (aOptions.HTMLFiles) request.FileNames = kezGetLastPathSegment(aRequestLine);
  } else if (GetMentions(aRequestLine, "WebSocketMain.swf ")) {
    // The Flash bridge and the favicon are only classified: no file names are set, and the favicon
    // gets no content type.
    request.Kind = bifFlashBridge;
    request.ContentType = "application/x-shockwave-flash";
  } else if (GetMentions(aRequestLine, "favicon")) {
    request.Kind = bifFavicon;
  }
  return request;
}

namespace {

// Every occurrence of aFrom, ASCII letter case ignored.
std::string ReplaceText(const std::string& aText, std::string_view aFrom, std::string_view aTo) {
  // Matches are found in a lowercase copy, but text is copied from the original, so only the
  // placeholder's case is ignored: a:{%HOST%} with host h gives a:h.
  std::string lower = LowerCase(aText);
  std::string from = LowerCase(aFrom);
  std::string result;
  size_t start = 0;
  for (size_t found = lower.find(from); found != std::string::npos;
       found = lower.find(from, start)) {
    result.append(aText, start, found - start);
    result += aTo;
    // Searching resumes after the replaced text, so inserted text is never searched again.
    start = found + from.size();
  }
  result.append(aText, start, std::string::npos);
  return result;
}

}  // namespace

std::string kezReplacePlaceholders(const std::string& aContent, const std::string& aHost,
                                   bool aIPv6, uint32_t aPort, bool aSSL) {
  // IPv6 literals are bracketed so a following port stays separable: ::1 with port 80 turns
  // {%host%}:{%port%} into [::1]:80.
  std::string host = aIPv6 ? "[" + aHost + "]" : aHost;
  std::string text = ReplaceText(aContent, "{%host%}", host);
  text = ReplaceText(text, "{%port%}", std::to_string(aPort));
  // {%ssl%} becomes s or nothing, so ws{%ssl%} gives wss or ws.
  return ReplaceText(text, "{%ssl%}", aSSL ? "s" : "");
}

std::string kezFlashPolicy(const std::string& aDomain, const std::string& aPorts) {
  std::string policy = "<cross-domain-policy><allow-access-from domain=\"" + aDomain +
                       "\" to-ports=\"" + aPorts + "\" /></cross-domain-policy>";
  // The reply ends with a NUL byte, which terminates a Flash socket policy response.
  policy += '\0';
  return policy;
}

std::string kezXHRTarget(const std::string& aPath) {
  return kezReplaceAll(aPath, "/kez/xhr/", "");
}

void kezProtocolTarget(const std::string& aPath, std::string& aName, std::string& aRemainder) {
  // After the prefix is removed, the path splits at / and at blanks: chat/room/1 gives name chat
  // and remainder room/1. Consecutive separators leave empty items, which rejoin as empty
  // segments.
  std::string path = kezReplaceAll(aPath, "/kez/protocol/", "");
  std::vector<std::string> items(1);
  for (char c : path) {
    if (c == '/' || c == ' ') {
      items.emplace_back();
    } else {
      items.back() += c;
    }
  }
  aName = items.front();
  aRemainder.clear();
  for (size_t i = 1; i < items.size(); ++i) {
    if (i > 1) aRemainder += '/';
    aRemainder += items[i];
  }
}

// Document-root files

bool kezDocumentRootPath(const std::string& aRoot, const std::string& aDocument,
                         std::string& aPath) {
  if (aDocument.find('\0') != std::string::npos) return false;
  size_t rootSize = aRoot.size();
  while (rootSize > 1 && (aRoot[rootSize - 1] == '/' || aRoot[rootSize - 1] == '\\')) --rootSize;
  // Built in place: a caller's string keeps its room from one request to the next.
  std::string& path = aPath;
  path.reserve(rootSize + aDocument.size() + 1);
  // assign replaces whatever aPath held; a refused document may leave a partial path in it.
  path.assign(aRoot, 0, rootSize);
  size_t start = 0;
  // Using <= processes the last segment even when it is empty; end + 1 then passes the size and
  // ends the loop. Root /srv/ and document /a//./b give segments empty, a, empty, ., b and the
  // path /srv/a/b.
  while (start <= aDocument.size()) {
    // One pass; find_first_of would search both separators for every byte.
    size_t end = start;
    while (end < aDocument.size() && aDocument[end] != '/' && aDocument[end] != '\\') ++end;
    std::string_view segment(aDocument.data() + start, end - start);
    // Any .. segment refuses the whole document rather than being resolved.
    if (segment == "..") return false;
    // A segment that a second decoding turns into a separator or ".." is refused too.
    if (segment.find('%') != std::string_view::npos) {
      const std::string decoded = PercentDecode(segment);
      if (decoded == ".." || decoded.find_first_of("/\\") != std::string::npos ||
          decoded.find('\0') != std::string::npos) {
        return false;
      }
    }
    // Empty and . segments add nothing, so doubled separators collapse.
    if (!segment.empty() && segment != ".") {
      path += '/';
      path += segment;
    }
    start = end + 1;
  }
  return true;
}

// Forwarding

namespace {

// Headers the server writes itself; lines naming them are not forwarded.
constexpr const char* kManagedHeaders[] = {"Cache-control",
                                           "Connection",
                                           "Content-Version",
                                           "Content-Disposition",
                                           "Content-Encoding",
                                           "Content-Language",
                                           "Content-Type",
                                           "Content-Length",
                                           "Content-Range",
                                           "Date",
                                           "Last-Modified",
                                           "Expires",
                                           "ETag",
                                           "Pragma",
                                           "Transfer-Encoding",
                                           "Location",
                                           "Server",
                                           "Proxy-Connection",
                                           "WWW-Authenticate",
                                           "Proxy-Authenticate",
                                           "Accept-Patch",
                                           "Accept-Ranges"};

}  // namespace

bool kezIsManagedHeader(const std::string& aLine) {
  size_t colon = aLine.find(':');
  // The name is everything before the first colon, trimmed, with case ignored in the comparison; a
  // line without a colon is taken whole.
  std::string name = Trim(std::string_view(aLine).substr(0, colon));
  for (const char* managed : kManagedHeaders) {
    if (SameText(name, managed)) return true;
  }
  return false;
}

// Appends to aDest without clearing it, keeping the source order.
void kezFilterForwardHeaders(const TStringList& aSource, TStringList& aDest) {
  for (const std::string& line : aSource) {
    if (!kezIsManagedHeader(line)) aDest.Add(line);
  }
}
