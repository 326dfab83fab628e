#include "CommandLine.h"

#include <unistd.h>

#include <mutex>
#include <vector>

#include "SysUtils.h"

namespace {

std::mutex gArgumentsLock;
std::vector<std::string> gArguments;

std::vector<std::string> Arguments() {
  std::lock_guard lock(gArgumentsLock);
  return gArguments;
}

bool IsSwitchChar(char c) {
  return c == '-' || c == '/';
}

bool SameName(std::string_view a, std::string_view b, bool ignoreCase) {
  return ignoreCase ? SameText(a, b) : a == b;
}

}  // namespace

void SetCommandLine(int argc, const char* const* argv) {
  std::vector<std::string> arguments;
  arguments.reserve(argc > 0 ? static_cast<size_t>(argc) : 0);
  for (int i = 0; i < argc; ++i) arguments.emplace_back(argv[i] ? argv[i] : "");
  std::lock_guard lock(gArgumentsLock);
  gArguments = std::move(arguments);
}

int ParamCount() {
  std::lock_guard lock(gArgumentsLock);
  return gArguments.empty() ? 0 : static_cast<int>(gArguments.size()) - 1;
}

std::string ParamStr(int index) {
  std::lock_guard lock(gArgumentsLock);
  if (index < 0 || static_cast<size_t>(index) >= gArguments.size()) return std::string();
  return gArguments[static_cast<size_t>(index)];
}

bool FindCmdLineSwitch(std::string_view name, bool ignoreCase) {
  const std::vector<std::string> arguments = Arguments();
  for (size_t i = 1; i < arguments.size(); ++i) {
    std::string_view argument = arguments[i];
    if (!argument.empty() && IsSwitchChar(argument[0]) &&
        SameName(argument.substr(1), name, ignoreCase))
      return true;
  }
  return false;
}

bool FindCmdLineSwitch(std::string_view name, std::string& value, bool ignoreCase,
                       unsigned switchTypes) {
  value.clear();
  const std::vector<std::string> arguments = Arguments();
  for (size_t i = 1; i < arguments.size(); ++i) {
    std::string_view argument = arguments[i];
    if (argument.empty() || !IsSwitchChar(argument[0])) continue;
    std::string_view body = argument.substr(1);
    if (body.size() < name.size() || !SameName(body.substr(0, name.size()), name, ignoreCase))
      continue;
    std::string_view rest = body.substr(name.size());
    if (rest.empty()) {
      const bool nextIsValue = (switchTypes & clstValueNextParam) && i + 1 < arguments.size() &&
                               (arguments[i + 1].empty() || !IsSwitchChar(arguments[i + 1][0]));
      if (nextIsValue) value = arguments[i + 1];
      return true;
    }
    if (rest[0] == ':') {
      value = rest.substr(1);
      return true;
    }
    if (switchTypes & clstValueAppended) {
      value = rest;
      return true;
    }
  }
  return false;
}

std::string ApplicationPath() {
  std::string path(4096, '\0');
  ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
  if (length <= 0) return "./";
  path.resize(static_cast<size_t>(length));
  return path.substr(0, path.rfind('/') + 1);
}
