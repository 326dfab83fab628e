#include <gtest/gtest.h>

#include <string>

#include "Masks.h"

TEST(MatchesMask, WildcardsSetsAndCase) {
  struct Case {
    const char* text;
    const char* mask;
    bool expected;
  } cases[] = {
      {"GET /chat HTTP/1.1", "*HTTP/1.*", true},
      {"GET /chat HTTP/2", "*HTTP/1.*", false},
      {"get /x", "GET *", true},
      {"GET", "GET *", false},
      {"GET ", "GET *", true},
      {"", "*", true},
      {"", "", true},
      {"a", "", false},
      {"", "?", false},
      {"abc", "a?c", true},
      {"ac", "a?c", false},
      {"Accept: Text/Event-Stream", "accept: text/event-stream", true},
      {"Accept: text/event-stream;q=1", "Accept: text/event-stream", false},
      {"room1", "room*", true},
      {"lobby", "room*", false},
      {"abcabd", "*ab?", true},
      {"mississippi", "*sip*", true},
      {"mississippi", "m*s*s*i", true},
      {"mississippi", "m*x*i", false},
      {"b", "[a-c]", true},
      {"B", "[a-c]", true},
      {"d", "[a-c]", false},
      {"d", "[!a-c]", true},
      {"x", "[!a-c]", true},
      {"a", "[!a-c]", false},
      {"q", "[xq]", true},
      {"[a", "[a", true},  // no closing "]": the "[" stands for itself
      {"é", "?", true},    // one UTF-8 character
      {"éa", "?a", true},
      {"É", "é", false},  // case folding is ASCII only
      {"ü", "[ä-ö]", false},
      {"ö", "[ä-ü]", true},
      {"\xC3", "?", true},  // a stray byte is one character
      {"\xC3", "\xC3", true},
      {"\xE9", "é", false},  // a stray byte equals no real character
  };
  for (const auto& c : cases)
    EXPECT_EQ(MatchesMask(c.text, c.mask), c.expected) << c.text << " ~ " << c.mask;
}

// A backtracking matcher would take exponential time here; this one is bounded by the product
// of the lengths.
TEST(MatchesMask, ManyStarsOverLongTextStayBounded) {
  const std::string text(20000, 'a');
  EXPECT_FALSE(MatchesMask(text, "*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b"));
  EXPECT_TRUE(MatchesMask(text + "b", "*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b"));
}
