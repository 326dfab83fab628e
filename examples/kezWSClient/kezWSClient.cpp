// A command-line WebSocket client on the engine's client component: each line of standard input
// goes out as one message, each message received is printed on a line of its own.
//
//   kezWSClient URL [-protocol NAME] [-H "Name: value"]... [-origin URL] [-binary hex|base64]
//               [-deflate] [-proxy URL] [-cafile FILE] [-cert FILE -key FILE] [-insecure]
//               [-tlsmin 1.0|1.1|1.2|1.3] [-alpn NAME[,NAME...]] [-maxmessage BYTES]
//               [-user NAME -password TEXT -auth url|session|basic] [-token TEXT]
//               [-reconnect SECONDS] [-ping SECONDS] [-n N] [-timeout SECONDS]
//
// URL: ws://, wss://, tcp:// or tcps://. -binary sends each input line, read as hex or base64,
// as a binary message and prints binary messages received in that form (text messages are
// printed as they are). -proxy takes http://, socks4://, socks4a:// or socks5://, with
// user:password@ for the proxy's credentials. TLS verifies the server's certificate and name
// against the system's CAs and -cafile unless -insecure; -tlsmin refuses servers offering only
// older TLS versions; -alpn offers those protocols by ALPN ("h2" is never offered: this client
// speaks WebSocket over HTTP/1.1 only). -maxmessage closes the connection with 1009 when a
// message received is longer (default 64 MiB; 0: no limit). -reconnect reconnects that many
// seconds after the connection is lost; -ping sends a ping that often and drops a connection whose
// pongs stop for twice as long. -n N exits 0 once N messages have been received and standard
// input has ended; without it the client closes when standard input ends.
//
// Exit status: 0 after a normal close; 1 with one line on standard error when it cannot
// connect, the server closes abnormally, or a switch is wrong. -help prints the switches.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Codecs.h"
#include "CommandLine.h"
#include "Exceptions.h"
#include "IdSSLOpenSSL.h"
#include "IdSSLOptions.h"
#include "IdURI.h"
#include "SysUtils.h"
#include "kezWebSocket_Client.h"

