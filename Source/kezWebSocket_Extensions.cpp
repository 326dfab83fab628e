#include "kezWebSocket_Extensions.h"

#include "SysUtils.h"

namespace {

constexpr const char* kHeaderName = "Sec-WebSocket-Extensions: ";

bool Names(const std::string& offer, const std::string& name) {
  return LowerCase(offer).find(name) != std::string::npos;
}

}  // namespace

void TkezWSExtensions::Assign(const TkezWSExtensions& source) {
  FDeflateFrame.Assign(source.FDeflateFrame);
  FPerMessage_Deflate.Assign(source.FPerMessage_Deflate);
  SetMode(source.FMode);
  SetMaxMessageSize(source.FMaxMessageSize);
}

bool TkezWSExtensions::SameSettings(const TkezWSExtensions& aOther) const noexcept {
  const auto sameBase = [](const TkezWSExtension_Base& a, const TkezWSExtension_Base& b) {
    return a.Enabled() == b.Enabled() && a.Mode() == b.Mode() &&
           a.MaxMessageSize() == b.MaxMessageSize();
  };
  const TkezWSExtension_PerMessage_Deflate& a = FPerMessage_Deflate;
  const TkezWSExtension_PerMessage_Deflate& b = aOther.FPerMessage_Deflate;
  return FMode == aOther.FMode && FMaxMessageSize == aOther.FMaxMessageSize &&
         sameBase(FDeflateFrame, aOther.FDeflateFrame) &&
         FDeflateFrame.WindowBits() == aOther.FDeflateFrame.WindowBits() && sameBase(a, b) &&
         a.ServerMaxWindowBits() == b.ServerMaxWindowBits() &&
         a.ServerNoContextTakeOver() == b.ServerNoContextTakeOver() &&
         a.ClientMaxWindowBits() == b.ClientMaxWindowBits() &&
         a.ClientNoContextTakeOver() == b.ClientNoContextTakeOver() && a.MemLevel() == b.MemLevel();
}

void TkezWSExtensions::SetMode(TwsApplicationMode value) noexcept {
  FMode = value;
  FDeflateFrame.SetMode(value);
  FPerMessage_Deflate.SetMode(value);
}

void TkezWSExtensions::SetMaxMessageSize(int64_t value) noexcept {
  FMaxMessageSize = value < 0 ? 0 : value;
  FDeflateFrame.SetMaxMessageSize(FMaxMessageSize);
  FPerMessage_Deflate.SetMaxMessageSize(FMaxMessageSize);
}

bool TkezWSExtensions::Compression() const noexcept {
  return FPerMessage_Deflate.Active() || FDeflateFrame.Active();
}

const TStringList& TkezWSExtensions::List() {
  FList.Clear();
  if (FPerMessage_Deflate.Active()) FList.Add("permessage-deflate");
  if (FDeflateFrame.Active()) FList.Add("x-webkit-deflate-frame");
  return FList;
}

void TkezWSExtensions::DecodeExtensions(const std::string& aExtensions) {
  TStringList offers;
  offers.StrictDelimiter = true;
  offers.Delimiter = ',';
  offers.QuoteChar = '"';
  offers.SetDelimitedText(aExtensions);

  // Both extensions compress with RSV1, so at most one may be answered; the standard one wins
  // wherever it stands in the list.
  if (FPerMessage_Deflate.Enabled() && !FPerMessage_Deflate.Active()) {
    for (const std::string& offer : offers) {
      if (Names(offer, "permessage-deflate")) {
        FPerMessage_Deflate.DecodeExtension(offer);
        break;
      }
    }
  }
  if (!FPerMessage_Deflate.Active() && FDeflateFrame.Enabled() && !FDeflateFrame.Active()) {
    for (const std::string& offer : offers) {
      if (Names(offer, FDeflateFrame.GetName())) {
        FDeflateFrame.DecodeExtension(offer);
        break;
      }
    }
  }
  FExtensionNegotiated = Compression();
}

void TkezWSExtensions::WriteHeader(TStringList& aHeader) const {
  if (FMode == appClient) {
    std::string offers;
    for (const TkezWSExtension_Base* extension :
         {static_cast<const TkezWSExtension_Base*>(&FPerMessage_Deflate),
          static_cast<const TkezWSExtension_Base*>(&FDeflateFrame)}) {
      if (!extension->Enabled()) continue;
      if (!offers.empty()) offers += ", ";
      offers += extension->GetName();
    }
    if (!offers.empty()) aHeader.Add(kHeaderName + offers);
    return;
  }
  if (FPerMessage_Deflate.Active()) aHeader.Add(FPerMessage_Deflate.GetHeaderExtension());
  if (FDeflateFrame.Active()) aHeader.Add(FDeflateFrame.GetHeaderExtension());
}

void TkezWSExtensions::DecodeHeader(uint8_t aByte) {
  if (FPerMessage_Deflate.Active()) FPerMessage_Deflate.DecodeHeader(aByte);
  if (FDeflateFrame.Active()) FDeflateFrame.DecodeHeader(aByte);
}

void TkezWSExtensions::EncodeHeader(uint8_t& aByte) {
  if (FPerMessage_Deflate.Active()) FPerMessage_Deflate.EncodeHeader(aByte);
  if (FDeflateFrame.Active()) FDeflateFrame.EncodeHeader(aByte);
}

TkezWSExtension_Base* TkezWSExtensions::ActiveExtension() noexcept {
  if (FPerMessage_Deflate.Active()) return &FPerMessage_Deflate;
  if (FDeflateFrame.Active()) return &FDeflateFrame;
  return nullptr;
}

void TkezWSExtensions::ReadStream(TStream* aStream) {
  if (aStream == nullptr || aStream->Size() == 0) return;
  TkezWSExtension_Base* extension = ActiveExtension();
  if (extension != nullptr && extension->MessageCompressed()) extension->InflateFrame(*aStream);
}

void TkezWSExtensions::WriteStream(TStream* aStream) {
  if (aStream == nullptr) return;
  if (TkezWSExtension_Base* extension = ActiveExtension()) extension->DeflateFrame(*aStream);
}

bool TkezWSExtensions::ReadMessage(TBytes& aMessage) {
  TkezWSExtension_Base* extension = ActiveExtension();
  if (extension == nullptr || !extension->MessageCompressed() || aMessage.empty()) return false;
  extension->InflateMessage(aMessage);
  return true;
}

bool TkezWSExtensions::WriteMessage(TBytes& aMessage) {
  TkezWSExtension_Base* extension = ActiveExtension();
  if (extension == nullptr) return false;
  extension->DeflateMessage(aMessage);
  return true;
}
