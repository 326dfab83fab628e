// Conversions and text utilities on UTF-8 std::string; the console reports their
// EConvertError texts, and event lines carry their number forms.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Integer text: optional blanks, optional sign, decimal digits, or "$"/"0x" and hex digits.
// Anything else, or a value out of range, raises EConvertError "'<text>' is not a valid integer
// value".
int32_t StrToInt(std::string_view text);
int64_t StrToInt64(std::string_view text);
int32_t StrToIntDef(std::string_view text, int32_t fallback) noexcept;
int64_t StrToInt64Def(std::string_view text, int64_t fallback) noexcept;
bool TryStrToInt64(std::string_view text, int64_t& value) noexcept;

std::string IntToStr(int64_t value);
std::string IntToHex(uint64_t value, int digits);

// General format with up to 15 significant digits ("1.5", "1E20", "1E-5"); the decimal
// separator is ".".
std::string FloatToStr(double value);

// "True"/"False": how Variant and Format write a boolean.
std::string BoolToStr(bool value);

// ASCII case mapping: other bytes (UTF-8 sequences) pass unchanged.
std::string UpperCase(std::string_view text);
std::string LowerCase(std::string_view text);
bool SameText(std::string_view a, std::string_view b) noexcept;

// Trim removes bytes at or below the space character from both ends.
std::string Trim(std::string_view text);
std::string TrimLeft(std::string_view text);
std::string TrimRight(std::string_view text);
