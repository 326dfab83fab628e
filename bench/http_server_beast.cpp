// The reference for the HTTP load test: a synchronous Boost.Beast HTTP/1.1 server, thread per
// connection, keep-alive, answering every request with "Hello, World!" as text/plain.
//
//   http_server_beast <port>
//
// Port 0 takes an ephemeral one. The bound port is printed on stdout once the server listens;
// it runs until a signal ends the process.
#define BOOST_ERROR_CODE_HEADER_ONLY
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <cstring>
#include <exception>
#include <thread>

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;

namespace {

void Serve(tcp::socket socket) {
  beast::error_code ec;
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> request;
    http::read(socket, buffer, request, ec);
    if (ec) break;
    http::response<http::string_body> response{http::status::ok, request.version()};
    response.set(http::field::server, "Beast");
    response.set(http::field::content_type, "text/plain");
    response.keep_alive(request.keep_alive());
    response.body() = "Hello, World!";
    response.prepare_payload();
    http::write(socket, response, ec);
    if (ec || !response.keep_alive()) break;
  }
  socket.shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace

int main(int argc, char** argv) {
  char* end = nullptr;
  const long port = argc == 2 ? std::strtol(argv[1], &end, 10) : -1;
  if (argc != 2 || *end != '\0' || port < 0 || port > 65535) {
    std::fprintf(stderr, "usage: http_server_beast <port>\n");
    return 2;
  }
  try {
    boost::asio::io_context context;
    tcp::acceptor acceptor{
        context, {boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}};
    std::printf("%u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
    std::fflush(stdout);
    for (;;) {
      tcp::socket socket{context};
      beast::error_code ec;
      acceptor.accept(socket, ec);
      if (ec) continue;  // a failed accept (descriptors run out, say) does not stop the server
      socket.set_option(tcp::no_delay(true), ec);
      std::thread(Serve, std::move(socket)).detach();
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "http_server_beast: %s\n", e.what());
    return 1;
  }
}
