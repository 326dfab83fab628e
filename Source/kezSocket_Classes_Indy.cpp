#include "kezSocket_Classes_Indy.h"

void TkezIdConnectionLink::Bind(TIdTCPConnection* aConnection) {
  std::unique_lock<std::shared_mutex> hold(FLock);
  if (FConnection != nullptr) FConnection->IOHandler()->SetSendWake(nullptr);
  FConnection = aConnection;
  FBound.store(aConnection != nullptr, std::memory_order_release);
  if (aConnection != nullptr) {
    // Writers on other threads reach the connection through this link: they wake its reader.
    aConnection->IOHandler()->SetSendWake(&FWake);
    TakeAddresses(*aConnection);
  } else {
    // Nothing waits on an unbound link: the descriptor goes now, not with the object (which a
    // delayed release may keep for a minute).
    FWake.Release();
  }
}

void TkezIdConnectionLink::TakeAddresses(TIdTCPConnection& aConnection) {
  // A binding that cannot be read leaves what is cached.
  try {
    const TIdSocketHandle& binding = aConnection.Binding();
    std::lock_guard<std::mutex> guard(FAddressLock);
    if (FAddresses.IP.empty()) FAddresses.IP = binding.PeerIP();
    if (FAddresses.Port == 0) FAddresses.Port = binding.PeerPort();
    if (FAddresses.LocalIP.empty()) FAddresses.LocalIP = binding.IP();
    if (FAddresses.LocalPort == 0) FAddresses.LocalPort = binding.Port();
    FAddresses.IPVersion = binding.IPVersion() == Id_IPv6 ? ipV6 : ipV4;
  } catch (...) {
  }
}

TkezIdAddresses TkezIdConnectionLink::Addresses() {
  {
    std::lock_guard<std::mutex> guard(FAddressLock);
    if (!FAddresses.IP.empty() && FAddresses.Port != 0 && !FAddresses.LocalIP.empty() &&
        FAddresses.LocalPort != 0) {
      return FAddresses;
    }
  }
  With([this](TIdTCPConnection& connection) { TakeAddresses(connection); });
  std::lock_guard<std::mutex> guard(FAddressLock);
  return FAddresses;
}

size_t TkezIdConnectionLink::InputSize() const {
  size_t size = 0;
  With([&](TIdTCPConnection& connection) { size = connection.IOHandler()->InputBuffer().Size(); });
  return size;
}

std::span<const uint8_t> TkezIdConnectionLink::PeekInput() const {
  std::string_view bytes;
  With(
      [&](TIdTCPConnection& connection) { bytes = connection.IOHandler()->InputBuffer().Bytes(); });
  return {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
}

size_t TkezIdConnectionLink::ConsumeInput(size_t aCount) {
  size_t removed = 0;
  With([&](TIdTCPConnection& connection) {
    TIdBuffer& buffer = connection.IOHandler()->InputBuffer();
    removed = std::min(aCount, buffer.Size());
    buffer.Remove(removed);
  });
  return removed;
}

size_t TkezIdConnectionLink::ReadBytes(TBytes& aBytes, int64_t aCount) {
  size_t moved = 0;
  With([&](TIdTCPConnection& connection) {
    TIdBuffer& buffer = connection.IOHandler()->InputBuffer();
    const size_t before = aBytes.size();
    buffer.ExtractToBytes(aBytes, aCount < 0 ? -1 : static_cast<ssize_t>(aCount), true);
    moved = aBytes.size() - before;
  });
  return moved;
}

bool TkezIdConnectionLink::WaitForInput(int aTimeOut) {
  bool arrived = false;
  With([&](TIdTCPConnection& connection) {
    arrived = connection.IOHandler()->CheckForDataOnSource(aTimeOut, FWake);
  });
  return arrived;
}

void TkezIdConnectionLink::ClearInput() {
  With([](TIdTCPConnection& connection) {
    TIdBuffer& buffer = connection.IOHandler()->InputBuffer();
    if (!buffer.IsEmpty()) buffer.Clear();
  });
}
