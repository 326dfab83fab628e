// A server linked to a balancer on loopback (another server of the engine stands in for the
// balancer and records what arrives): what the server hands over, what it delivers of what the
// balancer sends, and that the caller's stream stays as it was.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kezServerTestSupport.h"

namespace {

using namespace servertest;

const std::string kEmptyHeader =
    "064{\"guid\":\"\",\"channel\":\"\",\"protocol\":\"\",\"include\":\"\",\"exclude\":\"\"}";

// The balancer's side: every message of the link, in order, and the link's identifier.
struct Recorder {
  std::mutex Lock;
  std::vector<std::string> Messages;  // binary ones prefixed "bin:"
  std::string Link;

  void Add(const std::string& aMessage) {
    std::lock_guard<std::mutex> hold(Lock);
    Messages.push_back(aMessage);
  }
  std::vector<std::string> Copy() {
    std::lock_guard<std::mutex> hold(Lock);
    return Messages;
  }
  bool Has(const std::string& aMessage) {
    std::lock_guard<std::mutex> hold(Lock);
    for (const std::string& message : Messages) {
      if (message == aMessage) return true;
    }
    return false;
  }
};

class LoadBalancerLink : public ::testing::Test {
 protected:
  void SetUp() override {
    Balancer->OnConnect = [this](TkezWSConnection* connection) {
      std::lock_guard<std::mutex> hold(Seen.Lock);
      Seen.Link = connection->Guid();
    };
    Balancer->OnMessage = [this](TkezWSConnection*, const std::string& text) { Seen.Add(text); };
    Balancer->OnBinary = [this](TkezWSConnection*, TMemoryStream& data) {
      Seen.Add("bin:" + std::string(data.Bytes().begin(), data.Bytes().end()));
    };
    Balancer.Start();

    TkezWSLoadBalancerServer_Options options = Linked->LoadBalancer();
    options.Enabled = true;
    options.Host = "127.0.0.1";
    options.Port = Balancer.Port();
    options.Guid = "s1";
    options.AutoRegisterBindings = true;
    options.Bindings.Add("wss://lb.example:443");
    options.Bindings.Add("not an endpoint");
    Linked->SetLoadBalancer(options);
    Linked->OnMessage = [](TkezWSConnection* connection, const std::string& text) {
      connection->WriteData("echo " + text);
    };
    Linked.Start();
    ASSERT_TRUE(WaitUntil([this] { return Seen.Has("kez@lb@server@ready"); }));
  }

  void WriteFromBalancer(const std::string& aText) {
    std::string link;
    {
      std::lock_guard<std::mutex> hold(Seen.Lock);
      link = Seen.Link;
    }
    ASSERT_TRUE(Balancer->WriteData(link, aText));
  }

