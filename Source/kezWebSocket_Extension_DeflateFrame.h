// x-webkit-deflate-frame: the older deflate extension of WebKit browsers. It has no parameters
// to negotiate; both directions use WindowBits and keep their context.
#pragma once

#include <cstdint>
#include <string>

#include "kezWebSocket_Extension_Base.h"

class TkezWSExtension_DeflateFrame : public TkezWSExtension_Base {
 public:
  TkezWSExtension_DeflateFrame();

  // "x-webkit-deflate-frame"
  std::string GetName() const override;
  // Activates the extension; parameters of the offer are ignored.
  bool DecodeExtension(const std::string& aExtension) override;
  // Copies mode, Enabled and WindowBits.
  void Assign(const TkezWSExtension_Base& source) override;

  // zlib's default level and memory level 1.
  TkezWSDeflateParams DeflateParams() const override;
  TkezWSDeflateParams InflateParams() const override;

  int32_t WindowBits() const noexcept { return FWindowBits; }
  // 8 to 15; others raise "Invalid Value for WindowBits %d" and keep the value.
  void SetWindowBits(int32_t value);

 private:
  int32_t FWindowBits = 15;
};
