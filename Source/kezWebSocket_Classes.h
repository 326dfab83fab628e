// WebSocket connections and the components that report what happens on them.
//
// A connection (TkezWSConnection) is one accepted client: identity, options, the queued write
// mode, its channel list and the callbacks through which its transport reports messages. The
// transport itself (bytes, frames, closing the socket) is abstract here.
//
// A component (TkezWSComponent_Base and below) receives notifications from connection threads,
// routes them to a registered sub-protocol object or keeps them, and delivers them to the
// application's handlers on the calling thread or on the main thread, by its notify mode.
//
// Release invariant. The server owns its connections. A connection reaches the application only
// during an event; after its disconnect event the component releases it (DoReleaseConnection):
// at once, or onto the connections-free list that a timer empties. Everything that keeps a
// connection past one call pins it (TkezWSConnectionRef): the notifications waiting for the main
// thread, the held events, the connection index and the channel registries. So a connection is
// destroyed exactly once, when its owner has freed it (Free) and the last pin is gone; no event
// and no timer can reach a destroyed connection. Before a connection is released it has left
// the index and every channel, so lookups made afterwards no longer find it.
//
// Lock order: a connection's lock 1 (its registry membership), then the index's or the channel
// registry's lists, then their queues. No handler runs under any of these; the only locks held
// while a handler runs are a main-thread drain's list lock and a drained handshake list's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Classes.h"
#include "CompactLines.h"
#include "Exceptions.h"
#include "Guarded.h"
#include "Lazy.h"
#include "kezBase_Classes.h"
#include "kezTCP_Classes.h"
#include "kezWebSocket_Classes_Queues.h"
#include "kezWebSocket_Classes_SyncObjs.h"
#include "kezWebSocket_Extensions.h"
#include "kezWebSocket_OpCode.h"

KEZ_DECLARE_EXCEPTION(TkezWSException, Exception);

enum TwsSpecification { spRFC6455, spHixie76, spRFC8441 };
enum TwsFragmentedMessages { frgOnlyBuffer, frgOnlyFragmented, frgAll };
enum TwsStreaming { stmNone, stmFirst, stmContinue, stmLast, stmContinueAndLast };
enum TwsQueueMsgLevels { qmNone = 0, qmLevel0 = 1, qmLevel1 = 2, qmLevel2 = 3 };
enum TwsProtocolMessage { msgText, msgBinary, msgTextBinary };

class TkezWSConnection;
class TkezWSProtocol;
class TkezWSProtocol_Server;

using TkezWSConnectEvent = std::function<void(TkezWSConnection* Connection)>;
using TkezWSDisconnectEvent = std::function<void(TkezWSConnection* Connection, uint32_t Code)>;
using TkezWSMessageEvent =
    std::function<void(TkezWSConnection* Connection, const std::string& Text)>;
using TkezWSBinaryEvent = std::function<void(TkezWSConnection* Connection, TMemoryStream& Data)>;
using TkezWSFragmentedEvent = std::function<void(TkezWSConnection* Connection, TMemoryStream& Data,
                                                 TOpcode OpCode, bool Continuation)>;
using TkezWSErrorEvent =
    std::function<void(TkezWSConnection* Connection, const std::string& Error)>;
using TkezExceptionEvent =
    std::function<void(TkezWSConnection* Connection, const std::exception& E)>;
using TkezWSHandshakeEvent =
    std::function<void(TkezWSConnection* Connection, TStringList& Headers)>;
using TkezWSUnknownProtocolEvent = std::function<void(TkezWSConnection* Connection, bool& Accept)>;
using TkezWSOnTCPConnect = std::function<void(TkezWSConnection* Connection, bool& Accept)>;
using TkezWSSubscriptionEvent =
    std::function<void(TkezWSConnection* Connection, const std::string& Subscription)>;
using TkezWSBeforeSubscriptionEvent = std::function<void(
    TkezWSConnection* Connection, const std::string& Subscription, bool& Accept)>;
// What a connection's update callback reports.
enum TkezWSUpdateType {
  uptConnected = 1  // the handshake, or the acceptance of a raw TCP connection, is complete
};
using TkezWSUpdateEvent = std::function<void(TkezWSConnection* Connection, TkezWSUpdateType aType)>;
using TkezWSRawMessageEvent =
    std::function<void(TkezWSConnection* Connection, const std::string& Text, bool& Handled)>;

// A private copy of an exception: the class is kept for the engine's and the socket layer's own
// exceptions, any other becomes a plain Exception with the same message. With aMessage the copy
// carries that message instead.
std::unique_ptr<Exception> kezCloneException(const std::exception& E,
                                             const std::string* aMessage = nullptr);

// Queued write mode

class TkezWSQueue {
 public:
  TwsQueueMsgLevels Level = qmNone;
};

// Which kinds of outgoing message are queued, and at which level.
class TkezWSQueueOptions {
 public:
  TkezWSQueue Text;
  TkezWSQueue Binary;
  TkezWSQueue Ping;
  bool AnyLevel() const noexcept {
    return Text.Level != qmNone || Binary.Level != qmNone || Ping.Level != qmNone;
  }
};

// One queued outgoing message.
class TkezQueueObject : public TObject {
 public:
  TOpcode OpCode = opText;
  std::string Text;
  int32_t Size = 0;  // fragment size, 0 = one frame
  TwsStreaming Streaming = stmNone;

  TMemoryStream* Stream() const noexcept { return FStream.get(); }
  // A private copy of the whole source, from position 0.
  void SetStream(TStream& aSource);

 private:
  std::unique_ptr<TMemoryStream> FStream;
};

// Connections

