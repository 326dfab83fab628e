/*
 * Exercises the WebSocket compression extensions of TkezWSExtensions. Negotiation goes from the
 * client's offer header to the server's answer. Sending compresses with WriteMessage or
 * WriteStream. Receiving needs DecodeHeader to see the RSV1 bit first (0xC1 has it, 0x81 does
 * not); ReadMessage or ReadStream then inflates. The tests cover context takeover and window
 * sizes, the process-wide cap on kept deflate streams, the limit on inflated size, and corrupt
 * input. Compressed data is also checked against zlib as used from Python, in both directions.
 */
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Classes.h"
#include "TestProcess.h"
#include "kezWebSocket_Extensions.h"

namespace {

// Copies the characters byte for byte, with no terminator.
TBytes Bytes(std::string_view text) {
  return TBytes(text.begin(), text.end());
}

// Reads two hex digits per byte; a space steps i back one, so the next pair starts after it. For
// "f2 48": i=0 reads f2, i=2 finds the space and becomes 1, then i=3 reads 48.
TBytes FromHex(std::string_view hex) {
  TBytes bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    if (hex[i] == ' ') {
      --i;
      continue;
    }
    bytes.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

// Lowercase, two digits per byte, e.g. 0xf2 becomes "f2", matching the expected strings in the
// tests.
std::string ToHex(const TBytes& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (uint8_t b : bytes) {
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  return hex;
}

// The value of the one Sec-WebSocket-Extensions line written by a set.
std::string HeaderValue(const TkezWSExtensions& set) {
  TStringList header;
  set.WriteHeader(header);
  if (header.Count() != 1) return "";
  const std::string prefix = "Sec-WebSocket-Extensions: ";
  EXPECT_EQ(header[0].substr(0, prefix.size()), prefix);
  return header[0].substr(prefix.size());
}

// A server-mode connection set that negotiated the given offer.
void NegotiateServer(TkezWSExtensions& server, const std::string& offer) {
  server.SetMode(appServer);
  server.PerMessage_Deflate().SetEnabled(true);
  server.DeflateFrame().SetEnabled(true);
  server.DecodeExtensions(offer);
  ASSERT_TRUE(server.Compression()) << offer;
}

// Client offer, server answer, client reading the answer: the handshake's share of the work.
void Handshake(TkezWSExtensions& client, TkezWSExtensions& server) {
  client.SetMode(appClient);
  server.SetMode(appServer);
  server.DecodeExtensions(HeaderValue(client));
  client.DecodeExtensions(HeaderValue(server));
  ASSERT_TRUE(server.Compression());
  ASSERT_TRUE(client.Compression());
}

// One data message from one side to the other, as the frame codec passes it: RSV1 from
// EncodeHeader on the sender, DecodeHeader then ReadMessage on the receiver.
TBytes Send(TkezWSExtensions& from, TkezWSExtensions& to, TBytes message, TBytes* wire = nullptr) {
  uint8_t first = 0x82;
  from.EncodeHeader(first);
  EXPECT_TRUE(from.WriteMessage(message));
  if (wire) *wire = message;
  to.DecodeHeader(first);
  EXPECT_TRUE(to.ReadMessage(message));
  return message;
}

// Plain texts of a realistic session: signalling JSON, repeats, an empty message, binary data
// and enough volume that the dictionaries pass their window several times.
std::vector<TBytes> SessionMessages() {
  // The fixed seed gives the same messages every run, which the size checks and the Python
  // comparison rely on.
  std::mt19937 random(6455);
  std::vector<TBytes> messages;
  for (int i = 0; i < 40; ++i) {
    messages.push_back(
        Bytes("{\"cmd\":\"send\",\"msg\":\"{\\\"type\\\":\\\"candidate\\\",\\\"candidate\\\":"
              "\\\"candidate:" +
              std::to_string(842163049 + i * 7) + " 1 udp 1677729535 192.0.2.7 " +
              std::to_string(50000 + i) +
              " typ srflx raddr 0.0.0.0 rport 0\\\"}\",\"roomid\":\"room42\"}"));
    // A duplicate follows messages 0, 9, 18, 27 and 36, and an empty message follows 0, 13, 26 and
    // 39.
    if (i % 9 == 0) messages.push_back(messages.back());
    if (i % 13 == 0) messages.push_back({});
  }
  // Incompressible bytes, repeated at a distance that only a full window reaches.
  TBytes noise(3000);
  for (auto& b : noise) b = static_cast<uint8_t>(random());
  // Doubling gives 6000 bytes whose second half repeats the first at a distance of 3000. That
  // distance is beyond windows of 8, 9 or 10 bits (256 to 1024 bytes) and within 15 bits.
  noise.insert(noise.end(), noise.begin(), noise.end());
  messages.push_back(noise);
  std::string text;
  while (text.size() < 100000) text += "offer answer candidate " + std::to_string(random() % 97);
  messages.push_back(Bytes(text));
  messages.push_back(Bytes("Hello"));
  return messages;
}

// --- RFC 7692 section 7.2.3 -------------------------------------------------------------------

struct RfcInflateCase {
  const char* name;
  std::vector<const char*> payloads;  // one message each, in order, on one connection
};

// The payloads of one case are inflated in order on one connection. The second message of the
// sliding-window case depends on the history the first one left.
const RfcInflateCase kRfcInflateCases[] = {
    {"OneCompressedBlock_7_2_3_1", {"f2 48 cd c9 c9 07 00"}},
    {"SharedSlidingWindow_7_2_3_2", {"f2 48 cd c9 c9 07 00", "f2 00 11 00 00"}},
    {"NoCompressionBlock_7_2_3_3", {"00 05 00 fa ff 48 65 6c 6c 6f 00"}},
    {"BfinalSet_7_2_3_4", {"f3 48 cd c9 c9 07 00 00"}},
    {"TwoBlocks_7_2_3_5", {"f2 48 05 00 00 00 ff ff ca c9 c9 07 00"}},
};

class RfcInflateTest : public testing::TestWithParam<RfcInflateCase> {};

TEST_P(RfcInflateTest, DecompressesToHello) {
  TkezWSExtensions server;
  NegotiateServer(server, "permessage-deflate");
  for (const char* payload : GetParam().payloads) {
    TBytes message = FromHex(payload);
    // RSV1 is set, so the payload is treated as compressed.
    server.DecodeHeader(0xC1);
    ASSERT_TRUE(server.ReadMessage(message));
    EXPECT_EQ(message, Bytes("Hello")) << payload;
  }
}

INSTANTIATE_TEST_SUITE_P(Rfc7692, RfcInflateTest, testing::ValuesIn(kRfcInflateCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Writes the same "Hello" twice. The first compresses to the same bytes in every case. With
// takeover on the sending side, the second refers back and comes out shorter. Without it, the
// second repeats the first's bytes. server_no_context_takeover governs the server's sending side,
// and client_no_context_takeover the client's.
TEST(ExtensionCompression, HelloCompressesAsInTheRfcWithAndWithoutContextTakeover) {
  struct Case {
    TwsApplicationMode mode;
    const char* answer;  // what this side negotiated
    const char* second;  // the second "Hello" on the wire
  } cases[] = {
      {appServer, "permessage-deflate", "f200110000"},
      {appServer, "permessage-deflate; server_no_context_takeover", "f248cdc9c90700"},
      {appClient, "permessage-deflate", "f200110000"},
      {appClient, "permessage-deflate; client_no_context_takeover", "f248cdc9c90700"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    TkezWSExtensions set;
    set.SetMode(c.mode);
    set.PerMessage_Deflate().SetEnabled(true);
    set.DecodeExtensions(c.answer);
    TBytes first = Bytes("Hello");
    TBytes second = Bytes("Hello");
    ASSERT_TRUE(set.WriteMessage(first));
    ASSERT_TRUE(set.WriteMessage(second));
    EXPECT_EQ(ToHex(first), "f248cdc9c90700");
    EXPECT_EQ(ToHex(second), c.second);
  }
}

// --- Round trips between our own client and server --------------------------------------------

struct RoundTripCase {
  const char* name;
  bool perMessage;
  int clientBits;        // configured on the server
  int serverBits;        // configured on the server (and deflate-frame's window on both)
  bool serverNoContext;  // configured on the server, not announced
  bool clientNoContext;  // configured on the client, not offered
};

const RoundTripCase kRoundTripCases[] = {
    {"ContextTakeover", true, 15, 15, false, false},
    {"SmallWindows", true, 9, 10, false, false},
    {"ByteWindow", true, 8, 8, false, false},
    {"ServerWithoutContext", true, 15, 15, true, false},
    {"ClientWithoutContext", true, 15, 15, false, true},
    {"DeflateFrame", false, 15, 15, false, false},
};

class RoundTripTest : public testing::TestWithParam<RoundTripCase> {};

// While it lives, up to aLimit codecs keep their deflate stream.
struct KeptDeflateStreams {
  explicit KeptDeflateStreams(int32_t aLimit) { TkezWSDeflateStreams::SetLimit(aLimit); }
  ~KeptDeflateStreams() { TkezWSDeflateStreams::SetLimit(0); }
  KeptDeflateStreams(const KeptDeflateStreams&) = delete;
  KeptDeflateStreams& operator=(const KeptDeflateStreams&) = delete;
};

TEST_P(RoundTripTest, EveryMessageArrivesIntactBothWays) {
  // Every case runs twice, with a new stream per message and with kept streams, and must give
  // intact messages both times.
  for (int32_t kept : {0, 2}) {
    SCOPED_TRACE(kept == 0 ? "a stream per message" : "kept streams");
    KeptDeflateStreams streams(kept);
    const RoundTripCase& c = GetParam();
    TkezWSExtensions configured;
    configured.SetMode(appServer);
    auto& pmd = configured.PerMessage_Deflate();
    pmd.SetEnabled(c.perMessage);
    pmd.SetClientMaxWindowBits(c.clientBits);
    pmd.SetServerMaxWindowBits(c.serverBits);
    pmd.SetServerNoContextTakeOver(c.serverNoContext);
    configured.DeflateFrame().SetEnabled(!c.perMessage);
    configured.DeflateFrame().SetWindowBits(c.serverBits);

    // The server gets its settings through Assign from a configured set, so copying the settings
    // is exercised. The client sets only which extension is on and its own no-context flag.
    TkezWSExtensions server;
    server.Assign(configured);
    TkezWSExtensions client;
    client.PerMessage_Deflate().SetEnabled(c.perMessage);
    client.PerMessage_Deflate().SetClientNoContextTakeOver(c.clientNoContext);
    client.DeflateFrame().SetEnabled(!c.perMessage);
    client.DeflateFrame().SetWindowBits(c.serverBits);
    Handshake(client, server);
    if (c.perMessage) {
      // The window the server inflates with and the one the client deflates with both come from
      // clientBits on the server, e.g. 9 in SmallWindows.
      EXPECT_EQ(server.PerMessage_Deflate().InflateParams().WindowBits, c.clientBits);
      EXPECT_EQ(client.PerMessage_Deflate().DeflateParams().WindowBits, c.clientBits);
    }

    for (const TBytes& message : SessionMessages()) {
      EXPECT_EQ(Send(server, client, message), message);
      EXPECT_EQ(Send(client, server, message), message);
    }
  }
}

// The cap is 1. The no-context set never keeps a stream, the first set with takeover takes the one
// place, and the second is beyond the cap.
TEST(ExtensionCompression, KeptStreamsStayWithinTheCapAndOnlyWithContextTakeover) {
  KeptDeflateStreams streams(1);
  const TBytes message = SessionMessages()[0];
  auto server = [](const char* answer) {
    auto set = std::make_unique<TkezWSExtensions>();
    NegotiateServer(*set, answer);
    return set;
  };
  auto keeps = [](TkezWSExtensions& set) {
    return set.PerMessage_Deflate().Codec().KeepsDeflateStream();
  };
  auto withoutContext = server("permessage-deflate; server_no_context_takeover");
  auto first = server("permessage-deflate");
  auto second = server("permessage-deflate");
  for (auto* set : {withoutContext.get(), first.get(), second.get()}) {
    TBytes copy = message;
    set->WriteMessage(copy);
  }
  EXPECT_FALSE(keeps(*withoutContext));
  EXPECT_TRUE(keeps(*first));
  EXPECT_FALSE(keeps(*second));  // beyond the cap: a stream per message
  EXPECT_EQ(TkezWSDeflateStreams::InUse(), 1);

  // A place freed is taken by the next message of a connection without one, which goes on from
  // the history its earlier messages left: the peer inflates every message.
  TkezWSExtensions client;
  client.SetMode(appClient);
  client.PerMessage_Deflate().SetEnabled(true);
  client.DecodeExtensions("permessage-deflate");
  TBytes copy = message;
  // One more message from the second set without a kept stream. Resetting the first set then frees
  // the place, and InUse drops to 0.
  second->WriteMessage(copy);
  first.reset();
  EXPECT_EQ(TkezWSDeflateStreams::InUse(), 0);
  for (int i = 0; i < 3; ++i) {
    TBytes sent = message;
    // On its next write, the second set takes the freed place and keeps it, and each repeat
    // compresses to under 16 bytes.
    second->WriteMessage(sent);
    if (i == 0) {
      EXPECT_TRUE(keeps(*second));
    }
    EXPECT_LT(sent.size(), 16u);  // the repeat refers to the earlier copy
  }
  EXPECT_EQ(TkezWSDeflateStreams::InUse(), 1);
  second.reset();
  EXPECT_EQ(TkezWSDeflateStreams::InUse(), 0);
}

INSTANTIATE_TEST_SUITE_P(Extensions, RoundTripTest, testing::ValuesIn(kRoundTripCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Four threads, each with its own client and server pair. Each thread counts failures in its own
// slot, so no lock is needed. All threads are joined before the counts are compared.
TEST(ExtensionCompression, ConnectionsOnSeparateThreadsShareNothingButZlibMemory) {
  const std::vector<TBytes> messages = SessionMessages();
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int& failed : failures) {
    threads.emplace_back([&messages, &failed] {
      TkezWSExtensions server, client;
      server.PerMessage_Deflate().SetEnabled(true);
      client.PerMessage_Deflate().SetEnabled(true);
      Handshake(client, server);
      for (const TBytes& message : messages)
        if (Send(server, client, message) != message || Send(client, server, message) != message)
          ++failed;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

// The same message twice: with takeover the second shrinks, without it the second is byte for byte
// the first.
TEST(ExtensionCompression, ContextTakeoverShrinksARepeatedMessage) {
  const TBytes message = SessionMessages()[0];
  for (bool takeover : {true, false}) {
    TkezWSExtensions server;
    NegotiateServer(
        server, takeover ? "permessage-deflate" : "permessage-deflate; server_no_context_takeover");
    TBytes first = message;
    TBytes second = message;
    server.WriteMessage(first);
    server.WriteMessage(second);
    if (takeover) {
      EXPECT_LT(second.size(), 16u);
    } else {
      EXPECT_EQ(second, first);
    }
  }
}

TEST(ExtensionCompression, StreamsAreConvertedInPlaceAndRewound) {
  TkezWSExtensions client;
  client.PerMessage_Deflate().SetEnabled(true);
  TkezWSExtensions server;
  server.PerMessage_Deflate().SetEnabled(true);
  Handshake(client, server);

  const std::string text = "stream form of the message hooks, stream form of the message hooks";
  // The position is moved to 10 before WriteStream. Afterwards it must be 0 and the stream smaller
  // than the text, which repeats itself.
  TStringStream outgoing(text);
  outgoing.SetPosition(10);
  client.WriteStream(&outgoing);
  EXPECT_EQ(outgoing.Position(), 0);
  EXPECT_LT(outgoing.Size(), static_cast<int64_t>(text.size()));

  // A file stream goes through the generic path: read out, converted, written back.
  char path[] = "/tmp/kezExtensionsXXXXXX";
  // mkstemp creates a unique file, which is closed here and reopened by TFileStream.
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  {
    TFileStream incoming(path, fmCreate);
    incoming.WriteBuffer(outgoing.DataString());
    server.DecodeHeader(0xC1);
    server.ReadStream(&incoming);
    EXPECT_EQ(incoming.Position(), 0);
    TBytes result = incoming.ReadRemaining();
    EXPECT_EQ(std::string(result.begin(), result.end()), text);
  }
  ::unlink(path);

  // Null streams must be accepted without an exception.
  client.ReadStream(nullptr);
  client.WriteStream(nullptr);
}

TEST(ExtensionCompression, UncompressedAndEmptyMessagesPassUnchanged) {
  TkezWSExtensions server;
  NegotiateServer(server, "permessage-deflate");

  // RSV1 clear: delivered as received even though an extension is active.
  TStringStream plain("f2 is not deflate");
  // 0x81 has no RSV1, so the text passes through untouched even though it looks like deflate data.
  server.DecodeHeader(0x81);
  server.ReadStream(&plain);
  EXPECT_EQ(plain.DataString(), "f2 is not deflate");
  TBytes bytes = Bytes("plain");
  // ReadMessage returns false when it converted nothing.
  EXPECT_FALSE(server.ReadMessage(bytes));
  EXPECT_EQ(bytes, Bytes("plain"));

  // RSV1 with an empty payload: nothing to inflate.
  server.DecodeHeader(0xC1);
  TStringStream empty;
  server.ReadStream(&empty);
  EXPECT_EQ(empty.Size(), 0);
  TBytes none;
  EXPECT_FALSE(server.ReadMessage(none));

  // An empty message goes out as one byte that any inflater reads as nothing.
  TStringStream outgoing;
  // An empty message is written as the single byte 0x00. Read back with RSV1 set, it inflates to
  // nothing and ReadMessage returns true.
  server.WriteStream(&outgoing);
  EXPECT_EQ(outgoing.DataString(), std::string(1, '\0'));
  TBytes zero{0x00};
  server.DecodeHeader(0xC1);
  EXPECT_TRUE(server.ReadMessage(zero));
  EXPECT_TRUE(zero.empty());

  // Without an active extension nothing is converted.
  TkezWSExtensions idle;
  TBytes message = Bytes("Hello");
  EXPECT_FALSE(idle.WriteMessage(message));
  idle.DecodeHeader(0xC1);
  EXPECT_FALSE(idle.ReadMessage(message));
  EXPECT_EQ(message, Bytes("Hello"));
}

// The first message sets "Hello" into the inflate history. Corrupt data must raise zlib's data
// error (-3) and leave the stream's bytes unchanged.
TEST(ExtensionCompression, CorruptDataRaisesZlibErrorAndKeepsMessageAndContext) {
  TkezWSExtensions server;
  NegotiateServer(server, "permessage-deflate");
  TBytes hello = FromHex("f248cdc9c90700");
  server.DecodeHeader(0xC1);
  ASSERT_TRUE(server.ReadMessage(hello));

  TStringStream corrupt(std::string("\xff\xff\xff", 3));
  server.DecodeHeader(0xC1);
  try {
    server.ReadStream(&corrupt);
    FAIL() << "corrupt data inflated";
  } catch (const EZDecompressionError& e) {
    EXPECT_EQ(e.Message(), "ZLib Error (-3)");
  }
  EXPECT_EQ(corrupt.DataString(), "\xff\xff\xff");

  // The failed message did not enter the dictionary: the next one still refers to "Hello".
  TBytes second = FromHex("f200110000");
  // This payload only decodes by referring back to the earlier "Hello", so it proves that the
  // history survived the failure.
  EXPECT_TRUE(server.ReadMessage(second));
  EXPECT_EQ(second, Bytes("Hello"));
}

// --- Size limit -------------------------------------------------------------------------------

// Raw deflate of `size` zero bytes with a sync flush, its 00 00 FF FF tail removed, made in
// pieces so that the plain text never exists in memory.
TBytes CompressedZeros(size_t size) {
  // Raw deflate with a 15-bit window, memLevel 9 and level 9. The zeros go in 1 MiB pieces, and
  // only the last one is sync-flushed. The output buffer is size/1000 plus 4096 bytes, e.g. 108857
  // bytes for 100 MiB.
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
  const TBytes zeros(1 << 20);
  TBytes output(size / 1000 + 4096);
  stream.next_out = output.data();
  stream.avail_out = static_cast<uInt>(output.size());
  for (size_t left = size; left > 0;) {
    const size_t piece = std::min(left, zeros.size());
    left -= piece;
    stream.next_in = const_cast<Bytef*>(zeros.data());
    stream.avail_in = static_cast<uInt>(piece);
    EXPECT_EQ(deflate(&stream, left == 0 ? Z_SYNC_FLUSH : Z_NO_FLUSH), Z_OK);
    EXPECT_EQ(stream.avail_in, 0u);
  }
  // Dropping the last 4 bytes removes the sync flush's tail, as a compressed message carries it.
  output.resize(stream.total_out - 4);
  deflateEnd(&stream);
  return output;
}

TEST(ExtensionCompression, ZipBombStopsAtTheLimitWith1009ClassError) {
  // 100 MiB of zeros compress to under 200 KiB.
  const TBytes bomb = CompressedZeros(size_t{100} << 20);
  EXPECT_LT(bomb.size(), size_t{200} << 10);
  // Both the 1 MiB limit and the default must stop the bomb, so this test holds the default below
  // 100 MiB.
  for (int64_t limit : {int64_t{1} << 20, kezWSDefaultMaxMessageSize}) {
    SCOPED_TRACE(limit);
    TkezWSExtensions server;
    NegotiateServer(server, "permessage-deflate");
    EXPECT_EQ(server.MaxMessageSize(), kezWSDefaultMaxMessageSize);
    server.SetMaxMessageSize(limit);
    TBytes message = bomb;
    server.DecodeHeader(0xC1);
    try {
      server.ReadMessage(message);
      FAIL() << "the bomb was inflated";
    } catch (const EkezWSMessageTooBig& e) {
      EXPECT_EQ(e.Message(), "Decompressed message exceeds the size limit of " +
                                 std::to_string(limit) + " bytes");
    }
    // After the throw, the message is unchanged and nothing entered the inflate history.
    EXPECT_EQ(message, bomb);
    EXPECT_EQ(server.PerMessage_Deflate().Codec().InflateHistory().Size(), 0u);
  }
}

TEST(ExtensionCompression, LimitAllowsExactlyItsSizeAndZeroMeansNone) {
  const size_t size = 300000;
  const TBytes compressed = CompressedZeros(size);
  struct Case {
    int64_t limit;
    bool fits;
  } cases[] = {{int64_t{size}, true}, {int64_t{size} - 1, false}, {0, true}, {1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    TkezWSExtensions server;
    NegotiateServer(server, "permessage-deflate");
    server.SetMaxMessageSize(c.limit);
    TStringStream stream(std::string(compressed.begin(), compressed.end()));
    server.DecodeHeader(0xC1);
    if (c.fits) {
      server.ReadStream(&stream);
      EXPECT_EQ(stream.Size(), static_cast<int64_t>(size));
    } else {
      EXPECT_THROW(server.ReadStream(&stream), EkezWSMessageTooBig);
    }
  }
}

// --- Independent deflate: Python's zlib -------------------------------------------------------

struct Scenario {
  std::string name;
  int windowBits;
  bool contextTakeover;
  std::vector<TBytes> compressed;
};

struct Vectors {
  std::vector<TBytes> messages;
  std::vector<Scenario> scenarios;
};

// Line format: "message <hex>", or "message -" for an empty one, adds a plain message. "scenario
// <name> <bits> <0|1>" starts a scenario. Any other line is the next compressed message of the
// latest scenario. Blank lines and lines starting with # are skipped.
Vectors LoadVectors() {
  std::ifstream file(KEZ_TEST_DATA "/deflate/vectors.txt");
  EXPECT_TRUE(file.good());
  Vectors vectors;
  std::string line;
  while (std::getline(file, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string word;
    words >> word;
    if (word == "message") {
      words >> word;
      vectors.messages.push_back(word == "-" ? TBytes() : FromHex(word));
    } else if (word == "scenario") {
      Scenario scenario;
      int context = 0;
      words >> scenario.name >> scenario.windowBits >> context;
      scenario.contextTakeover = context != 0;
      vectors.scenarios.push_back(scenario);
    } else {
      vectors.scenarios.back().compressed.push_back(FromHex(word));
    }
  }
  return vectors;
}

TEST(ExtensionCompression, MessagesFromPythonZlibInflateAcrossAConnection) {
  const Vectors vectors = LoadVectors();
  ASSERT_EQ(vectors.scenarios.size(), 3u);
  for (const Scenario& scenario : vectors.scenarios) {
    SCOPED_TRACE(scenario.name);
    ASSERT_EQ(scenario.compressed.size(), vectors.messages.size());
    TkezWSExtensions server;
    // The offer uses the scenario's window and context settings, so the server inflates the
    // client's messages as they were made. All of them go through one connection in order.
    std::string offer =
        "permessage-deflate; client_max_window_bits=" + std::to_string(scenario.windowBits);
    if (!scenario.contextTakeover) offer += "; client_no_context_takeover";
    NegotiateServer(server, offer);
    for (size_t i = 0; i < vectors.messages.size(); ++i) {
      TStringStream stream(
          std::string(scenario.compressed[i].begin(), scenario.compressed[i].end()));
      server.DecodeHeader(0xC1);
      server.ReadStream(&stream);
      EXPECT_EQ(stream.Bytes(), vectors.messages[i]) << "message " << i;
    }
  }
}

TEST(ExtensionCompression, PythonZlibInflatesWhatWeCompress) {
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
  struct Case {
    const char* offer;
    int peerBits;
    bool peerContext;
  } cases[] = {
      {"permessage-deflate", 15, true},
      {"permessage-deflate; server_max_window_bits=10", 10, true},
      {"permessage-deflate; server_max_window_bits=8", 8, true},
      {"permessage-deflate; server_no_context_takeover", 15, false},
  };
  const std::vector<TBytes> messages = SessionMessages();
  for (int32_t kept : {0, 1}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.offer + std::string(kept == 0 ? "" : " (kept stream)"));
      KeptDeflateStreams streams(kept);
      TkezWSExtensions server;
      NegotiateServer(server, c.offer);
      // The script gets "bits context" on its first line, then one hex line per compressed
      // message, which is never empty since an empty message becomes 0x00.
      std::string input = std::to_string(c.peerBits) + " " + (c.peerContext ? "1" : "0") + "\n";
      std::string expected;
      for (TBytes message : messages) {
        // The expected output has one line per plain message, with "-" for an empty one.
        expected += (message.empty() ? "-" : ToHex(message)) + "\n";
        server.WriteMessage(message);
        input += ToHex(message) + "\n";
      }
      TestProcess python({"/usr/bin/python3", KEZ_TEST_DATA "/deflate/inflate_messages.py"});
      python.Write(input);
      python.CloseInput();
      // The script must exit with 0 within 60 seconds and print every message inflated, in order.
      EXPECT_EQ(python.WaitForExit(60000), 0);
      EXPECT_EQ(python.Output(), expected);
    }
  }
}

}  // namespace
