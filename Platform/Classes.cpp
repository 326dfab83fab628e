/*
 * Implements a growable list of text lines and a set of byte streams that share one abstract
 * interface. TStringList keeps its lines in a vector and converts them to and from CR LF text,
 * quoted delimited text and name=value lines, with every index check going through CheckIndex.
 * TStream builds exact-count reads and writes, copying and size queries on four virtual
 * primitives. TMemoryStream supplies those primitives over a byte vector with its own position,
 * and TFileStream supplies them over a POSIX file descriptor. File failures raise the header's
 * exception types with the system error text appended.
 */
#include "Classes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "SysUtils.h"

namespace {

// Bytes 1 through 32 count as blanks. NUL is not one, and the unsigned cast keeps bytes from 0x80
// up, such as UTF-8 continuation bytes, non-blank.
bool IsBlank(char c) {
  auto u = static_cast<unsigned char>(c);
  return u >= 1 && u <= ' ';
}

// Doubles every quote inside, so a"b with quote '"' becomes "a""b"; ExtractQuoted undoes this.
std::string QuotedItem(std::string_view item, char quote) {
  std::string result;
  result.reserve(item.size() + 2);
  result += quote;
  for (char c : item) {
    result += c;
    if (c == quote) result += quote;
  }
  result += quote;
  return result;
}

// Reads a quoted item starting at text[pos] == quote; pos ends after the closing quote (or at
// the end when the closing quote is missing).
std::string ExtractQuoted(std::string_view text, size_t& pos, char quote) {
  std::string result;
  ++pos;
  while (pos < text.size()) {
    size_t next = text.find(quote, pos);
    if (next == std::string_view::npos) {
      result.append(text.substr(pos));
      pos = text.size();
      return result;
    }
    result.append(text.substr(pos, next - pos));
    pos = next + 1;
    // A quote followed by another quote is one literal quote and the scan goes on; for "a""b",c
    // the result is a"b and pos stops on the comma.
    if (pos < text.size() && text[pos] == quote) {
      result += quote;
      ++pos;
    } else {
      return result;
    }
  }
  return result;
}

std::string OSErrorText(int error) {
  return std::system_category().message(error);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TStringList

void TStringList::CheckIndex(int index, bool allowEnd) const {
  // Only Insert passes allowEnd, so that index Count, the append position, is accepted; every
  // other accessor needs 0..Count-1, so an empty list rejects index 0.
  int limit = allowEnd ? Count() : Count() - 1;
  if (index < 0 || index > limit)
    throw EListError("List index out of bounds (" + std::to_string(index) + ")");
}

const std::string& TStringList::Strings(int index) const {
  CheckIndex(index);
  return FItems[static_cast<size_t>(index)];
}

std::string& TStringList::operator[](int index) {
  CheckIndex(index);
  return FItems[static_cast<size_t>(index)];
}

void TStringList::SetStrings(int index, std::string value) {
  (*this)[index] = std::move(value);
}

int TStringList::Add(std::string value) {
  FItems.push_back(std::move(value));
  return Count() - 1;
}

// Appends without looking for an existing name, so duplicate names can arise; SetValues replaces
// instead.
int TStringList::AddPair(std::string_view name, std::string_view value) {
  std::string line;
  line.reserve(name.size() + 1 + value.size());
  line.append(name);
  line += NameValueSeparator;
  line.append(value);
  return Add(std::move(line));
}

void TStringList::AddStrings(const TStringList& other) {
  FItems.insert(FItems.end(), other.FItems.begin(), other.FItems.end());
}

void TStringList::Insert(int index, std::string value) {
  CheckIndex(index, true);
  FItems.insert(FItems.begin() + index, std::move(value));
}

void TStringList::Delete(int index) {
  CheckIndex(index);
  FItems.erase(FItems.begin() + index);
}

bool TStringList::SameName(std::string_view a, std::string_view b) const noexcept {
  return CaseSensitive ? a == b : SameText(a, b);
}

int TStringList::IndexOf(std::string_view value) const noexcept {
  for (size_t i = 0; i < FItems.size(); ++i)
    if (SameName(FItems[i], value)) return static_cast<int>(i);
  return -1;
}

std::string TStringList::Text() const {
  std::string result;
  size_t total = 0;
  for (const auto& item : FItems) total += item.size() + 2;
  result.reserve(total);
  for (size_t i = 0; i < FItems.size(); ++i) {
    result += FItems[i];
    // ["a","b"] gives "a\r\nb\r\n", or "a\r\nb" with TrailingLineBreak off; an empty list gives an
    // empty string.
    if (TrailingLineBreak || i + 1 < FItems.size()) result += "\r\n";
  }
  return result;
}

void TStringList::SetText(std::string_view text) {
  FItems.clear();
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    FItems.emplace_back(text.substr(pos, end - pos));
    pos = end;
    // CR LF counts as one break but LF CR as two, so "a\n\rb" gives a, an empty line and b.
    if (pos < text.size() && text[pos] == '\r') ++pos;
    if (pos < text.size() && text[pos] == '\n') ++pos;
  }
}

std::string TStringList::DelimitedWith(char delimiter, char quote, bool strict) const {
  // Without this the lone empty item would come out as an empty string, which SplitDelimited reads
  // back as an empty list.
  if (FItems.size() == 1 && FItems[0].empty()) return std::string{quote, quote};
  std::string result;
  for (size_t i = 0; i < FItems.size(); ++i) {
    const std::string& item = FItems[i];
    // An empty item in a longer list is written bare, so ["a",""] becomes "a,", and the
    // trailing-delimiter rule in SplitDelimited restores the empty item.
    bool needsQuotes = std::any_of(item.begin(), item.end(), [&](char c) {
      return c == quote || c == delimiter || (!strict && IsBlank(c));
    });
    if (i > 0) result += delimiter;
    if (needsQuotes)
      result += QuotedItem(item, quote);
    else
      result += item;
  }
  return result;
}

void TStringList::SplitDelimited(std::string_view text, char delimiter, char quote, bool strict) {
  FItems.clear();
  size_t pos = 0;
  auto skipBlanks = [&] {
    if (!strict)
      while (pos < text.size() && IsBlank(text[pos])) ++pos;
  };
  skipBlanks();
  while (pos < text.size()) {
    if (text[pos] == quote) {
      FItems.push_back(ExtractQuoted(text, pos, quote));
    } else {
      size_t start = pos;
      while (pos < text.size() && text[pos] != delimiter && (strict || !IsBlank(text[pos]))) ++pos;
      FItems.emplace_back(text.substr(start, pos - start));
    }
    // Blanks between an item and its delimiter are dropped before the delimiter test, so "a , b"
    // gives a and b.
    skipBlanks();
    if (pos < text.size() && text[pos] == delimiter) {
      // Only a delimiter that is the very last character adds the empty item: "a," gives a and an
      // empty item.
      if (pos + 1 == text.size()) FItems.emplace_back();
      ++pos;
      skipBlanks();
    }
  }
}

std::string TStringList::DelimitedText() const {
  return DelimitedWith(Delimiter, QuoteChar, StrictDelimiter);
}

void TStringList::SetDelimitedText(std::string_view text) {
  SplitDelimited(text, Delimiter, QuoteChar, StrictDelimiter);
}

std::string TStringList::CommaText() const {
  return DelimitedWith(',', '"', false);
}

void TStringList::SetCommaText(std::string_view text) {
  SplitDelimited(text, ',', '"', false);
}

// Splits at the first separator only, so "k=a=b" has name k and value a=b.
std::string TStringList::Names(int index) const {
  const std::string& line = Strings(index);
  size_t separator = line.find(NameValueSeparator);
  return separator == std::string::npos ? std::string() : line.substr(0, separator);
}

std::string TStringList::ValueFromIndex(int index) const {
  const std::string& line = Strings(index);
  size_t separator = line.find(NameValueSeparator);
  return separator == std::string::npos ? std::string() : line.substr(separator + 1);
}

int TStringList::IndexOfName(std::string_view name, char separator) const noexcept {
  for (size_t i = 0; i < FItems.size(); ++i) {
    std::string_view line = FItems[i];
    size_t at = line.find(separator);
    if (at != std::string_view::npos && SameName(line.substr(0, at), name))
      return static_cast<int>(i);
  }
  return -1;
}

std::string TStringList::Values(std::string_view name, char separator) const {
  int index = IndexOfName(name, separator);
  if (index < 0) return std::string();
  const std::string& line = FItems[static_cast<size_t>(index)];
  return line.substr(line.find(separator) + 1);
}

void TStringList::SetValues(std::string_view name, std::string_view value) {
  int index = IndexOfName(name);
  if (value.empty()) {
    if (index >= 0) Delete(index);
    return;
  }
  std::string line;
  line.reserve(name.size() + 1 + value.size());
  line.append(name);
  line += NameValueSeparator;
  line.append(value);
  // An existing line keeps its position; its whole text is rebuilt with the new value.
  if (index < 0)
    Add(std::move(line));
  else
    FItems[static_cast<size_t>(index)] = std::move(line);
}

// ---------------------------------------------------------------------------------------------
// TStream

int64_t TStream::Size() {
  // Three seeks that leave the position where it was; a subclass Seek must support soEnd for this
  // to work.
  int64_t position = Seek(0, soCurrent);
  int64_t size = Seek(0, soEnd);
  Seek(position, soBeginning);
  return size;
}

void TStream::ReadBuffer(void* buffer, int64_t count) {
  if (count > 0 && Read(buffer, count) != count) throw EReadError("Stream read error");
}

void TStream::WriteBuffer(const void* buffer, int64_t count) {
  if (count > 0 && Write(buffer, count) != count) throw EWriteError("Stream write error");
}

int64_t TStream::CopyFrom(TStream& source, int64_t count) {
  // Rewinds the source and copies all of it, so the source's earlier position is ignored.
  if (count <= 0) {
    source.SetPosition(0);
    count = source.Size();
  }
  // A memory source is written straight from its buffer.
  if (auto* memory = dynamic_cast<TMemoryStream*>(&source)) {
    // A negative position, or fewer than count bytes left, throws before anything is written;
    // afterwards the source moves past the copied bytes as a Read would.
    int64_t position = memory->Position();
    if (position < 0 || memory->Size() - position < count) throw EReadError("Stream read error");
    WriteBuffer(memory->Memory() + position, count);
    memory->SetPosition(position + count);
    return count;
  }
  // Other sources go through a buffer of at most 1 MiB, smaller for small copies; 2.5 MiB moves as
  // blocks of 1, 1 and 0.5 MiB, each read and written in full or throwing.
  constexpr int64_t kBlock = int64_t{1} << 20;
  std::vector<uint8_t> buffer(static_cast<size_t>(std::min(count, kBlock)));
  for (int64_t left = count; left > 0;) {
    int64_t n = std::min(left, kBlock);
    source.ReadBuffer(buffer.data(), n);
    WriteBuffer(buffer.data(), n);
    left -= n;
  }
  return count;
}

TBytes TStream::ReadRemaining() {
  // A position past the end makes left negative; it is clamped to an empty result, for which
  // ReadBuffer reads nothing.
  int64_t left = Size() - Position();
  TBytes bytes(static_cast<size_t>(std::max<int64_t>(left, 0)));
  ReadBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  return bytes;
}

// ---------------------------------------------------------------------------------------------
// TMemoryStream

int64_t TMemoryStream::Read(void* buffer, int64_t count) {
  int64_t size = Size();
  // Nothing is read at a negative position, for a non-positive count, or at or past the end;
  // position 8 of 10 bytes with count 5 copies 2 bytes.
  if (FPosition < 0 || count <= 0 || FPosition >= size) return 0;
  int64_t n = std::min(count, size - FPosition);
  std::memcpy(buffer, FData.data() + FPosition, static_cast<size_t>(n));
  FPosition += n;
  return n;
}

int64_t TMemoryStream::Write(const void* buffer, int64_t count) {
  if (FPosition < 0 || count <= 0) return 0;
  auto* bytes = static_cast<const uint8_t*>(buffer);
  auto position = static_cast<size_t>(FPosition);
  auto n = static_cast<size_t>(count);
  // Growing may move the buffer, so bytes taken from this stream itself are copied first.
  if (bytes >= FData.data() && bytes < FData.data() + FData.size()) {
    // The copy lives outside FData, so the recursive call takes the normal path.
    const TBytes own(bytes, bytes + n);
    return Write(own.data(), count);
  }
  if (position == FData.size()) {
    FData.insert(FData.end(), bytes, bytes + n);
  } else {
    // Writing beyond the end grows the buffer first, and resize zero-fills the gap: position 12 in
    // 10 bytes, writing 3, gives size 15 with bytes 10 and 11 zero.
    if (position + n > FData.size()) FData.resize(position + n);
    std::memmove(FData.data() + position, bytes, n);
  }
  FPosition += count;
  return count;
}

int64_t TStream::SeekTarget(int64_t position, int64_t size, int64_t offset,
                            TSeekOrigin origin) noexcept {
  // No clamping: the result may be negative or past the end, which Read then treats as nothing to
  // read and Write as nothing to write or a zero-filled gap.
  switch (origin) {
    case soBeginning:
      return offset;
    case soCurrent:
      return position + offset;
    case soEnd:
      return size + offset;
  }
  return position;
}

int64_t TMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
  FPosition = SeekTarget(FPosition, Size(), offset, origin);
  return FPosition;
}

