#include "kezTCP_Classes.h"

TkezTCPConnection_Base::TkezTCPConnection_Base() = default;

TkezTCPConnection_Base::~TkezTCPConnection_Base() = default;

TMemoryStream& TkezTCPConnection_Base::MsgBinaryReceived() {
  if (!FMsgBinaryReceived) FMsgBinaryReceived = std::make_unique<TMemoryStream>();
  return *FMsgBinaryReceived;
}
