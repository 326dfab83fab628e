#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "IdHTTPHeaderInfo.h"
#include "IdHTTPTestSupport.h"
#include "IdMimeTable.h"

namespace {

// Records each write separately, to see how a body is cut up.
struct TWrites {
  std::vector<std::string> Pieces;
  TIdHTTPResponseSink Sink() {
    return [this](const void* data, size_t size) {
      Pieces.emplace_back(static_cast<const char*>(data), size);
    };
  }
  std::string All() const {
    std::string all;
    for (const auto& piece : Pieces) all += piece;
    return all;
  }
};

TIdHTTPRequestInfo& RequestFor(TIdHTTPRequestInfo& request, THTTPCommandType type) {
  request.CommandType = type;
  return request;
}

class TempFile {
 public:
  TempFile(const std::string& name, const std::string& content)
      : FPath((std::filesystem::temp_directory_path() /
               ("kez_" + std::to_string(getpid()) + "_" + name))
                  .string()) {
    std::ofstream(FPath, std::ios::binary) << content;
  }
  ~TempFile() { std::filesystem::remove(FPath); }
  const std::string& Path() const { return FPath; }

 private:
  std::string FPath;
};

}  // namespace

TEST(TIdHTTPResponseInfo, RendersFieldsCookiesAndCustomHeaders) {
  TCapturedResponse out;
  TIdHTTPRequestInfo request;
  TIdHTTPResponseInfo response(&RequestFor(request, hcGET), out.Sink());
  response.SetCloseConnection(false);
  response.SetContentType("application/json");
  response.ContentText = "{}";
  response.CacheControl = "no-cache";
  response.Pragma = "no-cache";
  response.ContentDisposition = "inline";
  response.Date = EncodeDateTime(2023, 1, 2, 3, 4, 5, 0);
  response.LastModified = response.Date;
  response.ServerSoftware = "kezWebSockets 2023.1.0";
  response.CustomHeaders.AddValue("Alt-Svc", "h2=\":443\"");
  response.CustomHeaders.AddValue("Server", "replaced below");
  TIdServerCookie& cookie = response.Cookies.Add("sid", "42");
  cookie.Path = "/";
  cookie.MaxAge = 60;
  cookie.HttpOnly = true;
  response.Redirect("/elsewhere");
  response.WriteContent();
  EXPECT_EQ(MaskDates(out.Bytes),
            "HTTP/1.1 302 Found\r\n"
            "Connection: keep-alive\r\n"
            "Content-Disposition: inline\r\n"
            "Content-Type: application/json\r\n"
            "Content-Length: 2\r\n"
            "Cache-Control: no-cache\r\n"
            "Date: *\r\n"
            "Pragma: no-cache\r\n"
            "Alt-Svc: h2=\":443\"\r\n"
            "Server: kezWebSockets 2023.1.0\r\n"
            "Location: /elsewhere\r\n"
            "Last-Modified: *\r\n"
            "Set-Cookie: sid=42; Path=/; Max-Age=60; HttpOnly\r\n"
            "\r\n{}");
  EXPECT_THROW(response.WriteHeader(), EIdHTTPHeaderAlreadyWritten);
}

TEST(TIdHTTPResponseInfo, ValuesCannotBreakTheHeader) {
  TCapturedResponse out;
  TIdHTTPResponseInfo response(nullptr, out.Sink());
  response.Location = "/x\r\nSet-Cookie: evil=1";
  response.CustomHeaders.Add("X-A: 1\r\n\r\n<script>");
  response.ContentText = "body";
  response.WriteContent();
  EXPECT_EQ(out.Bytes.find("\r\nSet-Cookie"), std::string::npos);
  EXPECT_EQ(out.Bytes.find("\r\n\r\n"), out.Bytes.size() - 8);  // only the header's end
}

TEST(TIdHTTPResponseInfo, CharsetOfTextTypes) {
  struct Case {
    const char* set;
    const char* charset;
    const char* header;
  } cases[] = {
      {"text/html", "utf-8", "text/html; charset=utf-8"},
      {"text/css; charset=ISO-8859-1", "ISO-8859-1", "text/css; charset=ISO-8859-1"},
      {"text/plain;charset=\"us-ascii\"", "us-ascii", "text/plain; charset=us-ascii"},
      {"application/json", "", "application/json"},
      {"multipart/form-data; boundary=x", "", "multipart/form-data; boundary=x"},
  };
  for (const auto& c : cases) {
    TCapturedResponse out;
    TIdHTTPResponseInfo response(nullptr, out.Sink());
    response.SetContentType(c.set);
    EXPECT_EQ(response.CharSet, c.charset) << c.set;
    response.ContentText = "x";
    response.WriteContent();
    EXPECT_NE(out.Bytes.find(std::string("Content-Type: ") + c.header + "\r\n"), std::string::npos)
        << out.Bytes;
  }
}

