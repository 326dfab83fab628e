#include "Console.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "Exceptions.h"

namespace {

[[noreturn]] void RaiseInOut(const char* what) {
  throw EInOutError(std::string(what) + ": " + std::strerror(errno));
}

std::mutex& ConsoleOutputLock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

void WriteConsoleLine(const std::string& Text) {
  std::string line;
  line.reserve(Text.size() + 1);
  line += Text;
  line += '\n';
  std::lock_guard<std::mutex> guard(ConsoleOutputLock());
  const char* data = line.data();
  size_t size = line.size();
  while (size > 0) {
    ssize_t written = ::write(STDOUT_FILENO, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      RaiseInOut("write");
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
}

TConsoleInput::TConsoleInput() {
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  if (pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr) != 0) RaiseInOut("pthread_sigmask");
  FSignalFd = ::signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK);
  if (FSignalFd < 0) RaiseInOut("signalfd");
}

TConsoleInput::~TConsoleInput() {
  if (FSignalFd >= 0) ::close(FSignalFd);
}

bool TConsoleInput::SignalPending() {
  signalfd_siginfo info;
  return ::read(FSignalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info);
}

bool TConsoleInput::TakeBufferedLine(std::string& line) {
  size_t newline = FBuffer.find('\n', FScanned);
  if (newline == std::string::npos) {
    FScanned = FBuffer.size();
    if (!FEndOfInput || FBuffer.empty()) return false;
    line = std::move(FBuffer);
    FBuffer.clear();
    FScanned = 0;
    return true;
  }
  size_t end = newline;
  if (end > 0 && FBuffer[end - 1] == '\r') --end;
  line.assign(FBuffer, 0, end);
  FBuffer.erase(0, newline + 1);
  FScanned = 0;
  return true;
}

TConsoleInput::TReadResult TConsoleInput::ReadLine(std::string& line) {
  for (;;) {
    if (TakeBufferedLine(line)) return TReadResult::Line;
    if (FEndOfInput) return TReadResult::EndOfInput;

    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {FSignalFd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      RaiseInOut("poll");
    }
    if ((fds[1].revents & POLLIN) && SignalPending()) return TReadResult::StopSignal;
    if (fds[0].revents == 0) continue;

    char chunk[65536];
    ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      RaiseInOut("read");
    }
    if (got == 0) FEndOfInput = true;
    FBuffer.append(chunk, static_cast<size_t>(got));
  }
}

bool TConsoleInput::WaitForStopSignal(const std::function<bool()>& keepWaiting,
                                      const std::function<void()>& idle) {
  while (keepWaiting()) {
    pollfd fd = {FSignalFd, POLLIN, 0};
    int ready = ::poll(&fd, 1, 100);
    if (ready < 0 && errno != EINTR) RaiseInOut("poll");
    if (ready > 0 && SignalPending()) return true;
    if (idle) idle();
  }
  return false;
}
