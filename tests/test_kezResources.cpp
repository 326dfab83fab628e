#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "kezResources.h"
#include "kezWebSocket_HTTPResponse.h"

namespace {

constexpr const char* kTestContent = "kezTest resource: embedded at build time.\n";

TEST(kezResources, EveryFileOfTheResourceFolderIsBuiltInUnderItsName) {
  EXPECT_EQ(kezResourceText("kezTest.txt"), kTestContent);
  EXPECT_EQ(kezResourceText("KEZTEST.TXT"), kTestContent);  // letter case ignored
  std::span<const uint8_t> bytes;
  ASSERT_TRUE(kezFindResource("kezTest.txt", bytes));
  EXPECT_EQ(bytes.size(), std::string(kTestContent).size());
}

TEST(kezResources, AnUnknownNameIsAClearError) {
  std::span<const uint8_t> bytes;
  EXPECT_FALSE(kezFindResource("missing", bytes));
  try {
    kezResourceText("missing");
    ADD_FAILURE() << "no exception";
  } catch (const EResNotFound& e) {
    EXPECT_STREQ(e.what(), "Resource missing not found");
  }
}

class TTestFile : public TkezWSHTTPResponse_Base {
 public:
  std::string GetFileName() const override { return "kezTestFile.txt"; }
  std::string GetResource() const override { return "kezTest.txt"; }
};

TEST(kezResources, RegisteredFilesAnswerWithTheirResourceContent) {
  TkezWSHTTPResponse::RegisterFileName<TTestFile>();
  std::string content(kTestContent);
  EXPECT_EQ(TkezWSHTTPResponse::GetResponseMessage("KEZTESTFILE.TXT"), content + "\r\n");
  EXPECT_EQ(TkezWSHTTPResponse::GetResponseMessage("unknown,kezTestFile.txt,kezTestFile.txt"),
            content + "\r\n" + content + "\r\n");
  EXPECT_EQ(TkezWSHTTPResponse::GetResponseMessage("unknown"), "");
}

}  // namespace
