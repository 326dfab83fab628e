// Raw-data resources built into the program: every file of resources/, found by its name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "Exceptions.h"

KEZ_DECLARE_EXCEPTION(EResNotFound, Exception);

struct TkezResourceEntry {
  const char* Name;
  const uint8_t* Data;
  size_t Size;
};

// The generated table of every embedded file (kezResources_Data.cpp, made at build time).
const TkezResourceEntry* kezResourceTable(size_t& count) noexcept;

// Names compare ignoring ASCII letter case, so a request names a built-in file in any case.
bool kezFindResource(std::string_view aName, std::span<const uint8_t>& aBytes) noexcept;
// Raise EResNotFound "Resource <name> not found" for an unknown name.
std::span<const uint8_t> kezResourceBytes(std::string_view aName);
// The bytes as 8-bit text.
std::string kezResourceText(std::string_view aName);
