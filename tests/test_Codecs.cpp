#include "Codecs.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>

TEST(Codecs, HexDigitsOfEitherCase) {
  for (int c = 0; c < 256; ++c) {
    const char text[] = {static_cast<char>(c), '\0'};
    const int expected = std::isxdigit(c) ? static_cast<int>(std::strtol(text, nullptr, 16)) : -1;
    EXPECT_EQ(HexDigitValue(static_cast<char>(c)), expected) << c;
  }
  const uint8_t bytes[] = {0x00, 0x0F, 0xA5, 0xFF};
  EXPECT_EQ(HexEncode(bytes), "000FA5FF");
}

// The URI form also decodes "%uXXXX"; document paths take "%u" as it is, so that no file name
// reaches the file system through an escape the document-root check does not know.
TEST(Codecs, PercentDecodeForms) {
  struct Case {
    const char* text;
    std::string bytes;
    std::string bytesAndUnicode;
  } cases[] = {
      {"a%20b%2f", "a b/", "a b/"},
      {"%u002e%u002E", "%u002e%u002E", ".."},
      {"%U00e9", "%U00e9", "\xC3\xA9"},
      {"%uD83D%uDE00", "%uD83D%uDE00", "\xF0\x9F\x98\x80"},
      {"%u0041%41", "%u0041A", "AA"},
      {"%u12%", "%u12%", "%u12%"},
      {"%4", "%4", "%4"},
      {"%%41", "%A", "%A"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PercentDecode(c.text), c.bytes) << c.text;
    EXPECT_EQ(PercentDecode(c.text, pfBytesAndUnicode), c.bytesAndUnicode) << c.text;
  }
}

TEST(Codecs, Base64) {
  const std::pair<const char*, const char*> rfc4648[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : rfc4648) {
    EXPECT_EQ(Base64Encode(std::string_view(plain)), encoded);
    EXPECT_EQ(Base64DecodeLenient(encoded), plain);
  }
  // Every byte value at every position of a final group.
  std::string bytes;
  for (int i = 0; i < 256 + 2; ++i) {
    bytes += static_cast<char>(255 - i % 256);
    ASSERT_EQ(Base64DecodeLenient(Base64Encode(bytes)), bytes) << bytes.size();
  }
}

TEST(Codecs, Base64URLStrict) {
  struct Case {
    const char* Text;
    bool Valid;
    const char* Bytes;
  };
  const Case cases[] = {
      {"", true, ""},        {"Zg", true, "f"},         {"Zm8", true, "fo"},
      {"Zm9v", true, "foo"}, {"-_8", true, "\xfb\xff"}, {"Zg==", false, ""},  // padding
      {"Z", false, ""},                                                       // no whole byte
      {"Zh", false, ""},   // trailing bits not zero: a second text for "f"
      {"+/8", false, ""},  // the standard alphabet
      {"Zm 9v", false, ""},  {"Zm9v\n", false, ""},
  };
  for (const Case& c : cases) {
    std::string bytes;
    EXPECT_EQ(Base64URLDecodeStrict(c.Text, bytes), c.Valid) << c.Text;
    if (c.Valid) {
      EXPECT_EQ(bytes, c.Bytes) << c.Text;
      EXPECT_EQ(Base64URLEncode(bytes), c.Text);
    }
  }
}
