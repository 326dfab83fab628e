// Writing: the shortest length form, the send rules of each streaming value, masking, nothing
// before the handshake, writers on several threads, refused control payloads and writes on a
// closed socket.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kezWireTestSupport.h"

namespace {

using namespace wiretest;

TEST(TkezWSConnection_Indy, LengthsAreWrittenInTheShortestForm) {
  struct Case {
    size_t length;
    TBytes header;
  };
  const Case cases[] = {
      {125, {0x82, 0x7D}},
      {126, {0x82, 0x7E, 0x00, 0x7E}},
      {65536, {0x82, 0x7F, 0, 0, 0, 0, 0, 1, 0, 0}},
  };
  for (const Case& c : cases) {
    TWire wire;
    TMemoryStream data;
    data.SetBytes(TBytes(c.length, 'z'));
    wire.C->WriteData(data);
    TBytes bytes = wire.Received(c.header.size() + c.length);
    ASSERT_EQ(bytes.size(), c.header.size() + c.length);
    EXPECT_EQ(TBytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(c.header.size())),
              c.header);
  }
}

TEST(TkezWSConnection_Indy, SendRulesMapEachStreamingValueToFrames) {
  const std::string text25 = "abcdefghijklmnopqrstuvwxy";
  struct Case {
    const char* name;
    std::function<void(TkezWSConnection&)> write;
    std::vector<std::pair<int, std::string>> frames;  // first byte, payload
  };
  const std::vector<Case> cases = {
      {"25 characters in tens",
       [&](TkezWSConnection& c) { c.WriteData(text25, 10); },
       {{0x01, "abcdefghij"}, {0x00, "klmnopqrst"}, {0x80, "uvwxy"}}},
      {"size not below the length",
       [&](TkezWSConnection& c) { c.WriteData(text25, 25); },
       {{0x81, text25}}},
      {"streamed text",
       [](TkezWSConnection& c) {
         c.WriteData("one", 0, stmFirst);
         c.WriteData("two", 0, stmContinue);
         c.WriteData("three", 0, stmLast);
       },
       {{0x01, "one"}, {0x00, "two"}, {0x80, "three"}}},
      {"continue and last, fragmented",
       [](TkezWSConnection& c) { c.WriteData("abcde", 2, stmContinueAndLast); },
       {{0x00, "ab"}, {0x00, "cd"}, {0x80, "e"}}},
      {"continue and last, whole",
       [](TkezWSConnection& c) { c.WriteData("abcde", 0, stmContinueAndLast); },
       {{0x80, "abcde"}}},
      {"binary in pieces",
       [](TkezWSConnection& c) {
         TStringStream data("0123456");
         data.SetPosition(3);  // sends from the start whatever the position
         c.WriteData(data, 3);
       },
       {{0x02, "012"}, {0x00, "345"}, {0x80, "6"}}},
      {"streamed binary",
       [](TkezWSConnection& c) {
         TStringStream first("ab"), last("cd");
         c.WriteData(first, 0, stmFirst);
         c.WriteData(last, 0, stmLast);
       },
       {{0x02, "ab"}, {0x80, "cd"}}},
      {"text of 4 characters beyond the basic plane counts 8 units",
       [](TkezWSConnection& c) { c.WriteData("😀😀😀😀", 8); },
       {{0x81, "😀😀😀😀"}}},
  };
  for (const Case& c : cases) {
    TWire wire;
    c.write(*wire.C);
    std::vector<TServerFrame> frames = wire.Frames(c.frames.size());
    ASSERT_EQ(frames.size(), c.frames.size()) << c.name;
    for (size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].First, c.frames[i].first) << c.name << " " << i;
      EXPECT_EQ(frames[i].Payload, c.frames[i].second) << c.name << " " << i;
      EXPECT_FALSE(frames[i].Masked);
    }
  }
}

TEST(TkezWSConnection_Indy, AClientConnectionMasksEveryFrame) {
  TWire wire;
  wire.C->SetMasked(true);
  wire.C->WriteData("masked text");
  std::vector<TServerFrame> frames = wire.Frames(1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0].Masked);
  EXPECT_EQ(frames[0].Payload, "masked text");
}