class TkezWSConnection : public TkezTCPConnection {
 public:
  TkezWSConnection();
  ~TkezWSConnection() override;

  // The connection's own extension set: a copy of the server's configuration, negotiated once
  // during the handshake. Compression and decompression use it under the general lock. Made on
  // first use from the shared settings (ShareExtensions) when there are some.
  TkezWSExtensions& Extensions();
  // Copies another set's configuration in; the connection's message size limit stays.
  virtual void SetExtensions(const TkezWSExtensions& aExtensions);
  // The same, copied only when the connection first needs a set of its own: until a client
  // offers an extension, connections share the server's settings.
  void ShareExtensions(std::shared_ptr<const TkezWSExtensions> aSettings);
  // An extension was negotiated and compresses messages; false before a set is made.
  bool CompressionActive() const noexcept;
  bool ExtensionNegotiated() const noexcept;
  // Largest received message in bytes (default 64 MiB, 0 = no limit), decompressed or not; a
  // message over it ends the connection with close code 1009.
  int64_t MaxMessageSize() const noexcept { return FMaxMessageSize.load(); }
  void SetMaxMessageSize(int64_t value);

  virtual std::string GetURL() = 0;
  std::string URL() { return GetURL(); }

  // At this level closing only marks the connection disconnected; the transport closes.
  virtual void Disconnect() { Disconnect(1000); }
  virtual void Disconnect(uint32_t aCloseCode);
  virtual void DoClose(uint32_t aCloseCode);
  virtual void Close() { Close(1000); }
  virtual void Close(uint32_t aCloseCode);

  virtual void DoQueuePing(const std::string& aText);
  // Records the ping's time; the transport sends it.
  virtual void DoPing(const std::string& aText);
  // Send now; the transport drops them while the connection is not Enabled.
  virtual void DoWriteData(const std::string& aText, int32_t aSize, TwsStreaming aStreaming) = 0;
  virtual void DoWriteData(TStream& aStream, int32_t aSize, TwsStreaming aStreaming) = 0;

  // Write operations, from any thread. Each queues or sends by QueueOptions.
  // A whole message (stmNone) is compressed when sent, once, whatever its fragment size; the
  // frame writer raises TkezWSException "Error Deflating Frame: <reason>" when that fails.
  void WriteData(const std::string& aText, int32_t aSize = 0, TwsStreaming aStreaming = stmNone);
  void WriteData(TStream& aStream, int32_t aSize = 0, TwsStreaming aStreaming = stmNone);
  void Ping(const std::string& aText);
  // True when the pong carrying aText arrives within aTimeOut ms. Never on the reading thread.
  bool Ping(const std::string& aText, int32_t aTimeOut);
  // The next text message received within aTimeOut ms, or "". Never on the reading thread.
  std::string WriteAndWaitData(const std::string& aText, int32_t aTimeOut);

  // Channel list: comma-separated channels (strict split), letter case ignored. The callbacks run
  // after lock 0 is released.
  void DoSubscribe(const std::string& aChannels);
  void DoUnSubscribe(const std::string& aChannels);
  // True for an empty channel, or when any of the channels is in the list.
  bool Subscribed(const std::string& aChannel);
  TStringList Subscriptions();
  std::string LastSubscription() const { return LockedRead(stLastSubscription); }
  std::string LastUnSubscription() const { return LockedRead(stLastUnSubscription); }

  // Marking the connection disconnected the first time discards every queued message.
  void SetDisconnected(bool Value);
  // Wakes the thread that reads this connection, so that it acts on a queued write or a
  // disconnect now instead of when the peer next sends; any thread.
  virtual void WakeReader() noexcept {}
  bool Disconnected() const noexcept { return FDisconnected.load(std::memory_order_acquire); }

  // Notifiers through which the transport reports; each calls its callback when assigned.
  void DoOnMessage(const std::string& aText);
  void DoOnBinary(TMemoryStream& aStream);
  void DoOnFragmented(TMemoryStream& aStream, TOpcode aOpCode, bool aContinuation);
  void DoOnUpdate(TkezWSUpdateType aType);
  void DoOnHandshake(TStringList& aHeaders);

  // Set by the owning server before the connection is shared.
  TkezWSUpdateEvent OnUpdate;
  TkezWSMessageEvent OnMessage;
  TkezWSBinaryEvent OnBinary;
  TkezWSHandshakeEvent OnHandshake;
  TkezWSSubscriptionEvent OnSubscription;
  TkezWSSubscriptionEvent OnUnSubscription;
  TkezWSFragmentedEvent OnFragmented;

  // Queues: set QueueOptions before the connection is shared.
  TkezWSQueueOptions& QueueOptions() noexcept { return FQueueOptions; }
  // Level 0, 1 or 2; made on first use.
  TkezQueueList& QueueLevel(int aLevel);
  // The same, null while nothing was ever queued at that level.
  TkezQueueList* QueueLevelMade(int aLevel) const;

  // Per-protocol data items, owned by the queue; made on first use.
  TkezQueue& ProtocolData();
  // Extra handshake response lines; used on the connection's thread. Once the handshake is
  // answered they are kept folded into one text until read again.
  TStringList& HeadersResponse();

