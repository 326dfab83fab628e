// Common ground of the WebSocket compression extensions: the side an extension works for, the
// zlib raw-deflate engine with per-connection preset dictionaries, and the extension base class.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "Classes.h"
#include "Exceptions.h"

// Which side of a connection an extension set works for.
enum TwsApplicationMode { appNone, appServer, appClient };

// A decompressed message would pass the connection's message size limit; the frame codec closes
// the connection with 1009 (message too big) on it.
KEZ_DECLARE_EXCEPTION(EkezWSMessageTooBig, Exception);
// zlib failures: "ZLib Error (%d)" with zlib's result code.
KEZ_DECLARE_EXCEPTION(EZLibError, Exception);
KEZ_DECLARE_EXCEPTION(EZCompressionError, EZLibError);
KEZ_DECLARE_EXCEPTION(EZDecompressionError, EZLibError);

// A sync flush's empty stored block followed by an empty final block with fixed codes: cut from
// every compressed message, put back before inflating one.
inline constexpr uint8_t kezWSDeflateTrailer[6] = {0x00, 0x00, 0xFF, 0xFF, 0x03, 0x00};

// Default limit of a received message, decompressed; 0 stands for no limit.
inline constexpr int64_t kezWSDefaultMaxMessageSize = int64_t{64} * 1024 * 1024;

// Raises Exception "Invalid Value for WindowBits %d" unless value is 8 to 15.
void kezCheckWindowBits(int32_t value);

// The newest uncompressed bytes of one direction: the preset dictionary of the next message.
// zlib never looks further back than its largest window, so older bytes are dropped; the buffer
// keeps a window of slack so that appending compacts it only once per window's worth of bytes.
class TkezWSDeflateHistory {
 public:
  static constexpr size_t Window = size_t{1} << 15;

  void Append(std::span<const uint8_t> bytes);
  // Up to count of the newest bytes, oldest first.
  std::span<const uint8_t> Newest(size_t count) const noexcept;
  size_t Size() const noexcept { return FBytes.size(); }

 private:
  TBytes FBytes;
};

// How one direction compresses: zlib parameters and whether the previous messages serve as the
// preset dictionary (context takeover).
struct TkezWSDeflateParams {
  int32_t WindowBits = 15;
  int32_t Level = 1;
  int32_t MemLevel = 9;
  bool ContextTakeOver = true;
};

// How many codecs of the process may keep their deflate stream from one message to the next
// (a few hundred KiB of zlib state each). Shared by all connections; 0, the default, lets none.
class TkezWSDeflateStreams {
 public:
  static void SetLimit(int32_t aLimit) noexcept;
  static int32_t Limit() noexcept;
  static int32_t InUse() noexcept;
  // A place for one stream; false when all are taken.
  static bool Acquire() noexcept;
  static void Release() noexcept;
};

class TkezWSKeptDeflater;

// One connection's compressor and decompressor. With context takeover the compressor keeps one
// zlib stream for the connection's life while TkezWSDeflateStreams has a place for it;
// otherwise a new raw stream serves each message, the previous messages of the same direction
// being its preset dictionary when context takeover holds. The decompressor makes one per
// message. Not thread-safe: the connection serialises calls.
class TkezWSDeflateCodec {
 public:
  TkezWSDeflateCodec();
  ~TkezWSDeflateCodec();
  TkezWSDeflateCodec(const TkezWSDeflateCodec&) = delete;
  TkezWSDeflateCodec& operator=(const TkezWSDeflateCodec&) = delete;

  // Compresses one whole message with a sync flush and without the trailer; an empty message
  // gives the single byte 00. With context takeover the history grows by the message once it
  // is compressed. A window of 8 bits, which zlib cannot compress with, yields literals only.
  // Raises EZCompressionError.
  void Compress(std::span<const uint8_t> input, TBytes& output, const TkezWSDeflateParams& params);
  // Inflates one whole message followed by the trailer. Output grows in bounded steps and stops
  // with EkezWSMessageTooBig as soon as it would pass maxSize (0 = no limit). Raises
  // EZDecompressionError on corrupt data. An empty input gives an empty output. With context
  // takeover the history grows by the output, on success only.
  void Decompress(std::span<const uint8_t> input, TBytes& output, int32_t windowBits,
                  bool contextTakeOver, int64_t maxSize);

  // In place through a scratch buffer whose memory is reused by the next call.
  void CompressInPlace(TBytes& message, const TkezWSDeflateParams& params);
  void DecompressInPlace(TBytes& message, int32_t windowBits, bool contextTakeOver,
                         int64_t maxSize);

