// A second reference echo server of the load benchmark, on libwebsockets (Debian's
// libwebsockets-dev): the library's own event loop (poll), no permessage-deflate (no extensions
// offered). Text stays text and binary stays binary.
//
//   kezLwsEchoServer [-port N] [-threads N] [-cert FILE [-key FILE]]
//
// Debian builds the library with one service thread per context (LWS_MAX_SMP 1) and its
// vhosts do not share a port, so -threads N (default: one per core) starts N contexts, each
// served by its own thread, each with a listening socket of its own on the same port
// (SO_REUSEPORT: the kernel spreads the connections, as the library's own SMP mode has it): the
// socket is made here and adopted into its context's event loop, whose callback accepts and
// hands each connection to the library as if its own listener had accepted it. With -cert every
// connection speaks TLS (the library's OpenSSL; the key defaults to the certificate's file).
// Port 0 takes a free port; it prints "Server Listening on 127.0.0.1:<port>" once every context
// listens.
#include <arpa/inet.h>
#include <libwebsockets.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// One message, with the library's LWS_PRE bytes of headroom before its payload for the frame
// header.
struct TMessage {
  std::vector<unsigned char> Bytes = std::vector<unsigned char>(LWS_PRE);
  bool Binary = false;
};

// A connection's state: the message being received (its fragments joined) and the echoes not
// yet written, one written per writeable callback as the library requires.
struct TSession {
  TMessage Incoming;
  std::deque<TMessage> Outgoing;
};

// The library's per-connection user area holds only this pointer, so the C++ objects get
// constructed and destroyed properly.
struct TSessionSlot {
  TSession* Session;
};

// Above this many echoes waiting on one connection, its input is paused until they drain.
constexpr size_t kMaxQueued = 64;

int Callback(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len) {
  auto* slot = static_cast<TSessionSlot*>(user);
  switch (reason) {
    case LWS_CALLBACK_ESTABLISHED:
      slot->Session = new TSession;
      return 0;
    case LWS_CALLBACK_CLOSED:
      delete slot->Session;
      slot->Session = nullptr;
      return 0;
    case LWS_CALLBACK_RECEIVE: {
      TSession& session = *slot->Session;
      TMessage& message = session.Incoming;
      if (lws_is_first_fragment(wsi)) {
        message.Bytes.resize(LWS_PRE);
        message.Binary = lws_frame_is_binary(wsi) != 0;
      }
      const auto* bytes = static_cast<const unsigned char*>(in);
      message.Bytes.insert(message.Bytes.end(), bytes, bytes + len);
      if (!lws_is_final_fragment(wsi) || lws_remaining_packet_payload(wsi) > 0) return 0;
      session.Outgoing.push_back(std::move(message));
      message = TMessage{};
      if (session.Outgoing.size() >= kMaxQueued) lws_rx_flow_control(wsi, 0);
      lws_callback_on_writable(wsi);
      return 0;
    }
    case LWS_CALLBACK_SERVER_WRITEABLE: {
      TSession& session = *slot->Session;
      if (session.Outgoing.empty()) return 0;
      TMessage& message = session.Outgoing.front();
      const size_t length = message.Bytes.size() - LWS_PRE;
      const int written = lws_write(wsi, message.Bytes.data() + LWS_PRE, length,
                                    message.Binary ? LWS_WRITE_BINARY : LWS_WRITE_TEXT);
      if (written < static_cast<int>(length)) return -1;
      session.Outgoing.pop_front();
      if (session.Outgoing.size() + 1 == kMaxQueued) lws_rx_flow_control(wsi, 1);
      if (!session.Outgoing.empty()) lws_callback_on_writable(wsi);
      return 0;
    }
    default:
      return lws_callback_http_dummy(wsi, reason, user, in, len);
  }
}

// The listening socket in the context's loop: each readiness accepts what is waiting, a
// bounded burst, and the library takes each connection over on this thread.
int ListenerCallback(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len) {
  if (reason != LWS_CALLBACK_RAW_RX_FILE)
    return lws_callback_http_dummy(wsi, reason, user, in, len);
  const int listener = lws_get_socket_fd(wsi);
  for (int burst = 0; burst < 64; ++burst) {
    const int connection = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (connection < 0) break;
    const int on = 1;
    ::setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    lws_adopt_socket_vhost(lws_get_vhost(wsi), connection);  // closes it when it fails
  }
  return 0;
}

constexpr const char* kListenerProtocol = "kez-listener";

// The first protocol takes the upgrades that name none, as the load client's do.
const lws_protocols kProtocols[] = {
    {"echo", Callback, sizeof(TSessionSlot), 4096, 0, nullptr, 0},
    {kListenerProtocol, ListenerCallback, 0, 0, 0, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

struct TOptions {
  int Port = 0;
  int Threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  std::string Cert, Key;
};

// A non-blocking listening socket on 127.0.0.1:aPort that other sockets may share; -1 on
// failure.
int Listen(int aPort) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(aPort));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int PortOf(int aSocket) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(aSocket, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// A context whose one vhost serves the connections that aListener accepts; null on failure.
lws_context* CreateContext(const TOptions& options, int aListener) {
  lws_context_creation_info info;
  std::memset(&info, 0, sizeof info);
  info.port = CONTEXT_PORT_NO_LISTEN_SERVER;
  info.protocols = kProtocols;
  info.options = LWS_SERVER_OPTION_DISABLE_IPV6;
  if (!options.Cert.empty()) {
    info.options |= LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT;
    info.ssl_cert_filepath = options.Cert.c_str();
    info.ssl_private_key_filepath =
        options.Key.empty() ? options.Cert.c_str() : options.Key.c_str();
  }
  lws_context* context = lws_create_context(&info);
  if (context == nullptr) return nullptr;
  lws_sock_file_fd_type descriptor;
  descriptor.filefd = aListener;
  if (lws_adopt_descriptor_vhost(lws_get_vhost_by_name(context, "default"), LWS_ADOPT_RAW_FILE_DESC,
                                 descriptor, kListenerProtocol, nullptr) == nullptr) {
    lws_context_destroy(context);
    return nullptr;
  }
  return context;
}

}  // namespace

int main(int argc, char** argv) {
  TOptions options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "-port") options.Port = std::stoi(argv[i + 1]);
    if (name == "-threads") options.Threads = std::max(1, std::stoi(argv[i + 1]));
    if (name == "-cert") options.Cert = argv[i + 1];
    if (name == "-key") options.Key = argv[i + 1];
  }
  lws_set_log_level(LLL_ERR, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  // The first listener finds the port (for port 0); the others share it.
  int port = options.Port;
  std::vector<lws_context*> contexts;
  for (int i = 0; i < options.Threads; ++i) {
    const int listener = Listen(port);
    if (listener < 0) {
      std::fprintf(stderr, "kezLwsEchoServer: cannot listen on port %d\n", port);
      return 1;
    }
    port = PortOf(listener);
    contexts.push_back(CreateContext(options, listener));
    if (contexts.back() == nullptr) {
      std::fprintf(stderr, "kezLwsEchoServer: context %d did not start\n", i);
      return 1;
    }
  }
  std::printf("Server Listening on 127.0.0.1:%d\n", port);
  std::fflush(stdout);

  // SIGINT and SIGTERM end it by their default action.
  std::vector<std::thread> threads;
  for (size_t i = 1; i < contexts.size(); ++i) {
    threads.emplace_back([context = contexts[i]] {
      while (lws_service(context, 0) >= 0) {
      }
    });
  }
  while (lws_service(contexts[0], 0) >= 0) {
  }
  for (auto& thread : threads) thread.join();
  return 0;
}