void TMemoryStream::SetSize(int64_t size) {
  // A negative size empties the buffer, and a position beyond the new end is pulled back to it.
  FData.resize(static_cast<size_t>(std::max<int64_t>(size, 0)));
  if (FPosition > Size()) FPosition = Size();
}

void TMemoryStream::SetBytes(TBytes bytes) noexcept {
  FData = std::move(bytes);
  FPosition = 0;
}

void TMemoryStream::Clear() noexcept {
  FData.clear();
  FPosition = 0;
}

void TMemoryStream::LoadFromStream(TStream& source) {
  // Reads the source whole whatever its position; a short read throws before SetBytes, leaving
  // this stream unchanged.
  source.SetPosition(0);
  int64_t size = source.Size();
  TBytes bytes(static_cast<size_t>(size));
  source.ReadBuffer(bytes.data(), size);
  SetBytes(std::move(bytes));
}

void TMemoryStream::SaveToStream(TStream& target) {
  target.WriteBuffer(FData.data(), Size());
}

void TMemoryStream::LoadFromFile(const std::string& fileName) {
  TFileStream file(fileName, fmOpenRead | fmShareDenyWrite);
  LoadFromStream(file);
}

void TMemoryStream::SaveToFile(const std::string& fileName) {
  TFileStream file(fileName, fmCreate);
  SaveToStream(file);
}