  uint32_t CloseCode() const noexcept { return FCloseCode.load(std::memory_order_acquire); }
  void SetCloseCode(uint32_t value) noexcept { FCloseCode.store(value, std::memory_order_release); }
  std::string CloseReason() const { return LockedRead(stCloseReason); }
  void SetCloseReason(std::string_view value) { LockedWrite(stCloseReason, value); }
  std::string MsgError() const { return LockedRead(stMsgError); }
  void SetMsgError(std::string_view value) { LockedWrite(stMsgError, value); }
  TwsSpecification Specification() const noexcept { return FSpecification.load(); }
  void SetSpecification(TwsSpecification value) noexcept { FSpecification.store(value); }
  bool Masked() const noexcept { return FMasked.load(); }
  void SetMasked(bool value) noexcept { FMasked.store(value); }
  // The offered names at creation, the negotiated name after the handshake.
  std::string Protocol() const { return LockedRead(FProtocol); }
  void SetProtocol(std::string value) { LockedWrite(FProtocol, std::move(value)); }
  bool ValidateUTF8() const noexcept { return FValidateUTF8.load(); }
  void SetValidateUTF8(bool value) noexcept { FValidateUTF8.store(value); }
  // Whether any frame received counts as an answer to the heartbeat's pings.
  bool AnyFrameAlive() const noexcept { return FAnyFrameAlive.load(); }
  void SetAnyFrameAlive(bool value) noexcept { FAnyFrameAlive.store(value); }
  bool RaiseDisconnectExceptions() const noexcept { return FRaiseDisconnectExceptions.load(); }
  void SetRaiseDisconnectExceptions(bool value) noexcept {
    FRaiseDisconnectExceptions.store(value);
  }
  TwsFragmentedMessages FragmentedMessages() const noexcept { return FFragmentedMessages.load(); }
  void SetFragmentedMessages(TwsFragmentedMessages value) noexcept {
    FFragmentedMessages.store(value);
  }
  bool CleanDisconnect() const noexcept { return FCleanDisconnect.load(); }
  void SetCleanDisconnect(bool value) noexcept { FCleanDisconnect.store(value); }
  void SetURL(std::string value) { LockedWrite(FURL, std::move(value)); }
  TObject* ApiData() const noexcept { return FApiData.load(); }
  void SetApiData(TObject* value) noexcept { FApiData.store(value); }
  // TDateTime days (DateUtils.h).
  double LastPing() const noexcept { return FLastPing.load(); }
  double LastPong() const noexcept { return FLastPong.load(); }
  double FirstPing() const noexcept { return FFirstPing.load(); }
  void SetFirstPing(double value) noexcept { FFirstPing.store(value); }
  void SetLastPong(double value) noexcept { FLastPong.store(value); }
  std::string Pong() const { return LockedRead(stPong); }
  // The reader records each pong received.
  void SetPong(std::string_view aText);
  bool Enabled() const noexcept { return FEnabled.load(std::memory_order_acquire); }
  void SetEnabled(bool value) noexcept { FEnabled.store(value, std::memory_order_release); }
  bool NotifyConnection() const noexcept { return FNotifyConnection.load(); }
  void SetNotifyConnection(bool value) noexcept { FNotifyConnection.store(value); }
  bool NotifyDisconnection() const noexcept { return FNotifyDisconnection.load(); }
  void SetNotifyDisconnection(bool value) noexcept { FNotifyDisconnection.store(value); }

 protected:
  // After the handshake's response is written: both header lists are kept as text until read.
  virtual void CompactHeaders() { FHeadersResponse.Compact(); }

  std::string FURL;

 private:
  friend class TkezWSComponent_Server;

  void Enqueue(TwsQueueMsgLevels aLevel, std::unique_ptr<TkezQueueObject> aItem);
  void DiscardQueued();
  static void WaitStep();

  TLazy<TkezWSExtensions> FExtensions;
  // The settings FExtensions is made from; set before the connection is shared.
  std::shared_ptr<const TkezWSExtensions> FExtensionsShared;
  std::atomic<int64_t> FMaxMessageSize{kezWSDefaultMaxMessageSize};
  TLazy<TkezQueueList> FQueueLevel0;
  TLazy<TkezQueueList> FQueueLevel1;
  TLazy<TkezQueueList> FQueueLevel2;
  TkezWSQueueOptions FQueueOptions;
  std::atomic<uint32_t> FCloseCode{0};
  std::atomic<TwsSpecification> FSpecification{spRFC6455};
  std::atomic<bool> FMasked{false};
  std::string FProtocol;
  std::atomic<bool> FValidateUTF8{false};
  std::atomic<bool> FAnyFrameAlive{false};
  std::atomic<bool> FRaiseDisconnectExceptions{true};
  std::atomic<TwsFragmentedMessages> FFragmentedMessages{frgOnlyBuffer};
  std::atomic<bool> FCleanDisconnect{true};
  TLazy<TkezQueue> FProtocolData;
  std::atomic<TObject*> FApiData{nullptr};
  std::unique_ptr<TStringList> FSubscriptions;  // under lock 0
  std::atomic<bool> FDisconnected{false};
  std::atomic<double> FLastPing{0};
  std::atomic<double> FLastPong{0};
  std::atomic<double> FFirstPing{0};
  TCompactLines<TStringList> FHeadersResponse;
  std::atomic<bool> FEnabled{false};
  std::atomic<bool> FNotifyConnection{true};
  std::atomic<bool> FNotifyDisconnection{true};
  // Under lock 1: the server has dropped the connection from its index and channels, so it
  // must not add it again.
  bool FRegistryClosed = false;
};

// The operations a transport implements.
class TkezWSConnection_Abstract : public TkezWSConnection {
 public:
  // Bytes received and not yet consumed.
  virtual int64_t GetReadBufferSize() = 0;
  // Appends up to aCount buffered bytes (-1: all) to aBytes and counts them in RecBytes.
  virtual void ReadBytes(TBytes& aBytes, int64_t aCount) = 0;
  // Writes all the bytes and counts them in SendBytes.
  virtual void WriteBytes(const TBytes& aBytes) = 0;
  // The text followed by CR LF.
  virtual void WriteLn(const std::string& aText) = 0;
  // Collecting writes takes no lock: frame writers hold the general lock around the span.
  virtual void WriteBufferOpen() = 0;
  virtual void WriteBufferFlush() = 0;
  virtual void WriteBufferClose() = 0;
};

