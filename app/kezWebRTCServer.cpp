// The console program: banner, command host, and the console loop.
#include <chrono>
#include <cstdio>
#include <string>

#include "CommandLine.h"
#include "Console.h"
#include "Exceptions.h"
#include "MainThread.h"
#include "SysUtils.h"
#include "kezOperatorSettings.h"
#include "kezVersion.h"
#include "kezWebSocket_Extension_Base.h"
#include "uWebRTCServer.h"

namespace {

void WriteBanner() {
  WriteConsoleLine("written by the kezWebRTCServer developers.");
  WriteConsoleLine(std::string("version ") + kezVersionText);
  WriteConsoleLine("   WebRTC signalling over WebSocket, with its own WebSocket and HTTP engine.");
  WriteConsoleLine("   Type HELP for the commands and EXIT to leave.");
  WriteConsoleLine("   Licence and contact: see README.md in the source tree.");
}

// After a stop signal, with KEZ_DRAIN_SECONDS set: clients are told to go and get that long to
// leave; a second signal ends the wait.
void Drain(TConsoleInput& console, TkezCommandLog& host) {
  const int seconds = kezOperatorSettings().DrainSeconds;
  if (seconds <= 0 || !host.IsServing()) return;
  host.Drain();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // Told again while waiting: a client whose upgrade was finishing when the signal came is only
  // now one that can be told to go.
  console.WaitForStopSignal(
      [&] { return host.Draining() > 0 && std::chrono::steady_clock::now() < deadline; },
      [&host] {
        CheckSynchronize(0);
        host.Drain();
      });
}

// Reads commands until EXIT, a stop signal or the end of input. After the end of input the
// process stays up while a server listens, until a stop signal arrives.
void RunConsole(TConsoleInput& console, TkezCommandLog& host) {
  std::string line;
  for (;;) {
    switch (console.ReadLine(line)) {
      case TConsoleInput::TReadResult::StopSignal:
        Drain(console, host);
        return;
      case TConsoleInput::TReadResult::EndOfInput:
        if (console.WaitForStopSignal([&host] { return host.IsServing(); },
                                      [] { CheckSynchronize(0); })) {
          Drain(console, host);
        }
        return;
      case TConsoleInput::TReadResult::Line:
        break;
    }
    std::string upper = UpperCase(line);
    if (upper == "EXIT") return;
    if (upper == "HELP") {
      host.DoHelp();
    } else {
      host.DoJSON(line);
    }
  }
}

void ReportException(const std::exception& e) {
  try {
    WriteConsoleLine(ExceptionText(e));
  } catch (...) {
    // Standard output is gone: nothing is left to report to.
  }
}

}  // namespace

int main(int argc, char** argv) {
  SetCommandLine(argc, argv);
  SetMainThread();
  try {
    TkezWSDeflateStreams::SetLimit(kezOperatorSettings().DeflateStreams);
  } catch (const EkezSettingError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 2;
  }
  try {
    TConsoleInput console;
    WriteBanner();
    TkezCommandLog_WebRTC* host = GetCommandLog();
    host->Initialize();
    RunConsole(console, *host);
  } catch (const std::exception& e) {
    ReportException(e);
  }
  try {
    FreeCommandLog();
  } catch (const std::exception& e) {
    ReportException(e);
  }
  return 0;
}
