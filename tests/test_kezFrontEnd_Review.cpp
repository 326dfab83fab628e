// Faults of the HTTP front-end found in review: each test shows one.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kezWebSocket.h"

namespace {

namespace fs = std::filesystem;

class TUploadServer : public TkezWebSocketHTTPServer {
 public:
  using TkezWebSocketHTTPServer::OnCreatePostStreamEvent;
};

// Uploads that arrive together on different connections must each get a file of their own:
// a shared file would interleave their bodies.
TEST(FrontEndReview, ConcurrentUploadsGetDistinctFiles) {
  const fs::path dir = fs::temp_directory_path() / ("kez_upload_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  TUploadServer server;
  TkezHTTPUploadFilesServer upload;
  upload.StreamType = pstFileStream;
  upload.SaveDirectory = dir.string() + "/";
  server.SetHTTPUploadFiles(upload);
  TIdHeaderList headers;
  headers.SetValues("Content-Type", "multipart/form-data; boundary=x");

  constexpr int kThreads = 4;
  constexpr int kRounds = 50;
  // Kept open until the end, like bodies still arriving.
  std::vector<std::vector<std::unique_ptr<TStream>>> streams(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        std::unique_ptr<TStream> stream;
        server.OnCreatePostStreamEvent(nullptr, headers, stream);
        ASSERT_NE(dynamic_cast<TFileStream*>(stream.get()), nullptr);
        streams[t].push_back(std::move(stream));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<std::string> distinct;
  for (const auto& list : streams) {
    for (const auto& stream : list) {
      distinct.insert(static_cast<TFileStream*>(stream.get())->FileName());
    }
  }
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads * kRounds));
  streams.clear();
  fs::remove_all(dir);
}

}  // namespace
