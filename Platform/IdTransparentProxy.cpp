/*
 * Builds and runs proxy handshakes as small state machines. Each handshake queues the bytes it
 * must send in FOutput and sets FWanted to the number of reply bytes it needs next. Feed checks
 * that exactly that many arrived and hands them to the kind's Step, which validates them, may
 * queue more output, and sets the next count, or 0 once it has finished. HTTP CONNECT reads its
 * reply a byte at a time up to the blank line, SOCKS 4/4A reads one 8-byte reply, and SOCKS 5 goes
 * through method choice, optional login, request and reply. MakeHandshake picks the kind, and
 * RunProxyHandshake alternates sending and reading against a deadline.
 */
#include "IdTransparentProxy.h"

#include <netinet/in.h>

#include <vector>

#include "Codecs.h"

namespace {

// Writes the port in network order, high byte first; 443 gives 0x01 then 0xBB.
void AppendPort(std::string& out, uint16_t port) {
  out += static_cast<char>(port >> 8);
  out += static_cast<char>(port & 0xFF);
}

// Reads the byte as unsigned, so that comparisons with codes such as 90 or 0xFF hold whatever the
// signedness of char.
uint8_t Byte(std::string_view bytes, size_t index) {
  return static_cast<uint8_t>(bytes[index]);
}

// "host:port", with an IPv6 address in brackets.
std::string Authority(const std::string& host, uint16_t port) {
  // An empty host never reaches front(), because find fails first; "::1" with 8080 gives
  // "[::1]:8080", and an already bracketed host is left as it is.
  bool ipv6 = host.find(':') != std::string::npos && host.front() != '[';
  return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace

// The driver calls this when the socket yields 0 bytes before the handshake is done.
void TIdProxyHandshake::RaiseClosed() const {
  Fail(std::string(FKind == TKind::Http ? "HTTP" : "SOCKS") +
       " proxy closed the connection during the handshake.");
}

// Always throws, so a caller's switch case that ends in Fail needs no break.
void TIdProxyHandshake::Fail(const std::string& message) const {
  if (FKind == TKind::Http) throw EIdHttpProxyError(message);
  throw EIdSocksError(message);
}

// The driver reads exactly Wanted() bytes, so a mismatch here means the sequence of calls was
// broken.
void TIdProxyHandshake::Feed(std::string_view bytes) {
  if (bytes.size() != FWanted)
    Fail("Proxy handshake fed " + std::to_string(bytes.size()) + " bytes where " +
         std::to_string(FWanted) + " were wanted.");
  Step(bytes);
}

// HTTP CONNECT

TIdHttpConnectHandshake::TIdHttpConnectHandshake(const std::string& host, uint16_t port,
                                                 const std::string& username,
                                                 const std::string& password)
    : TIdProxyHandshake(TKind::Http) {
  // The same authority goes in the request line and in the Host header.
  const std::string authority = Authority(host, port);
  FOutput = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  // Credentials are sent only when a user name is set; an empty password still yields "user:".
  if (!username.empty())
    FOutput += "Proxy-Authorization: Basic " + Base64Encode(username + ":" + password) + "\r\n";
  FOutput += "\r\n";
  // Reading one byte per round takes no byte past the end of the reply header from the socket.
  FWanted = 1;
}

void TIdHttpConnectHandshake::Step(std::string_view bytes) {
  FResponse.append(bytes);
  const std::string_view response(FResponse);
  // Both CRLF and bare LF line ends finish the header.
  if (response.ends_with("\r\n\r\n") || response.ends_with("\n\n")) {
    CheckStatus();
    FWanted = 0;
    return;
  }
  // Bounds the buffer when the proxy never sends a blank line.
  if (FResponse.size() >= MaxResponseSize) Fail("HTTP proxy response too long.");
}

void TIdHttpConnectHandshake::CheckStatus() const {
  std::string_view line(FResponse);
  // Only the status line is checked, without its CR.
  line = line.substr(0, line.find('\n'));
  if (line.ends_with("\r")) line.remove_suffix(1);
  // "HTTP/1.x NNN reason"
  bool valid = line.size() >= 12 && line.starts_with("HTTP/") && line[8] == ' ';
  // Positions 9 to 11 hold the status code; "HTTP/1.1 200 OK" has a space at 8 and "200" after it.
  for (size_t i = 9; valid && i < 12; ++i) valid = line[i] >= '0' && line[i] <= '9';
  if (!valid) Fail("HTTP proxy sent an invalid response: " + std::string(line.substr(0, 200)));
  // Any 2xx status is accepted as an open tunnel.
  if (line[9] != '2') Fail("Proxy refused the connection: " + std::string(line.substr(9, 200)));
}

// SOCKS 4 and 4A

TIdSocks4Handshake::TIdSocks4Handshake(const uint8_t* address, const std::string& host,
                                       uint16_t port, const std::string& userId)
    : TIdProxyHandshake(TKind::Socks) {
  // Without a resolved address, the 4A placeholder address goes out and the host name follows the
  // user id, for the proxy to resolve.
  static const uint8_t socks4a[4] = {0, 0, 0, 1};
  const uint8_t* ip = address != nullptr ? address : socks4a;
  FOutput += '\x04';
  FOutput += '\x01';  // CONNECT
  AppendPort(FOutput, port);
  FOutput.append(reinterpret_cast<const char*>(ip), 4);
  // The user id is terminated by a NUL byte, and so is the host name that may follow.
  FOutput.append(userId).append(1, '\0');
  if (address == nullptr) FOutput.append(host).append(1, '\0');
  // A SOCKS 4 reply is always 8 bytes.
  FWanted = 8;
}

void TIdSocks4Handshake::Step(std::string_view bytes) {
  // VN (0), CD, DSTPORT, DSTIP
  if (Byte(bytes, 0) != 0 && Byte(bytes, 0) != 4)
    Fail("SOCKS proxy sent an invalid reply (version " + std::to_string(Byte(bytes, 0)) + ").");
  // Code 90 means granted; every other code throws through Fail.
  switch (Byte(bytes, 1)) {
    case 90:
      FWanted = 0;
      return;
    case 91:
      Fail("Proxy refused the connection: request rejected or failed.");
    case 92:
      Fail("Proxy refused the connection: the proxy could not reach the client's identd.");
    case 93:
      Fail("Proxy refused the connection: identd reported a different user id.");
    default:
      Fail("Proxy refused the connection: reply code " + std::to_string(Byte(bytes, 1)) + ".");
  }
}

// SOCKS 5

namespace {

// Returns null for codes outside 1 to 8, and OnReplyHead then reports the number instead.
const char* Socks5ReplyText(uint8_t code) {
  switch (code) {
    case 1:
      return "general SOCKS server failure";
    case 2:
      return "connection not allowed by ruleset";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return nullptr;
  }
}

constexpr uint8_t Socks5NoAuthentication = 0x00;
constexpr uint8_t Socks5UsernamePassword = 0x02;
constexpr uint8_t Socks5NoAcceptableMethod = 0xFF;
constexpr uint8_t AddressIPv4 = 1;
constexpr uint8_t AddressDomain = 3;
constexpr uint8_t AddressIPv6 = 4;

}  // namespace

TIdSocks5Handshake::TIdSocks5Handshake(const std::string& host, uint16_t port,
                                       const std::string& username, const std::string& password,
                                       bool useAuthentication)
    : TIdProxyHandshake(TKind::Socks),
      FHost(host),
      FPort(port),
      FUsername(username),
      FPassword(password),
      FUseAuthentication(useAuthentication) {
  // SendAuthentication writes each length as a single byte, so longer values are refused up front.
  if (FUseAuthentication && (FUsername.size() > 255 || FPassword.size() > 255))
    Fail("SOCKS user name and password are limited to 255 bytes each.");
  // The greeting is VER 5, the method count, then the methods: two with a login, otherwise only
  // "no authentication".
  FOutput += '\x05';
  if (FUseAuthentication) {
    FOutput += '\x02';
    FOutput += static_cast<char>(Socks5NoAuthentication);
    FOutput += static_cast<char>(Socks5UsernamePassword);
  } else {
    FOutput += '\x01';
    FOutput += static_cast<char>(Socks5NoAuthentication);
  }
  // The greeting is VER 5, the method count, then the methods: two with a login, otherwise only
  // "no authentication".
  FWanted = 2;  // VER, METHOD
}

void TIdSocks5Handshake::Step(std::string_view bytes) {
  switch (FState) {
    case TState::MethodReply:
      OnMethodReply(bytes);
      return;
    case TState::AuthReply:
      OnAuthReply(bytes);
      return;
    case TState::ReplyHead:
      OnReplyHead(bytes);
      return;
    case TState::ReplyAddress:
      // The address the proxy bound for us is of no use to a CONNECT.
      FWanted = 0;
      return;
  }
}

void TIdSocks5Handshake::OnMethodReply(std::string_view bytes) {
  if (Byte(bytes, 0) != 5)
    Fail("SOCKS proxy sent an invalid reply (version " + std::to_string(Byte(bytes, 0)) + ").");
  switch (Byte(bytes, 1)) {
    case Socks5NoAuthentication:
      SendConnect();
      return;
    case Socks5UsernamePassword:
      // Username/password is accepted only when it was offered; otherwise control falls through to
      // the final Fail.
      if (!FUseAuthentication) break;
      SendAuthentication();
      return;
    case Socks5NoAcceptableMethod:
      Fail("Proxy refused the connection: no acceptable authentication method.");
    default:
      break;
  }
  Fail("SOCKS proxy chose a method that was not offered (" + std::to_string(Byte(bytes, 1)) + ").");
}

// RFC 1929: VER 1, ULEN, UNAME, PLEN, PASSWD; the answer is VER, STATUS.
void TIdSocks5Handshake::SendAuthentication() {
  FOutput += '\x01';
  // The constructor checked that this length fits in one byte.
  FOutput += static_cast<char>(FUsername.size());
  FOutput += FUsername;
  FOutput += static_cast<char>(FPassword.size());
  FOutput += FPassword;
  // The request is appended to FOutput, which the driver sends before its next read.
  FState = TState::AuthReply;
  FWanted = 2;
}

void TIdSocks5Handshake::OnAuthReply(std::string_view bytes) {
  if (Byte(bytes, 0) != 1)
    Fail("SOCKS proxy sent an invalid authentication reply (version " +
         std::to_string(Byte(bytes, 0)) + ").");
  if (Byte(bytes, 1) != 0) Fail("Proxy refused the connection: user name or password rejected.");
  SendConnect();
}

// VER 5, CMD CONNECT, RSV, ATYP, DST.ADDR, DST.PORT.
void TIdSocks5Handshake::SendConnect() {
  FOutput += '\x05';
  FOutput += '\x01';
  FOutput += '\x00';
  TIdSocketAddress numeric;
  if (TIdSocketAddress::TryParse(FHost, Id_IPv4, 0, numeric)) {
    FOutput += static_cast<char>(AddressIPv4);
    FOutput.append(reinterpret_cast<const char*>(
                       &reinterpret_cast<const sockaddr_in*>(&numeric.Storage)->sin_addr),
                   4);
  } else if (TIdSocketAddress::TryParse(FHost, Id_IPv6, 0, numeric)) {
    FOutput += static_cast<char>(AddressIPv6);
    FOutput.append(reinterpret_cast<const char*>(
                       &reinterpret_cast<const sockaddr_in6*>(&numeric.Storage)->sin6_addr),
                   16);
  } else {
    // The name's length must fit in its single length byte and cannot be zero.
    if (FHost.empty() || FHost.size() > 255) Fail("SOCKS host names are 1 to 255 bytes long.");
    FOutput += static_cast<char>(AddressDomain);
    FOutput += static_cast<char>(FHost.size());
    FOutput += FHost;
  }
  AppendPort(FOutput, FPort);
  FState = TState::ReplyHead;
  FWanted = 5;  // VER, REP, RSV, ATYP and the first byte of BND.ADDR
}

void TIdSocks5Handshake::OnReplyHead(std::string_view bytes) {
  if (Byte(bytes, 0) != 5)
    Fail("SOCKS proxy sent an invalid reply (version " + std::to_string(Byte(bytes, 0)) + ").");
  if (uint8_t code = Byte(bytes, 1); code != 0) {
    const char* text = Socks5ReplyText(code);
    Fail("Proxy refused the connection: " +
         (text ? std::string(text) : "reply code " + std::to_string(code)) + ".");
  }
  // The rest of BND.ADDR, then BND.PORT.
  switch (Byte(bytes, 3)) {
    case AddressIPv4:
      // The head already held the first of the address bytes: an IPv4 address has 3 left plus a
      // 2-byte port, and IPv6 has 15 plus 2.
      FWanted = 3 + 2;
      break;
    case AddressIPv6:
      FWanted = 15 + 2;
      break;
    case AddressDomain:
      // For a domain, byte 4 is the name's length, so the whole name and the port remain; length 9
      // gives 11.
      FWanted = Byte(bytes, 4) + 2;
      break;
    default:
      Fail("SOCKS proxy sent an unknown address type (" + std::to_string(Byte(bytes, 3)) + ").");
  }
  // The next Step reads the rest of the bound address and the port, then ends the handshake.
  FState = TState::ReplyAddress;
}

// Proxies

std::unique_ptr<TIdProxyHandshake> TIdConnectThroughHttpProxy::MakeHandshake(
    const std::string& host, uint16_t port, TIdIPVersion) const {
  // The IP version is not used for HTTP.
  return std::make_unique<TIdHttpConnectHandshake>(host, port, Username, Password);
}

std::unique_ptr<TIdProxyHandshake> TIdSocksInfo::MakeHandshake(const std::string& host,
                                                               uint16_t port,
                                                               TIdIPVersion version) const {
  switch (Version) {
    // SOCKS 4 carries only an IPv4 address, so the host is resolved here and the first result is
    // used; a resolver error is thrown again as a SOCKS error.
    case svSocks4: {
      std::vector<TIdSocketAddress> addresses;
      try {
        addresses = ResolveHost(host, port, Id_IPv4);
      } catch (const EIdSocketError& e) {
        throw EIdSocksError("SOCKS 4 needs an IPv4 address for \"" + host + "\": " + e.Message());
      }
      auto* v4 = reinterpret_cast<const sockaddr_in*>(&addresses.front().Storage);
      return std::make_unique<TIdSocks4Handshake>(reinterpret_cast<const uint8_t*>(&v4->sin_addr),
                                                  host, port, Username);
    }
    case svSocks4A:
      // A null address makes the constructor send a 4A request that carries the host name.
      return std::make_unique<TIdSocks4Handshake>(nullptr, host, port, Username);
    case svSocks5:
      return std::make_unique<TIdSocks5Handshake>(host, port, Username, Password,
                                                  Authentication == saUsernamePassword);
    case svNoSocks:
      break;
  }
  // svNoSocks, and any value not listed, ends here.
  throw EIdSocksError("No SOCKS version is selected.");
}

// Driver

void RunProxyHandshake(TIdSocketTransport& socket, TIdProxyHandshake& handshake,
                       std::chrono::steady_clock::time_point deadline) {
  using Clock = std::chrono::steady_clock;
  // One buffer is reused for every round's read.
  std::string input;
  for (;;) {
    std::string output = handshake.TakeOutput();
    // Output is sent before the Done check, so that the last request still goes out.
    if (!output.empty()) socket.Send(output.data(), output.size());
    if (handshake.Done()) return;
    input.resize(handshake.Wanted());
    size_t have = 0;
    while (have < input.size()) {
      int wait = -1;
      // A deadline of max() means wait without limit (-1); rounding up makes a remaining 0.3 ms a
      // 1 ms wait rather than 0.
      if (deadline != Clock::time_point::max()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) throw EIdConnectTimeout("Proxy handshake timed out.");
        wait = static_cast<int>(left);
      }
      // A false result from WaitReadable is taken to mean the time ran out.
      if (!socket.WaitReadable(wait)) throw EIdConnectTimeout("Proxy handshake timed out.");
      size_t got = socket.Receive(input.data() + have, input.size() - have);
      // RaiseClosed throws, so a zero read never reaches the add.
      if (got == 0) handshake.RaiseClosed();
      have += got;
    }
    // Exactly Wanted() bytes are fed, as Feed requires.
    handshake.Feed(input);
  }
}
