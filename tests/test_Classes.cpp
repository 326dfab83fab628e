#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <vector>

#include "Classes.h"
#include "CompactLines.h"

using namespace std::string_view_literals;

namespace {

using Items = std::vector<std::string>;

Items ItemsOf(const TStringList& list) {
  return Items(list.begin(), list.end());
}

TStringList ListOf(const Items& items) {
  TStringList list;
  for (const auto& item : items) list.Add(item);
  return list;
}

}  // namespace

TEST(TCompactLines, FoldsAndUnfoldsTheSameLinesWithTheirSettings) {
  const auto setup = [](TStringList& aList) { aList.NameValueSeparator = ':'; };
  for (const Items& items : {Items{}, Items{""}, Items{"GET / HTTP/1.1", "", "Host: h", ""},
                             Items{"a line of more than sixteen bytes", "x: y"}}) {
    TCompactLines<TStringList> lines;
    for (const auto& item : items) lines.Get(setup).Add(item);
    lines.Compact();
    EXPECT_EQ(lines.IfMade(), nullptr);
    EXPECT_EQ(ItemsOf(lines.Get(setup)), items);
    EXPECT_EQ(lines.Get(setup).NameValueSeparator, ':');
  }
}

TEST(TCompactLines, LinesWithALineBreakInsideStayAList) {
  for (const char* odd : {"a\rb", "a\nb", "\r"}) {
    TCompactLines<TStringList> lines;
    lines.Get([](TStringList&) {}).Add("first");
    lines.Get([](TStringList&) {}).Add(odd);
    TStringList* before = lines.IfMade();
    lines.Compact();
    EXPECT_EQ(lines.IfMade(), before) << odd;
    EXPECT_EQ(ItemsOf(*before), (Items{"first", odd}));
  }
}

TEST(TStringList, DelimitedTextQuotesWhatWouldNotSplitBack) {
  struct Case {
    Items items;
    bool strict;
    const char* expected;
  } cases[] = {
      {{}, false, ""},
      {{""}, false, "\"\""},
      {{"a", "", "b"}, false, "a,,b"},
      {{"a b", "c"}, false, "\"a b\",c"},
      {{"a b", "c"}, true, "a b,c"},
      {{"x,y", "say \"hi\""}, true, "\"x,y\",\"say \"\"hi\"\"\""},
      {{"tab\there"}, false, "\"tab\there\""},
      {{"caf\xC3\xA9"}, false, "caf\xC3\xA9"},
  };
  for (const auto& c : cases) {
    TStringList list = ListOf(c.items);
    list.StrictDelimiter = c.strict;
    EXPECT_EQ(list.DelimitedText(), c.expected);
  }
}

TEST(TStringList, DelimitedTextStrictAndLenientSplits) {
  struct Case {
    std::string_view text;
    bool strict;
    Items expected;
  } cases[] = {
      {"", false, {}},
      {"a,b,c", false, {"a", "b", "c"}},
      {"  a , b c", false, {"a", "b", "c"}},
      {"a, b", true, {"a", " b"}},
      {"a,", false, {"a", ""}},
      {"a, ", false, {"a"}},
      {",", true, {"", ""}},
      {"a,,b", true, {"a", "", "b"}},
      {"\"x,y\",z", true, {"x,y", "z"}},
      {"\"say \"\"hi\"\"\",b", false, {"say \"hi\"", "b"}},
      {"\"open", false, {"open"}},
      {"\"a\"b,c", true, {"a", "b", "c"}},
      {"a\"b,c", true, {"a\"b", "c"}},
      {"a\0b,c"sv, true, {std::string("a\0b", 3), "c"}},
      {"a\0b c"sv, false, {std::string("a\0b", 3), "c"}},
  };
  for (const auto& c : cases) {
    TStringList list;
    list.StrictDelimiter = c.strict;
    list.SetDelimitedText(c.text);
    EXPECT_EQ(ItemsOf(list), c.expected) << c.text;
  }
}

