// Reading over a loopback pair: delivery, masking, fragments in every mode, control frames
// between fragments, protocol errors with their close codes, pings and pongs, the UTF-8 check,
// input split into small segments, and the message size limit.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kezWireTestSupport.h"

namespace {

using namespace wiretest;

TEST(TkezWSConnection_Indy, MaskedHelloIsDeliveredAndAnUnmaskedFrameEndsTheConnection) {
  TWire wire;
  wire.SendAndDrain(ClientFrame(0x81, "Hello"));
  EXPECT_EQ(wire.Events, TEvents{"text:Hello"});
  EXPECT_FALSE(wire.C->Disconnected());

  wire.SendAndDrain(ClientFrame(0x81, "Hello", false));
  EXPECT_EQ(wire.Events, (TEvents{"text:Hello", "error:Message is not masked"}));
  EXPECT_TRUE(wire.C->Disconnected());
  // The server's defaults drop the socket without a close frame.
  EXPECT_TRUE(wire.PeerSeesEnd());
  EXPECT_TRUE(wire.Received(0, 0ms).empty());
}

TEST(TkezWSConnection_Indy, UnmaskedFramesPassWhenTheReadPassAllowsThem) {
  TWire wire;
  wire.SendAndDrain(ClientFrame(0x81, "raw", false), false);
  EXPECT_EQ(wire.Events, TEvents{"text:raw"});
}

TEST(TkezWSConnection_Indy, APingBetweenFragmentsIsAnsweredAtOnceAndTheMessageStaysWhole) {
  TWire wire;
  wire.SendAndDrain(Join(
      {ClientFrame(0x01, "Hel"), ClientFrame(0x00, "lo "), ClientFrame(0x89, "are you there")}));
  EXPECT_TRUE(wire.Events.empty());
  std::vector<TServerFrame> pong = wire.Frames(1);
  ASSERT_EQ(pong.size(), 1u);
  EXPECT_EQ(pong[0].First, 0x8A);
  EXPECT_FALSE(pong[0].Masked);
  EXPECT_EQ(pong[0].Payload, "are you there");
  wire.SendAndDrain(ClientFrame(0x80, "world"));
  EXPECT_EQ(wire.Events, TEvents{"text:Hello world"});
}

TEST(TkezWSConnection_Indy, FragmentDeliveryFollowsTheMode) {
  struct Case {
    TwsFragmentedMessages mode;
    TEvents expected;
  };
  const Case cases[] = {
      {frgOnlyBuffer, {"text:abcdef", "binary:next"}},
      {frgOnlyFragmented,
       {"fragment:text:1:ab", "fragment:text:1:cd", "fragment:text:0:ef",
        "fragment:binary:0:next"}},
      {frgAll,
       {"fragment:text:1:ab", "fragment:text:1:abcd", "fragment:text:0:abcdef", "text:abcdef",
        "fragment:binary:0:next", "binary:next"}},
  };
  for (const Case& c : cases) {
    TWire wire;
    wire.C->SetFragmentedMessages(c.mode);
    wire.SendAndDrain(Join({ClientFrame(0x01, "ab"), ClientFrame(0x00, "cd"),
                            ClientFrame(0x80, "ef"), ClientFrame(0x82, "next")}));
    EXPECT_EQ(wire.Events, c.expected) << c.mode;
  }
}

TEST(TkezWSConnection_Indy, AContinuationAfterAFinishedFragmentedMessageIsRefusedInEveryMode) {
  for (TwsFragmentedMessages mode : {frgOnlyBuffer, frgOnlyFragmented, frgAll}) {
    TWire wire;
    wire.C->SetFragmentedMessages(mode);
    wire.SendAndDrain(
        Join({ClientFrame(0x01, "a"), ClientFrame(0x80, "b"), ClientFrame(0x80, "stray")}));
    ASSERT_FALSE(wire.Events.empty());
    EXPECT_EQ(wire.Events.back(), "error:Unfragmented message after continuation frame with FIN")
        << mode;
  }
}

TEST(TkezWSConnection_Indy, ProtocolErrorsEndTheConnectionWithTheirCloseCode) {
  struct Case {
    TBytes bytes;
    std::string error;
    uint16_t code;
  };
  const Case cases[] = {
      {Join({ClientFrame(0x01, "a"), ClientFrame(0x89, ""), ClientFrame(0x81, "b")}),
       "OpCode error, received opText after Continuation not finished", 1002},
      {ClientFrame(0x80, "x"), "Unfragmented message after continuation frame with FIN", 1002},
      {ClientFrame(0x89, std::string(126, 'p')),
       "Control frames are only allowed to have payload up to and including 125 octets", 1002},
      {ClientFrame(0xC1, "x"), "Invalid value of RSV while no Extension Negotiated", 1002},
      {ClientFrame(0x83, ""), "Invalid Control OptCode", 1002},
      {ClientFrame(0x88, "\x03"), "Invalid Payload length for close code", 1002},
      {CloseFrame(1005), "Invalid close code", 1002},
      {CloseFrame(999), "Invalid close code", 1002},
      {CloseFrame(5000), "Invalid close code", 1002},
      {TBytes{0x82, 0xFF, 0, 0, 0, 1, 0, 0, 0, 0, 1, 2, 3, 4},
       "Frame payload length does not fit 31 bits", 1009},
  };
  for (const Case& c : cases) {
    TWire wire;
    wire.C->SetCleanDisconnect(true);
    wire.SendAndDrain(c.bytes);
    ASSERT_FALSE(wire.Events.empty());
    EXPECT_EQ(wire.Events.back(), "error:" + c.error);
    EXPECT_TRUE(wire.C->Disconnected());
    // With CleanDisconnect the peer gets a close frame with the code, then the end.
    EXPECT_TRUE(wire.PeerSeesEnd());
    std::vector<TServerFrame> frames = wire.Frames(0, 0ms);
    ASSERT_FALSE(frames.empty()) << c.error;
    EXPECT_EQ(frames.back().OpCode(), 0x8);
    EXPECT_EQ(frames.back().Payload,
              std::string({static_cast<char>(c.code >> 8), static_cast<char>(c.code & 0xFF)}))
        << c.error;
  }
}

TEST(TkezWSConnection_Indy, AllowedCloseCodesEndTheConnectionQuietly) {
  for (uint16_t code : {1000, 1001, 1003, 1007, 1011, 3000, 4000, 4999}) {
    TWire wire;
    wire.SendAndDrain(CloseFrame(code));
    EXPECT_TRUE(wire.Events.empty()) << code;
    EXPECT_TRUE(wire.C->Disconnected());
    EXPECT_EQ(wire.C->CloseCode(), code);
    EXPECT_TRUE(wire.PeerSeesEnd());
  }
  TWire reason;
  reason.SendAndDrain(CloseFrame(1001, "bye"));
  EXPECT_TRUE(reason.Events.empty());
  EXPECT_EQ(reason.C->CloseCode(), 1001u);
  EXPECT_EQ(reason.C->CloseReason(), "bye");
  EXPECT_TRUE(reason.C->Disconnected());
}

TEST(TkezWSConnection_Indy, PingsOfUpTo125BytesAreAnswered) {
  TWire wire;
  const std::string payload(125, 'p');
  wire.SendAndDrain(ClientFrame(0x89, payload));
  std::vector<TServerFrame> frames = wire.Frames(1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].OpCode(), 0xA);
  EXPECT_EQ(frames[0].Payload, payload);
  EXPECT_TRUE(wire.Events.empty());
}

