// A connection's set of compression extensions: negotiation from the Sec-WebSocket-Extensions
// header, the response header, and the hooks through which the frame codec compresses outgoing
// and decompresses received messages.
#pragma once

#include <cstdint>
#include <string>

#include "Classes.h"
#include "kezWebSocket_Extension_Base.h"
#include "kezWebSocket_Extension_DeflateFrame.h"
#include "kezWebSocket_Extension_PerMessage_Deflate.h"

// The server's set holds the configuration and is never negotiated; each connection's set is a
// copy of it (Assign) negotiated once during the handshake, after which at most one extension is
// active for the life of the connection.
//
// Message contract for the frame codec: one compression per whole data message, RSV1 on its
// first frame only (EncodeHeader), DecodeHeader with the first frame's byte, and decompression
// of the whole joined message. Not thread-safe: the connection serialises all calls.
class TkezWSExtensions {
 public:
  TkezWSExtensions() = default;
  TkezWSExtensions(const TkezWSExtensions&) = delete;
  TkezWSExtensions& operator=(const TkezWSExtensions&) = delete;

  // Copies the mode, the message size limit and both extensions' settings; not what negotiation
  // or messages left behind.
  void Assign(const TkezWSExtensions& source);
  // Whether Assign from aOther would copy the settings this set already has.
  bool SameSettings(const TkezWSExtensions& aOther) const noexcept;

  TkezWSExtension_DeflateFrame& DeflateFrame() noexcept { return FDeflateFrame; }
  const TkezWSExtension_DeflateFrame& DeflateFrame() const noexcept { return FDeflateFrame; }
  TkezWSExtension_PerMessage_Deflate& PerMessage_Deflate() noexcept { return FPerMessage_Deflate; }
  const TkezWSExtension_PerMessage_Deflate& PerMessage_Deflate() const noexcept {
    return FPerMessage_Deflate;
  }

  TwsApplicationMode Mode() const noexcept { return FMode; }
  // Stores the mode in the set and in both extensions.
  void SetMode(TwsApplicationMode value) noexcept;
  // Limit of a decompressed received message in bytes (default 64 MiB, 0 = none), passed to
  // both extensions.
  int64_t MaxMessageSize() const noexcept { return FMaxMessageSize; }
  void SetMaxMessageSize(int64_t value) noexcept;

  // Some extension became active in DecodeExtensions: RSV bits are allowed on data frames.
  bool ExtensionNegotiated() const noexcept { return FExtensionNegotiated; }
  // Either extension is active.
  bool Compression() const noexcept;
  // Names of the active extensions, "permessage-deflate" first; refilled on each call.
  const TStringList& List();

  // Negotiation with the value of Sec-WebSocket-Extensions: in server mode the client's offers,
  // in client mode the server's answer. The value is split at commas (strictly; a part in
  // double quotes may hold commas). Permessage-deflate, when enabled, takes the first offer
  // that names it; only when no offer does, deflate-frame, when enabled, takes the first that
  // names it. Names are found anywhere in an offer, ignoring letter case. A bad window value
  // raises (EConvertError or "Invalid Value for WindowBits %d") and fails the handshake.
  void DecodeExtensions(const std::string& aExtensions);
  // Server mode: one line "Sec-WebSocket-Extensions: ..." answering the active extension, none
  // when nothing is active. Client mode: one line offering the enabled extensions.
  void WriteHeader(TStringList& aHeader) const;

  // RSV1 bookkeeping: the first byte of each received data message / of each outgoing one.
  void DecodeHeader(uint8_t aByte);
  void EncodeHeader(uint8_t& aByte);

  // Decompresses a complete received message in place when its first frame had RSV1; nothing
  // for a null or empty stream or an uncompressed message. The result is rewound. Raises
  // EkezWSMessageTooBig (close code 1009) or EZDecompressionError.
  void ReadStream(TStream* aStream);
  // Compresses a whole outgoing message in place when an extension is active; the result is
  // rewound. An empty message becomes the single byte 00 (an empty stored block without its
  // sync-flush tail), which every inflater reads as nothing. Raises EZCompressionError.
  void WriteStream(TStream* aStream);

  // The same on bytes, reusing buffers between messages; true when the message was converted.
  bool ReadMessage(TBytes& aMessage);
  bool WriteMessage(TBytes& aMessage);

 private:
  // The extension that compresses: permessage-deflate before deflate-frame; null when none.
  TkezWSExtension_Base* ActiveExtension() noexcept;

  TkezWSExtension_DeflateFrame FDeflateFrame;
  TkezWSExtension_PerMessage_Deflate FPerMessage_Deflate;
  TwsApplicationMode FMode = appNone;
  int64_t FMaxMessageSize = kezWSDefaultMaxMessageSize;
  bool FExtensionNegotiated = false;
  TStringList FList;
};