TEST(TIdHTTPResponseInfo, StreamsContentAndHonoursOwnership) {
  TCapturedResponse out;
  TIdHTTPRequestInfo request;
  auto* stream = new TStringStream("stream body");
  stream->SetPosition(5);
  {
    TIdHTTPResponseInfo response(&RequestFor(request, hcGET), out.Sink());
    response.ContentStream.reset(stream);
    response.FreeContentStream = false;
    response.WriteContent();
    EXPECT_EQ(response.ContentStream, nullptr);
  }
  EXPECT_EQ(stream->DataString(), "stream body");  // still alive: not the response's to free
  delete stream;
  EXPECT_NE(out.Bytes.find("Content-Length: 11\r\n"), std::string::npos);
  EXPECT_EQ(out.Bytes.substr(out.Bytes.size() - 15), "\r\n\r\nstream body");

  TCapturedResponse head;
  TIdHTTPResponseInfo response(&RequestFor(request, hcHEAD), head.Sink());
  response.ContentStream = std::make_unique<TStringStream>("stream body");
  response.WriteContent();
  EXPECT_NE(head.Bytes.find("Content-Length: 11\r\n"), std::string::npos);
  EXPECT_EQ(head.Bytes.substr(head.Bytes.size() - 4), "\r\n\r\n");
}

