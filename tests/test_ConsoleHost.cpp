#include <gtest/gtest.h>

#include <signal.h>

#include "TestProcess.h"

namespace {

const std::string kBanner =
    "written by the kezWebRTCServer developers.\n"
    "version 2023.1.0\n"
    "   WebRTC signalling over WebSocket, with its own WebSocket and HTTP engine.\n"
    "   Type HELP for the commands and EXIT to leave.\n"
    "   Licence and contact: see README.md in the source tree.\n";

const std::string kBaseHelp =
    "***TCP Server***\n"
    "***Start application using the following parameters***\n"
    "[enable server on port 8080] -server\n"
    "[enable server on port 4000] -server -server.port 4000\n"
    "[enable server on ip 192.168.1.1 and port 5000] -server -server.ip 192.168.1.1 -server.port "
    "5000\n"
    "\n"
    "\n";

struct ProgramRun {
  int exitCode;
  std::string output;
};

ProgramRun RunWithInput(const std::string& input, std::vector<std::string> extraArgs = {}) {
  std::vector<std::string> args{KEZ_PROGRAM};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  TestProcess program(args);
  program.Write(input);
  program.CloseInput();
  int code = program.WaitForExit(30000);
  return {code, program.Output()};
}

}  // namespace

TEST(ConsoleHost, HelpThenExitPrintsBannerAndHelp) {
  ProgramRun run = RunWithInput("help\nexit\n");
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.output, kBanner + kBaseHelp);
}

TEST(ConsoleHost, ExitInAnyCaseEndsTheLoop) {
  for (const char* word : {"exit", "Exit", "EXIT", "eXiT\r"}) {
    ProgramRun run = RunWithInput(std::string(word) + "\nhelp\n");
    EXPECT_EQ(run.exitCode, 0) << word;
    EXPECT_EQ(run.output, kBanner) << word;
  }
}

TEST(ConsoleHost, LinesThatAreNotWordsGoToTheCommandHostAndAreIgnored) {
  // " exit" is a command (not trimmed), an empty line and unknown commands do nothing.
  ProgramRun run =
      RunWithInput(" exit\n\n{\"message\":\"nothing\"}\n{\"message\":\"START\"}\nHELP\nEXIT\n");
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.output, kBanner + kBaseHelp);
}

TEST(ConsoleHost, EndOfInputWithoutServerExits) {
  ProgramRun run = RunWithInput("{\"message\":\"stop\"}");
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.output, kBanner);
}

TEST(ConsoleHost, DeeplyNestedCommandNeitherCrashesNorHangs) {
  std::string deep(100000, '[');
  ProgramRun run = RunWithInput(deep + "\n{" + std::string(100000, '{') + "\nhelp\nexit\n");
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.output, kBanner + kBaseHelp);
}

TEST(ConsoleHost, StopSignalWhileReadingExitsCleanly) {
  for (int sig : {SIGINT, SIGTERM}) {
    TestProcess program({KEZ_PROGRAM});
    ASSERT_TRUE(program.WaitForOutput("EXIT to leave."));
    program.Signal(sig);
    EXPECT_EQ(program.WaitForExit(30000), 0) << sig;
  }
}
