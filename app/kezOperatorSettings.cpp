#include "kezOperatorSettings.h"

#include <cstdlib>

#include "IdSSLContext.h"

namespace {

std::string Environment(const char* aName) {
  const char* value = std::getenv(aName);
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace

TkezOperatorSettings TkezOperatorSettings::FromEnvironment() {
  TkezOperatorSettings settings;
  settings.TLSCiphers = Environment("KEZ_TLS_CIPHERS");
  if (!settings.TLSCiphers.empty()) {
    if (const std::string error = IdSSLCipherListError(settings.TLSCiphers); !error.empty())
      throw EkezSettingError("KEZ_TLS_CIPHERS: " + error);
  }
  return settings;
}

const TkezOperatorSettings& kezOperatorSettings() {
  static const TkezOperatorSettings settings = TkezOperatorSettings::FromEnvironment();
  return settings;
}