TEST(TIdHTTPResponseInfo, ServeFileStreamsInPieces) {
  std::string content(200 * 1024 + 7, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  TempFile file("serve \"me\".css", content);
  TIdMimeTable mime;
  TIdHTTPRequestInfo request;

  TWrites writes;
  TIdHTTPResponseInfo response(&RequestFor(request, hcGET), writes.Sink(), &mime);
  EXPECT_EQ(response.ServeFile(file.Path()), static_cast<int64_t>(content.size()));
  ASSERT_GT(writes.Pieces.size(), 3u);
  for (const auto& piece : writes.Pieces) EXPECT_LE(piece.size(), 64u * 1024);
  const std::string all = writes.All();
  const std::string header = all.substr(0, all.find("\r\n\r\n") + 4);
  EXPECT_NE(header.find("Content-Type: text/css; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(header.find("Content-Length: " + std::to_string(content.size()) + "\r\n"),
            std::string::npos);
  EXPECT_NE(header.find("Content-Disposition: attachment; filename=\"kez_" +
                        std::to_string(getpid()) + "_serve me.css\";\r\n"),
            std::string::npos);
  EXPECT_EQ(all.substr(header.size()), content);

  TWrites headOnly;
  TIdHTTPResponseInfo head(&RequestFor(request, hcHEAD), headOnly.Sink(), &mime);
  EXPECT_EQ(head.ServeFile(file.Path()), 0);
  EXPECT_EQ(headOnly.Pieces.size(), 1u);

  for (const std::string& missing :
       {file.Path() + ".none", std::filesystem::temp_directory_path().string(),
        file.Path() + std::string("\0x", 2)}) {
    TWrites nothing;
    TIdHTTPResponseInfo notFound(&RequestFor(request, hcGET), nothing.Sink(), &mime);
    EXPECT_EQ(notFound.ServeFile(missing), 0);
    EXPECT_EQ(notFound.ResponseNo(), 404);
    EXPECT_TRUE(nothing.Pieces.empty());
  }
}

TEST(TIdHTTPResponseInfo, SmartServeFileAnswersNotModified) {
  TempFile file("smart.txt", "text");
  struct stat info {};
  ASSERT_EQ(stat(file.Path().c_str(), &info), 0);
  TIdHTTPRequestInfo request;
  request.CommandType = hcGET;
  TIdMimeTable mime;

  TCapturedResponse fresh;
  TIdHTTPResponseInfo first(&request, fresh.Sink(), &mime);
  EXPECT_EQ(first.SmartServeFile(request, file.Path()), 4);
  const std::string marker = "Last-Modified: ";
  size_t at = fresh.Bytes.find(marker);
  ASSERT_NE(at, std::string::npos);
  std::string stamp = fresh.Bytes.substr(at + marker.size(), 29);

  request.RawHeaders.AddValue("If-Modified-Since", stamp);
  TCapturedResponse again;
  TIdHTTPResponseInfo second(&request, again.Sink(), &mime);
  EXPECT_EQ(second.SmartServeFile(request, file.Path()), 0);
  EXPECT_EQ(second.ResponseNo(), 304);
  EXPECT_TRUE(again.Bytes.empty());
  second.WriteContent();
  EXPECT_EQ(again.Bytes.find("Content-Length"), std::string::npos);
  EXPECT_EQ(again.Bytes.substr(again.Bytes.size() - 4), "\r\n\r\n");
}

TEST(TIdHTTPResponseInfo, TakesTheFieldsOfAnotherResponse) {
  TIdHTTPResponseInfo response(nullptr, nullptr);
  response.RawHeaders.Add("content-type: text/plain; charset=iso-8859-1");
  response.RawHeaders.Add("Content-Length: 12");
  response.RawHeaders.Add("Location:  /there ");
  response.RawHeaders.Add("Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT");
  response.RawHeaders.Add("Server: upstream");
  response.ProcessHeaders();
  EXPECT_EQ(response.ContentType(), "text/plain");
  EXPECT_EQ(response.CharSet, "iso-8859-1");
  EXPECT_EQ(response.ContentLength, 12);
  EXPECT_EQ(response.Location, "/there");
  EXPECT_EQ(response.ServerSoftware, "upstream");
  EXPECT_EQ(LocalDateTimeToHttpStr(response.LastModified), "Sun, 06 Nov 1994 08:49:37 GMT");
}

TEST(IdHTTPDates, ReadAllThreeFormsAndWriteTheFirst) {
  const std::string rfc1123 = "Sun, 06 Nov 1994 08:49:37 GMT";
  for (const char* form : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994"}) {
    TDateTime value = HttpStrToLocalDateTime(form);
    ASSERT_NE(value, 0) << form;
    EXPECT_EQ(LocalDateTimeToHttpStr(value), rfc1123) << form;
  }
  for (const char* bad : {"", "yesterday", "Sun, 32 Nov 1994 08:49:37 GMT", "06 Nov 1994"})
    EXPECT_EQ(HttpStrToLocalDateTime(bad), 0) << bad;
}

TEST(TIdHeaderList, NamesIgnoreCaseAndValuesAreTrimmed) {
  TIdHeaderList headers;
  headers.Add("Accept:  a ");
  headers.Add("X-Two: 1");
  headers.Add("x-two: 2");
  headers.Add("not a header");
  EXPECT_EQ(headers.Values("ACCEPT"), "a");
  EXPECT_EQ(headers.AllValues("X-Two"), (std::vector<std::string>{"1", "2"}));
  headers.SetValues("x-TWO", "3");
  EXPECT_EQ(headers[1], "x-TWO: 3");
  headers.SetValues("X-Two", "");
  EXPECT_EQ(headers.Count(), 2);
  headers.SetValues("New", "v");
  EXPECT_EQ(headers[2], "New: v");
  EXPECT_EQ(ExtractHeaderItem("multipart/form-data; boundary=\"b\""), "multipart/form-data");
  EXPECT_EQ(ExtractHeaderSubItem("multipart/form-data; boundary=\"b c\"", "Boundary"), "b c");
}

TEST(TIdHTTPRequestInfo, ProcessHeadersTakesTheFirstLineOfANameAndEveryCookie) {
  TIdHTTPRequestInfo request;
  for (const char* line :
       {"host: example.org", "Host: second.example", "Accept:", "accept: text/html",
        "Content-Type: text/plain; charset=utf-8", "CONTENT-LENGTH: 12", "Cookie: a=1; b=\"2\"",
        "User-Agent: agent", "cookie: c=3", "X-HTTP-Method-Override: PUT", "Referer: /r"}) {
    request.RawHeaders.Add(line);
  }
  request.Connection = "stale";
  request.ProcessHeaders();
  EXPECT_EQ(request.Host, "example.org");
  EXPECT_EQ(request.Accept, "") << "an empty first line still decides";
  EXPECT_EQ(request.ContentType, "text/plain");
  EXPECT_EQ(request.CharSet, "utf-8");
  EXPECT_EQ(request.ContentLength, 12);
  EXPECT_EQ(request.UserAgent, "agent");
  EXPECT_EQ(request.MethodOverride, "PUT");
  EXPECT_EQ(request.Referer, "/r");
  EXPECT_EQ(request.Connection, "") << "a name without a line clears the field";
  ASSERT_EQ(request.Cookies.Count(), 3);
  EXPECT_EQ(request.Cookies[0], "a=1");
  EXPECT_EQ(request.Cookies[1], "b=2");
  EXPECT_EQ(request.Cookies[2], "c=3");
}
