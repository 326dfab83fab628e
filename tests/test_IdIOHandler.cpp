#include "IdIOHandler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "NetTestSupport.h"

using nettest::ConnectedPair;
using nettest::SecondsSince;

namespace {

using Clock = std::chrono::steady_clock;

// The plain socket transport, counting its sends.
class CountingTransport : public TIdSocketTransport {
 public:
  using TIdSocketTransport::TIdSocketTransport;
  void Send(const void* data, size_t size) override {
    ++Sends;
    TIdSocketTransport::Send(data, size);
  }
  std::atomic<int> Sends{0};
};

// The plain socket transport whose first send waits at a gate: a drain caught in progress.
class GatedTransport : public TIdSocketTransport {
 public:
  using TIdSocketTransport::TIdSocketTransport;
  size_t TrySend(const void* data, size_t size) override {
    if (!FPassed.exchange(true)) {
      Entered.set_value();
      Gate.wait();
    }
    return TIdSocketTransport::TrySend(data, size);
  }
  std::promise<void> Entered;
  std::shared_future<void> Gate;

 private:
  std::atomic<bool> FPassed{false};
};

std::string Text(const TBytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

void BufferAtLeast(TIdIOHandler& io, size_t size) {
  while (io.InputBuffer().Size() < size) ASSERT_TRUE(io.CheckForDataOnSource(5000));
}

}  // namespace

TEST(IdIOHandler, InputBufferPeeksCopiesAndExtracts) {
  ConnectedPair pair;
  pair.Peer.Send("hello world\r\n");
  BufferAtLeast(pair.IO(), 13);
  TIdBuffer& input = pair.IO().InputBuffer();

  EXPECT_EQ(input.Bytes(), "hello world\r\n");
  EXPECT_EQ(input.IndexOf("world"), 6);
  EXPECT_EQ(input.IndexOf("o", 5), 7);
  EXPECT_EQ(input.IndexOf("x"), -1);
  EXPECT_EQ(input.AsString(), "hello world\r\n");
  EXPECT_EQ(input.Size(), 13u);

  TBytes bytes{'>'};
  input.ExtractToBytes(bytes, 5, true);
  EXPECT_EQ(Text(bytes), ">hello");
  input.ExtractToBytes(bytes, 1, false);
  EXPECT_EQ(Text(bytes), " ");
  input.Remove(5);
  EXPECT_EQ(input.Bytes(), "\r\n");
  input.ExtractToBytes(bytes, 100, false);
  EXPECT_EQ(Text(bytes), "\r\n");
  pair.Peer.Send("more");
  BufferAtLeast(pair.IO(), 4);
  input.Clear();
  EXPECT_TRUE(input.IsEmpty());
  EXPECT_EQ(input.Bytes(), "");
}

TEST(IdIOHandler, ReadBytesWaitsForAPeerSendingOneByteAtATime) {
  ConnectedPair pair;
  std::string sent;
  for (int i = 0; i < 1500; ++i) sent += static_cast<char>('a' + i % 26);
  std::thread peer([&] {
    for (char c : sent) pair.Peer.Send(std::string_view(&c, 1));
  });
  TBytes got{'#'};
  pair.IO().ReadBytes(got, 1000, false);
  pair.IO().ReadBytes(got, 500, true);
  peer.join();
  EXPECT_EQ(Text(got), sent);
}

TEST(IdIOHandler, ReadsTimeOutOnASilentPeerWithoutEndingTheConnection) {
  ConnectedPair pair;
  TIdIOHandler& io = pair.IO();
  io.SetReadTimeout(200);
  TBytes bytes;
  auto start = Clock::now();
  EXPECT_THROW(io.ReadBytes(bytes, 1), EIdReadTimeout);
  EXPECT_GE(SecondsSince(start), 0.19);

  start = Clock::now();
  EXPECT_EQ(io.ReadLn("\n", 100), "");
  EXPECT_TRUE(io.ReadLnTimedOut());
  EXPECT_GE(SecondsSince(start), 0.09);

  start = Clock::now();
  EXPECT_FALSE(io.CheckForDataOnSource(50));
  EXPECT_GE(SecondsSince(start), 0.045);
  EXPECT_TRUE(pair.Connection->Connected());
}

TEST(IdIOHandler, PeerCloseKeepsBufferedBytesReadableThenEndsSilently) {
  ConnectedPair pair;
  TIdIOHandler& io = pair.IO();
  pair.Peer.Send("abc");
  pair.Peer.ShutdownWrite();
  BufferAtLeast(io, 3);
  EXPECT_FALSE(io.CheckForDataOnSource(5000));
  EXPECT_TRUE(io.ClosedGracefully());
  EXPECT_TRUE(pair.Connection->Connected());

  EXPECT_EQ(io.ReadString(3), "abc");
  TBytes bytes;
  try {
    io.ReadBytes(bytes, 1);
    FAIL() << "no exception";
  } catch (const EIdSilentException& e) {
    EXPECT_STREQ(e.ClassName(), "EIdConnClosedGracefully");
    EXPECT_EQ(e.Message(), "Connection Closed Gracefully.");
  }
  EXPECT_FALSE(pair.Connection->Connected());
  EXPECT_THROW(pair.Connection->CheckForGracefulDisconnect(), EIdConnClosedGracefully);
  EXPECT_FALSE(io.CheckForDataOnSource(0));
}

// The readiness engine reads without asking first whether a byte is there: a silent peer gives
// nothing at once, a close gives the end of the stream.
TEST(IdIOHandler, TryReceiveNeverWaits) {
  ConnectedPair pair;
  TIdTransport& transport = *pair.IO().Transport();
  char bytes[16];
  EXPECT_FALSE(transport.TryReceive(bytes, sizeof bytes).has_value());
  pair.Peer.Send("abc");
  ASSERT_TRUE(transport.WaitReadable(5000));
  std::optional<size_t> got = transport.TryReceive(bytes, sizeof bytes);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::string(bytes, *got), "abc");
  pair.Peer.ShutdownWrite();
  ASSERT_TRUE(transport.WaitReadable(5000));
  got = transport.TryReceive(bytes, sizeof bytes);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 0u);
}

