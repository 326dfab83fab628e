// Stands between the server command set and the WebRTC host; adds nothing of its own.
#pragma once

#include "kezWSServer.h"

class TkezCommandLog_WSProtocolServer : public TkezCommandLog_WSServer {};