// A pin on a connection (see the release invariant above).
class TkezWSConnectionRef {
 public:
  TkezWSConnectionRef() = default;
  explicit TkezWSConnectionRef(TkezWSConnection* aConnection) noexcept;
  TkezWSConnectionRef(const TkezWSConnectionRef& other) noexcept
      : TkezWSConnectionRef(other.FConnection) {}
  TkezWSConnectionRef(TkezWSConnectionRef&& other) noexcept : FConnection(other.FConnection) {
    other.FConnection = nullptr;
  }
  TkezWSConnectionRef& operator=(TkezWSConnectionRef other) noexcept {
    std::swap(FConnection, other.FConnection);
    return *this;
  }
  ~TkezWSConnectionRef();

  TkezWSConnection* get() const noexcept { return FConnection; }
  TkezWSConnection* operator->() const noexcept { return FConnection; }
  explicit operator bool() const noexcept { return FConnection != nullptr; }
  void reset() noexcept { TkezWSConnectionRef().swap(*this); }
  void swap(TkezWSConnectionRef& other) noexcept { std::swap(FConnection, other.FConnection); }

 private:
  TkezWSConnection* FConnection = nullptr;
};

// Items and lists of the server's connection index and channel registry

class TkezQueueItemConnection : public TkezQueueItemBase {
 public:
  TkezWSConnection* Connection() const noexcept { return FConnection.get(); }
  // A connection gives the item its Guid as ID.
  void SetConnection(TkezWSConnection* value);

 private:
  TkezWSConnectionRef FConnection;
};

// Live connections by Guid. Beside the buckets, a hash index answers the lookups of every write
// by Guid (a relay among thousands of connections) in one step; it names the first item of each
// Guid, as a bucket's scan would find it.
class TkezCacheQueueListConnections : public TkezCacheQueueList {
 public:
  // The connection, or null. Valid while the caller otherwise knows it is alive; prefer
  // AcquireConnection from other threads.
  TkezWSConnection* GetConnection(const std::string& aGuid);
  // The connection pinned, or an empty reference.
  TkezWSConnectionRef AcquireConnection(const std::string& aGuid);
  // aItem is a TkezQueueItemConnection.
  void AddItem(TkezQueueItemBase* aItem) override;
  bool DeleteItem(const std::string& aID) override;

 private:
  TkezWSConnection* FindConnection(const std::string& aGuid);

  std::shared_mutex FLookupLock;  // lookups shared, additions and deletions exclusive
  // Keys view the items' IDs, which stay put while the items are listed.
  std::unordered_map<std::string_view, TkezQueueItemConnection*> FIndex;
  size_t FRepeatedIDs = 0;  // items added under an ID already listed
};

class TkezQueueItemChannel : public TkezQueueNameItemBase {
 public:
  // The connection's Guid becomes the ID, the channel the Queue.
  TkezQueueItemChannel(TkezWSConnection* aConnection, std::string aChannel);
  TkezWSConnection* Connection() const noexcept { return FConnection.get(); }

 private:
  TkezWSConnectionRef FConnection;
};

// Channels and their subscribers.
class TkezQueueListChannels : public TkezQueueNameListBase {
 public:
  // The channels that hold aID, the newest channel first.
  void GetChannels(const std::string& aID, TStringList& aList);
  // The subscribers of aChannel, pinned, the latest first; the channel is made when absent.
  void GetConnections(const std::string& aChannel, std::vector<TkezWSConnectionRef>& aList);
};

class TkezQueueItemProtocolMessage : public TkezQueueItemBase {
 public:
  TObject* WSMessage() const noexcept { return FWSMessage.get(); }
  void SetWSMessage(std::unique_ptr<TObject> value) noexcept { FWSMessage = std::move(value); }

 private:
  std::unique_ptr<TObject> FWSMessage;
};

// Notifications waiting for the main thread, and held events

class TkezWSNotifyObject : public TObject {
 public:
  TkezWSConnectionRef FConnection;
  std::string FText;
  std::string FText1;  // fragments: "1" when the fragment continues a message
  int32_t FInt = 0;    // disconnect: close code; fragment: opcode
  std::unique_ptr<Exception> FRawException;

  TMemoryStream& Stream();
  bool HasStream() const noexcept { return FStream != nullptr; }

 private:
  std::unique_ptr<TMemoryStream> FStream;
};

class TkezWSObjectList : public TkezThreadList {
 public:
  TkezWSObjectList();
  ~TkezWSObjectList() override;

  void AddNotifyObject(TkezWSConnection* aConnection);
  void AddNotifyObject(TkezWSConnection* aConnection, int32_t aInt);
  void AddNotifyObject(TkezWSConnection* aConnection, TStream& aStream);
  void AddNotifyObject(TkezWSConnection* aConnection, const std::string& aText);
  void AddNotifyObject(TkezWSConnection* aConnection, const std::string& aText,
                       const std::string& aText1);
  void AddNotifyObject(TkezWSConnection* aConnection, TStream& aStream, TOpcode aOpCode,
                       bool aContinuation);
  void AddNotifyObject(TkezWSConnection* aConnection, const std::string& aText,
                       const std::exception* aException);

  // The oldest notification, or null.
  std::unique_ptr<TkezWSNotifyObject> TakeFirst();
  std::unique_ptr<TkezWSNotifyObject> TakeLast();
  // Destroys every notification; with aFreeConnection their connections are freed first.
  void DeleteAll(bool aFreeConnection);