namespace {

struct TSettings {
  std::string URL;
  std::string Protocol;
  std::vector<std::string> Headers;
  std::string Origin;
  std::string Binary;  // "", "hex" or "base64"
  bool Deflate = false;
  std::string Proxy;
  std::string CAFile;
  std::string CertFile;
  std::string KeyFile;
  bool Insecure = false;
  std::string TLSMin;  // "", "1.0", "1.1", "1.2" or "1.3"
  std::vector<std::string> ALPN;
  int64_t MaxMessage = -1;  // -1: the client's default
  std::string User;
  std::string Password;
  std::string Auth;
  std::string Token;
  int Reconnect = 0;
  int Ping = 0;
  int Count = -1;
  int Timeout = 10;
  std::string LogFile;
  int64_t Throttle = 0;  // bits a second; 0: none
};

constexpr const char* Usage =
    "usage: kezWSClient URL [switches]   (URL: ws://, wss://, tcp:// or tcps://)\n"
    "  -protocol NAME[,NAME...]   sub-protocols to offer\n"
    "  -H \"Name: value\"          an extra request header (repeatable)\n"
    "  -origin URL                the Origin header\n"
    "  -binary hex|base64         input lines are binary messages in that form\n"
    "  -deflate                   offer permessage-deflate\n"
    "  -proxy URL                 http://, socks4://, socks4a:// or socks5://"
    " ([user:password@]host:port)\n"
    "  -cafile FILE               trusted roots besides the system's\n"
    "  -cert FILE -key FILE       a client certificate\n"
    "  -insecure                  skip the certificate and host-name check\n"
    "  -tlsmin 1.0|1.1|1.2|1.3    the oldest TLS version accepted\n"
    "  -alpn NAME[,NAME...]       protocols to offer by ALPN (never h2)\n"
    "  -maxmessage BYTES          close with 1009 over this message size (0: no limit)\n"
    "  -user NAME -password TEXT  credentials, sent as -auth says (default basic)\n"
    "  -auth url|session|basic    how the credentials are sent\n"
    "  -token TEXT                Authorization: Bearer TEXT\n"
    "  -reconnect SECONDS         reconnect that long after the connection is lost\n"
    "  -ping SECONDS              ping that often; drop the connection after twice as long\n"
    "  -n N                       exit 0 once N messages arrived and standard input ended\n"
    "  -timeout SECONDS           the whole connect (default 10)\n"
    "  -log FILE                  append the traffic to FILE (credentials left out)\n"
    "  -throttle BITS             at most BITS bits a second each way\n";

[[noreturn]] void Fail(const std::string& aReason) {
  std::fprintf(stderr, "kezWSClient: %s\n", aReason.c_str());
  std::fflush(stderr);
  _exit(1);
}

int PositiveNumber(const std::string& aName, const std::string& aValue) {
  int64_t value = 0;
  if (!TryStrToInt64(aValue, value) || value < 0 || value > 1000000) {
    Fail("-" + aName + " needs a whole number, not '" + aValue + "'");
  }
  return static_cast<int>(value);
}

int64_t ByteCount(const std::string& aName, const std::string& aValue) {
  int64_t value = 0;
  if (!TryStrToInt64(aValue, value) || value < 0) {
    Fail("-" + aName + " needs a number of bytes, not '" + aValue + "'");
  }
  return value;
}

// The versions from aMinimum up to TLS 1.3.
TIdSSLVersions VersionsFrom(const std::string& aMinimum) {
  TIdSSLVersions versions;
  bool from = false;
  for (const auto& [name, version] :
       {std::pair{"1.0", sslvTLSv1}, std::pair{"1.1", sslvTLSv1_1}, std::pair{"1.2", sslvTLSv1_2},
        std::pair{"1.3", sslvTLSv1_3}}) {
    from = from || aMinimum == name;
    if (from) versions.Include(version);
  }
  return versions;
}

TSettings ParseArguments(int argc, char** argv) {
  TSettings settings;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') {
      if (!settings.URL.empty()) Fail("more than one URL: " + arg);
      settings.URL = arg;
      continue;
    }
    const std::string name = LowerCase(arg.substr(1));
    if (name == "help" || name == "-help") {
      std::fputs(Usage, stdout);
      std::exit(0);
    }
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Fail(arg + " needs a value");
      return argv[++i];
    };
    if (name == "protocol") {
      settings.Protocol = value();
    } else if (name == "h") {
      settings.Headers.push_back(value());
    } else if (name == "origin") {
      settings.Origin = value();
    } else if (name == "binary") {
      settings.Binary = LowerCase(value());
      if (settings.Binary != "hex" && settings.Binary != "base64") {
        Fail("-binary takes hex or base64");
      }
    } else if (name == "deflate") {
      settings.Deflate = true;
    } else if (name == "proxy") {
      settings.Proxy = value();
    } else if (name == "cafile") {
      settings.CAFile = value();
    } else if (name == "cert") {
      settings.CertFile = value();
    } else if (name == "key") {
      settings.KeyFile = value();
    } else if (name == "insecure") {
      settings.Insecure = true;
    } else if (name == "tlsmin") {
      settings.TLSMin = value();
      if (VersionsFrom(settings.TLSMin).Empty()) Fail("-tlsmin takes 1.0, 1.1, 1.2 or 1.3");
    } else if (name == "alpn") {
      TStringList names;
      names.SetCommaText(value());
      for (const std::string& protocol : names) {
        if (!Trim(protocol).empty()) settings.ALPN.push_back(Trim(protocol));
      }
    } else if (name == "maxmessage") {
      settings.MaxMessage = ByteCount(name, value());
    } else if (name == "user") {
      settings.User = value();
    } else if (name == "password") {
      settings.Password = value();
    } else if (name == "auth") {
      settings.Auth = LowerCase(value());
      if (settings.Auth != "url" && settings.Auth != "session" && settings.Auth != "basic") {
        Fail("-auth takes url, session or basic");
      }
    } else if (name == "token") {
      settings.Token = value();
    } else if (name == "reconnect") {
      settings.Reconnect = PositiveNumber(name, value());
    } else if (name == "ping") {
      settings.Ping = PositiveNumber(name, value());
    } else if (name == "n") {
      settings.Count = PositiveNumber(name, value());
    } else if (name == "timeout") {
      settings.Timeout = PositiveNumber(name, value());
    } else if (name == "log") {
      settings.LogFile = value();
    } else if (name == "throttle") {
      const std::string text = value();
      if (!TryStrToInt64(text, settings.Throttle) || settings.Throttle < 1 ||
          settings.Throttle > INT32_MAX) {
        Fail("-throttle needs bits a second, 1 to " + std::to_string(INT32_MAX) + ", not '" + text +
             "'");
      }
    } else {
      Fail("unknown switch " + arg);
    }
  }
  if (settings.URL.empty()) Fail("no URL given (kezWSClient ws://host:port/path)");
  if (!settings.User.empty() && settings.Auth.empty()) settings.Auth = "basic";
  return settings;
}

