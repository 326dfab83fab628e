#include "uWebRTCServer.h"

#include <memory>

namespace {
std::unique_ptr<TkezCommandLog_WebRTC> CommandLog;
}

TkezCommandLog_WebRTC* GetCommandLog() {
  if (!CommandLog) CommandLog = std::make_unique<TkezCommandLog_WebRTC>();
  return CommandLog.get();
}

void FreeCommandLog() {
  std::unique_ptr<TkezCommandLog_WebRTC> host = std::move(CommandLog);
  host.reset();
}
