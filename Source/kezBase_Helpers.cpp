#include "kezBase_Helpers.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <time.h>

#include <array>

#include "Codecs.h"
#include "CommandLine.h"
#include "Exceptions.h"
#include "Format.h"
#include "MainThread.h"
#include "Masks.h"
#include "SysUtils.h"

namespace {

[[noreturn]] void RaiseOpenSSL(const char* what) {
  char reason[256];
  ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
  throw EOSError(std::string(what) + ": " + reason);
}

std::string Digest(const EVP_MD* type, const void* data, size_t length) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digestLength = 0;
  if (EVP_Digest(data, length, digest.data(), &digestLength, type, nullptr) != 1)
    RaiseOpenSSL("Message digest failed");
  return HexEncode(std::span<const uint8_t>(digest.data(), digestLength));
}

char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Identity and time

std::string kezNewGuidText() {
  std::array<uint8_t, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
    RaiseOpenSSL("Random number generator failed");
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return HexEncode(bytes);
}

uint64_t kezTickCount() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

int64_t kezTickDiff(uint32_t start, uint32_t end) {
  return static_cast<int64_t>(end) - static_cast<int64_t>(start);
}

// ---------------------------------------------------------------------------------------------
// Text

std::string kezReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(text);
  std::string result;
  result.reserve(text.size());
  size_t pos = 0;
  for (size_t hit; (hit = text.find(from, pos)) != std::string_view::npos;
       pos = hit + from.size()) {
    result.append(text.substr(pos, hit - pos));
    result.append(to);
  }
  result.append(text.substr(pos));
  return result;
}

bool kezContainsText(std::string_view text, std::string_view sub) {
  if (sub.empty() || sub.size() > text.size()) return false;
  for (size_t i = 0; i + sub.size() <= text.size(); ++i) {
    if (AsciiLower(text[i]) == AsciiLower(sub[0]) && SameText(text.substr(i, sub.size()), sub))
      return true;
  }
  return false;
}

bool kezStartsText(std::string_view text, std::string_view sub) {
  return sub.size() <= text.size() && SameText(text.substr(0, sub.size()), sub);
}

bool kezMatchesMask(std::string_view text, std::string_view mask) {
  return MatchesMask(text, mask);
}

int64_t kezTextToInt64Def(std::string_view text) {
  return text.empty() ? -1 : StrToInt64(text);
}

bool kezSplitEndpoint(std::string_view text, std::string& host, int& port, bool& secure) {
  const size_t first = text.find(':');
  if (first == std::string_view::npos) return false;
  const size_t second = text.find(':', first + 1);
  if (second == std::string_view::npos || text.find(':', second + 1) != std::string_view::npos)
    return false;
  const int parsedPort = StrToInt(text.substr(second + 1));
  secure = SameText(text.substr(0, first), "WSS");
  host = kezReplaceAll(text.substr(first + 1, second - first - 1), "/", "");
  port = parsedPort;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Encodings

TBytes kezTextToUTF8Bytes(std::string_view text) {
  return TBytes(text.begin(), text.end());
}

std::string kezUTF8BytesToText(std::span<const uint8_t> bytes) {
  std::string text;
  text.reserve(bytes.size());
  size_t runStart = 0, i = 0;
  while (i < bytes.size()) {
    const TUTF8Sequence sequence = UTF8DecodeAt(bytes.subspan(i));
    if (sequence.Length > 0) {
      i += sequence.Length;
      continue;
    }
    text.append(reinterpret_cast<const char*>(bytes.data()) + runStart, i - runStart);
    text.append("\xEF\xBF\xBD");
    i += sequence.Bad;
    runStart = i;
  }
  text.append(reinterpret_cast<const char*>(bytes.data()) + runStart, bytes.size() - runStart);
  return text;
}

TBytes kezTextToRawBytes(std::string_view text) {
  return TBytes(text.begin(), text.end());
}

void kezAppendBytes(std::span<const uint8_t> source, TBytes& dest) {
  dest.insert(dest.end(), source.begin(), source.end());
}

std::string kezBase64DecodeText(std::string_view text) {
  return Base64DecodeLenient(text);
}

TBytes kezHexToBytes(std::string_view hex) {
  TBytes bytes(hex.size() / 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    const int high = HexDigitValue(hex[2 * i]), low = HexDigitValue(hex[2 * i + 1]);
    if (high < 0 || low < 0)
      throw EConvertError("'$" + std::string(hex.substr(2 * i, 2)) +
                          "' is not a valid integer value");
    bytes[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return bytes;
}

std::string kezHexToText(std::string_view hex) {
  const TBytes bytes = kezHexToBytes(hex);
  return std::string(bytes.begin(), bytes.end());
}

std::string kezHexToBase64(std::string_view hex) {
  return Base64Encode(kezHexToBytes(hex));
}

std::string kezMD5HexOfHex(std::string_view hex) {
  const TBytes bytes = kezHexToBytes(hex);
  return Digest(EVP_md5(), bytes.data(), bytes.size());
}

std::string kezSHA1Hex(std::string_view text) {
  return Digest(EVP_sha1(), text.data(), text.size());
}

// ---------------------------------------------------------------------------------------------
// Packing

void kezPackTextAndStream(std::string_view text, TStream& stream) {
  const std::string prefix = Format("%.10d", {static_cast<int64_t>(text.size())});
  stream.SetPosition(0);
  TBytes former = stream.ReadRemaining();
  TBytes packed;
  packed.reserve(prefix.size() + text.size() + former.size());
  packed.insert(packed.end(), prefix.begin(), prefix.end());
  packed.insert(packed.end(), text.begin(), text.end());
  packed.insert(packed.end(), former.begin(), former.end());
  if (auto* memory = dynamic_cast<TMemoryStream*>(&stream)) {
    memory->SetBytes(std::move(packed));
    return;
  }
  stream.SetPosition(0);
  stream.WriteBuffer(packed.data(), static_cast<int64_t>(packed.size()));
  stream.SetPosition(0);
}

void kezUnpackTextAndStream(TStream& stream, std::string& text) {
  text.clear();
  stream.SetPosition(0);
  char prefix[10];
  const int64_t prefixLength = stream.Read(prefix, sizeof prefix);
  const int32_t length =
      StrToIntDef(std::string_view(prefix, static_cast<size_t>(prefixLength)), 0);
  if (length <= 0) return;
  if (stream.Size() - stream.Position() < length) throw EReadError("Stream read error");
  std::string unpacked(static_cast<size_t>(length), '\0');
  stream.ReadBuffer(unpacked.data(), length);
  TBytes rest = stream.ReadRemaining();
  if (auto* memory = dynamic_cast<TMemoryStream*>(&stream)) {
    memory->SetBytes(std::move(rest));
  } else {
    stream.SetPosition(0);
    stream.WriteBuffer(rest.data(), static_cast<int64_t>(rest.size()));
    stream.SetSize(static_cast<int64_t>(rest.size()));
    stream.SetPosition(0);
  }
  text = std::move(unpacked);
}

// ---------------------------------------------------------------------------------------------
// Other helpers

void kezQueueToMainThread(std::function<void()> method) {
  QueueToMainThread(std::move(method));
}

void kezSynchronize(std::function<void()> method) {
  SynchronizeWithMainThread(std::move(method));
}

std::string kezApplicationPath() {
  return ApplicationPath();
}

void kezSetOpenSSLLibPath(std::string_view) {}
