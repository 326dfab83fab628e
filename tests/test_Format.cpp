#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "Exceptions.h"
#include "Format.h"

TEST(Format, IntegerAndTextDirectives) {
  const std::string name = "guid";
  EXPECT_EQ(Format("%.10d", {2}), "0000000002");
  EXPECT_EQ(Format("%.3d", {int64_t{1234}}), "1234");
  EXPECT_EQ(Format("%.4d|%5d|%-5d|", {-7, 42, 42}), "-0007|   42|42   |");
  EXPECT_EQ(Format("%d %u %x", {std::numeric_limits<int64_t>::min(), -1, -1}),
            "-9223372036854775808 4294967295 FFFFFFFF");
  EXPECT_EQ(Format("%u %x", {int64_t{-1}, uint64_t{255}}), "18446744073709551615 FF");
  EXPECT_EQ(Format("$0%.8x", {0xABCu}), "$000000ABC");
  EXPECT_EQ(Format("Client %s connected from %s", {name, "127.0.0.1"}),
            "Client guid connected from 127.0.0.1");
  EXPECT_EQ(Format("[%5s][%-5s][%.2s][%3s]", {"ab", "ab", "abc", "caf\xC3\xA9"}),
            "[   ab][ab   ][ab][caf\xC3\xA9]");
  EXPECT_EQ(Format("%s %s %s", {true, 'c', std::string_view("sv")}), "True c sv");
  EXPECT_EQ(Format("%1:s-%0:s-%s", {"a", "b"}), "b-a-b");
  EXPECT_EQ(Format("%*d|%-*.*d", {4, 7, 4, 2, 3}), "   7|03  ");
  EXPECT_EQ(Format("100%% %D %S", {5, "x"}), "100% 5 x");
  EXPECT_EQ(Format("no directives"), "no directives");
  EXPECT_EQ(Format("%p", {reinterpret_cast<const void*>(uintptr_t{0x1F})}), "000000000000001F");
  EXPECT_EQ(Format("%s|%d", {Variant("v"), Variant(int64_t{9})}), "v|9");
}

TEST(Format, FloatDirectivesRoundHalfAwayFromZero) {
  struct Case {
    const char* format;
    double value;
    const char* expected;
  } cases[] = {
      {"%f", 1.5, "1.50"},
      {"%.2f", 0.125, "0.13"},  // an exact tie rounds up
      {"%.2f", 2.675, "2.67"},  // 2.67499999... in binary
      {"%.0f", 0.5, "1"},
      {"%.1f", -0.04, "0.0"},  // no sign on a value rounded to zero
      {"%.3f", 1234.5, "1234.500"},
      {"%n", 1234567.891, "1,234,567.89"},
      {"%.0n", 999.5, "1,000"},
      {"%m", 12.5, "12.50"},
      {"%e", 1.5, "1.50000000000000E+000"},
      {"%.3e", -12345.0, "-1.23E+004"},
      {"%.2e", 0.0, "0.0E+000"},
      {"%g", 1.5, "1.5"},
      {"%g", 1e20, "1E020"},
      {"%g", 0.0001, "0.0001"},
      {"%g", 0.00001, "1E-005"},
      {"%g", 0.1 + 0.2, "0.3"},
      {"%8.2f", 3.14159, "    3.14"},
  };
  for (const auto& c : cases) EXPECT_EQ(Format(c.format, {c.value}), c.expected) << c.format;
  EXPECT_EQ(FloatToStrF(std::numeric_limits<double>::infinity(), TFloatFormat::ffFixed, 18, 2),
            "INF");
}

TEST(Format, MismatchAndMissingArgumentsRaise) {
  struct Case {
    const char* format;
    std::initializer_list<TVarRec> args;
    const char* message;
  } cases[] = {
      {"%d", {"text"}, "Format '%d' invalid or incompatible with argument"},
      {"%s", {5}, "Format '%s' invalid or incompatible with argument"},
      {"%f", {5}, "Format '%f' invalid or incompatible with argument"},
      {"%d", {true}, "Format '%d' invalid or incompatible with argument"},
      {"%k", {5}, "Format '%k' invalid or incompatible with argument"},
      {"50%", {}, "Format '50%' invalid or incompatible with argument"},
      {"%s and %s", {"one"}, "No argument for format '%s and %s'"},
      {"%5:s", {"one"}, "No argument for format '%5:s'"},
  };
  for (const auto& c : cases) {
    try {
      Format(c.format, c.args);
      ADD_FAILURE() << "accepted " << c.format;
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message(), c.message);
    }
  }
}
