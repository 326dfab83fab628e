// Test doubles of the transport: a connection that records what it is asked to send instead of
// framing it onto a socket, and a server whose connection list is a plain locked vector. They
// stand in for the socket layer only; every engine operation under test is the real one.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "SysUtils.h"
#include "kezWebSocket_Classes.h"

class TTestConnection : public TkezWSConnection_Abstract {
 public:
  TTestConnection() : FSerial(NextSerial()) { Live()++; }
  ~TTestConnection() override {
    Live()--;
    std::lock_guard<std::mutex> guard(RegistryLock());
    // A second destruction of one connection would show here as a repeated serial.
    DestroyedTwice() |= !Destroyed().insert(FSerial).second;
  }

  // Instances alive, the serials destroyed, and whether any serial was destroyed twice.
  static std::atomic<int>& Live() {
    static std::atomic<int> live{0};
    return live;
  }
  static std::set<uint64_t>& Destroyed() {
    static std::set<uint64_t> destroyed;
    return destroyed;
  }
  static bool& DestroyedTwice() {
    static bool twice = false;
    return twice;
  }
  static std::mutex& RegistryLock() {
    static std::mutex lock;
    return lock;
  }
  static bool WasDestroyed(uint64_t serial) {
    std::lock_guard<std::mutex> guard(RegistryLock());
    return Destroyed().count(serial) != 0;
  }
  uint64_t Serial() const noexcept { return FSerial; }

  bool GetActive() override { return !Disconnected(); }
  std::string GetIP() override { return "127.0.0.1"; }
  std::string GetLocalIP() override { return "127.0.0.1"; }
  uint32_t GetLocalPort() override { return 8080; }
  uint32_t GetPort() override { return 50000; }
  TwsIPVersion GetIPVersion() override { return ipV4; }
  std::string GetURL() override { return LockedRead(FURL); }
  int64_t GetReadBufferSize() override { return 0; }
  void ReadBytes(TBytes& aBytes, int64_t aCount) override {}
  void WriteBytes(const TBytes& aBytes) override { AddSendBytes(aBytes.size()); }
  void WriteLn(const std::string& aText) override {}
  void WriteBufferOpen() override {}
  void WriteBufferFlush() override {}
  void WriteBufferClose() override {}

  // Sends are recorded, and dropped while the connection is not Enabled, as the transport does.
  void DoWriteData(const std::string& aText, int32_t aSize, TwsStreaming aStreaming) override {
    if (!Enabled()) return;
    std::lock_guard<std::mutex> guard(FSentLock);
    FSent.push_back("text:" + aText);
  }
  void DoWriteData(TStream& aStream, int32_t aSize, TwsStreaming aStreaming) override {
    if (!Enabled()) return;
    aStream.SetPosition(0);
    TBytes bytes = aStream.ReadRemaining();
    std::lock_guard<std::mutex> guard(FSentLock);
    FSent.push_back("binary:" + std::string(bytes.begin(), bytes.end()));
  }
  void DoPing(const std::string& aText) override {
    TkezWSConnection::DoPing(aText);
    std::lock_guard<std::mutex> guard(FSentLock);
    FSent.push_back("ping:" + aText);
  }
  void DoDisconnect() override {
    FDisconnects++;
    SetDisconnected(true);
  }

  std::vector<std::string> Sent() {
    std::lock_guard<std::mutex> guard(FSentLock);
    return FSent;
  }
  int Disconnects() const noexcept { return FDisconnects.load(); }

 private:
  static uint64_t NextSerial() {
    static std::atomic<uint64_t> serial{0};
    return ++serial;
  }

  const uint64_t FSerial;
  std::mutex FSentLock;
  std::vector<std::string> FSent;
  std::atomic<int> FDisconnects{0};
};

// The accept, handshake and close steps of a real server, over a locked vector of connections.
class TTestServer : public TkezWSComponent_Server {
 public:
  TTestServer() = default;
  ~TTestServer() override {
    BeginDestroy();
    std::vector<TkezWSConnection*> left;
    {
      std::lock_guard<TkezCriticalSection> guard(FListLock);
      left.swap(FList);
    }
    for (TkezWSConnection* connection : left) connection->Free();
  }

