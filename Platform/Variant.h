// A tagged value (unassigned, text, 32/64-bit integer, double or boolean): what a JSON
// scalar and a command parameter hold.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

class Variant {
 public:
  Variant() = default;
  Variant(std::string value) : FValue(std::move(value)) {}
  Variant(const char* value) : FValue(std::string(value)) {}
  Variant(int32_t value) : FValue(value) {}
  Variant(int64_t value) : FValue(value) {}
  Variant(double value) : FValue(value) {}
  Variant(bool value) : FValue(value) {}

  bool IsEmpty() const noexcept { return std::holds_alternative<std::monostate>(FValue); }
  bool IsText() const noexcept { return std::holds_alternative<std::string>(FValue); }
  bool IsOrdinal() const noexcept;
  bool IsFloat() const noexcept { return std::holds_alternative<double>(FValue); }
  bool IsBoolean() const noexcept { return std::holds_alternative<bool>(FValue); }

  // Unassigned reads as "" and 0; numbers become text as FloatToStr and IntToStr write them; a
  // text that is not a number raises EConvertError.
  std::string AsString() const;
  int64_t AsInt64() const;
  int32_t AsInteger() const;
  bool AsBoolean() const;

  // Text is kept by reference when the variant holds text, to avoid a copy on hot reads.
  const std::string* TextPtr() const noexcept { return std::get_if<std::string>(&FValue); }

  friend bool operator==(const Variant& a, const Variant& b) = default;

 private:
  std::variant<std::monostate, std::string, int32_t, int64_t, double, bool> FValue;
};
