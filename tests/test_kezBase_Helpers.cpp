#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <set>
#include <stdexcept>

#include "Exceptions.h"
#include "kezBase_Helpers.h"

namespace {

std::string Text(const TBytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

TEST(kezBase_Helpers, NewGuidTextIsRandomVersion4Hex) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string guid = kezNewGuidText();
    ASSERT_EQ(guid.size(), 32u);
    EXPECT_EQ(guid.find_first_not_of("0123456789ABCDEF"), std::string::npos) << guid;
    EXPECT_EQ(guid[12], '4') << guid;
    EXPECT_NE(std::string("89AB").find(guid[16]), std::string::npos) << guid;
    seen.insert(guid);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(kezBase_Helpers, TickCountAndSignedDifference) {
  const uint64_t before = kezTickCount();
  EXPECT_GE(kezTickCount(), before);
  EXPECT_EQ(kezTickDiff(100, 250), 150);
  EXPECT_EQ(kezTickDiff(250, 100), -150);
  EXPECT_EQ(kezTickDiff(0xFFFFFFF0u, 0x10u), -4294967264LL);  // no wrap-around
}

TEST(kezBase_Helpers, TextTests) {
  EXPECT_EQ(kezReplaceAll("a-b-c", "-", ""), "abc");
  EXPECT_EQ(kezReplaceAll("aaa", "a", "aa"), "aaaaaa");
  EXPECT_EQ(kezReplaceAll("Aa", "a", "x"), "Ax");
  EXPECT_EQ(kezReplaceAll("abc", "", "x"), "abc");

  EXPECT_TRUE(kezContainsText("Connection: Upgrade", "upgrade"));
  EXPECT_FALSE(kezContainsText("Upgr", "upgrade"));
  EXPECT_FALSE(kezContainsText("text", ""));
  EXPECT_TRUE(kezStartsText("WSS://x", "wss"));
  EXPECT_TRUE(kezStartsText("x", ""));
  EXPECT_FALSE(kezStartsText("ws", "wss"));

  EXPECT_EQ(kezTextToInt64Def(""), -1);
  EXPECT_EQ(kezTextToInt64Def(" 42"), 42);
  EXPECT_THROW(kezTextToInt64Def("x"), EConvertError);
}

TEST(kezBase_Helpers, SplitEndpointNeedsExactlyThreeParts) {
  std::string host = "unchanged";
  int port = -1;
  bool secure = true;
  EXPECT_FALSE(kezSplitEndpoint("example:80", host, port, secure));
  EXPECT_FALSE(kezSplitEndpoint("ws://a:80:1", host, port, secure));
  EXPECT_EQ(host, "unchanged");
  EXPECT_EQ(port, -1);

  EXPECT_TRUE(kezSplitEndpoint("ws://example:80", host, port, secure));
  EXPECT_EQ(host, "example");
  EXPECT_EQ(port, 80);
  EXPECT_FALSE(secure);
  EXPECT_TRUE(kezSplitEndpoint("WsS://example/:443", host, port, secure));
  EXPECT_EQ(host, "example");
  EXPECT_EQ(port, 443);
  EXPECT_TRUE(secure);

  host = "kept";
  EXPECT_THROW(kezSplitEndpoint("wss://example:https", host, port, secure), EConvertError);
  EXPECT_EQ(host, "kept");  // nothing is assigned when the port fails
}

TEST(kezBase_Helpers, Base64AndHex) {
  struct Case {
    const char* hex;
    const char* base64;
  } cases[] = {{"", ""},
               {"FF", "/w=="},
               {"FFFF", "//8="},
               {"FFFFFF", "////"},
               {"666f6f626172", "Zm9vYmFy"},
               {"666F6F6261", "Zm9vYmE="}};
  for (const auto& c : cases) {
    EXPECT_EQ(kezHexToBase64(c.hex), c.base64) << c.hex;
    EXPECT_EQ(kezBase64DecodeText(c.base64), kezHexToText(c.hex)) << c.base64;
  }
  EXPECT_EQ(kezHexToBytes("ABC"), (TBytes{0xAB}));
  EXPECT_EQ(kezHexToText("41e9"), "A\xE9");
  try {
    kezHexToBytes("12G4");
    ADD_FAILURE() << "accepted";
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), "'$G4' is not a valid integer value");
  }
  // RFC 6455 1.3: SHA-1 of key + GUID, as hexadecimal, to base64.
  EXPECT_EQ(
      kezHexToBase64(kezSHA1Hex("dGhlIHNhbXBsZSBub25jZQ==258EAFA5-E914-47DA-95CA-C5AB0DC85B11")),
      "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(kezMD5HexOfHex(""), "D41D8CD98F00B204E9800998ECF8427E");
  EXPECT_EQ(kezMD5HexOfHex("616263"), "900150983CD24FB0D6963F7D28E17F72");  // "abc"
}

TEST(kezBase_Helpers, LenientBase64Decoding) {
  EXPECT_EQ(kezBase64DecodeText("dXNl\r\ncjpw YXNz"), "user:pass");
  EXPECT_EQ(kezBase64DecodeText("YWJj=ZGVm"), "abc");  // stops at padding
  EXPECT_EQ(kezBase64DecodeText("Y*W!J-j"), "abc");    // foreign characters skipped
  EXPECT_EQ(kezBase64DecodeText("YQ"), "a");           // missing padding
  EXPECT_EQ(kezBase64DecodeText("YWJjZ"), "abc");      // a lone final character is dropped
  EXPECT_EQ(kezBase64DecodeText("w6k="), "\xC3\xA9");  // bytes as they are
}

TEST(kezBase_Helpers, UTF8BytesAndText) {
  EXPECT_EQ(kezTextToUTF8Bytes("h\xC3\xA9"), (TBytes{'h', 0xC3, 0xA9}));
  EXPECT_EQ(kezTextToRawBytes("<p/>"), (TBytes{'<', 'p', '/', '>'}));
  struct Case {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"plain \xC3\xA9 \xF0\x9F\x98\x80", "plain \xC3\xA9 \xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xC3", "\xEF\xBF\xBD"},  // truncated at the end
      {"\xE2\x82"
       "A",
       "\xEF\xBF\xBD"
       "A"},                                                     // one U+FFFD for the maximal part
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: byte by byte
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
  };
  for (const auto& c : cases) {
    TBytes bytes(c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(kezUTF8BytesToText(bytes), c.text);
  }
  TBytes dest{1};
  kezAppendBytes(TBytes{}, dest);
  kezAppendBytes(TBytes{2, 3}, dest);
  EXPECT_EQ(dest, (TBytes{1, 2, 3}));
}

TEST(kezBase_Helpers, PackAndUnpackTextAndStream) {
  TMemoryStream stream;
  stream.WriteBuffer("\x01\x02", 2);
  kezPackTextAndStream("ab", stream);
  EXPECT_EQ(Text(stream.Bytes()), std::string("0000000002ab\x01\x02"));
  EXPECT_EQ(stream.Position(), 0);

  std::string text = "stale";
  kezUnpackTextAndStream(stream, text);
  EXPECT_EQ(text, "ab");
  EXPECT_EQ(Text(stream.Bytes()), "\x01\x02");
  EXPECT_EQ(stream.Position(), 0);

  // A prefix that is no number above 0 leaves the contents alone, positioned after it.
  for (const char* data : {"0000000000rest", "garbage!!!rest", "-000000002ab"}) {
    TStringStream plain(data);
    kezUnpackTextAndStream(plain, text);
    EXPECT_EQ(text, "");
    EXPECT_EQ(plain.DataString(), data);
    EXPECT_EQ(plain.Position(), 10);
  }
  // A length beyond the data is refused without touching the stream.
  TStringStream shortData("0000000009abc");
  EXPECT_THROW(kezUnpackTextAndStream(shortData, text), EReadError);
  EXPECT_EQ(shortData.DataString(), "0000000009abc");
}

TEST(kezBase_Helpers, PackWorksOnFileStreams) {
  const std::string path =
      (std::filesystem::temp_directory_path() / ("kezPack." + std::to_string(::getpid()))).string();
  {
    TFileStream file(path, fmCreate);
    file.WriteBuffer("payload");
    kezPackTextAndStream("id", file);
    std::string text;
    kezUnpackTextAndStream(file, text);
    EXPECT_EQ(text, "id");
    EXPECT_EQ(file.Size(), 7);
  }
  TStringStream back;
  back.LoadFromFile(path);
  EXPECT_EQ(back.DataString(), "payload");
  std::filesystem::remove(path);
}

namespace {

struct TThrowsOnDestroy {
  explicit TThrowsOnDestroy(int& destroyed) : Destroyed(destroyed) {}
  ~TThrowsOnDestroy() noexcept(false) {
    ++Destroyed;
    throw std::runtime_error("destructor failed");
  }
  int& Destroyed;
};

}  // namespace

TEST(kezBase_Helpers, FreeAndNilQuietSwallowsDestructorErrors) {
  int destroyed = 0;
  auto* raw = new TThrowsOnDestroy(destroyed);
  kezFreeAndNilQuiet(raw);
  EXPECT_EQ(raw, nullptr);
  auto owned = std::make_unique<TThrowsOnDestroy>(destroyed);
  kezFreeAndNilQuiet(owned);
  EXPECT_EQ(owned, nullptr);
  EXPECT_EQ(destroyed, 2);
  kezFreeAndNilQuiet(raw);  // nothing to free
}

TEST(kezBase_Helpers, DelimitedListSplitsAtCommasOnly) {
  TkezDelimitedStringList list;
  list.SetDelimitedText("chat, news,\"a,b\"");
  ASSERT_EQ(list.Count(), 3);
  EXPECT_EQ(list[1], " news");
  EXPECT_EQ(list[2], "a,b");
  EXPECT_EQ(kezApplicationPath().back(), '/');
}