TEST(IdIOHandler, ReadLnAndCaptureSplitLinesAndLeaveTheRestBuffered) {
  ConnectedPair pair;
  TIdIOHandler& io = pair.IO();
  pair.Peer.Send("GET / HTTP/1.1\r\nHost: a\r\n..dotted\nplain\r\n\r\nBODY|rest");
  EXPECT_EQ(io.ReadLn(), "GET / HTTP/1.1");
  TStringList lines;
  io.Capture(lines, "");
  ASSERT_EQ(lines.Count(), 3);
  EXPECT_EQ(lines[0], "Host: a");
  EXPECT_EQ(lines[1], ".dotted");
  EXPECT_EQ(lines[2], "plain");
  EXPECT_EQ(io.ReadLn("|"), "BODY");
  BufferAtLeast(io, 4);
  EXPECT_EQ(io.InputBuffer().AsString(), "rest");
}

TEST(IdIOHandler, ReadLnRefusesAnOverlongLineWithoutBufferingItAll) {
  ConnectedPair pair;
  TIdIOHandler& io = pair.IO();
  io.SetMaxLineLength(100);
  io.SetRecvBufferSize(64);
  pair.Peer.Send(std::string(300, 'x'));
  try {
    io.ReadLn();
    FAIL() << "no exception";
  } catch (const EIdReadLnMaxLineLengthExceeded& e) {
    EXPECT_EQ(e.Message(), "Max line length exceeded.");
  }
  EXPECT_LE(io.InputBuffer().Size(), 100u + 1 + 64);
}

TEST(IdIOHandler, ReadingBuffersNoMoreThanAskedPlusOneChunk) {
  ConnectedPair pair;
  TIdIOHandler& io = pair.IO();
  constexpr size_t chunk = 4096;
  io.SetRecvBufferSize(chunk);
  std::thread peer([&] {
    try {
      std::string block(1 << 20, 'z');
      for (int i = 0; i < 8; ++i) pair.Peer.Send(block);
    } catch (const std::exception&) {
      // Shut down before it sent everything.
    }
  });
  ASSERT_TRUE(io.CheckForDataOnSource(5000));
  EXPECT_LE(io.InputBuffer().Size(), chunk);
  TBytes bytes;
  for (int i = 0; i < 20; ++i) {
    io.ReadBytes(bytes, 10000, false);
    EXPECT_EQ(bytes.size(), 10000u);
    EXPECT_LT(io.InputBuffer().Size(), chunk);
  }
  // Wakes the peer's blocked send; our side would only reset it once its socket is released.
  ::shutdown(pair.Peer.Handle(), SHUT_RDWR);
  peer.join();
}