TEST(TkezWSConnection_Indy, PongsAreMatchedAgainstTheQueuedPings) {
  TWire wire;
  // Without a queued ping a pong only records its time.
  wire.SendAndDrain(ClientFrame(0x8A, "unasked"));
  EXPECT_GT(wire.C->LastPong(), 0);
  EXPECT_TRUE(wire.Events.empty());

  wire.C->Ping("a");
  wire.C->Ping("b");
  std::vector<TServerFrame> pings = wire.Frames(2);
  ASSERT_EQ(pings.size(), 2u);
  EXPECT_EQ(pings[0].First, 0x89);
  EXPECT_EQ(pings[0].Payload, "a");
  EXPECT_EQ(pings[1].Payload, "b");
  EXPECT_EQ(wire.C->QueuePingList().Count(), 2);

  wire.SendAndDrain(ClientFrame(0x8A, "b"));
  EXPECT_EQ(wire.C->Pong(), "b");
  EXPECT_EQ(wire.C->QueuePingList().Count(), 1);
  EXPECT_FALSE(wire.C->Disconnected());

  wire.SendAndDrain(ClientFrame(0x8A, "x"));
  EXPECT_EQ(wire.Events, TEvents{"error:Received Pong is different from Sent Ping"});
  EXPECT_TRUE(wire.C->Disconnected());
}

TEST(TkezWSConnection_Indy, PingWithATimeOutSeesThePongReadOnTheConnectionsThread) {
  TWire wire;
  std::atomic<bool> stop{false};
  std::thread peer([&] {
    // The peer answers the ping; the connection's own thread reads the answer.
    std::vector<TServerFrame> frames = wire.Frames(1, 5000ms);
    if (!frames.empty()) wire.Send(ClientFrame(0x8A, frames[0].Payload));
    while (!stop) wire.Pass();
  });
  EXPECT_TRUE(wire.C->Ping("tick", 5000));
  stop = true;
  peer.join();
}

