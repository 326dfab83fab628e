#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "PageProducer.h"

namespace {

struct SeenTag {
  TTag tag;
  std::string name;
  std::vector<std::string> params;
};

// A producer whose handler answers "[name]" and records what it saw.
struct RecordingProducer {
  TPageProducer producer;
  std::vector<SeenTag> seen;

  RecordingProducer() {
    producer.OnHTMLTag = [this](TObject* sender, TTag tag, const std::string& name,
                                TStringList& params, std::string& replace) {
      EXPECT_EQ(sender, &producer);
      EXPECT_TRUE(replace.empty());
      seen.push_back({tag, name, std::vector<std::string>(params.begin(), params.end())});
      replace = "[" + name + "]";
    };
  }
};

}  // namespace

TEST(TPageProducer, ReplacesTagsAndKeepsAllOtherText) {
  struct Case {
    const char* html;
    const char* expected;
  } cases[] = {
      {"<p><#host>:<#port></p>", "<p>[host]:[port]</p>"},
      {"no tags at all", "no tags at all"},
      {"<#a><#b>", "[a][b]"},
      {"<#>", "[]"},
      {"x <# y> z", "x [] z"},
      {"unclosed <#tag and more", "unclosed <#tag and more"},
      {"a < b and c > d, <#t>", "a < b and c > d, [t]"},
      {"<#t p=\"a > b\">!", "[t]!"},
      {"<#t it's>rest", "[t]rest"},
      {"<#t q='unclosed>tail", "[t]tail"},
      {"<html>\r\n<#x>\r\n</html>\r\n", "<html>\r\n[x]\r\n</html>\r\n"},
      {"caf\xC3\xA9 <#t> \xE2\x82\xAC", "caf\xC3\xA9 [t] \xE2\x82\xAC"},
  };
  for (const auto& c : cases) {
    RecordingProducer r;
    EXPECT_EQ(r.producer.ContentFromString(c.html), c.expected) << c.html;
  }
}

TEST(TPageProducer, PassesNameKindAndParameters) {
  RecordingProducer r;
  r.producer.ContentFromString(
      "<#custom a=1 b=\"value 2\" c='x y' flag d=>"
      "<#IMAGE src=a.png><#link>");
  ASSERT_EQ(r.seen.size(), 3u);
  EXPECT_EQ(r.seen[0].tag, tgCustom);
  EXPECT_EQ(r.seen[0].name, "custom");
  EXPECT_EQ(r.seen[0].params,
            (std::vector<std::string>{"a=1", "b=value 2", "c=x y", "flag", "d="}));
  EXPECT_EQ(r.seen[1].tag, tgImage);
  EXPECT_EQ(r.seen[1].params, (std::vector<std::string>{"src=a.png"}));
  EXPECT_EQ(r.seen[2].tag, tgLink);
}

TEST(TPageProducer, TagsWithoutHandlerBecomeEmpty) {
  TPageProducer producer;
  producer.HTMLDoc.Add("<b><#host></b>");
  EXPECT_EQ(producer.Content(), "<b></b>\r\n");
}

TEST(TPageProducer, ReadsTheTemplateFile) {
  const std::string file =
      (std::filesystem::temp_directory_path() / ("kez_page_" + std::to_string(getpid()) + ".htm"))
          .string();
  {
    std::ofstream out(file, std::ios::binary);
    out << "<title><#t></title>\n";
  }
  RecordingProducer r;
  r.producer.HTMLFile = file;
  EXPECT_EQ(r.producer.Content(), "<title>[t]</title>\n");  // the file's bytes as they are

  TPageProducer loaded;
  loaded.LoadFromFile(file);
  EXPECT_EQ(loaded.HTMLDoc.Count(), 1);
  std::remove(file.c_str());

  r.producer.HTMLFile = file;
  EXPECT_THROW(r.producer.Content(), EFOpenError);
  TPageProducer missing;
  missing.HTMLDoc.Add("old");
  EXPECT_THROW(missing.LoadFromFile(file), EFOpenError);
  EXPECT_EQ(missing.Content(), "");  // left empty, as a failed template load leaves it
}
