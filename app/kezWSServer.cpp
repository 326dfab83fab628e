#include "kezWSServer.h"

// The command set arrives with the WebSocket server; until then every command is parsed and
// ignored.
void TkezCommandLog_WSServer::DoProcessJSON() {}

void TkezCommandLog_WSServer::DoHelp() {
  TkezCommandLog::DoHelp();
}
