#include "kezWebSocket_HTTPResponse.h"

#include <mutex>

#include "SysUtils.h"
#include "kezBase_Helpers.h"
#include "kezResources.h"

namespace {

struct TRegistry {
  std::mutex Lock;
  std::vector<std::unique_ptr<TkezWSHTTPResponse_Base>> Descriptors;
};

// Made on first use, so registrations from other units' start-up find it whatever their order.
TRegistry& Registry() {
  static TRegistry registry;
  return registry;
}

}  // namespace

std::string TkezWSHTTPResponse_Base::GetContent() const {
  return kezResourceText(GetResource());
}

void TkezWSHTTPResponse::RegisterFileName(std::unique_ptr<TkezWSHTTPResponse_Base> aClass) {
  if (!aClass) return;
  TRegistry& registry = Registry();
  std::lock_guard<std::mutex> guard(registry.Lock);
  registry.Descriptors.push_back(std::move(aClass));
}

std::string TkezWSHTTPResponse::GetResponseMessage(const std::string& aFileName) {
  TkezDelimitedStringList names;
  names.SetDelimitedText(aFileName);
  TRegistry& registry = Registry();
  std::string response;
  for (const std::string& name : names) {
    const TkezWSHTTPResponse_Base* found = nullptr;
    {
      std::lock_guard<std::mutex> guard(registry.Lock);
      for (const auto& descriptor : registry.Descriptors) {
        if (SameText(descriptor->GetFileName(), name)) {
          found = descriptor.get();
          break;
        }
      }
    }
    // Descriptors are never removed, so one found stays valid outside the lock.
    if (found == nullptr) continue;
    response += found->GetContent();
    response += "\r\n";
  }
  return response;
}

std::vector<std::string> TkezWSHTTPResponse::RegisteredFileNames() {
  TRegistry& registry = Registry();
  std::lock_guard<std::mutex> guard(registry.Lock);
  std::vector<std::string> names;
  for (const auto& descriptor : registry.Descriptors) names.push_back(descriptor->GetFileName());
  return names;
}