 private:
  void Append(std::unique_ptr<TkezWSNotifyObject> aItem);
};

// Options the components publish; assigning copies

class TkezWSSpecifications {
 public:
  struct TDrafts {
    bool Hixie76 = true;
  };
  bool RFC6455 = true;
  bool RFC8441 = false;
  TDrafts Drafts;
};

class TkezWSLogFile {
 public:
  bool Enabled = false;
  std::string FileName;
  bool UnMaskFrames = true;
};

class TkezWSHeartBeat_Options {
 public:
  bool Enabled = false;
  int32_t Interval = 300;  // seconds
  int32_t Timeout = 0;     // seconds; 0: no time-out check
  // Every frame received counts as an answer to the pings, not only a pong: clients that keep
  // sending but never answer pings stay connected.
  bool AnyFrameAlive = false;
};

class TkezWSConnection;
// The heartbeat's time-out check for one connection at aNow: true when it has not answered (a
// pong, or any frame with AnyFrameAlive) within Timeout, counted from the last ping or from the
// first unanswered one as Interval and Timeout compare. A connection that answers has its
// first-ping mark cleared.
bool kezHeartBeatOverdue(TkezWSConnection& aConnection, const TkezWSHeartBeat_Options& aOptions,
                         double aNow);

class TkezTCPKeepAlive {
 public:
  bool Enabled = false;
  int32_t Time = 7200000;   // ms
  int32_t Interval = 1000;  // ms
};

class TkezTCPWatchDog_Options {
 public:
  bool Enabled = false;
  int32_t Interval = 60;  // seconds
  int32_t Attempts = 0;   // 0: no limit
};

class TkezWSWatchDogMonitorServer_Options {
 public:
  bool Enabled = false;
  int32_t Timeout = 10;  // seconds
};

class TkezWSWatchDogServer_Options : public TkezTCPWatchDog_Options {
 public:
  TkezWSWatchDogMonitorServer_Options Monitor;
};

class TkezWSConnections_Options {
 public:
  bool Enabled = true;
  int32_t CacheSize = 100;
  int32_t GroupLevel = 1;
};

class TkezWSChannels_Options {
 public:
  bool Enabled = true;
};

class TkezWSConnectionsFree_Options {
 public:
  bool Enabled = true;
  int32_t Interval = 60;  // seconds
};

// The server's connection options; each connection gets a copy of the per-connection ones when
// it is created.
class TkezWSOptionsServer {
 public:
  bool CleanDisconnect = false;
  TwsFragmentedMessages FragmentedMessages = frgOnlyBuffer;
  bool HTMLFiles = false;
  bool JavascriptFiles = true;
  // Milliseconds; read through EffectiveReadTimeOut.
  int32_t ReadTimeOut = 10;
  int32_t WriteTimeOut = 0;  // milliseconds, 0 = none
  bool RaiseDisconnectExceptions = true;
  bool ValidateUTF8 = false;
  // Largest received message in bytes, decompressed or not; 0 = no limit. A message over it
  // ends its connection with close code 1009.
  int64_t MaxMessageSize = kezWSDefaultMaxMessageSize;

  // A stored value of 0 or less reads as (and becomes) 1.
  int32_t EffectiveReadTimeOut() {
    if (ReadTimeOut <= 0) ReadTimeOut = 1;
    return ReadTimeOut;
  }
};

class TkezWSOptimization_Options {
 public:
  TkezWSConnections_Options Connections;
  TkezWSChannels_Options Channels;
  TkezWSConnectionsFree_Options ConnectionsFree;
};

// Components

class TkezWSComponent_Base : public TkezTCPComponent_Base {
 public:
  TkezWSComponent_Base();
  ~TkezWSComponent_Base() override;

  // Assign before traffic flows.
  TkezWSConnectEvent OnConnect;
  TkezWSDisconnectEvent OnDisconnect;
  TkezWSMessageEvent OnMessage;
  TkezWSBinaryEvent OnBinary;
  TkezWSFragmentedEvent OnFragmented;
  TkezWSErrorEvent OnError;
  TkezExceptionEvent OnException;

  // Event operations: one handler each, when assigned. Messages, binaries and fragments are held
  // instead while QueueMessages is true.
  virtual void DoEventConnect(TkezWSConnection* aConnection);
  virtual void DoEventDisconnect(TkezWSConnection* aConnection, uint32_t aCode);
  virtual void DoEventMessage(TkezWSConnection* aConnection, const std::string& aText);
  virtual void DoEventBinary(TkezWSConnection* aConnection, TMemoryStream& aData);
  virtual void DoEventFragmented(TkezWSConnection* aConnection, TMemoryStream& aData,
                                 TOpcode aOpCode, bool aContinuation);
  virtual void DoEventError(TkezWSConnection* aConnection, const std::string& aError);
  // Without an exception a temporary one carries the text; one with an empty message gets the
  // text.
  virtual void DoEventException(TkezWSConnection* aConnection, const std::string& aText,
                                const std::exception* aException);

  // Notify operations, called on connection threads: route, then deliver by the notify mode.
  virtual void DoNotifyConnect(TkezWSConnection* aConnection);
  // Delivers the disconnect event, then releases the connection.
  virtual void DoNotifyDisconnect(TkezWSConnection* aConnection);
  virtual void DoNotifyMessage(TkezWSConnection* aConnection);
  virtual void DoNotifyBinary(TkezWSConnection* aConnection);
  virtual void DoNotifyFragmented(TkezWSConnection* aConnection, TMemoryStream& aData,
                                  TOpcode aOpCode, bool aContinuation);
  virtual void DoNotifyError(TkezWSConnection* aConnection);
  virtual void DoNotifyException(TkezWSConnection* aConnection);
  virtual void DoNotifyException(const std::string& aText, const std::exception& E);