// ---------------------------------------------------------------------------------------------
// TStringStream

TStringStream::TStringStream(std::string_view text) {
  // Starts at position 0, so a following WriteString overwrites from the start rather than
  // appending.
  SetBytes(TBytes(text.begin(), text.end()));
}

std::string TStringStream::DataString() const {
  const TBytes& bytes = Bytes();
  return std::string(bytes.begin(), bytes.end());
}

std::string TStringStream::ReadString(int64_t count) {
  // Clamped to the bytes left, so an oversized count or a position past the end yields a shorter
  // or empty string.
  int64_t n = std::max<int64_t>(0, std::min(count, Size() - Position()));
  std::string text(static_cast<size_t>(n), '\0');
  Read(text.data(), n);
  return text;
}

// ---------------------------------------------------------------------------------------------
// TFileStream

TFileStream::TFileStream(const std::string& fileName, uint16_t mode) : FFileName(fileName) {
  // fmCreate sets the whole high byte, and only a mode holding all of those bits creates;
  // otherwise the low two bits choose the access, and the value 3 opens read-only.
  const bool create = (mode & fmCreate) == fmCreate;
  int flags = O_CLOEXEC;
  if (create)
    flags |= O_RDWR | O_CREAT | O_TRUNC;
  else if ((mode & 3) == fmOpenWrite)
    flags |= O_WRONLY;
  else if ((mode & 3) == fmOpenReadWrite)
    flags |= O_RDWR;
  else
    flags |= O_RDONLY;

  int error = 0;
  do {
    // Retried while a signal interrupts the call; 0666 applies only to a new file, further limited
    // by the process umask.
    FHandle = ::open(fileName.c_str(), flags, 0666);
  } while (FHandle < 0 && errno == EINTR);
  if (FHandle < 0) {
    error = errno;
  } else {
    struct stat info {};
    // A read-only open of a directory can succeed, so it is caught here and reported as EISDIR
    // like an open failure.
    if (::fstat(FHandle, &info) == 0 && S_ISDIR(info.st_mode)) {
      error = EISDIR;
      ::close(FHandle);
      FHandle = -1;
    }
  }
  if (FHandle >= 0) return;
  if (create) throw EFCreateError("Cannot create file \"" + fileName + "\". " + OSErrorText(error));
  throw EFOpenError("Cannot open file \"" + fileName + "\". " + OSErrorText(error));
}

