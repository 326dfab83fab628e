#include "IdIntercept.h"

#include "DateUtils.h"
#include "IdTCPConnection.h"

// Chain

void TIdConnectionIntercept::Connect(TIdTCPConnection* AConnection) {
  FConnection.store(AConnection);
  if (FIntercept) FIntercept->Connect(AConnection);
  if (OnConnect) OnConnect(this);
}

void TIdConnectionIntercept::Disconnect() {
  if (FIntercept) FIntercept->Disconnect();
  if (OnDisconnect) OnDisconnect(this);
}

void TIdConnectionIntercept::Receive(const uint8_t* AData, size_t ASize) {
  if (FIntercept) FIntercept->Receive(AData, ASize);
  if (OnReceive) OnReceive(this, AData, ASize);
}

void TIdConnectionIntercept::Send(const uint8_t* AData, size_t ASize) {
  if (OnSend) OnSend(this, AData, ASize);
  if (FIntercept) FIntercept->Send(AData, ASize);
}

// Logs

void TIdLogBase::SetActive(bool value) {
  if (value == Active()) return;
  if (value) {
    Open();
    FActive.store(true, std::memory_order_release);
  } else {
    FActive.store(false, std::memory_order_release);
    Close();
  }
}

void TIdLogBase::Connect(TIdTCPConnection* AConnection) {
  TIdConnectionIntercept::Connect(AConnection);
  if (Active()) LogStatus("Connected");
}

void TIdLogBase::Disconnect() {
  if (Active()) LogStatus("Disconnected");
  TIdConnectionIntercept::Disconnect();
}

void TIdLogBase::Receive(const uint8_t* AData, size_t ASize) {
  TIdConnectionIntercept::Receive(AData, ASize);
  if (Active()) LogReceivedData(TimeText(), DataText(AData, ASize));
}

void TIdLogBase::Send(const uint8_t* AData, size_t ASize) {
  if (Active()) LogSentData(TimeText(), DataText(AData, ASize));
  TIdConnectionIntercept::Send(AData, ASize);
}

std::string TIdLogBase::TimeText() const {
  return LogTime ? DateTimeToStr(Now()) : std::string();
}

std::string TIdLogBase::DataText(const uint8_t* AData, size_t ASize) const {
  std::string_view bytes(reinterpret_cast<const char*>(AData), ASize);
  if (!ReplaceCRLF) return std::string(bytes);
  std::string text;
  text.reserve(ASize);
  for (size_t i = 0; i < bytes.size(); ++i) {
    char c = bytes[i];
    if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') {
      text += "<EOL>";
      ++i;
    } else if (c == '\r') {
      text += "<CR>";
    } else if (c == '\n') {
      text += "<LF>";
    } else {
      text += c;
    }
  }
  return text;
}

std::string TIdLogBase::FormatLine(std::string_view kind, const std::string& time,
                                   const std::string& data) {
  std::string line(kind);
  if (!time.empty()) line.append(" ").append(time);
  line.append(": ").append(data).append("\r\n");
  return line;
}

namespace {

// Opens a log file for appending, creating it when missing.
std::unique_ptr<TFileStream> OpenLogFile(const std::string& name) {
  std::unique_ptr<TFileStream> file;
  try {
    file = std::make_unique<TFileStream>(name, fmOpenWrite | fmShareDenyWrite);
  } catch (const EFOpenError&) {
    file = std::make_unique<TFileStream>(name, fmCreate);
  }
  file->Seek(0, soEnd);
  return file;
}

}  // namespace

TIdLogFile::~TIdLogFile() {
  SetActive(false);
}

std::string TIdLogFile::Filename() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FFilename;
}

void TIdLogFile::SetFilename(std::string value) {
  std::lock_guard<std::mutex> guard(FLock);
  FFilename = std::move(value);
}

void TIdLogFile::Open() {
  std::lock_guard<std::mutex> guard(FLock);
  FFile = OpenLogFile(FFilename);
}

void TIdLogFile::Close() {
  std::lock_guard<std::mutex> guard(FLock);
  FFile.reset();
}

void TIdLogFile::LogWriteString(std::string_view AText) {
  std::lock_guard<std::mutex> guard(FLock);
  if (FFile) FFile->WriteBuffer(AText);
}

void TIdLogFile::LogReceivedData(const std::string& AText, const std::string& AData) {
  LogWriteString(FormatLine("Recv", AText, AData));
}

