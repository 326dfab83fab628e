#include "kezWebSocket_Classes.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>

#include "DateUtils.h"
#include "IdTransport.h"
#include "MainThread.h"
#include "SysUtils.h"
#include "kezBase_Helpers.h"
#include "kezWebSocket_Protocol_Base_Server.h"

namespace {

// Listed first by GetProtocolNames, and used as the fallback target of a disconnect whose protocol
// name contains this text without matching any object.
constexpr const char* kBrokerProtocol = "broker.morvane";
// Lock 0 guards the channel list; lock 1 the membership in the server's registries.
constexpr int kChannelLock = 0;
constexpr int kRegistryLock = 1;

// Holds one of a connection's indexed locks for a scope.
class TIndexedLock {
 public:
  // Copying is deleted so that each DoEnterCS is paired with exactly one DoLeaveCS, including when
  // the scope is left by an exception.
  TIndexedLock(TkezSocketConnection_Base& connection, int index)
      : FConnection(connection), FIndex(index) {
    FConnection.DoEnterCS(FIndex);
  }
  ~TIndexedLock() { FConnection.DoLeaveCS(FIndex); }
  TIndexedLock(const TIndexedLock&) = delete;
  TIndexedLock& operator=(const TIndexedLock&) = delete;

 private:
  TkezSocketConnection_Base& FConnection;
  int FIndex;
};

TkezDelimitedStringList SplitChannels(const std::string& aChannels) {
  TkezDelimitedStringList parts;
  parts.SetDelimitedText(aChannels);
  return parts;
}

// The product is formed in 64 bits and then clamped: 3,000,000 s gives 3,000,000,000 ms, which
// exceeds the int32 maximum and becomes 2,147,483,647. Negative seconds stay negative, and callers
// enable a timer only for intervals above 0.
int32_t SecondsToInterval(int32_t seconds) {
  int64_t ms = static_cast<int64_t>(seconds) * 1000;
  return static_cast<int32_t>(std::clamp<int64_t>(ms, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

// A component's timer: stopping it from the component waits for a tick running elsewhere, so
// that no tick outlives the component.
class TkezComponentTimer : public TkezTimer {
 public:
  using TkezTimer::TkezTimer;
  // True in the cases where waiting for the timer's thread would mean the caller waiting on
  // itself.
  bool RunsHandlerHere() const noexcept {
    return IsCurrentThread() || IsExecutingOnCurrentThread();
  }
  void StopCalls() { StopMainThreadCalls(); }
};

// From inside one of the timer's own handlers the timer is left to free itself; from anywhere
// else the thread is stopped and waited for.
void StopTimer(TkezTimer* aTimer) {
  if (aTimer == nullptr) return;
  // Every timer handed to this function is made in this file as a TkezComponentTimer (MakeTimer,
  // DoStartConnectionsFree), which the downcast relies on.
  auto* timer = static_cast<TkezComponentTimer*>(aTimer);
  if (timer->RunsHandlerHere()) {
    ReleaseTimer(aTimer);
    return;
  }
  // Pending calls toward the main thread are stopped before the wait, and the object is deleted
  // only after its thread has ended.
  timer->Terminate();
  timer->StopCalls();
  timer->TerminateAndWaitFor();
  delete timer;
}

// A protocol object that the component made for a name: its connections are released the way
// the component releases its own.
class TkezWSOwnedProtocol : public TkezWSProtocol {
 public:
  explicit TkezWSOwnedProtocol(TkezWSComponent& aOwner) : FOwner(aOwner) {}
  // Connections of a protocol made by name thus follow the owning component's release path,
  // including the server's deferred free list.
  void DoReleaseConnection(TkezSocketConnection_Base* aConnection) override {
    FOwner.DoReleaseConnection(aConnection);
  }

 private:
  TkezWSComponent& FOwner;
};

}  // namespace

// The first matching check wins, so a type tested earlier is kept even if it also derives from a
// type tested later. The copy lets a queued notification keep the exception after the original one
// is gone; aMessage, when given, replaces the text.
std::unique_ptr<Exception> kezCloneException(const std::exception& E, const std::string* aMessage) {
  std::string message = aMessage != nullptr ? *aMessage : std::string(E.what());
  if (dynamic_cast<const TkezWSException*>(&E) != nullptr) {
    return std::make_unique<TkezWSException>(message);
  }
  if (dynamic_cast<const EIdConnClosedGracefully*>(&E) != nullptr) {
    return std::make_unique<EIdConnClosedGracefully>(message);
  }
  if (dynamic_cast<const EIdSilentException*>(&E) != nullptr) {
    return std::make_unique<EIdSilentException>(message);
  }
  if (const auto* socketError = dynamic_cast<const EIdSocketError*>(&E)) {
    return std::make_unique<EIdSocketError>(socketError->LastError(), message);
  }
  return std::make_unique<Exception>(message);
}

// TkezQueueObject

void TkezQueueObject::SetStream(TStream& aSource) {
  // The copy is sized first so that Memory() points at room for the whole content, then filled in
  // blocks of 1 MiB: a 2.5 MiB source takes three reads of 1, 1 and 0.5 MiB. The source is read
  // from position 0 whatever its position was.
  constexpr int64_t kBlock = 1024 * 1024;
  auto copy = std::make_unique<TMemoryStream>();
  int64_t size = aSource.Size();
  copy->SetSize(size);
  copy->SetPosition(0);
  aSource.SetPosition(0);
  int64_t done = 0;
  while (done < size) {
    int64_t block = std::min(kBlock, size - done);
    aSource.ReadBuffer(copy->Memory() + done, block);
    done += block;
  }
  FStream = std::move(copy);
}

// TkezWSConnection

TkezWSConnection::TkezWSConnection() = default;

TkezWSConnection::~TkezWSConnection() {
  FApiData.store(nullptr);
  FQueueLevel2.Reset();
  FQueueLevel1.Reset();
  FQueueLevel0.Reset();
  FSubscriptions.reset();
  FHeadersResponse.Reset();
  FProtocolData.Reset();
}

TkezWSExtensions& TkezWSConnection::Extensions() {
  // Once made, the extensions are returned without taking the lock.
  if (TkezWSExtensions* made = FExtensions.IfMade()) return *made;
  // Under the general lock, so that a message size limit set meanwhile is not lost.
  TkezGeneralLock lock(*this);
  return FExtensions.Get([this] {
    auto made = std::make_unique<TkezWSExtensions>();
    if (FExtensionsShared) made->Assign(*FExtensionsShared);
    made->SetMaxMessageSize(FMaxMessageSize.load());
    return made;
  });
}

void TkezWSConnection::SetExtensions(const TkezWSExtensions& aExtensions) {
  TkezGeneralLock lock(*this);
  // Assign may bring in another size limit, so the connection's own limit is applied again after
  // it.
  TkezWSExtensions& extensions = Extensions();
  extensions.Assign(aExtensions);
  extensions.SetMaxMessageSize(FMaxMessageSize.load());
}

void TkezWSConnection::ShareExtensions(std::shared_ptr<const TkezWSExtensions> aSettings) {
  TkezGeneralLock lock(*this);
  // When the extensions already exist the settings are copied at once; otherwise only the pointer
  // is kept and is copied when Extensions() first makes them.
  if (TkezWSExtensions* made = FExtensions.IfMade()) {
    if (aSettings) made->Assign(*aSettings);
    made->SetMaxMessageSize(FMaxMessageSize.load());
    return;
  }
  FExtensionsShared = std::move(aSettings);
}

bool TkezWSConnection::CompressionActive() const noexcept {
  // Reads only what was made, so a connection that never created its extensions reports no
  // compression.
  const TkezWSExtensions* made = FExtensions.IfMade();
  return made != nullptr && made->Compression();
}

bool TkezWSConnection::ExtensionNegotiated() const noexcept {
  const TkezWSExtensions* made = FExtensions.IfMade();
  return made != nullptr && made->ExtensionNegotiated();
}

void TkezWSConnection::SetMaxMessageSize(int64_t value) {
  // Negative limits become 0. The value is stored even before the extensions exist, so their later
  // creation picks it up.
  if (value < 0) value = 0;
  TkezGeneralLock lock(*this);
  FMaxMessageSize.store(value);
  if (TkezWSExtensions* made = FExtensions.IfMade()) made->SetMaxMessageSize(value);
}

void TkezWSConnection::Disconnect(uint32_t aCloseCode) {
  // Each of these three methods only marks the connection disconnected, which also discards its
  // queued items (see SetDisconnected).
  SetDisconnected(true);
}

void TkezWSConnection::DoClose(uint32_t aCloseCode) {
  SetDisconnected(true);
}

void TkezWSConnection::Close(uint32_t aCloseCode) {
  SetDisconnected(true);
}

// Example with Interval 30 and Timeout 10: an unanswered ping is overdue 10 s after the last ping.
// With Interval 5 and Timeout 20, pings repeat every 5 s, so the wait is measured from the first
// unanswered ping and is overdue 20 s after it.
bool kezHeartBeatOverdue(TkezWSConnection& aConnection, const TkezWSHeartBeat_Options& aOptions,
                         double aNow) {
  // With AnyFrameAlive a frame at any time after the ping is the answer.
  const bool answered =
      SecondsBetween(aConnection.LastPing(), aConnection.LastPong()) < aOptions.Timeout ||
      (aConnection.AnyFrameAlive() && aConnection.LastPong() >= aConnection.LastPing());
  // An answer clears the first-ping time, so the next DoPing starts a new round.
  if (answered) {
    aConnection.SetFirstPing(0);
    return false;
  }
  const bool byLastPing = aOptions.Interval >= aOptions.Timeout &&
                          SecondsBetween(aConnection.LastPing(), aNow) >= aOptions.Timeout;
  const bool byFirstPing = aOptions.Timeout >= aOptions.Interval &&
                           SecondsBetween(aConnection.FirstPing(), aNow) >= aOptions.Timeout;
  return byLastPing || byFirstPing;
}

// The ping is only recorded when DoSendQueuedMessages reaches this item and calls DoPing.
void TkezWSConnection::DoQueuePing(const std::string& aText) {
  auto item = std::make_unique<TkezQueueObject>();
  item->OpCode = opPing;
  item->Text = aText;
  Enqueue(FQueueOptions.Ping.Level, std::move(item));
}

void TkezWSConnection::DoPing(const std::string& aText) {
  double now = Now();
  double unset = 0;
  // The compare-exchange sets the first-ping time only while it is 0, so later pings of the same
  // unanswered round keep the round's start.
  FFirstPing.compare_exchange_strong(unset, now);
  FLastPing.store(now);
}

void TkezWSConnection::WriteData(const std::string& aText, int32_t aSize, TwsStreaming aStreaming) {
  TwsQueueMsgLevels level = FQueueOptions.Text.Level;
  // At qmNone the text is written at once on the caller's thread; otherwise a copy waits in the
  // queue of the chosen level.
  if (level == qmNone) {
    DoWriteData(aText, aSize, aStreaming);
    return;
  }
  auto item = std::make_unique<TkezQueueObject>();
  item->OpCode = opText;
  item->Text = aText;
  item->Size = aSize;
  item->Streaming = aStreaming;
  Enqueue(level, std::move(item));
}

void TkezWSConnection::WriteData(TStream& aStream, int32_t aSize, TwsStreaming aStreaming) {
  // Compression waits for the send: the deflater's dictionary must see messages in the order
  // they reach the wire, whatever queue level or thread they come from.
  TwsQueueMsgLevels level = FQueueOptions.Binary.Level;
  if (level == qmNone) {
    DoWriteData(aStream, aSize, aStreaming);
    return;
  }
  auto item = std::make_unique<TkezQueueObject>();
  item->OpCode = opBinary;
  // The stream's content is copied, so the caller may reuse or free its stream as soon as this
  // returns.
  item->SetStream(aStream);
  item->Size = aSize;
  item->Streaming = aStreaming;
  Enqueue(level, std::move(item));
}

void TkezWSConnection::Ping(const std::string& aText) {
  // A queued ping updates the ping times only when it is sent.
  if (FQueueOptions.Ping.Level != qmNone) {
    DoQueuePing(aText);
  } else {
    DoPing(aText);
  }
}

void TkezWSConnection::WaitStep() {
  // The polling step of the two waiting methods below: about 1 ms per check.
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

bool TkezWSConnection::Ping(const std::string& aText, int32_t aTimeOut) {
  Ping(aText);
  // aTimeOut is in milliseconds of the tick count; with 0 or less the ping is still sent, but the
  // result is false without waiting.
  if (aTimeOut <= 0) return false;
  uint64_t start = kezTickCount();
  while (true) {
    if (Pong() == aText) return true;
    if (kezTickCount() - start >= static_cast<uint64_t>(aTimeOut)) return false;
    WaitStep();
  }
}

std::string TkezWSConnection::WriteAndWaitData(const std::string& aText, int32_t aTimeOut) {
  // Cleared before writing, so the wait below sees only a message stored after this point. An
  // empty reply cannot be told apart from a timeout, and the result is empty when aTimeOut is 0 or
  // less.
  SetMsgReceived({});
  WriteData(aText, 0, stmNone);
  if (aTimeOut <= 0) return std::string();
  uint64_t start = kezTickCount();
  while (true) {
    std::string received = MsgReceived();
    if (!received.empty()) return received;
    if (kezTickCount() - start >= static_cast<uint64_t>(aTimeOut)) return std::string();
    WaitStep();
  }
}

void TkezWSConnection::DoSubscribe(const std::string& aChannels) {
  for (const std::string& channel : SplitChannels(aChannels)) {
    // Empty items from the split are skipped, and a channel already in the list is neither added
    // again nor reported.
    if (channel.empty()) continue;
    {
      TIndexedLock lock(*this, kChannelLock);
      if (!FSubscriptions) FSubscriptions = std::make_unique<TStringList>();
      if (FSubscriptions->IndexOf(channel) >= 0) continue;
      FSubscriptions->Add(channel);
      LockedWrite(stLastSubscription, channel);
    }
    // The handler is called after the channel lock is released, so it never runs while holding
    // lock 0.
    if (OnSubscription) OnSubscription(this, channel);
  }
}

void TkezWSConnection::DoUnSubscribe(const std::string& aChannels) {
  for (const std::string& channel : SplitChannels(aChannels)) {
    {
      TIndexedLock lock(*this, kChannelLock);
      // Without a list nothing was ever subscribed, so each channel is skipped without an event.
      if (!FSubscriptions) continue;
      int index = FSubscriptions->IndexOf(channel);
      if (index < 0) continue;
      FSubscriptions->Delete(index);
      LockedWrite(stLastUnSubscription, channel);
    }
    if (OnUnSubscription) OnUnSubscription(this, channel);
  }
}

bool TkezWSConnection::Subscribed(const std::string& aChannel) {
  // An empty channel text counts as subscribed. Otherwise one subscribed channel among the split
  // items is enough.
  if (aChannel.empty()) return true;
  TkezDelimitedStringList channels = SplitChannels(aChannel);
  TIndexedLock lock(*this, kChannelLock);
  if (!FSubscriptions) return false;
  return std::any_of(channels.begin(), channels.end(), [this](const std::string& channel) {
    return FSubscriptions->IndexOf(channel) >= 0;
  });
}

TStringList TkezWSConnection::Subscriptions() {
  TIndexedLock lock(*this, kChannelLock);
  if (!FSubscriptions) FSubscriptions = std::make_unique<TStringList>();
  // Returns a copy made under the lock, so the caller may iterate it while other threads subscribe
  // or unsubscribe.
  return *FSubscriptions;
}

void TkezWSConnection::SetDisconnected(bool Value) {
  // Queued items are discarded whenever the flag was clear before the call, whatever Value is;
  // once it is set, later calls only store the value.
  if (!FDisconnected.load(std::memory_order_acquire)) DiscardQueued();
  FDisconnected.store(Value, std::memory_order_release);
}

void TkezWSConnection::DiscardQueued() {
  for (int level = 0; level < 3; ++level) {
    // Only queues that were made are visited, so no queue is created just to be emptied.
    if (TkezQueueList* queue = QueueLevelMade(level)) queue->FreeObjects();
  }
}

void TkezWSConnection::Enqueue(TwsQueueMsgLevels aLevel, std::unique_ptr<TkezQueueObject> aItem) {
  // Queue levels 1 to 3 map to indexes 0 to 2; a level that maps outside this range makes
  // QueueLevel throw. The item is released only after Add returns, so if Add throws, the
  // unique_ptr still frees it.
  TkezQueueList& queue = QueueLevel(static_cast<int>(aLevel) - 1);
  queue.Add(aItem.get());
  aItem.release();
  // Wakes the connection's reader so the queued item is sent without waiting for other traffic.
  WakeReader();
}

TkezQueueList& TkezWSConnection::QueueLevel(int aLevel) {
  // Each level's list is created on first use; the three levels are independent.
  auto make = [] {
    auto queue = std::make_unique<TkezQueueList>();
    // Messages are appended without a search for the same object.
    queue->SetDuplicates(dupAccept);
    return queue;
  };
  switch (aLevel) {
    case 0:
      return FQueueLevel0.Get(make);
    case 1:
      return FQueueLevel1.Get(make);
    case 2:
      return FQueueLevel2.Get(make);
    default:
      throw EArgumentOutOfRangeException("Queue level out of range: " + IntToStr(aLevel));
  }
}

// Never creates a queue; returns null for a level never used.
TkezQueueList* TkezWSConnection::QueueLevelMade(int aLevel) const {
  switch (aLevel) {
    case 0:
      return FQueueLevel0.IfMade();
    case 1:
      return FQueueLevel1.IfMade();
    case 2:
      return FQueueLevel2.IfMade();
    default:
      throw EArgumentOutOfRangeException("Queue level out of range: " + IntToStr(aLevel));
  }
}

void TkezWSConnection::DoOnMessage(const std::string& aText) {
  if (OnMessage) OnMessage(this, aText);
}

void TkezWSConnection::DoOnBinary(TMemoryStream& aStream) {
  if (OnBinary) OnBinary(this, aStream);
}

void TkezWSConnection::DoOnFragmented(TMemoryStream& aStream, TOpcode aOpCode, bool aContinuation) {
  if (OnFragmented) OnFragmented(this, aStream, aOpCode, aContinuation);
}

void TkezWSConnection::DoOnUpdate(TkezWSUpdateType aType) {
  if (OnUpdate) OnUpdate(this, aType);
}

void TkezWSConnection::DoOnHandshake(TStringList& aHeaders) {
  if (OnHandshake) OnHandshake(this, aHeaders);
}

TkezQueue& TkezWSConnection::ProtocolData() {
  return FProtocolData.Get([] {
    auto queue = std::make_unique<TkezQueue>();
    // The queue owns its items, so protocol data is freed with the queue in the destructor.
    queue->SetOwnObjects(true);
    return queue;
  });
}

TStringList& TkezWSConnection::HeadersResponse() {
  return FHeadersResponse.Get([](TStringList&) {});
}

void TkezWSConnection::SetPong(std::string_view aText) {
  LockedWrite(stPong, aText);
  // The time feeds kezHeartBeatOverdue; the text is what Ping(aText, aTimeOut) waits for.
  FLastPong.store(Now());
}

// TkezWSConnectionRef

TkezWSConnectionRef::TkezWSConnectionRef(TkezWSConnection* aConnection) noexcept
    : FConnection(aConnection) {
  // The reference is taken at once and dropped by the destructor; a null connection is carried
  // without counting.
  if (FConnection != nullptr) FConnection->AddRef();
}

TkezWSConnectionRef::~TkezWSConnectionRef() {
  if (FConnection != nullptr) FConnection->ReleaseRef();
}

// Connection index and channel registry

void TkezQueueItemConnection::SetConnection(TkezWSConnection* value) {
  // The item's ID becomes the connection's GUID, which is the key TkezCacheQueueListConnections
  // indexes by.
  FConnection = TkezWSConnectionRef(value);
  if (value != nullptr) SetID(value->Guid());
}

// Callers hold FLookupLock; the index maps an ID to the first item added under it.
TkezWSConnection* TkezCacheQueueListConnections::FindConnection(const std::string& aGuid) {
  const auto found = FIndex.find(aGuid);
  return found != FIndex.end() ? found->second->Connection() : nullptr;
}

TkezWSConnection* TkezCacheQueueListConnections::GetConnection(const std::string& aGuid) {
  std::shared_lock<std::shared_mutex> guard(FLookupLock);
  // The raw pointer is not pinned once the shared lock is released at return; AcquireConnection
  // takes its reference while the lock is still held, so a concurrent DeleteItem cannot come
  // between.
  return FindConnection(aGuid);
}

TkezWSConnectionRef TkezCacheQueueListConnections::AcquireConnection(const std::string& aGuid) {
  std::shared_lock<std::shared_mutex> guard(FLookupLock);
  return TkezWSConnectionRef(FindConnection(aGuid));
}

void TkezCacheQueueListConnections::AddItem(TkezQueueItemBase* aItem) {
  std::unique_lock<std::shared_mutex> guard(FLookupLock);
  auto* item = static_cast<TkezQueueItemConnection*>(aItem);
  // The index keeps the first item for an ID; later items with the same ID are only counted in
  // FRepeatedIDs.
  const bool first = FIndex.emplace(item->ID(), item).second;
  try {
    TkezCacheQueueList::AddItem(aItem);
  } catch (...) {
    // On failure the index entry is undone only if this call created it, so an earlier item keeps
    // its entry.
    if (first) FIndex.erase(item->ID());
    throw;
  }
  if (!first) ++FRepeatedIDs;
}

bool TkezCacheQueueListConnections::DeleteItem(const std::string& aID) {
  std::unique_lock<std::shared_mutex> guard(FLookupLock);
  // Erased before the item goes: the key views its ID.
  if (FIndex.erase(aID) == 0) return false;
  // Example: two items A1 and A2 share one ID, the index points at A1 and FRepeatedIDs is 1.
  // Deleting the ID removes the base item, GetItem then finds A2, the index is pointed at A2 and
  // the count drops to 0.
  const bool deleted = TkezCacheQueueList::DeleteItem(aID);
  if (FRepeatedIDs > 0) {
    if (auto* next = static_cast<TkezQueueItemConnection*>(GetItem(aID))) {
      FIndex.emplace(next->ID(), next);
      --FRepeatedIDs;
    }
  }
  return deleted;
}

TkezQueueItemChannel::TkezQueueItemChannel(TkezWSConnection* aConnection, std::string aChannel)
    : FConnection(aConnection) {
  if (aConnection != nullptr) SetID(aConnection->Guid());
  SetQueue(std::move(aChannel));
}

void TkezQueueListChannels::GetChannels(const std::string& aID, TStringList& aList) {
  TkezListLock lock(*this);
  TItems& queues = lock.Items();
  // Channel queues are visited from last to first, and a channel is listed when it holds an item
  // with that ID.
  for (size_t i = queues.size(); i-- > 0;) {
    TkezQueueNameBase* queue = AsQueue(queues[i]);
    if (queue->GetItem(aID) != nullptr) aList.Add(queue->QueueName());
  }
}

void TkezQueueListChannels::GetConnections(const std::string& aChannel,
                                           std::vector<TkezWSConnectionRef>& aList) {
  TkezQueueNameBase* queue = GetQueueByName(aChannel);
  TkezListLock lock(*queue);
  TItems& items = lock.Items();
  for (size_t i = items.size(); i-- > 0;) {
    // Each entry adds a reference to its connection, which lasts as long as the entry in aList.
    aList.emplace_back(static_cast<TkezQueueItemChannel*>(items[i])->Connection());
  }
}

// Notification lists

TMemoryStream& TkezWSNotifyObject::Stream() {
  // Made only for items that carry binary data.
  if (!FStream) FStream = std::make_unique<TMemoryStream>();
  return *FStream;
}

TkezWSObjectList::TkezWSObjectList() {
  SetDuplicates(dupAccept);
}

TkezWSObjectList::~TkezWSObjectList() {
  // Items still held are freed, but their connections are not.
  DeleteAll(false);
}

void TkezWSObjectList::Append(std::unique_ptr<TkezWSNotifyObject> aItem) {
  Add(aItem.get());
  // The list owns the item from here on.
  aItem.release();
}

void TkezWSObjectList::AddNotifyObject(TkezWSConnection* aConnection) {
  auto item = std::make_unique<TkezWSNotifyObject>();
  item->FConnection = TkezWSConnectionRef(aConnection);
  Append(std::move(item));
}

void TkezWSObjectList::AddNotifyObject(TkezWSConnection* aConnection, int32_t aInt) {
  auto item = std::make_unique<TkezWSNotifyObject>();
  item->FConnection = TkezWSConnectionRef(aConnection);
  item->FInt = aInt;
  Append(std::move(item));
}

void TkezWSObjectList::AddNotifyObject(TkezWSConnection* aConnection, TStream& aStream) {
  auto item = std::make_unique<TkezWSNotifyObject>();
  item->FConnection = TkezWSConnectionRef(aConnection);
  item->Stream().CopyFrom(aStream, 0);
  // Rewound so that the handler reads the copy from its start.
  item->Stream().SetPosition(0);
  Append(std::move(item));
}

void TkezWSObjectList::AddNotifyObject(TkezWSConnection* aConnection, const std::string& aText) {
  auto item = std::make_unique<TkezWSNotifyObject>();
  item->FConnection = TkezWSConnectionRef(aConnection);
  item->FText = aText;
  Append(std::move(item));
}

void TkezWSObjectList::AddNotifyObject(TkezWSConnection* aConnection, const std::string& aText,
                                       const std::string& aText1) {
  auto item = std::make_unique<TkezWSNotifyObject>();
  item->FConnection = TkezWSConnectionRef(aConnection);
  item->FText = aText;
  item->FText1 = aText1;
  Append(std::move(item));
}

void TkezWSObjectList::AddNotifyObject(TkezWSConnection* aConnection, TStream& aStream,
                                       TOpcode aOpCode, bool aContinuation) {
  auto item = std::make_unique<TkezWSNotifyObject>();
  item->FConnection = TkezWSConnectionRef(aConnection);
  item->Stream().CopyFrom(aStream, 0);
  item->Stream().SetPosition(0);
  item->FInt = static_cast<int32_t>(aOpCode);
  // The fragment's opcode travels in FInt and its continuation flag as "1" or "0" in FText1;
  // DoProcessQueue and DrainFragmented turn them back.
  item->FText1 = aContinuation ? "1" : "0";
  Append(std::move(item));
}

void TkezWSObjectList::AddNotifyObject(TkezWSConnection* aConnection, const std::string& aText,
                                       const std::exception* aException) {
  auto item = std::make_unique<TkezWSNotifyObject>();
  item->FConnection = TkezWSConnectionRef(aConnection);
  item->FText = aText;
  // The exception is cloned because the original only lives as long as the call that reported it.
  if (aException != nullptr) item->FRawException = kezCloneException(*aException);
  Append(std::move(item));
}

std::unique_ptr<TkezWSNotifyObject> TkezWSObjectList::TakeFirst() {
  TkezListLock lock(*this);
  TItems& items = lock.Items();
  if (items.empty()) return nullptr;
  // Ownership passes to the caller; removing from the front shifts the remaining pointers.
  std::unique_ptr<TkezWSNotifyObject> item(static_cast<TkezWSNotifyObject*>(items.front()));
  items.erase(items.begin());
  return item;
}

std::unique_ptr<TkezWSNotifyObject> TkezWSObjectList::TakeLast() {
  TkezListLock lock(*this);
  TItems& items = lock.Items();
  if (items.empty()) return nullptr;
  std::unique_ptr<TkezWSNotifyObject> item(static_cast<TkezWSNotifyObject*>(items.back()));
  items.pop_back();
  return item;
}

void TkezWSObjectList::DeleteAll(bool aFreeConnection) {
  TItems doomed;
  {
    TkezListLock lock(*this);
    // The items are taken in one swap under the lock and freed outside it, so no destructor or
    // Free runs while the list is locked.
    doomed.swap(lock.Items());
  }
  for (TObject* entry : doomed) {
    std::unique_ptr<TkezWSNotifyObject> item(static_cast<TkezWSNotifyObject*>(entry));
    // With aFreeConnection the connection's Free is called before the item goes.
    if (aFreeConnection && item->FConnection) item->FConnection->Free();
  }
}

// TkezWSComponent_Base

TkezWSComponent_Base::TkezWSComponent_Base()
    : FQueueMessage(std::make_unique<TkezWSObjectList>()),
      FQueueBinary(std::make_unique<TkezWSObjectList>()),
      FQueueFragmented(std::make_unique<TkezWSObjectList>()),
      FNotifyConnect(std::make_unique<TkezWSObjectList>()),
      FNotifyDisconnect(std::make_unique<TkezWSObjectList>()),
      FNotifyMessage(std::make_unique<TkezWSObjectList>()),
      FNotifyBinary(std::make_unique<TkezWSObjectList>()),
      FNotifyFragmented(std::make_unique<TkezWSObjectList>()),
      FNotifyError(std::make_unique<TkezWSObjectList>()),
      FNotifyException(std::make_unique<TkezWSObjectList>()) {}

TkezWSComponent_Base::~TkezWSComponent_Base() {
  // Marking the component dead first makes drains that were already posted skip their work once
  // they run.
  BeginDestroy();
  FNotifyConnect.reset();
  // Connections whose disconnect never reached the application are still the component's.
  FNotifyDisconnect->DeleteAll(true);
  FNotifyDisconnect.reset();
  FNotifyMessage.reset();
  FNotifyBinary.reset();
  FNotifyFragmented.reset();
  FNotifyError.reset();
  FNotifyException.reset();
  FQueueMessage.reset();
  FQueueBinary.reset();
  FQueueFragmented.reset();
}

void TkezWSComponent_Base::BeginDestroy() noexcept {
  TkezComponent_Base::BeginDestroy();
  // Drains run under this lock, so taking it here waits for a running drain to finish before the
  // flag is cleared.
  std::lock_guard<std::recursive_mutex> guard(FLiveness->Lock);
  FLiveness->Alive = false;
}

bool TkezWSComponent_Base::IsDeliverable(TkezWSConnection* aConnection) const {
  // Internal connections never reach the application handlers.
  return !IsDestroying() && aConnection != nullptr && !aConnection->IsInternal();
}

void TkezWSComponent_Base::DoEventConnect(TkezWSConnection* aConnection) {
  if (OnConnect) OnConnect(aConnection);
}

void TkezWSComponent_Base::DoEventDisconnect(TkezWSConnection* aConnection, uint32_t aCode) {
  if (OnDisconnect) OnDisconnect(aConnection, aCode);
}

void TkezWSComponent_Base::DoEventMessage(TkezWSConnection* aConnection, const std::string& aText) {
  {
    // Checked and held under the list's lock, so that no message is held after the flag was
    // cleared and the held ones delivered.
    TkezListLock lock(*FQueueMessage);
    if (QueueMessages()) {
      FQueueMessage->AddNotifyObject(aConnection, aText);
      return;
    }
  }
  if (OnMessage) OnMessage(aConnection, aText);
}

void TkezWSComponent_Base::DoEventBinary(TkezWSConnection* aConnection, TMemoryStream& aData) {
  {
    TkezListLock lock(*FQueueBinary);
    if (QueueMessages()) {
      FQueueBinary->AddNotifyObject(aConnection, aData);
      return;
    }
  }
  if (OnBinary) OnBinary(aConnection, aData);
}

void TkezWSComponent_Base::DoEventFragmented(TkezWSConnection* aConnection, TMemoryStream& aData,
                                             TOpcode aOpCode, bool aContinuation) {
  {
    TkezListLock lock(*FQueueFragmented);
    if (QueueMessages()) {
      FQueueFragmented->AddNotifyObject(aConnection, aData, aOpCode, aContinuation);
      return;
    }
  }
  if (OnFragmented) OnFragmented(aConnection, aData, aOpCode, aContinuation);
}

void TkezWSComponent_Base::DoEventError(TkezWSConnection* aConnection, const std::string& aError) {
  if (OnError) OnError(aConnection, aError);
}

void TkezWSComponent_Base::DoEventException(TkezWSConnection* aConnection, const std::string& aText,
                                            const std::exception* aException) {
  if (!OnException) return;
  // Without an exception a temporary one carries the text; an exception without text is cloned
  // with aText as its message, keeping its type as kezCloneException allows.
  if (aException == nullptr) {
    Exception temporary(aText);
    OnException(aConnection, temporary);
    return;
  }
  if (aException->what()[0] == '\0') {
    std::unique_ptr<Exception> withText = kezCloneException(*aException, &aText);
    OnException(aConnection, *withText);
    return;
  }
  OnException(aConnection, *aException);
}

void TkezWSComponent_Base::DoNotifyConnect(TkezWSConnection* aConnection) {
  // Connections can opt out of the connect event through NotifyConnection.
  if (!IsDeliverable(aConnection) || !aConnection->NotifyConnection()) return;
  if (NotifyEvents() == neNoSync) {
    DoEventConnect(aConnection);
    return;
  }
  FNotifyConnect->AddNotifyObject(aConnection);
  // The item is queued before the drain is posted, so the drain always finds it.
  PostDrain([this] { DrainConnect(); });
}

void TkezWSComponent_Base::DeliverDisconnect(TkezWSConnection* aConnection, uint32_t aCode) {
  // The connection is released whatever the handler does.
  struct TRelease {
    TkezWSComponent_Base& Component;
    TkezWSConnection* Connection;
    // Runs even if the handler throws; a connection already freed is left alone, and errors while
    // releasing are swallowed because an exception leaving a destructor during unwinding would end
    // the program.
    ~TRelease() {
      if (Connection->Freed()) return;
      try {
        Component.DoReleaseConnection(Connection);
      } catch (...) {
      }
    }
  } release{*this, aConnection};
  DoEventDisconnect(aConnection, aCode);
}

void TkezWSComponent_Base::DoNotifyDisconnect(TkezWSConnection* aConnection) {
  if (aConnection == nullptr) return;
  if (IsDestroying()) {
    // Nobody hears of it any more; the connection is still the component's to free.
    TkezSocketComponent_Base::DoReleaseConnection(aConnection);
    return;
  }
  // Internal connections, and those that opted out of the disconnect event, are released without
  // notifying anyone.
  if (aConnection->IsInternal() || !aConnection->NotifyDisconnection()) {
    DoReleaseConnection(aConnection);
    return;
  }
  uint32_t code = aConnection->CloseCode();
  if (NotifyEvents() == neNoSync) {
    DeliverDisconnect(aConnection, code);
    return;
  }
  // The close code is carried in FInt and cast back by DrainDisconnect.
  FNotifyDisconnect->AddNotifyObject(aConnection, static_cast<int32_t>(code));
  PostDrain([this] { DrainDisconnect(); });
}

void TkezWSComponent_Base::DoNotifyMessage(TkezWSConnection* aConnection) {
  if (!IsDeliverable(aConnection)) return;
  // The queued item holds its own copy, so a later message on the connection does not change what
  // the drain delivers.
  std::string text = aConnection->MsgReceived();
  if (NotifyEvents() == neNoSync) {
    DoEventMessage(aConnection, text);
    return;
  }
  FNotifyMessage->AddNotifyObject(aConnection, text);
  PostDrain([this] { DrainMessage(); });
}

void TkezWSComponent_Base::DoNotifyBinary(TkezWSConnection* aConnection) {
  if (!IsDeliverable(aConnection)) return;
  TMemoryStream& data = aConnection->MsgBinaryReceived();
  // Rewound before the handler reads it or the notify list copies it.
  data.SetPosition(0);
  if (NotifyEvents() == neNoSync) {
    DoEventBinary(aConnection, data);
    return;
  }
  FNotifyBinary->AddNotifyObject(aConnection, data);
  PostDrain([this] { DrainBinary(); });
}

void TkezWSComponent_Base::DoNotifyFragmented(TkezWSConnection* aConnection, TMemoryStream& aData,
                                              TOpcode aOpCode, bool aContinuation) {
  if (!IsDeliverable(aConnection)) return;
  if (NotifyEvents() == neNoSync) {
    DoEventFragmented(aConnection, aData, aOpCode, aContinuation);
    return;
  }
  FNotifyFragmented->AddNotifyObject(aConnection, aData, aOpCode, aContinuation);
  PostDrain([this] { DrainFragmented(); });
}

void TkezWSComponent_Base::DoNotifyError(TkezWSConnection* aConnection) {
  if (!IsDeliverable(aConnection)) return;
  std::string text = aConnection->MsgError();
  if (NotifyEvents() == neNoSync) {
    DoEventError(aConnection, text);
    return;
  }
  FNotifyError->AddNotifyObject(aConnection, text);
  PostDrain([this] { DrainError(); });
}

void TkezWSComponent_Base::DoNotifyException(TkezWSConnection* aConnection) {
  if (!IsDeliverable(aConnection)) return;
  std::string text = aConnection->MsgException();
  // In neNoSync mode the pointer is used while the caller's exception still lives; when queued,
  // AddNotifyObject keeps a clone.
  const std::exception* raw = aConnection->RawException();
  if (NotifyEvents() == neNoSync) {
    DoEventException(aConnection, text, raw);
    return;
  }
  FNotifyException->AddNotifyObject(aConnection, text, raw);
  PostDrain([this] { DrainException(); });
}

void TkezWSComponent_Base::DoNotifyException(const std::string& aText, const std::exception& E) {
  // Connectionless exceptions are dropped once destruction has started.
  if (IsDestroying()) return;
  if (NotifyEvents() == neNoSync) {
    DoEventException(nullptr, aText, &E);
    return;
  }
  FNotifyException->AddNotifyObject(nullptr, aText, &E);
  PostDrain([this] { DrainException(); });
}

void TkezWSComponent_Base::DoError(TkezWSConnection* aConnection,
                                   const std::string& aText) noexcept {
  if (IsDestroying()) return;
  try {
    // The error is reported only when a handler is assigned; either way the connection is
    // disconnected below. Exceptions are swallowed on both steps because the method is noexcept.
    if (OnError) {
      if (aConnection != nullptr) {
        aConnection->SetMsgError(aText);
        DoNotifyError(aConnection);
      } else {
        DoEventError(nullptr, aText);
      }
    }
  } catch (...) {
  }
  if (aConnection == nullptr) return;
  try {
    aConnection->DoDisconnect();
  } catch (...) {
  }
}

void TkezWSComponent_Base::DoException(TkezWSConnection* aConnection, const std::string& aText,
                                       const std::exception& E) noexcept {
  if (IsDestroying()) return;
  try {
    if (OnException) {
      if (aConnection != nullptr) {
        aConnection->SetMsgException(aText);
        aConnection->SetRawException(&E);
        // E is valid only during this call, so the connection's pointer to it is cleared when the
        // scope ends, even if the notification throws.
        struct TClear {
          TkezWSConnection* Connection;
          ~TClear() { Connection->SetRawException(nullptr); }
        } clear{aConnection};
        DoNotifyException(aConnection);
      } else {
        DoNotifyException(aText, E);
      }
    }
  } catch (...) {
  }
  if (aConnection == nullptr) return;
  try {
    aConnection->DoDisconnect();
  } catch (...) {
  }
}

void TkezWSComponent_Base::SetQueueMessages(bool Value) {
  // Calls made while held messages are being delivered are ignored.
  if (FQueueProcessing.load(std::memory_order_acquire)) return;
  if (Value) {
    FQueueMessages.store(true, std::memory_order_release);
    return;
  }
  {
    TkezListLock messages(*FQueueMessage);
    TkezListLock binaries(*FQueueBinary);
    TkezListLock fragments(*FQueueFragmented);
    FQueueMessages.store(false, std::memory_order_release);
  }
  DoProcessQueue();
}

template <class Deliver>
void TkezWSComponent_Base::DeliverHeld(TkezWSObjectList& aList, Deliver aDeliver) {
  // Delivery is first in, first out, and stops as soon as holding is turned on again; the
  // remaining items stay held.
  while (!QueueMessages()) {
    std::unique_ptr<TkezWSNotifyObject> item = aList.TakeFirst();
    if (!item) return;
    aDeliver(*item);
  }
}

void TkezWSComponent_Base::DoProcessQueue() {
  // The exchange lets only one caller deliver at a time; TDone clears the flag even when a handler
  // throws.
  if (FQueueProcessing.exchange(true, std::memory_order_acq_rel)) return;
  struct TDone {
    std::atomic<bool>& Flag;
    ~TDone() { Flag.store(false, std::memory_order_release); }
  } done{FQueueProcessing};
  // The held items are delivered through DoEventMessage and its siblings, which now see holding
  // off and call the handlers directly.
  DeliverHeld(*FQueueMessage, [this](TkezWSNotifyObject& item) {
    DoEventMessage(item.FConnection.get(), item.FText);
  });
  DeliverHeld(*FQueueBinary, [this](TkezWSNotifyObject& item) {
    DoEventBinary(item.FConnection.get(), item.Stream());
  });
  DeliverHeld(*FQueueFragmented, [this](TkezWSNotifyObject& item) {
    DoEventFragmented(item.FConnection.get(), item.Stream(), static_cast<TOpcode>(item.FInt),
                      item.FText1 == "1");
  });
}

void TkezWSComponent_Base::DoQueueClear() {
  // Held messages are discarded without freeing their connections.
  FQueueMessage->DeleteAll(false);
  FQueueBinary->DeleteAll(false);
  FQueueFragmented->DeleteAll(false);
}

std::function<void()> TkezWSComponent_Base::GuardedDrain(std::function<void()> aDrain) {
  // The lambda keeps its own copy of FLiveness, so it can still run after the component is gone
  // and then finds Alive false.
  return [liveness = FLiveness, drain = std::move(aDrain)] {
    std::lock_guard<std::recursive_mutex> guard(liveness->Lock);
    if (liveness->Alive) drain();
  };
}

void TkezWSComponent_Base::SynchronizeDrain(std::function<void()> aDrain) {
  SynchronizeWithMainThread(GuardedDrain(std::move(aDrain)));
}

void TkezWSComponent_Base::PostDrain(std::function<void()> aDrain) {
  std::function<void()> call = GuardedDrain(std::move(aDrain));
  // neSynchronous makes the posting thread wait for the main thread; any other queued mode returns
  // at once. Callers post only when the mode is not neNoSync.
  if (NotifyEvents() == neSynchronous) {
    SynchronizeWithMainThread(call);
  } else {
    QueueToMainThread(call);
  }
}

void TkezWSComponent_Base::DrainList(TkezWSObjectList& aList, bool& aRunning,
                                     const std::function<void(TkezWSNotifyObject&)>& aDeliver,
                                     bool aFromLast) {
  if (IsDestroying()) return;
  // The running flag is read and set under the list's lock, so a handler that lets another posted
  // drain run finds the flag set and leaves the list to this loop. TakeFirst and TakeLast lock the
  // same list again while it is held here.
  TkezListLock lock(aList);
  if (aRunning) return;
  aRunning = true;
  struct TReset {
    bool& Running;
    ~TReset() { Running = false; }
  } reset{aRunning};
  while (true) {
    std::unique_ptr<TkezWSNotifyObject> item = aFromLast ? aList.TakeLast() : aList.TakeFirst();
    if (!item) return;
    aDeliver(*item);
    // Checked after every delivery, so a handler that starts the component's destruction stops the
    // loop.
    if (IsDestroying()) return;
  }
}

void TkezWSComponent_Base::DrainConnect() {
  DrainList(*FNotifyConnect, FAsyncConnect,
            [this](TkezWSNotifyObject& item) { DoEventConnect(item.FConnection.get()); });
}

void TkezWSComponent_Base::DrainDisconnect() {
  DrainList(*FNotifyDisconnect, FAsyncDisconnect, [this](TkezWSNotifyObject& item) {
    // Each delivery goes through DeliverDisconnect, which releases the connection after the
    // handler.
    DeliverDisconnect(item.FConnection.get(), static_cast<uint32_t>(item.FInt));
  });
}

void TkezWSComponent_Base::DrainMessage() {
  DrainList(*FNotifyMessage, FAsyncMessage, [this](TkezWSNotifyObject& item) {
    DoEventMessage(item.FConnection.get(), item.FText);
  });
}

void TkezWSComponent_Base::DrainBinary() {
  DrainList(*FNotifyBinary, FAsyncBinary, [this](TkezWSNotifyObject& item) {
    DoEventBinary(item.FConnection.get(), item.Stream());
  });
}

void TkezWSComponent_Base::DrainFragmented() {
  DrainList(*FNotifyFragmented, FAsyncFragmented, [this](TkezWSNotifyObject& item) {
    DoEventFragmented(item.FConnection.get(), item.Stream(), static_cast<TOpcode>(item.FInt),
                      item.FText1 == "1");
  });
}

void TkezWSComponent_Base::DrainError() {
  DrainList(*FNotifyError, FAsyncError,
            [this](TkezWSNotifyObject& item) { DoEventError(item.FConnection.get(), item.FText); });
}

void TkezWSComponent_Base::DrainException() {
  DrainList(*FNotifyException, FAsyncException, [this](TkezWSNotifyObject& item) {
    DoEventException(item.FConnection.get(), item.FText, item.FRawException.get());
  });
}

// TkezWSProtocol

TkezWSProtocol::~TkezWSProtocol() {
  BeginDestroy();
}

bool TkezWSProtocol::DoRawMessage(TkezWSConnection* aConnection, const std::string& aText) {
  bool handled = false;
  // The handler reports through handled whether it consumed the raw text.
  if (OnRawMessage) OnRawMessage(aConnection, aText, handled);
  return handled;
}

void TkezWSProtocol::AddProtocolData(TkezWSConnection* aConnection, const std::string& aIdentifier,
                                     std::unique_ptr<TkezQueueItemProtocolMessage> aItem) {
  // With no connection the item is freed here; otherwise the connection's queue owns it once
  // AddItem returns.
  if (aConnection == nullptr || !aItem) return;
  aItem->SetID(aIdentifier);
  aConnection->ProtocolData().AddItem(aItem.get());
  aItem.release();
}

TkezQueueItemProtocolMessage* TkezWSProtocol::GetProtocolData(TkezWSConnection* aConnection,
                                                              const std::string& aIdentifier) {
  if (aConnection == nullptr) return nullptr;
  // The returned item stays owned by the connection's queue.
  return static_cast<TkezQueueItemProtocolMessage*>(
      aConnection->ProtocolData().GetItem(aIdentifier));
}

// TkezWSComponent

TkezWSComponent::TkezWSComponent() {
  FSyncHandshake.SetDuplicates(dupAccept);
}

TkezWSComponent::~TkezWSComponent() {
  // The timers are stopped before the protocol objects go, so no tick runs while they are being
  // deleted.
  BeginDestroy();
  DoStopHeartBeat();
  DoStopWatchDog();
  std::vector<TkezWSProtocol*> owned;
  {
    // The whole list is cleared under its lock; only objects this component made are deleted, and
    // that happens outside the lock.
    TkezListLock lock(FProtocolObjectList);
    owned.swap(FOwnedProtocols);
    lock.Items().clear();
  }
  for (TkezWSProtocol* object : owned) delete object;
}

void TkezWSComponent::BeginDestroy() noexcept {
  TkezWSComponent_Base::BeginDestroy();
}

void TkezWSComponent::Notification(TkezComponent_Base* aComponent, TOperation aOperation) {
  TkezWSComponent_Base::Notification(aComponent, aOperation);
  // A removed component is dropped from both lists so no pointer to it remains; it is not deleted
  // here.
  if (aOperation != opRemove) return;
  TkezListLock lock(FProtocolObjectList);
  TkezThreadList::TItems& items = lock.Items();
  items.erase(std::remove(items.begin(), items.end(), static_cast<TObject*>(aComponent)),
              items.end());
  std::erase(FOwnedProtocols, aComponent);
}

bool TkezWSComponent::IsProtocolMatch(const std::string& aProtocol, TkezWSProtocol* aObject) {
  if (aObject == nullptr) return false;
  std::string protocol = aObject->Protocol();
  // Example with object GUID "G" and protocol "chat,json": "G.json", "json" and "g.CHAT" all
  // match, since SameText ignores case.
  std::string qualifier = aObject->Guid() + ".";
  if (SameText(aProtocol, qualifier + protocol) || SameText(aProtocol, protocol)) return true;
  if (protocol.find(',') == std::string::npos) return false;
  for (const std::string& part : SplitChannels(protocol)) {
    if (SameText(aProtocol, qualifier + part) || SameText(aProtocol, part)) return true;
  }
  return false;
}

void TkezWSComponent::DoRegisterProtocol(TkezWSProtocol* aObject) {
  if (aObject == nullptr) return;
  // The object takes the component's current notify mode; FreeNotification lets
  // Notification(opRemove) clear it from the list when it is freed.
  aObject->SetNotifyEvents(NotifyEvents());
  FProtocolObjectList.Add(aObject);
  FreeNotification(aObject);
}

void TkezWSComponent::DoRegisterProtocol(const std::string& aProtocol) {
  TkezListLock lock(FProtocolObjectList);
  for (TObject* entry : lock.Items()) {
    // Registration by name compares names with case, while matching ignores case.
    if (static_cast<TkezWSProtocol*>(entry)->Protocol() == aProtocol) return;
  }
  auto object = std::make_unique<TkezWSOwnedProtocol>(*this);
  object->SetProtocol(aProtocol);
  // The handlers are copied at registration time; later changes to the component's handlers do not
  // reach this object.
  object->OnConnect = OnConnect;
  object->OnDisconnect = OnDisconnect;
  object->OnMessage = OnMessage;
  object->OnBinary = OnBinary;
  object->OnFragmented = OnFragmented;
  object->OnError = OnError;
  object->OnException = OnException;
  FOwnedProtocols.push_back(object.get());
  DoRegisterProtocol(object.release());
}

void TkezWSComponent::DoUnRegisterProtocol(TkezWSProtocol* aObject) {
  if (aObject == nullptr) return;
  FProtocolObjectList.Remove(aObject);
  // Unregistering by object only unlinks it; the caller keeps ownership.
  RemoveFreeNotification(aObject);
}

void TkezWSComponent::DoUnRegisterProtocol(const std::string& aProtocol) {
  std::vector<TkezWSProtocol*> doomed;
  {
    TkezListLock lock(FProtocolObjectList);
    TkezThreadList::TItems& items = lock.Items();
    // Walking backwards keeps the unvisited indexes valid while items are erased; only objects
    // this component made are deleted, after the lock is released.
    for (size_t i = items.size(); i-- > 0;) {
      auto* object = static_cast<TkezWSProtocol*>(items[i]);
      if (object->Protocol() != aProtocol) continue;
      items.erase(items.begin() + static_cast<std::ptrdiff_t>(i));
      auto owned = std::find(FOwnedProtocols.begin(), FOwnedProtocols.end(), object);
      if (owned != FOwnedProtocols.end()) {
        FOwnedProtocols.erase(owned);
        doomed.push_back(object);
      }
    }
  }
  for (TkezWSProtocol* object : doomed) delete object;
}

std::vector<TkezWSProtocol*> TkezWSComponent::ProtocolObjects() const {
  // Locking changes the list's state, hence the cast; callers get a copy they can iterate without
  // the lock.
  auto& list = const_cast<TkezThreadList&>(FProtocolObjectList);
  TkezListLock lock(list);
  std::vector<TkezWSProtocol*> objects;
  objects.reserve(lock.Items().size());
  for (TObject* entry : lock.Items()) objects.push_back(static_cast<TkezWSProtocol*>(entry));
  return objects;
}

TkezWSExtensions& TkezWSComponent::Extensions() {
  // Made once even when several threads ask at the same time.
  std::call_once(FExtensionsOnce, [this] { FExtensions = std::make_unique<TkezWSExtensions>(); });
  return *FExtensions;
}

void TkezWSComponent::SetNotifyEvents(TwsNotifyEvent value) {
  TkezWSComponent_Base::SetNotifyEvents(value);
  std::lock_guard<std::recursive_mutex> guard(FTimersLock);
  for (TkezTimer* timer : {FHeartBeatTimer, FHeartBeatTimeoutTimer, FWatchDogTimer}) {
    if (timer != nullptr) timer->SetNotifyEvents(value);
  }
}

// The timer is created with new; the caller stores it in a timer field, and StopTimer deletes it.
// Its handlers capture this, so the timer must be stopped before the component is gone.
TkezTimer* TkezWSComponent::MakeTimer(const char* aName, int32_t aInterval,
                                      void (TkezWSComponent::*aTick)(TObject*),
                                      void (TkezWSComponent::*aFault)(TObject*,
                                                                      const std::exception&)) {
  auto* timer = new TkezComponentTimer(aName);
  timer->SetInterval(aInterval);
  timer->SetNotifyEvents(NotifyEvents());
  timer->OnTimer = [this, aTick](TObject* sender) { (this->*aTick)(sender); };
  timer->OnException = [this, aFault](TObject* sender, const std::exception& e) {
    (this->*aFault)(sender, e);
  };
  return timer;
}

void TkezWSComponent::DoStartHeartBeat() {
  TkezWSHeartBeat_Options options = HeartBeat();
  if (!options.Enabled) return;
  int32_t interval = SecondsToInterval(options.Interval);
  TkezTimer* stale = nullptr;
  {
    std::lock_guard<std::recursive_mutex> guard(FTimersLock);
    // A running heartbeat only takes the new interval. Otherwise the old timer is taken out under
    // the lock and stopped outside it, so the wait for its thread does not happen while the lock
    // is held.
    if (FHeartBeatTimer != nullptr && FHeartBeatTimer->Enabled()) {
      FHeartBeatTimer->SetInterval(interval);
      return;
    }
    std::swap(stale, FHeartBeatTimer);
  }
  StopTimer(stale);
  TkezTimer* timer = MakeTimer("HeartBeat", interval, &TkezWSComponent::OnHeartBeatTimerEvent,
                               &TkezWSComponent::OnHeartBeatTimerExceptionEvent);
  std::lock_guard<std::recursive_mutex> guard(FTimersLock);
  FHeartBeatTimer = timer;
  // With an interval of 0 or less the timer is made but never enabled.
  if (interval > 0) timer->SetEnabled(true);
}

void TkezWSComponent::DoStopHeartBeat() {
  TkezTimer* heartBeat = nullptr;
  TkezTimer* timeout = nullptr;
  {
    std::lock_guard<std::recursive_mutex> guard(FTimersLock);
    std::swap(heartBeat, FHeartBeatTimer);
    std::swap(timeout, FHeartBeatTimeoutTimer);
  }
  // The timeout timer is stopped before the heartbeat timer; both are taken out under the lock
  // first.
  StopTimer(timeout);
  StopTimer(heartBeat);
}

void TkezWSComponent::DoStartHeartBeatTimeout() {
  int32_t interval = SecondsToInterval(HeartBeat().Timeout);
  std::lock_guard<std::recursive_mutex> guard(FTimersLock);
  // Made once and reused; later calls only enable it again when it is idle and the interval is
  // positive.
  if (FHeartBeatTimeoutTimer == nullptr) {
    FHeartBeatTimeoutTimer =
        MakeTimer("HeartBeatTimeout", interval, &TkezWSComponent::OnHeartBeatTimeoutTimerEvent,
                  &TkezWSComponent::OnHeartBeatTimeoutTimerExceptionEvent);
  }
  if (interval > 0 && !FHeartBeatTimeoutTimer->Enabled()) FHeartBeatTimeoutTimer->SetEnabled(true);
}

void TkezWSComponent::DoStartWatchDog() {
  // Unlike the heartbeat, the watchdog timer is always replaced by a new one with the current
  // interval.
  int32_t interval = SecondsToInterval(WatchDogOptions().Interval);
  FWatchDogEnabled.store(true);
  TkezTimer* stale = nullptr;
  {
    std::lock_guard<std::recursive_mutex> guard(FTimersLock);
    std::swap(stale, FWatchDogTimer);
  }
  StopTimer(stale);
  TkezTimer* timer = MakeTimer("WatchDog", interval, &TkezWSComponent::OnWatchDogTimerEvent,
                               &TkezWSComponent::OnWatchDogTimerExceptionEvent);
  std::lock_guard<std::recursive_mutex> guard(FTimersLock);
  FWatchDogTimer = timer;
  if (interval > 0) timer->SetEnabled(true);
}

void TkezWSComponent::DoStopWatchDog() {
  FWatchDogEnabled.store(false);
  TkezTimer* timer = nullptr;
  {
    std::lock_guard<std::recursive_mutex> guard(FTimersLock);
    std::swap(timer, FWatchDogTimer);
  }
  StopTimer(timer);
}

bool TkezWSComponent::HeartBeatRunning() const {
  std::lock_guard<std::recursive_mutex> guard(FTimersLock);
  return FHeartBeatTimer != nullptr && FHeartBeatTimer->Enabled();
}

bool TkezWSComponent::WatchDogRunning() const {
  std::lock_guard<std::recursive_mutex> guard(FTimersLock);
  return FWatchDogTimer != nullptr && FWatchDogTimer->Enabled();
}

void TkezWSComponent::OnHeartBeatTimerExceptionEvent(TObject* Sender, const std::exception& E) {
  // Timer faults are reported as connectionless exceptions, with the exception's own text.
  DoNotifyException(E.what(), E);
}

void TkezWSComponent::OnHeartBeatTimeoutTimerExceptionEvent(TObject* Sender,
                                                            const std::exception& E) {
  DoNotifyException(E.what(), E);
}

void TkezWSComponent::OnWatchDogTimerExceptionEvent(TObject* Sender, const std::exception& E) {
  DoNotifyException(E.what(), E);
}

void TkezWSComponent::DoSendQueuedMessages(TkezWSConnection* aConnection) {
  if (aConnection == nullptr) return;
  // Levels are sent in order 0, 1, 2, and the connection's state is checked before each level, so
  // a disabled connection keeps its remaining queues.
  for (int level = 0; level < 3; ++level) {
    TkezQueueList* made = aConnection->QueueLevelMade(level);
    if (made == nullptr || made->IsEmpty() || !aConnection->Enabled()) continue;
    TkezQueueList& queue = *made;
    TkezThreadList::TItems taken;
    {
      TkezListLock lock(queue);
      // Each level's items are taken in one swap; items enqueued during sending wait for the next
      // call.
      taken.swap(lock.Items());
    }
    std::vector<std::unique_ptr<TkezQueueObject>> items;
    items.reserve(taken.size());
    // The unique_ptrs free every taken item, including the unsent ones when a write throws.
    for (TObject* entry : taken) items.emplace_back(static_cast<TkezQueueObject*>(entry));
    for (auto& item : items) {
      switch (item->OpCode) {
        case opText:
          aConnection->DoWriteData(item->Text, item->Size, item->Streaming);
          break;
        case opBinary:
          // A binary item without a stream is dropped, as are items with other opcodes.
          if (item->Stream() != nullptr) {
            item->Stream()->SetPosition(0);
            aConnection->DoWriteData(*item->Stream(), item->Size, item->Streaming);
          }
          break;
        case opPing:
          aConnection->DoPing(item->Text);
          break;
        default:
          break;
      }
      item.reset();
    }
  }
}

void TkezWSComponent::DoEventHandshake(TkezWSConnection* aConnection, TStringList& aHeaders) {
  if (OnHandshake) OnHandshake(aConnection, aHeaders);
}

void TkezWSComponent::DoNotifyHandshake(TkezWSConnection* aConnection) {
  if (aConnection == nullptr || IsDestroying()) return;
  if (NotifyEvents() == neNoSync) {
    DoEventHandshake(aConnection, aConnection->HeadersResponse());
    return;
  }
  // The handshake response needs the handler's lines: the connection's thread waits in either
  // queued mode.
  FSyncHandshake.Add(aConnection);
  // SynchronizeDrain always waits, whatever the notify mode.
  SynchronizeDrain([this] { DrainHandshake(); });
}

void TkezWSComponent::DrainHandshake() {
  if (IsDestroying()) return;
  TkezListLock lock(FSyncHandshake);
  // All waiting connections are handled in arrival order, with the list locked while each handler
  // runs.
  while (!lock.Items().empty()) {
    auto* connection = static_cast<TkezWSConnection*>(lock.Items().front());
    lock.Items().erase(lock.Items().begin());
    DoEventHandshake(connection, connection->HeadersResponse());
  }
}

TkezWSProtocol* TkezWSComponent::FirstMatch(const std::string& aProtocol) {
  for (TkezWSProtocol* object : ProtocolObjects()) {
    if (IsProtocolMatch(aProtocol, object)) return object;
  }
  return nullptr;
}

bool TkezWSComponent::RouteToProtocols(TkezWSConnection* aConnection,
                                       const std::function<void(TkezWSProtocol*)>& aNotify) {
  std::string protocol = aConnection->Protocol();
  // True whenever the connection has a protocol name, even if no object matched, so the
  // component's own handlers serve only connections without one. Every matching object is
  // notified, on a snapshot of the list.
  if (protocol.empty()) return false;
  for (TkezWSProtocol* object : ProtocolObjects()) {
    if (IsProtocolMatch(protocol, object)) aNotify(object);
  }
  return true;
}

void TkezWSComponent::DoNotifyConnect(TkezWSConnection* aConnection) {
  if (IsDestroying() || aConnection == nullptr) return;
  if (RouteToProtocols(aConnection, [&](TkezWSProtocol* o) { o->DoNotifyConnect(aConnection); }))
    return;
  TkezWSComponent_Base::DoNotifyConnect(aConnection);
}

void TkezWSComponent::DoNotifyDisconnect(TkezWSConnection* aConnection) {
  if (aConnection == nullptr) return;
  if (!IsDestroying()) {
    std::string protocol = aConnection->Protocol();
    if (!protocol.empty()) {
      // Only the first matching object hears of the disconnect; with no match the component's base
      // path releases the connection.
      TkezWSProtocol* target = FirstMatch(protocol);
      if (target == nullptr && kezContainsText(protocol, kBrokerProtocol)) {
        target = FirstMatch(kBrokerProtocol);
      }
      if (target != nullptr) {
        target->DoNotifyDisconnect(aConnection);
        return;
      }
    }
  }
  TkezWSComponent_Base::DoNotifyDisconnect(aConnection);
}

void TkezWSComponent::DoNotifyMessage(TkezWSConnection* aConnection) {
  if (IsDestroying() || aConnection == nullptr) return;
  if (RouteToProtocols(aConnection, [&](TkezWSProtocol* o) { o->DoNotifyMessage(aConnection); }))
    return;
  TkezWSComponent_Base::DoNotifyMessage(aConnection);
}

void TkezWSComponent::DoNotifyBinary(TkezWSConnection* aConnection) {
  if (IsDestroying() || aConnection == nullptr) return;
  if (RouteToProtocols(aConnection, [&](TkezWSProtocol* o) { o->DoNotifyBinary(aConnection); }))
    return;
  TkezWSComponent_Base::DoNotifyBinary(aConnection);
}

void TkezWSComponent::DoNotifyFragmented(TkezWSConnection* aConnection, TMemoryStream& aData,
                                         TOpcode aOpCode, bool aContinuation) {
  if (IsDestroying() || aConnection == nullptr) return;
  if (RouteToProtocols(aConnection, [&](TkezWSProtocol* o) {
        // Rewound for each object, since an earlier one may have read the stream to its end.
        aData.SetPosition(0);
        o->DoNotifyFragmented(aConnection, aData, aOpCode, aContinuation);
      }))
    return;
  TkezWSComponent_Base::DoNotifyFragmented(aConnection, aData, aOpCode, aContinuation);
}

void TkezWSComponent::DoNotifyError(TkezWSConnection* aConnection) {
  if (IsDestroying() || aConnection == nullptr) return;
  if (RouteToProtocols(aConnection, [&](TkezWSProtocol* o) { o->DoNotifyError(aConnection); }))
    return;
  TkezWSComponent_Base::DoNotifyError(aConnection);
}

void TkezWSComponent::DoNotifyException(TkezWSConnection* aConnection) {
  if (IsDestroying() || aConnection == nullptr) return;
  if (RouteToProtocols(aConnection, [&](TkezWSProtocol* o) { o->DoNotifyException(aConnection); }))
    return;
  TkezWSComponent_Base::DoNotifyException(aConnection);
}

// TkezWSComponent_Server

TkezWSComponent_Server::TkezWSComponent_Server()
    : FChannels(std::make_unique<TkezQueueListChannels>()) {
  // The server starts in neNoSync mode, delivering events on the connections' threads.
  SetNotifyEvents(neNoSync);
  FConnectionsFree.SetDuplicates(dupAccept);
}

TkezWSComponent_Server::~TkezWSComponent_Server() {
  BeginDestroy();
  DoStopConnectionsFree();
}

void TkezWSComponent_Server::BeginDestroy() noexcept {
  TkezWSComponent::BeginDestroy();
}

void TkezWSComponent_Server::RegisterProtocol(TkezWSProtocol_Server* aObject) {
  if (aObject != nullptr) aObject->SetServer(this);
}

void TkezWSComponent_Server::UnRegisterProtocol(TkezWSProtocol_Server* aObject) {
  if (aObject != nullptr) aObject->SetServer(nullptr);
}

std::string TkezWSComponent_Server::GetProtocolNames() {
  std::vector<TkezWSProtocol*> objects = ProtocolObjects();
  TStringList names;
  // The broker name goes first and without a prefix; the others carry their object's GUID.
  // Example: a broker object and an object "G" with "chat,json" give
  // "broker.morvane,G.chat,G.json".
  if (std::any_of(objects.begin(), objects.end(),
                  [](TkezWSProtocol* o) { return o->Protocol() == kBrokerProtocol; })) {
    names.Add(kBrokerProtocol);
  }
  for (TkezWSProtocol* object : objects) {
    std::string protocol = object->Protocol();
    if (protocol == kBrokerProtocol) continue;
    std::string guid = object->Guid();
    std::string prefix = guid.empty() ? std::string() : guid + ".";
    if (protocol.find(',') == std::string::npos) {
      names.Add(prefix + protocol);
      continue;
    }
    TStringList parts;
    parts.SetCommaText(protocol);
    for (const std::string& part : parts) names.Add(prefix + part);
  }
  return names.CommaText();
}

bool TkezWSComponent_Server::DoUnknownProtocol(TkezWSConnection* aConnection) {
  bool accept = false;
  if (OnUnknownProtocol) OnUnknownProtocol(aConnection, accept);
  return accept;
}

void TkezWSComponent_Server::DoReleaseConnection(TkezSocketConnection_Base* aConnection) {
  if (aConnection == nullptr) return;
  // While destroying, or when deferred freeing is off, the connection is freed at once.
  if (IsDestroying() || !Optimizations().ConnectionsFree.Enabled) {
    aConnection->Free();
    return;
  }
  // The added reference keeps the object alive in the list until FreeReleasedConnections calls
  // Free and then drops the reference.
  aConnection->AddRef();
  FConnectionsFree.Add(aConnection);
}

void TkezWSComponent_Server::FreeReleasedConnections() {
  TkezThreadList::TItems released;
  {
    TkezListLock lock(FConnectionsFree);
    // Taken in one swap and freed outside the lock, so releases made meanwhile go into the next
    // batch.
    released.swap(lock.Items());
  }
  for (TObject* entry : released) {
    auto* connection = static_cast<TkezSocketConnection_Base*>(entry);
    connection->Free();
    connection->ReleaseRef();
  }
}

int TkezWSComponent_Server::ConnectionsFreeCount() {
  TkezListLock lock(FConnectionsFree);
  return static_cast<int>(lock.Items().size());
}

void TkezWSComponent_Server::DoStartConnectionsFree() {
  int32_t interval = SecondsToInterval(Optimizations().ConnectionsFree.Interval);
  std::lock_guard<std::mutex> guard(FConnectionsFreeTimerLock);
  // Created once; later calls only enable it when it is idle and the interval is positive.
  if (FConnectionsFreeTimer == nullptr) {
    auto* timer = new TkezComponentTimer("ConnectionsFree");
    timer->SetInterval(interval);
    timer->SetNotifyEvents(NotifyEvents());
    timer->OnTimer = [this](TObject* sender) { OnConnectionsFreeTimerEvent(sender); };
    timer->OnException = [this](TObject* sender, const std::exception& e) {
      OnConnectionsFreeTimerExceptionEvent(sender, e);
    };
    FConnectionsFreeTimer = timer;
  }
  if (interval > 0 && !FConnectionsFreeTimer->Enabled()) FConnectionsFreeTimer->SetEnabled(true);
}

void TkezWSComponent_Server::DoStopConnectionsFree() {
  TkezTimer* timer = nullptr;
  {
    std::lock_guard<std::mutex> guard(FConnectionsFreeTimerLock);
    std::swap(timer, FConnectionsFreeTimer);
  }
  // The timer is stopped first, so no tick frees connections concurrently, and then the remaining
  // ones are freed here.
  StopTimer(timer);
  FreeReleasedConnections();
}

void TkezWSComponent_Server::OnConnectionsFreeTimerEvent(TObject* Sender) {
  FreeReleasedConnections();
}

void TkezWSComponent_Server::OnConnectionsFreeTimerExceptionEvent(TObject* Sender,
                                                                  const std::exception& E) {
  DoNotifyException(E.what(), E);
}

void TkezWSComponent_Server::SetNotifyEvents(TwsNotifyEvent value) {
  TkezWSComponent::SetNotifyEvents(value);
  std::lock_guard<std::mutex> guard(FConnectionsFreeTimerLock);
  if (FConnectionsFreeTimer != nullptr) FConnectionsFreeTimer->SetNotifyEvents(value);
}

TkezCacheQueueListConnections& TkezWSComponent_Server::Connections() {
  // The options are read once, on the first call; later changes do not resize the index, and a
  // negative cache size becomes 0.
  std::call_once(FConnectionsOnce, [this] {
    TkezWSConnections_Options options = Optimizations().Connections;
    FConnections = std::make_unique<TkezCacheQueueListConnections>();
    FConnections->SetCacheSize(static_cast<uint32_t>(std::max(options.CacheSize, 0)));
    FConnections->SetGroupLevel(options.GroupLevel);
  });
  return *FConnections;
}

void TkezWSComponent_Server::DoNotifyConnect(TkezWSConnection* aConnection) {
  if (aConnection != nullptr && !IsDestroying() && Optimizations().Connections.Enabled) {
    // The registry lock and FRegistryClosed keep a connect racing with a disconnect from adding
    // the connection after the disconnect removed it.
    TIndexedLock lock(*aConnection, kRegistryLock);
    if (!aConnection->FRegistryClosed) {
      auto item = std::make_unique<TkezQueueItemConnection>();
      item->SetConnection(aConnection);
      Connections().AddItem(item.get());
      item.release();
    }
  }
  TkezWSComponent::DoNotifyConnect(aConnection);
}

void TkezWSComponent_Server::DoNotifyDisconnect(TkezWSConnection* aConnection) {
  if (aConnection != nullptr) {
    TkezWSOptimization_Options options = Optimizations();
    std::string guid = aConnection->Guid();
    TIndexedLock lock(*aConnection, kRegistryLock);
    // Closed first, under the same lock, so a later connect or subscription event for this
    // connection adds nothing.
    aConnection->FRegistryClosed = true;
    if (options.Channels.Enabled) FChannels->DeleteItem(guid);
    if (options.Connections.Enabled) Connections().DeleteItem(guid);
  }
  TkezWSComponent::DoNotifyDisconnect(aConnection);
}

void TkezWSComponent_Server::OnConnectionSubscriptionEvent(TkezWSConnection* aConnection,
                                                           const std::string& aChannel) {
  if (aConnection == nullptr) return;
  TIndexedLock lock(*aConnection, kRegistryLock);
  if (aConnection->FRegistryClosed) return;
  auto item = std::make_unique<TkezQueueItemChannel>(aConnection, aChannel);
  // The item is kept only when the registry accepts it; otherwise the unique_ptr frees it.
  if (FChannels->AddItem(item.get())) item.release();
}

void TkezWSComponent_Server::OnConnectionUnSubscriptionEvent(TkezWSConnection* aConnection,
                                                             const std::string& aChannel) {
  if (aConnection == nullptr) return;
  // Removal needs no registry lock: it deletes the channel's item by the connection's GUID.
  FChannels->DeleteItem(aChannel, aConnection->Guid());
}
