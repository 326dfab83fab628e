/*
 * Runs the console program as a child process and checks its exact output and exit code: the
 * banner, the help text, and the event lines that typed JSON commands produce. RunWithInput writes
 * all input at once and then closes it, so each such run ends on an exit word or at end of input.
 * Tests that need a live server keep a TestProcess open instead. They start the plain WebSocket
 * server with StartServer, talk to it through servertest peers, and type exit at the end. Each
 * server test takes a fresh port from nettest::FreePort.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include "TestProcess.h"
#include "kezServerTestSupport.h"

namespace {

// Every expected output below begins with this text, so it must match what the program prints byte
// for byte.
const std::string kBanner =
    "written by the kezWebRTCServer developers.\n"
    "version 2023.1.0\n"
    "   WebRTC signalling over WebSocket, with its own WebSocket and HTTP engine.\n"
    "   Type HELP for the commands and EXIT to leave.\n"
    "   Licence and contact: see README.md in the source tree.\n";

// Printed for help typed as help or HELP. It is compared exactly, including the two blank lines
// and the raw-string JSON examples.
const std::string kHelp =
    "***TCP Server***\n"
    "***Start application using the following parameters***\n"
    "[enable server on port 8080] -server\n"
    "[enable server on port 4000] -server -server.port 4000\n"
    "[enable server on ip 192.168.1.1 and port 5000] -server -server.ip 192.168.1.1 -server.port "
    "5000\n"
    "\n"
    "\n"
    "***kezWebSocketServer usage***\n"
    "***BASICS***\n"
    R"([start websocket] {"message":"start", "params":{"host": "127.0.0.1", "port": 80}})"
    "\n"
    R"([broadcast message] {"message":"broadcast", "params":{"text": "My First Message"}})"
    "\n"
    R"([send message] {"message":"write", "params":{"guid":"EDKSKJDFAAJDJ38437", )"
    R"("text": "My First Message"}})"
    "\n"
    R"([close server] {"message":"stop"})"
    "\n\n"
    "***OPTIONS***\n"
    R"([enable ssl] {"message":"ssl", "params":{"ssl":{"enabled" : true, "certfile": "kez.pem", )"
    R"("keyfile": "kez.pem", "rootcertfile": "kez.pem", "password": "", "port": 443}}})"
    "\n"
    R"([enable heartbeat every 30 seconds] {"message":"heartbeat", )"
    R"("params":{"heartbeat":{"enabled": true, "interval": 30}}})"
    "\n"
    R"([enable watchdog every 10 seconds] {"message":"watchdog", )"
    R"("params":{"watchdog":{"enabled": true, "interval": 10}}})"
    "\n";

// Plain WebSocket server: the host's first command otherwise leaves TLS on.
const std::string kSSLOff = R"({"message":"ssl","params":{"ssl":{"enabled":false}}})";
// The options line the program writes back for kSSLOff. Its layout differs from the command: there
// is a space after each colon of "event" and "params".
const std::string kSSLOffLine = R"({"event": "options", "params":{"ssl":{"enabled":false}}})";

// Exit code and everything the child wrote, read only after it ended.
struct ProgramRun {
  int exitCode;
  std::string output;
};

// Puts extraArgs after the program path, feeds the whole input in one write and closes standard
// input so the program reaches end of input. It then waits up to 30000 ms for the exit before
// reading the output.
ProgramRun RunWithInput(const std::string& input, std::vector<std::string> extraArgs = {}) {
  std::vector<std::string> args{KEZ_PROGRAM};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  TestProcess program(args);
  program.Write(input);
  program.CloseInput();
  int code = program.WaitForExit(30000);
  return {code, program.Output()};
}

// The port is sent as a JSON string: port 8080 gives "port":"8080", which the program converts to
// an integer. A non-numeric string there ends the program, as the conversion test shows.
std::string StartCommand(uint16_t port) {
  return R"({"message":"start","params":{"host":"127.0.0.1","port":")" + std::to_string(port) +
         "\"}}";
}

// The program with its plain WebSocket server started on port.
void StartServer(TestProcess& program, uint16_t port) {
  // TLS is switched off before the start. The startup event line is the only sign that the
  // listener is up, and a failed ASSERT here stops the caller through ASSERT_NO_FATAL_FAILURE.
  program.Write(kSSLOff + "\n" + StartCommand(port) + "\n");
  ASSERT_TRUE(program.WaitForOutput(R"({"event": "startup"})"));
}

}  // namespace

// help then exit prints the banner plus help and nothing else, with exit code 0.
TEST(ConsoleHost, HelpThenExitPrintsBannerAndHelp) {
  ProgramRun run = RunWithInput("help\nexit\n");
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.output, kBanner + kHelp);
}

TEST(ConsoleHost, ExitInAnyCaseEndsTheLoop) {
  // The last word carries a trailing carriage return, so the exit word is matched in any case and
  // with a trailing \r. The help after it must never run, so the output is the banner alone.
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
  // Only the final HELP prints. The leading-space exit, the empty line and both unknown commands
  // write nothing.
  EXPECT_EQ(run.output, kBanner + kHelp);
}

TEST(ConsoleHost, EndOfInputWithoutServerExits) {
  // The input has no final newline, yet the last partial line still reaches the command host. A
  // stop with no running server writes nothing, and end of input ends the program.
  ProgramRun run = RunWithInput("{\"message\":\"stop\"}");
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.output, kBanner);
}

TEST(ConsoleHost, DeeplyNestedCommandNeitherCrashesNorHangs) {
  // 100000 brackets on one line, then one brace plus 100000 more (100001 in all) on the next. The
  // help after them must still be answered.
  std::string deep(100000, '[');
  ProgramRun run = RunWithInput(deep + "\n{" + std::string(100000, '{') + "\nhelp\nexit\n");
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.output, kBanner + kHelp);
}

TEST(ConsoleHost, StopSignalWhileReadingExitsCleanly) {
  // The signal is sent only after the banner's last line appears, so it arrives while the program
  // waits for input. Both SIGINT and SIGTERM must give exit code 0.
  for (int sig : {SIGINT, SIGTERM}) {
    TestProcess program({KEZ_PROGRAM});
    ASSERT_TRUE(program.WaitForOutput("EXIT to leave."));
    program.Signal(sig);
    EXPECT_EQ(program.WaitForExit(30000), 0) << sig;
  }
}

// The options commands and the server's start and stop, as an operator types them.
TEST(ConsoleHost, ServerCommandsWriteTheirEventLines) {
  // The whole batch runs at once, so every event line is checked in order. The second start on the
  // same port adds no line of its own.
  const uint16_t port = nettest::FreePort();
  const std::string input =
      // TLS options are set while the server is inactive; the password never shows.
      R"({"message":"ssl","params":{"ssl":{"enabled":true,"certfile":"a.pem","keyfile":"b.pem",)"
      R"("rootcertfile":"c.pem","password":"secret","port":8443}}})"
      "\n"
      // Enabled alone clears the files and the password and keeps the port.
      R"({"message":"ssl","params":{"ssl":{"enabled":true}}})"
      "\n"
      // Neither "true" nor "false": nothing changes, nothing is written.
      R"({"message":"ssl","params":{"ssl":{"enabled":"yes"}}})"
      "\n" +
      kSSLOff + "\n" + StartCommand(port) + "\n" + StartCommand(port) +
      "\n"
      // Interval 0 keeps the previous interval; an interval without "enabled" is stored silently.
      R"({"message":"heartbeat","params":{"heartbeat":{"enabled":true,"interval":0}}})"
      "\n"
      R"({"message":"heartbeat","params":{"heartbeat":{"interval":45}}})"
      "\n"
      R"({"message":"heartbeat","params":{"heartbeat":{"enabled":"false"}}})"
      "\n"
      R"({"message":"watchdog"})"
      "\n"
      R"({"message":"watchdog","params":{"watchdog":{"enabled":true,"interval":10}}})"
      "\n"
      R"({"message":"stop"})"
      "\n"
      "exit\n";
  // Read against the input: the password shows as eight stars. Heartbeat interval 0 reports 300,
  // the interval already in force. The interval-only command writes nothing, but its 45 shows in
  // the next line, where the string "false" turns the heartbeat off. The bare watchdog command
  // writes nothing.
  const std::string expected =
      R"({"event": "options", "params":{"ssl":{"enabled":true, "certfile":"a.pem", )"
      R"("keyfile":"b.pem", "rootcertfile":"c.pem", "password":"********", "port":8443}}})"
      "\n"
      R"({"event": "options", "params":{"ssl":{"enabled":true, "certfile":"", "keyfile":"", )"
      R"("rootcertfile":"", "password":"", "port":8443}}})"
      "\n" +
      kSSLOffLine +
      "\n"
      R"({"event": "startup"})"
      "\n"
      R"({"event": "options", "params":{"heartbeat": {"enabled": true, "interval": 300}}})"
      "\n"
      R"({"event": "options", "params":{"heartbeat": {"enabled": false, "interval": 45}}})"
      "\n"
      R"({"event": "options", "params":{"watchdog": {"enabled": true, "interval": 10}}})"
      "\n"
      R"({"event": "shutdown"})"
      "\n";
  ProgramRun run = RunWithInput(input);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.output, kBanner + expected);
}

// After stop, the server closes the peer's socket and refuses new connects, which
// RawSocket::Connect reports by throwing runtime_error. The program keeps reading input after
// stop, so exit is still needed.
TEST(ConsoleHost, StartListensUntilStop) {
  const uint16_t port = nettest::FreePort();
  TestProcess program({KEZ_PROGRAM});
  ASSERT_NO_FATAL_FAILURE(StartServer(program, port));
  servertest::WSPeer peer(port);
  EXPECT_TRUE(peer.Upgraded());
  program.Write("{\"message\":\"stop\"}\n");
  ASSERT_TRUE(program.WaitForOutput(R"({"event": "shutdown"})"));
  EXPECT_TRUE(peer.Socket.WaitClosed());
  EXPECT_THROW(nettest::RawSocket::Connect(port), std::runtime_error);
  program.Write("exit\n");
  EXPECT_EQ(program.WaitForExit(30000), 0);
}

TEST(ConsoleHost, ClientsOfTheServerAreReportedWithTheirGuid) {
  const uint16_t port = nettest::FreePort();
  TestProcess program({KEZ_PROGRAM});
  ASSERT_NO_FATAL_FAILURE(StartServer(program, port));
  {
    // The peer lives only in this block, so its socket is gone before exit is typed.
    servertest::WSPeer peer(port);
    ASSERT_TRUE(peer.Upgraded());
    ASSERT_TRUE(program.WaitForOutput("\"connected\""));
    const std::string prefix = R"({"event": "connected", "params":{"guid": ")";
    const std::string output = program.Output();
    const size_t at = output.find(prefix);
    ASSERT_NE(at, std::string::npos);
    // The Guid is the 32 characters after the prefix. All must be uppercase hex digits, followed
    // at once by the closing "}} and a newline.
    const std::string guid = output.substr(at + prefix.size(), 32);
    EXPECT_EQ(guid.find_first_not_of("0123456789ABCDEF"), std::string::npos) << guid;
    EXPECT_EQ(output.substr(at + prefix.size() + 32, 4), "\"}}\n");

    // The operator writes to the client by its Guid and to every client at once.
    program.Write(R"({"message":"write","params":{"guid":")" + guid +
                  R"(","text":"to you"}})"
                  "\n"
                  R"({"message":"broadcast","params":{"text":"to all"}})"
                  "\n");
    // Frames arrive in the order the two commands were typed.
    EXPECT_EQ(peer.Read().Payload, "to you");
    EXPECT_EQ(peer.Read().Payload, "to all");

    // A message is reported, never executed; its text stays one JSON string.
    peer.SendText("say \"hi\"\n{\"message\":\"stop\"}");
    // The expected line escapes the quote and newline of the sent text. The whole text stays
    // inside one JSON string, and the stop inside it never reaches the command host.
    const std::string messageLine = R"({"event": "message", "text": "say \"hi\"\n{\"message\":)"
                                    R"(\"stop\"}", "params":{"guid":")" +
                                    guid + "\"}}";
    ASSERT_TRUE(program.WaitForOutput(messageLine));

    peer.Send(8, std::string("\x03\xE9", 2));  // close, 1001
    // The disconnect event carries the close code the peer sent.
    EXPECT_TRUE(program.WaitForOutput(R"({"event": "disconnected", "code": 1001, )"
                                      R"("params":{"guid": ")" +
                                      guid + "\"}}"))
        << program.Output();
  }
  program.Write("exit\n");
  EXPECT_EQ(program.WaitForExit(30000), 0);
  // exit with the server still running writes the shutdown line before the program ends.
  EXPECT_NE(program.Output().find(R"({"event": "shutdown"})"), std::string::npos);
}

TEST(ConsoleHost, ConversionErrorEndsTheProgramWithItsClassAndMessage) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string line;
  } cases[] = {
      {{},
       R"({"message":"start","params":{"host":"127.0.0.1","port":"abc"}})",
       "EConvertError: 'abc' is not a valid integer value"},
      {{},
       R"({"message":"heartbeat","params":{"heartbeat":{"enabled":true,"interval":"1.5"}}})",
       "EConvertError: '1.5' is not a valid integer value"},
      {{"-server", "-server.port", "x80"}, "", "EConvertError: 'x80' is not a valid integer value"},
  };
  // Each case ends the program at once with exit code 0 and one line naming the exception class
  // and message, so the help typed after it is never answered. The third case fails on the
  // -server.port argument rather than on a typed command.
  for (const Case& c : cases) {
    ProgramRun run = RunWithInput(c.input + "\nhelp\n", c.args);
    EXPECT_EQ(run.exitCode, 0) << c.line;
    EXPECT_EQ(run.output, kBanner + c.line + "\n") << c.line;
  }
}
