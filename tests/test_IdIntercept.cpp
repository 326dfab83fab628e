#include "IdIntercept.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "NetTestSupport.h"

using nettest::ConnectedPair;
using nettest::SecondsSince;

namespace {

using Clock = std::chrono::steady_clock;

class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/kezIdInterceptXXXXXX";
    FPath = ::mkdtemp(name);
  }
  ~TempDir() { std::system(("rm -rf '" + FPath + "'").c_str()); }
  std::string File(const std::string& name) const { return FPath + "/" + name; }

 private:
  std::string FPath;
};

std::string ReadFile(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

TEST(IdIntercept, ChainSeesReceivedBytesNearestTheWireFirstAndSentBytesLast) {
  ConnectedPair pair;
  std::vector<std::string> seen;
  std::mutex lock;
  auto record = [&](std::string who) {
    return [&, who](TIdConnectionIntercept*, const uint8_t* data, size_t size) {
      std::lock_guard<std::mutex> guard(lock);
      seen.push_back(who + ":" + std::string(reinterpret_cast<const char*>(data), size));
    };
  };
  TIdConnectionIntercept outer, inner;
  outer.SetIntercept(&inner);
  outer.OnSend = record("outer");
  outer.OnReceive = record("outer");
  inner.OnSend = record("inner");
  inner.OnReceive = record("inner");
  pair.Connection->SetIntercept(&outer);

  pair.IO().Write("out");
  EXPECT_EQ(pair.Peer.Receive(3), "out");
  pair.Peer.Send("in");
  TBytes bytes;
  pair.IO().ReadBytes(bytes, 2);
  EXPECT_EQ(seen, (std::vector<std::string>{"outer:out", "inner:out", "inner:in", "outer:in"}));

  int disconnects = 0;
  inner.OnDisconnect = [&](TObject*) { ++disconnects; };
  pair.Connection->Disconnect();
  EXPECT_EQ(disconnects, 1);
}

TEST(IdIntercept, LogFileAppendsTrafficAndStatusLines) {
  TempDir dir;
  const std::string name = dir.File("traffic.log");
  { std::ofstream(name) << "earlier\r\n"; }
  ConnectedPair pair;
  TIdLogFile log;
  log.LogTime = false;
  log.SetFilename(name);
  log.SetActive(true);
  pair.Connection->SetIntercept(&log);

  pair.IO().WriteLn("hi");
  pair.Peer.Send("yo\n");
  EXPECT_EQ(pair.IO().ReadLn(), "yo");
  pair.Connection->Disconnect();
  log.SetActive(false);

  EXPECT_EQ(ReadFile(name), "earlier\r\nSent: hi<EOL>\r\nRecv: yo<LF>\r\nStat: Disconnected\r\n");
}

TEST(IdIntercept, LogFileKeepsLinesFromManyThreadsWhole) {
  TempDir dir;
  const std::string name = dir.File("threads.log");
  TIdLogFile log;
  log.SetFilename(name);
  log.SetActive(true);
  std::vector<std::thread> writers;
  const std::string line(200, 'x');
  for (int t = 0; t < 8; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) log.LogWriteString(std::to_string(t) + line + "\n");
    });
  for (auto& writer : writers) writer.join();
  log.SetActive(false);

  std::istringstream text(ReadFile(name));
  int count = 0;
  for (std::string got; std::getline(text, got); ++count) {
    ASSERT_EQ(got.size(), 201u);
    EXPECT_EQ(got.substr(1), line);
  }
  EXPECT_EQ(count, 8 * 200);
}

TEST(IdIntercept, LogFileThatCannotOpenRaises) {
  TIdLogFile log;
  log.SetFilename("/nonexistent-dir/x.log");
  EXPECT_THROW(log.SetActive(true), EStreamError);
  EXPECT_FALSE(log.Active());
}

TEST(IdIntercept, ThrottlerKeepsTheAverageRateUnderTheLimit) {
  ConnectedPair pair;
  TIdInterceptThrottler throttler;
  throttler.SetBitsPerSec(16000);  // 2000 bytes a second
  pair.Connection->SetIntercept(&throttler);

  auto start = Clock::now();
  for (int i = 0; i < 4; ++i) pair.IO().Write(std::string(250, 's'));
  EXPECT_GE(SecondsSince(start), 0.49);
  EXPECT_EQ(pair.Peer.Receive(1000).size(), 1000u);

  pair.Peer.Send(std::string(1000, 'r'));
  start = Clock::now();
  TBytes bytes;
  pair.IO().ReadBytes(bytes, 1000);
  EXPECT_GE(SecondsSince(start), 0.49);
}

TEST(IdIntercept, DisconnectEndsAThrottledWait) {
  ConnectedPair pair;
  TIdInterceptThrottler throttler;
  throttler.SetSendBitsPerSec(8);  // one byte a second: this write would take minutes
  pair.Connection->SetIntercept(&throttler);
  std::thread writer([&] {
    try {
      pair.IO().Write(std::string(200, 'w'));
    } catch (const EIdException&) {
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  pair.Connection->Disconnect(false);
  writer.join();
}
