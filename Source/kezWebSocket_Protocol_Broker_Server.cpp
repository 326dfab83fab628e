/*
 * Routes the traffic of one broker connection to the protocol objects attached to the broker.
 * RegisterProtocol gives an object this broker and the broker's server, and the attach hooks keep
 * the objects in a locked vector. Incoming text, binary and fragmented data is parsed into message
 * objects cached per connection. The payload goes to every attached object whose Protocol or
 * Guid.Protocol matches the header name, last attached first. Data without a name goes to the
 * broker's own base handling. Connect and disconnect events are relayed to all attached objects
 * around the broker's own handling.
 */
#include "kezWebSocket_Protocol_Broker_Server.h"

#include <algorithm>
#include <memory>

#include "Format.h"
#include "SysUtils.h"
#include "kezBase_Helpers.h"

namespace {

// The message object lives in the connection's protocol data under one of this broker's
// identifiers. It is made on the first message and reused after that. The static_cast relies on
// each identifier holding only the type it was created with.
template <class TMessage>
TMessage* CachedMessage(TkezWSProtocol& aBroker, TkezWSConnection* aConnection,
                        const std::string& aIdentifier) {
  if (aConnection == nullptr) return nullptr;
  if (TkezQueueItemProtocolMessage* item = aBroker.GetProtocolData(aConnection, aIdentifier))
    return static_cast<TMessage*>(item->WSMessage());
  // The raw pointer is taken before ownership moves into the item and then into the connection's
  // protocol data.
  auto message = std::make_unique<TMessage>();
  TMessage* result = message.get();
  result->ConnectionId = aConnection->Guid();
  auto item = std::make_unique<TkezQueueItemProtocolMessage>();
  item->SetWSMessage(std::move(message));
  aBroker.AddProtocolData(aConnection, aIdentifier, std::move(item));
  return result;
}

}  // namespace

// Each broker makes two fresh GUIDs, so brokers sharing a connection never pick up each other's
// cached message objects.
TkezWSProtocol_Broker_Server::TkezWSProtocol_Broker_Server()
    : FWSBrokerMessageId(kezNewGuidText()), FWSBrokerBinaryId(kezNewGuidText()) {
  SetProtocol(kezBrokerProtocolName);
  SetNotifyEvents(neNoSync);
}

TkezWSProtocol_Broker_Server::~TkezWSProtocol_Broker_Server() {
  // The loop walks the copy returned by ProtocolObjects, so the list can change under it while
  // objects leave.
  BeginDestroy();
  // The objects forget this broker, so none sends through it afterwards.
  for (TkezWSProtocol_Server* object : ProtocolObjects()) {
    if (auto* attached = dynamic_cast<TkezWSProtocol_Server_Base*>(object)) {
      try {
        // Failures are swallowed because the destructor must not throw.
        attached->SetBroker(nullptr);
      } catch (...) {
      }
    }
  }
}

void TkezWSProtocol_Broker_Server::SetServer(TkezWSComponent_Server* Value) {
  TkezWSProtocol_Server::SetServer(Value);
  // Applied again after the base call, so the broker stays in neNoSync whatever the base SetServer
  // changed.
  SetNotifyEvents(neNoSync);
}

void TkezWSProtocol_Broker_Server::RegisterProtocol(TkezWSProtocol_Server_Base* aObject) {
  if (aObject == nullptr) return;
  // The broker is set before the server, so the object already knows its broker when it joins the
  // server.
  aObject->SetBroker(this);
  aObject->SetServer(Server());
}

void TkezWSProtocol_Broker_Server::UnRegisterProtocol(TkezWSProtocol_Server_Base* aObject) {
  if (aObject == nullptr) return;
  aObject->SetBroker(nullptr);
  aObject->SetServer(nullptr);
}

void TkezWSProtocol_Broker_Server::DoRegisterProtocol(TkezWSProtocol_Server* aObject) {
  std::lock_guard<std::mutex> guard(FProtocolObjectListLock);
  FProtocolObjectList.push_back(aObject);
}

void TkezWSProtocol_Broker_Server::DoUnRegisterProtocol(TkezWSProtocol_Server* aObject) {
  std::lock_guard<std::mutex> guard(FProtocolObjectListLock);
  // std::erase removes every occurrence, so an object attached twice is fully removed.
  std::erase(FProtocolObjectList, aObject);
}

std::vector<TkezWSProtocol_Server*> TkezWSProtocol_Broker_Server::ProtocolObjects() const {
  std::lock_guard<std::mutex> guard(FProtocolObjectListLock);
  // Returns a copy taken under the lock, so callers iterate without holding it.
  return FProtocolObjectList;
}

bool TkezWSProtocol_Broker_Server::IsBrokerMatch(const std::string& aName,
                                                 TkezWSProtocol* aObject) {
  if (aObject == nullptr) return false;
  const std::string protocol = aObject->Protocol();
  // Matching ignores letter case. An object with Protocol "chat" and Guid G matches the names
  // "chat", "CHAT" and "G.chat".
  return SameText(aName, protocol) || SameText(aName, aObject->Guid() + "." + protocol);
}

TkezWSBrokerMessage* TkezWSProtocol_Broker_Server::GetBrokerMessage(TkezWSConnection* aConnection) {
  return CachedMessage<TkezWSBrokerMessage>(*this, aConnection, FWSBrokerMessageId);
}

