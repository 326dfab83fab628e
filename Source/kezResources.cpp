#include "kezResources.h"

#include "SysUtils.h"

bool kezFindResource(std::string_view aName, std::span<const uint8_t>& aBytes) noexcept {
  size_t count = 0;
  const TkezResourceEntry* entries = kezResourceTable(count);
  for (size_t i = 0; i < count; ++i) {
    if (SameText(entries[i].Name, aName)) {
      aBytes = std::span<const uint8_t>(entries[i].Data, entries[i].Size);
      return true;
    }
  }
  return false;
}

std::span<const uint8_t> kezResourceBytes(std::string_view aName) {
  std::span<const uint8_t> bytes;
  if (!kezFindResource(aName, bytes)) {
    throw EResNotFound("Resource " + std::string(aName) + " not found");
  }
  return bytes;
}

std::string kezResourceText(std::string_view aName) {
  std::span<const uint8_t> bytes = kezResourceBytes(aName);
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}