void TIdLogFile::LogSentData(const std::string& AText, const std::string& AData) {
  LogWriteString(FormatLine("Sent", AText, AData));
}

void TIdLogFile::LogStatus(const std::string& AText) {
  LogWriteString(FormatLine("Stat", TimeText(), AText));
}

// Throttler

void TIdInterceptThrottler::SetBitsPerSec(int value) noexcept {
  SetRecvBitsPerSec(value);
  SetSendBitsPerSec(value);
}

void TIdInterceptThrottler::Connect(TIdTCPConnection* AConnection) {
  {
    std::lock_guard<std::mutex> guard(FLock);
    FDisconnected = false;
    FRecv.Next = FSend.Next = TClock::time_point{};
  }
  TIdConnectionIntercept::Connect(AConnection);
}

void TIdInterceptThrottler::Disconnect() {
  {
    std::lock_guard<std::mutex> guard(FLock);
    FDisconnected = true;
  }
  FWake.notify_all();
  TIdConnectionIntercept::Disconnect();
}

void TIdInterceptThrottler::Receive(const uint8_t* AData, size_t ASize) {
  TIdConnectionIntercept::Receive(AData, ASize);
  Throttle(FRecv, ASize);
}

void TIdInterceptThrottler::Send(const uint8_t* AData, size_t ASize) {
  Throttle(FSend, ASize);
  TIdConnectionIntercept::Send(AData, ASize);
}

void TIdInterceptThrottler::Throttle(TPace& pace, size_t size) {
  int bitsPerSec = pace.BitsPerSec.load(std::memory_order_relaxed);
  if (bitsPerSec <= 0 || size == 0) return;
  auto duration = std::chrono::duration_cast<TClock::duration>(
      std::chrono::duration<double>(static_cast<double>(size) * 8.0 / bitsPerSec));
  std::unique_lock<std::mutex> guard(FLock);
  // Time spent idle is not saved up: the rate counts from whichever comes later.
  TClock::time_point now = TClock::now();
  pace.Next = std::max(pace.Next, now) + duration;
  TClock::time_point until = pace.Next;
  FWake.wait_until(guard, until, [this] { return FDisconnected; });
}

// Server logs

TIdServerInterceptLogConnection::TIdServerInterceptLogConnection(
    TIdServerInterceptLogBase* AServerLog, TIdTCPConnection* AConnection)
    : FServerLog(AServerLog), FPeer("0.0.0.0:0") {
  if (AConnection != nullptr && !AConnection->Binding().PeerIP().empty())
    FPeer =
        AConnection->Binding().PeerIP() + ":" + std::to_string(AConnection->Binding().PeerPort());
}

void TIdServerInterceptLogConnection::LogWriteString(std::string_view AText) {
  FServerLog->DoLogWriteString(AText);
}

void TIdServerInterceptLogConnection::LogReceivedData(const std::string& AText,
                                                      const std::string& AData) {
  LogWriteString(FPeer + " " + FormatLine("Recv", AText, AData));
}

void TIdServerInterceptLogConnection::LogSentData(const std::string& AText,
                                                  const std::string& AData) {
  LogWriteString(FPeer + " " + FormatLine("Sent", AText, AData));
}

void TIdServerInterceptLogConnection::LogStatus(const std::string& AText) {
  LogWriteString(FPeer + " " + FormatLine("Stat", TimeText(), AText));
}

std::unique_ptr<TIdConnectionIntercept> TIdServerInterceptLogBase::Accept(
    TIdTCPConnection* AConnection) {
  auto log = std::make_unique<TIdServerInterceptLogConnection>(this, AConnection);
  log->LogTime = LogTime;
  log->ReplaceCRLF = ReplaceCRLF;
  log->SetActive(Active);
  return log;
}

TIdServerInterceptLogFile::~TIdServerInterceptLogFile() = default;

std::string TIdServerInterceptLogFile::Filename() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FFilename;
}

void TIdServerInterceptLogFile::SetFilename(std::string value) {
  std::lock_guard<std::mutex> guard(FLock);
  FFilename = std::move(value);
}

void TIdServerInterceptLogFile::Init() {
  std::lock_guard<std::mutex> guard(FLock);
  if (FFile && FOpenName == FFilename) return;
  FFile = OpenLogFile(FFilename);
  FOpenName = FFilename;
}

void TIdServerInterceptLogFile::DoLogWriteString(std::string_view AText) {
  std::lock_guard<std::mutex> guard(FLock);
  if (FFile) FFile->WriteBuffer(AText);
}
