// Socket errors injected at every read or write of one connection, in the middle of the
// handshake, of a frame, of a file being sent and of an upload being received: each ends only that
// connection, reports it once, releases what it held, and the server goes on serving.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "FailingTransport.h"
#include "kezServerTestSupport.h"
#include "kezWebSocket_Protocol_Base_Server.h"

namespace {

using namespace servertest;
using faulttest::TFaultInjector;
using faulttest::TFaultPlan;
using faulttest::TFaultRecord;
namespace fs = std::filesystem;

// More calls than any scenario here makes: a sweep that reaches it never ran its flow to the end.
constexpr int kMaxCalls = 200;

const std::string kUpgrade =
    "GET /chat HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

// Descriptors of this process open on path.
int DescriptorsOpenOn(const fs::path& path) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (fs::read_symlink(entry.path(), error) == path) ++count;
  }
  return count;
}

// Sends the pieces one at a time, each once the server has read every byte before it, so that
// each of its reads ends at a known place. False once the connection has failed.
bool SendInPieces(const RawSocket& peer, const TFaultRecord& record,
                  const std::vector<std::string>& pieces) {
  size_t sent = record.BytesRead.load();
  for (const std::string& piece : pieces) {
    if (record.Failed.load()) return false;
    try {
      peer.Send(piece);
    } catch (const std::exception&) {
      return false;
    }
    sent += piece.size();
    if (!WaitUntil([&] { return record.BytesRead.load() >= sent || record.Failed.load(); }))
      return false;
  }
  return !record.Failed.load();
}

// Text cut into pieces at the given offsets.
std::vector<std::string> Cut(const std::string& text, std::vector<size_t> offsets) {
  std::vector<std::string> pieces;
  size_t from = 0;
  offsets.push_back(text.size());
  for (size_t to : offsets) {
    pieces.push_back(text.substr(from, to - from));
    from = to;
  }
  return pieces;
}

// The response's header block, or what came of it before the stream ended.
std::string ReadHead(const RawSocket& peer) {
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    std::string part = peer.ReceiveSome(1);
    if (part.empty()) break;
    head += part;
  }
  return head;
}

// Everything until the server closes.
std::string ReadToEnd(const RawSocket& peer) {
  std::string all;
  for (std::string part; !(part = peer.ReceiveSome()).empty();) all += part;
  return all;
}

// Connections on a thread each, or on a pool small enough that a thread kept by a failed
// connection would leave the next one without.
class SocketErrors : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      TkezWSThreadPool_Options pool;
      pool.MaxThreads = 4;
      pool.PoolSize = 4;
      Srv->SetThreadPoolOptions(pool);
      Srv->SetThreadPool(true);
    }
    fs::create_directories(Dir / "uploads");
    TkezHTTPUploadFilesServer upload;
    upload.StreamType = pstFileStream;
    upload.SaveDirectory = (Dir / "uploads").string() + "/";
    Srv->SetHTTPUploadFiles(upload);
    Srv->SetDocumentRoot(Dir.string());
    Srv->OnConnect = [this](TkezWSConnection*) { ++Connects; };
    Srv->OnDisconnect = [this](TkezWSConnection*, uint32_t) { ++Disconnects; };
    Srv->OnMessage = [this](TkezWSConnection* connection, const std::string& text) {
      ++Messages;
      connection->WriteData(text);
    };
    Srv->OnError = [this](TkezWSConnection*, const std::string&) { ++Reports; };
    Srv->OnException = [this](TkezWSConnection*, const std::exception&) { ++Reports; };
    Srv->OnCommandOther = [](TIdContext*, TIdHTTPRequestInfo&, TIdHTTPResponseInfo& response) {
      response.ContentText = "stored";
    };
    Srv.Start();
  }
  void TearDown() override {
    Srv->SetActive(false);
    fs::remove_all(Dir);
  }

  // Runs scenario with the failing read (or write) at 1, 2, ... until a run no longer reaches
  // it, that is until the scenario has run to its end. Another connection is served after each
  // failed run.
  template <class Scenario>
  void Sweep(bool reads, Scenario&& scenario) {
    for (int n = 1; n <= kMaxCalls; ++n) {
      SCOPED_TRACE((reads ? "failing read " : "failing write ") + std::to_string(n));
      Connects = Disconnects = Messages = Reports = 0;
      TFaultPlan plan;
      (reads ? plan.FailingRead : plan.FailingWrite) = n;
      std::shared_ptr<TFaultRecord> record = Faults.FailNext(plan);
      RawSocket peer = RawSocket::Connect(Srv.Port());
      scenario(peer, *record);
      if (!record->Failed.load()) {
        peer.Close();
        EXPECT_TRUE(WaitUntil([&] { return record->Destroyed.load(); }));
        EXPECT_EQ(Reports.load(), 0);
        return;
      }
      ExpectGone(peer, *record);
      if (HasFailure()) return;
      ExpectServerStillServes();
    }
    ADD_FAILURE() << "the scenario never ran to its end";
  }

  // The failed connection is gone: the peer saw its end, it was reported once, and its
  // transport, with everything else of the connection, has been released.
  void ExpectGone(const RawSocket& peer, const TFaultRecord& record) {
    EXPECT_TRUE(peer.WaitClosed());
    EXPECT_TRUE(WaitUntil([&] { return record.Destroyed.load(); }));
    EXPECT_TRUE(WaitUntil([&] { return Srv->Count() == 0; }));
    EXPECT_EQ(Reports.load(), 1);
    EXPECT_EQ(Disconnects.load(), Connects.load());
  }

  // A connection without faults after the failed one: upgraded, echoed, and released.
  void ExpectServerStillServes() {
    std::shared_ptr<TFaultRecord> record = Faults.FailNext({});
    {
      WSPeer control(Srv.Port());
      ASSERT_TRUE(control.Upgraded()) << control.Response;
      control.SendText("control");
      EXPECT_EQ(control.Read().Payload, "control");
    }
    EXPECT_TRUE(WaitUntil([&] { return record->Destroyed.load(); }));
    EXPECT_FALSE(record->Failed.load());
  }

  const fs::path Dir =
      fs::temp_directory_path() / ("kez_socket_errors_" + std::to_string(::getpid()));
  Server Srv;
  TFaultInjector Faults{Srv->GetTCPServer()};
  std::atomic<int> Connects{0};
  std::atomic<int> Disconnects{0};
  std::atomic<int> Messages{0};
  std::atomic<int> Reports{0};
};

