/*
 * Renders the server's numbers for monitoring: a small JSON status object and Prometheus text with
 * HELP and TYPE headers, labelled series and a cumulative histogram. It also holds the access
 * check that both endpoints use. Each atomic counter is read with its own load, so one scrape is
 * not a single snapshot taken across all of them. Metric writes one unlabelled series; the
 * labelled families are written inline.
 */
#include "kezMetrics.h"

#include <openssl/crypto.h>

#include <cstdio>

namespace {

// Writes three newline-ended lines. For example ("kez_rooms", "gauge", "Rooms held.", 3) gives "#
// HELP kez_rooms Rooms held.", "# TYPE kez_rooms gauge" and "kez_rooms 3".
void Metric(std::string& aOut, const char* aName, const char* aType, const char* aHelp,
            uint64_t aValue) {
  aOut += std::string("# HELP ") + aName + " " + aHelp + "\n# TYPE " + aName + " " + aType + "\n" +
          aName + " " + std::to_string(aValue) + "\n";
}

// Converts microseconds to seconds with six decimals, so no microsecond is lost: 2500 becomes
// "0.002500".
std::string Seconds(uint64_t aMicroseconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6f", static_cast<double>(aMicroseconds) / 1e6);
  return text;
}

bool IsLoopback(const std::string& aIP) {
  return aIP.rfind("127.", 0) == 0 || aIP == "::1" || aIP.rfind("::ffff:127.", 0) == 0;
}

}  // namespace

// The fields are joined in a fixed order, and "engine" is always the literal "threads".
std::string kezStatusJSON(const TkezServerGauges& aGauges) {
  return R"({"up": true, "uptime": )" + std::to_string(aGauges.UptimeSeconds) +
         R"(, "engine": "threads", "connections": )" + std::to_string(aGauges.Connections) +
         R"(, "rooms": )" + std::to_string(aGauges.Rooms) + "}";
}

std::string kezMetricsText(const TkezServerGauges& aGauges, const TkezAppRTCCounters& aProtocol,
                           const TkezHostCounters& aHost) {
  std::string out;
  out += "# HELP kez_connections Open connections by state.\n# TYPE kez_connections gauge\n";
  out += "kez_connections{state=\"websocket\"} " + std::to_string(aGauges.WebSocketClients) + "\n";
  // Connections that have not upgraded: 10 connections with 7 WebSocket clients give 3.
  out += "kez_connections{state=\"other\"} " +
         std::to_string(aGauges.Connections - aGauges.WebSocketClients) + "\n";
  Metric(out, "kez_rooms", "gauge", "Rooms held.", aGauges.Rooms);
  Metric(out, "kez_uptime_seconds", "gauge", "Seconds since the program started.",
         static_cast<uint64_t>(aGauges.UptimeSeconds));
  Metric(out, "kez_joins_total", "counter", "Room joins answered.", aProtocol.Joins.load());
  out +=
      "# HELP kez_refused_total Joins and messages refused by a limit.\n"
      "# TYPE kez_refused_total counter\n";
  out += "kez_refused_total{request=\"join\"} " + std::to_string(aHost.RefusedJoins.load()) + "\n";
  out += "kez_refused_total{request=\"message\"} " + std::to_string(aHost.RefusedMessages.load()) +
         "\n";
  Metric(out, "kez_relayed_messages_total", "counter", "Signalling messages relayed to a peer.",
         aProtocol.RelayedMessages.load());
  Metric(out, "kez_relayed_bytes_total", "counter", "Bytes of the relayed messages.",
         aProtocol.RelayedBytes.load());
  Metric(out, "kez_heartbeat_drops_total", "counter",
         "Connections dropped for not answering the heartbeat.", aHost.HeartBeatDrops.load());
  Metric(out, "kez_errors_total", "counter", "Errors reported by the server's connections.",
         aHost.Errors.load());
  Metric(out, "kez_handshake_failures_total", "counter",
         "WebSocket upgrade requests that failed their handshake.", aHost.HandshakeFailures.load());
  Metric(out, "kez_tls_failures_total", "counter", "TLS handshakes that failed.",
         aHost.TLSFailures.load());
  out +=
      "# HELP kez_send_queue_overflows_total Client send queues that filled up, by policy.\n"
      "# TYPE kez_send_queue_overflows_total counter\n";
  out += "kez_send_queue_overflows_total{policy=\"close\"} " +
         std::to_string(aHost.SendQueueCloses.load()) + "\n";
  out += "kez_send_queue_overflows_total{policy=\"drop\"} " +
         std::to_string(aHost.SendQueueDropStarts.load()) + "\n";
  Metric(out, "kez_send_queue_dropped_messages_total", "counter",
         "Messages dropped from full client send queues.", aHost.SendQueueDroppedMessages.load());
  Metric(out, "kez_send_queue_stalls_total", "counter",
         "Clients dropped for taking no bytes within the send time-out.",
         aHost.SendQueueStalls.load());
  const TkezRelayHistogram& relay = aProtocol.Relay;
  out +=
      "# HELP kez_relay_seconds Time to relay a message to its peer.\n"
      "# TYPE kez_relay_seconds histogram\n";
  // Each bucket holds its own count, but Prometheus wants each "le" line to carry the running
  // total. Bucket counts 4, 1 and 2 are written as 4, 5 and 7. An index past the bounds table is
  // labelled "+Inf".
  uint64_t cumulative = 0;
  for (size_t i = 0; i < TkezRelayHistogram::kBuckets; ++i) {
    cumulative += relay.Bucket(i);
    const std::string bound = i < std::size(TkezRelayHistogram::kBoundsMicroseconds)
                                  ? Seconds(TkezRelayHistogram::kBoundsMicroseconds[i])
                                  : "+Inf";
    out += "kez_relay_seconds_bucket{le=\"" + bound + "\"} " + std::to_string(cumulative) + "\n";
  }
  out += "kez_relay_seconds_sum " + Seconds(relay.SumMicroseconds()) + "\n";
  // The count is the final running total rather than a separate counter, so it always equals the
  // "+Inf" bucket.
  out += "kez_relay_seconds_count " + std::to_string(cumulative) + "\n";
  return out;
}

// Loopback clients need no token. With no token set, every other client is refused. Otherwise the
// header must be exactly "Bearer " plus the token. The lengths are compared first, and
// CRYPTO_memcmp then compares the bytes in a time that does not depend on where they differ.
bool kezMetricsAccessAllowed(const std::string& aRemoteIP, const std::string& aAuthorization,
                             const std::string& aToken) {
  if (IsLoopback(aRemoteIP)) return true;
  if (aToken.empty()) return false;
  const std::string expected = "Bearer " + aToken;
  return aAuthorization.size() == expected.size() &&
         CRYPTO_memcmp(aAuthorization.data(), expected.data(), expected.size()) == 0;
}