TEST(TStringList, DelimitedTextRoundTripsAndHonoursItsCharacters) {
  TStringList list = ListOf({"one two", "x,y", "q\"q", "", "plain"});
  TStringList back;
  back.SetDelimitedText(list.DelimitedText());
  EXPECT_EQ(ItemsOf(back), ItemsOf(list));

  TStringList dotted;
  dotted.Delimiter = '.';
  dotted.SetDelimitedText("head.payload.sig");
  EXPECT_EQ(ItemsOf(dotted), (Items{"head", "payload", "sig"}));

  TStringList strict;
  strict.StrictDelimiter = true;
  strict.Delimiter = ';';
  strict.SetCommaText("a b,c");  // comma text ignores the list's own settings
  EXPECT_EQ(ItemsOf(strict), (Items{"a", "b", "c"}));
  EXPECT_EQ(strict.CommaText(), "a,b,c");
  EXPECT_EQ(strict.DelimitedText(), "a;b;c");
}

TEST(TStringList, TextJoinsWithCRLFAndSplitsAnyLineBreak) {
  TStringList list = ListOf({"a", "b"});
  EXPECT_EQ(list.Text(), "a\r\nb\r\n");
  list.TrailingLineBreak = false;
  EXPECT_EQ(list.Text(), "a\r\nb");

  struct Case {
    const char* text;
    Items expected;
  } cases[] = {{"", {}},
               {"\r\n", {""}},
               {"a\r\nb\nc\rd", {"a", "b", "c", "d"}},
               {"a\r\n\r\nb\r\n", {"a", "", "b"}},
               {"a\n\rb", {"a", "", "b"}}};
  for (const auto& c : cases) {
    list.SetText(c.text);
    EXPECT_EQ(ItemsOf(list), c.expected) << c.text;
  }
}

TEST(TStringList, NamesAndValuesWithAnySeparator) {
  TStringList headers = ListOf({"GET / HTTP/1.1", "Host: example", "content-length: 12", "Odd"});
  headers.NameValueSeparator = ':';
  EXPECT_EQ(headers.Names(1), "Host");
  EXPECT_EQ(headers.ValueFromIndex(1), " example");  // values are not trimmed
  EXPECT_EQ(headers.Names(3), "");
  EXPECT_EQ(headers.ValueFromIndex(3), "");
  EXPECT_EQ(headers.Values("Content-Length"), " 12");
  EXPECT_EQ(headers.IndexOfName("HOST"), 1);
  EXPECT_EQ(headers.IndexOfName("Odd"), -1);
  EXPECT_EQ(headers.Values(":path", '='), "");

  TStringList h2 = ListOf({":method=POST", ":path=/a?b=c"});
  EXPECT_EQ(h2.Values(":path"), "/a?b=c");  // the name ends at the first separator
  EXPECT_EQ(h2.Values(":method", ':'), "");

  TStringList users;
  users.SetValues("alice", "secret");
  users.SetValues("bob", "pw");
  users.SetValues("ALICE", "changed");
  EXPECT_EQ(ItemsOf(users), (Items{"ALICE=changed", "bob=pw"}));
  users.SetValues("bob", "");
  EXPECT_EQ(ItemsOf(users), (Items{"ALICE=changed"}));
  users.CaseSensitive = true;
  EXPECT_EQ(users.IndexOfName("alice"), -1);
}

TEST(TStringList, EditingAndLookUp) {
  TStringList list;
  list.Add("b");
  list.Insert(0, "a");
  list.Insert(2, "c");
  list.AddPair("k", "v");
  EXPECT_EQ(ItemsOf(list), (Items{"a", "b", "c", "k=v"}));
  EXPECT_EQ(list.IndexOf("B"), 1);
  EXPECT_EQ(list.IndexOf("z"), -1);
  list.Delete(1);
  list[0] = "A";
  EXPECT_EQ(ItemsOf(list), (Items{"A", "c", "k=v"}));

  try {
    list.Delete(3);
    ADD_FAILURE() << "no error";
  } catch (const EListError& e) {
    EXPECT_EQ(e.Message(), "List index out of bounds (3)");
  }
  EXPECT_THROW(list.Insert(4, "x"), EListError);
  EXPECT_THROW(list.Strings(-1), EListError);
}