TkezWSBrokerBinary* TkezWSProtocol_Broker_Server::GetBrokerBinary(TkezWSConnection* aConnection) {
  return CachedMessage<TkezWSBrokerBinary>(*this, aConnection, FWSBrokerBinaryId);
}

std::vector<TkezWSProtocol_Server*> TkezWSProtocol_Broker_Server::Targets(
    const std::string& aName) const {
  // A snapshot: objects may attach or leave while messages are dispatched.
  std::vector<TkezWSProtocol_Server*> targets = ProtocolObjects();
  // Reversed so the object attached last is served first; the filter then keeps that order.
  std::reverse(targets.begin(), targets.end());
  std::erase_if(targets,
                [&aName](TkezWSProtocol_Server* object) { return !IsBrokerMatch(aName, object); });
  return targets;
}

void TkezWSProtocol_Broker_Server::DoReadError(TkezWSConnection* aConnection,
                                               const std::exception& E) {
  DoError(aConnection, Format("Error reading Broker Message: %s.", {std::string(E.what())}));
}

void TkezWSProtocol_Broker_Server::DoEventConnect(TkezWSConnection* aConnection) {
  try {
    std::vector<TkezWSProtocol_Server*> objects = ProtocolObjects();
    // Objects hear of the connection before the broker's own handler, last attached first. The
    // first exception skips whatever remains and is reported once.
    for (auto it = objects.rbegin(); it != objects.rend(); ++it)
      (*it)->DoBrokerConnect(aConnection);
    TkezWSProtocol_Server::DoEventConnect(aConnection);
  } catch (const std::exception& e) {
    DoError(aConnection, e.what());
  }
}

void TkezWSProtocol_Broker_Server::DoEventDisconnect(TkezWSConnection* aConnection,
                                                     uint32_t aCode) {
  std::vector<TkezWSProtocol_Server*> objects = ProtocolObjects();
  // Each handler runs whatever the others did; each failure is reported.
  auto each = [&](void (TkezWSProtocol::*aHook)(TkezWSConnection*)) {
    for (auto it = objects.rbegin(); it != objects.rend(); ++it) {
      try {
        ((*it)->*aHook)(aConnection);
      } catch (const std::exception& e) {
        DoError(aConnection, e.what());
      }
    }
  };
  // Runs in three stages: the objects' before-disconnect hooks, then the broker's own disconnect,
  // then the objects' disconnect hooks. Each call is wrapped on its own, so one failure never
  // skips the rest.
  each(&TkezWSProtocol::DoBrokerBeforeDisconnect);
  try {
    TkezWSProtocol_Server::DoEventDisconnect(aConnection, aCode);
  } catch (const std::exception& e) {
    DoError(aConnection, e.what());
  }
  each(&TkezWSProtocol::DoBrokerDisconnect);
}

void TkezWSProtocol_Broker_Server::DoEventMessage(TkezWSConnection* aConnection,
                                                  const std::string& aText) {
  try {
    // Empty text never reaches the cache and goes straight to the base handler.
    TkezWSBrokerMessage* message = aText.empty() ? nullptr : GetBrokerMessage(aConnection);
    if (message != nullptr) message->Read(aText);
    // A "000" header gives an empty ID, so the base gets the original text with its header still
    // on. A header that is not three digits throws and is reported as a read error, not handled by
    // the base.
    if (message == nullptr || message->ID.empty()) {
      TkezWSProtocol_Server::DoEventMessage(aConnection, aText);
      return;
    }
    for (TkezWSProtocol_Server* object : Targets(message->ID))
      object->DoEventMessage(aConnection, message->Text);
  } catch (const std::exception& e) {
    DoReadError(aConnection, e);
  }
}

void TkezWSProtocol_Broker_Server::DoEventBinary(TkezWSConnection* aConnection,
                                                 TMemoryStream& aData) {
  try {
    // Read strips the header in place. A stream without a name is left whole, so the base sees the
    // data as it came.
    TkezWSBrokerBinary* message = aData.Size() == 0 ? nullptr : GetBrokerBinary(aConnection);
    if (message != nullptr) message->Read(aData);
    if (message == nullptr || message->ID.empty()) {
      TkezWSProtocol_Server::DoEventBinary(aConnection, aData);
      return;
    }
    for (TkezWSProtocol_Server* object : Targets(message->ID)) {
      // Rewound before each target, because an earlier target may have read the stream to its end.
      aData.SetPosition(0);
      object->DoEventBinary(aConnection, aData);
    }
  } catch (const std::exception& e) {
    DoReadError(aConnection, e);
  }
}

void TkezWSProtocol_Broker_Server::DoEventFragmented(TkezWSConnection* aConnection,
                                                     TMemoryStream& aData, TOpcode aOpCode,
                                                     bool aContinuation) {
  try {
    // Each fragment is parsed for a header on its own, the same way a whole binary message is.
    TkezWSBrokerBinary* message = aData.Size() == 0 ? nullptr : GetBrokerBinary(aConnection);
    if (message != nullptr) message->Read(aData);
    if (message == nullptr || message->ID.empty()) {
      TkezWSProtocol_Server::DoEventFragmented(aConnection, aData, aOpCode, aContinuation);
      return;
    }
    for (TkezWSProtocol_Server* object : Targets(message->ID)) {
      aData.SetPosition(0);
      object->DoEventFragmented(aConnection, aData, aOpCode, aContinuation);
    }
  } catch (const std::exception& e) {
    DoReadError(aConnection, e);
  }
}