TEST(TkezWSConnection_Indy, UTF8IsCheckedOnlyWhenAsked) {
  struct Case {
    TBytes text;
    bool valid;
  };
  const Case cases[] = {
      {{0xC0, 0x80}, false},    {{0xED, 0xA0, 0x80}, false},
      {{'a', 0xF5}, false},     {{'a', 0xF4}, true},  // a lone F4 at the end passes
      {Bytes("Grüße ☃"), true},
  };
  for (const Case& c : cases) {
    TWire checked;
    checked.C->SetValidateUTF8(true);
    checked.SendAndDrain(ClientFrame(0x81, c.text));
    if (c.valid) {
      EXPECT_EQ(checked.Events, TEvents{"text:" + Text(c.text)});
    } else {
      EXPECT_EQ(checked.Events, TEvents{"error:Invalid UTF8 message"});
    }
    TWire unchecked;
    unchecked.SendAndDrain(ClientFrame(0x81, c.text));
    EXPECT_EQ(unchecked.Events, TEvents{"text:" + Text(c.text)});
  }
  // A close reason and a pong are checked too.
  TWire reason;
  reason.C->SetValidateUTF8(true);
  reason.C->SetCleanDisconnect(true);
  reason.SendAndDrain(ClientFrame(0x88, TBytes{0x03, 0xE8, 0xC0, 0x80}));
  EXPECT_EQ(reason.Events, TEvents{"error:Invalid UTF8 message"});
  std::vector<TServerFrame> frames = reason.Frames(1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].Payload, "\x03\xef");  // 1007
}

TEST(TkezWSConnection_Indy, FramesSplitIntoSingleByteSegmentsAreReadWhole) {
  TWire wire;
  wire.SendByteByByte(Join({ClientFrame(0x01, "split "), ClientFrame(0x89, "p"),
                            ClientFrame(0x80, std::string(200, 'x'))}));
  EXPECT_EQ(wire.Events, TEvents{"text:split " + std::string(200, 'x')});
  EXPECT_EQ(wire.Frames(1).size(), 1u);  // the pong
}

TEST(TkezWSConnection_Indy, ALargeBinaryFrameInManySmallSegmentsIsOneMessage) {
  TWire wire;
  std::string data(100000, 0);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  const TBytes frame = ClientFrame(0x82, data);
  for (size_t at = 0; at < frame.size(); at += 997) {
    wire.SendAndDrain(
        TBytes(frame.begin() + static_cast<std::ptrdiff_t>(at),
               frame.begin() + static_cast<std::ptrdiff_t>(std::min(frame.size(), at + 997))));
  }
  EXPECT_EQ(wire.Events, TEvents{"binary:" + data});
}

TEST(TkezWSConnection_Indy, AnIdlePassReturnsAfterTheReadTimeOut) {
  TWire wire;
  wire.C->SetReadTimeOut(50);
  auto start = std::chrono::steady_clock::now();
  wire.Pass();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 45ms);
  EXPECT_TRUE(wire.Events.empty());
}

// Message size limit

TEST(TkezWSConnection_Indy, MessagesOverTheSizeLimitEndTheConnectionWith1009) {
  struct Case {
    const char* name;
    TBytes bytes;
  };
  const Case cases[] = {
      // Only the header of a huge frame is sent: nothing waits for its payload.
      {"one frame", TBytes{0x82, 0xFF, 0, 0, 0, 0, 0x40, 0, 0, 0, 1, 2, 3, 4}},
      {"fragments together",
       Join({ClientFrame(0x02, std::string(600, 'a')), ClientFrame(0x80, std::string(500, 'b'))})},
  };
  for (const Case& c : cases) {
    TWire wire;
    wire.C->SetMaxMessageSize(1000);
    wire.C->SetCleanDisconnect(true);
    wire.SendAndDrain(c.bytes);
    EXPECT_EQ(wire.Events, TEvents{"error:Message exceeds the size limit of 1000 bytes"}) << c.name;
    std::vector<TServerFrame> frames = wire.Frames(1);
    ASSERT_EQ(frames.size(), 1u) << c.name;
    EXPECT_EQ(frames[0].Payload, "\x03\xf1");  // 1009
  }
}

// The Autobahn suite's cases 6.4.1 to 6.4.4: the connection fails at the fragment, or the part
// of a frame, that brings the first bad byte, without waiting for the rest of the message, and
// whatever the fragment delivery mode (the fragment with the bad byte is not delivered).
TEST(TkezWSConnection_Indy, InvalidTextFailsAtItsFirstBadByteNotAtItsEnd) {
  const TBytes whole = ClientFrame(0x81, std::string("ok \xf4\x90\x80\x80 never seen"));
  const TBytes fragments =
      Join({ClientFrame(0x01, "ok "), ClientFrame(0x00, std::string("\xf4\x90"))});
  const TBytes partOfAFrame(whole.begin(), whole.begin() + 6 + 5);
  for (TwsFragmentedMessages mode : {frgOnlyBuffer, frgOnlyFragmented, frgAll}) {
    for (const TBytes* bytes : {&fragments, &partOfAFrame}) {
      TWire wire;
      wire.C->SetValidateUTF8(true);
      wire.C->SetCleanDisconnect(true);
      wire.C->SetFragmentedMessages(mode);
      wire.SendAndDrain(*bytes);
      TEvents expected;
      if (bytes == &fragments && mode != frgOnlyBuffer) expected.push_back("fragment:text:1:ok ");
      expected.push_back("error:Invalid UTF8 message");
      EXPECT_EQ(wire.Events, expected) << mode;
      EXPECT_TRUE(wire.PeerSeesEnd());
      std::vector<TServerFrame> frames = wire.Frames(0, 0ms);
      ASSERT_FALSE(frames.empty());
      EXPECT_EQ(frames.back().Payload, "\x03\xef");  // 1007
    }
  }
}

}  // namespace
