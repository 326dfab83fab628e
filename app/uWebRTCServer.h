// The WebRTC host: the class the program instantiates, reached through GetCommandLog.
#pragma once

#include "kezWSProtocolServer.h"

class TkezCommandLog_WebRTC : public TkezCommandLog_WSProtocolServer {};

// The one command host of the process, created on first call.
TkezCommandLog_WebRTC* GetCommandLog();
// Clears the reference, then destroys the host (and the servers it owns).
void FreeCommandLog();