  // Entry points of the catch-alls: report, then drop the connection. Nothing escapes.
  virtual void DoError(TkezWSConnection* aConnection, const std::string& aText) noexcept;
  virtual void DoException(TkezWSConnection* aConnection, const std::string& aText,
                           const std::exception& E) noexcept;

  bool QueueMessages() const noexcept { return FQueueMessages.load(std::memory_order_acquire); }
  // Ignored while held events are delivered; false delivers them on the calling thread.
  virtual void SetQueueMessages(bool Value);
  void QueueClear() { DoQueueClear(); }

 protected:
  virtual void DoProcessQueue();
  virtual void DoQueueClear();

  // The first statement of every destructor from here down: no drain runs afterwards.
  void BeginDestroy() noexcept;

  // Runs the drain on the main thread: posted under neAsynchronous, waited for under
  // neSynchronous. A drain posted before the component is destroyed does nothing afterwards.
  void PostDrain(std::function<void()> aDrain);
  // Runs the drain on the main thread and waits for it, whatever the notify mode.
  void SynchronizeDrain(std::function<void()> aDrain);
  // Holds the list's lock for the whole run; a drain started from inside a handler of the same
  // kind returns at once. aDeliver gets each item in order (from the last with aFromLast).
  void DrainList(TkezWSObjectList& aList, bool& aRunning,
                 const std::function<void(TkezWSNotifyObject&)>& aDeliver, bool aFromLast = false);
  // Drops connection events while destroying, for a null connection and for internal ones.
  bool IsDeliverable(TkezWSConnection* aConnection) const;

 private:
  struct TLiveness {
    std::recursive_mutex Lock;
    bool Alive = true;
  };

  std::function<void()> GuardedDrain(std::function<void()> aDrain);
  void DeliverDisconnect(TkezWSConnection* aConnection, uint32_t aCode);
  void DrainConnect();
  void DrainDisconnect();
  void DrainMessage();
  void DrainBinary();
  void DrainFragmented();
  void DrainError();
  void DrainException();
  template <class Deliver>
  void DeliverHeld(TkezWSObjectList& aList, Deliver aDeliver);

  std::atomic<bool> FQueueMessages{false};
  std::atomic<bool> FQueueProcessing{false};
  std::unique_ptr<TkezWSObjectList> FQueueMessage;
  std::unique_ptr<TkezWSObjectList> FQueueBinary;
  std::unique_ptr<TkezWSObjectList> FQueueFragmented;

  std::unique_ptr<TkezWSObjectList> FNotifyConnect;
  std::unique_ptr<TkezWSObjectList> FNotifyDisconnect;
  std::unique_ptr<TkezWSObjectList> FNotifyMessage;
  std::unique_ptr<TkezWSObjectList> FNotifyBinary;
  std::unique_ptr<TkezWSObjectList> FNotifyFragmented;
  std::unique_ptr<TkezWSObjectList> FNotifyError;
  std::unique_ptr<TkezWSObjectList> FNotifyException;
  // Each read and written under its list's lock.
  bool FAsyncConnect = false;
  bool FAsyncDisconnect = false;
  bool FAsyncMessage = false;
  bool FAsyncBinary = false;
  bool FAsyncFragmented = false;
  bool FAsyncError = false;
  bool FAsyncException = false;

  std::shared_ptr<TLiveness> FLiveness = std::make_shared<TLiveness>();
};

// A sub-protocol object: receives the events of the connections that negotiated its name.
class TkezWSProtocol : public TkezWSComponent_Base {
 public:
  TkezWSProtocol() = default;
  ~TkezWSProtocol() override;

  // Optional qualifier: the object is also reachable as Guid + "." + Protocol.
  std::string Guid() const { return FGuid.Load(); }
  void SetGuid(std::string value) { FGuid.Store(std::move(value)); }
  // One name or several separated by commas.
  std::string Protocol() const { return FProtocol.Load(); }
  void SetProtocol(std::string value) { FProtocol.Store(std::move(value)); }
  TwsProtocolMessage MsgType() const noexcept { return FMsgType.load(); }
  void SetMsgType(TwsProtocolMessage value) noexcept { FMsgType.store(value); }

  TkezWSRawMessageEvent OnRawMessage;

  // Hooks the broker calls on the objects attached to it.
  virtual void DoBrokerConnect(TkezWSConnection* aConnection) {}
  virtual void DoBrokerBeforeDisconnect(TkezWSConnection* aConnection) {}
  virtual void DoBrokerDisconnect(TkezWSConnection* aConnection) {}
  // True when OnRawMessage took the text.
  virtual bool DoRawMessage(TkezWSConnection* aConnection, const std::string& aText);

  // The item gets aIdentifier as ID and belongs to the connection from now on.
  void AddProtocolData(TkezWSConnection* aConnection, const std::string& aIdentifier,
                       std::unique_ptr<TkezQueueItemProtocolMessage> aItem);
  TkezQueueItemProtocolMessage* GetProtocolData(TkezWSConnection* aConnection,
                                                const std::string& aIdentifier);

 private:
  TGuarded<std::string> FGuid;
  TGuarded<std::string> FProtocol;
  std::atomic<TwsProtocolMessage> FMsgType{msgText};
};

class TkezWSComponent : public TkezWSComponent_Base {
 public:
  TkezWSComponent();
  ~TkezWSComponent() override;

  TkezWSHandshakeEvent OnHandshake;

