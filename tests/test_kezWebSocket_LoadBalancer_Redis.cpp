// The Redis engine's wire: commands as RESP2 bytes, replies read from bytes however they are
// split, and the redis:// URL; the pipeline against Debian's redis-server.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "NetTestSupport.h"
#include "TestProcess.h"
#include "kezWebSocket_LoadBalancer_Redis.h"

namespace {

// Each argument goes out as a bulk string carrying its byte length, so bytes that would otherwise
// frame the protocol cannot end an argument early: "a\r\n\0b" is sent as $5 followed by all five
// bytes.
TEST(LoadBalancerRedis, CommandsAreBinarySafeArrays) {
  // The expected text is built with an explicit length of 56 because the literal contains a NUL.
  // Built from the pointer alone, the string would stop at that NUL.
  EXPECT_EQ(
      kezRedisCommand({"PUBLISH", "kez:lb:broadcast:text", std::string("a\r\n\0b", 5)}),
      std::string("*3\r\n$7\r\nPUBLISH\r\n$21\r\nkez:lb:broadcast:text\r\n$5\r\na\r\n\0b\r\n", 56));
  // An empty argument still gets its own length line, $0, followed by an empty line.
  EXPECT_EQ(kezRedisCommand({"GET", ""}), "*2\r\n$3\r\nGET\r\n$0\r\n\r\n");
}

// A pub/sub message, then every other reply kind, fed whole and one byte at a time.
TEST(LoadBalancerRedis, ReaderTakesRepliesInAnyPieces) {
  // The third bulk string is four bytes long and holds a NUL, a CR LF and '!'. The reader must
  // count its declared length rather than scan for the next line end.
  static constexpr char bytes[] =
      "*3\r\n$7\r\nmessage\r\n$3\r\nch1\r\n$4\r\n\0\r\n!\r\n"
      ":42\r\n$-1\r\n+OK\r\n-ERR wrong\r\n";
  // Subtracting 1 drops the literal's terminating NUL. Building from the pointer alone would cut
  // the wire at the first embedded NUL.
  const std::string wire(bytes, sizeof bytes - 1);
  // The first pass feeds the whole wire at once. The second pass feeds one byte at a time,
  // splitting every length line and bulk body, so Next must keep its partial state and return
  // false until a whole reply is buffered.
  for (size_t piece : {wire.size(), size_t{1}}) {
    TkezRedisReader reader;
    std::vector<TkezRedisReply> replies;
    // substr clamps at the end, so the last piece may be shorter than the others.
    for (size_t i = 0; i < wire.size(); i += piece) {
      reader.Feed(std::string_view(wire).substr(i, piece));
      TkezRedisReply reply;
      while (reader.Next(reply)) replies.push_back(reply);
    }
    ASSERT_EQ(replies.size(), 5u) << piece;
    ASSERT_EQ(replies[0].Type, TkezRedisReply::rrArray);
    ASSERT_EQ(replies[0].Elements.size(), 3u);
    EXPECT_EQ(replies[0].Elements[0].Text, "message");
    EXPECT_EQ(replies[0].Elements[1].Text, "ch1");
    EXPECT_EQ(replies[0].Elements[2].Text, std::string("\0\r\n!", 4));
    EXPECT_EQ(replies[1].Type, TkezRedisReply::rrInteger);
    EXPECT_EQ(replies[1].Integer, 42);
    // $-1 is read as nil, which is distinct from an empty bulk string.
    EXPECT_EQ(replies[2].Type, TkezRedisReply::rrNil);
    EXPECT_EQ(replies[3].Type, TkezRedisReply::rrStatus);
    EXPECT_EQ(replies[3].Text, "OK");
    EXPECT_EQ(replies[4].Type, TkezRedisReply::rrError);
    EXPECT_EQ(replies[4].Text, "ERR wrong");
  }
}

// The three inputs are an unknown type byte, a non-numeric bulk length and a non-numeric array
// count. Either Feed or Next may raise, so both calls sit inside the block.
TEST(LoadBalancerRedis, ReaderRefusesWhatIsNotRESP) {
  for (const char* bad : {"?what\r\n", "$abc\r\n", "*-x\r\n"}) {
    TkezRedisReader reader;
    TkezRedisReply reply;
    EXPECT_THROW(
        {
          reader.Feed(bad);
          reader.Next(reply);
        },
        EkezRedisError)
        << bad;
  }
}

TEST(LoadBalancerRedis, URLs) {
  struct Case {
    const char* URL;
    const char* Host;
    int32_t Port;
    bool TLS;
  };
  // A missing port gives 6379, a path after the port is dropped, an IPv6 host loses its brackets,
  // and the rediss scheme sets TLS.
  const Case good[] = {
      {"redis://127.0.0.1:6380", "127.0.0.1", 6380, false},
      {"redis://cache.example", "cache.example", 6379, false},
      {"redis://[::1]:7000/0", "::1", 7000, false},
      {"redis://[::1]", "::1", 6379, false},
      {"rediss://cache.example:6380", "cache.example", 6380, true},
  };
  for (const Case& c : good) {
    TkezRedisEndpoint endpoint;
    kezRedisParseURL(c.URL, endpoint);
    EXPECT_EQ(endpoint.Host, c.Host) << c.URL;
    EXPECT_EQ(endpoint.Port, c.Port) << c.URL;
    EXPECT_EQ(endpoint.TLS, c.TLS) << c.URL;
  }
  // The refused URLs are a wrong scheme, an empty host, port 0, a port above 65535, a non-numeric
  // port, an unclosed bracket, text after a bracket, an unknown scheme and an empty TLS host.
  for (const char* bad : {"http://h:1", "redis://", "redis://h:0", "redis://h:70000", "redis://h:x",
                          "redis://[::1", "redis://[::1]x", "redisss://h", "rediss://"}) {
    TkezRedisEndpoint endpoint;
    EXPECT_THROW(kezRedisParseURL(bad, endpoint), EkezRedisError) << bad;
  }
}

// Threads share one connection with several commands in flight: each must get the reply to its
// own command, an error reply fails only its command, and a Redis that dies fails the rest.
TEST(LoadBalancerRedis, PipelineAnswersEachCommandItsOwnReply) {
  const uint16_t port = nettest::FreePort();
  // The server runs with no snapshots and no append-only file, so it writes nothing to disk.
  TestProcess redis({"/usr/bin/redis-server", "--port", std::to_string(port), "--bind", "127.0.0.1",
                     "--save", "", "--appendonly", "no"});
  // The pipeline connects only after the server prints its readiness line. An earlier connect
  // could be refused.
  ASSERT_TRUE(redis.WaitForOutput("Ready to accept connections"));
  TkezRedisEndpoint endpoint;
  endpoint.Port = port;
  TkezRedisPipeline pipeline;
  pipeline.Connect(endpoint, 5000);
  // This stores a non-numeric value so that every later INCR gets an error reply from the server.
  pipeline.Command({"SET", "text", "not a number"}, 5000);

  std::atomic<int> wrong{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  // There are 8 threads of 300 commands each. i % 50 == 0 hits i = 0, 50, …, 250, which is six
  // INCRs per thread, so 48 refusals are expected at the end.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        const std::string text = std::to_string(t) + ":" + std::to_string(i);
        try {
          if (i % 50 == 0) {
            pipeline.Command({"INCR", "text"}, 5000);
            ++wrong;  // an error reply must raise
          } else if (pipeline.Command({"ECHO", text}, 5000).Text != text) {
            ++wrong;
          }
        } catch (const EkezRedisError& e) {
          // An exception on an ECHO counts as wrong. Only error replies whose message starts
          // "Redis: ERR" count as refused.
          if (i % 50 != 0) ++wrong;
          if (std::string_view(e.what()).starts_with("Redis: ERR")) ++refused;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(refused.load(), 8 * 6);
  // Error replies fail only their own command and leave the connection up.
  EXPECT_TRUE(pipeline.Connected());

  // SIGKILL ends the server without a goodbye. The next command must raise, and the pipeline must
  // then report itself disconnected.
  redis.Signal(SIGKILL);
  EXPECT_THROW(pipeline.Command({"PING"}, 5000), EkezRedisError);
  EXPECT_FALSE(pipeline.Connected());
}

}  // namespace
