// Failure injection: a transport that passes every call to the real one under it until the
// chosen read or write, which fails as a reset socket does, and a hook that puts such a
// transport under the connections a server accepts.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>

#include "IdSocket.h"
#include "IdTCPServer.h"
#include "IdTransport.h"

namespace faulttest {

// Which call fails, counted from 1 over the transport's life; 0: none.
struct TFaultPlan {
  int FailingRead = 0;
  int FailingWrite = 0;
  int Error = ECONNRESET;
};

// What one transport did, shared with the test: it outlives the transport, whose end it records.
struct TFaultRecord {
  std::atomic<int> Reads{0};
  std::atomic<int> Writes{0};
  std::atomic<size_t> BytesRead{0};
  std::atomic<bool> Failed{false};
  std::atomic<bool> Destroyed{false};
};

// Raises EIdSocketError with the plan's errno on the failing call, as the socket transport does.
// A failing write first sends half of its bytes, so the peer sees the stream cut inside what was
// being written. From the failure on the socket stays broken for every thread: a wait for input
// ends at once, and every read and write raises.
class TFailingTransport : public TIdTransport {
 public:
  TFailingTransport(TIdTransportPtr inner, TFaultPlan plan, std::shared_ptr<TFaultRecord> record)
      : FInner(std::move(inner)), FPlan(plan), FRecord(std::move(record)) {}
  ~TFailingTransport() override { FRecord->Destroyed.store(true); }

  void Open() override { FInner->Open(); }

  using TIdTransport::WaitReadable;
  TIdWaitResult WaitReadable(int timeoutMs, int wakeHandle) override {
    if (FRecord->Failed.load()) return TIdWaitResult::Readable;
    return FInner->WaitReadable(timeoutMs, wakeHandle);
  }

  size_t Receive(void* buffer, size_t size) override {
    const int call = ++FRecord->Reads;
    if (FRecord->Failed.load() || call == FPlan.FailingRead) Fail();
    const size_t received = FInner->Receive(buffer, size);
    FRecord->BytesRead += received;
    return received;
  }

  void Send(const void* data, size_t size) override {
    const int call = ++FRecord->Writes;
    if (FRecord->Failed.load()) Fail();
    if (call == FPlan.FailingWrite) {
      FInner->Send(data, size / 2);
      Fail();
    }
    FInner->Send(data, size);
  }

  void Close(bool notifyPeer) override { FInner->Close(notifyPeer); }
  bool Connected() const override { return FInner->Connected(); }
  int Handle() const override { return FInner->Handle(); }
  bool PassThrough() const override { return FInner->PassThrough(); }
  std::string SelectedALPN() const override { return FInner->SelectedALPN(); }

 private:
  [[noreturn]] void Fail() {
    // A thread waiting to read wakes up, as it does when the socket breaks, and meets the error.
    if (!FRecord->Failed.exchange(true)) ::shutdown(FInner->Handle(), SHUT_RD);
    RaiseSocketError(FPlan.Error);
  }

  TIdTransportPtr FInner;
  const TFaultPlan FPlan;
  std::shared_ptr<TFaultRecord> FRecord;
};

// Wraps the transport of every connection the server accepts. Each takes the oldest plan not yet
// taken, or none (it never fails); so a test that opens its connections one at a time knows which
// plan each one got. The server's hook shares the queue of plans: either may outlive the other.
class TFaultInjector {
 public:
  explicit TFaultInjector(TIdTCPServer& server) : FPlans(std::make_shared<TPlans>()) {
    server.OnWrapTransport = [plans = FPlans](TIdTransportPtr transport) -> TIdTransportPtr {
      TFaultPlan plan;
      auto record = std::make_shared<TFaultRecord>();
      {
        std::lock_guard<std::mutex> guard(plans->Lock);
        if (!plans->Queue.empty()) {
          std::tie(plan, record) = plans->Queue.front();
          plans->Queue.pop_front();
        }
      }
      return std::make_unique<TFailingTransport>(std::move(transport), plan, std::move(record));
    };
  }

  // The next connection accepted fails by plan; what its transport does is recorded in the
  // answer.
  std::shared_ptr<TFaultRecord> FailNext(TFaultPlan plan) {
    auto record = std::make_shared<TFaultRecord>();
    std::lock_guard<std::mutex> guard(FPlans->Lock);
    FPlans->Queue.emplace_back(plan, record);
    return record;
  }

 private:
  struct TPlans {
    std::mutex Lock;
    std::deque<std::pair<TFaultPlan, std::shared_ptr<TFaultRecord>>> Queue;
  };
  std::shared_ptr<TPlans> FPlans;
};

}  // namespace faulttest
