// Faults of the HTTP front-end found in review: each test shows one.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kezServerTestSupport.h"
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

// An XHR body is a message for another connection: it is delivered whole or not at all, and
// the message size limit holds for it as for one that comes over a WebSocket.
TEST(FrontEndReview, XHRBodyIsDeliveredWholeOrNotAtAll) {
  struct TCase {
    const char* Name;
    std::string ContentLength;
    std::string FirstPart;
    std::string SecondPart;  // after a pause longer than the body may take
    bool Delivered;
  };
  const std::vector<TCase> cases = {
      {"whole", "10", "0123456789", "", true},
      {"stalls halfway", "10", "01234", "56789", false},
      {"over the size limit", "2000", std::string(2000, 'x'), "", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::mutex lock;
    std::string guid;
    std::vector<std::string> received;
    servertest::Server server;
    TkezWSOptionsServer options = server->Options();
    options.ReadTimeOut = 1;  // the body may take 100 ms
    options.MaxMessageSize = 1000;
    server->SetOptions(options);
    server->OnConnect = [&](TkezWSConnection* connection) {
      std::lock_guard<std::mutex> guard(lock);
      guid = connection->Guid();
    };
    server->OnMessage = [&](TkezWSConnection*, const std::string& text) {
      std::lock_guard<std::mutex> guard(lock);
      received.push_back(text);
    };
    server.Start();
    servertest::WSPeer target(server.Port());
    ASSERT_TRUE(servertest::WaitUntil([&] {
      std::lock_guard<std::mutex> guard(lock);
      return !guid.empty();
    }));
    servertest::RawSocket poster = servertest::RawSocket::Connect(server.Port());
    poster.Send("POST /kez/xhr/" + guid + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                c.ContentLength + "\r\n\r\n" + c.FirstPart);
    if (!c.SecondPart.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      poster.Send(c.SecondPart);
    }
    std::string response;
    for (std::string part; !(part = poster.ReceiveSome(65536, 3000)).empty();) response += part;
    EXPECT_EQ(response.rfind("HTTP/1.1 200 OK\r\n", 0) == 0, c.Delivered) << response;
    std::lock_guard<std::mutex> guard(lock);
    if (c.Delivered) {
      EXPECT_EQ(received, std::vector<std::string>{c.FirstPart});
    } else {
      EXPECT_TRUE(received.empty()) << received.front().size() << " bytes delivered";
    }
  }
}

// A document is sent from its file as it is read: a file larger than memory is served, and a
// large one costs no memory per request.
TEST(FrontEndReview, DocumentRootFileIsStreamedNotLoaded) {
  const fs::path root = fs::temp_directory_path() / ("kez_root_" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  constexpr uintmax_t kSize = uintmax_t{2} << 40;  // sparse: takes no disk space
  { std::ofstream(root / "big.bin").put('x'); }
  fs::resize_file(root / "big.bin", kSize);
  {
    servertest::Server server;
    server->SetDocumentRoot(root.string());
    server.Start();
    servertest::RawSocket peer = servertest::RawSocket::Connect(server.Port());
    peer.Send("GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string response;
    while (response.find("\r\n\r\n") == std::string::npos) {
      std::string part = peer.ReceiveSome(4096, 5000);
      if (part.empty()) break;
      response += part;
    }
    EXPECT_EQ(response.rfind("HTTP/1.1 200", 0), 0u) << response.substr(0, 200);
    EXPECT_NE(response.find("Content-Length: " + std::to_string(kSize) + "\r\n"), std::string::npos)
        << response.substr(0, 400);
  }
  fs::remove_all(root);
}

}  // namespace
