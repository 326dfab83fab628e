// Connections accepted and served per second: each iteration connects over loopback, sends one
// line, reads its echo and closes, against the thread-per-connection scheduler and the pool.
// Also the read path of the IO handler: a peer streams bytes that are read in frame-sized pieces.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "IdTCPServer.h"

namespace {

void EchoLine(TIdContext* context) {
  TIdIOHandler* io = context->Connection()->IOHandler();
  if (io->InputBufferIsEmpty() && !io->CheckForDataOnSource(100)) return;
  while (io->InputBuffer().IndexOf("\n") >= 0) io->WriteLn(io->ReadLn());
}

int ConnectLoopback(uint16_t port) {
  int handle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(handle, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(handle);
    return -1;
  }
  int on = 1;
  ::setsockopt(handle, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  return handle;
}

void RunAccepts(benchmark::State& state, TIdScheduler* scheduler) {
  TIdTCPServer server;
  server.Bindings().Add("127.0.0.1", 0);
  server.OnExecute = EchoLine;
  if (scheduler) server.SetScheduler(scheduler);
  server.SetActive(true);
  const uint16_t port = server.Bindings()[0]->Port();
  char reply[8];
  for (auto _ : state) {
    int handle = ConnectLoopback(port);
    if (handle < 0) {
      state.SkipWithError("connect failed");
      break;
    }
    ::send(handle, "x\n", 2, MSG_NOSIGNAL);
    size_t got = 0;
    while (got < 3) {
      ssize_t n = ::recv(handle, reply + got, sizeof(reply) - got, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    ::close(handle);
  }
  state.SetItemsProcessed(state.iterations());
  server.SetActive(false);
}

void BM_AcceptThreadPerConnection(benchmark::State& state) {
  RunAccepts(state, nullptr);
}

void BM_AcceptThreadPool(benchmark::State& state) {
  TIdSchedulerOfThreadPool pool;
  pool.SetPoolSize(8);
  RunAccepts(state, &pool);
}

// A peer writes as fast as it can; the handler reads pieces of state.range(0) bytes.
void BM_ReadBytes(benchmark::State& state) {
  const auto piece = static_cast<ssize_t>(state.range(0));
  int pair[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
  TIdIOHandler io;
  io.SetTransport(std::make_unique<TIdSocketTransport>(TIdSocketFd(pair[0])));
  io.Open();
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    std::string block(256 * 1024, 'b');
    while (!stop.load(std::memory_order_relaxed))
      if (::send(pair[1], block.data(), block.size(), MSG_NOSIGNAL) <= 0) break;
  });
  TBytes bytes;
  for (auto _ : state) {
    io.ReadBytes(bytes, piece, false);
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetBytesProcessed(state.iterations() * piece);
  stop = true;
  ::shutdown(pair[1], SHUT_RDWR);
  writer.join();
  ::close(pair[1]);
}

}  // namespace

BENCHMARK(BM_AcceptThreadPerConnection)->UseRealTime();
BENCHMARK(BM_AcceptThreadPool)->UseRealTime();
BENCHMARK(BM_ReadBytes)->Arg(2)->Arg(125)->Arg(16384)->UseRealTime();
