// The monitoring texts: who may read them, and the exposition's histogram and labels.
#include <gtest/gtest.h>

#include <string>

#include "kezMetrics.h"

TEST(Metrics, AccessIsLoopbackOrTheBearerToken) {
  const struct {
    const char* RemoteIP;
    const char* Authorization;
    const char* Token;
    bool Allowed;
  } cases[] = {
      {"127.0.0.1", "", "", true},
      {"127.8.9.1", "", "t0ken", true},
      {"::1", "", "", true},
      {"::ffff:127.0.0.1", "", "", true},
      {"192.168.1.20", "", "", false},
      {"192.168.1.20", "Bearer t0ken", "", false},  // no token set: nobody from outside
      {"192.168.1.20", "Bearer t0ken", "t0ken", true},
      {"192.168.1.20", "Bearer t0ke", "t0ken", false},
      {"192.168.1.20", "Bearer t0kenX", "t0ken", false},
      {"192.168.1.20", "Basic t0ken", "t0ken", false},
      {"::ffff:10.0.0.1", "", "t0ken", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kezMetricsAccessAllowed(c.RemoteIP, c.Authorization, c.Token), c.Allowed)
        << c.RemoteIP << " " << c.Authorization << " " << c.Token;
  }
}

TEST(Metrics, ExpositionCountsCumulativeBucketsAndStates) {
  TkezAppRTCCounters protocol;
  protocol.Joins = 3;
  protocol.RelayedMessages = 2;
  protocol.RelayedBytes = 70;
  protocol.Relay.Observe(50);      // first bucket
  protocol.Relay.Observe(3000);    // 0.005
  protocol.Relay.Observe(900000);  // above the last bound
  TkezHostCounters host;
  host.RefusedJoins = 1;
  TkezServerGauges gauges;
  gauges.Connections = 5;
  gauges.WebSocketClients = 3;
  gauges.Rooms = 2;
  const std::string text = kezMetricsText(gauges, protocol, host);
  for (const char* line : {
           "kez_connections{state=\"websocket\"} 3\n",
           "kez_connections{state=\"other\"} 2\n",
           "kez_rooms 2\n",
           "kez_joins_total 3\n",
           "kez_refused_total{request=\"join\"} 1\n",
           "kez_refused_total{request=\"message\"} 0\n",
           "kez_relayed_bytes_total 70\n",
           "kez_relay_seconds_bucket{le=\"0.000100\"} 1\n",
           "kez_relay_seconds_bucket{le=\"0.002500\"} 1\n",
           "kez_relay_seconds_bucket{le=\"0.005000\"} 2\n",
           "kez_relay_seconds_bucket{le=\"0.250000\"} 2\n",
           "kez_relay_seconds_bucket{le=\"+Inf\"} 3\n",
           "kez_relay_seconds_sum 0.903050\n",
           "kez_relay_seconds_count 3\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  EXPECT_EQ(kezStatusJSON(gauges),
            R"({"up": true, "uptime": 0, "engine": "threads", "connections": 5, "rooms": 2})");
}
