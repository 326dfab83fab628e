#include "Format.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "Codecs.h"
#include "Exceptions.h"
#include "SysUtils.h"

TVarRec& TVarRec::operator=(const TVarRec& other) noexcept {
  if (this == &other) return *this;
  FKind = other.FKind;
  FWide = other.FWide;
  FChar = other.FChar;
  static_assert(sizeof(FUnsigned) >= sizeof(FPointer) && sizeof(FUnsigned) == sizeof(FFloat));
  std::memcpy(&FUnsigned, &other.FUnsigned, sizeof FUnsigned);
  // A character argument keeps its text inside the record itself.
  FText = other.FText.data() == &other.FChar ? std::string_view(&FChar, 1) : other.FText;
  return *this;
}

namespace {

// ---------------------------------------------------------------------------------------------
// Decimal digits of a double: value = 0.d1 d2 ... dn * 10^Exponent, n = 0 for zero.

constexpr int kMaxDigits = 17;  // enough to tell every double apart

struct TFloatDigits {
  bool Negative = false;
  std::array<char, kMaxDigits + 1> Digits{};
  int Count = 0;
  int Exponent = 0;
};

// Rounds half away from zero at min(significant, Exponent + decimals) digits of the decimal
// expansion, not of the binary value; trailing zeros are dropped.
TFloatDigits FloatToDigits(double value, int significant, int decimals) {
  TFloatDigits result;
  result.Negative = std::signbit(value);
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%.*e", kMaxDigits - 1, std::fabs(value));
  int count = 0;
  for (const char* p = buffer; *p && *p != 'e'; ++p)
    if (*p >= '0' && *p <= '9') result.Digits[static_cast<size_t>(count++)] = *p;
  result.Exponent = std::atoi(std::strchr(buffer, 'e') + 1) + 1;
  if (result.Digits[0] == '0') return TFloatDigits{};

  int64_t cut = std::min<int64_t>(significant, int64_t{result.Exponent} + decimals);
  cut = std::min<int64_t>(cut, count);
  if (cut < 0) return TFloatDigits{};
  bool roundUp = cut < count && result.Digits[static_cast<size_t>(cut)] >= '5';
  count = static_cast<int>(cut);
  if (roundUp) {
    int i = count - 1;
    while (i >= 0 && result.Digits[static_cast<size_t>(i)] == '9') --i;
    if (i < 0) {
      result.Digits[0] = '1';
      count = 1;
      ++result.Exponent;
    } else {
      ++result.Digits[static_cast<size_t>(i)];
      count = i + 1;
    }
  }
  while (count > 0 && result.Digits[static_cast<size_t>(count - 1)] == '0') --count;
  if (count == 0) return TFloatDigits{};
  result.Count = count;
  return result;
}

char DigitAt(const TFloatDigits& d, int index) {
  return index >= 0 && index < d.Count ? d.Digits[static_cast<size_t>(index)] : '0';
}

std::string ExponentText(int exponent, int minDigits, bool plusSign) {
  std::string text = exponent < 0 ? "-" : (plusSign ? "+" : "");
  std::string digits = std::to_string(exponent < 0 ? -int64_t{exponent} : exponent);
  if (static_cast<int>(digits.size()) < minDigits) text.append(minDigits - digits.size(), '0');
  return "E" + text + digits;
}

std::string SignOf(const TFloatDigits& d) {
  return d.Negative && d.Count > 0 ? "-" : "";
}

std::string FormatGeneral(double value, int precision, int expDigits) {
  TFloatDigits d = FloatToDigits(value, precision, INT_MAX / 2);
  if (d.Count == 0) return "0";
  std::string text = SignOf(d);
  if (d.Exponent > precision || d.Exponent < -3) {
    text += d.Digits[0];
    if (d.Count > 1) {
      text += '.';
      text.append(d.Digits.data() + 1, static_cast<size_t>(d.Count - 1));
    }
    return text + ExponentText(d.Exponent - 1, expDigits, false);
  }
  if (d.Exponent <= 0) {
    text += "0.";
    text.append(static_cast<size_t>(-d.Exponent), '0');
    text.append(d.Digits.data(), static_cast<size_t>(d.Count));
    return text;
  }
  for (int i = 0; i < d.Exponent; ++i) text += DigitAt(d, i);
  if (d.Count > d.Exponent) {
    text += '.';
    text.append(d.Digits.data() + d.Exponent, static_cast<size_t>(d.Count - d.Exponent));
  }
  return text;
}

std::string FormatExponent(double value, int precision, int expDigits) {
  TFloatDigits d = FloatToDigits(value, precision, INT_MAX / 2);
  std::string text = SignOf(d);
  text += DigitAt(d, 0);
  if (precision > 1) {
    text += '.';
    for (int i = 1; i < precision; ++i) text += DigitAt(d, i);
  }
  return text + ExponentText(d.Count == 0 ? 0 : d.Exponent - 1, expDigits, true);
}

std::string FormatFixed(double value, int precision, int decimals, bool thousands) {
  TFloatDigits d = FloatToDigits(value, precision, decimals);
  if (d.Exponent > precision) return FormatGeneral(value, 15, 0);
  std::string integer;
  if (d.Exponent <= 0) {
    integer = "0";
  } else {
    for (int i = 0; i < d.Exponent; ++i) {
      if (thousands && i > 0 && (d.Exponent - i) % 3 == 0) integer += ',';
      integer += DigitAt(d, i);
    }
  }
  std::string text = SignOf(d) + integer;
  if (decimals > 0) {
    text += '.';
    for (int i = 0; i < decimals; ++i) text += DigitAt(d, d.Exponent + i);
  }
  return text;
}

// ---------------------------------------------------------------------------------------------
// Format

class TFormatter {
 public:
  TFormatter(std::string_view format, std::span<const TVarRec> args)
      : FFormat(format), FArgs(args) {}