  // First, so that it outlives the servers whose threads record into it until they stop.
  Recorder Seen;
  Server Balancer;
  Server Linked;
};

TEST_F(LoadBalancerLink, AnnouncesItselfItsBindingsAndItsClients) {
  const std::vector<std::string> first = Seen.Copy();
  ASSERT_EQ(first.size(), 4u);
  EXPECT_EQ(first[0], "{\"method\":\"kez@lb@server@data\",\"guid\":\"s1\"}");
  EXPECT_EQ(first[1], "{\"method\":\"kez@lb@server@binding\",\"host\":\"127.0.0.1\",\"port\":" +
                          std::to_string(Linked.Port()) + ",\"ssl\":false}");
  EXPECT_EQ(first[2],
            "{\"method\":\"kez@lb@server@binding\",\"host\":\"lb.example\",\"port\":443,"
            "\"ssl\":true}");
  EXPECT_EQ(first[3], "kez@lb@server@ready");

  std::string guid;
  {
    WSPeer client(Linked.Port());
    ASSERT_TRUE(client.Upgraded());
    client.SendText("x");
    EXPECT_EQ(client.Read().Payload, "echo x");
    ASSERT_TRUE(WaitUntil([this] { return Seen.Copy().size() == 5; }));
    TkezWSLoadBalancerClientConnection notice;
    notice.Read(Seen.Copy()[4]);
    EXPECT_TRUE(notice.Active);
    EXPECT_EQ(notice.IP, "127.0.0.1");
    guid = notice.Guid;
    EXPECT_EQ(guid.size(), 32u);
  }
  ASSERT_TRUE(WaitUntil([this] { return Seen.Copy().size() == 6; }));
  TkezWSLoadBalancerClientConnection notice;
  notice.Read(Seen.Copy()[5]);
  EXPECT_FALSE(notice.Active);
  EXPECT_EQ(notice.Guid, guid);
}

// Broadcasts go to the balancer only, and reach local clients when it sends them back.
TEST_F(LoadBalancerLink, BroadcastsGoThroughTheBalancer) {
  WSPeer client(Linked.Port());
  ASSERT_TRUE(client.Upgraded());
  ASSERT_TRUE(WaitUntil([this] { return Seen.Copy().size() == 5; }));
  const std::string guid = [this] {
    TkezWSLoadBalancerClientConnection notice;
    notice.Read(Seen.Copy()[4]);
    return notice.Guid;
  }();

  Linked->Broadcast("hi");
  ASSERT_TRUE(WaitUntil([this] { return Seen.Has(kEmptyHeader + "hi"); }));

  // The caller's stream keeps its bytes and position; the filter travels with the payload.
  TMemoryStream stream;
  stream.WriteBuffer(std::string_view("abc"));
  stream.SetPosition(1);
  Linked->Broadcast(stream, "news");
  EXPECT_EQ(std::string(stream.Bytes().begin(), stream.Bytes().end()), "abc");
  EXPECT_EQ(stream.Position(), 1);
  const std::string filtered =
      "bin:0000000068{\"guid\":\"\",\"channel\":\"news\",\"protocol\":\"\",\"include\":\"\","
      "\"exclude\":\"\"}abc";
  ASSERT_TRUE(WaitUntil([&] { return Seen.Has(filtered); }));

  // What the balancer relays: a broadcast, then a write to the client.
  WriteFromBalancer(kEmptyHeader + "relayed");
  EXPECT_EQ(client.Read().Payload, "relayed");
  TkezWSLoadBalancerMessage write;
  write.Guid = guid;
  write.Text = "for you";
  WriteFromBalancer(write.Write());
  EXPECT_EQ(client.Read().Payload, "for you");
}

TEST_F(LoadBalancerLink, WritesToClientsElsewhereGoToTheBalancer) {
  const std::string elsewhere(32, 'A');
  EXPECT_TRUE(Linked->WriteData(elsewhere, "over there"));
  TkezWSLoadBalancerMessage expected;
  expected.Guid = elsewhere;
  expected.Text = "over there";
  ASSERT_TRUE(WaitUntil([&] { return Seen.Has(expected.Write()); }));

  // Without the link the write is refused, and the error is raised once for the outage.
  std::vector<std::string> errors;
  std::mutex errorsLock;
  Linked->OnLoadBalancerError = [&](TObject*, const std::string& error) {
    std::lock_guard<std::mutex> hold(errorsLock);
    errors.push_back(error);
  };
  Balancer->SetActive(false);
  ASSERT_TRUE(WaitUntil([this] { return !Linked->ClientLoadBalancer()->Connected(); }));
  EXPECT_FALSE(Linked->WriteData(elsewhere, "lost"));
  EXPECT_FALSE(Linked->WriteData(elsewhere, "lost again"));
  // One report for the outage: the refusal, or the failed write if the link was still going
  // down when the first write came.
  std::lock_guard<std::mutex> hold(errorsLock);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0] == "Load balancer not connected." ||
              errors[0].starts_with("Error writing message"))
      << errors[0];
}

// The watchdog's monitor connects to the server like a client; the balancer never hears of it.
class LoadBalancerLinkWithMonitor : public LoadBalancerLink {
 protected:
  void SetUp() override {
    // Shared with the handler: the monitor may call on while the fixture goes.
    Linked->OnTCPConnect = [connects = TCPConnects](TkezWSConnection*, bool&) { ++*connects; };
    TkezWSWatchDogServer_Options watchDog = Linked->WatchDog();
    watchDog.Enabled = true;
    watchDog.Interval = 1;
    watchDog.Monitor.Enabled = true;
    watchDog.Monitor.Timeout = 2;
    Linked->SetWatchDog(watchDog);
    LoadBalancerLink::SetUp();
  }

  std::shared_ptr<std::atomic<int>> TCPConnects = std::make_shared<std::atomic<int>>(0);
};

TEST_F(LoadBalancerLinkWithMonitor, MonitorIsNeverAnnounced) {
  ASSERT_TRUE(WaitUntil([this] { return *TCPConnects >= 2; }, 6000));
  // A client that comes after the monitor's visits is announced: the notices do flow.
  WSPeer client(Linked.Port());
  ASSERT_TRUE(client.Upgraded());
  ASSERT_TRUE(WaitUntil([this] { return Seen.Copy().size() >= 5; }));
  const std::vector<std::string> seen = Seen.Copy();
  ASSERT_EQ(seen.size(), 5u);
  TkezWSLoadBalancerClientConnection notice;
  notice.Read(seen[4]);
  EXPECT_TRUE(notice.Active);
  EXPECT_GE(TCPConnects->load(), 3);
}

}  // namespace