// How far the peer got through an upgrade, one echoed message and the closing handshake.
struct TEchoSession {
  bool Upgraded = false;
  bool Echoed = false;
  bool Closed = false;  // the server closed after the peer's close frame
};

// The request and the frame go in pieces, so that reads end inside each.
TEchoSession RunEchoSession(const RawSocket& peer, const TFaultRecord& record,
                            const std::string& frame) {
  TEchoSession session;
  if (!SendInPieces(peer, record, Cut(kUpgrade, {40, 100}))) return session;
  const std::string head = ReadHead(peer);
  session.Upgraded =
      head.rfind("HTTP/1.1 101 ", 0) == 0 && head.find("\r\n\r\n") != std::string::npos;
  if (!session.Upgraded) return session;
  if (!SendInPieces(peer, record, Cut(frame, {1, 2, 6, 10}))) return session;
  session.Echoed = ReadFrame(peer).Payload == "hello, socket errors";
  if (!session.Echoed) return session;
  if (!SendInPieces(peer, record, {ClientFrame(8, "\x03\xe8")})) return session;
  session.Closed = peer.WaitClosed();
  return session;
}

TEST_P(SocketErrors, AReadFailingInTheHandshakeOrInAFrameEndsOnlyThatConnection) {
  const std::string frame = ClientFrame(1, "hello, socket errors");
  Sweep(true, [&](const RawSocket& peer, const TFaultRecord& record) {
    const TEchoSession session = RunEchoSession(peer, record, frame);
    if (!record.Failed.load()) {
      EXPECT_TRUE(session.Closed);
    }
    const size_t read = record.BytesRead.load();
    EXPECT_EQ(Connects.load(), read >= kUpgrade.size() ? 1 : 0);
    EXPECT_EQ(Messages.load(), read >= kUpgrade.size() + frame.size() ? 1 : 0);
  });
}

TEST_P(SocketErrors, AWriteFailingInTheHandshakeOrInAFrameEndsOnlyThatConnection) {
  const std::string frame = ClientFrame(1, "hello, socket errors");
  Sweep(false, [&](const RawSocket& peer, const TFaultRecord& record) {
    const TEchoSession session = RunEchoSession(peer, record, frame);
    if (!record.Failed.load()) {
      EXPECT_TRUE(session.Closed);
    }
    // A 101 cut short is no upgrade: the application never saw the connection.
    EXPECT_EQ(Connects.load(), session.Upgraded ? 1 : 0);
    EXPECT_EQ(Messages.load(), session.Upgraded ? 1 : 0);
  });
}

