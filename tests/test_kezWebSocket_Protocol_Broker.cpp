// The broker: its two header readers, and a server on loopback whose broker connection carries
// the traffic of several attached objects.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Exceptions.h"
#include "kezServerTestSupport.h"
#include "kezWebSocket_Protocol_Broker_Server.h"

namespace {

using namespace servertest;

// The first three characters give the ID's length. "009short" declares 9 but has only 5 characters
// left, so the ID takes "short" and the text is empty. "01" is shorter than the header, so both
// fields are empty.
TEST(BrokerMessage, TextHeader) {
  struct Case {
    const char* Message;
    const char* ID;
    const char* Text;
  };
  const Case cases[] = {
      {"005a.b.chello", "a.b.c", "hello"}, {"000raw", "", "raw"}, {"004chat", "chat", ""},
      {"009short", "short", ""},           {"01", "", ""},
  };
  for (const Case& c : cases) {
    TkezWSBrokerMessage message;
    message.Read(c.Message);
    EXPECT_EQ(message.ID, c.ID) << c.Message;
    EXPECT_EQ(message.Text, c.Text) << c.Message;
  }
  // Each header here contains a character that is not a digit, including a sign, a hex prefix or a
  // leading space, so Read throws EConvertError.
  for (const char* bad : {"", "abcchat", "-05chat", "+05chat", "0x5chat", " 05chat"}) {
    TkezWSBrokerMessage message;
    EXPECT_THROW(message.Read(bad), EConvertError) << bad;
  }
  // Reading then writing gives back the frame whenever the header was whole.
  for (const char* frame : {"005a.b.chello", "004chat", "000"}) {
    TkezWSBrokerMessage message;
    message.Read(frame);
    EXPECT_EQ(message.Write(), frame);
  }
}

// Read strips a ten-digit length and the ID from the stream and leaves the payload in place. The
// stream is left unchanged, with an empty ID, when the header is not ten digits, the length is
// zero, or the data is shorter than a header.
TEST(BrokerMessage, BinaryHeader) {
  auto read = [](const std::string& bytes, std::string& payload) {
    TMemoryStream stream;
    stream.SetBytes(TBytes(bytes.begin(), bytes.end()));
    TkezWSBrokerBinary message;
    message.Read(stream);
    payload.assign(stream.Bytes().begin(), stream.Bytes().end());
    return message.ID;
  };
  std::string payload;
  EXPECT_EQ(read(std::string("0000000004chat\0\xff", 16), payload), "chat");
  EXPECT_EQ(payload, std::string("\0\xff", 2));
  EXPECT_EQ(read("notdigits!chat", payload), "");
  EXPECT_EQ(payload, "notdigits!chat");
  EXPECT_EQ(read("0000000000chat", payload), "");
  EXPECT_EQ(payload, "0000000000chat");
  EXPECT_EQ(read("00000", payload), "");
  // A declared length longer than the bytes left, 9 against "chat", throws, and so does a leading
  // minus.
  EXPECT_THROW(read("0000000009chat", payload), EReadError);
  EXPECT_THROW(read("-000000004chat", payload), EReadError);

  TMemoryStream stream;
  stream.SetBytes(TBytes{1, 2, 3});
  TkezWSBrokerBinary message;
  message.ID = "news";
  message.Write(stream);
  const std::string wrapped(stream.Bytes().begin(), stream.Bytes().end());
  // Write puts the header before the payload: 10 digits plus "news" plus 3 bytes makes 17 bytes.
  // Reading it back recovers "news".
  EXPECT_EQ(wrapped, std::string("0000000004news\x01\x02\x03", 17));
  EXPECT_EQ(read(wrapped, payload), "news");
}

// Records what the broker hands it, in one log shared by all objects.
class TRecorder : public TkezWSProtocol_Server_Base {
 public:
  TRecorder(std::string aName, std::string aProtocol, std::string aGuid,
            std::shared_ptr<std::vector<std::string>> aLog, std::shared_ptr<std::mutex> aLock)
      : FName(std::move(aName)), FLog(std::move(aLog)), FLock(std::move(aLock)) {
    SetProtocol(std::move(aProtocol));
    SetGuid(std::move(aGuid));
  }
  bool FailBeforeDisconnect = false;