TEST(IdIOHandler, WriteBufferSendsOncePerFlush) {
  CountingTransport* counting = nullptr;
  ConnectedPair pair([&](TIdSocketFd socket) {
    auto transport = std::make_unique<CountingTransport>(std::move(socket));
    counting = transport.get();
    return transport;
  });
  TIdIOHandler& io = pair.IO();

  io.WriteBufferOpen();
  io.Write("ab");
  io.Write(TBytes{'c'});
  io.WriteLn("d");
  EXPECT_TRUE(io.WriteBufferingActive());
  EXPECT_EQ(counting->Sends.load(), 0);
  io.WriteBufferFlush();
  EXPECT_EQ(counting->Sends.load(), 1);
  EXPECT_EQ(pair.Peer.Receive(6), "abcd\r\n");

  io.Write("dropped");
  io.WriteBufferClear();
  EXPECT_FALSE(io.WriteBufferingActive());
  io.Write("y");
  EXPECT_EQ(counting->Sends.load(), 2);
  EXPECT_EQ(pair.Peer.Receive(1), "y");

  io.WriteBufferOpen(4);
  io.Write("12");
  EXPECT_EQ(counting->Sends.load(), 2);
  io.Write("345");
  EXPECT_EQ(counting->Sends.load(), 3);
  io.WriteBufferClose();
  EXPECT_EQ(counting->Sends.load(), 3);
  EXPECT_EQ(pair.Peer.Receive(5), "12345");
}

TEST(IdIOHandler, WritesStreamsFromTheirPositionOrWhole) {
  ConnectedPair pair;
  TIdIOHandler& io = pair.IO();
  TStringStream stream("0123456789");
  stream.SetPosition(4);
  io.Write(stream);
  EXPECT_EQ(pair.Peer.Receive(6), "456789");
  io.Write(stream, -1);
  EXPECT_EQ(pair.Peer.Receive(10), "0123456789");
  stream.SetPosition(0);
  io.Write(stream, 2, true);
  EXPECT_EQ(pair.Peer.Receive(10), std::string("\0\0\0\0\0\0\0\x02"
                                               "01",
                                               10));
}

TEST(IdIOHandler, DisconnectFromAnotherThreadWakesABlockedReader) {
  ConnectedPair pair;
  TIdIOHandler& io = pair.IO();
  io.SetReadTimeout(IdTimeoutInfinite);
  std::mutex lock;
  std::vector<TIdStatus> statuses;
  std::atomic<int> disconnected{0};
  pair.Connection->OnStatus = [&](TObject*, TIdStatus status, const std::string&) {
    std::lock_guard<std::mutex> guard(lock);
    statuses.push_back(status);
  };
  pair.Connection->OnDisconnected = [&](TObject*) { ++disconnected; };

  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pair.Connection->Disconnect(false);
  });
  TBytes bytes;
  EXPECT_THROW(io.ReadBytes(bytes, 1), EIdClosedSocket);
  closer.join();
  pair.Connection->Disconnect();

  EXPECT_EQ(disconnected.load(), 1);
  EXPECT_EQ(statuses, (std::vector<TIdStatus>{hsDisconnecting, hsDisconnected}));
  EXPECT_FALSE(io.CheckForDataOnSource(0));
  EXPECT_FALSE(pair.Connection->Connected());
  EXPECT_THROW(io.Write("x"), EIdClosedSocket);
  EXPECT_TRUE(pair.Peer.WaitClosed());
}

// A wait with a wake signal ends for a signal given before it or during it, reads nothing then,
// and the next wait blocks again: a consumed signal leaves no wake-up behind.
TEST(IdIOHandler, WakeSignalEndsAWaitOnceAndReadsNothing) {
  ConnectedPair pair;
  TIdIOHandler& io = pair.IO();
  TIdWakeSignal wake;
  wake.Signal();
  EXPECT_FALSE(io.CheckForDataOnSource(-1, wake));

  std::thread waker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    wake.Signal();
  });
  EXPECT_FALSE(io.CheckForDataOnSource(-1, wake));
  waker.join();

  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(io.CheckForDataOnSource(100, wake));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  pair.Peer.Send("x");
  EXPECT_TRUE(io.CheckForDataOnSource(-1, wake));
  EXPECT_EQ(io.InputBuffer().AsString(), "x");
}

