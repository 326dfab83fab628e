// The server command set: start, stop, broadcast, write, ssl, heartbeat and watchdog on the
// host's WebSocket server, and one JSON event line for each of that server's events.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "kezCommand.h"

class TkezWebSocketHTTPServer;

class TkezCommandLog_WSServer : public TkezCommandLog {
 public:
  TkezCommandLog_WSServer();
  ~TkezCommandLog_WSServer() override;

  // Handlers of the WebSocket server's events; each writes one event line through DoLog.
  virtual void OnWSServerShutdown(TObject* Sender);
  virtual void OnWSServerConnect(TkezWSConnection* Connection);
  virtual void OnWSServerDisconnect(TkezWSConnection* Connection, uint32_t Code);
  virtual void OnWSServerError(TkezWSConnection* Connection, const std::string& Error);
  virtual void OnWSServerException(TkezWSConnection* Connection, const std::exception& E);
  virtual void OnWSServerMessage(TkezWSConnection* Connection, const std::string& Text);
  virtual void OnWSServerStartup(TObject* Sender);

  void DoHelp() override;
  bool IsServing() override;
  void Drain() override;
  int Draining() override;

  // The WebSocket server, made and wired on first call.
  TkezWebSocketHTTPServer* GetWSServer();

 protected:
  void DoProcessJSON() override;
  // Stops the WebSocket server; its handlers stay quiet once this returns.
  void StopWSServer() noexcept;

 private:
  void DoStart(const IkezObjectJSONPtr& aParams);
  void DoSSL(const IkezObjectJSONPtr& aOptions);
  void DoHeartBeat(const IkezObjectJSONPtr& aOptions);
  void DoWatchDog(const IkezObjectJSONPtr& aOptions);
  // A positive "interval" and an "enabled" of "true" or "false" into an option object's fields;
  // true when "enabled" was one of those two.
  bool ReadTimerOptions(const IkezObjectJSONPtr& aOptions, int32_t& aInterval, bool& aEnabled);
  // The node named aName inside "params", or none.
  IkezObjectJSONPtr GetParamsNode(const std::string& aName);

  std::unique_ptr<TkezWebSocketHTTPServer> FWSServer;
};

// Event-line values: text as JSON string content, so that every line stays one valid JSON
// text whatever a client sends.
std::string kezEventText(const std::string& aText);
// The connection's Guid; empty for events that come without a connection (timer faults).
std::string kezGuidOf(TkezWSConnection* Connection);
