// The broker: one WebSocket connection ("broker.morvane") carries the traffic of several
// attached protocol objects. Each message names its target protocol in a header; the broker
// strips it and hands the payload to the matching objects on the connection's thread, as if it
// had come on a connection of their own. What those objects send to a broker connection
// carries their own name the same way.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "kezWebSocket_Protocol_Base_Server.h"
#include "kezWebSocket_Protocol_Broker_Message.h"

class TkezWSProtocol_Broker_Server : public TkezWSProtocol_Server {
 public:
  TkezWSProtocol_Broker_Server();
  ~TkezWSProtocol_Broker_Server() override;

  // The broker delivers on connection threads whatever the server's notify mode.
  void SetServer(TkezWSComponent_Server* Value) override;

  // Attaches the object to this broker and to the broker's server.
  void RegisterProtocol(TkezWSProtocol_Server_Base* aObject);
  void UnRegisterProtocol(TkezWSProtocol_Server_Base* aObject);
  void DoRegisterProtocol(TkezWSProtocol_Server* aObject) override;
  void DoUnRegisterProtocol(TkezWSProtocol_Server* aObject) override;

  // The name is the object's Protocol, or its Guid + "." + Protocol; letter case ignored.
  static bool IsBrokerMatch(const std::string& aName, TkezWSProtocol* aObject);

  // The connection's cached message objects, made on first use; null for a null connection.
  virtual TkezWSBrokerMessage* GetBrokerMessage(TkezWSConnection* aConnection);
  virtual TkezWSBrokerBinary* GetBrokerBinary(TkezWSConnection* aConnection);

  // The attached objects, in attach order.
  std::vector<TkezWSProtocol_Server*> ProtocolObjects() const;

  void DoEventConnect(TkezWSConnection* aConnection) override;
  void DoEventDisconnect(TkezWSConnection* aConnection, uint32_t aCode) override;
  void DoEventMessage(TkezWSConnection* aConnection, const std::string& aText) override;
  void DoEventBinary(TkezWSConnection* aConnection, TMemoryStream& aData) override;
  void DoEventFragmented(TkezWSConnection* aConnection, TMemoryStream& aData, TOpcode aOpCode,
                         bool aContinuation) override;

 private:
  // The attached objects matching the name, last attached first.
  std::vector<TkezWSProtocol_Server*> Targets(const std::string& aName) const;
  void DoReadError(TkezWSConnection* aConnection, const std::exception& E);

  mutable std::mutex FProtocolObjectListLock;
  std::vector<TkezWSProtocol_Server*> FProtocolObjectList;  // not owned
  const std::string FWSBrokerMessageId;
  const std::string FWSBrokerBinaryId;
};
