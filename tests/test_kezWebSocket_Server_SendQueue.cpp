// A client that stops reading holds no one back once the server has send queues: broadcasts and
// writes return while the others keep receiving, and the stalled one is closed with 1008, has
// its oldest messages dropped, or is dropped for not reading, by the settings.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kezServerTestSupport.h"

namespace {

using namespace servertest;

constexpr int kMessages = 400;
constexpr size_t kMessageSize = 32 * 1024;

// A peer whose socket takes little before the server must queue: a small receive buffer, set
// before connecting so that the window stays small.
WSPeer StalledPeer(uint16_t port) {
  TIdSocketAddress address;
  TIdSocketAddress::TryParse("127.0.0.1", Id_IPv4, port, address);
  RawSocket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int size = 4096;
  ::setsockopt(socket.Handle(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  if (::connect(socket.Handle(), address.Address(), address.Length) != 0) ADD_FAILURE();
  return WSPeer(std::move(socket));
}

// The message's number in its first eight characters, then filler.
std::string Message(int index) {
  std::string text = std::to_string(100000000 + index).substr(1);
  text.resize(kMessageSize, 'x');
  return text;
}

int NumberOf(const std::string& payload) {
  return std::stoi(payload.substr(0, 8));
}

struct Limits {
  std::mutex Lock;
  std::vector<TkezSendQueueLimit> Seen;
  size_t Dropped = 0;
  bool Has(TkezSendQueueLimit aLimit) {
    std::lock_guard<std::mutex> guard(Lock);
    return std::find(Seen.begin(), Seen.end(), aLimit) != Seen.end();
  }
};

struct SendQueueServer {
  Server Object;
  Limits Reached;

  SendQueueServer(TIdSendQueuePolicy aPolicy, int aWriteTimeOut) {
    TkezWSSendQueue_Options queue;
    queue.Bytes = 256 * 1024;
    queue.Policy = aPolicy;
    Object->SetSendQueue(queue);
    TkezWSOptionsServer options = Object->Options();
    options.WriteTimeOut = aWriteTimeOut;
    Object->SetOptions(options);
    Object->OnSendQueueLimit = [this](TkezWSConnection*, TkezSendQueueLimit limit, size_t count) {
      std::lock_guard<std::mutex> guard(Reached.Lock);
      Reached.Seen.push_back(limit);
      if (limit == sqlDropping || limit == sqlDropped) Reached.Dropped += count;
    };
    Object.Start();
  }
  int Enabled() {
    Object->LockList();
    int count = 0;
    for (int i = 0; i < Object->Count(); ++i) {
      if (Object->GetConnectionByIndex(i)->Enabled()) ++count;
    }
    Object->UnLockList();
    return count;
  }
};

// A reading peer on its own thread: the numbers of the text frames it got, in order.
struct Reader {
  explicit Reader(uint16_t aPort) : Peer(aPort) {}
  void Start() {
    Thread = std::thread([this] {
      while (static_cast<int>(Numbers.size()) < kMessages) {
        const Frame frame = Peer.Read(10000);
        if (frame.OpCode != 1) break;
        Numbers.push_back(NumberOf(frame.Payload));
        Count.store(static_cast<int>(Numbers.size()));
      }
      Done.store(true);
    });
  }
  WSPeer Peer;
  std::vector<int> Numbers;  // the reader thread's until Done
  std::atomic<int> Count{0};
  std::atomic<bool> Done{false};
  std::thread Thread;
};

// Broadcasts every message while the readers take them, a few messages ahead of the slowest
// so that only the stalled client falls behind.
void BroadcastWhileOthersRead(SendQueueServer& aServer,
                              std::vector<std::unique_ptr<Reader>>& aReaders) {
  for (auto& reader : aReaders) reader->Start();
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_TRUE(WaitUntil([&] {
      for (auto& reader : aReaders) {
        if (reader->Count.load() < i - 3 && !reader->Done.load()) return false;
      }
      return true;
    }));
    aServer.Object->Broadcast(Message(i));
  }
  for (auto& reader : aReaders) reader->Thread.join();
}

std::vector<std::unique_ptr<Reader>> TwoReaders(SendQueueServer& aServer) {
  std::vector<std::unique_ptr<Reader>> readers;
  readers.push_back(std::make_unique<Reader>(aServer.Object.Port()));
  readers.push_back(std::make_unique<Reader>(aServer.Object.Port()));
  return readers;
}

std::vector<int> AllNumbers() {
  std::vector<int> all(kMessages);
  for (int i = 0; i < kMessages; ++i) all[i] = i;
  return all;
}

}  // namespace

TEST(ServerSendQueue, CloseEndsTheStalledClientWith1008AndTheOthersGetEverything) {
  SendQueueServer server(TIdSendQueuePolicy::Close, 0);
  WSPeer stalled = StalledPeer(server.Object.Port());
  std::vector<std::unique_ptr<Reader>> readers = TwoReaders(server);
  ASSERT_TRUE(WaitUntil([&] { return server.Enabled() == 3; }));

  BroadcastWhileOthersRead(server, readers);
  for (auto& reader : readers) EXPECT_EQ(reader->Numbers, AllNumbers());
  EXPECT_TRUE(server.Reached.Has(sqlClosed));
  // Reading again, the stalled client finds whole frames, then the close with its reason.
  Frame frame;
  int previous = -1;
  while ((frame = stalled.Read(10000)).OpCode == 1) {
    EXPECT_GT(NumberOf(frame.Payload), previous);
    previous = NumberOf(frame.Payload);
  }
  ASSERT_EQ(frame.OpCode, 8);
  EXPECT_EQ(frame.Payload, std::string("\x03\xF0send queue full", 17));
  EXPECT_TRUE(WaitUntil([&] { return server.Enabled() == 2; }));
}

TEST(ServerSendQueue, DropKeepsTheStalledClientWithTheNewestMessages) {
  SendQueueServer server(TIdSendQueuePolicy::DropOldest, 0);
  WSPeer stalled = StalledPeer(server.Object.Port());
  std::vector<std::unique_ptr<Reader>> readers = TwoReaders(server);
  ASSERT_TRUE(WaitUntil([&] { return server.Enabled() == 3; }));

  BroadcastWhileOthersRead(server, readers);
  for (auto& reader : readers) EXPECT_EQ(reader->Numbers, AllNumbers());
  EXPECT_TRUE(server.Reached.Has(sqlDropping));
  EXPECT_FALSE(server.Reached.Has(sqlClosed));
  // What reaches the stalled client is whole messages in order, with a gap where the oldest
  // queued ones went, and it ends with the last one: the client is still served.
  std::vector<int> numbers;
  for (Frame frame; (frame = stalled.Read(5000)).OpCode == 1;) {
    numbers.push_back(NumberOf(frame.Payload));
    if (numbers.back() == kMessages - 1) break;
  }
  ASSERT_FALSE(numbers.empty());
  EXPECT_EQ(numbers.back(), kMessages - 1);
  EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
  size_t dropped = 0;
  {
    std::lock_guard<std::mutex> guard(server.Reached.Lock);
    dropped = server.Reached.Dropped;
  }
  EXPECT_EQ(numbers.size() + dropped, static_cast<size_t>(kMessages));
  EXPECT_EQ(server.Enabled(), 3);
}

TEST(ServerSendQueue, AClientThatTakesNothingForTheWriteTimeOutIsDropped) {
  SendQueueServer server(TIdSendQueuePolicy::DropOldest, 1000);
  WSPeer stalled = StalledPeer(server.Object.Port());
  ASSERT_TRUE(WaitUntil([&] { return server.Enabled() == 1; }));
  server.Object->LockList();
  const std::string guid = server.Object->GetConnectionByIndex(0)->Guid();
  server.Object->UnLockList();
  // One writer by GUID, as the console's write command does, keeps writing; each call returns
  // at once. Once the socket's buffers are full, bytes wait in the queue and the clock runs.
  int written = 0;
  EXPECT_TRUE(WaitUntil(
      [&] {
        if (written < 10 * kMessages) server.Object->WriteData(guid, Message(written++));
        return server.Reached.Has(sqlStalled);
      },
      20000));
  EXPECT_TRUE(WaitUntil([&] { return server.Enabled() == 0; }));
}

// On the readiness engine every connection has a queue: a peer that sends requests but does not
// read the answers has no more of them read once a megabyte of answers waits, and holds up no
// work thread meanwhile (there is one here: another client is still answered). When it reads
// again every answer arrives, in order.
TEST(ServerSendQueue, APeerThatDoesNotReadHoldsUpNoWorkThreadOnTheReadinessEngine) {
  Server server;
  UseReadinessEngine(server, 1, 1);
  server->OnMessage = [](TkezWSConnection* c, const std::string& text) { c->WriteData(text); };
  server.Start();
  WSPeer stalled = StalledPeer(server.Port());
  ASSERT_TRUE(stalled.Upgraded());
  // Requests until the server stops reading them: the socket takes nothing for a second.
  int whole = 0;
  std::string rest;
  while (rest.empty()) {
    const std::string frame = ClientFrame(1, Message(whole));
    size_t at = 0;
    while (at < frame.size()) {
      const ssize_t n = ::send(stalled.Socket.Handle(), frame.data() + at, frame.size() - at,
                               MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        at += static_cast<size_t>(n);
        continue;
      }
      pollfd item{stalled.Socket.Handle(), POLLOUT, 0};
      if (::poll(&item, 1, 1000) == 0) break;
    }
    if (at < frame.size()) {
      rest = frame.substr(at);
    } else {
      ASSERT_LT(++whole, 4000) << "the server read every request";
    }
  }
  WSPeer other(server.Port());
  ASSERT_TRUE(other.Upgraded());
  other.SendText("hello");
  EXPECT_EQ(other.Read(10000).Payload, "hello");

  std::thread reader([&] {
    for (int i = 0; i <= whole; ++i) {
      const Frame answer = stalled.Read(10000);
      ASSERT_EQ(answer.OpCode, 1);
      ASSERT_EQ(NumberOf(answer.Payload), i);
    }
  });
  stalled.Socket.Send(rest);
  reader.join();
}
