// Sub-protocol objects that attach to a server (or to a broker that shares one connection among
// several protocols), send to their own clients, keep channel subscriptions, and the built-in
// client files they bring.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Classes.h"
#include "kezWebSocket_Classes.h"
#include "kezWebSocket_HTTPResponse.h"

// Registers the framework's four client files, once. Units that bring more files call it before
// registering theirs, so the framework's come first whatever order units initialise in.
void kezRegisterProtocolFiles();

// The broker's sub-protocol name.
inline constexpr const char* kezBrokerProtocolName = "broker.morvane";

// The broker's wire forms of a message for protocol aName: text as a three-digit decimal name
// length, the name and the payload; binary as the ten-digit packing of the name before the data
// (position 0 afterwards). A name longer than 999 characters raises EArgumentOutOfRangeException.
std::string kezBrokerWrapText(const std::string& aName, const std::string& aText);
void kezBrokerWrapStream(const std::string& aName, TMemoryStream& aStream);

class TkezWSProtocol_Server : public TkezWSProtocol {
 public:
  TkezWSProtocol_Server() = default;
  // Leaves its server first.
  ~TkezWSProtocol_Server() override;

  // An HTTP request addressed to the protocol; the answer is served as text/html.
  virtual std::string DoHTTPRequest(TkezWSConnection* aConnection, const std::string& aPath,
                                    const std::string& aBody) {
    return std::string();
  }
  // Leaves the old server's list and joins the new one's; only stored while loading.
  virtual void SetServer(TkezWSComponent_Server* Value);
  TkezWSComponent_Server* Server() const noexcept { return FServer.load(); }

  // What a broker does when an object attaches to it or leaves it; nothing for other objects.
  virtual void DoRegisterProtocol(TkezWSProtocol_Server* aObject) {}
  virtual void DoUnRegisterProtocol(TkezWSProtocol_Server* aObject) {}

  // A text protocol on a server without RFC 6455 receives binary messages as text.
  void DoNotifyBinary(TkezWSConnection* aConnection) override;
  // Through the server, so its connections-free list applies; at once without a server.
  void DoReleaseConnection(TkezSocketConnection_Base* aConnection) override;

 protected:
  void Loaded() override;
  void Notification(TkezComponent_Base* aComponent, TOperation aOperation) override;

  // Serialises attaching and leaving.
  std::recursive_mutex FAttachLock;

 private:
  std::atomic<TkezWSComponent_Server*> FServer{nullptr};
};

class TkezWSProtocol_Server_Base : public TkezWSProtocol_Server {
 public:
  TkezWSProtocol_Server_Base() = default;
  ~TkezWSProtocol_Server_Base() override;

  virtual void SetBroker(TkezWSProtocol_Server* Value);
  TkezWSProtocol_Server* Broker() const noexcept { return FBroker.load(); }

  // Enabled, not excluded, included when an include list is given, speaking this protocol (or
  // the broker's), and subscribed to the channel qualified with Guid + "_" unless it starts
  // with "_". A failure is reported through DoError and answers false.
  virtual bool IsConnectionEligible(TkezWSConnection* aConnection, const std::string& aChannel,
                                    const TStringList& aExclude, const TStringList& aInclude);
  // Under the server's list lock, the eligible connections in the server's order, pinned.
  // aExclude and aInclude are comma lists of connection identifiers.
  virtual void GetEligibleConnections(const std::string& aChannel, const std::string& aExclude,
                                      const std::string& aInclude,
                                      std::vector<TkezWSConnectionRef>& aList);
  virtual void Broadcast(const std::string& aMessage, const std::string& aChannel = "",
                         const std::string& aExclude = "", const std::string& aInclude = "");
  virtual void Broadcast(TStream& aStream, const std::string& aChannel = "",
                         const std::string& aExclude = "", const std::string& aInclude = "",
                         int32_t aSize = 0, TwsStreaming aStreaming = stmNone);
  virtual bool WriteData(const std::string& aGuid, const std::string& aText);
  virtual bool WriteData(const std::string& aGuid, TStream& aStream, int32_t aSize = 0,
                         TwsStreaming aStreaming = stmNone);
  // False for a null connection, true otherwise (even when nothing could be sent).
  virtual bool WriteData(TkezWSConnection* aConnection, const std::string& aText);
  virtual bool WriteData(TkezWSConnection* aConnection, TStream& aStream);

  // The name this object sends under through a broker: Guid + "." + Protocol.
  std::string BrokerName() const { return Guid() + "." + Protocol(); }