TFileStream::~TFileStream() {
  if (FHandle >= 0) ::close(FHandle);
}

// Loops until count bytes arrive, retrying interrupted calls; end of file or an error stops early
// with the bytes so far, which ReadBuffer turns into EReadError.
int64_t TFileStream::Read(void* buffer, int64_t count) {
  int64_t done = 0;
  auto* bytes = static_cast<uint8_t*>(buffer);
  while (done < count) {
    ssize_t n = ::read(FHandle, bytes + done, static_cast<size_t>(count - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += n;
  }
  return done;
}

int64_t TFileStream::Write(const void* buffer, int64_t count) {
  int64_t done = 0;
  auto* bytes = static_cast<const uint8_t*>(buffer);
  while (done < count) {
    ssize_t n = ::write(FHandle, bytes + done, static_cast<size_t>(count - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += n;
  }
  return done;
}

int64_t TFileStream::Size() {
  struct stat info {};
  if (::fstat(FHandle, &info) != 0) return TStream::Size();
  return static_cast<int64_t>(info.st_size);
}

int64_t TFileStream::Seek(int64_t offset, TSeekOrigin origin) {
  int whence = origin == soBeginning ? SEEK_SET : origin == soCurrent ? SEEK_CUR : SEEK_END;
  return ::lseek(FHandle, offset, whence);
}

void TFileStream::SetSize(int64_t size) {
  // ftruncate leaves the file offset alone, so after a shrink an offset past the new size is
  // pulled back; growing fills with zero bytes.
  int64_t position = Position();
  if (::ftruncate(FHandle, size) != 0)
    throw EStreamError("Cannot set the size of \"" + FFileName + "\". " + OSErrorText(errno));
  if (position > size) SetPosition(size);
}
