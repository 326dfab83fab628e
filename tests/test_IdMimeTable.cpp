#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "IdMimeTable.h"

TEST(TIdMimeTable, ReadsMimeTypesFiles) {
  const std::string path =
      (std::filesystem::temp_directory_path() / ("kez_mime_" + std::to_string(getpid()))).string();
  std::ofstream(path) << "# comment line\n"
                         "text/x-first\tfoo  bar # trailing comment\r\n"
                         "application/x-second foo baz\n"
                         "application/no-extensions\n"
                         "\n";
  TIdMimeTable table(path);
  EXPECT_EQ(table.Count(), 3u);  // read at the first use
  std::filesystem::remove(path);
  EXPECT_EQ(table.GetFileMIMEType("a.foo"), "text/x-first");  // the first type stays
  EXPECT_EQ(table.GetFileMIMEType("/dir.x/A.BAR"), "text/x-first");
  EXPECT_EQ(table.GetFileMIMEType("c.baz"), "application/x-second");
  EXPECT_EQ(table.GetFileMIMEType("dir.foo/noext"), "application/octet-stream");
  EXPECT_EQ(table.GetFileMIMEType("unknown.qqq"), "application/octet-stream");
  EXPECT_EQ(table.GetDefaultFileExt("TEXT/X-FIRST"), ".foo");
  table.AddMimeType("QQQ", "application/x-q");
  EXPECT_EQ(table.GetFileMIMEType("unknown.qqq"), "application/x-q");
}

TEST(TIdMimeTable, FallsBackToWebTypes) {
  TIdMimeTable table("/nonexistent/mime.types");
  struct Case {
    const char* file;
    const char* type;
  } cases[] = {
      {"index.html", "text/html"},
      {"a.HTM", "text/html"},
      {"app.js", "text/javascript"},
      {"s.css", "text/css"},
      {"d.json", "application/json"},
      {"i.png", "image/png"},
      {"p.jpg", "image/jpeg"},
      {"g.gif", "image/gif"},
      {"v.svg", "image/svg+xml"},
      {"favicon.ico", "image/vnd.microsoft.icon"},
      {"r.txt", "text/plain"},
      {"m.wasm", "application/wasm"},
      {"x.bin", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(table.GetFileMIMEType(c.file), c.type) << c.file;
}

TEST(TIdMimeTable, SystemTableKnowsTheWebTypes) {
  if (!std::filesystem::exists(TIdMimeTable::DefaultFileName)) GTEST_SKIP() << "no mime.types";
  TIdMimeTable table;
  EXPECT_GT(table.Count(), 500u);
  EXPECT_EQ(table.GetFileMIMEType("style.css"), "text/css");
  EXPECT_EQ(table.GetFileMIMEType("page.html"), "text/html");
  EXPECT_EQ(table.GetFileMIMEType("mod.wasm"), "application/wasm");
}
