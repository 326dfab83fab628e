#include <gtest/gtest.h>

#include <limits>

#include "Exceptions.h"
#include "SysUtils.h"
#include "Variant.h"

TEST(SysUtils, IntegerTextAcceptedForms) {
  struct Case {
    const char* text;
    int64_t value;
  } cases[] = {{"0", 0},
               {"42", 42},
               {"-7", -7},
               {"+8", 8},
               {"  12", 12},
               {"$FF", 255},
               {"0x10", 16},
               {"-9223372036854775808", INT64_MIN},
               {"9223372036854775807", INT64_MAX}};
  for (const auto& c : cases) EXPECT_EQ(StrToInt64(c.text), c.value) << c.text;
}

TEST(SysUtils, IntegerTextRefusedWithConversionError) {
  for (const char* text : {"", "abc", "12 ", "1.5", "-", "$", "9223372036854775808", "0x"}) {
    try {
      StrToInt64(text);
      ADD_FAILURE() << "accepted " << text;
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message(), std::string("'") + text + "' is not a valid integer value");
      EXPECT_STREQ(e.ClassName(), "EConvertError");
    }
  }
  EXPECT_THROW(StrToInt("2147483648"), EConvertError);
  EXPECT_EQ(StrToInt("-2147483648"), INT32_MIN);
  EXPECT_EQ(StrToIntDef("x", 7), 7);
}

TEST(SysUtils, ExceptionTextNamesTheClass) {
  EXPECT_EQ(ExceptionText(EConvertError("'abc' is not a valid integer value")),
            "EConvertError: 'abc' is not a valid integer value");
}

TEST(SysUtils, FloatTextInGeneralFormat) {
  EXPECT_EQ(FloatToStr(1.5), "1.5");
  EXPECT_EQ(FloatToStr(1e20), "1E20");
  EXPECT_EQ(FloatToStr(0.00001), "1E-5");
  EXPECT_EQ(FloatToStr(-3.0), "-3");
  EXPECT_EQ(FloatToStr(0.1), "0.1");
}

TEST(SysUtils, TextHelpers) {
  EXPECT_EQ(UpperCase("aBé"), "ABé");
  EXPECT_TRUE(SameText("Exit", "EXIT"));
  EXPECT_FALSE(SameText("exit ", "EXIT"));
  EXPECT_EQ(Trim("\t a b \r\n"), "a b");
}

TEST(Variant, ConversionsBetweenTextAndNumbers) {
  EXPECT_EQ(Variant().AsString(), "");
  EXPECT_EQ(Variant().AsInteger(), 0);
  EXPECT_EQ(Variant(int64_t{1} << 40).AsString(), "1099511627776");
  EXPECT_EQ(Variant(true).AsString(), "True");
  EXPECT_EQ(Variant(2.5).AsString(), "2.5");
  EXPECT_EQ(Variant("8081").AsInteger(), 8081);
  EXPECT_THROW(Variant("80a").AsInteger(), EConvertError);
}