TEST(TMemoryStream, ReadWriteSeekAndGrow) {
  TMemoryStream stream;
  stream.WriteBuffer("hello", 5);
  EXPECT_EQ(stream.Size(), 5);
  EXPECT_EQ(stream.Seek(-2, soFromEnd), 3);
  stream.WriteBuffer("LOWORLD", 7);  // overwrites and grows
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(stream.Memory()), 10), "helLOWORLD");

  stream.SetPosition(12);  // past the end: the gap reads as zeros once written over
  stream.WriteBuffer("!", 1);
  EXPECT_EQ(stream.Size(), 13);
  EXPECT_EQ(stream.Memory()[10], 0);

  char buffer[16];
  stream.SetPosition(8);
  EXPECT_EQ(stream.Read(buffer, 8), 5);
  EXPECT_EQ(stream.Read(buffer, 8), 0);
  stream.SetPosition(0);
  EXPECT_THROW(stream.ReadBuffer(buffer, 14), EReadError);

  stream.SetSize(3);
  EXPECT_EQ(stream.Position(), 3);
  stream.WriteBuffer(stream.Memory(), 3);  // from its own buffer, which moves as it grows
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(stream.Memory()), 6), "helhel");
  stream.Clear();
  EXPECT_EQ(stream.Size(), 0);
  EXPECT_EQ(stream.Position(), 0);
}

TEST(TStream, CopyFromCopiesCountOrWholeSource) {
  TStringStream source("0123456789");
  TStringStream target;
  source.SetPosition(2);
  EXPECT_EQ(target.CopyFrom(source, 3), 3);
  EXPECT_EQ(target.DataString(), "234");
  EXPECT_EQ(source.Position(), 5);

  EXPECT_EQ(target.CopyFrom(source, 0), 10);  // 0: the whole source from its start
  EXPECT_EQ(target.DataString(), "2340123456789");

  source.SetPosition(8);
  EXPECT_THROW(target.CopyFrom(source, 5), EReadError);

  TStringStream text("abc");
  EXPECT_EQ(text.ReadString(2), "ab");
  EXPECT_EQ(text.ReadString(9), "c");
}

class TFileStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FDir = std::filesystem::temp_directory_path() / ("kezClasses." + std::to_string(::getpid()));
    std::filesystem::create_directories(FDir);
  }
  void TearDown() override { std::filesystem::remove_all(FDir); }
  std::string PathOf(const char* name) const { return (FDir / name).string(); }

  std::filesystem::path FDir;
};

TEST_F(TFileStreamTest, WritesReadsAndCopiesThroughTheFile) {
  const std::string path = PathOf("data.bin");
  {
    TFileStream file(path, fmCreate);
    file.WriteBuffer("abcdef");
    file.SetSize(4);
    EXPECT_EQ(file.Size(), 4);
  }
  TFileStream file(path, fmOpenRead | fmShareDenyWrite);
  TMemoryStream copy;
  EXPECT_EQ(copy.CopyFrom(file, 0), 4);
  EXPECT_EQ(std::string(copy.Bytes().begin(), copy.Bytes().end()), "abcd");
  EXPECT_THROW(file.WriteBuffer("x"), EWriteError);

  TStringStream memory("saved\r\n");
  memory.SaveToFile(PathOf("saved.txt"));
  TStringStream loaded;
  loaded.LoadFromFile(PathOf("saved.txt"));
  EXPECT_EQ(loaded.DataString(), "saved\r\n");
}

TEST_F(TFileStreamTest, FailuresNameTheFileAndTheReason) {
  const std::string missing = PathOf("missing.txt");
  try {
    TFileStream file(missing, fmOpenRead);
    ADD_FAILURE() << "opened";
  } catch (const EFOpenError& e) {
    EXPECT_EQ(e.Message(), "Cannot open file \"" + missing + "\". No such file or directory");
  }
  const std::string nowhere = PathOf("no/such/dir.txt");
  try {
    TFileStream file(nowhere, fmCreate);
    ADD_FAILURE() << "created";
  } catch (const EFCreateError& e) {
    EXPECT_STREQ(e.ClassName(), "EFCreateError");
    EXPECT_EQ(e.Message(), "Cannot create file \"" + nowhere + "\". No such file or directory");
  }
  EXPECT_THROW(TFileStream(FDir.string(), fmOpenRead), EFOpenError);  // a directory
}
