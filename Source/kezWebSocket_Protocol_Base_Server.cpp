/*
 * The server side of the protocol layer: attaching a protocol to a server component or to a broker
 * protocol, sending and broadcasting through whichever server actually writes, and keeping channel
 * subscriptions. A protocol attached to a broker sends through the broker's server and prefixes
 * its data with its broker name when the target connection speaks the broker protocol. SetServer
 * and SetBroker hold the attach lock, leave the old side before joining the new one, and while
 * loading or designing only store the pointer so that Loaded registers later. Subscription events
 * are applied at once with neNoSync, otherwise queued and drained later. A disconnect first drops
 * every subscription of the connection, raising its events, before the base handling.
 */
#include "kezWebSocket_Protocol_Base_Server.h"

#include <algorithm>

#include "SysUtils.h"
#include "kezBase_Helpers.h"

namespace {

// The framework's files join the registry when the program starts. The server component calls
// into this unit, so the linker keeps it, and with it this registration, in every program that
// has a server.
[[maybe_unused]] const bool kFilesRegistered = [] {
  kezRegisterProtocolFiles();
  return true;
}();

// Splits aText into parts by the list's SetDelimitedText rules; used for the exclude and include
// Guid lists and for channel lists.
TkezDelimitedStringList SplitStrict(const std::string& aText) {
  TkezDelimitedStringList parts;
  parts.SetDelimitedText(aText);
  return parts;
}

}  // namespace

void kezRegisterProtocolFiles() {
  // The function-local static runs the registrations once, even though both the file-scope
  // initializer and other callers may call this function.
  static const bool registered = [] {
    TkezWSHTTPResponse::RegisterFileName<TkezWSProtocol_JS_Base>();
    TkezWSHTTPResponse::RegisterFileName<TkezWSProtocol_JS_Flash>();
    TkezWSHTTPResponse::RegisterFileName<TkezWSProtocol_JS_EventSource>();
    TkezWSHTTPResponse::RegisterFileName<TkezWSProtocol_HTML_Base>();
    return true;
  }();
  (void)registered;
}

// The name's length comes first as three zero-padded digits, so a reader can split name from text:
// name "chat" with text "hi" gives "004chat" + "hi". Beyond 999 characters the length no longer
// fits three digits, and 3 - length.size() would go negative, so it throws instead.
std::string kezBrokerWrapText(const std::string& aName, const std::string& aText) {
  if (aName.size() > 999) {
    throw EArgumentOutOfRangeException("Broker name longer than 999 characters: " +
                                       IntToStr(static_cast<int64_t>(aName.size())));
  }
  std::string length = IntToStr(static_cast<int64_t>(aName.size()));
  return std::string(3 - length.size(), '0') + length + aName + aText;
}

// Streams are wrapped by kezPackTextAndStream, not by the three-digit scheme used for text.
void kezBrokerWrapStream(const std::string& aName, TMemoryStream& aStream) {
  kezPackTextAndStream(aName, aStream);
}

// TkezWSProtocol_Server

TkezWSProtocol_Server::~TkezWSProtocol_Server() {
  // The detach is wrapped in try/catch so that a failing unregister cannot throw out of the
  // destructor.
  BeginDestroy();
  try {
    SetServer(nullptr);
  } catch (...) {
  }
}

void TkezWSProtocol_Server::SetServer(TkezWSComponent_Server* Value) {
  std::lock_guard<std::recursive_mutex> guard(FAttachLock);
  TkezWSComponent_Server* current = FServer.load();
  if (current == Value) return;
  // Stops watching the old server's removal before the pointer changes.
  if (current != nullptr) RemoveFreeNotification(current);
  // While loading or designing only the pointer is kept; Loaded registers with the server once
  // loading ends.
  if (IsLoading() || IsDesigning()) {
    FServer.store(Value);
  } else {
    // Leaving the old server first: moving an object keeps it in one server's list only.
    if (current != nullptr) current->DoUnRegisterProtocol(this);
    FServer.store(Value);
    if (Value != nullptr) Value->DoRegisterProtocol(this);
  }
  // Watching the new server lets Notification clear FServer when that server is removed, so a
  // freed server is not used.
  if (Value != nullptr) FreeNotification(Value);
}