  // A stream's whole contents, from position 0; the result replaces them and is rewound.
  void CompressStream(TStream& stream, const TkezWSDeflateParams& params);
  void DecompressStream(TStream& stream, int32_t windowBits, bool contextTakeOver, int64_t maxSize);

  const TkezWSDeflateHistory& DeflateHistory() const noexcept { return FDeflateHistory; }
  const TkezWSDeflateHistory& InflateHistory() const noexcept { return FInflateHistory; }
  // The compressor holds a stream of its own (and one of TkezWSDeflateStreams' places).
  bool KeepsDeflateStream() const noexcept { return FKept != nullptr; }

 private:
  void KeepScratch(TBytes& used) noexcept;
  // The message through the kept stream, made (and given the history as dictionary) on first
  // use; false when no stream may be kept for params.
  bool CompressKept(std::span<const uint8_t> input, TBytes& output,
                    const TkezWSDeflateParams& params);

  std::unique_ptr<TkezWSKeptDeflater> FKept;

  TkezWSDeflateHistory FDeflateHistory;
  TkezWSDeflateHistory FInflateHistory;
  TBytes FScratch;
};

// One compression extension of a connection. The server's set holds the configuration; each
// connection's set is a copy (Assign) that negotiation activates and adjusts. Every extension
// here compresses with zlib raw deflate: the base keeps the connection's dictionaries and the
// RSV1 bookkeeping, and subclasses say which zlib parameters each direction uses.
class TkezWSExtension_Base {
 public:
  TkezWSExtension_Base() = default;
  TkezWSExtension_Base(const TkezWSExtension_Base&) = delete;
  TkezWSExtension_Base& operator=(const TkezWSExtension_Base&) = delete;
  virtual ~TkezWSExtension_Base() = default;

  // "Sec-WebSocket-Extensions: " followed by HeaderExtension.
  virtual std::string GetHeaderExtension() const;
  // Reads one offer (or, in client mode, the server's answer); false when it is not taken.
  virtual bool DecodeExtension(const std::string& aExtension) { return false; }
  // Records RSV1 of the first byte of a received data message.
  virtual void DecodeHeader(uint8_t aByte) { FMessageCompressed = (aByte & 0x40) != 0; }
  // Sets RSV1 in the first byte of an outgoing data message.
  virtual void EncodeHeader(uint8_t& aByte) { aByte |= 0x40; }
  virtual std::string GetName() const = 0;
  // Copies Enabled and MaxMessageSize; subclasses add their settings.
  virtual void Assign(const TkezWSExtension_Base& source);

  // Compress an outgoing message / decompress a received one in place with the negotiated
  // parameters. The stream forms take the whole stream and leave the result rewound.
  void DeflateFrame(TStream& aStream);
  void InflateFrame(TStream& aStream);
  void DeflateMessage(TBytes& aMessage);
  void InflateMessage(TBytes& aMessage);

  bool Active() const noexcept { return FActive; }
  void SetActive(bool value) noexcept { FActive = value; }
  bool Enabled() const noexcept { return FEnabled; }
  void SetEnabled(bool value) noexcept { FEnabled = value; }
  TwsApplicationMode Mode() const noexcept { return FMode; }
  void SetMode(TwsApplicationMode value) noexcept { FMode = value; }
  const std::string& HeaderExtension() const noexcept { return FHeaderExtension; }
  // RSV1 of the message being received.
  bool MessageCompressed() const noexcept { return FMessageCompressed; }
  // Limit of a decompressed received message in bytes; 0 = none.
  int64_t MaxMessageSize() const noexcept { return FMaxMessageSize; }
  void SetMaxMessageSize(int64_t value) noexcept { FMaxMessageSize = value < 0 ? 0 : value; }
  const TkezWSDeflateCodec& Codec() const noexcept { return FCodec; }

  // This side's compressor, as negotiated.
  virtual TkezWSDeflateParams DeflateParams() const = 0;
  // The peer's compressor, as negotiated: its window and context takeover decide the inflater's.
  virtual TkezWSDeflateParams InflateParams() const = 0;

 protected:
  bool FActive = false;
  bool FEnabled = false;
  TwsApplicationMode FMode = appNone;
  std::string FHeaderExtension;
  bool FMessageCompressed = false;
  int64_t FMaxMessageSize = kezWSDefaultMaxMessageSize;
  TkezWSDeflateCodec FCodec;
};
