// The product's version, in one place: the banner, the server's Version property and every
// "Server" header derive from it.
#pragma once

#define KEZ_VERSION "2023.1.0"

inline constexpr const char* kezVersionText = KEZ_VERSION;
inline constexpr const char* kezServerSoftware = "kezWebSockets " KEZ_VERSION;
