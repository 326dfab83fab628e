// String lists and streams on UTF-8 std::string and byte vectors: header lists, command
// parameters, message bodies and uploads travel in them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Exceptions.h"

using TBytes = std::vector<uint8_t>;

KEZ_DECLARE_EXCEPTION(EFCreateError, EFOpenError);

// An ordered list of text lines with delimited-text and name=value rules (below), which the
// request headers, the protocol list and the comma-separated options rely on.
// Look-ups (IndexOf, IndexOfName, Values) ignore ASCII letter case unless CaseSensitive is set.
class TStringList {
 public:
  TStringList() = default;
  virtual ~TStringList() = default;
  TStringList(const TStringList&) = default;
  TStringList& operator=(const TStringList&) = default;
  TStringList(TStringList&&) noexcept = default;
  TStringList& operator=(TStringList&&) noexcept = default;

  int Count() const noexcept { return static_cast<int>(FItems.size()); }
  bool IsEmpty() const noexcept { return FItems.empty(); }

  // Indexes outside 0..Count-1 raise EListError "List index out of bounds (%d)".
  const std::string& Strings(int index) const;
  void SetStrings(int index, std::string value);
  const std::string& operator[](int index) const { return Strings(index); }
  std::string& operator[](int index);

  int Add(std::string value);
  int AddPair(std::string_view name, std::string_view value);
  void AddStrings(const TStringList& other);
  void Insert(int index, std::string value);  // index may equal Count
  void Delete(int index);
  void Clear() noexcept { FItems.clear(); }
  // Gives back room reserved for lines not added: for lists kept long after they are filled.
  void ShrinkToFit() { FItems.shrink_to_fit(); }

  int IndexOf(std::string_view value) const noexcept;

  // Each line followed by CR LF (the last one too while TrailingLineBreak is set). Setting
  // splits at CR LF, LF or CR; a final line break does not add an empty line.
  std::string Text() const;
  void SetText(std::string_view text);

  char Delimiter = ',';
  char QuoteChar = '"';
  char NameValueSeparator = '=';
  bool StrictDelimiter = false;
  bool CaseSensitive = false;
  bool TrailingLineBreak = true;

  // Items joined by Delimiter; an item holding QuoteChar, Delimiter or (unless StrictDelimiter)
  // a character at or below the space is quoted with inner quote characters doubled. A list of
  // one empty item reads as two quote characters.
  std::string DelimitedText() const;
  // Splits at Delimiter; unless StrictDelimiter, blanks split as well and leading blanks of an
  // item are skipped. An item starting with QuoteChar runs to the closing quote (doubled quotes
  // stand for one; a missing closing quote takes the rest). A trailing delimiter adds an empty
  // item.
  void SetDelimitedText(std::string_view text);
  // DelimitedText with ',' and '"', never strict, whatever the list's own settings.
  std::string CommaText() const;
  void SetCommaText(std::string_view text);

  // Name/value view of "name<separator>value" lines; a line without the separator has an
  // empty name and value. Neither part is trimmed.
  std::string Names(int index) const;
  std::string ValueFromIndex(int index) const;
  int IndexOfName(std::string_view name) const noexcept {
    return IndexOfName(name, NameValueSeparator);
  }
  int IndexOfName(std::string_view name, char separator) const noexcept;
  std::string Values(std::string_view name) const { return Values(name, NameValueSeparator); }
  std::string Values(std::string_view name, char separator) const;
  // An empty value deletes the line; otherwise the line is replaced or appended.
  void SetValues(std::string_view name, std::string_view value);

  std::vector<std::string>::const_iterator begin() const noexcept { return FItems.begin(); }
  std::vector<std::string>::const_iterator end() const noexcept { return FItems.end(); }

 private:
  void CheckIndex(int index, bool allowEnd = false) const;
  std::string DelimitedWith(char delimiter, char quote, bool strict) const;
  void SplitDelimited(std::string_view text, char delimiter, char quote, bool strict);
  bool SameName(std::string_view a, std::string_view b) const noexcept;

  std::vector<std::string> FItems;
};

