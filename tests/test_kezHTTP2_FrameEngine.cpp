// The HTTP/2 engine of a server connection: whole exchanges with python3-h2 (which enforces its
// own windows and the protocol on everything we send), and the engine's own answers to faults
// on frames we build: GOAWAY, refused header blocks that must still be decoded, settings that
// bind only once acknowledged, oversized bodies, post streams, unsafe response fields, and
// writers on other threads while the reader runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TestProcess.h"
#include "kezHTTP2_FrameEngine.h"

namespace {

// Unlike the frame tests' Hex, this does not skip spaces: the input must be bare pairs of digits,
// as the peer writes them. A trailing odd digit is ignored.
TBytes FromHex(std::string_view aHex) {
  TBytes out;
  out.reserve(aHex.size() / 2);
  for (size_t i = 0; i + 1 < aHex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(aHex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Lower-case hex with two digits per byte, the form the peer reads.
std::string ToHex(const TBytes& aBytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(aBytes.size() * 2);
  for (uint8_t b : aBytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

TBytes Text(std::string_view aText) {
  return TBytes(aText.begin(), aText.end());
}

// The bytes are moved into the data source, which is then handed to WriteResponse as the response
// body.
std::unique_ptr<TkezHTTP2_DataSource> Body(TBytes aBytes) {
  return std::make_unique<TkezHTTP2_BytesSource>(std::move(aBytes));
}

// A server on the engine with a few paths:
//   /size/N   N bytes of a..z
//   /push     pushes /pushed, then answers "main"
//   /echo     "<body>|<trailer name>=<value>"
//   any other the length of the request body
struct TestServer {
  // The engine under test. The callbacks set in the constructor send all of its output and events
  // into this struct.
  TkezHTTP2_Frame FEngine;
  // Everything the engine has written, in order, until a test takes or clears it.
  TBytes FOut;
  // Each error the engine reports through FOnError.
  std::vector<TkezHTTP2FrameError> FErrors;

  // The callbacks capture this, so a TestServer must stay where it was built for as long as the
  // engine can call them.
  TestServer() {
    FEngine.FOnWriteBytes = [this](std::span<const uint8_t> aBytes) {
      FOut.insert(FOut.end(), aBytes.begin(), aBytes.end());
    };
    // Each completed request is answered at once, from within the reader's callback.
    FEngine.FOnReadStreamResponse = [this](TkezHTTP2Request& aRequest) { Respond(aRequest); };
    FEngine.FOnError = [this](const TkezHTTP2FrameError& aError) { FErrors.push_back(aError); };
  }

  void Respond(TkezHTTP2Request& aRequest) {
    const uint32_t id = aRequest.FStreamIdentifier;
    const std::string path(aRequest.Header(":path"));
    TBytes body;
    // rfind at position 0 is a prefix test, so "/size/26" gives the body "abc...z".
    if (path.rfind("/size/", 0) == 0) {
      // std::stoul throws if the path does not continue with a number.
      body.resize(std::stoul(path.substr(6)));
      for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>('a' + i % 26);
    } else if (path == "/push") {
      // The promise is written on the requesting stream before any response on it.
      // WritePushPromise returns the promised stream's id, which the next line requires to be
      // non-zero.
      const uint32_t promised = FEngine.WritePushPromise(id, {{":method", "GET"},
                                                              {":scheme", "https"},
                                                              {":path", "/pushed"},
                                                              {":authority", "example"}});
      ASSERT_NE(promised, 0u);
      // The pushed response is written before the main one.
      ASSERT_TRUE(FEngine.WriteResponse(promised, {{":status", "200"}}, Body(Text("pushed"))));
      body = Text("main");
    } else if (path == "/echo") {
      body = aRequest.FBody;
      // Trailers follow the body, each as "|name=value".
      for (const auto& field : aRequest.FTrailers) {
        const std::string text = "|" + field.FName + "=" + field.FValue;
        body.insert(body.end(), text.begin(), text.end());
      }
    } else {
      // A request with an 11-byte body gets the answer "11".
      body = Text(std::to_string(aRequest.FBody.size()));
    }
    // content-length always equals the number of body bytes sent.
    const std::string length = std::to_string(body.size());
    ASSERT_TRUE(FEngine.WriteResponse(id, {{":status", "200"}, {"content-length", length}},
                                      Body(std::move(body))));
  }
};

bool HaveH2() {
  return ::access("/usr/bin/python3", X_OK) == 0 &&
         std::system("/usr/bin/python3 -c 'import h2' 2>/dev/null") == 0;
}

// Runs a conversation of h2_peer.py: one hex line each way per turn, until the peer prints a
// line that is not hex (its verdict). Returns everything the peer printed from there on.
std::string Converse(const char* aMode, TestServer& aServer) {
  TestProcess python({"/usr/bin/python3", KEZ_TEST_DATA "/http2/h2_peer.py", aMode});
  // The engine is started before the first turn, so its own SETTINGS is already in FOut and goes
  // back with the first answer.
  aServer.FEngine.Start();
  bool preface = true;
  std::string line;
  // 2000 turns bound the conversation if the peer never gives a verdict.
  for (int turn = 0; turn < 2000; ++turn) {
    // A line that does not arrive within 30 s ends the loop, and the exit check below then reports
    // the failure.
    if (!python.ReadLine(line, 30000)) break;
    // An empty line passes as hex and is fed as no bytes.
    if (line.find_first_not_of("0123456789abcdef") != std::string::npos) break;
    TBytes bytes = FromHex(line);
    std::span<const uint8_t> input(bytes);
    // Only the first line starts with the 24-byte client preface, which is removed here because
    // ReadBytes is given frames only.
    if (preface) {
      EXPECT_GE(input.size(), 24u);
      input = input.subspan(24);
      preface = false;
    }
    // ReadBytes returns false once the engine has ended the connection, which no conversation here
    // should cause.
    EXPECT_TRUE(aServer.FEngine.ReadBytes(input));
    // One line goes back for every line read, even when the engine wrote nothing, so the peer
    // always gets its reply.
    python.Write(ToHex(std::exchange(aServer.FOut, {})) + "\n");
  }
  EXPECT_EQ(python.WaitForExit(30000), 0) << line << python.Output();
  // Returns the verdict line followed by whatever else the peer printed.
  return line + "\n" + python.Output();
}

// --- A client built from our own writers, for the faults python3-h2 will not commit ---

struct RawClient {
  // One encoder serves all of this client's blocks, so the server's decoder must receive them in
  // encoding order for the tables to agree.
  TkezHTTP2_HPACK FEncoder;
  TBytes FBytes;

  // The preface's SETTINGS (the preface's 24 bytes are the connection's to remove).
  RawClient() { kezHTTP2WriteSettings(FBytes, TkezHTTP2Settings{}); }

  // Returns the client so calls can chain, as in client.Get(1).Get(3).Take().
  RawClient& Headers(uint32_t aStream, const TkezHTTP2_HeaderList& aFields, bool aEndStream) {
    TBytes block;
    FEncoder.Encode(aFields, block);
    kezHTTP2WriteHeaders(FBytes, aStream, block, aEndStream);
    return *this;
  }
  // END_STREAM is set, so the GET carries no body.
  RawClient& Get(uint32_t aStream, std::string_view aPath = "/") {
    return Headers(aStream, Request("GET", aPath), true);
  }
  static TkezHTTP2_HeaderList Request(std::string_view aMethod, std::string_view aPath) {
    return {{":method", std::string(aMethod)},
            {":scheme", "https"},
            {":path", std::string(aPath)},
            {":authority", "example"}};
  }
  // Hands over the bytes written so far and leaves the buffer empty for the next requests.
  TBytes Take() { return std::exchange(FBytes, {}); }
};

// Our output, frame by frame, as "<type> <stream> <flags>"; HEADERS also decoded as
// "<name>=<value>" lines, RST_STREAM and GOAWAY with their codes.
struct OutputReader {
  // A client-role reader, because it reads server output, which may include PUSH_PROMISE.
  TkezHTTP2FrameReader FReader{h2frClientRead};
  // One decoder serves the whole output, so Frames must be given the output from the connection's
  // first byte. Otherwise later blocks may refer to entries the decoder never saw.
  TkezHTTP2_HPACK FDecoder;
  std::vector<std::string> FFrames;

  void Read(const TBytes& aBytes) {
    std::span<const uint8_t> rest(aBytes);
    while (!rest.empty()) {
      size_t consumed = 0;
      const TkezHTTP2ReadStatus status = FReader.Read(rest, consumed);
      rest = rest.subspan(consumed);
      ASSERT_NE(status, h2rdError) << FReader.Error().FMessage;
      if (status != h2rdFrame) continue;
      const TkezHTTP2FrameInfo& f = FReader.Frame();
      // The type is printed as its number; the tests below use 0 for DATA, 1 for HEADERS, 3 for
      // RST_STREAM and 7 for GOAWAY.
      std::string text = std::to_string(f.FFrameType) + " " + std::to_string(f.FStreamIdentifier) +
                         " " + std::to_string(f.FFlags);
      if (f.FFrameType == h2ftRST_STREAM || f.FFrameType == h2ftGOAWAY) {
        text += " code=" + std::to_string(f.FErrorCode);
      }
      if (f.FFrameType == h2ftGOAWAY) text += " last=" + std::to_string(f.FLastStreamId);
      // The decoded fields go on the line of the frame that completed the block, after its type,
      // stream and flags.
      if (FReader.HeaderBlockDone()) {
        TkezHTTP2_HeaderList fields;
        ASSERT_TRUE(FDecoder.Decode(FReader.HeaderBlock(), fields));
        for (const auto& field : fields) text += " " + field.FName + "=" + field.FValue;
      }
      // The DATA payload is appended as text, so "0 3 1 ab" is DATA on stream 3 with END_STREAM
      // and the body "ab".
      if (f.FFrameType == h2ftDATA) text += " " + std::string(f.FPayload.begin(), f.FPayload.end());
      // A CONTINUATION frame gets a line only when it ends a block. A split block therefore shows
      // as its opening frame's line plus one line that carries the fields.
      if (f.FFrameType != h2ftCONTINUATION || FReader.HeaderBlockDone()) FFrames.push_back(text);
    }
  }
};

std::vector<std::string> Frames(const TBytes& aBytes) {
  OutputReader reader;
  reader.Read(aBytes);
  return reader.FFrames;
}

TBytes Data(uint32_t aStream, std::string_view aText, bool aEndStream,
            uint32_t aMaxFrameSize = kezH2DefaultMaxFrameSize) {
  TBytes out;
  // Frames are split at aMaxFrameSize, so a limit above 16384 lets one frame exceed the default
  // maximum.
  kezHTTP2WriteData(out, aStream, Text(aText), aEndStream, aMaxFrameSize);
  return out;
}

using Strings = std::vector<std::string>;

}  // namespace

TEST(HTTP2Engine, FlowControlHoldsAgainstPythonH2) {
  if (!HaveH2()) GTEST_SKIP() << "python3-h2 is not installed";
  TestServer server;
  const std::string verdict = Converse("flow-client", server);
  // Only the verdict's first line is compared, and it must match exactly.
  EXPECT_EQ(verdict.substr(0, verdict.find('\n')), "done 1=100000 3=300000 5=0 7=150000");
  // No error may be reported at any point in the conversation.
  EXPECT_TRUE(server.FErrors.empty());
}

TEST(HTTP2Engine, PushTrailersResetsAndRefusalsAgainstPythonH2) {
  if (!HaveH2()) GTEST_SKIP() << "python3-h2 is not installed";
  TestServer server;
  const std::string verdict = Converse("features-client", server);
  // The whole verdict is compared, in the order the peer prints its lines.
  EXPECT_EQ(verdict,
            "body 1 main\n"
            "body 2 pushed\n"
            "body 3 hello world|x-checksum=abc\n"
            "body 9 abcdefghij\n"
            "pingack pingpong\n"
            "push 2 on 1 /pushed\n"
            "reset 7 1\n"
            "response 1 200\n"
            "response 2 200\n"
            "response 3 200\n"
            "response 9 200\n"
            "done\n");
  ASSERT_EQ(server.FErrors.size(), 1u);  // the upper-case field, on its stream alone
  EXPECT_EQ(server.FErrors[0].FStreamIdentifier, 7u);
  // The fault was answered with RST_STREAM, not GOAWAY.
  EXPECT_EQ(server.FErrors[0].FErrorResponse, h2errRST_STREAM);
}

TEST(HTTP2Engine, ConnectionErrorEndsWithGoAway) {
  TestServer server;
  server.FEngine.Start();
  RawClient client;
  // Stream 1 is opened first, so the GOAWAY can name it as the last stream.
  client.Get(1, "/size/3");
  // A PING header on stream 1 followed by eight zero bytes of payload, which is a connection
  // error.
  kezHTTP2WriteFrameHeader(client.FBytes, 8, h2ftPING, 0, 1);  // PING on a stream
  client.FBytes.resize(client.FBytes.size() + 8);
  // false means the engine has ended the connection.
  EXPECT_FALSE(server.FEngine.ReadBytes(client.Take()));
  EXPECT_TRUE(server.FEngine.Ended());
  const Strings frames = Frames(server.FOut);
  ASSERT_GE(frames.size(), 2u);
  // The last frame written is GOAWAY (7) with PROTOCOL_ERROR and last=1.
  EXPECT_EQ(frames.back(), "7 0 0 code=1 last=1");
  server.FOut.clear();
  // After the end, further input is refused and nothing more is written.
  EXPECT_FALSE(server.FEngine.ReadBytes(client.Get(3).Take()));
  EXPECT_TRUE(server.FOut.empty());
}

// A HEADERS frame that depends on itself is refused on its stream, but its block, spread over
// CONTINUATION frames, still goes through the decoder: the next request refers to the table
// entries that block added.
TEST(HTTP2Engine, RefusedHeaderBlockIsDecodedAndDropped) {
  TestServer server;
  server.FEngine.Start();
  RawClient client;
  // The custom field makes the block add to the encoder's table, which stream 3's block then uses.
  TkezHTTP2_HeaderList fields = RawClient::Request("GET", "/size/2");
  fields.emplace_back("x-custom-field", "a value long enough to be indexed");
  TBytes block;
  client.FEncoder.Encode(fields, block);
  // Stream 1 depending on stream 1, which is a stream error.
  TkezHTTP2Priority self;
  self.FStreamDependency = 1;
  // A 20-byte frame limit splits the block into a HEADERS frame and several CONTINUATION frames.
  kezHTTP2WriteHeaders(client.FBytes, 1, block, true, 20, &self);
  // This block is encoded after stream 1's by the same encoder, so it decodes only if the server
  // ran stream 1's block through its decoder.
  client.Headers(3, fields, true);
  ASSERT_TRUE(server.FEngine.ReadBytes(client.Take()));
  const Strings frames = Frames(server.FOut);
  ASSERT_EQ(frames.size(), 5u);  // our SETTINGS, the ACK of the client's, then the answers
  // RST_STREAM on stream 1 with PROTOCOL_ERROR.
  EXPECT_EQ(frames[2], "3 1 0 code=1");
  // Stream 3 is answered: HEADERS with flags 4 (END_HEADERS), then DATA "ab" with END_STREAM.
  EXPECT_EQ(frames[3], "1 3 4 :status=200 content-length=2");
  EXPECT_EQ(frames[4], "0 3 1 ab");
}

TEST(HTTP2Engine, SettingsBindOnceAcknowledged) {
  for (const bool acknowledged : {false, true}) {
    SCOPED_TRACE(acknowledged);
    TestServer server;
    // The engine advertises 32768 but must keep reading at 16384 until the client acknowledges.
    server.FEngine.LocalSettings().FMaxFrameSize = 32768;
    server.FEngine.Start();
    RawClient client;
    // The client's ACK of the server's SETTINGS, sent ahead of its request.
    if (acknowledged) kezHTTP2WriteSettingsAck(client.FBytes);
    client.Headers(1, RawClient::Request("POST", "/"), false);
    // One DATA frame of 20000 bytes, written with a 32768 limit.
    const TBytes body = Data(1, std::string(20000, 'x'), true, 32768);
    client.FBytes.insert(client.FBytes.end(), body.begin(), body.end());
    EXPECT_EQ(server.FEngine.ReadBytes(client.Take()), acknowledged);
    const Strings frames = Frames(server.FOut);
    // When accepted, the body's length "20000" comes back as DATA with END_STREAM. When refused,
    // the connection ends with FRAME_SIZE_ERROR (6).
    EXPECT_EQ(frames.back(), acknowledged ? "0 1 1 20000" : "7 0 0 code=6 last=1");
  }
}

TEST(HTTP2Engine, FirstFrameMustBeSettings) {
  TestServer server;
  server.FEngine.Start();
  TBytes ping;
  // The first frame is a PING instead of the client's SETTINGS.
  kezHTTP2WritePing(ping, std::array<uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}, false);
  EXPECT_FALSE(server.FEngine.ReadBytes(ping));
  // GOAWAY with PROTOCOL_ERROR and last=0, since no stream was processed.
  EXPECT_EQ(Frames(server.FOut).back(), "7 0 0 code=1 last=0");
}

// Frames that cost work and do none: a burst is taken, a flood ends the connection.
TEST(HTTP2Engine, FloodsAreAnsweredEnhanceYourCalm) {
  const struct {
    const char* Name;
    // Each function appends one flood frame. Its second argument numbers the frame, so rapid reset
    // can use a new stream each time.
    std::function<void(TBytes&, uint32_t)> Frame;
  } floods[] = {
      {"ping",
       [](TBytes& aOut, uint32_t) { kezHTTP2WritePing(aOut, std::array<uint8_t, 8>{}, false); }},
      {"settings", [](TBytes& aOut, uint32_t) { kezHTTP2WriteSettings(aOut, {}); }},
      {"empty data",
       [](TBytes& aOut, uint32_t) {
         // An empty DATA frame on stream 1, which the test leaves open.
         const TBytes frame = Data(1, "", false);
         aOut.insert(aOut.end(), frame.begin(), frame.end());
       }},
      {"rapid reset",
       [](TBytes& aOut, uint32_t aIndex) {
         RawClient client;
         // Drops the SETTINGS frame the constructor wrote, leaving only the HEADERS frame. Each
         // call uses a new encoder whose table starts empty, so its block refers to no entry from
         // an earlier call.
         client.FBytes.clear();
         // The streams are 3, 5, 7 and so on, each opened and reset at once.
         client.Get(2 * aIndex + 3);
         aOut.insert(aOut.end(), client.FBytes.begin(), client.FBytes.end());
         kezHTTP2WriteRSTStream(aOut, 2 * aIndex + 3, h2erCANCEL);
       }},
  };
  for (const auto& flood : floods) {
    SCOPED_TRACE(flood.Name);
    TestServer server;
    server.FEngine.FOnReadStreamResponse = nullptr;  // the resets come before any answer
    server.FEngine.Start();
    RawClient client;
    // A POST without END_STREAM keeps stream 1 open for the empty DATA flood.
    client.Headers(1, RawClient::Request("POST", "/"), false);
    ASSERT_TRUE(server.FEngine.ReadBytes(client.Take()));
    TBytes burst;
    // 100 frames in one call must be accepted.
    for (uint32_t i = 0; i < 100; ++i) flood.Frame(burst, i);
    EXPECT_TRUE(server.FEngine.ReadBytes(burst)) << "a burst is normal";
    bool open = true;
    // Up to 20 more rounds of 100 frames follow, and the loop stops at the first call that ends
    // the connection. round * 100 + i continues the numbering, so no stream id is used twice.
    for (uint32_t round = 1; round <= 20 && open; ++round) {
      TBytes more;
      for (uint32_t i = 0; i < 100; ++i) flood.Frame(more, round * 100 + i);
      open = server.FEngine.ReadBytes(more);
    }
    EXPECT_FALSE(open);
    // GOAWAY with ENHANCE_YOUR_CALM (11). Only the prefix is compared, because the last stream
    // differs from one flood to another.
    EXPECT_EQ(Frames(server.FOut).back().substr(0, 16), "7 0 0 code=11 la");
  }
}

TEST(HTTP2Engine, OversizedBodyIsAnswered413) {
  TestServer server;
  // Bodies over 10 bytes are refused.
  server.FEngine.SetMaxRequestBodySize(10);
  server.FEngine.Start();
  RawClient client;
  client.Headers(1, RawClient::Request("POST", "/"), false);
  // 11 bytes without END_STREAM, one byte over the limit.
  const TBytes body = Data(1, "0123456789A", false);
  client.FBytes.insert(client.FBytes.end(), body.begin(), body.end());
  ASSERT_TRUE(server.FEngine.ReadBytes(client.Take()));
  const Strings frames = Frames(server.FOut);
  // Two SETTINGS frames come first, then the answer.
  ASSERT_EQ(frames.size(), 4u);
  // 413 with END_STREAM|END_HEADERS (5) and no body.
  EXPECT_EQ(frames[2], "1 1 5 :status=413");
  // RST_STREAM with NO_ERROR (0) on the stream.
  EXPECT_EQ(frames[3], "3 1 0 code=0");
  server.FOut.clear();  // the rest of the body is dropped
  // Later DATA on the stream is accepted and dropped without an error.
  ASSERT_TRUE(server.FEngine.ReadBytes(Data(1, "more", true)));
  EXPECT_TRUE(server.FErrors.empty());
}

TEST(HTTP2Engine, BodiesReachPostStreamsAndFragments) {
  // Each fragment mode runs with and without a post stream, six runs in all.
  for (const Th2FragmentedData mode : {h2fdOnlyBuffer, h2fdOnlyFragmented, h2fdAll}) {
    for (const bool postStream : {false, true}) {
      SCOPED_TRACE(std::to_string(mode) + (postStream ? " post stream" : ""));
      TestServer server;
      server.FEngine.SetFragmentedData(mode);
      // The stream the engine was handed, kept so its bytes can be read after the request ends.
      TMemoryStream* stream = nullptr;
      std::unique_ptr<TStream> kept;
      int done = 0;
      std::string fragments;
      std::string buffered;
      if (postStream) {
        // Makes one memory stream per request. The engine holds the unique_ptr until the done
        // event, which may take it over.
        server.FEngine.FOnReadCreatePostStream = [&](const TkezHTTP2_HeaderList&) {
          auto made = std::make_unique<TMemoryStream>();
          stream = made.get();
          return std::unique_ptr<TStream>(std::move(made));
        };
        server.FEngine.FOnReadDonePostStream = [&](const TkezHTTP2_HeaderList&,
                                                   std::unique_ptr<TStream>& s) {
          EXPECT_EQ(s.get(), stream);
          kept = std::move(s);  // the done event may keep the body
          ++done;
        };
      }
      // Fragments are collected across calls. The stream id is ignored, since there is only one
      // request.
      server.FEngine.FOnReadStreamResponseFragment = [&](uint32_t, std::span<const uint8_t> b) {
        fragments.append(b.begin(), b.end());
      };
      server.FEngine.FOnReadStreamResponse = [&](TkezHTTP2Request& aRequest) {
        buffered.assign(aRequest.FBody.begin(), aRequest.FBody.end());
      };
      server.FEngine.Start();
      RawClient client;
      client.Headers(1, RawClient::Request("POST", "/"), false);
      // Two DATA frames: "abc", then "def" with END_STREAM.
      for (const TBytes& part : {Data(1, "abc", false), Data(1, "def", true)}) {
        client.FBytes.insert(client.FBytes.end(), part.begin(), part.end());
      }
      ASSERT_TRUE(server.FEngine.ReadBytes(client.Take()));
      // The plain runs have no post stream, so nothing is stored.
      const TBytes stored = stream != nullptr ? stream->Bytes() : TBytes();
      EXPECT_EQ(std::string(stored.begin(), stored.end()), postStream ? "abcdef" : "");
      EXPECT_EQ(done, postStream ? 1 : 0);
      // Fragment delivery depends only on the mode: h2fdOnlyBuffer never calls the fragment event.
      EXPECT_EQ(fragments, mode == h2fdOnlyBuffer ? "" : "abcdef");
      // The buffered body is empty when a post stream took the body or the mode is fragments only.
      // h2fdOnlyBuffer without a post stream gives "abcdef".
      EXPECT_EQ(buffered, postStream || mode == h2fdOnlyFragmented ? "" : "abcdef");
    }
  }
}

TEST(HTTP2Engine, ResponseFieldsAreMadeSafe) {
  TestServer server;
  // Nothing answers automatically, so the test writes the responses itself.
  server.FEngine.FOnReadStreamResponse = nullptr;
  server.FEngine.Start();
  RawClient client;
  ASSERT_TRUE(server.FEngine.ReadBytes(client.Get(1).Get(3).Take()));
  // Names are lower-cased and Connection and Transfer-Encoding are dropped, so only x-name goes
  // out with :status.
  EXPECT_TRUE(server.FEngine.WriteResponse(1,
                                           {{":status", "200"},
                                            {"Connection", "close"},
                                            {"Transfer-Encoding", "chunked"},
                                            {"X-Name", "Value"}},
                                           nullptr));
  // CR LF inside a value is refused, and the write returns false.
  EXPECT_FALSE(
      server.FEngine.WriteResponse(3, {{":status", "200"}, {"x-a", "1\r\nx-b: 2"}}, nullptr));
  // The refused write reset stream 3, so a later write on it fails too.
  EXPECT_FALSE(server.FEngine.WriteResponse(3, {{":status", "200"}}, nullptr));  // reset
  const Strings frames = Frames(server.FOut);
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[2], "1 1 5 :status=200 x-name=Value");
  // RST_STREAM on stream 3 with INTERNAL_ERROR (2).
  EXPECT_EQ(frames[3], "3 3 0 code=2");
}

// Responses written from several threads while the reader takes requests, window updates and
// pings: every frame is whole and every header block decodes in the order it was sent.
TEST(HTTP2Engine, WritersOnOtherThreadsKeepTheOutputInOrder) {
  TestServer server;
  // Raised so that 300 streams opened without answers are not refused.
  server.FEngine.LocalSettings().FMaxConcurrentStreams = 1000;
  std::mutex lock;
  std::condition_variable ready;
  std::vector<uint32_t> pending;
  bool finished = false;
  // Runs on the reader's thread and only queues the id for a writer.
  server.FEngine.FOnReadStreamResponse = [&](TkezHTTP2Request& aRequest) {
    const std::lock_guard guard(lock);
    pending.push_back(aRequest.FStreamIdentifier);
    ready.notify_one();
  };
  server.FEngine.Start();
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&] {
      while (true) {
        std::unique_lock guard(lock);
        // Writers sleep until there is work or the reader is done.
        ready.wait(guard, [&] { return !pending.empty() || finished; });
        // Returns only when finished is set and the queue is empty, so every queued id is
        // answered.
        if (pending.empty()) return;
        const uint32_t id = pending.back();
        pending.pop_back();
        // The lock is released before writing, so writers run in parallel with each other and with
        // the reader.
        guard.unlock();
        EXPECT_TRUE(
            server.FEngine.WriteResponse(id, {{":status", "200"}, {"x-stream", std::to_string(id)}},
                                         Body(Text("body of " + std::to_string(id)))));
      }
    });
  }
  constexpr uint32_t kRequests = 300;
  RawClient client;
  // Odd ids from 1 to 599, which is 300 requests.
  for (uint32_t id = 1; id < 2 * kRequests; id += 2) {
    client.Get(id);
    // Each request comes with a window update and a ping, so the reader's own output is
    // interleaved with the writers' responses.
    kezHTTP2WriteWindowUpdate(client.FBytes, 0, 100);
    const uint8_t ping[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    kezHTTP2WritePing(client.FBytes, ping, false);
    // One request per call, so writers answer while the reader is still receiving.
    ASSERT_TRUE(server.FEngine.ReadBytes(client.Take()));
  }
  {
    const std::lock_guard guard(lock);
    finished = true;
    ready.notify_all();
  }
  // All writers finish before FOut is read.
  for (std::thread& writer : writers) writer.join();
  std::map<uint32_t, std::string> seen;
  for (const std::string& frame : Frames(server.FOut)) {
    const size_t at = frame.find("x-stream=");
    // Type 1 is HEADERS. The stream id starts at the third character, and stoul stops at the space
    // that follows it.
    if (frame.rfind("1 ", 0) == 0 && at != std::string::npos) {
      seen[std::stoul(frame.substr(2))] = frame.substr(at + 9);
    }
  }
  // Every request must be answered exactly once. A torn or misordered block would already have
  // failed decoding inside Frames.
  ASSERT_EQ(seen.size(), kRequests);
  for (const auto& [id, value] : seen) EXPECT_EQ(value, std::to_string(id));
}
