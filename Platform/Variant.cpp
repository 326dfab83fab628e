#include "Variant.h"

#include <cmath>

#include "Exceptions.h"
#include "SysUtils.h"

namespace {
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;  // clang before 17 does not deduce aggregates
}  // namespace

bool Variant::IsOrdinal() const noexcept {
  return std::holds_alternative<int32_t>(FValue) || std::holds_alternative<int64_t>(FValue);
}

std::string Variant::AsString() const {
  return std::visit(
      Overloaded{[](std::monostate) { return std::string(); },
                 [](const std::string& s) { return s; }, [](int32_t v) { return IntToStr(v); },
                 [](int64_t v) { return IntToStr(v); }, [](double v) { return FloatToStr(v); },
                 [](bool v) { return BoolToStr(v); }},
      FValue);
}

int64_t Variant::AsInt64() const {
  return std::visit(
      Overloaded{[](std::monostate) -> int64_t { return 0; },
                 [](const std::string& s) -> int64_t { return StrToInt64(s); },
                 [](int32_t v) -> int64_t { return v; }, [](int64_t v) -> int64_t { return v; },
                 [](double v) -> int64_t {
                   if (!std::isfinite(v) || std::fabs(v) >= 9.2e18)
                     throw EVariantError("Invalid variant type conversion");
                   return std::llround(v);
                 },
                 [](bool v) -> int64_t { return v ? -1 : 0; }},
      FValue);
}

int32_t Variant::AsInteger() const {
  if (auto* s = std::get_if<std::string>(&FValue)) return StrToInt(*s);
  int64_t v = AsInt64();
  if (v < INT32_MIN || v > INT32_MAX) throw EVariantError("Invalid variant type conversion");
  return static_cast<int32_t>(v);
}

bool Variant::AsBoolean() const {
  return std::visit(Overloaded{[](std::monostate) { return false; },
                               [](const std::string& s) {
                                 if (SameText(s, "true")) return true;
                                 if (SameText(s, "false")) return false;
                                 return StrToInt64(s) != 0;
                               },
                               [](int32_t v) { return v != 0; }, [](int64_t v) { return v != 0; },
                               [](double v) { return v != 0.0; }, [](bool v) { return v; }},
                    FValue);
}