void TkezWSProtocol_Server::Loaded() {
  TkezWSProtocol::Loaded();
  // Completes the registration that SetServer skipped while loading.
  if (TkezWSComponent_Server* server = FServer.load()) server->DoRegisterProtocol(this);
}

void TkezWSProtocol_Server::Notification(TkezComponent_Base* aComponent, TOperation aOperation) {
  TkezWSProtocol::Notification(aComponent, aOperation);
  // Only a removal of the attached server matters; any other component or operation leaves FServer
  // as it is.
  if (aOperation != opRemove) return;
  TkezWSComponent_Server* server = FServer.load();
  if (server != nullptr && static_cast<TkezComponent_Base*>(server) == aComponent) {
    FServer.store(nullptr);
  }
}

// With a text protocol on a server without RFC6455 framing, binary payloads are treated as text:
// the bytes become the received text and go through the text notification instead of the binary
// one.
void TkezWSProtocol_Server::DoNotifyBinary(TkezWSConnection* aConnection) {
  TkezWSComponent_Server* server = FServer.load();
  if (aConnection != nullptr && MsgType() == msgText && server != nullptr &&
      !server->Specifications().RFC6455) {
    const TBytes& bytes = aConnection->MsgBinaryReceived().Bytes();
    aConnection->SetMsgReceived(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    DoNotifyMessage(aConnection);
    return;
  }
  TkezWSProtocol::DoNotifyBinary(aConnection);
}

void TkezWSProtocol_Server::DoReleaseConnection(TkezSocketConnection_Base* aConnection) {
  TkezWSComponent_Server* server = FServer.load();
  // The server releases the connection unless it is being destroyed; then the protocol releases it
  // itself.
  if (server != nullptr && !server->IsDestroying()) {
    server->DoReleaseConnection(aConnection);
  } else {
    TkezWSProtocol::DoReleaseConnection(aConnection);
  }
}

// TkezWSProtocol_Server_Base

TkezWSProtocol_Server_Base::~TkezWSProtocol_Server_Base() {
  BeginDestroy();
  try {
    SetBroker(nullptr);
  } catch (...) {
  }
}

// Same rules as SetServer, for the broker protocol this one sends through.
void TkezWSProtocol_Server_Base::SetBroker(TkezWSProtocol_Server* Value) {
  std::lock_guard<std::recursive_mutex> guard(FAttachLock);
  TkezWSProtocol_Server* current = FBroker.load();
  if (current == Value) return;
  if (current != nullptr) RemoveFreeNotification(current);
  if (IsLoading() || IsDesigning()) {
    FBroker.store(Value);
  } else {
    if (current != nullptr) current->DoUnRegisterProtocol(this);
    FBroker.store(Value);
    if (Value != nullptr) Value->DoRegisterProtocol(this);
  }
  if (Value != nullptr) FreeNotification(Value);
}

void TkezWSProtocol_Server_Base::Loaded() {
  TkezWSProtocol_Server::Loaded();
  if (TkezWSProtocol_Server* broker = FBroker.load()) broker->DoRegisterProtocol(this);
}

void TkezWSProtocol_Server_Base::Notification(TkezComponent_Base* aComponent,
                                              TOperation aOperation) {
  TkezWSProtocol_Server::Notification(aComponent, aOperation);
  if (aOperation != opRemove) return;
  TkezWSProtocol_Server* broker = FBroker.load();
  if (broker != nullptr && static_cast<TkezComponent_Base*>(broker) == aComponent) {
    FBroker.store(nullptr);
  }
}

TkezWSComponent_Server* TkezWSProtocol_Server_Base::SendingServer() const {
  // With a broker, sends go out through the broker's server; otherwise through this protocol's own
  // server, which may be null.
  if (TkezWSProtocol_Server* broker = FBroker.load()) return broker->Server();
  return Server();
}

bool TkezWSProtocol_Server_Base::IsBrokerConnection(TkezWSConnection* aConnection) const {
  // Wrapping applies only while a broker is set and the connection's protocol is exactly the
  // broker protocol's name.
  return FBroker.load() != nullptr && aConnection->Protocol() == kezBrokerProtocolName;
}

bool TkezWSProtocol_Server_Base::IsConnectionEligible(TkezWSConnection* aConnection,
                                                      const std::string& aChannel,
                                                      const TStringList& aExclude,
                                                      const TStringList& aInclude) {
  if (aConnection == nullptr) return false;
  try {
    if (!aConnection->Enabled()) return false;
    std::string guid = aConnection->Guid();
    // An empty include list admits every Guid not excluded; a non-empty one admits only its
    // members.
    if (aExclude.IndexOf(guid) >= 0) return false;
    if (aInclude.Count() > 0 && aInclude.IndexOf(guid) < 0) return false;
    std::string channel = aChannel;
    // A channel not starting with '_' is scoped to this protocol by its Guid: Guid "g1" and
    // channel "news" give "g1_news", while "_all" and an empty channel stay as they are.
    if (!channel.empty() && channel[0] != '_') channel = Guid() + "_" + channel;
    std::string protocol = Broker() != nullptr ? std::string(kezBrokerProtocolName) : Protocol();
    if (!SameText(aConnection->Protocol(), protocol)) return false;
    return aConnection->Subscribed(channel);
  } catch (const std::exception& e) {
    DoError(aConnection, e.what());
    return false;
  }
}

void TkezWSProtocol_Server_Base::GetEligibleConnections(const std::string& aChannel,
                                                        const std::string& aExclude,
                                                        const std::string& aInclude,
                                                        std::vector<TkezWSConnectionRef>& aList) {
  TkezWSComponent_Server* server = SendingServer();
  if (server == nullptr) return;
  TkezDelimitedStringList exclude = SplitStrict(aExclude);
  TkezDelimitedStringList include = SplitStrict(aInclude);
  // The server's connection list stays locked for the whole scan; TUnlock releases it even if
  // adding to aList throws. Results are appended, so aList is not cleared first.
  server->LockList();
  struct TUnlock {
    TkezWSComponent_Server* Server;
    ~TUnlock() { Server->UnLockList(); }
  } unlock{server};
  int count = server->Count();
  for (int i = 0; i < count; ++i) {
    TkezWSConnection* connection = server->GetConnectionByIndex(i);
    if (IsConnectionEligible(connection, aChannel, exclude, include)) {
      aList.emplace_back(connection);
    }
  }
}

void TkezWSProtocol_Server_Base::Broadcast(const std::string& aMessage, const std::string& aChannel,
                                           const std::string& aExclude,
                                           const std::string& aInclude) {
  TkezWSComponent_Server* server = SendingServer();
  if (server == nullptr) return;
  // Through a broker, the wrapped message goes to connections of the broker protocol; otherwise
  // the target protocol is "Guid.Protocol", for example "g1.chat", or just the protocol name when
  // the Guid is empty.
  if (Broker() != nullptr) {
    server->Broadcast(kezBrokerWrapText(BrokerName(), aMessage), aChannel, kezBrokerProtocolName,
                      aExclude, aInclude);
    return;
  }
  std::string guid = Guid();
  server->Broadcast(aMessage, aChannel, guid.empty() ? Protocol() : guid + "." + Protocol(),
                    aExclude, aInclude);
}

void TkezWSProtocol_Server_Base::Broadcast(TStream& aStream, const std::string& aChannel,
                                           const std::string& aExclude, const std::string& aInclude,
                                           int32_t aSize, TwsStreaming aStreaming) {
  TkezWSComponent_Server* server = SendingServer();
  if (server == nullptr) return;
  if (Broker() != nullptr) {
    // The wrapping works on a copy in wrapped, which is what is broadcast.
    TMemoryStream wrapped;
    wrapped.CopyFrom(aStream, 0);
    kezBrokerWrapStream(BrokerName(), wrapped);
    server->Broadcast(wrapped, aChannel, kezBrokerProtocolName, aExclude, aInclude, aSize,
                      aStreaming);
    return;
  }
  std::string guid = Guid();
  server->Broadcast(aStream, aChannel, guid.empty() ? Protocol() : guid + "." + Protocol(),
                    aExclude, aInclude, aSize, aStreaming);
}

bool TkezWSProtocol_Server_Base::WriteData(const std::string& aGuid, const std::string& aText) {
  TkezWSComponent_Server* server = SendingServer();
  if (server == nullptr) return false;
  if (Broker() == nullptr) return server->WriteData(aGuid, aText);
  // With the connection optimization on, the connection is looked up by Guid and written through
  // the overload below, which wraps only for broker connections; it answers true once found.
  // Otherwise the wrapped text goes to the server's own write by Guid, whose result is returned.
  if (server->Optimizations().Connections.Enabled) {
    TkezWSConnectionRef connection = server->Connections().AcquireConnection(aGuid);
    if (connection) {
      WriteData(connection.get(), aText);
      return true;
    }
  }
  return server->WriteData(aGuid, kezBrokerWrapText(BrokerName(), aText));
}

bool TkezWSProtocol_Server_Base::WriteData(const std::string& aGuid, TStream& aStream,
                                           int32_t aSize, TwsStreaming aStreaming) {
  TkezWSComponent_Server* server = SendingServer();
  if (server == nullptr) return false;
  if (Broker() == nullptr) return server->WriteData(aGuid, aStream, aSize, aStreaming);
  // Same choice as the text overload; the stream is wrapped only when the server writes by Guid.
  if (server->Optimizations().Connections.Enabled) {
    TkezWSConnectionRef connection = server->Connections().AcquireConnection(aGuid);
    if (connection) {
      WriteData(connection.get(), aStream);
      return true;
    }
  }
  TMemoryStream wrapped;
  wrapped.CopyFrom(aStream, 0);
  kezBrokerWrapStream(BrokerName(), wrapped);
  return server->WriteData(aGuid, wrapped, aSize, aStreaming);
}

bool TkezWSProtocol_Server_Base::WriteData(TkezWSConnection* aConnection,
                                           const std::string& aText) {
  // Answers true for every non-null connection, without reporting whether the write itself
  // succeeded.
  if (aConnection == nullptr) return false;
  if (IsBrokerConnection(aConnection)) {
    aConnection->WriteData(kezBrokerWrapText(BrokerName(), aText));
  } else {
    aConnection->WriteData(aText);
  }
  return true;
}

bool TkezWSProtocol_Server_Base::WriteData(TkezWSConnection* aConnection, TStream& aStream) {
  if (aConnection == nullptr) return false;
  if (IsBrokerConnection(aConnection)) {
    TMemoryStream wrapped;
    wrapped.CopyFrom(aStream, 0);
    kezBrokerWrapStream(BrokerName(), wrapped);
    aConnection->WriteData(wrapped);
  } else {
    aConnection->WriteData(aStream);
  }
  return true;
}

// TkezWSProtocol_Subscription_Server_Base

TkezWSProtocol_Subscription_Server_Base::TkezWSProtocol_Subscription_Server_Base()
    : FSubscriptions(std::make_unique<TkezQueueListChannels>()),
      FNotifySubscription(std::make_unique<TkezWSObjectList>()),
      FNotifyUnSubscription(std::make_unique<TkezWSObjectList>()) {
  // By default subscription changes are applied on the thread that reports them, without queuing.
  SetNotifyEvents(neNoSync);
}

TkezWSProtocol_Subscription_Server_Base::~TkezWSProtocol_Subscription_Server_Base() {
  BeginDestroy();
}

void TkezWSProtocol_Subscription_Server_Base::DoBeforeSubscription(TkezWSConnection* aConnection,
                                                                   const std::string& aChannel,
                                                                   bool& Accept) {
  if (OnBeforeSubscription) OnBeforeSubscription(aConnection, aChannel, Accept);
}

void TkezWSProtocol_Subscription_Server_Base::DoSubscription(TkezWSConnection* aConnection,
                                                             const std::string& aChannel) {
  Subscribe(aChannel, aConnection);
  if (OnSubscription) OnSubscription(aConnection, aChannel);
}

void TkezWSProtocol_Subscription_Server_Base::DoUnSubscription(TkezWSConnection* aConnection,
                                                               const std::string& aChannel) {
  UnSubscribe(aChannel, aConnection);
  if (OnUnSubscription) OnUnSubscription(aConnection, aChannel);
}

void TkezWSProtocol_Subscription_Server_Base::DoNotifySubscription(TkezWSConnection* aConnection) {
  if (IsDestroying() || aConnection == nullptr) return;
  // The channel is taken from the connection now, since a later subscription would overwrite
  // LastSubscription before a queued drain runs.
  std::string channel = aConnection->LastSubscription();
  if (NotifyEvents() == neNoSync) {
    DoSubscription(aConnection, channel);
    return;
  }
  FNotifySubscription->AddNotifyObject(aConnection, channel);
  // Outside neNoSync the connection and channel are queued, and DrainSubscription applies them
  // later through DoSubscription.
  PostDrain([this] { DrainSubscription(); });
}

void TkezWSProtocol_Subscription_Server_Base::DoNotifyUnSubscription(
    TkezWSConnection* aConnection) {
  if (IsDestroying() || aConnection == nullptr) return;
  std::string channel = aConnection->LastUnSubscription();
  if (NotifyEvents() == neNoSync) {
    DoUnSubscription(aConnection, channel);
    return;
  }
  FNotifyUnSubscription->AddNotifyObject(aConnection, channel);
  PostDrain([this] { DrainUnSubscription(); });
}

void TkezWSProtocol_Subscription_Server_Base::DrainSubscription() {
  DrainList(
      *FNotifySubscription, FAsyncSubscription,
      [this](TkezWSNotifyObject& item) { DoSubscription(item.FConnection.get(), item.FText); },
      true);
}

void TkezWSProtocol_Subscription_Server_Base::DrainUnSubscription() {
  DrainList(
      *FNotifyUnSubscription, FAsyncUnSubscription,
      [this](TkezWSNotifyObject& item) { DoUnSubscription(item.FConnection.get(), item.FText); },
      true);
}

void TkezWSProtocol_Subscription_Server_Base::Subscribe(const std::string& aChannel,
                                                        TkezWSConnection* aConnection) {
  if (aConnection == nullptr) return;
  // The list takes ownership only when AddItem accepts the item; otherwise the unique_ptr destroys
  // it here.
  auto item = std::make_unique<TkezQueueItemChannel>(aConnection, aChannel);
  if (FSubscriptions->AddItem(item.get())) item.release();
}

void TkezWSProtocol_Subscription_Server_Base::UnSubscribe(const std::string& aChannel,
                                                          TkezWSConnection* aConnection) {
  if (aConnection == nullptr) return;
  FSubscriptions->DeleteItem(aChannel, aConnection->Guid());
}

void TkezWSProtocol_Subscription_Server_Base::UnSubscribeAll(TkezWSConnection* aConnection) {
  if (aConnection == nullptr) return;
  std::string guid = aConnection->Guid();
  TStringList newestFirst;
  FSubscriptions->GetChannels(guid, newestFirst);
  // Walks the channels from the last entry to the first. For each one the event is raised, the
  // connection is told to drop "connectionGuid_channel", and only then is the entry removed from
  // the list.
  for (int i = newestFirst.Count(); i-- > 0;) {
    const std::string& channel = newestFirst[i];
    if (OnUnSubscription) OnUnSubscription(aConnection, channel);
    std::string subscription = guid;
    subscription += '_';
    subscription += channel;
    aConnection->DoUnSubscribe(subscription);
    UnSubscribe(channel, aConnection);
  }
}

void TkezWSProtocol_Subscription_Server_Base::GetChannelsMatching(const std::string& aChannel,
                                                                  TStringList& aList) {
  // With masks, every subscribed queue name that matches aChannel is added once.
  if (UseMatchesMask()) {
    TkezListLock lock(*FSubscriptions);
    for (TObject* entry : lock.Items()) {
      const std::string& name = static_cast<TkezQueueNameBase*>(entry)->QueueName();
      if (kezMatchesMask(name, aChannel) && aList.IndexOf(name) < 0) aList.Add(name);
    }
  }
  // A list that already holds entries, whether matched or there before the call, is returned as it
  // is; a name that matched nothing falls back to the literal text.
  if (aList.Count() > 0) return;
  if (aChannel.find(',') == std::string::npos) {
    aList.Add(aChannel);
    return;
  }
  // A comma-separated request becomes its separate channel names, replacing the list's contents.
  aList.Clear();
  for (const std::string& part : SplitStrict(aChannel)) aList.Add(part);
}

void TkezWSProtocol_Subscription_Server_Base::DoEventDisconnect(TkezWSConnection* aConnection,
                                                                uint32_t aCode) {
  // Subscriptions are removed, with their OnUnSubscription events, before the base class handles
  // the disconnect.
  UnSubscribeAll(aConnection);
  TkezWSProtocol_Server_Base::DoEventDisconnect(aConnection, aCode);
}
