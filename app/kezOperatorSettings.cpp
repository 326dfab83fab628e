/*
 * Reads the operator's settings from environment variables and a few command-line switches and
 * checks each one. The first bad value raises EkezSettingError, naming its source and the value.
 * kezOperatorSettings parses them on its first call and keeps them, so later changes to the
 * environment are not seen. Switch, Number and RedisURLSetting are the shared parsers.
 */
#include "kezOperatorSettings.h"

#include <charconv>
#include <cstdlib>

#include "CommandLine.h"
#include "IdSSLContext.h"
#include "kezWebSocket_LoadBalancer_Redis.h"

namespace {

// The ceiling of KEZ_SEND_QUEUE_BYTES: 2^30, that is 1073741824 bytes.
constexpr int kMaxSendQueueBytes = 1 << 30;

// An unset variable and an empty one both give "", and callers treat both as unset.
std::string Environment(const char* aName) {
  const char* value = std::getenv(aName);
  return value == nullptr ? std::string() : std::string(value);
}

// "0" or "1"; unset is aDefault.
bool Switch(const char* aName, bool aDefault) {
  const std::string value = Environment(aName);
  if (value.empty()) return aDefault;
  // Only the exact texts pass: "true", "yes" or " 1" all raise.
  if (value == "0" || value == "1") return value == "1";
  throw EkezSettingError(std::string(aName) + ": \"" + value + "\" is neither 0 nor 1");
}

// A whole number in [aLowest, aHighest]; unset is aDefault.
int Number(const char* aName, int aDefault, int aLowest, int aHighest) {
  const std::string value = Environment(aName);
  if (value.empty()) return aDefault;
  int number = 0;
  // from_chars must use up the whole text. "12abc" stops at 'a' and is refused, and so are a
  // leading space and a plus sign. A value outside int's range reports result_out_of_range.
  // KEZ_DRAIN_SECONDS=4000 parses but is above 3600 and raises.
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (error != std::errc() || end != value.data() + value.size() || number < aLowest ||
      number > aHighest) {
    throw EkezSettingError(std::string(aName) + ": \"" + value + "\" is not a whole number from " +
                           std::to_string(aLowest) + " to " + std::to_string(aHighest));
  }
  return number;
}

// The switch's value, else the variable's; checked as a redis:// URL.
std::string RedisURLSetting() {
  std::string url;
  const char* source = "-redis";
  // The second lookup catches "-redis" given with no value, which then raises. A command-line
  // switch wins over KEZ_REDIS_URL.
  if (FindCmdLineSwitch("redis", url, true, clstValueNextParam | clstValueAppended) ||
      FindCmdLineSwitch("redis")) {
    if (url.empty())
      throw EkezSettingError("-redis: needs redis://HOST:PORT or rediss://HOST:PORT");
  } else {
    url = Environment("KEZ_REDIS_URL");
    source = "KEZ_REDIS_URL";
    if (url.empty()) return url;
  }
  TkezRedisEndpoint endpoint;
  try {
    // The URL is parsed only to check it: the endpoint is thrown away and the text is returned.
    // Redis errors are raised again as setting errors that start with the source's name.
    kezRedisParseURL(url, endpoint);
  } catch (const EkezRedisError& e) {
    throw EkezSettingError(std::string(source) + ": " + e.what());
  }
  return url;
}

}  // namespace

TkezOperatorSettings TkezOperatorSettings::FromEnvironment() {
  TkezOperatorSettings settings;
  settings.TLSCiphers = Environment("KEZ_TLS_CIPHERS");
  if (!settings.TLSCiphers.empty()) {
    if (const std::string error = IdSSLCipherListError(settings.TLSCiphers); !error.empty())
      throw EkezSettingError("KEZ_TLS_CIPHERS: " + error);
  }
  settings.AnyFrameAlive = Switch("KEZ_ANY_FRAME_ALIVE", false);
  settings.DrainSeconds = Number("KEZ_DRAIN_SECONDS", 0, 0, 3600);
  settings.TURNSecret = Environment("KEZ_TURN_SECRET");
  settings.TURNTTL = Number("KEZ_TURN_TTL", 86400, 60, 30 * 86400);
  settings.RoomGraceSeconds = Number("KEZ_ROOM_GRACE", 30, 0, 86400);
  settings.MaxRooms = Number("KEZ_MAX_ROOMS", 0, 0, 10000000);
  settings.MaxQueuedMessages = Number("KEZ_MAX_QUEUED_MESSAGES", 0, 0, 100000);
  settings.HTTP2 = Switch("KEZ_HTTP2", false);
  settings.SendQueueBytes =
      static_cast<size_t>(Number("KEZ_SEND_QUEUE_BYTES", 0, 0, kMaxSendQueueBytes));
  // An empty policy leaves SendQueueDrops false, and only "drop" sets it. A policy is refused
  // unless KEZ_SEND_QUEUE_BYTES gives a nonzero limit.
  const std::string policy = Environment("KEZ_SEND_QUEUE_POLICY");
  if (!policy.empty() && policy != "close" && policy != "drop")
    throw EkezSettingError("KEZ_SEND_QUEUE_POLICY: \"" + policy + "\" is neither close nor drop");
  if (!policy.empty() && settings.SendQueueBytes == 0)
    throw EkezSettingError("KEZ_SEND_QUEUE_POLICY: needs KEZ_SEND_QUEUE_BYTES");
  settings.SendQueueDrops = policy == "drop";
  settings.DeflateStreams = Number("KEZ_DEFLATE_STREAMS", 0, 0, 1000000);
  settings.Metrics = Switch("KEZ_METRICS", false);
  settings.WriteTimeOutSeconds = Number("KEZ_WRITE_TIMEOUT", 10, 1, 3600);
  settings.MetricsToken = Environment("KEZ_METRICS_TOKEN");
  // When -engine is absent, EventsEngine keeps the value the struct starts with.
  std::string engine;
  if (FindCmdLineSwitch("engine", engine, true, clstValueNextParam | clstValueAppended)) {
    if (engine != "threads" && engine != "events")
      throw EkezSettingError("-engine: \"" + engine + "\" is neither threads nor events");
    settings.EventsEngine = engine == "events";
  }
  settings.RedisURL = RedisURLSetting();
  settings.RedisPresenceSeconds = Number("KEZ_REDIS_PRESENCE", 15, 1, 3600);
  settings.RedisRootCertFile = Environment("KEZ_REDIS_CA");
  settings.RedisRoomSeconds = Number("KEZ_REDIS_ROOM_TTL", 86400, 60, 30 * 86400);
  return settings;
}

// A function-local static is initialized once, even with concurrent first callers. If
// FromEnvironment throws, the next call tries again.
const TkezOperatorSettings& kezOperatorSettings() {
  static const TkezOperatorSettings settings = TkezOperatorSettings::FromEnvironment();
  return settings;
}