  void DoEventMessage(TkezWSConnection* aConnection, const std::string& aText) override {
    Add("text " + aText);
    // The reply goes out through the broker connection, so the peer receives it wrapped with this
    // object's ID.
    WriteData(aConnection, "re:" + aText);
  }
  void DoEventFragmented(TkezWSConnection*, TMemoryStream& aData, TOpcode,
                         bool aContinuation) override {
    Add(std::string("fragment ") + (aContinuation ? "more " : "") +
        std::string(aData.Bytes().begin(), aData.Bytes().end()));
  }
  void DoBrokerConnect(TkezWSConnection*) override { Add("connect"); }
  void DoBrokerBeforeDisconnect(TkezWSConnection*) override {
    Add("before");
    // Throwing here lets a test check that one failing handler does not stop the others.
    if (FailBeforeDisconnect) throw std::runtime_error("handler failed");
  }
  void DoBrokerDisconnect(TkezWSConnection*) override { Add("disconnect"); }

 private:
  void Add(const std::string& aEntry) {
    std::lock_guard<std::mutex> guard(*FLock);
    FLog->push_back(FName + " " + aEntry);
  }
  std::string FName;
  std::shared_ptr<std::vector<std::string>> FLog;
  std::shared_ptr<std::mutex> FLock;
};

struct BrokerServer : Server {
  TkezWSProtocol_Broker_Server Broker;
  std::shared_ptr<std::vector<std::string>> Log = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> Lock = std::make_shared<std::mutex>();
  std::vector<std::unique_ptr<TRecorder>> Objects;

