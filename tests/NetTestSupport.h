// Loopback sockets for the network tests: a plain peer socket, and a connection of ours joined
// to such a peer.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "IdSocket.h"
#include "IdTCPConnection.h"

extern char** environ;

namespace nettest {

// A plain blocking socket as a peer would use it.
class RawSocket {
 public:
  RawSocket() = default;
  explicit RawSocket(int handle) : FSocket(handle) {}

  static RawSocket Connect(uint16_t port, const char* ip = "127.0.0.1",
                           TIdIPVersion version = Id_IPv4) {
    TIdSocketAddress address;
    if (!TIdSocketAddress::TryParse(ip, version, port, address))
      throw std::runtime_error("bad address");
    RawSocket peer(::socket(address.Family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(peer.Handle(), address.Address(), address.Length) != 0)
      throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
    int on = 1;
    ::setsockopt(peer.Handle(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    return peer;
  }

  int Handle() const { return FSocket.Get(); }
  uint16_t LocalPort() const { return TIdSocketAddress::OfLocal(Handle()).Port(); }

  void Send(std::string_view bytes) const {
    while (!bytes.empty()) {
      ssize_t n = ::send(Handle(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Up to size bytes within timeoutMs; empty on time-out or end of stream.
  std::string ReceiveSome(size_t size = 65536, int timeoutMs = 5000) const {
    pollfd item{Handle(), POLLIN, 0};
    if (::poll(&item, 1, timeoutMs) <= 0) return {};
    std::string bytes(size, '\0');
    ssize_t n = ::recv(Handle(), bytes.data(), size, 0);
    bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return bytes;
  }

  // Exactly size bytes, or fewer when the stream ends or timeoutMs passes without data.
  std::string Receive(size_t size, int timeoutMs = 5000) const {
    std::string bytes;
    while (bytes.size() < size) {
      std::string part = ReceiveSome(size - bytes.size(), timeoutMs);
      if (part.empty()) break;
      bytes += part;
    }
    return bytes;
  }

  // True when the peer closed (end of stream or reset) within timeoutMs.
  bool WaitClosed(int timeoutMs = 5000) const {
    pollfd item{Handle(), POLLIN, 0};
    for (;;) {
      if (::poll(&item, 1, timeoutMs) <= 0) return false;
      char byte;
      ssize_t n = ::recv(Handle(), &byte, 1, 0);
      if (n <= 0) return true;
    }
  }

  void ShutdownWrite() const { ::shutdown(Handle(), SHUT_WR); }
  // Closes with a reset instead of a FIN.
  void Reset() {
    linger value{1, 0};
    ::setsockopt(Handle(), SOL_SOCKET, SO_LINGER, &value, sizeof(value));
    FSocket.Reset();
  }
  void Close() { FSocket.Reset(); }

 private:
  TIdSocketFd FSocket;
};

// A plain listening socket on the loopback address and a port of the system's choosing.
class RawListener {
 public:
  explicit RawListener(TIdIPVersion version = Id_IPv4, int backlog = 16) {
    TIdSocketAddress address;
    TIdSocketAddress::TryParse(version == Id_IPv6 ? "::1" : "127.0.0.1", version, 0, address);
    FSocket.Reset(::socket(address.Family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::bind(FSocket.Get(), address.Address(), address.Length) != 0 ||
        ::listen(FSocket.Get(), backlog) != 0)
      throw std::runtime_error("listen failed");
  }
  uint16_t Port() const { return TIdSocketAddress::OfLocal(FSocket.Get()).Port(); }
  int Handle() const { return FSocket.Get(); }
  TIdSocketFd Accept() const {
    return TIdSocketFd(::accept4(Handle(), nullptr, nullptr, SOCK_CLOEXEC));
  }

 private:
  TIdSocketFd FSocket;
};

// A port that was free a moment ago, for programs that must be told their port.
inline uint16_t FreePort() {
  return RawListener().Port();
}

// One of our connections, opened over loopback, with the plain socket at its other end.
struct ConnectedPair {
  std::unique_ptr<TIdTCPConnection> Connection = std::make_unique<TIdTCPConnection>();
  RawSocket Peer;

  explicit ConnectedPair(std::function<TIdTransportPtr(TIdSocketFd)> makeTransport = nullptr) {
    RawListener listener;
    Peer = RawSocket::Connect(listener.Port());
    TIdSocketFd accepted = listener.Accept();
    TIdTransportPtr transport = makeTransport
                                    ? makeTransport(std::move(accepted))
                                    : std::make_unique<TIdSocketTransport>(std::move(accepted));
    Connection->IOHandler()->SetTransport(std::move(transport));
    Connection->IOHandler()->Open();
  }
  TIdIOHandler& IO() const { return *Connection->IOHandler(); }
};

// Threads of this process now.
inline int ThreadsOfThisProcess() {
  int count = 0;
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (dirent* entry = ::readdir(tasks)) count += entry->d_name[0] != '.';
    ::closedir(tasks);
  }
  return count;
}

// Threads of this process whose name starts with prefix.
inline int ThreadsNamed(const std::string& prefix) {
  int count = 0;
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (dirent* entry = ::readdir(tasks)) {
      if (entry->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      count += name.rfind(prefix, 0) == 0;
    }
    ::closedir(tasks);
  }
  return count;
}

inline double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A program running in the background with its output in a file, killed when this goes.
class BackgroundProgram {
 public:
  BackgroundProgram(std::vector<std::string> args, const std::string& outputFile) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputFile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = ::posix_spawn(&FPid, argv[0], &actions, nullptr, argv.data(), ::environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) FPid = -1;
  }
  ~BackgroundProgram() {
    if (FPid <= 0) return;
    ::kill(FPid, SIGKILL);
    ::waitpid(FPid, nullptr, 0);
  }
  bool Started() const { return FPid > 0; }

  // Waits up to timeoutMs until something accepts connections on the loopback port.
  bool WaitListening(uint16_t port, int timeoutMs = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
      int status;
      if (::waitpid(FPid, &status, WNOHANG) == FPid) {
        FPid = -1;
        return false;
      }
      try {
        RawSocket::Connect(port);
        return true;
      } catch (const std::exception&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    return false;
  }

 private:
  pid_t FPid = -1;
};

}  // namespace nettest
