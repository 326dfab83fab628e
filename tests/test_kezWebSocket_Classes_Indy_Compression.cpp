// permessage-deflate on a connection: messages inflated across context takeover, compressed
// fragments, the inflation limit, corrupt data, and written messages that an independent peer
// inflates.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "TestProcess.h"
#include "kezWireTestSupport.h"

namespace {

using namespace wiretest;

TEST(TkezWSConnection_Indy, RFC7692HelloIsInflatedAndWrittenCompressed) {
  TWire wire;
  NegotiateDeflate(*wire.C, "permessage-deflate");
  // Under RFC 6455 the first byte 0xC1 sets FIN, RSV1 and the text opcode, a whole compressed text
  // message; 0x81 below has no RSV1 and so passes uncompressed.
  const TBytes hello = FromHex("f248cdc9c90700");
  wire.SendAndDrain(Join({ClientFrame(0xC1, hello), ClientFrame(0xC1, hello)}));
  EXPECT_EQ(wire.Events, (TEvents{"text:Hello", "text:Hello"}));
  // An uncompressed message passes as it is.
  wire.SendAndDrain(ClientFrame(0x81, "plain"));
  EXPECT_EQ(wire.Events.back(), "text:plain");

  wire.C->WriteData("Hello");
  // The single frame written back carries RSV1 and exactly the bytes the client sent, so
  // compressing Hello here gives that same encoding.
  std::vector<TServerFrame> frames = wire.Frames(1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].First, 0xC1);
  EXPECT_EQ(ToHex(Bytes(frames[0].Payload)), "f248cdc9c90700");
}

// The vectors made by Python's zlib: (message, compressed) in order per scenario.
struct TScenario {
  // Bits and Context come from a scenario line and set the client_max_window_bits and
  // client_no_context_takeover parameters of the offer.
  std::string Name;
  int Bits = 15;
  bool Context = true;
  std::vector<std::string> Compressed;
};

// Message lines hold hex, or "-" for an empty message; scenario lines give name, window bits and a
// 0 or 1 context flag; bare hex lines are compressed messages of the scenario named last; # starts
// a comment. An ASSERT in this void helper returns only from the helper, and the caller's scenario
// count check then stops the test.
void LoadVectors(std::vector<TBytes>& messages, std::vector<TScenario>& scenarios) {
  std::ifstream file(KEZ_TEST_DATA "/deflate/vectors.txt");
  ASSERT_TRUE(file.good());
  std::string line;
  while (std::getline(file, line)) {
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    if (kind == "message") {
      std::string hex;
      words >> hex;
      messages.push_back(hex == "-" ? TBytes() : FromHex(hex));
    } else if (kind == "scenario") {
      TScenario scenario;
      int context = 0;
      words >> scenario.Name >> scenario.Bits >> context;
      scenario.Context = context != 0;
      scenarios.push_back(scenario);
    } else if (!kind.empty() && kind[0] != '#') {
      // A bare line before any scenario line would call back() on an empty vector, so the file
      // must name a scenario first.
      scenarios.back().Compressed.push_back(kind);
    }
  }
}