enum TSeekOrigin : int {
  soBeginning = 0,
  soCurrent = 1,
  soEnd = 2,
  soFromBeginning = soBeginning,
  soFromCurrent = soCurrent,
  soFromEnd = soEnd,
};

// A byte stream with a position. Read and Write move as many bytes as they can and return the
// count; ReadBuffer and WriteBuffer insist on all of them.
class TStream {
 public:
  TStream() = default;
  TStream(const TStream&) = delete;
  TStream& operator=(const TStream&) = delete;
  virtual ~TStream() = default;

  virtual int64_t Read(void* buffer, int64_t count) = 0;
  virtual int64_t Write(const void* buffer, int64_t count) = 0;
  virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;
  virtual void SetSize(int64_t size) = 0;
  virtual int64_t Size();

  int64_t Position() { return Seek(0, soCurrent); }
  void SetPosition(int64_t position) { Seek(position, soBeginning); }

  // Raise EReadError "Stream read error" / EWriteError "Stream write error" on a short count.
  void ReadBuffer(void* buffer, int64_t count);
  void WriteBuffer(const void* buffer, int64_t count);
  void WriteBuffer(std::string_view bytes) {
    WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  }

  // Copies count bytes from source's position; count 0 copies the whole source from its start.
  int64_t CopyFrom(TStream& source, int64_t count);

  // The bytes from the current position to the end.
  TBytes ReadRemaining();

 protected:
  // Where a Seek lands for a stream kept in memory: from its start, its position or its end.
  static int64_t SeekTarget(int64_t position, int64_t size, int64_t offset,
                            TSeekOrigin origin) noexcept;
};

// A stream over one contiguous, growable buffer.
class TMemoryStream : public TStream {
 public:
  TMemoryStream() = default;

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  void SetSize(int64_t size) override;
  int64_t Size() override { return static_cast<int64_t>(FData.size()); }

  uint8_t* Memory() noexcept { return FData.data(); }
  const uint8_t* Memory() const noexcept { return FData.data(); }
  const TBytes& Bytes() const noexcept { return FData; }
  // Replaces the contents without a copy; the position goes to 0.
  void SetBytes(TBytes bytes) noexcept;
  // Hands the contents over without a copy and leaves the stream empty.
  TBytes TakeBytes() noexcept {
    FPosition = 0;
    return std::exchange(FData, TBytes());
  }
  void Clear() noexcept;

  void LoadFromStream(TStream& source);
  void SaveToStream(TStream& target);
  void LoadFromFile(const std::string& fileName);
  void SaveToFile(const std::string& fileName);

 private:
  TBytes FData;
  int64_t FPosition = 0;
};

// A memory stream whose bytes are read and written as text, byte for byte.
class TStringStream : public TMemoryStream {
 public:
  TStringStream() = default;
  explicit TStringStream(std::string_view text);

  std::string DataString() const;
  void WriteString(std::string_view text) { WriteBuffer(text); }
  // Up to count bytes from the position.
  std::string ReadString(int64_t count);
};

enum : uint16_t {
  fmOpenRead = 0x0000,
  fmOpenWrite = 0x0001,
  fmOpenReadWrite = 0x0002,
  fmShareCompat = 0x0000,
  fmShareExclusive = 0x0010,
  fmShareDenyWrite = 0x0020,
  fmShareDenyRead = 0x0030,
  fmShareDenyNone = 0x0040,
  fmCreate = 0xFF00,
};

// A stream over an open file. fmCreate creates or truncates the file for reading and writing;
// the fmOpen modes open an existing file. Share flags are accepted and have no effect.
// Failure raises EFCreateError "Cannot create file "<name>". <reason>" or EFOpenError
// "Cannot open file "<name>". <reason>".
class TFileStream : public TStream {
 public:
  TFileStream(const std::string& fileName, uint16_t mode);
  // One fstat, where the generic one takes three seeks.
  int64_t Size() override;
  ~TFileStream() override;

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  void SetSize(int64_t size) override;

  const std::string& FileName() const noexcept { return FFileName; }

 private:
  std::string FFileName;
  int FHandle = -1;
};
