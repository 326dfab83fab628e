// The registry of built-in files: descriptor objects that name a file a browser may ask for and
// the program resource that holds its content. Units that bring files register them when the
// program starts; the HTTP front-end looks them up by name.
//
// Also the pieces of the HTTP front-end that work on text and streams alone: the multipart
// decoder of uploads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Classes.h"
#include "Exceptions.h"
#include "Objects.h"

class TkezWSHTTPResponse_Base {
 public:
  virtual ~TkezWSHTTPResponse_Base() = default;

  // The file name it answers to.
  virtual std::string GetFileName() const { return std::string(); }
  // The name of the program resource that holds the content.
  virtual std::string GetResource() const { return std::string(); }
  // The resource's bytes as 8-bit text; EResNotFound when the resource is not built in.
  virtual std::string GetContent() const;
};

class TkezWSHTTPResponse {
 public:
  // Appends a descriptor; the registry keeps it until the program ends.
  static void RegisterFileName(std::unique_ptr<TkezWSHTTPResponse_Base> aClass);
  template <class T>
  static void RegisterFileName() {
    RegisterFileName(std::make_unique<T>());
  }
  // For each comma-separated name in order, the first registered descriptor whose file name
  // equals it (letter case ignored): its content followed by CR LF. Unknown names add nothing.
  static std::string GetResponseMessage(const std::string& aFileName);
  // The registered file names in registration order.
  static std::vector<std::string> RegisteredFileNames();
};

// Built-in files as the front-end serves them

enum TkezBuiltInFileKind { bifNone, bifJavascript, bifHTML, bifCSS, bifFlashBridge, bifFavicon };

// What a GET line asks of the built-in files. FileNames is empty when the kind's option is off
// (the request then goes on to the application).
struct TkezBuiltInFileRequest {
  TkezBuiltInFileKind Kind = bifNone;
  std::string FileNames;  // for GetResponseMessage
  std::string ContentType;
};

struct TkezBuiltInFileOptions {
  bool JavascriptFiles = true;
  bool HTMLFiles = false;
  bool FlashFallBack = false;
  bool ServerSentEventsFallBack = false;
};

// The request line decides by mask ("GET *.js *", "GET *.html *", "GET *.css *",
// "GET *WebSocketMain.swf *", "GET *favicon*"); the file name is the path's last segment. A
// request for exactly "kezWebSockets.js" gets the enabled fallbacks' scripts in front of it.
TkezBuiltInFileRequest kezBuiltInFileRequest(const std::string& aRequestLine,
                                             const TkezBuiltInFileOptions& aOptions);
// Every "{%host%}", "{%port%}" and "{%ssl%}" (letter case ignored) replaced: the host in brackets
// for IPv6, "s" for TLS and nothing otherwise.
std::string kezReplacePlaceholders(const std::string& aContent, const std::string& aHost,
                                   bool aIPv6, uint32_t aPort, bool aSSL);
inline constexpr const char* kezFlashBridgeResource = "KEZ_WEBSOCKETMAIN_SWF";
// The Flash policy answer, ending with a 0 character.
std::string kezFlashPolicy(const std::string& aDomain, const std::string& aPorts);

// The bridges' targets: the POST path without every "/kez/xhr/"; and for "/kez/protocol/", the
// protocol name and the rest of the path joined by "/" (the path split at "/" and blanks).
std::string kezXHRTarget(const std::string& aPath);
void kezProtocolTarget(const std::string& aPath, std::string& aName, std::string& aRemainder);

// Document-root files

// The file under aRoot that a decoded request document names, or false when the document
// leaves the root: a ".." segment, also once more percent-decoded or behind a "\", or a NUL.
// aRoot and aPath are different strings; aPath means nothing after false.
bool kezDocumentRootPath(const std::string& aRoot, const std::string& aDocument,
                         std::string& aPath);

// Uploads

