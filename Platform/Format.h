// Format: "%[index:][-][width][.precision]type" over a list of typed arguments; event lines and
// fixed messages are built with it.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "Variant.h"

// One argument of Format. Text is held by reference: build the argument list in the call.
class TVarRec {
 public:
  enum class TKind { Integer, Unsigned, Float, Text, Boolean, Pointer, Variant };

  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) TVarRec(T value)
  noexcept {
    if constexpr (std::is_signed_v<T>) {
      FKind = TKind::Integer;
      FInteger = value;
    } else {
      FKind = TKind::Unsigned;
      FUnsigned = value;
    }
    FWide = sizeof(T) > 4;
  }
  template <std::floating_point T>
  TVarRec(T value) noexcept : FKind(TKind::Float), FFloat(static_cast<double>(value)) {}
  TVarRec(bool value) noexcept : FKind(TKind::Boolean), FInteger(value) {}
  TVarRec(char value) noexcept : FKind(TKind::Text), FChar(value), FText(&FChar, 1) {}
  TVarRec(const char* value) noexcept : FKind(TKind::Text), FText(value ? value : "") {}
  TVarRec(std::string_view value) noexcept : FKind(TKind::Text), FText(value) {}
  TVarRec(const std::string& value) noexcept : FKind(TKind::Text), FText(value) {}
  TVarRec(const void* value) noexcept : FKind(TKind::Pointer), FPointer(value) {}
  TVarRec(std::nullptr_t) noexcept : FKind(TKind::Pointer), FPointer(nullptr) {}
  TVarRec(const Variant& value) noexcept : FKind(TKind::Variant), FVariant(&value) {}

  TVarRec(const TVarRec& other) noexcept { *this = other; }
  TVarRec& operator=(const TVarRec& other) noexcept;

  TKind Kind() const noexcept { return FKind; }
  // Whether an integer argument had 64 bits (decides the width of %u and %x for negatives).
  bool Wide() const noexcept { return FWide; }
  int64_t AsInteger() const noexcept { return FInteger; }
  uint64_t AsUnsigned() const noexcept { return FUnsigned; }
  double AsFloat() const noexcept { return FFloat; }
  std::string_view AsText() const noexcept { return FText; }
  const void* AsPointer() const noexcept { return FPointer; }
  const Variant& AsVariant() const noexcept { return *FVariant; }

 private:
  TKind FKind = TKind::Integer;
  bool FWide = false;
  char FChar = 0;
  union {
    int64_t FInteger = 0;
    uint64_t FUnsigned;
    double FFloat;
    const void* FPointer;
    const Variant* FVariant;
  };
  std::string_view FText;
};

// Types: d (integer, precision = minimum digits), u (unsigned), x (upper-case hexadecimal),
// e (scientific, precision = significant digits, default 15), f (fixed, precision = decimals,
// default 2), g (general, default 15 digits), n (f with thousands separators), m (as n), p
// (pointer), s (text, precision = maximum characters; booleans read "True"/"False"), "%%".
// Width pads with blanks on the left, or on the right after "-"; "*" takes width, precision or
// index from the next argument. Numbers are written with "." and ",", whatever the locale.
// An argument that does not suit its type raises EConvertError "Format '<format>' invalid or
// incompatible with argument"; a missing one "No argument for format '<format>'".
std::string Format(std::string_view format, std::span<const TVarRec> args);
inline std::string Format(std::string_view format, std::initializer_list<TVarRec> args = {}) {
  return Format(format, std::span<const TVarRec>(args.begin(), args.size()));
}

// Float text in Format's %g, %e, %f and %n forms, rounding half away from zero.
enum class TFloatFormat { ffGeneral, ffExponent, ffFixed, ffNumber };
std::string FloatToStrF(double value, TFloatFormat format, int precision, int digits);