 protected:
  void Loaded() override;
  void Notification(TkezComponent_Base* aComponent, TOperation aOperation) override;
  // The broker's server when a broker is set, otherwise the object's own.
  TkezWSComponent_Server* SendingServer() const;

 private:
  bool IsBrokerConnection(TkezWSConnection* aConnection) const;

  std::atomic<TkezWSProtocol_Server*> FBroker{nullptr};
};

class TkezWSProtocol_Subscription_Server_Base : public TkezWSProtocol_Server_Base {
 public:
  TkezWSProtocol_Subscription_Server_Base();
  ~TkezWSProtocol_Subscription_Server_Base() override;

  // This protocol's channels and their subscribers.
  TkezQueueListChannels& Subscriptions() noexcept { return *FSubscriptions; }
  bool UseMatchesMask() const noexcept { return FUseMatchesMask.load(); }
  void SetUseMatchesMask(bool value) noexcept { FUseMatchesMask.store(value); }

  TkezWSSubscriptionEvent OnSubscription;
  TkezWSSubscriptionEvent OnUnSubscription;
  TkezWSBeforeSubscriptionEvent OnBeforeSubscription;

  virtual void DoBeforeSubscription(TkezWSConnection* aConnection, const std::string& aChannel,
                                    bool& Accept);
  // Subscribe, then OnSubscription.
  virtual void DoSubscription(TkezWSConnection* aConnection, const std::string& aChannel);
  // UnSubscribe, then OnUnSubscription.
  virtual void DoUnSubscription(TkezWSConnection* aConnection, const std::string& aChannel);
  // The channel comes from the connection's LastSubscription (LastUnSubscription); delivered by
  // the notify mode, queued ones from the newest.
  virtual void DoNotifySubscription(TkezWSConnection* aConnection);
  virtual void DoNotifyUnSubscription(TkezWSConnection* aConnection);
  // A connection already in the channel stays there once.
  virtual void Subscribe(const std::string& aChannel, TkezWSConnection* aConnection);
  // The channel itself stays.
  virtual void UnSubscribe(const std::string& aChannel, TkezWSConnection* aConnection);
  // For every channel of the connection, oldest channel first: OnUnSubscription, the entry
  // Guid + "_" + channel out of the connection's own list, then UnSubscribe.
  virtual void UnSubscribeAll(TkezWSConnection* aConnection);
  // With UseMatchesMask, the channels matching aChannel as a file mask, oldest first; when none,
  // aChannel itself, or its comma parts.
  virtual void GetChannelsMatching(const std::string& aChannel, TStringList& aList);

  // Leaves every channel before OnDisconnect.
  void DoEventDisconnect(TkezWSConnection* aConnection, uint32_t aCode) override;

 private:
  void DrainSubscription();
  void DrainUnSubscription();

  std::unique_ptr<TkezQueueListChannels> FSubscriptions;
  std::atomic<bool> FUseMatchesMask{false};
  std::unique_ptr<TkezWSObjectList> FNotifySubscription;
  std::unique_ptr<TkezWSObjectList> FNotifyUnSubscription;
  bool FAsyncSubscription = false;    // under FNotifySubscription's lock
  bool FAsyncUnSubscription = false;  // under FNotifyUnSubscription's lock
};

// The browser client files this framework brings.

class TkezWSProtocol_JS_Base : public TkezWSHTTPResponse_Base {
 public:
  std::string GetFileName() const override { return "kezWebSockets.js"; }
  std::string GetResource() const override { return "KEZ_JS_KEZWEBSOCKETS"; }
};

class TkezWSProtocol_JS_Flash : public TkezWSHTTPResponse_Base {
 public:
  std::string GetFileName() const override { return "kezWebSocketsFlash.js"; }
  std::string GetResource() const override { return "KEZ_JS_KEZWEBSOCKETSFLASH"; }
};

class TkezWSProtocol_JS_EventSource : public TkezWSHTTPResponse_Base {
 public:
  std::string GetFileName() const override { return "kezWebSocketsEventSource.js"; }
  std::string GetResource() const override { return "KEZ_JS_KEZWEBSOCKETSEVENTSOURCE"; }
};

class TkezWSProtocol_HTML_Base : public TkezWSHTTPResponse_Base {
 public:
  std::string GetFileName() const override { return "kezWebSockets.html"; }
  std::string GetResource() const override { return "KEZ_HTML_KEZWEBSOCKETS"; }
};
