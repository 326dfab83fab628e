// A minimal HTTP server for load tests with an outside client (wrk): "Hello, World!" as
// text/plain with keep-alive from OnCommandGet, on 127.0.0.1.
//
//   http_server_kez [--pool] <port>
//
// Port 0 takes an ephemeral one. The bound port is printed on stdout once the server listens;
// SIGINT or SIGTERM stops it. Thread per connection unless --pool.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "Exceptions.h"
#include "IdCustomHTTPServer.h"
#include "IdScheduler.h"

namespace {

void Usage() {
  std::fprintf(stderr, "usage: http_server_kez [--pool] <port>\n");
}

}  // namespace

int main(int argc, char** argv) {
  bool pool = false;
  const char* portText = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--pool") == 0)
      pool = true;
    else if (!portText)
      portText = argv[i];
    else {
      Usage();
      return 2;
    }
  }
  char* end = nullptr;
  const long port = portText ? std::strtol(portText, &end, 10) : -1;
  if (!portText || *end != '\0' || port < 0 || port > 65535) {
    Usage();
    return 2;
  }

  // Blocked before any thread starts, so that every thread inherits the mask and only
  // sigwait below sees the stop signal.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  try {
    std::unique_ptr<TIdSchedulerOfThreadPool> scheduler;
    TIdHTTPServer server;
    if (pool) {
      scheduler = std::make_unique<TIdSchedulerOfThreadPool>();
      scheduler->SetPoolSize(64);
      server.SetScheduler(scheduler.get());
    }
    server.Bindings().Add("127.0.0.1", static_cast<uint16_t>(port));
    server.HTTP().KeepAlive = true;
    server.HTTP().OnCommandGet = [](TIdContext*, TIdHTTPRequestInfo&,
                                    TIdHTTPResponseInfo& response) {
      response.SetContentType("text/plain");
      response.ContentText = "Hello, World!";
    };
    server.SetActive(true);
    std::printf("%u\n", static_cast<unsigned>(server.Bindings()[0]->Port()));
    std::fflush(stdout);

    int received = 0;
    sigwait(&stopSignals, &received);
    server.SetActive(false);
  } catch (const Exception& e) {
    std::fprintf(stderr, "http_server_kez: %s\n", ExceptionText(e).c_str());
    return 1;
  }
  return 0;
}