TEST(TkezWSConnection_Indy, MessagesCompressedByPythonsZlibInflateAcrossContextTakeover) {
  std::vector<TBytes> messages;
  std::vector<TScenario> scenarios;
  LoadVectors(messages, scenarios);
  ASSERT_EQ(scenarios.size(), 3u);
  for (const TScenario& scenario : scenarios) {
    TWire wire;
    std::string offer =
        "permessage-deflate; client_max_window_bits=" + std::to_string(scenario.Bits);
    if (!scenario.Context) offer += "; client_no_context_takeover";
    NegotiateDeflate(*wire.C, offer);
    TEvents expected;
    for (size_t i = 0; i < messages.size(); ++i) {
      // Compressed[i] pairs with messages[i], so each scenario needs one compressed line per
      // message.
      const TBytes compressed = FromHex(scenario.Compressed[i]);
      // Messages 1, 4, 7 and so on with more than 4 compressed bytes go in thirds: 0x42 opens a
      // compressed binary without FIN, 0x89 is a ping between fragments, 0x00 continues and 0x80
      // ends it. A 10-byte payload splits into 3, 3 and 4 bytes.
      if (i % 3 == 1 && compressed.size() > 4) {
        // Some messages come in three fragments with a ping between.
        const size_t third = compressed.size() / 3;
        auto part = [&](size_t from, size_t to) {
          return TBytes(compressed.begin() + static_cast<std::ptrdiff_t>(from),
                        compressed.begin() + static_cast<std::ptrdiff_t>(to));
        };
        wire.Send(Join({ClientFrame(0x42, part(0, third)), ClientFrame(0x89, "p"),
                        ClientFrame(0x00, part(third, 2 * third)),
                        ClientFrame(0x80, part(2 * third, compressed.size()))}));
      } else {
        wire.Send(ClientFrame(0xC2, compressed));
      }
      // Only messages are expected, so the ping between fragments must produce no event.
      expected.push_back("binary:" + Text(messages[i]));
    }
    // Every frame is sent before one drain, and each message is inflated after those sent before
    // it, as context takeover needs.
    wire.Drain();
    EXPECT_EQ(wire.Events, expected) << scenario.Name;
  }
}

TEST(TkezWSConnection_Indy, CompressedFragmentsAreDeliveredAsTheWholeInflatedMessage) {
  // In both modes the fragment event already carries the whole inflated text, and frgAll adds the
  // whole-message event; the seven compressed bytes are split 3 and 4.
  for (TwsFragmentedMessages mode : {frgOnlyFragmented, frgAll}) {
    TWire wire;
    wire.C->SetFragmentedMessages(mode);
    NegotiateDeflate(*wire.C, "permessage-deflate");
    const TBytes hello = FromHex("f248cdc9c90700");
    wire.SendAndDrain(Join({ClientFrame(0x41, TBytes(hello.begin(), hello.begin() + 3)),
                            ClientFrame(0x80, TBytes(hello.begin() + 3, hello.end()))}));
    TEvents expected = {"fragment:text:0:Hello"};
    if (mode == frgAll) expected.push_back("text:Hello");
    EXPECT_EQ(wire.Events, expected) << mode;
  }
}

TEST(TkezWSConnection_Indy, AnInflationBombStopsAtTheSizeLimit) {
  TWire wire;
  // The limit applies to the inflated size: the compressed bomb is under 100000 bytes, while
  // inflated it is 10,000,000.
  wire.C->SetMaxMessageSize(100000);
  NegotiateDeflate(*wire.C, "permessage-deflate");
  // 10 MB of zeros deflate to about 10 KB.
  TkezWSExtensions client;
  client.SetMode(appClient);
  client.PerMessage_Deflate().SetEnabled(true);
  client.DecodeExtensions("permessage-deflate");
  TBytes bomb(10'000'000, 0);
  // WriteMessage compresses bomb in place, as the size check after it relies on.
  client.WriteMessage(bomb);
  ASSERT_LT(bomb.size(), 100000u);
  wire.SendAndDrain(ClientFrame(0xC2, bomb));
  ASSERT_EQ(wire.Events.size(), 1u);
  EXPECT_EQ(wire.Events[0].rfind("error:Decompressed message exceeds the size limit", 0), 0u)
      << wire.Events[0];
  // Going over the limit gives one error event and leaves the connection disconnected.
  EXPECT_TRUE(wire.C->Disconnected());
}

TEST(TkezWSConnection_Indy, CorruptCompressedDataIsAnInflateError) {
  TWire wire;
  NegotiateDeflate(*wire.C, "permessage-deflate");
  // Three 0xFF bytes cannot be inflated; the error is matched by prefix because the inflater's own
  // detail follows it.
  wire.SendAndDrain(ClientFrame(0xC1, TBytes{0xFF, 0xFF, 0xFF}));
  ASSERT_EQ(wire.Events.size(), 1u);
  EXPECT_EQ(wire.Events[0].rfind("error:Error Inflating Frame: ", 0), 0u) << wire.Events[0];
}