  // True when aProtocol names the object: Protocol or Guid + "." + Protocol, or one of the comma
  // parts of Protocol, bare or qualified; letter case ignored.
  virtual bool IsProtocolMatch(const std::string& aProtocol, TkezWSProtocol* aObject);
  // The object gets the component's notify mode and joins the list.
  virtual void DoRegisterProtocol(TkezWSProtocol* aObject);
  // A plain protocol object owned by the component, with the component's seven handlers, unless
  // an object of that exact name is registered already.
  virtual void DoRegisterProtocol(const std::string& aProtocol);
  // Leaves the list; the object is not destroyed.
  virtual void DoUnRegisterProtocol(TkezWSProtocol* aObject);
  // Every object of that exact name leaves the list; those the component made are destroyed.
  virtual void DoUnRegisterProtocol(const std::string& aProtocol);
  // The registered objects in registration order.
  std::vector<TkezWSProtocol*> ProtocolObjects() const;

  void RegisterAPI(TObject* aAPI) noexcept { FAPI.store(aAPI); }
  void UnRegisterAPI() noexcept { FAPI.store(nullptr); }
  TObject* API() const noexcept { return FAPI.load(); }

  virtual TkezWSSpecifications Specifications() const { return FSpecifications.Load(); }
  void SetSpecifications(const TkezWSSpecifications& value) { FSpecifications.Store(value); }
  TkezWSLogFile LogFile() const { return FLogFile.Load(); }
  void SetLogFile(const TkezWSLogFile& value) { FLogFile.Store(value); }
  TkezWSHeartBeat_Options HeartBeat() const { return FHeartBeat.Load(); }
  void SetHeartBeat(const TkezWSHeartBeat_Options& value) { FHeartBeat.Store(value); }
  TkezTCPKeepAlive TCPKeepAlive() const { return FTCPKeepAlive.Load(); }
  void SetTCPKeepAlive(const TkezTCPKeepAlive& value) { FTCPKeepAlive.Store(value); }
  // The offered extensions, made on first use; both disabled until configured. Change them only
  // while no connection is being created: each new connection copies them.
  TkezWSExtensions& Extensions();
  void SetExtensions(const TkezWSExtensions& value) { Extensions().Assign(value); }
  virtual TkezTCPWatchDog_Options WatchDogOptions() const { return {}; }
  int32_t WatchDogAttempts() const noexcept { return FWatchDogAttempts.load(); }
  void SetWatchDogAttempts(int32_t value) noexcept { FWatchDogAttempts.store(value); }
  bool WatchDogEnabled() const noexcept { return FWatchDogEnabled.load(); }

  void SetNotifyEvents(TwsNotifyEvent value) override;

  // Heartbeat and watchdog timers: made when started, carrying the notify mode; a period of 0
  // or less makes the timer without starting it.
  virtual void DoStartHeartBeat();
  virtual void DoStopHeartBeat();
  // The heartbeat time-out timer: made on first use; a running one keeps running.
  void DoStartHeartBeatTimeout();
  virtual void DoStartWatchDog();
  virtual void DoStopWatchDog();
  bool HeartBeatRunning() const;
  bool WatchDogRunning() const;

  // Sends the connection's queued messages on the calling thread: levels 0, 1, 2, each in the
  // order queued, only while the connection is Enabled.
  virtual void DoSendQueuedMessages(TkezWSConnection* aConnection);

  virtual void DoEventHandshake(TkezWSConnection* aConnection, TStringList& aHeaders);
  // Under neNoSync at once; otherwise on the main thread while the connection's thread waits.
  virtual void DoNotifyHandshake(TkezWSConnection* aConnection);

  // Routing: a connection with a sub-protocol goes to the matching objects instead.
  void DoNotifyConnect(TkezWSConnection* aConnection) override;
  void DoNotifyDisconnect(TkezWSConnection* aConnection) override;
  void DoNotifyMessage(TkezWSConnection* aConnection) override;
  void DoNotifyBinary(TkezWSConnection* aConnection) override;
  void DoNotifyFragmented(TkezWSConnection* aConnection, TMemoryStream& aData, TOpcode aOpCode,
                          bool aContinuation) override;
  void DoNotifyError(TkezWSConnection* aConnection) override;
  void DoNotifyException(TkezWSConnection* aConnection) override;
  using TkezWSComponent_Base::DoNotifyException;

 protected:
  // Timer handlers; the server fills in the ticks. An exception in a tick is reported without a
  // connection.
  virtual void OnHeartBeatTimerEvent(TObject* Sender) {}
  virtual void OnHeartBeatTimerExceptionEvent(TObject* Sender, const std::exception& E);
  virtual void OnHeartBeatTimeoutTimerEvent(TObject* Sender) {}
  virtual void OnHeartBeatTimeoutTimerExceptionEvent(TObject* Sender, const std::exception& E);
  virtual void OnWatchDogTimerEvent(TObject* Sender) {}
  virtual void OnWatchDogTimerExceptionEvent(TObject* Sender, const std::exception& E);

  void Notification(TkezComponent_Base* aComponent, TOperation aOperation) override;
  void BeginDestroy() noexcept;

 private:
  // Calls aNotify on every registered object matching the connection's sub-protocol; false when
  // the connection has none.
  bool RouteToProtocols(TkezWSConnection* aConnection,
                        const std::function<void(TkezWSProtocol*)>& aNotify);
  TkezWSProtocol* FirstMatch(const std::string& aProtocol);
  void DrainHandshake();
  TkezTimer* MakeTimer(const char* aName, int32_t aInterval,
                       void (TkezWSComponent::*aTick)(TObject*),
                       void (TkezWSComponent::*aFault)(TObject*, const std::exception&));

