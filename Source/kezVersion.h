// The engine's version, as the banner and the HTTP "Server" header show it.
#pragma once

inline constexpr const char* kezVersionText = "2023.1.0";
inline constexpr const char* kezServerSoftware = "kezWebSockets 2023.1.0";
