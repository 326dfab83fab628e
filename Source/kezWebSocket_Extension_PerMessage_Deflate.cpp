#include "kezWebSocket_Extension_PerMessage_Deflate.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "SysUtils.h"

namespace {

constexpr std::string_view kName = "permessage-deflate";
constexpr std::string_view kClientMaxWindowBits = "client_max_window_bits";
constexpr std::string_view kClientNoContextTakeOver = "client_no_context_takeover";
constexpr std::string_view kServerMaxWindowBits = "server_max_window_bits";
constexpr std::string_view kServMaxWindowBits = "serv_max_window_bits";
constexpr std::string_view kServerNoContextTakeOver = "server_no_context_takeover";

// One ";"-separated part of an offer, trimmed. A part without "=" has only Text.
struct TParameter {
  std::string Text;
  std::string Name;
  std::string Value;
  bool HasValue = false;

  bool Is(std::string_view bare) const { return !HasValue && Text == bare; }
  bool Names(std::string_view name) const { return HasValue && Name == name; }
  bool IsServerWindow() const { return Is(kServerMaxWindowBits) || Is(kServMaxWindowBits); }
  bool NamesServerWindow() const {
    return Names(kServerMaxWindowBits) || Names(kServMaxWindowBits);
  }
};

std::vector<TParameter> SplitParameters(std::string_view extension) {
  std::vector<TParameter> parameters;
  for (;;) {
    const size_t end = extension.find(';');
    TParameter parameter;
    parameter.Text = Trim(extension.substr(0, end));
    const size_t equals = parameter.Text.find('=');
    if (equals != std::string::npos) {
      parameter.HasValue = true;
      parameter.Name = Trim(std::string_view(parameter.Text).substr(0, equals));
      parameter.Value = Trim(std::string_view(parameter.Text).substr(equals + 1));
      // RFC 6455 lets a parameter value be a quoted string.
      if (parameter.Value.size() >= 2 && parameter.Value.front() == '"' &&
          parameter.Value.back() == '"')
        parameter.Value = parameter.Value.substr(1, parameter.Value.size() - 2);
    }
    parameters.push_back(std::move(parameter));
    if (end == std::string_view::npos) break;
    extension.remove_prefix(end + 1);
  }
  return parameters;
}

int32_t WindowValue(const TParameter& parameter) {
  const int32_t value = StrToInt(parameter.Value);
  kezCheckWindowBits(value);
  return value;
}

}  // namespace

struct TkezWSExtension_PerMessage_Deflate::TNegotiated {
  int32_t ServerMaxWindowBits;
  bool ServerNoContextTakeOver;
  int32_t ClientMaxWindowBits;
  bool ClientNoContextTakeOver;
  std::string HeaderExtension;
};

TkezWSExtension_PerMessage_Deflate::TkezWSExtension_PerMessage_Deflate() {
  FHeaderExtension = kName;
}

std::string TkezWSExtension_PerMessage_Deflate::GetName() const {
  if (FMode == appClient) return std::string(kName) + "; " + std::string(kClientMaxWindowBits);
  return std::string(kName);
}

void TkezWSExtension_PerMessage_Deflate::SetServerMaxWindowBits(int32_t value) {
  kezCheckWindowBits(value);
  FServerMaxWindowBits = value;
}

void TkezWSExtension_PerMessage_Deflate::SetClientMaxWindowBits(int32_t value) {
  kezCheckWindowBits(value);
  FClientMaxWindowBits = value;
}

void TkezWSExtension_PerMessage_Deflate::Assign(const TkezWSExtension_Base& source) {
  TkezWSExtension_Base::Assign(source);
  FMode = source.Mode();
  if (auto* other = dynamic_cast<const TkezWSExtension_PerMessage_Deflate*>(&source)) {
    FServerMaxWindowBits = other->FServerMaxWindowBits;
    FServerNoContextTakeOver = other->FServerNoContextTakeOver;
    FClientMaxWindowBits = other->FClientMaxWindowBits;
    FClientNoContextTakeOver = other->FClientNoContextTakeOver;
    FMemLevel = other->FMemLevel;
  }
}

