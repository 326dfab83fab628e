// The server command set: start, stop, broadcast, write, ssl, heartbeat and watchdog.
#pragma once

#include "kezCommand.h"

class TkezCommandLog_WSServer : public TkezCommandLog {
 public:
  void DoHelp() override;

 protected:
  void DoProcessJSON() override;
};
