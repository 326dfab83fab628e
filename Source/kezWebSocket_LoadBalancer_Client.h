// The balancer client: a server's one WebSocket connection to its balancing server, which
// relays broadcasts to every server and writes to the server that holds the addressed client.
//
// Sending answers whether the message reached the balancer connection: false while the link is
// down, and false for a write that failed (OnError has then been raised and the link dropped),
// so the server never reports a message delivered that went nowhere. What the balancer sends is
// read on the read thread; a message that does not frame or parse is reported through OnError
// and skipped, and the link stays up.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "kezWebSocket_Client.h"
#include "kezWebSocket_LoadBalancer_Message.h"

// Milliseconds a write to the balancer (and the connect) may take before the link counts as
// lost; the server sets it on the client it makes.
inline constexpr int32_t kezLoadBalancerWriteTimeout = 10000;

using TkezWSLoadBalancerWriteDataTextEvent =
    std::function<void(const std::string& aGuid, const std::string& aText)>;
using TkezWSLoadBalancerWriteDataBinaryEvent =
    std::function<void(const std::string& aGuid, TStream& aStream)>;
using TkezWSLoadBalancerBroadCastTextEvent = std::function<void(
    const std::string& aText, const std::string& aChannel, const std::string& aProtocol,
    const std::string& Exclude, const std::string& Include)>;
using TkezWSLoadBalancerBroadCastBinaryEvent =
    std::function<void(TStream& aStream, const std::string& aChannel, const std::string& aProtocol,
                       const std::string& Exclude, const std::string& Include, int32_t aSize,
                       TwsStreaming aStreaming)>;

class TkezWSLoadBalancerClient : public TkezWSClient {
 public:
  TkezWSLoadBalancerClient();
  ~TkezWSLoadBalancerClient() override;

  // The caller's stream is never changed: a copy is packed.
  bool Broadcast(const std::string& aMessage, const std::string& aChannel,
                 const std::string& aProtocol, const std::string& Exclude,
                 const std::string& Include);
  bool Broadcast(TStream& aStream, const std::string& aChannel, const std::string& aProtocol,
                 const std::string& Exclude, const std::string& Include, int32_t aSize,
                 TwsStreaming aStreaming);
  bool WriteData(const std::string& aGuid, const std::string& aMessage);
  bool WriteData(const std::string& aGuid, TStream& aStream, int32_t aSize,
                 TwsStreaming aStreaming);
  // Disconnects and keeps the watchdog from connecting again until the next Start.
  void Deactivate();

  // An announcement (client, binding, server data, ready) as a text message.
  bool WriteAnnouncement(const std::string& aText);

  TkezWSLoadBalancerWriteDataTextEvent OnWriteDataText;
  TkezWSLoadBalancerWriteDataBinaryEvent OnWriteDataBinary;
  TkezWSLoadBalancerBroadCastTextEvent OnBroadCastText;
  TkezWSLoadBalancerBroadCastBinaryEvent OnBroadCastBinary;

 protected:
  void DoEventMessage(TkezWSConnection* aConnection, const std::string& aText) override;
  void DoEventBinary(TkezWSConnection* aConnection, TMemoryStream& aData) override;
  void DoEventFragmented(TkezWSConnection* aConnection, TMemoryStream& aData, TOpcode aOpCode,
                         bool aContinuation) override;

 private:
  // Indexed locks of the component, one per kind of traffic.
  static constexpr int kWriteTextLock = 0;
  static constexpr int kWriteBinaryLock = 1;
  static constexpr int kReadBinaryLock = 2;
  static constexpr int kReadTextLock = 3;

  void LinkLost(TkezWSConnection& aConnection, const std::string& aError);
  bool SendText(const std::string& aText);
  bool SendBinary(TStream& aStream);

  // Each made on first use, under its lock.
  std::unique_ptr<TkezWSLoadBalancerMessage> FMessageWriteText;
  std::unique_ptr<TkezWSLoadBalancerMessage> FMessageReadText;
  std::unique_ptr<TkezWSLoadBalancerBinary> FMessageWriteBinary;
  std::unique_ptr<TkezWSLoadBalancerBinary> FMessageReadBinary;
};
