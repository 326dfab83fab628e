// The reference echo server of the load benchmark, on Boost.Beast: asynchronous, one io_context
// run by as many threads as the machine has cores; or, with -sync, one thread per connection
// doing blocking reads and writes (the model of our engine). Text stays text and binary stays
// binary.
//
//   kezBeastEchoServer [-port N] [-threads N] [-cert FILE [-key FILE]] [-sync]
//
// With -cert every connection speaks TLS (Asio's OpenSSL stream; the key defaults to the
// certificate's file); -sync is plain only. Port 0 takes a free port; it prints "Server
// Listening on 127.0.0.1:<port>" once listening.
#include <utility>  // before Asio: its C++20 parts use std::exchange

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

namespace ssl = asio::ssl;

using PlainStream = websocket::stream<beast::tcp_stream>;
using TLSStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
 public:
  explicit Session(tcp::socket socket) : FStream(std::move(socket)) {}
  Session(tcp::socket socket, ssl::context& tls) : FStream(std::move(socket), tls) {}

  void Start() {
    if constexpr (std::is_same_v<Stream, TLSStream>) {
      beast::get_lowest_layer(FStream).expires_after(std::chrono::seconds(30));
      FStream.next_layer().async_handshake(
          ssl::stream_base::server, [self = this->shared_from_this()](beast::error_code error) {
            if (error) return;
            beast::get_lowest_layer(self->FStream).expires_never();
            self->Accept();
          });
    } else {
      Accept();
    }
  }

 private:
  void Accept() {
    FStream.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    FStream.read_message_max(64 * 1024 * 1024);
    FStream.async_accept([self = this->shared_from_this()](beast::error_code error) {
      if (!error) self->Read();
    });
  }

  void Read() {
    FStream.async_read(FBuffer, [self = this->shared_from_this()](beast::error_code error, size_t) {
      if (error) return;
      self->FStream.text(self->FStream.got_text());
      self->FStream.async_write(self->FBuffer.data(), [self](beast::error_code error, size_t) {
        if (error) return;
        self->FBuffer.consume(self->FBuffer.size());
        self->Read();
      });
    });
  }

  Stream FStream;
  beast::flat_buffer FBuffer;
};

// tls: null for plain connections.
void Accept(tcp::acceptor& acceptor, ssl::context* tls) {
  acceptor.async_accept([&acceptor, tls](beast::error_code error, tcp::socket socket) {
    if (!error) {
      socket.set_option(tcp::no_delay(true));
      if (tls != nullptr) {
        std::make_shared<Session<TLSStream>>(std::move(socket), *tls)->Start();
      } else {
        std::make_shared<Session<PlainStream>>(std::move(socket))->Start();
      }
    }
    Accept(acceptor, tls);
  });
}

// One connection of the synchronous server, on its own thread, until either side closes.
void EchoBlocking(tcp::socket socket) {
  try {
    websocket::stream<tcp::socket> stream(std::move(socket));
    stream.read_message_max(64 * 1024 * 1024);
    stream.accept();
    beast::flat_buffer buffer;
    for (;;) {
      stream.read(buffer);
      stream.text(stream.got_text());
      stream.write(buffer.data());
      buffer.consume(buffer.size());
    }
  } catch (const std::exception&) {
    // A closed or broken connection ends its thread.
  }
}

int RunSync(tcp::acceptor& acceptor) {
  for (;;) {
    beast::error_code error;
    tcp::socket socket = acceptor.accept(error);
    if (error) continue;
    socket.set_option(tcp::no_delay(true));
    std::thread(EchoBlocking, std::move(socket)).detach();
  }
}

}  // namespace

int main(int argc, char** argv) {
  unsigned short port = 0;
  int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  std::string cert, key;
  bool sync = false;
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    if (name == "-sync") {
      sync = true;
      continue;
    }
    if (i + 1 >= argc) break;
    if (name == "-port") port = static_cast<unsigned short>(std::stoi(argv[i + 1]));
    if (name == "-threads") threads = std::stoi(argv[i + 1]);
    if (name == "-cert") cert = argv[i + 1];
    if (name == "-key") key = argv[i + 1];
    ++i;
  }
  if (sync && !cert.empty()) {
    std::fprintf(stderr, "kezBeastEchoServer: -sync is plain only\n");
    return 2;
  }
  std::unique_ptr<ssl::context> tls;
  if (!cert.empty()) {
    tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    tls->use_certificate_chain_file(cert);
    tls->use_private_key_file(key.empty() ? cert : key, ssl::context::pem);
  }
  asio::io_context context(threads);
  tcp::acceptor acceptor(context, {asio::ip::make_address("127.0.0.1"), port});
  acceptor.set_option(asio::socket_base::reuse_address(true));
  std::printf("Server Listening on 127.0.0.1:%u\n", acceptor.local_endpoint().port());
  std::fflush(stdout);
  // SIGINT and SIGTERM end it by their default action.
  if (sync) return RunSync(acceptor);
  Accept(acceptor, tls.get());
  asio::signal_set signals(context, SIGINT, SIGTERM);
  signals.async_wait([&](beast::error_code, int) { context.stop(); });
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { context.run(); });
  context.run();
  for (auto& thread : pool) thread.join();
  return 0;
}