  TkezThreadList FProtocolObjectList;
  std::vector<TkezWSProtocol*> FOwnedProtocols;  // under FProtocolObjectList's lock
  std::atomic<TObject*> FAPI{nullptr};
  TGuarded<TkezWSSpecifications> FSpecifications;
  TGuarded<TkezWSLogFile> FLogFile;
  TGuarded<TkezWSHeartBeat_Options> FHeartBeat;
  TGuarded<TkezTCPKeepAlive> FTCPKeepAlive;
  std::once_flag FExtensionsOnce;
  std::unique_ptr<TkezWSExtensions> FExtensions;
  std::atomic<int32_t> FWatchDogAttempts{0};
  std::atomic<bool> FWatchDogEnabled{false};
  mutable std::recursive_mutex FTimersLock;
  TkezTimer* FHeartBeatTimer = nullptr;
  TkezTimer* FHeartBeatTimeoutTimer = nullptr;
  TkezTimer* FWatchDogTimer = nullptr;
  TkezThreadList FSyncHandshake;
};

// The server side: the connection index, the channel registry, the delayed release of closed
// connections, the offered sub-protocol names. The concrete server supplies the connection list
// and the sending operations.
class TkezWSComponent_Server : public TkezWSComponent {
 public:
  TkezWSComponent_Server();
  ~TkezWSComponent_Server() override;

  TkezWSUnknownProtocolEvent OnUnknownProtocol;

  void RegisterProtocol(TkezWSProtocol_Server* aObject);
  void RegisterProtocol(const std::string& aProtocol) { DoRegisterProtocol(aProtocol); }
  void UnRegisterProtocol(TkezWSProtocol_Server* aObject);
  void UnRegisterProtocol(const std::string& aProtocol) { DoUnRegisterProtocol(aProtocol); }

  // The comma list of names offered in the handshake: "broker.morvane" first when an object of
  // exactly that name is registered, then every other object's names, qualified with its Guid.
  std::string GetProtocolNames();

  virtual void Broadcast(const std::string& aMessage, const std::string& aChannel = "",
                         const std::string& aProtocol = "", const std::string& aExclude = "",
                         const std::string& aInclude = "") = 0;
  virtual void Broadcast(TStream& aStream, const std::string& aChannel = "",
                         const std::string& aProtocol = "", const std::string& aExclude = "",
                         const std::string& aInclude = "", int32_t aSize = 0,
                         TwsStreaming aStreaming = stmNone) = 0;
  // True when the message was handed to a connection.
  virtual bool WriteData(const std::string& aGuid, const std::string& aMessage) = 0;
  virtual bool WriteData(const std::string& aGuid, TStream& aStream, int32_t aSize = 0,
                         TwsStreaming aStreaming = stmNone) = 0;
  // The server's own connection list: connections found between the two stay alive until
  // UnLockList.
  virtual void LockList() = 0;
  virtual void UnLockList() = 0;
  virtual int Count() = 0;
  virtual TkezWSConnection* GetConnectionByIndex(int Index) = 0;

  // Accept starts false; false without a handler.
  virtual bool DoUnknownProtocol(TkezWSConnection* aConnection);

  // With the ConnectionsFree optimisation the connection waits on the connections-free list;
  // otherwise it is freed at once.
  void DoReleaseConnection(TkezSocketConnection_Base* aConnection) override;
  virtual void DoStartConnectionsFree();
  // Stops the timer and frees every waiting connection.
  virtual void DoStopConnectionsFree();
  // Frees every connection waiting on the connections-free list (the timer's tick).
  void FreeReleasedConnections();
  int ConnectionsFreeCount();

  // Bookkeeping before routing: the index on connect; the index and the channels on disconnect.
  void DoNotifyConnect(TkezWSConnection* aConnection) override;
  void DoNotifyDisconnect(TkezWSConnection* aConnection) override;

  // Wired to each connection's OnSubscription and OnUnSubscription when the Channels
  // optimisation is enabled.
  void OnConnectionSubscriptionEvent(TkezWSConnection* aConnection, const std::string& aChannel);
  void OnConnectionUnSubscriptionEvent(TkezWSConnection* aConnection, const std::string& aChannel);

  TkezCacheQueueListConnections& Connections();
  TkezQueueListChannels& Channels() noexcept { return *FChannels; }

  TkezWSOptimization_Options Optimizations() const { return FOptimizations.Load(); }
  void SetOptimizations(const TkezWSOptimization_Options& value) { FOptimizations.Store(value); }
  TkezWSWatchDogServer_Options WatchDog() const { return FWatchDog.Load(); }
  virtual void SetWatchDog(const TkezWSWatchDogServer_Options& value) { FWatchDog.Store(value); }
  TkezTCPWatchDog_Options WatchDogOptions() const override { return WatchDog(); }
  void SetNotifyEvents(TwsNotifyEvent value) override;

 protected:
  virtual void OnConnectionsFreeTimerEvent(TObject* Sender);
  virtual void OnConnectionsFreeTimerExceptionEvent(TObject* Sender, const std::exception& E);
  void BeginDestroy() noexcept;

 private:
  std::once_flag FConnectionsOnce;
  std::unique_ptr<TkezCacheQueueListConnections> FConnections;
  std::unique_ptr<TkezQueueListChannels> FChannels;
  // Each entry pins its connection.
  TkezThreadList FConnectionsFree;
  std::mutex FConnectionsFreeTimerLock;
  TkezTimer* FConnectionsFreeTimer = nullptr;
  TGuarded<TkezWSOptimization_Options> FOptimizations;
  TGuarded<TkezWSWatchDogServer_Options> FWatchDog;
};
