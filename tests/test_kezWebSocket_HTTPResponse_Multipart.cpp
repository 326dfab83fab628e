// Uploads: the multipart parser fed in every split, and the decoder saving files on disk.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Classes.h"
#include "kezWebSocket_HTTPResponse.h"

namespace {

namespace fs = std::filesystem;

const std::string kBoundary = "----kezBoundary7MA4YWxk";

std::string Part(const std::string& disposition, const std::string& body,
                 const std::string& type = "") {
  std::string part =
      "--" + kBoundary + "\r\nContent-Disposition: form-data; " + disposition + "\r\n";
  if (!type.empty()) part += "Content-Type: " + type + "\r\n";
  return part + "\r\n" + body + "\r\n";
}

std::string Close() {
  return "--" + kBoundary + "--\r\n";
}

// Bytes that look like the start of a delimiter but are not one, and every byte value.
std::string AwkwardBytes() {
  std::string bytes = "\r\n--" + kBoundary.substr(0, 10) + "\r\n-\r\r\n--";
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  return bytes;
}

// What the parser reported, as one text.
std::string Parse(const std::string& body, size_t chunk) {
  std::string events;
  TkezMultipartParser parser(kBoundary);
  parser.OnPartBegin = [&](const std::string& header) { events += "[begin " + header + "]"; };
  parser.OnPartData = [&](const uint8_t* data, size_t size) {
    events.append(reinterpret_cast<const char*>(data), size);
  };
  parser.OnPartEnd = [&] { events += "[end]"; };
  for (size_t pos = 0; pos < body.size(); pos += chunk) {
    size_t size = std::min(chunk, body.size() - pos);
    parser.Put(reinterpret_cast<const uint8_t*>(body.data() + pos), size);
  }
  parser.Finish();
  return events;
}

TEST(MultipartParser, SameEventsForEverySplit) {
  const std::string body = "preamble\r\n" + Part("name=\"f\"; filename=\"a.bin\"", AwkwardBytes()) +
                           Part("name=\"x\"", "") + Close() + "epilogue";
  const std::string whole = Parse(body, body.size());
  EXPECT_EQ(whole, "[begin Content-Disposition: form-data; name=\"f\"; filename=\"a.bin\"]" +
                       AwkwardBytes() +
                       "[end][begin Content-Disposition: form-data; name=\"x\"][end]");
  EXPECT_EQ(Parse(body, 1), whole);
  for (size_t split = 1; split < body.size(); ++split) {
    std::string events;
    TkezMultipartParser parser(kBoundary);
    parser.OnPartBegin = [&](const std::string& header) { events += "[begin " + header + "]"; };
    parser.OnPartData = [&](const uint8_t* data, size_t size) {
      events.append(reinterpret_cast<const char*>(data), size);
    };
    parser.OnPartEnd = [&] { events += "[end]"; };
    parser.Put(reinterpret_cast<const uint8_t*>(body.data()), split);
    parser.Put(reinterpret_cast<const uint8_t*>(body.data() + split), body.size() - split);
    parser.Finish();
    ASSERT_EQ(events, whole) << "split at " << split;
  }
}

TEST(MultipartParser, PaddingAfterDelimiterAndPartWithoutHeaders) {
  std::string body = "--" + kBoundary + " \t\r\n\r\nbare\r\n--" + kBoundary + "--";
  EXPECT_EQ(Parse(body, body.size()), "[begin ]bare[end]");
}

struct MalformedCase {
  const char* name;
  std::string body;
  const char* message;
};

class MultipartMalformed : public testing::TestWithParam<MalformedCase> {};

TEST_P(MultipartMalformed, RefusedWithItsMessage) {
  try {
    Parse(GetParam().body, 7);
    FAIL() << "accepted";
  } catch (const EkezMultipartError& e) {
    EXPECT_STREQ(e.what(), GetParam().message);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, MultipartMalformed,
    testing::Values(MalformedCase{"EndsInsideBody", "--" + kBoundary + "\r\n\r\nabc",
                                  "Multipart body ends inside a part"},
                    MalformedCase{"EndsInsideHeader", "--" + kBoundary + "\r\nContent-Type: x",
                                  "Multipart body ends inside a part"},
                    MalformedCase{"TextAfterDelimiter", "--" + kBoundary + "X\r\n\r\n",
                                  "Malformed multipart delimiter"},
                    MalformedCase{
                        "HugeHeader",
                        "--" + kBoundary + "\r\nX: " + std::string(20000, 'a') + "\r\n\r\n",
                        "Multipart part header too large"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MultipartParser, EmptyBoundaryIsRefused) {
  EXPECT_THROW(TkezMultipartParser(""), EkezMultipartError);
}

TEST(UploadFileName, LastComponentOrRefused) {
  const std::pair<std::string, std::string> cases[] = {
      {"a.txt", "a.txt"},
      {"C:\\Users\\x\\a.txt", "a.txt"},
      {"../../etc/passwd", "passwd"},
      {"..\\..\\boot.ini", "boot.ini"},
      {"..", ""},
      {".", ""},
      {"", ""},
      {"dir/", ""},
      {"a/..", ""},
      {std::string("a\0b", 3), ""},
      {"ünï cödé.txt", "ünï cödé.txt"},
  };
  for (const auto& [sent, used] : cases) EXPECT_EQ(kezUploadFileName(sent), used) << sent;
}

// A fresh folder for one test, removed afterwards.
class UploadFolder : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kezUploadXXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    FFolder = pattern + "/";
  }
  void TearDown() override { fs::remove_all(FFolder); }

  std::string Read(const std::string& name) {
    std::ifstream in(FFolder + name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::vector<std::string> Files() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(FFolder)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string FFolder;
};

TEST_F(UploadFolder, SavesFilesAndReportsFields) {
  TStringStream body(
      Part("name=\"note\"", "hello") +
      Part("name=\"f\"; filename=\"C:\\docs\\a.txt\"", AwkwardBytes(), "text/plain") +
      Part("name=\"g\"; filename=\"../b.bin\"", "") + Close());
  TkezHTTPMultipartFormDataDecoder decoder;
  decoder.ReadBlockSize = 13;  // parts cross many blocks
  std::vector<std::string> events;
  decoder.OnReadInput = [&](TObject* sender, const std::string& name, const std::string& value) {
    EXPECT_EQ(sender, &decoder);
    events.push_back("input " + name + "=" + value);
  };
  decoder.OnAfterSaveFile = [&](TObject*, const std::string& name, const std::string& path) {
    events.push_back("saved " + path + name);
  };
  decoder.ExtractFiles(body, kBoundary, FFolder);
  EXPECT_EQ(events, (std::vector<std::string>{"input note=hello", "saved " + FFolder + "a.txt",
                                              "saved " + FFolder + "b.bin"}));
  EXPECT_EQ(Read("a.txt"), AwkwardBytes());
  EXPECT_EQ(Read("b.bin"), "");
  EXPECT_EQ(Files(), (std::vector<std::string>{"a.txt", "b.bin"}));
}

TEST_F(UploadFolder, RefusedNamesAreSkippedAndTheRestIsKept) {
  TStringStream body(Part("name=\"f\"; filename=\"..\"", "evil") +
                     Part("name=\"f\"; filename=\"\"", "empty") +
                     Part("name=\"f\"; filename=\"ok.txt\"", "fine") + Close());
  TkezHTTPMultipartFormDataDecoder decoder;
  decoder.ExtractFiles(body, kBoundary, FFolder);
  EXPECT_EQ(Files(), std::vector<std::string>{"ok.txt"});
  EXPECT_EQ(Read("ok.txt"), "fine");
}

TEST_F(UploadFolder, BeforeSaveMayRenameAndMove) {
  fs::create_directory(FFolder + "sub");
  TStringStream body(Part("name=\"f\"; filename=\"a.txt\"", "data") + Close());
  TkezHTTPMultipartFormDataDecoder decoder;
  decoder.OnBeforeSaveFile = [&](TObject*, std::string& name, std::string& path) {
    EXPECT_EQ(name, "a.txt");
    EXPECT_EQ(path, "given");
    name = "renamed.txt";
    path = FFolder + "sub";  // the separator is added
  };
  decoder.ExtractFiles(body, kBoundary, "given");
  EXPECT_EQ(Read("sub/renamed.txt"), "data");
}

TEST_F(UploadFolder, BrokenUploadLeavesTheOlderFileAndNoTemporary) {
  { std::ofstream(FFolder + "a.txt") << "older"; }
  TStringStream body(
      Part("name=\"f\"; filename=\"a.txt\"", "newer") + "--" + kBoundary +
      "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"b.txt\"\r\n\r\ncut");
  TkezHTTPMultipartFormDataDecoder decoder;
  decoder.OnBeforeSaveFile = [](TObject*, std::string& name, std::string&) {
    if (name == "b.txt") name = "a.txt";
  };
  EXPECT_THROW(decoder.ExtractFiles(body, kBoundary, FFolder), EkezMultipartError);
  EXPECT_EQ(Files(), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(Read("a.txt"), "newer");  // the complete part was saved, the broken one dropped
}

TEST_F(UploadFolder, OversizedFieldStopsDecoding) {
  TStringStream body(Part("name=\"big\"", std::string(100, 'x')) + Close());
  TkezHTTPMultipartFormDataDecoder decoder;
  decoder.MaxFieldSize = 99;
  try {
    decoder.ExtractFiles(body, kBoundary, FFolder);
    FAIL();
  } catch (const EkezMultipartError& e) {
    EXPECT_STREQ(e.what(), "Multipart field big is larger than 99 bytes");
  }
}

}  // namespace
