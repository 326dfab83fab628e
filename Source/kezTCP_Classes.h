// The TCP level of connections and components: the last messages received, the must-disconnect
// flag and the end-of-message delimiter of raw TCP.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "Classes.h"
#include "kezSocket_Classes.h"

// How raw-TCP input is split into messages.
enum TtcpEOFScanBuffer { eofScanNone, eofScanLatestBytes, eofScanAllBytes };

class TkezTCPConnection_Base : public TkezSocketConnection {
 public:
  TkezTCPConnection_Base();
  ~TkezTCPConnection_Base() override;

  // Closes the socket once; nothing at this level.
  virtual void DoDisconnect() {}

  // The last text message received; written by the connection's thread, polled by
  // WriteAndWaitData on others.
  std::string MsgReceived() const { return LockedRead(stMsgReceived); }
  void SetMsgReceived(std::string_view value) { LockedWrite(stMsgReceived, value); }
  // The last binary message received, made on first use; used on the connection's thread only.
  TMemoryStream& MsgBinaryReceived();
  std::string MsgException() const { return LockedRead(stMsgException); }
  void SetMsgException(std::string_view value) { LockedWrite(stMsgException, value); }

  bool MustDisconnect() const noexcept { return FMustDisconnect.load(std::memory_order_acquire); }
  void SetMustDisconnect(bool value) noexcept {
    FMustDisconnect.store(value, std::memory_order_release);
  }

  // Set before the connection reads.
  TtcpEOFScanBuffer TCPEndOfFrameScanBuffer() const noexcept { return FTCPEndOfFrameScanBuffer; }
  void SetTCPEndOfFrameScanBuffer(TtcpEOFScanBuffer value) noexcept {
    FTCPEndOfFrameScanBuffer = value;
  }
  const TBytes& TCPEndOfFrame() const noexcept { return FTCPEndOfFrame; }
  void AddTCPEndOfFrame(uint8_t aByte) { FTCPEndOfFrame.push_back(aByte); }
  void ClearTCPEndOfFrame() noexcept { FTCPEndOfFrame.clear(); }

 protected:
  std::unique_ptr<TMemoryStream> FMsgBinaryReceived;

 private:
  std::atomic<bool> FMustDisconnect{false};
  TtcpEOFScanBuffer FTCPEndOfFrameScanBuffer = eofScanNone;
  TBytes FTCPEndOfFrame;
};

class TkezTCPConnection : public TkezTCPConnection_Base {};

class TkezTCPComponent_Base : public TkezSocketComponent_Base {};