// Input lines of binary mode; false when the line is not of that form.
bool DecodeHex(const std::string& aLine, std::string& aBytes) {
  std::string digits;
  for (char c : aLine) {
    if (c == ' ' || c == '\t') continue;
    if (HexDigitValue(c) < 0) return false;
    digits += c;
  }
  if (digits.size() % 2 != 0) return false;
  aBytes.clear();
  for (size_t i = 0; i < digits.size(); i += 2) {
    aBytes += static_cast<char>(HexDigitValue(digits[i]) * 16 + HexDigitValue(digits[i + 1]));
  }
  return true;
}

bool DecodeBase64(const std::string& aLine, std::string& aBytes) {
  const std::string text = Trim(aLine);
  if (text.size() % 4 != 0) return false;
  const size_t padding = text.find('=');
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool alphabet = std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/';
    if (i < padding ? !alphabet : c != '=') return false;
  }
  if (padding != std::string::npos && text.size() - padding > 2) return false;
  aBytes = Base64DecodeLenient(text);
  return true;
}

void ConfigureProxy(TkezWSClient& aClient, const std::string& aProxy) {
  TIdURI uri(aProxy);
  const std::string scheme = LowerCase(uri.Protocol);
  TkezWSProxy_Options& proxy = aClient.Proxy();
  if (scheme == "http") {
    proxy.ProxyType = pxyHTTP;
  } else if (scheme == "socks4") {
    proxy.ProxyType = pxySocks4;
  } else if (scheme == "socks4a") {
    proxy.ProxyType = pxySocks4A;
  } else if (scheme == "socks5") {
    proxy.ProxyType = pxySocks5;
  } else {
    Fail("-proxy takes http://, socks4://, socks4a:// or socks5://, not '" + aProxy + "'");
  }
  if (uri.Host.empty()) Fail("-proxy has no host: '" + aProxy + "'");
  proxy.Enabled = true;
  proxy.Host = uri.Host;
  proxy.Port = uri.Port.empty() ? (scheme == "http" ? 8080 : 1080) : StrToInt(uri.Port);
  proxy.Username = TIdURI::URLDecode(uri.Username);
  proxy.Password = TIdURI::URLDecode(uri.Password);
}

// What the connection's events tell the main thread.
class TSession {
 public:
  void Received() {
    std::lock_guard<std::mutex> hold(FLock);
    ++FReceived;
    FChanged.notify_all();
  }
  void Closed(uint32_t aCode, const std::string& aReason) {
    std::lock_guard<std::mutex> hold(FLock);
    FClosed = true;
    FCloseCode = aCode;
    if (FReason.empty()) FReason = aReason;
    FChanged.notify_all();
  }
  // The handshake completed at least once (the server may have closed already).
  bool EverOpened() {
    std::lock_guard<std::mutex> hold(FLock);
    return FOpened;
  }
  void Opened() {
    std::lock_guard<std::mutex> hold(FLock);
    FOpened = true;
    FClosed = false;
    FChanged.notify_all();
  }
  void Error(const std::string& aText) {
    std::lock_guard<std::mutex> hold(FLock);
    FReason = aText;
  }
  // Waits until aCount messages have arrived or, without reconnects, the connection closed.
  bool WaitForMessages(int aCount, bool aReconnect) {
    std::unique_lock<std::mutex> hold(FLock);
    FChanged.wait(hold, [&] { return FReceived >= aCount || (FClosed && !aReconnect); });
    return FReceived >= aCount;
  }
  bool Closed() {
    std::lock_guard<std::mutex> hold(FLock);
    return FClosed;
  }
  // 1006 when the connection ended without a close frame.
  uint32_t CloseCode() {
    std::lock_guard<std::mutex> hold(FLock);
    return FCloseCode == 0 ? 1006 : FCloseCode;
  }
  std::string Reason() {
    std::lock_guard<std::mutex> hold(FLock);
    return FReason;
  }

