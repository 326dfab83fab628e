// The reference echo server of the load benchmark, on Boost.Beast: asynchronous, one io_context
// run by as many threads as the machine has cores. Text stays text and binary stays binary.
//
//   kezBeastEchoServer [-port N] [-threads N]
//
// Port 0 takes a free port; it prints "Server Listening on 127.0.0.1:<port>" once listening.
#include <utility>  // before Asio: its C++20 parts use std::exchange

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(tcp::socket socket) : FStream(std::move(socket)) {}

  void Start() {
    FStream.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    FStream.read_message_max(64 * 1024 * 1024);
    FStream.async_accept([self = shared_from_this()](beast::error_code error) {
      if (!error) self->Read();
    });
  }

 private:
  void Read() {
    FStream.async_read(FBuffer, [self = shared_from_this()](beast::error_code error, size_t) {
      if (error) return;
      self->FStream.text(self->FStream.got_text());
      self->FStream.async_write(self->FBuffer.data(), [self](beast::error_code error, size_t) {
        if (error) return;
        self->FBuffer.consume(self->FBuffer.size());
        self->Read();
      });
    });
  }

  websocket::stream<beast::tcp_stream> FStream;
  beast::flat_buffer FBuffer;
};

void Accept(tcp::acceptor& acceptor) {
  acceptor.async_accept([&acceptor](beast::error_code error, tcp::socket socket) {
    if (!error) {
      socket.set_option(tcp::no_delay(true));
      std::make_shared<Session>(std::move(socket))->Start();
    }
    Accept(acceptor);
  });
}

}  // namespace

int main(int argc, char** argv) {
  unsigned short port = 0;
  int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    if (name == "-port") port = static_cast<unsigned short>(std::stoi(argv[i + 1]));
    if (name == "-threads") threads = std::stoi(argv[i + 1]);
  }
  asio::io_context context(threads);
  tcp::acceptor acceptor(context, {asio::ip::make_address("127.0.0.1"), port});
  acceptor.set_option(asio::socket_base::reuse_address(true));
  std::printf("Server Listening on 127.0.0.1:%u\n", acceptor.local_endpoint().port());
  std::fflush(stdout);
  Accept(acceptor);
  asio::signal_set signals(context, SIGINT, SIGTERM);
  signals.async_wait([&](beast::error_code, int) { context.stop(); });
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { context.run(); });
  context.run();
  for (auto& thread : pool) thread.join();
  return 0;
}
