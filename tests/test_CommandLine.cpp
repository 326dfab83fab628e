#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CommandLine.h"

namespace {

class CommandLineTest : public ::testing::Test {
 protected:
  void Use(std::vector<const char*> arguments) {
    arguments.insert(arguments.begin(), "/opt/kez/kezWebRTCServer");
    SetCommandLine(static_cast<int>(arguments.size()), arguments.data());
  }
  void TearDown() override { SetCommandLine(0, nullptr); }
};

}  // namespace

TEST_F(CommandLineTest, PresenceNeedsTheExactNameInAnyCase) {
  Use({"-server.port:4000", "/SERVER"});
  EXPECT_TRUE(FindCmdLineSwitch("server"));
  EXPECT_FALSE(FindCmdLineSwitch("server", false));
  EXPECT_FALSE(FindCmdLineSwitch("server.ip"));
  Use({"-server.port", "4000"});
  EXPECT_FALSE(FindCmdLineSwitch("server"));
  EXPECT_FALSE(FindCmdLineSwitch("4000"));
  EXPECT_EQ(ParamCount(), 2);
  EXPECT_EQ(ParamStr(0), "/opt/kez/kezWebRTCServer");
  EXPECT_EQ(ParamStr(2), "4000");
  EXPECT_EQ(ParamStr(3), "");
}

TEST_F(CommandLineTest, ValuesAfterAColonOrAsTheNextArgument) {
  struct Case {
    std::vector<const char*> arguments;
    const char* name;
    unsigned types;
    bool found;
    const char* value;
  } cases[] = {
      {{"-server", "-server.port", "4000"}, "server.port", clstValueNextParam, true, "4000"},
      {{"-Server.Port:5000"}, "server.port", clstValueNextParam, true, "5000"},
      {{"-server.ip", "-server.port", "1"}, "server.ip", clstValueNextParam, true, ""},
      {{"-server.ip", "/etc"}, "server.ip", clstValueNextParam, true, ""},
      {{"-server.port"}, "server.port", clstValueNextParam, true, ""},
      {{"-server.port", "4000"}, "server.port", 0, true, ""},
      {{"-server.port:4000"}, "server", clstValueNextParam, false, ""},
      {{"-server.port4000"}, "server.port", clstValueNextParam, false, ""},
      {{"-server.port4000"}, "server.port", clstValueAppended, true, "4000"},
      {{"-server.port:4000"}, "server", clstValueAppended, true, ".port:4000"},
      {{"server.port", "4000"}, "server.port", clstValueNextParam, false, ""},
  };
  for (const auto& c : cases) {
    Use(c.arguments);
    std::string value = "stale";
    EXPECT_EQ(FindCmdLineSwitch(c.name, value, true, c.types), c.found) << c.arguments[0];
    EXPECT_EQ(value, c.value) << c.arguments[0];
  }
}

TEST(ApplicationPath, IsTheDirectoryOfThisProgram) {
  const std::string path = ApplicationPath();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path.front(), '/');
  EXPECT_EQ(path.back(), '/');
  EXPECT_NE(path.find("/tests/"), std::string::npos);  // build/<flavour>/tests/kezTests
}