  // Accepting: the connection is wired to the server and offered its sub-protocol names.
  TTestConnection* Accept() {
    auto* connection = new TTestConnection();
    connection->SetProtocol(GetProtocolNames());
    connection->OnMessage = [this](TkezWSConnection* c, const std::string& text) {
      c->SetMsgReceived(text);
      DoNotifyMessage(c);
    };
    connection->OnBinary = [this](TkezWSConnection* c, TMemoryStream& data) {
      c->MsgBinaryReceived().Clear();
      c->MsgBinaryReceived().CopyFrom(data, 0);
      DoNotifyBinary(c);
    };
    if (Optimizations().Channels.Enabled) {
      connection->OnSubscription = [this](TkezWSConnection* c, const std::string& channel) {
        OnConnectionSubscriptionEvent(c, channel);
      };
      connection->OnUnSubscription = [this](TkezWSConnection* c, const std::string& channel) {
        OnConnectionUnSubscriptionEvent(c, channel);
      };
    }
    std::lock_guard<TkezCriticalSection> guard(FListLock);
    FList.push_back(connection);
    return connection;
  }
  // The handshake's end: the negotiated sub-protocol, Enabled, the connect notification.
  void Handshake(TkezWSConnection* aConnection, const std::string& aProtocol = "") {
    aConnection->SetProtocol(aProtocol);
    aConnection->SetEnabled(true);
    DoNotifyConnect(aConnection);
  }
  TTestConnection* Open(const std::string& aProtocol = "") {
    TTestConnection* connection = Accept();
    Handshake(connection, aProtocol);
    return connection;
  }
  // The socket closed: out of the list, then the disconnect notification (which releases it).
  void Drop(TkezWSConnection* aConnection) {
    aConnection->SetDisconnected(true);
    {
      std::lock_guard<TkezCriticalSection> guard(FListLock);
      std::erase(FList, aConnection);
    }
    DoNotifyDisconnect(aConnection);
  }

  struct TBroadcastCall {
    std::string Message, Channel, Protocol, Exclude, Include;
  };
  std::vector<TBroadcastCall> BroadcastCalls() {
    std::lock_guard<std::mutex> guard(FCallsLock);
    return FBroadcastCalls;
  }
  std::vector<std::string> WriteDataCalls() {
    std::lock_guard<std::mutex> guard(FCallsLock);
    return FWriteDataCalls;
  }

  void Broadcast(const std::string& aMessage, const std::string& aChannel,
                 const std::string& aProtocol, const std::string& aExclude,
                 const std::string& aInclude) override {
    {
      std::lock_guard<std::mutex> guard(FCallsLock);
      FBroadcastCalls.push_back({aMessage, aChannel, aProtocol, aExclude, aInclude});
    }
    LockList();
    for (TkezWSConnection* connection : FList) {
      if (!aProtocol.empty() && !SameText(connection->Protocol(), aProtocol)) continue;
      if (connection->Subscribed(aChannel)) connection->WriteData(aMessage);
    }
    UnLockList();
  }
  void Broadcast(TStream& aStream, const std::string& aChannel, const std::string& aProtocol,
                 const std::string& aExclude, const std::string& aInclude, int32_t aSize,
                 TwsStreaming aStreaming) override {
    aStream.SetPosition(0);
    TBytes bytes = aStream.ReadRemaining();
    std::lock_guard<std::mutex> guard(FCallsLock);
    FBroadcastCalls.push_back(
        {std::string(bytes.begin(), bytes.end()), aChannel, aProtocol, aExclude, aInclude});
  }
  bool WriteData(const std::string& aGuid, const std::string& aMessage) override {
    {
      std::lock_guard<std::mutex> guard(FCallsLock);
      FWriteDataCalls.push_back(aGuid + ":" + aMessage);
    }
    TkezWSConnectionRef connection = Connections().AcquireConnection(aGuid);
    if (!connection) return false;
    connection->WriteData(aMessage);
    return true;
  }
  bool WriteData(const std::string& aGuid, TStream& aStream, int32_t aSize,
                 TwsStreaming aStreaming) override {
    TkezWSConnectionRef connection = Connections().AcquireConnection(aGuid);
    if (!connection) return false;
    connection->WriteData(aStream, aSize, aStreaming);
    return true;
  }
  void LockList() override { FListLock.Acquire(); }
  void UnLockList() override { FListLock.Release(); }
  int Count() override {
    std::lock_guard<TkezCriticalSection> guard(FListLock);
    return static_cast<int>(FList.size());
  }
  TkezWSConnection* GetConnectionByIndex(int Index) override {
    std::lock_guard<TkezCriticalSection> guard(FListLock);
    return Index >= 0 && Index < static_cast<int>(FList.size()) ? FList[Index] : nullptr;
  }

 private:
  TkezCriticalSection FListLock;
  std::vector<TkezWSConnection*> FList;
  std::mutex FCallsLock;
  std::vector<TBroadcastCall> FBroadcastCalls;
  std::vector<std::string> FWriteDataCalls;
};