// A broadcast writes on the caller's thread while each connection's own thread waits to read:
// the write that fails ends its connection, and the others still get the message.
TEST_P(SocketErrors, AWriteFailingInABroadcastEndsOnlyThatConnection) {
  std::shared_ptr<TFaultRecord> first = Faults.FailNext({});
  WSPeer before(Srv.Port());
  std::shared_ptr<TFaultRecord> failing = Faults.FailNext({.FailingWrite = 2});
  WSPeer peer(Srv.Port());
  std::shared_ptr<TFaultRecord> last = Faults.FailNext({});
  WSPeer after(Srv.Port());
  ASSERT_TRUE(before.Upgraded() && peer.Upgraded() && after.Upgraded());
  ASSERT_TRUE(WaitUntil([&] { return Connects.load() == 3; }));
  Srv->Broadcast("news");
  EXPECT_EQ(before.Read().Payload, "news");
  EXPECT_EQ(after.Read().Payload, "news");
  EXPECT_TRUE(failing->Failed.load());
  EXPECT_TRUE(peer.Socket.WaitClosed());
  EXPECT_TRUE(WaitUntil([&] { return failing->Destroyed.load() && Disconnects.load() == 1; }));
  // Reported by the broadcasting thread; the connection's own thread, woken by the broken
  // socket, may report it as well before it learns that the connection has ended.
  EXPECT_GE(Reports.load(), 1);
  EXPECT_EQ(Srv->Count(), 2);
  Srv->Broadcast("more");
  EXPECT_EQ(before.Read().Payload, "more");
  EXPECT_EQ(after.Read().Payload, "more");
}

TEST_P(SocketErrors, AWriteFailingInADocumentRootFileEndsOnlyThatConnection) {
  std::string content(1024 * 1024 + 123, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 % 251);
  const fs::path file = Dir / "big.bin";
  std::ofstream(file, std::ios::binary) << content;
  Sweep(false, [&](const RawSocket& peer, const TFaultRecord& record) {
    peer.Send("GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string head = ReadHead(peer);
    const std::string body = peer.Receive(content.size());
    const bool whole = head.rfind("HTTP/1.1 200 OK\r\n", 0) == 0 && body == content;
    EXPECT_EQ(whole, !record.Failed.load());
    EXPECT_TRUE(WaitUntil([&] { return record.Failed.load() || DescriptorsOpenOn(file) == 0; }));
    if (record.Failed.load()) {
      EXPECT_TRUE(WaitUntil([&] { return record.Destroyed.load(); }));
      EXPECT_EQ(DescriptorsOpenOn(file), 0);
    }
  });
}

TEST_P(SocketErrors, AWriteFailingInABuiltInFileEndsOnlyThatConnection) {
  const std::string expected = TkezWSProtocol_JS_Base().GetContent() + "\r\n";
  Sweep(false, [&](const RawSocket& peer, const TFaultRecord& record) {
    peer.Send("GET /kezWebSockets.js HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string response = ReadToEnd(peer);
    EXPECT_EQ(Body(response) == expected, !record.Failed.load());
  });
}

TEST_P(SocketErrors, AReadFailingInAnUploadLeavesNoFileBehind) {
  std::string content;
  for (int i = 0; i < 2000; ++i) content += "line " + std::to_string(i) + "\r\n";
  const std::string body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.txt\"\r\n"
      "Content-Type: text/plain\r\n\r\n" +
      content + "\r\n--XyZ--\r\n";
  const std::string request =
      "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  const size_t headEnd = request.size() - body.size();
  const fs::path uploads = Dir / "uploads";
  Sweep(true, [&](const RawSocket& peer, const TFaultRecord& record) {
    const bool sent = SendInPieces(
        peer, record, Cut(request, {30, headEnd, headEnd + 100, headEnd + 5000, headEnd + 20000}));
    const std::string response = sent ? ReadHead(peer) : std::string();
    if (!record.Failed.load()) {
      EXPECT_EQ(response.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << response;
      // The answer may overtake the last write of the file on a loaded machine.
      auto stored = [&] {
        std::ifstream in(uploads / "a.txt", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
      };
      EXPECT_TRUE(WaitUntil([&] { return stored() == content; })) << stored().size();
      return;
    }
    EXPECT_TRUE(WaitUntil([&] { return record.Destroyed.load(); }));
    EXPECT_TRUE(fs::is_empty(uploads));
  });
}

INSTANTIATE_TEST_SUITE_P(Schedulers, SocketErrors, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "ThreadPool" : "ThreadPerConnection";
                         });

}  // namespace