  std::string Run();

 private:
  [[noreturn]] void Invalid() const {
    throw EConvertError("Format '" + std::string(FFormat) +
                        "' invalid or incompatible with argument");
  }
  [[noreturn]] void Missing() const {
    throw EConvertError("No argument for format '" + std::string(FFormat) + "'");
  }
  const TVarRec& NextArg() {
    if (FArgIndex >= FArgs.size()) Missing();
    return FArgs[FArgIndex++];
  }
  std::optional<int> ParseNumber();
  void FormatOne();
  std::string IntegerText(const TVarRec& arg, char type, int precision);
  std::string FloatText(const TVarRec& arg, char type, int precision);
  std::string StringText(const TVarRec& arg, int precision);

  std::string_view FFormat;
  std::span<const TVarRec> FArgs;
  size_t FArgIndex = 0;
  size_t FPos = 0;
  std::string FResult;
};

std::optional<int> TFormatter::ParseNumber() {
  if (FPos < FFormat.size() && FFormat[FPos] == '*') {
    ++FPos;
    const TVarRec& arg = NextArg();
    if (arg.Kind() == TVarRec::TKind::Unsigned)
      return static_cast<int>(std::min<uint64_t>(arg.AsUnsigned(), INT_MAX));
    if (arg.Kind() != TVarRec::TKind::Integer) Invalid();
    return static_cast<int>(std::clamp<int64_t>(arg.AsInteger(), INT_MIN, INT_MAX));
  }
  if (FPos >= FFormat.size() || FFormat[FPos] < '0' || FFormat[FPos] > '9') return std::nullopt;
  int64_t value = 0;
  while (FPos < FFormat.size() && FFormat[FPos] >= '0' && FFormat[FPos] <= '9') {
    value = value * 10 + (FFormat[FPos++] - '0');
    if (value > 999999) Invalid();
  }
  return static_cast<int>(value);
}

size_t CharacterCount(std::string_view text) {
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return !IsUTF8Continuation(static_cast<uint8_t>(c));
  }));
}

// Byte length of the first `count` UTF-8 characters of text.
size_t CharacterPrefix(std::string_view text, size_t count) {
  size_t seen = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (!IsUTF8Continuation(static_cast<uint8_t>(text[i])) && seen++ == count) return i;
  }
  return text.size();
}

void TFormatter::FormatOne() {
  std::optional<int> number = ParseNumber();
  if (number && FPos < FFormat.size() && FFormat[FPos] == ':') {
    if (*number < 0) Invalid();
    FArgIndex = static_cast<size_t>(*number);
    ++FPos;
    number.reset();
  }
  bool left = false;
  if (!number && FPos < FFormat.size() && FFormat[FPos] == '-') {
    left = true;
    ++FPos;
    number = ParseNumber();
  }
  int width = number.value_or(0);
  int precision = -1;
  if (FPos < FFormat.size() && FFormat[FPos] == '.') {
    ++FPos;
    precision = ParseNumber().value_or(0);
  }
  if (FPos >= FFormat.size()) Invalid();
  char type = static_cast<char>(FFormat[FPos++] & ~0x20);  // ASCII upper case
  const TVarRec& arg = NextArg();

  std::string text;
  switch (type) {
    case 'D':
    case 'U':
    case 'X':
    case 'P':
      text = IntegerText(arg, type, precision);
      break;
    case 'E':
    case 'F':
    case 'G':
    case 'N':
    case 'M':
      text = FloatText(arg, type, precision);
      break;
    case 'S':
      text = StringText(arg, precision);
      break;
    default:
      Invalid();
  }
  size_t length = CharacterCount(text);
  size_t pad = width > 0 && static_cast<size_t>(width) > length ? width - length : 0;
  if (!left) FResult.append(pad, ' ');
  FResult += text;
  if (left) FResult.append(pad, ' ');
}

