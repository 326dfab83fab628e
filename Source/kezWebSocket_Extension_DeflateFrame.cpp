#include "kezWebSocket_Extension_DeflateFrame.h"

#include <zlib.h>

namespace {
constexpr const char* kName = "x-webkit-deflate-frame";
}  // namespace

TkezWSExtension_DeflateFrame::TkezWSExtension_DeflateFrame() {
  FHeaderExtension = kName;
}

std::string TkezWSExtension_DeflateFrame::GetName() const {
  return kName;
}

bool TkezWSExtension_DeflateFrame::DecodeExtension(const std::string& aExtension) {
  FActive = true;
  return true;
}

void TkezWSExtension_DeflateFrame::Assign(const TkezWSExtension_Base& source) {
  TkezWSExtension_Base::Assign(source);
  FMode = source.Mode();
  if (auto* other = dynamic_cast<const TkezWSExtension_DeflateFrame*>(&source))
    FWindowBits = other->FWindowBits;
}

void TkezWSExtension_DeflateFrame::SetWindowBits(int32_t value) {
  kezCheckWindowBits(value);
  FWindowBits = value;
}

TkezWSDeflateParams TkezWSExtension_DeflateFrame::DeflateParams() const {
  return {FWindowBits, Z_DEFAULT_COMPRESSION, 1, true};
}

TkezWSDeflateParams TkezWSExtension_DeflateFrame::InflateParams() const {
  return {FWindowBits, Z_DEFAULT_COMPRESSION, 1, true};
}
