// Identity, time, text, encoding and packing helpers shared by the server, its connections and
// its protocols. Every function is stateless and may be called from any thread. Text is UTF-8;
// "8-bit text" here means a string holding the bytes as they are.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "Classes.h"

// A string list split at "," and only there (spaces stay inside items).
class TkezDelimitedStringList : public TStringList {
 public:
  TkezDelimitedStringList() {
    Delimiter = ',';
    StrictDelimiter = true;
  }
};

class TkezStringStream : public TStringStream {
 public:
  using TStringStream::TStringStream;
};

// Identity and time

// 32 upper-case hexadecimal digits of a random version-4 UUID (RAND_bytes); raises EOSError
// when the random generator fails.
std::string kezNewGuidText();
// Milliseconds of CLOCK_MONOTONIC.
uint64_t kezTickCount();
// end - start, negative when end is below start.
int64_t kezTickDiff(uint32_t start, uint32_t end);

// Text

// Case-sensitive; an empty `from` leaves the text as it is.
std::string kezReplaceAll(std::string_view text, std::string_view from, std::string_view to);
// ASCII letter case ignored. An empty sub is never contained, but every text starts with it.
bool kezContainsText(std::string_view text, std::string_view sub);
bool kezStartsText(std::string_view text, std::string_view sub);
// MatchesMask (Masks.h).
bool kezMatchesMask(std::string_view text, std::string_view mask);
// -1 for an empty text, else StrToInt64 (EConvertError for a non-number).
int64_t kezTextToInt64Def(std::string_view text);
// "scheme:host:port", three parts exactly: secure = scheme is "wss" (any case), host without
// any "/", port as an integer (EConvertError for a non-number). Other texts answer false and
// leave the outputs alone.
bool kezSplitEndpoint(std::string_view text, std::string& host, int& port, bool& secure);

// Encodings

TBytes kezTextToUTF8Bytes(std::string_view text);
// Ill-formed UTF-8 sequences become U+FFFD, one for each maximal ill-formed part.
std::string kezUTF8BytesToText(std::span<const uint8_t> bytes);
// One byte per byte of the text (the callers pass ASCII).
TBytes kezTextToRawBytes(std::string_view text);
void kezAppendBytes(std::span<const uint8_t> source, TBytes& dest);

// Base64DecodeLenient (Codecs.h) into 8-bit text.
std::string kezBase64DecodeText(std::string_view text);

// One byte per pair of hexadecimal digits; a trailing odd digit is ignored; a pair that is not
// hexadecimal raises EConvertError "'$<pair>' is not a valid integer value".
TBytes kezHexToBytes(std::string_view hex);
std::string kezHexToText(std::string_view hex);  // the same bytes as 8-bit text
std::string kezHexToBase64(std::string_view hex);
// Upper-case hexadecimal MD5 of the bytes that hex stands for.
std::string kezMD5HexOfHex(std::string_view hex);
// Upper-case hexadecimal SHA-1 of the text's bytes.
std::string kezSHA1Hex(std::string_view text);

// Packing of a text and binary data into one stream: ten decimal digits giving the text's byte
// count, the text's bytes, then the former contents. The position ends at 0.
void kezPackTextAndStream(std::string_view text, TStream& stream);
// text := "" and, when the first ten bytes read as a number n above 0, text := the n bytes after
// them and the stream keeps only the rest (position 0). Otherwise the contents stay as they are
// with the position after the prefix. A stream holding fewer than n bytes after the prefix
// raises EReadError and is left unchanged.
void kezUnpackTextAndStream(TStream& stream, std::string& text);

// Other helpers

// Hands a call to the main thread without waiting; it runs when the main thread services its
// queue (while it waits for another thread).
void kezQueueToMainThread(std::function<void()> method);
// Runs a call on the main thread and waits for it; runs at once on the main thread itself.
void kezSynchronize(std::function<void()> method);

// The directory of the running executable, with a trailing "/".
std::string kezApplicationPath();
// Kept for callers that name an OpenSSL directory: OpenSSL is linked into the program, so the
// path has no effect.
void kezSetOpenSSLLibPath(std::string_view path);

// Clears the reference, then destroys the object, swallowing whatever its destructor throws.
template <class T>
void kezFreeAndNilQuiet(T*& object) noexcept {
  T* doomed = object;
  object = nullptr;
  try {
    delete doomed;
  } catch (...) {
  }
}

template <class T>
void kezFreeAndNilQuiet(std::unique_ptr<T>& object) noexcept {
  T* doomed = object.release();
  kezFreeAndNilQuiet(doomed);
}
