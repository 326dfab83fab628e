// The base of the command host: the command document, the log writer, the help text and the
// command server that lets network clients send commands as the console does.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "Classes.h"
#include "Objects.h"
#include "Variant.h"
#include "kezJSON.h"

class TkezWebSocketHTTPServer;
class TkezWSConnection;

// Gives the server the host's send time-out (KEZ_WRITE_TIMEOUT: a client that stops reading is
// dropped after it, instead of holding a command, an event line or the program's end for ever)
// and the engine (-engine).
void kezApplyHostSettings(TkezWebSocketHTTPServer& aServer);

class TkezCommandLog {
 public:
  TkezCommandLog();
  virtual ~TkezCommandLog();
  TkezCommandLog(const TkezCommandLog&) = delete;
  TkezCommandLog& operator=(const TkezCommandLog&) = delete;

  // Handlers of the command server's events.
  virtual void OnTCPConnectEvent(TkezWSConnection* Connection, bool& Accept);
  virtual void OnDisconnectEvent(TkezWSConnection* Connection, uint32_t Code);
  virtual void OnErrorEvent(TkezWSConnection* Connection, const std::string& Error);
  virtual void OnExceptionEvent(TkezWSConnection* Connection, const std::exception& E);
  // A client's message is a command, exactly as a console line.
  virtual void OnMessageEvent(TkezWSConnection* Connection, const std::string& Text);
  virtual void OnBinaryEvent(TkezWSConnection* Connection, TMemoryStream& Data);
  // Raw TCP clients stay connected and their bytes are commands.
  virtual void OnUnknownProtocolEvent(TkezWSConnection* Connection, bool& Accept);

  virtual bool IsOFF(const std::string& Value);
  virtual bool IsON(const std::string& Value);
  // One line to standard output, written whole even when several threads log at once, then the
  // same text to every client of the command server.
  virtual void DoLog(const std::string& Text);
  // Parses and executes one command; commands run one at a time on the command document.
  virtual void DoJSON(const std::string& aJSON);
  virtual void DoHelp();
  // Reads "-server", "-server.ip" and "-server.port" and starts the command server when asked.
  virtual void Initialize();

  // True while a server of this host listens; the console keeps the process up after the end of
  // its input as long as this holds.
  virtual bool IsServing();
  // A graceful stop of the serving side: no new clients, the open ones told to go (the command
  // server stays, so that operators see the end). Returns at once; Draining says how many
  // clients remain.
  virtual void Drain() {}
  virtual int Draining() { return 0; }

  IkezJSONPtr GetJSON();
  // The first member named Name of Node's nested document (or of the command document): an
  // object or list as JSON text, a scalar as its raw text; unassigned when absent. Never raises.
  Variant GetJSONValue(const std::string& Name, const IkezObjectJSONPtr& Node = nullptr);

  // The command server, made and wired on first call (only Initialize calls it).
  TkezWebSocketHTTPServer* GetServer();

 protected:
  virtual void DoProcessJSON() = 0;
  // The command document's "params" member, or none.
  IkezObjectJSONPtr GetParams();
  // No client command runs after this returns. Every class that executes commands calls it
  // first in its destructor, so that no command reaches a half-destroyed host.
  void StopCommandServer() noexcept;

 private:
  IkezJSONPtr FJSON;
  std::unique_ptr<TkezWebSocketHTTPServer> FServer;
  std::recursive_mutex FCommandLock;
};

// The message of an exception, without its class name.
std::string kezExceptionMessage(const std::exception& E);