TEST(TkezWSConnection_Indy, NothingIsWrittenBeforeTheHandshake) {
  TWire wire(false);
  wire.C->WriteData("early");
  TStringStream data("early");
  wire.C->WriteData(data);
  EXPECT_TRUE(wire.Received(1, 100ms).empty());
}

TEST(TkezWSConnection_Indy, WritersOnEightThreadsNeverInterleaveFrames) {
  for (bool compress : {false, true}) {
    TWire wire;
    if (compress) NegotiateDeflate(*wire.C, "permessage-deflate");
    constexpr int kThreads = 8;
    constexpr int kMessages = 40;
    std::atomic<bool> done{false};
    TBytes received;
    std::thread reader([&] {
      while (!done) {
        TBytes bytes = wire.Received(1, 20ms);
        received.insert(received.end(), bytes.begin(), bytes.end());
      }
      TBytes rest = wire.Received(1, 200ms);
      received.insert(received.end(), rest.begin(), rest.end());
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        for (int m = 0; m < kMessages; ++m) {
          // Sizes across the three length forms; every byte names its writer and message.
          const size_t size = static_cast<size_t>((m % 3 == 0) ? 100 : (m % 3 == 1) ? 3000 : 70000);
          std::string text(size, static_cast<char>('A' + t));
          text[0] = static_cast<char>('0' + m % 10);
          if (m % 4 == 3) {
            wire.C->WriteData(text, 1000);  // fragmented: stays together too
          } else {
            wire.C->WriteData(text);
          }
        }
      });
    }
    for (auto& w : writers) w.join();
    done = true;
    reader.join();

    TkezWSExtensions inflater;
    if (compress) {
      inflater.SetMode(appClient);
      inflater.PerMessage_Deflate().SetEnabled(true);
      inflater.DecodeExtensions("permessage-deflate");
    }
    std::vector<TServerFrame> frames = ParseFrames(received);
    EXPECT_TRUE(received.empty());
    int messages = 0;
    std::string current;
    uint8_t first = 0;
    for (const TServerFrame& frame : frames) {
      if (frame.OpCode() != 0) {
        ASSERT_TRUE(current.empty()) << "a message started inside another";
        first = frame.First;
      }
      current += frame.Payload;
      if (!frame.Fin()) continue;
      TBytes payload = Bytes(current);
      current.clear();
      if (compress) {
        ASSERT_TRUE((first & 0x40) != 0);
        inflater.DecodeHeader(first);
        inflater.ReadMessage(payload);  // in wire order: the dictionaries must agree
      }
      ASSERT_GE(payload.size(), 100u);
      const char writer = static_cast<char>(payload[1]);
      EXPECT_TRUE(std::all_of(payload.begin() + 1, payload.end(),
                              [&](uint8_t b) { return b == static_cast<uint8_t>(writer); }));
      ++messages;
    }
    EXPECT_EQ(messages, kThreads * kMessages) << compress;
  }
}

TEST(TkezWSConnection_Indy, ControlPayloadsOver125BytesAreRefused) {
  TWire wire;
  EXPECT_THROW(wire.C->Ping(std::string(126, 'p')), TkezWSException);
  EXPECT_EQ(wire.C->QueuePingList().Count(), 0);
  EXPECT_TRUE(wire.Received(1, 50ms).empty());
}

TEST(TkezWSConnection_Indy, AWriteOnAClosedSocketRaisesAWriteError) {
  TWire wire;
  wire.TCP().Disconnect(false);
  try {
    wire.C->WriteData("late");
    ADD_FAILURE() << "no exception";
  } catch (const TkezWSException& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Error writing message ", 0), 0u) << e.what();
  }
  // The lock and the write buffer were released: another write fails the same way, not hangs.
  EXPECT_THROW(wire.C->WriteData("later"), TkezWSException);
}

}  // namespace
