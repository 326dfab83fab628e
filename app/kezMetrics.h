// What an operator's monitoring reads: "/status" (JSON) and "/metrics" (the Prometheus text
// exposition format), both off unless KEZ_METRICS=1 and answered only to loopback clients or to
// a request that carries the bearer token of KEZ_METRICS_TOKEN.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "kezWebSocket_Protocol_AppRTC_Server.h"

// Counts the console host keeps from the events it sees.
struct TkezHostCounters {
  std::atomic<uint64_t> RefusedJoins = 0;
  std::atomic<uint64_t> RefusedMessages = 0;
  std::atomic<uint64_t> HeartBeatDrops = 0;
  std::atomic<uint64_t> Errors = 0;
  // Upgrade requests refused, and TLS handshakes that failed.
  std::atomic<uint64_t> HandshakeFailures = 0;
  std::atomic<uint64_t> TLSFailures = 0;
  // Send queues: times one filled up by policy, messages dropped, peers dropped for not reading.
  std::atomic<uint64_t> SendQueueCloses = 0;
  std::atomic<uint64_t> SendQueueDropStarts = 0;
  std::atomic<uint64_t> SendQueueDroppedMessages = 0;
  std::atomic<uint64_t> SendQueueStalls = 0;
};

// A moment's values of what is open.
struct TkezServerGauges {
  int64_t UptimeSeconds = 0;
  int Connections = 0;       // every connection, upgraded or not
  int WebSocketClients = 0;  // of them, the upgraded ones
  size_t Rooms = 0;
};

std::string kezStatusJSON(const TkezServerGauges& aGauges);
std::string kezMetricsText(const TkezServerGauges& aGauges, const TkezAppRTCCounters& aProtocol,
                           const TkezHostCounters& aHost);
// Loopback clients are let in; others only with "Authorization: Bearer <aToken>" when a token
// is set (compared in constant time).
bool kezMetricsAccessAllowed(const std::string& aRemoteIP, const std::string& aAuthorization,
                             const std::string& aToken);