// RFC 7692 section 6: RSV1 marks a compressed message on its first frame only.
TEST(TkezWSConnection_Indy, RSV1OnAContinuationOfACompressedMessageIsAProtocolError) {
  TWire wire;
  // Clean disconnect is on, so after the error the peer receives a close frame before the end of
  // the stream.
  wire.C->SetCleanDisconnect(true);
  NegotiateDeflate(*wire.C, "permessage-deflate");
  const TBytes hello = FromHex("f248cdc9c90700");
  // 0x41 opens a compressed text message correctly; 0xC0 is a continuation that sets RSV1 again,
  // which is the violation.
  wire.SendAndDrain(Join({ClientFrame(0x41, TBytes(hello.begin(), hello.begin() + 3)),
                          ClientFrame(0xC0, TBytes(hello.begin() + 3, hello.end()))}));
  EXPECT_EQ(wire.Events, TEvents{"error:Invalid value of RSV on a continuation frame"});
  EXPECT_TRUE(wire.PeerSeesEnd());
  std::vector<TServerFrame> frames = wire.Frames(0, 0ms);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().Payload, "\x03\xea");  // 1002
}

// The server's compressed messages, inflated by Python's zlib in the order they were written.
TEST(TkezWSConnection_Indy, CompressedWritesInflateInAnIndependentPeer) {
  TWire wire;
  NegotiateDeflate(*wire.C, "permessage-deflate");
  std::vector<std::string> texts = {"Hello", "Hello", std::string(3000, 'a') + "tail",
                                    "{\"cmd\":\"send\",\"msg\":\"hi\"}", ""};
  wire.C->WriteData(texts[0]);
  wire.C->WriteData(texts[1], 2);  // fragmented: compressed whole, RSV1 on its first frame
  wire.C->WriteData(texts[2], 1000);
  TStringStream binary(texts[3]);
  wire.C->WriteData(binary, 8);
  wire.C->WriteData(texts[4]);
  // Streamed messages go out uncompressed.
  wire.C->WriteData("stream", 0, stmFirst);
  wire.C->WriteData("ed", 0, stmLast);

  std::vector<TServerFrame> frames = wire.Messages(6);
  std::vector<std::string> joined;
  std::string current;
  bool compressed = false;
  std::vector<bool> compressedFlags;
  // Frames are joined back into messages: RSV1 is taken from each first frame, the one with a
  // non-zero opcode, every continuation must leave it clear, and a FIN frame closes the message.
  for (const TServerFrame& frame : frames) {
    if (frame.OpCode() != 0) {
      compressed = frame.RSV1();
    } else {
      EXPECT_FALSE(frame.RSV1());
    }
    current += frame.Payload;
    if (frame.Fin()) {
      joined.push_back(current);
      compressedFlags.push_back(compressed);
      current.clear();
    }
  }
  ASSERT_EQ(joined.size(), 6u);
  // The five written messages come out compressed and the streamed one does not, its two parts
  // joining to "streamed".
  EXPECT_EQ(compressedFlags, (std::vector<bool>{true, true, true, true, true, false}));
  EXPECT_EQ(joined[5], "streamed");

  TestProcess python({"/usr/bin/python3", KEZ_TEST_DATA "/deflate/inflate_messages.py"});
  // The first line gives the helper 15 window bits and 1 for context takeover, in the same form as
  // the scenario lines, followed by one hex message per line, "-" for an empty one.
  std::string input = "15 1\n";
  for (size_t i = 0; i < 5; ++i)
    input += (joined[i].empty() ? "-" : ToHex(Bytes(joined[i]))) + "\n";
  python.Write(input);
  python.CloseInput();
  // The helper must exit with 0 and print each inflated message in the same hex form, so all five
  // have to inflate in the order they were written.
  EXPECT_EQ(python.WaitForExit(60000), 0);
  std::string expected;
  for (const std::string& text : texts) {
    expected += (text.empty() ? "-" : ToHex(Bytes(text))) + "\n";
  }
  EXPECT_EQ(python.Output(), expected);
}

}  // namespace
