// What an operator sets for the console program through its environment (and -engine). Read and
// checked once, when the program starts: a bad value stops it with one line naming the variable,
// instead of failing later at the first connection that needs it.
#pragma once

#include <cstddef>
#include <string>

#include "Exceptions.h"

KEZ_DECLARE_EXCEPTION(EkezSettingError, Exception);

struct TkezOperatorSettings {
  // KEZ_TLS_CIPHERS: the TLS 1.2 cipher list (OpenSSL syntax); empty: the server's default.
  std::string TLSCiphers;
  // KEZ_ANY_FRAME_ALIVE=1: every frame a client sends counts as an answer to the heartbeat.
  bool AnyFrameAlive = false;
  // KEZ_DRAIN_SECONDS: on SIGTERM or SIGINT, how long clients get to leave after close 1001
  // before the program ends (0: it ends at once).
  int DrainSeconds = 0;
  // KEZ_TURN_SECRET: the secret shared with the TURN server. Set, each browser gets a TURN user
  // name "<expiry>:<name>" and its HMAC-SHA1 as the credential, valid KEZ_TURN_TTL seconds
  // (default a day), instead of the fixed account. It never leaves the program.
  std::string TURNSecret;
  int TURNTTL = 86400;
  // KEZ_ROOM_GRACE: seconds a member whose connection ends without a bye keeps its place.
  int RoomGraceSeconds = 30;
  // KEZ_MAX_ROOMS, KEZ_MAX_QUEUED_MESSAGES: rooms at once, and messages queued for a member
  // before it connects (0: no limit).
  int MaxRooms = 0;
  int MaxQueuedMessages = 0;
  // KEZ_HTTP2=1: browsers may load the page and make their requests over HTTP/2 (ALPN "h2" on
  // TLS, prior knowledge on a plain port); the WebSocket itself stays on HTTP/1.1.
  bool HTTP2 = false;
  // KEZ_SEND_QUEUE_BYTES: each WebSocket client's send queue (0: none, writes wait for the
  // socket as before); KEZ_SEND_QUEUE_POLICY: what a full queue does, "close" (1008, the
  // default) or "drop" (the oldest whole messages).
  size_t SendQueueBytes = 0;
  bool SendQueueDrops = false;
  // KEZ_DEFLATE_STREAMS: how many connections may keep one deflate stream for their whole life
  // (with context takeover) instead of a new one per message (0: none, the default).
  int DeflateStreams = 0;
  // KEZ_METRICS=1: "/status" and "/metrics" are served, to loopback clients and to requests
  // with "Authorization: Bearer <KEZ_METRICS_TOKEN>".
  bool Metrics = false;
  std::string MetricsToken;
  // KEZ_WRITE_TIMEOUT: seconds a client may take no byte of what is sent to it before it is
  // dropped (default 10).
  int WriteTimeOutSeconds = 10;
  // The switch -engine events: the servers run on the readiness engine (a few threads for all
  // connections) instead of a thread per connection.
  bool EventsEngine = false;
  // The switch -redis redis://HOST:PORT, or KEZ_REDIS_URL: rooms live in that Redis and relays
  // between instances travel over it, so that several instances serve the same rooms.
  // KEZ_REDIS_PRESENCE: seconds after which the rooms' places held by an instance that died
  // are free (default 15); KEZ_REDIS_ROOM_TTL: seconds a room lasts without a change (a day).
  std::string RedisURL;
  int RedisPresenceSeconds = 15;
  std::string RedisRootCertFile;  // KEZ_REDIS_CA: the roots that vouch for a rediss:// server
  int RedisRoomSeconds = 86400;

  // Raises EkezSettingError "<VARIABLE>: <what is wrong>" (or "-redis: ...").
  static TkezOperatorSettings FromEnvironment();
};

// The program's settings, read from the environment at the first call.
const TkezOperatorSettings& kezOperatorSettings();