// A waiter asks by key whether its signal forwards to it already: each forward must move the key
// with the target, or a signal would wake a target that no longer waits.
TEST(IdIOHandler, WakeSignalForwardsToTheLatestTargetOnly) {
  struct TCounted : TIdWakeTarget {
    std::atomic<int> Woken{0};
    void Wake() noexcept override { ++Woken; }
  };
  auto first = std::make_shared<TCounted>();
  auto second = std::make_shared<TCounted>();
  TIdWakeSignal wake;
  EXPECT_FALSE(wake.ForwardsTo(1));
  wake.Forward(first, 1);
  wake.Signal();
  wake.Forward(second, 2);
  EXPECT_FALSE(wake.ForwardsTo(1));
  EXPECT_TRUE(wake.ForwardsTo(2));
  wake.Signal();
  wake.Forward(first, 1);
  wake.Signal();
  EXPECT_EQ(first->Woken.load(), 2);
  EXPECT_EQ(second->Woken.load(), 1);
  first.reset();
  wake.Signal();  // a target gone is not woken
  EXPECT_EQ(second->Woken.load(), 1);
}

TEST(IdIOHandler, PeerResetIsASocketError) {
  ConnectedPair pair;
  pair.Peer.Reset();
  TBytes bytes;
  try {
    pair.IO().ReadBytes(bytes, 1);
    FAIL() << "no exception";
  } catch (const EIdSocketError& e) {
    EXPECT_EQ(e.LastError(), ECONNRESET);
    EXPECT_NE(e.Message().find("Socket Error # "), std::string::npos);
  }
  EXPECT_FALSE(pair.Connection->Connected());
}

TEST(IdIOHandler, SendTimeOutEndsAConnectionWhosePeerStopsReading) {
  ConnectedPair pair;
  pair.Connection->Binding().SetSendTimeout(200);
  const std::string block(1 << 20, 'w');
  auto start = Clock::now();
  try {
    for (int i = 0; i < 256; ++i) pair.IO().Write(block);
    FAIL() << "the peer took everything";
  } catch (const EIdSocketError& e) {
    EXPECT_EQ(e.LastError(), ETIMEDOUT);
  }
  EXPECT_GE(SecondsSince(start), 0.19);
  // Part of a write went out: the stream cannot go on.
  EXPECT_FALSE(pair.IO().Transport()->Connected());
}

TEST(IdIOHandler, AFlushWhileAnotherThreadDrainsWaitsForItAndSendsTheRest) {
  // A stopping server flushes each connection's last words, then closes it: a flush that gave
  // up because the connection's own pass was draining let the close cut off what followed.
  GatedTransport* gated = nullptr;
  ConnectedPair pair([&gated](TIdSocketFd socket) {
    auto transport = std::make_unique<GatedTransport>(std::move(socket));
    gated = transport.get();
    return transport;
  });
  std::promise<void> open;
  gated->Gate = open.get_future().share();
  pair.IO().StartSendQueue(1 << 20, TIdSendQueuePolicy::Close, 5000);
  pair.IO().Write(std::string("first "));
  pair.IO().Write(std::string("last words"));

  std::thread pass([&pair] { pair.IO().FlushSendQueue(false); });
  gated->Entered.get_future().wait();
  std::future<bool> flushed =
      std::async(std::launch::async, [&pair] { return pair.IO().FlushSendQueue(false); });
  EXPECT_EQ(flushed.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
      << "the flush gave up while the drain was in progress";
  open.set_value();
  pass.join();
  EXPECT_TRUE(flushed.get());
  pair.IO().Close(false);
  EXPECT_EQ(pair.Peer.Receive(16), "first last words");
}

TEST(IdIOHandler, UnopenedHandlerRefusesReadsAndWrites) {
  TIdTCPConnection connection;
  TBytes bytes;
  EXPECT_FALSE(connection.Connected());
  EXPECT_FALSE(connection.IOHandler()->CheckForDataOnSource(0));
  EXPECT_THROW(connection.IOHandler()->ReadBytes(bytes, 1), EIdNotConnected);
  EXPECT_THROW(connection.IOHandler()->Write("x"), EIdNotConnected);
}