  BrokerServer() {
    Broker.OnMessage = [this](TkezWSConnection*, const std::string& text) {
      Add("broker text " + text);
    };
    Broker.OnDisconnect = [this](TkezWSConnection*, uint32_t) { Add("broker disconnect"); };
    Broker.OnError = [this](TkezWSConnection*, const std::string& error) {
      Add("broker error " + error);
    };
    // Attaching the broker in the constructor means it is part of the server before Start.
    Broker.SetServer(Object.get());
  }
  // The server is stopped first because its handlers use Objects and the log, and those members
  // are destroyed before the base Server.
  ~BrokerServer() { Object->SetActive(false); }
  TRecorder& Attach(const std::string& name, const std::string& protocol,
                    const std::string& guid = "") {
    Objects.push_back(std::make_unique<TRecorder>(name, protocol, guid, Log, Lock));
    Broker.RegisterProtocol(Objects.back().get());
    return *Objects.back();
  }
  void Add(const std::string& entry) {
    std::lock_guard<std::mutex> guard(*Lock);
    Log->push_back(entry);
  }
  std::vector<std::string> Seen() {
    std::lock_guard<std::mutex> guard(*Lock);
    return *Log;
  }
  bool WaitFor(size_t count) {
    return WaitUntil([&] { return Seen().size() >= count; });
  }
};

// Asks for the broker protocol in the handshake, so the peer's connection is the broker
// connection.
const char* kBrokerHeader = "Sec-WebSocket-Protocol: broker.morvane\r\n";

TEST(BrokerServer, RoutesByNameLastAttachedFirstAndWrapsReplies) {
  BrokerServer server;
  server.Attach("first", "c", "a.b");
  server.Attach("second", "A.B.C");
  server.Attach("other", "news");
  server.Start();
  WSPeer peer(server.Port(), kBrokerHeader);
  ASSERT_TRUE(peer.Upgraded()) << peer.Response;
  ASSERT_TRUE(server.WaitFor(3));
  // "a.b.c" matches the first object by guid and protocol, and the second object by its name
  // regardless of case. Both get it, the second first, since the last attached is tried first, as
  // the connect order shows.
  peer.SendText("005a.b.chello");
  // No object is called "xyz", so this frame leaves no trace in the log.
  peer.SendText("003xyzdropped");
  // An empty ID sends the whole frame, header included, to the broker's own OnMessage.
  peer.SendText("000to the broker");
  ASSERT_TRUE(server.WaitFor(6));
  EXPECT_EQ(server.Seen(),
            (std::vector<std::string>{"other connect", "second connect", "first connect",
                                      "second text hello", "first text hello",
                                      "broker text 000to the broker"}));
  // The second object has no guid, so its ID starts with a dot: ".A.B.C", which is 6 characters.
  EXPECT_EQ(peer.Read().Payload, "006.A.B.Cre:hello");
  EXPECT_EQ(peer.Read().Payload, "005a.b.cre:hello");
}

TEST(BrokerServer, BadHeaderIsReportedAndClosesTheConnection) {
  BrokerServer server;
  server.Attach("chat", "chat");
  server.Start();
  WSPeer peer(server.Port(), kBrokerHeader);
  ASSERT_TRUE(peer.Upgraded());
  // "x5c" is not a valid number, so the error text quotes it. The connection is then closed.
  peer.SendText("x5chat");
  ASSERT_TRUE(WaitUntil([&] {
    for (const std::string& line : server.Seen())
      if (line == "broker error Error reading Broker Message: 'x5c' is not a valid integer value.")
        return true;
    return false;
  }));
  Frame frame = peer.Read();
  while (frame.OpCode != -1 && frame.OpCode != 8) frame = peer.Read();
  EXPECT_TRUE(frame.OpCode == -1 || frame.OpCode == 8);
}

TEST(BrokerServer, DisconnectRunsEveryHandlerInReverseOrder) {
  BrokerServer server;
  server.Attach("one", "one");
  server.Attach("two", "two").FailBeforeDisconnect = true;
  server.Start();
  {
    // Leaving this scope closes the peer, which disconnects the broker connection.
    WSPeer peer(server.Port(), kBrokerHeader);
    ASSERT_TRUE(peer.Upgraded());
    ASSERT_TRUE(server.WaitFor(2));
  }
  ASSERT_TRUE(WaitUntil([&] {
    const std::vector<std::string> seen = server.Seen();
    return !seen.empty() && seen.back() == "one disconnect";
  }));
  std::vector<std::string> seen = server.Seen();
  // Removes the connect entries and keeps the disconnect sequence.
  std::erase_if(seen, [](const std::string& line) {
    return line.find(" connect") != std::string::npos && line.find("dis") == std::string::npos;
  });
  // The before-disconnect handlers run in reverse attach order. The exception from "two" becomes a
  // broker error and "one" still runs. The broker's disconnect comes next, then each object's
  // disconnect, again in reverse.
  EXPECT_EQ(seen,
            (std::vector<std::string>{"two before", "broker error handler failed", "one before",
                                      "broker disconnect", "two disconnect", "one disconnect"}));
}

TEST(BrokerServer, EveryFragmentCarriesItsOwnHeader) {
  BrokerServer server;
  server.Attach("chat", "chat");
  TkezWSOptionsServer options = server->Options();
  options.FragmentedMessages = frgOnlyFragmented;
  server->SetOptions(options);
  server.Start();
  WSPeer peer(server.Port(), kBrokerHeader);
  ASSERT_TRUE(peer.Upgraded());
  // A binary first frame (opcode 2) without FIN, then a continuation (opcode 0) with FIN. Each
  // carries its own ten-digit header, and the object sees two fragments with the continuation flag
  // on the first.
  peer.Send(2, "0000000004chatone", false);
  peer.Send(0, "0000000004chattwo", true);
  ASSERT_TRUE(server.WaitFor(3));
  const std::vector<std::string> seen = server.Seen();
  // The first entry is the connect entry.
  EXPECT_EQ(std::vector<std::string>(seen.begin() + 1, seen.end()),
            (std::vector<std::string>{"chat fragment more one", "chat fragment two"}));
}

TEST(BrokerServer, AttachingWhileTrafficFlows) {
  // Objects attach and leave while messages are dispatched; they outlive the server.
  std::vector<std::unique_ptr<TRecorder>> passing;
  for (int i = 0; i < 4; ++i) {
    passing.push_back(std::make_unique<TRecorder>("passing", "elsewhere", "",
                                                  std::make_shared<std::vector<std::string>>(),
                                                  std::make_shared<std::mutex>()));
  }
  BrokerServer server;
  server.Attach("chat", "chat");
  server.Start();
  WSPeer peer(server.Port(), kBrokerHeader);
  ASSERT_TRUE(peer.Upgraded());
  std::atomic<bool> done{false};
  // Registers and unregisters the four objects over and over while the broker routes messages to
  // "chat" on another thread.
  std::thread churn([&] {
    while (!done) {
      for (auto& object : passing) server.Broker.RegisterProtocol(object.get());
      for (auto& object : passing) server.Broker.UnRegisterProtocol(object.get());
    }
  });
  for (int i = 0; i < 200; ++i) peer.SendText("004chat" + std::to_string(i));
  // Every one of the 200 messages must still reach "chat" and be answered in order. The reply ID
  // ".chat" comes from an empty guid and is 5 characters.
  for (int i = 0; i < 200; ++i) ASSERT_EQ(peer.Read().Payload, "005.chatre:" + std::to_string(i));
  done = true;
  churn.join();
}

}  // namespace
