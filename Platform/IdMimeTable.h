// File extension to media type, from the system's mime.types: the content type of document-root
// files and HTTP responses.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "Classes.h"
#include "Stamp.h"

// Safe to use from any thread. Extensions are compared ignoring ASCII letter case and are
// given with or without their leading ".". The file is read at the first use, not before.
class TIdMimeTable {
 public:
  static constexpr const char* DefaultFileName = "/etc/mime.types";
  static constexpr const char* DefaultMIMEType = "application/octet-stream";

  // The file in mime.types form ("type ext ext ...", "#" comments); when it cannot be read, a
  // small built-in table of web types takes its place.
  explicit TIdMimeTable(std::string fileName = DefaultFileName) : FFileName(std::move(fileName)) {}

  // The type of the file name's last extension, or DefaultMIMEType.
  std::string GetFileMIMEType(std::string_view fileName) const;
  // The same, into aType (its room reused). The answers are kept per thread, so that the few
  // extensions a server is asked for again and again take no lock.
  void FileMIMEType(std::string_view fileName, std::string& aType) const;
  // The first extension registered for the type (with its "."), or empty.
  std::string GetDefaultFileExt(std::string_view mimeType) const;
  // The first type registered for an extension stays.
  void AddMimeType(std::string_view ext, std::string_view mimeType);
  // Lines in mime.types form.
  void LoadFromStrings(const TStringList& lines);
  size_t Count() const;

 private:
  // The maps are a cache filled at the first use, hence changeable from const look-ups.
  void AddLocked(std::string_view ext, std::string_view mimeType) const;
  void LoadLocked(const TStringList& lines) const;
  void EnsureLoaded() const;

  std::string FFileName;
  mutable std::once_flag FLoaded;
  mutable std::shared_mutex FLock;
  mutable std::unordered_map<std::string, std::string> FTypes;       // ".ext" (lower case) -> type
  mutable std::unordered_map<std::string, std::string> FExtensions;  // type (lower case) -> ".ext"
  // Changes when an extension is added (a type, once given, stays).
  std::atomic<uint64_t> FStamp{NextStamp()};
};