 private:
  std::mutex FLock;
  std::condition_variable FChanged;
  int FReceived = 0;
  bool FClosed = false;
  bool FOpened = false;
  uint32_t FCloseCode = 0;
  std::string FReason;
};

std::mutex GOutputLock;

void PrintLine(const std::string& aText) {
  std::lock_guard<std::mutex> hold(GOutputLock);
  std::fwrite(aText.data(), 1, aText.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

bool NormalClose(uint32_t aCode) {
  return aCode == 1000 || aCode == 1001;
}

}  // namespace

int main(int argc, char** argv) {
  SetCommandLine(argc, argv);
  const TSettings settings = ParseArguments(argc, argv);
  TSession session;
  TkezWSClient client;
  try {
    client.SetURL(settings.URL);
  } catch (const std::exception& e) {
    Fail("bad URL '" + settings.URL + "': " + e.what());
  }
  TkezWSOptionsClient& options = client.Options();
  options.Origin = settings.Origin;
  options.CleanDisconnect = true;
  options.RaiseDisconnectExceptions = false;
  client.SetProtocol(settings.Protocol);
  client.Extensions().PerMessage_Deflate().SetEnabled(settings.Deflate);
  if (!settings.Proxy.empty()) ConfigureProxy(client, settings.Proxy);
  TkezWSTLS_Options& tls = client.TLSOptions();
  tls.RootCertFile = settings.CAFile;
  tls.CertFile = settings.CertFile;
  tls.KeyFile = settings.KeyFile;
  tls.VerifyCertificate = !settings.Insecure;
  for (const std::string& protocol : settings.ALPN) tls.ALPNProtocols.Add(protocol);
  if (!settings.TLSMin.empty()) {
    const TIdSSLVersions versions = VersionsFrom(settings.TLSMin);
    client.OnSSLAfterCreateHandler = [versions](TObject*, TwsSSLHandler,
                                                TIdSSLIOHandlerSocketOpenSSL& handler) {
      handler.SSLOptions.SetSSLVersions(versions);
    };
  }
  if (settings.MaxMessage >= 0) options.MaxMessageSize = settings.MaxMessage;
  if (!settings.LogFile.empty()) {
    TkezWSLogFile log;
    log.Enabled = true;
    log.FileName = settings.LogFile;
    client.SetLogFile(log);
  }
  if (settings.Throttle > 0) {
    TkezWSThrottle throttle;
    throttle.Enabled = true;
    throttle.BitsPerSec = static_cast<int32_t>(settings.Throttle);
    client.SetThrottle(throttle);
  }
  TkezWSAuthenticationClient_Options& auth = client.Authentication();
  if (!settings.Auth.empty() || !settings.Token.empty()) {
    auth.Enabled = true;
    auth.User = settings.User;
    auth.Password = settings.Password;
    auth.URL.Enabled = settings.Auth == "url";
    auth.Session.Enabled = settings.Auth == "session";
    auth.Basic.Enabled = settings.Auth == "basic";
    auth.Token.Enabled = !settings.Token.empty();
    auth.Token.AuthName = "Bearer";
    auth.Token.AuthToken = settings.Token;
  }
  if (settings.Reconnect > 0) {
    TkezWSWatchDogClient_Options watchDog;
    watchDog.Enabled = true;
    watchDog.Interval = settings.Reconnect;
    client.SetWatchDog(watchDog);
  }
  if (settings.Ping > 0) {
    TkezWSHeartBeat_Options heartBeat;
    heartBeat.Enabled = true;
    heartBeat.Interval = settings.Ping;
    heartBeat.Timeout = settings.Ping * 2;
    client.SetHeartBeat(heartBeat);
  }

  const std::vector<std::string> headers = settings.Headers;
  client.OnHandshake = [headers](TkezWSConnection*, TStringList& lines) {
    for (const std::string& header : headers) lines.Add(header);
  };
  const std::string binary = settings.Binary;
  client.OnConnect = [&session](TkezWSConnection*) { session.Opened(); };
  client.OnMessage = [&session](TkezWSConnection*, const std::string& text) {
    PrintLine(text);
    session.Received();
  };
  client.OnBinary = [&session, binary](TkezWSConnection*, TMemoryStream& data) {
    const std::span<const uint8_t> bytes(data.Memory(), static_cast<size_t>(data.Size()));
    if (binary == "base64") {
      PrintLine(Base64Encode(bytes));
    } else if (binary == "hex") {
      PrintLine(HexEncode(bytes));
    } else {
      PrintLine(std::string(bytes.begin(), bytes.end()));
    }
    session.Received();
  };
  static std::atomic<bool> inputEnded{false};
  // With -n the main thread decides, once standard input has ended.
  const bool leaveToMain = settings.Reconnect > 0 || settings.Count >= 0;
  client.OnDisconnect = [&session, leaveToMain](TkezWSConnection* connection, uint32_t code) {
    std::string reason = connection != nullptr ? connection->CloseReason() : std::string();
    session.Closed(code, reason);
    // While standard input is still read, the server's close ends the program at once.
    if (leaveToMain || inputEnded.load() || !session.EverOpened()) return;
    std::lock_guard<std::mutex> hold(GOutputLock);
    std::fflush(stdout);
    if (NormalClose(session.CloseCode())) _exit(0);
    Fail("connection closed by the server (code " + std::to_string(session.CloseCode()) + ")" +
         (session.Reason().empty() ? "" : ": " + session.Reason()));
  };
  client.OnError = [&session](TkezWSConnection*, const std::string& error) {
    session.Error(error);
  };
  client.OnException = [&session](TkezWSConnection*, const std::exception& e) {
    session.Error(e.what());
  };

  const auto connectFrom = std::chrono::steady_clock::now();
  if (!client.Connect(settings.Timeout * 1000) && !session.EverOpened()) {
    std::string reason = session.Reason();
    if (reason.empty()) {
      // Nothing failed on this side: the server hung up on the upgrade (a refusal, such as
      // wrong credentials, is answered that way) or never answered it.
      reason =
          std::chrono::steady_clock::now() - connectFrom < std::chrono::seconds(settings.Timeout)
              ? "the server closed the connection without answering the upgrade request"
              : "no answer within " + std::to_string(settings.Timeout) + " s";
    }
    if (settings.Reconnect <= 0) Fail("cannot connect to " + settings.URL + ": " + reason);
    std::fprintf(stderr, "kezWSClient: cannot connect to %s yet: %s\n", settings.URL.c_str(),
                 reason.c_str());
  }

  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (session.Closed() && settings.Reconnect <= 0) break;
    if (binary.empty()) {
      client.WriteData(line);
      continue;
    }
    std::string bytes;
    const bool decoded = binary == "hex" ? DecodeHex(line, bytes) : DecodeBase64(line, bytes);
    if (!decoded) {
      std::fprintf(stderr, "kezWSClient: not %s, not sent: %s\n", binary.c_str(), line.c_str());
      continue;
    }
    TMemoryStream stream;
    stream.Write(bytes.data(), static_cast<int64_t>(bytes.size()));
    stream.SetPosition(0);
    client.WriteData(stream);
  }

  inputEnded = true;
  if (settings.Count >= 0 && !session.WaitForMessages(settings.Count, settings.Reconnect > 0)) {
    Fail("connection closed after fewer than " + std::to_string(settings.Count) +
         " messages (code " + std::to_string(session.CloseCode()) + ")" +
         (session.Reason().empty() ? "" : ": " + session.Reason()));
  }
  if (session.Closed() && !NormalClose(session.CloseCode())) {
    Fail("connection closed abnormally (code " + std::to_string(session.CloseCode()) + ")" +
         (session.Reason().empty() ? "" : ": " + session.Reason()));
  }
  client.Disconnect(2000);
  return 0;
}
