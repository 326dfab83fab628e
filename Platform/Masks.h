// File-name masks over whole texts.
#pragma once

#include <string_view>

// True when the whole text matches mask: "*" any run of characters (also none), "?" exactly one
// character, "[a-cx]" one character of the set, "[!a-c]" one character outside it; everything
// else stands for itself. ASCII letter case is ignored; a UTF-8 sequence counts as one
// character. A "[" without its closing "]" stands for itself. Runs in O(text * mask) at worst,
// whatever the input.
bool MatchesMask(std::string_view text, std::string_view mask) noexcept;
