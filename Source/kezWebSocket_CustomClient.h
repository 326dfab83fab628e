// The TCP client the WebSocket client connects with.
#pragma once

#include "kezTCP_Client.h"

class TkezWSCustomClient : public TkezIdTCPClient {
 public:
  TkezWSCustomClient() = default;
};