// An uploaded file's name as the server may use it: the last component of the path the client
// sent ("/" and "\" both separate), or "" when that is empty, "." or ".." or holds a NUL, which
// the server refuses.
std::string kezUploadFileName(const std::string& aName);

KEZ_DECLARE_EXCEPTION(EkezMultipartError, Exception);

// The incremental multipart/form-data parser: bytes in, parts out. It never looks at a part's
// header beyond finding its end, and holds back only as many bytes as a delimiter that may be
// split between two calls needs.
//
//   preamble  "--" boundary  [blanks] CRLF  header  CRLF CRLF  body  CRLF "--" boundary ...
//   ... CRLF "--" boundary "--"  epilogue
//
// Raises EkezMultipartError on a malformed delimiter line, a part header longer than
// MaxHeaderSize, or (from Finish) input that ends inside a part; a failed parser stays failed.
class TkezMultipartParser {
 public:
  using TPartBegin = std::function<void(const std::string& aHeader)>;
  using TPartData = std::function<void(const uint8_t* aData, size_t aSize)>;
  using TPartEnd = std::function<void()>;

  static constexpr size_t DefaultMaxHeaderSize = 16 * 1024;

  explicit TkezMultipartParser(const std::string& aBoundary);

  TPartBegin OnPartBegin;  // the header block without its closing empty line
  TPartData OnPartData;    // the body in pieces, in order
  TPartEnd OnPartEnd;
  size_t MaxHeaderSize = DefaultMaxHeaderSize;

  void Put(const uint8_t* aData, size_t aSize);
  // The input is complete.
  void Finish();
  // The closing delimiter has been read; whatever follows is ignored.
  bool Done() const noexcept { return FState == TState::Epilogue; }

 private:
  enum class TState { Preamble, AfterDelimiter, Header, Body, Epilogue, Failed };

  // Each consumes from FPending at FPos; false when more input is needed.
  bool DoPreamble();
  bool DoAfterDelimiter();
  bool DoHeader();
  bool DoBody();
  [[noreturn]] void Fail(const std::string& aMessage);

  std::string FDelimiter;  // CR LF "--" boundary
  std::string FPending;
  size_t FPos = 0;
  TState FState = TState::Preamble;
};

using TkezHTTPUploadBeforeSaveFileEvent =
    std::function<void(TObject* Sender, std::string& aFileName, std::string& aFilePath)>;
using TkezHTTPUploadAfterSaveFileEvent = std::function<void(
    TObject* Sender, const std::string& aFileName, const std::string& aFilePath)>;
using TkezHTTPUploadReadInputEvent =
    std::function<void(TObject* Sender, const std::string& aName, const std::string& aValue)>;

// Saves the files of a multipart/form-data body and reports its fields. A file is written under
// a temporary name in its folder and renamed when complete, so an upload that breaks off leaves
// neither a partial file nor a damaged older one.
class TkezHTTPMultipartFormDataDecoder : public TObject {
 public:
  int64_t ReadBlockSize = 100000;
  // A field's value is held in memory: a bigger one stops decoding.
  size_t MaxFieldSize = 1024 * 1024;

  TkezHTTPUploadBeforeSaveFileEvent OnBeforeSaveFile;
  TkezHTTPUploadAfterSaveFileEvent OnAfterSaveFile;
  TkezHTTPUploadReadInputEvent OnReadInput;

  // Decodes the whole stream from its start. File parts go to aPath + the file name (the
  // events may change both); fields go to OnReadInput. Raises EkezMultipartError for a missing
  // boundary or a malformed body, and the stream's and files' errors.
  void ExtractFiles(TStream& aStream, const std::string& aBoundary, const std::string& aPath);

 private:
  class TPart;
};

// Forwarding: the header lines of aSource except the 22 that the HTTP layer manages itself
// (names compared ignoring letter case), appended to aDest.
void kezFilterForwardHeaders(const TStringList& aSource, TStringList& aDest);
// Whether a header line's name is one of those 22.
bool kezIsManagedHeader(const std::string& aLine);
