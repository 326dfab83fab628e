// Console input for the main thread: lines of standard input and the process's stop signals,
// waited for together so that SIGINT or SIGTERM ends a blocked read cleanly.
#pragma once

#include <functional>
#include <string>

// Writes Text and a line break to standard output as one write, so that lines from several
// threads never interleave. A failed write raises EInOutError.
void WriteConsoleLine(const std::string& Text);

class TConsoleInput {
 public:
  enum class TReadResult { Line, EndOfInput, StopSignal };

  // Blocks SIGINT and SIGTERM for the calling thread and every thread it starts later (so they
  // reach only the signal descriptor) and ignores SIGPIPE. Construct it before any thread.
  TConsoleInput();
  ~TConsoleInput();
  TConsoleInput(const TConsoleInput&) = delete;
  TConsoleInput& operator=(const TConsoleInput&) = delete;

  // The next line without its line break ("\n" or "\r\n"); a last line without a line break is
  // still a line. Input errors raise EInOutError.
  TReadResult ReadLine(std::string& line);

  // Waits until a stop signal arrives (true) or keepWaiting() turns false (false); idle() runs
  // about every 100 ms on the calling thread (the main thread services its queue there).
  bool WaitForStopSignal(const std::function<bool()>& keepWaiting,
                         const std::function<void()>& idle);

 private:
  bool TakeBufferedLine(std::string& line);
  bool SignalPending();

  int FSignalFd = -1;
  std::string FBuffer;
  size_t FScanned = 0;
  bool FEndOfInput = false;
};