bool TkezWSExtension_PerMessage_Deflate::DecodeExtension(const std::string& aExtension) {
  TNegotiated negotiated = FMode == appClient ? DecodeAnswer(aExtension) : DecodeOffer(aExtension);
  FServerMaxWindowBits = negotiated.ServerMaxWindowBits;
  FServerNoContextTakeOver = negotiated.ServerNoContextTakeOver;
  FClientMaxWindowBits = negotiated.ClientMaxWindowBits;
  FClientNoContextTakeOver = negotiated.ClientNoContextTakeOver;
  FHeaderExtension = std::move(negotiated.HeaderExtension);
  FActive = true;
  return true;
}

TkezWSExtension_PerMessage_Deflate::TNegotiated TkezWSExtension_PerMessage_Deflate::DecodeOffer(
    const std::string& aExtension) const {
  // A client that does not offer client_max_window_bits may compress with the full window.
  TNegotiated result{FServerMaxWindowBits, FServerNoContextTakeOver, 15, FClientNoContextTakeOver,
                     std::string(kName)};
  bool clientNoContextTakeOverAnswered = false;
  auto answer = [&](std::string_view name) { result.HeaderExtension.append(";").append(name); };
  auto answerValue = [&](std::string_view name, int32_t value) {
    answer(name);
    result.HeaderExtension.append("=").append(IntToStr(value));
  };

  for (const TParameter& parameter : SplitParameters(aExtension)) {
    if (parameter.Is(kClientMaxWindowBits)) {
      result.ClientMaxWindowBits = FClientMaxWindowBits;
      answerValue(kClientMaxWindowBits, result.ClientMaxWindowBits);
    } else if (parameter.Names(kClientMaxWindowBits)) {
      result.ClientMaxWindowBits = std::min(WindowValue(parameter), FClientMaxWindowBits);
      answerValue(kClientMaxWindowBits, result.ClientMaxWindowBits);
    } else if (parameter.Is(kClientNoContextTakeOver)) {
      result.ClientNoContextTakeOver = true;
      clientNoContextTakeOverAnswered = true;
      answer(kClientNoContextTakeOver);
    } else if (parameter.IsServerWindow()) {
      result.ServerMaxWindowBits = FServerMaxWindowBits;
      answerValue(parameter.Text, result.ServerMaxWindowBits);
    } else if (parameter.NamesServerWindow()) {
      result.ServerMaxWindowBits = std::min(WindowValue(parameter), FServerMaxWindowBits);
      answerValue(parameter.Name, result.ServerMaxWindowBits);
    } else if (parameter.Is(kServerNoContextTakeOver)) {
      result.ServerNoContextTakeOver = true;
      answer(kServerNoContextTakeOver);
    }
  }
  // Inflating without a dictionary is only sound once the client knows not to rely on one.
  if (result.ClientNoContextTakeOver && !clientNoContextTakeOverAnswered)
    answer(kClientNoContextTakeOver);
  return result;
}

TkezWSExtension_PerMessage_Deflate::TNegotiated TkezWSExtension_PerMessage_Deflate::DecodeAnswer(
    const std::string& aExtension) const {
  // The offer set no limit on the server, so it keeps its context and may use the full window
  // unless its answer says otherwise.
  TNegotiated result{15, false, FClientMaxWindowBits, FClientNoContextTakeOver, GetName()};
  for (const TParameter& parameter : SplitParameters(aExtension)) {
    if (parameter.Names(kClientMaxWindowBits)) {
      result.ClientMaxWindowBits = std::min(WindowValue(parameter), FClientMaxWindowBits);
    } else if (parameter.Is(kClientNoContextTakeOver)) {
      result.ClientNoContextTakeOver = true;
    } else if (parameter.NamesServerWindow()) {
      result.ServerMaxWindowBits = WindowValue(parameter);
    } else if (parameter.Is(kServerNoContextTakeOver)) {
      result.ServerNoContextTakeOver = true;
    }
  }
  return result;
}

TkezWSDeflateParams TkezWSExtension_PerMessage_Deflate::DeflateParams() const {
  if (FMode == appClient) return {FClientMaxWindowBits, 1, FMemLevel, !FClientNoContextTakeOver};
  return {FServerMaxWindowBits, 1, FMemLevel, !FServerNoContextTakeOver};
}

TkezWSDeflateParams TkezWSExtension_PerMessage_Deflate::InflateParams() const {
  if (FMode == appClient) return {FServerMaxWindowBits, 1, FMemLevel, !FServerNoContextTakeOver};
  return {FClientMaxWindowBits, 1, FMemLevel, !FClientNoContextTakeOver};
}