std::string TFormatter::IntegerText(const TVarRec& arg, char type, int precision) {
  using K = TVarRec::TKind;
  bool negative = false;
  uint64_t magnitude = 0;
  if (type == 'P') {
    if (arg.Kind() != K::Pointer) Invalid();
    return IntToHex(reinterpret_cast<uintptr_t>(arg.AsPointer()), sizeof(void*) * 2);
  }
  int64_t signedValue = 0;
  bool wide = true;
  switch (arg.Kind()) {
    case K::Integer:
      signedValue = arg.AsInteger();
      wide = arg.Wide();
      break;
    case K::Unsigned:
      magnitude = arg.AsUnsigned();
      break;
    case K::Variant:
      if (!arg.AsVariant().IsOrdinal()) Invalid();
      signedValue = arg.AsVariant().AsInt64();
      break;
    case K::Pointer:
      if (type != 'X') Invalid();
      magnitude = reinterpret_cast<uintptr_t>(arg.AsPointer());
      break;
    default:
      Invalid();
  }
  if (arg.Kind() == K::Integer || arg.Kind() == K::Variant) {
    if (type == 'D') {
      negative = signedValue < 0;
      magnitude =
          negative ? 0 - static_cast<uint64_t>(signedValue) : static_cast<uint64_t>(signedValue);
    } else {
      // Negative values read as their two's complement in the argument's own width.
      magnitude = wide ? static_cast<uint64_t>(signedValue)
                       : static_cast<uint32_t>(static_cast<int32_t>(signedValue));
    }
  }
  std::string digits = type == 'X' ? IntToHex(magnitude, 1) : std::to_string(magnitude);
  if (precision > 0 && static_cast<size_t>(precision) > digits.size())
    digits.insert(0, precision - digits.size(), '0');
  return negative ? "-" + digits : digits;
}

std::string TFormatter::FloatText(const TVarRec& arg, char type, int precision) {
  double value = 0;
  if (arg.Kind() == TVarRec::TKind::Float) {
    value = arg.AsFloat();
  } else if (arg.Kind() == TVarRec::TKind::Variant &&
             (arg.AsVariant().IsFloat() || arg.AsVariant().IsOrdinal())) {
    const Variant& v = arg.AsVariant();
    value = v.IsFloat() ? std::stod(v.AsString()) : static_cast<double>(v.AsInt64());
  } else {
    Invalid();
  }
  switch (type) {
    case 'E':
      return FloatToStrF(value, TFloatFormat::ffExponent, precision < 0 ? 15 : precision, 3);
    case 'G':
      return FloatToStrF(value, TFloatFormat::ffGeneral, precision < 0 ? 15 : precision, 3);
    case 'F':
      return FloatToStrF(value, TFloatFormat::ffFixed, 18, precision < 0 ? 2 : precision);
    default:
      return FloatToStrF(value, TFloatFormat::ffNumber, 18, precision < 0 ? 2 : precision);
  }
}

std::string TFormatter::StringText(const TVarRec& arg, int precision) {
  std::string text;
  switch (arg.Kind()) {
    case TVarRec::TKind::Text:
      text = arg.AsText();
      break;
    case TVarRec::TKind::Boolean:
      text = BoolToStr(arg.AsInteger() != 0);
      break;
    case TVarRec::TKind::Variant:
      text = arg.AsVariant().AsString();
      break;
    default:
      Invalid();
  }
  if (precision >= 0) text.resize(CharacterPrefix(text, static_cast<size_t>(precision)));
  return text;
}

std::string TFormatter::Run() {
  FResult.reserve(FFormat.size() + 16 * FArgs.size());
  while (FPos < FFormat.size()) {
    size_t percent = FFormat.find('%', FPos);
    if (percent == std::string_view::npos) {
      FResult.append(FFormat.substr(FPos));
      break;
    }
    FResult.append(FFormat.substr(FPos, percent - FPos));
    FPos = percent + 1;
    if (FPos < FFormat.size() && FFormat[FPos] == '%') {
      FResult += '%';
      ++FPos;
      continue;
    }
    FormatOne();
  }
  return std::move(FResult);
}

}  // namespace

std::string Format(std::string_view format, std::span<const TVarRec> args) {
  return TFormatter(format, args).Run();
}

std::string FloatToStrF(double value, TFloatFormat format, int precision, int digits) {
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value < 0 ? "-INF" : "INF";
  precision = std::clamp(precision, 1, kMaxDigits + 1);
  int significant = std::min(precision, kMaxDigits);
  switch (format) {
    case TFloatFormat::ffGeneral:
      return FormatGeneral(value, significant, std::clamp(digits, 0, 4));
    case TFloatFormat::ffExponent:
      return FormatExponent(value, precision, std::clamp(digits, 0, 4));
    case TFloatFormat::ffFixed:
      return FormatFixed(value, precision, std::clamp(digits, 0, 18), false);
    case TFloatFormat::ffNumber:
      return FormatFixed(value, precision, std::clamp(digits, 0, 18), true);
  }
  return std::string();
}
