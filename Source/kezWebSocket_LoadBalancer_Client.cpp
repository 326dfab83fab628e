#include "kezWebSocket_LoadBalancer_Client.h"

#include <mutex>

namespace {

// Holds one of a component's indexed locks for a scope.
class TComponentIndexedLock {
 public:
  TComponentIndexedLock(TkezSocketComponent_Base& aComponent, int aIndex)
      : FComponent(aComponent), FIndex(aIndex) {
    FComponent.DoEnterCS(FIndex);
  }
  ~TComponentIndexedLock() { FComponent.DoLeaveCS(FIndex); }
  TComponentIndexedLock(const TComponentIndexedLock&) = delete;
  TComponentIndexedLock& operator=(const TComponentIndexedLock&) = delete;

 private:
  TkezSocketComponent_Base& FComponent;
  int FIndex;
};

template <class Message>
Message& MadeOnFirstUse(std::unique_ptr<Message>& aMessage) {
  if (!aMessage) aMessage = std::make_unique<Message>();
  return *aMessage;
}

}  // namespace

TkezWSLoadBalancerClient::TkezWSLoadBalancerClient() = default;

// The read thread uses the message objects and handlers of this level: it stops before they go,
// and so does a disconnect it is still delivering after the link went down on its own.
TkezWSLoadBalancerClient::~TkezWSLoadBalancerClient() {
  try {
    Deactivate();
  } catch (...) {
  }
  AwaitWorkers();
}

// A connect that a watchdog tick started holds the general lock: it ends before this one goes.
void TkezWSLoadBalancerClient::Deactivate() {
  DoStopWatchDog();
  std::lock_guard<TkezCriticalSection> hold(FCS);
  SetActive(false);
  DoStopWatchDog();
}

// A write that failed (a time-out, a broken pipe) has ended the link: it goes first, so that the
// error is reported as the outage's one report and whatever fails after it adds none.
void TkezWSLoadBalancerClient::LinkLost(TkezWSConnection& aConnection, const std::string& aError) {
  try {
    aConnection.DoDisconnect();
  } catch (...) {
  }
  DoError(&aConnection, aError);
}

bool TkezWSLoadBalancerClient::SendText(const std::string& aText) {
  TkezWSConnectionRef connection = Connection();
  if (!connection || !connection->Enabled() || connection->Disconnected()) return false;
  try {
    connection->WriteData(aText);
    return true;
  } catch (const std::exception& e) {
    LinkLost(*connection.get(), e.what());
    return false;
  }
}

bool TkezWSLoadBalancerClient::SendBinary(TStream& aStream) {
  TkezWSConnectionRef connection = Connection();
  if (!connection || !connection->Enabled() || connection->Disconnected()) return false;
  try {
    aStream.SetPosition(0);
    connection->WriteData(aStream);
    return true;
  } catch (const std::exception& e) {
    LinkLost(*connection.get(), e.what());
    return false;
  }
}

bool TkezWSLoadBalancerClient::Broadcast(const std::string& aMessage, const std::string& aChannel,
                                         const std::string& aProtocol, const std::string& Exclude,
                                         const std::string& Include) {
  const TComponentIndexedLock lock(*this, kWriteTextLock);
  TkezWSLoadBalancerMessage& message = MadeOnFirstUse(FMessageWriteText);
  message.Clear();
  message.Text = aMessage;
  message.Channel = aChannel;
  message.Protocol = aProtocol;
  message.Exclude = Exclude;
  message.Include = Include;
  return SendText(message.Write());
}

bool TkezWSLoadBalancerClient::Broadcast(TStream& aStream, const std::string& aChannel,
                                         const std::string& aProtocol, const std::string& Exclude,
                                         const std::string& Include, int32_t aSize,
                                         TwsStreaming aStreaming) {
  const TComponentIndexedLock lock(*this, kWriteBinaryLock);
  TkezWSLoadBalancerBinary& message = MadeOnFirstUse(FMessageWriteBinary);
  message.Clear();
  message.Channel = aChannel;
  message.Protocol = aProtocol;
  message.Exclude = Exclude;
  message.Include = Include;
  message.Size = aSize;
  message.Streaming = aStreaming;
  TMemoryStream packed;
  message.WriteCopy(aStream, packed);
  return SendBinary(packed);
}

bool TkezWSLoadBalancerClient::WriteData(const std::string& aGuid, const std::string& aMessage) {
  const TComponentIndexedLock lock(*this, kWriteTextLock);
  TkezWSLoadBalancerMessage& message = MadeOnFirstUse(FMessageWriteText);
  message.Clear();
  message.Guid = aGuid;
  message.Text = aMessage;
  return SendText(message.Write());
}

bool TkezWSLoadBalancerClient::WriteData(const std::string& aGuid, TStream& aStream, int32_t aSize,
                                         TwsStreaming aStreaming) {
  const TComponentIndexedLock lock(*this, kWriteBinaryLock);
  TkezWSLoadBalancerBinary& message = MadeOnFirstUse(FMessageWriteBinary);
  message.Clear();
  message.Guid = aGuid;
  message.Size = aSize;
  message.Streaming = aStreaming;
  TMemoryStream packed;
  message.WriteCopy(aStream, packed);
  return SendBinary(packed);
}

bool TkezWSLoadBalancerClient::WriteAnnouncement(const std::string& aText) {
  const TComponentIndexedLock lock(*this, kWriteTextLock);
  return SendText(aText);
}

void TkezWSLoadBalancerClient::DoEventMessage(TkezWSConnection* aConnection,
                                              const std::string& aText) {
  const TComponentIndexedLock lock(*this, kReadTextLock);
  TkezWSLoadBalancerMessage& message = MadeOnFirstUse(FMessageReadText);
  try {
    message.Read(aText);
  } catch (const TkezWSException& e) {
    DoEventError(aConnection, e.what());
    return;
  }
  if (message.Guid.empty()) {
    if (OnBroadCastText) {
      OnBroadCastText(message.Text, message.Channel, message.Protocol, message.Exclude,
                      message.Include);
    }
  } else if (OnWriteDataText) {
    OnWriteDataText(message.Guid, message.Text);
  }
}

void TkezWSLoadBalancerClient::DoEventBinary(TkezWSConnection* aConnection, TMemoryStream& aData) {
  const TComponentIndexedLock lock(*this, kReadBinaryLock);
  TkezWSLoadBalancerBinary& message = MadeOnFirstUse(FMessageReadBinary);
  TMemoryStream payload;
  aData.SetPosition(0);
  payload.CopyFrom(aData, 0);
  try {
    message.Read(payload);
  } catch (const TkezWSException& e) {
    DoEventError(aConnection, e.what());
    return;
  }
  if (message.Guid.empty()) {
    if (OnBroadCastBinary) {
      OnBroadCastBinary(payload, message.Channel, message.Protocol, message.Exclude,
                        message.Include, 0, stmNone);
    }
  } else if (OnWriteDataBinary) {
    OnWriteDataBinary(message.Guid, payload);
  }
}

void TkezWSLoadBalancerClient::DoEventFragmented(TkezWSConnection* aConnection,
                                                 TMemoryStream& aData, TOpcode aOpCode,
                                                 bool /*aContinuation*/) {
  if (aOpCode == opText) {
    DoEventMessage(aConnection, std::string(aData.Bytes().begin(), aData.Bytes().end()));
  } else if (aOpCode == opBinary) {
    DoEventBinary(aConnection, aData);
  }
}
