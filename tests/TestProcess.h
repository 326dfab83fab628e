// Runs a program of ours as a child process with piped standard input and output, for tests that
// drive the console as an operator would.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

class TestProcess {
 public:
  explicit TestProcess(std::vector<std::string> args) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = ::posix_spawn(&FPid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    FIn = in[1];
    FOut = out[0];
    if (rc != 0) throw std::runtime_error("spawn failed: " + args[0]);
  }

  ~TestProcess() {
    CloseInput();
    if (FPid > 0 && !FExited) {
      ::kill(FPid, SIGKILL);
      ::waitpid(FPid, nullptr, 0);
    }
    if (FOut >= 0) ::close(FOut);
  }

  void Write(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(FIn, text.data() + done, text.size() - done);
      if (n <= 0) throw std::runtime_error("write to child failed");
      done += static_cast<size_t>(n);
    }
  }

  void CloseInput() {
    if (FIn >= 0) ::close(FIn);
    FIn = -1;
  }

  void Signal(int sig) { ::kill(FPid, sig); }

  // Reads output until it contains needle or the time is up; returns whether it was seen.
  bool WaitForOutput(const std::string& needle, int timeoutMs = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (FOutput.find(needle) == std::string::npos) {
      if (!ReadSome(deadline)) return false;
    }
    return true;
  }

  // Takes the first line of the output (without its newline), waiting for it up to the time.
  bool ReadLine(std::string& aLine, int timeoutMs = 10000) {
    if (!WaitForOutput("\n", timeoutMs)) return false;
    const size_t end = FOutput.find('\n');
    aLine = FOutput.substr(0, end);
    FOutput.erase(0, end + 1);
    return true;
  }

  // Waits for the exit, reading all output; returns the exit code, or -1 on time-out or signal.
  int WaitForExit(int timeoutMs = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (ReadSome(deadline)) {
    }
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      pid_t r = ::waitpid(FPid, &status, WNOHANG);
      if (r == FPid) {
        FExited = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      ::usleep(10000);
    }
    return -1;
  }

  const std::string& Output() const { return FOutput; }

 private:
  // False at end of output or time-out.
  bool ReadSome(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || FOut < 0) return false;
    pollfd fd{FOut, POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[65536];
    ssize_t n = ::read(FOut, buffer, sizeof buffer);
    if (n <= 0) {
      ::close(FOut);
      FOut = -1;
      return false;
    }
    FOutput.append(buffer, static_cast<size_t>(n));
    return true;
  }

  pid_t FPid = -1;
  int FIn = -1;
  int FOut = -1;
  bool FExited = false;
  std::string FOutput;
};
