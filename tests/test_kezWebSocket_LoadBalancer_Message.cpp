// The balancer's messages: exact wire texts, what survives a round trip, and what the readers
// refuse.
#include <gtest/gtest.h>

#include <string>

#include "kezWebSocket_LoadBalancer_Message.h"

namespace {

std::string Bytes(TMemoryStream& aStream) {
  return std::string(aStream.Bytes().begin(), aStream.Bytes().end());
}

TEST(LoadBalancerMessage, WritesTheWireTexts) {
  TkezWSLoadBalancerMessage broadcast;
  broadcast.Text = "hi";
  EXPECT_EQ(
      broadcast.Write(),
      "064{\"guid\":\"\",\"channel\":\"\",\"protocol\":\"\",\"include\":\"\",\"exclude\":\"\"}hi");

  TkezWSLoadBalancerClientConnection client;
  client.Active = true;
  client.Guid = "AB";
  client.IP = "127.0.0.1";
  client.Channel = "news\r\n";
  client.Protocol = "chat";
  EXPECT_EQ(client.Write(),
            "{\"method\":\"kez@lb@client@connection\",\"active\":true,\"guid\":\"AB\",\"ip\":\"127."
            "0.0.1\","
            "\"channel\":\"news\\r\\n\",\"protocol\":\"chat\"}");

  TkezWSLoadBalancerServerBinding binding;
  binding.Host = "0.0.0.0";
  binding.Port = 80;
  EXPECT_EQ(
      binding.Write(),
      "{\"method\":\"kez@lb@server@binding\",\"host\":\"0.0.0.0\",\"port\":80,\"ssl\":false}");

  TkezWSLoadBalancerServerData data;
  data.Guid = "s1";
  EXPECT_EQ(data.Write(), "{\"method\":\"kez@lb@server@data\",\"guid\":\"s1\"}");
}

// Quotes, backslashes, line ends and characters outside ASCII cannot end a value early or
// shift the length count.
TEST(LoadBalancerMessage, EscapedValuesRoundTrip) {
  TkezWSLoadBalancerMessage written;
  written.Guid = "g\"1";
  written.Channel = "a\\b\r\nc";
  written.Protocol = "caf\xC3\xA9 \xF0\x9F\x98\x80";
  written.Include = "x,\"y z\"";
  written.Exclude = "</script>";
  written.Text = "042{not a header";
  const std::string wire = written.Write();
  for (unsigned char c : wire.substr(0, wire.size() - written.Text.size())) EXPECT_LT(c, 0x80);

  TkezWSLoadBalancerMessage read;
  read.Read(wire);
  EXPECT_EQ(read.Guid, written.Guid);
  EXPECT_EQ(read.Channel, written.Channel);
  EXPECT_EQ(read.Protocol, written.Protocol);
  EXPECT_EQ(read.Include, written.Include);
  EXPECT_EQ(read.Exclude, written.Exclude);
  EXPECT_EQ(read.Text, written.Text);

  TkezWSLoadBalancerClientConnection client;
  client.Read("{\"method\":\"kez@lb@client@connection\",\"active\":false,\"guid\":\"G\\u0041\"}");
  EXPECT_FALSE(client.Active);
  EXPECT_EQ(client.Guid, "GA");
  EXPECT_EQ(client.IP, "");
  TkezWSLoadBalancerServerBinding binding;
  binding.Read(
      " { \"method\" : \"kez@lb@server@binding\", \"host\":\"h\", \"port\":443, \"ssl\":true } ");
  EXPECT_EQ(binding.Host, "h");
  EXPECT_EQ(binding.Port, 443);
  EXPECT_TRUE(binding.SSL);
}

TEST(LoadBalancerMessage, HeaderOverNineHundredNinetyNineIsRefused) {
  TkezWSLoadBalancerMessage message;
  message.Channel = std::string(999, 'c');
  EXPECT_THROW(message.Write(), TkezWSException);
  // Escaping counts: 470 quotes become 940 characters, 470 letters stay 470.
  message.Channel = std::string(470, '"');
  EXPECT_THROW(message.Write(), TkezWSException);
  message.Channel = std::string(470, 'c');
  EXPECT_EQ(message.Write().substr(0, 3), "534");
  message.Channel = std::string(900, 'c');
  EXPECT_EQ(message.Write().substr(0, 3), "964");
}

// A peer that writes its header unescaped counts characters as UTF-16 code units.
TEST(LoadBalancerMessage, ReadsPeerHeadersCountedInCharacters) {
  TkezWSLoadBalancerMessage message;
  // {"guid":"é😀"} is 14 characters: é one, the emoji two.
  message.Read("014{\"guid\":\"\xC3\xA9\xF0\x9F\x98\x80\"}text");
  EXPECT_EQ(message.Guid, "\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(message.Text, "text");
  // A missing member reads as empty.
  message.Read("012{\"guid\":\"G\"}");
  EXPECT_EQ(message.Guid, "G");
  EXPECT_EQ(message.Channel, "");
  EXPECT_EQ(message.Text, "");
}

TEST(LoadBalancerMessage, MalformedTextMessagesAreRefused) {
  const char* framing[] = {
      "",       // no length
      "06",     // short length
      "a64{}",  // length not digits
      "-01{}",  // a sign is not a digit
      "010{}",  // header longer than the message
  };
  for (const char* bad : framing) {
    TkezWSLoadBalancerMessage message;
    EXPECT_THROW(message.Read(bad), TkezWSException) << bad;
  }
  const char* headers[] = {
      "{\"guid\":1}",                     // not a string
      "{\"guid\":\"a\",\"guid\":\"b\"}",  // duplicate member
      "{\"guid\":{}}",                    // nested
      "{\"guid\":\"a\"",                  // unterminated object
      "{\"guid\":\"a}",                   // unterminated string
      "{\"guid\":\"\\x\"}",               // bad escape
      "{\"guid\":\"\\u12\"}",             // short \u escape
      "{\"guid\":\"a\"}}",                // text after the object
      "[\"guid\"]",                       // not an object
      "{\"guid\":01}",                    // not a JSON number
      "{guid:\"a\"}",                     // unquoted name
      "{\"guid\":\"a\nb\"}",              // raw control character
      "{\"guid\":\"\xAF\"}",              // not UTF-8
  };
  for (const char* header : headers) {
    const std::string length = std::to_string(1000 + std::string(header).size()).substr(1);
    TkezWSLoadBalancerMessage message;
    message.Channel = "stale";
    EXPECT_THROW(message.Read(length + header + "text"), TkezWSException) << header;
    EXPECT_EQ(message.Channel, "") << header;
    EXPECT_EQ(message.Text, "") << header;
  }
  TkezWSLoadBalancerMessage message;
  message.Read("002{}x");
  EXPECT_EQ(message.Text, "x");
}

TEST(LoadBalancerMessage, MalformedAnnouncementsAreRefused) {
  TkezWSLoadBalancerServerData data;
  EXPECT_THROW(data.Read("{\"method\":\"kez@lb@server@binding\",\"guid\":\"s\"}"), TkezWSException);
  TkezWSLoadBalancerServerBinding binding;
  for (const char* bad : {"{\"method\":\"kez@lb@server@binding\",\"port\":\"80\"}",
                          "{\"method\":\"kez@lb@server@binding\",\"port\":8.5}",
                          "{\"method\":\"kez@lb@server@binding\",\"port\":99999999999}",
                          "{\"method\":\"kez@lb@server@binding\",\"ssl\":\"true\"}"}) {
    EXPECT_THROW(binding.Read(bad), TkezWSException) << bad;
    EXPECT_EQ(binding.Port, 0) << bad;
  }
}

TEST(LoadBalancerBinary, WritesAndReadsItsPacking) {
  struct Case {
    const char* Name;
    const char* Guid;
    const char* Channel;
    const char* Prefix;  // what goes in front of the payload
  };
  const Case cases[] = {
      {"write", "ABC", "", "0000000003ABC"},
      {"plain broadcast", "", "", "0000000000"},
      {"filtered broadcast", "", "news",
       "0000000068{\"guid\":\"\",\"channel\":\"news\",\"protocol\":\"\",\"include\":\"\","
       "\"exclude\":\"\"}"},
  };
  const std::string payload("\0\x01\xff{", 4);
  for (const Case& c : cases) {
    TkezWSLoadBalancerBinary written;
    written.Guid = c.Guid;
    written.Channel = c.Channel;
    TMemoryStream stream;
    stream.WriteBuffer(payload);
    written.Write(stream);
    EXPECT_EQ(Bytes(stream), c.Prefix + payload) << c.Name;

    TkezWSLoadBalancerBinary read;
    read.Read(stream);
    EXPECT_EQ(read.Guid, c.Guid) << c.Name;
    EXPECT_EQ(read.Channel, c.Channel) << c.Name;
    EXPECT_EQ(Bytes(stream), payload) << c.Name;
    EXPECT_EQ(stream.Position(), 0) << c.Name;
  }
}

TEST(LoadBalancerBinary, MalformedPackingIsRefused) {
  const std::string cases[] = {
      "000000000",      // short prefix
      "00000000x1A",    // prefix not digits
      "0000000005ABC",  // identifier past the end
      "0000000003{}x",  // a header that does not parse
      "0000000010{\"guid\":1}",
      "0000000012{\"guid\":\"G\"}",  // a filtered broadcast that names a client
  };
  for (const std::string& bad : cases) {
    TMemoryStream stream;
    stream.WriteBuffer(bad);
    TkezWSLoadBalancerBinary message;
    EXPECT_THROW(message.Read(stream), TkezWSException) << bad;
  }
}

TEST(LoadBalancerMessage, CharactersToBytes) {
  EXPECT_EQ(kezLBCharactersToBytes("abc", 2), 2u);
  EXPECT_EQ(kezLBCharactersToBytes("\xC3\xA9x", 1), 2u);
  EXPECT_EQ(kezLBCharactersToBytes("\xF0\x9F\x98\x80x", 2), 4u);
  // One unit into a surrogate pair is no boundary.
  EXPECT_EQ(kezLBCharactersToBytes("\xF0\x9F\x98\x80x", 1), std::string_view::npos);
  EXPECT_EQ(kezLBCharactersToBytes("ab", 3), std::string_view::npos);
  // A truncated sequence at the end does not count as whole.
  EXPECT_EQ(kezLBCharactersToBytes("\xE2\x82", 1), std::string_view::npos);
}

}  // namespace
