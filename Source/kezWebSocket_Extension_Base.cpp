#include "kezWebSocket_Extension_Base.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "Format.h"

namespace {

// zlib counts bytes in 32-bit unsigned integers; longer buffers go in pieces.
constexpr size_t kMaxZlibChunk = size_t{1} << 30;
// Output of the inflater grows by at least this much at a time.
constexpr size_t kInflateStep = size_t{64} * 1024;
// A scratch buffer larger than this is released instead of kept for the next message, so that
// one big message does not pin memory on an idle connection.
constexpr size_t kKeepScratch = size_t{256} * 1024;

uInt ZlibCount(size_t count) noexcept {
  return static_cast<uInt>(std::min(count, kMaxZlibChunk));
}

Bytef* ZlibInput(const uint8_t* bytes) noexcept {
  return const_cast<Bytef*>(bytes);
}

[[noreturn]] void RaiseCompressionError(int code) {
  throw EZCompressionError(Format("ZLib Error (%d)", {code}));
}

[[noreturn]] void RaiseDecompressionError(int code) {
  throw EZDecompressionError(Format("ZLib Error (%d)", {code}));
}

[[noreturn]] void RaiseMessageTooBig(int64_t maxSize) {
  throw EkezWSMessageTooBig(
      Format("Decompressed message exceeds the size limit of %d bytes", {maxSize}));
}

// zlib's working memory for the streams made per message. Its blocks of 64 to 128 KiB would
// otherwise go back to the system at every message and be mapped and faulted in again for the
// next (most of the cost of compressing a short message); freed blocks wait here for a stream
// that asks for the same size. Shared by all connections and bounded, so that it holds the
// memory of a few streams rather than of one per connection.
class TZlibMemoryPool {
 public:
  static TZlibMemoryPool& Instance() {
    // Never destroyed: a stream may still be freed while the process exits.
    static TZlibMemoryPool* pool = new TZlibMemoryPool;
    return *pool;
  }

  static voidpf Alloc(voidpf, uInt items, uInt size) {
    return Instance().Take(static_cast<size_t>(items) * size);
  }
  static void Free(voidpf, voidpf address) { Instance().Give(address); }

 private:
  // Each block starts with its size; the header keeps the usable part 16-byte aligned.
  static constexpr size_t kHeader = 16;
  static constexpr size_t kMaxCached = size_t{4} << 20;

  void* Take(size_t size) {
    {
      std::lock_guard<std::mutex> lock(FLock);
      for (size_t i = FFree.size(); i-- > 0;) {
        if (FFree[i].first != size) continue;
        uint8_t* block = FFree[i].second;
        FFree[i] = FFree.back();
        FFree.pop_back();
        FCached -= size;
        return block + kHeader;
      }
    }
    auto* block = static_cast<uint8_t*>(std::malloc(size + kHeader));
    if (block == nullptr) return Z_NULL;
    std::memcpy(block, &size, sizeof size);
    return block + kHeader;
  }

  void Give(void* address) {
    if (address == nullptr) return;
    uint8_t* block = static_cast<uint8_t*>(address) - kHeader;
    size_t size;
    std::memcpy(&size, block, sizeof size);
    {
      std::lock_guard<std::mutex> lock(FLock);
      if (FCached + size <= kMaxCached) {
        FFree.emplace_back(size, block);
        FCached += size;
        return;
      }
    }
    std::free(block);
  }

  std::mutex FLock;
  std::vector<std::pair<size_t, uint8_t*>> FFree;
  size_t FCached = 0;
};

z_stream PooledStream() {
  z_stream stream{};
  stream.zalloc = TZlibMemoryPool::Alloc;
  stream.zfree = TZlibMemoryPool::Free;
  return stream;
}

// One zlib stream for one message; freed whatever happens.
class TDeflater {
 public:
  TDeflater(int level, int windowBits, int memLevel, int strategy) {
    int rc = deflateInit2(&FStream, level, Z_DEFLATED, -windowBits, memLevel, strategy);
    if (rc != Z_OK) RaiseCompressionError(rc);
  }
  ~TDeflater() { deflateEnd(&FStream); }
  TDeflater(const TDeflater&) = delete;
  TDeflater& operator=(const TDeflater&) = delete;
  z_stream* operator->() noexcept { return &FStream; }
  z_stream* Get() noexcept { return &FStream; }

 private:
  z_stream FStream = PooledStream();
};

class TInflater {
 public:
  explicit TInflater(int windowBits) {
    int rc = inflateInit2(&FStream, -windowBits);
    if (rc != Z_OK) RaiseDecompressionError(rc);
  }
  ~TInflater() { inflateEnd(&FStream); }
  TInflater(const TInflater&) = delete;
  TInflater& operator=(const TInflater&) = delete;
  z_stream* operator->() noexcept { return &FStream; }
  z_stream* Get() noexcept { return &FStream; }

 private:
  z_stream FStream = PooledStream();
};

// Output buffer that zlib writes into directly. Whatever size the buffer already has is space to
// fill (no zeroing of a reused buffer); Produced bytes of it are filled.
struct TZlibOutput {
  TBytes& Bytes;
  size_t Produced = 0;

  // Points the stream at the free part, growing the buffer first when it is full.
  void Prepare(z_stream* stream, size_t grow) {
    if (Produced == Bytes.size()) Bytes.resize(Produced + grow);
    stream->next_out = Bytes.data() + Produced;
    stream->avail_out = ZlibCount(Bytes.size() - Produced);
  }
  void Account(z_stream* stream) noexcept {
    Produced = static_cast<size_t>(stream->next_out - Bytes.data());
  }
};

std::atomic<int32_t> gDeflateStreamLimit{0};
std::atomic<int32_t> gDeflateStreamsInUse{0};

// The sync flush's empty stored block that ends every message of a kept stream.
constexpr uint8_t kSyncFlushTail[4] = {0x00, 0x00, 0xFF, 0xFF};

// All of aInput through the stream, ending with a sync flush: a message's whole deflate output.
void DeflateSyncFlush(z_stream* aStream, std::span<const uint8_t> aInput, TZlibOutput& aOut,
                      size_t aGrow) {
  const uint8_t* next = aInput.data();
  size_t left = aInput.size();
  do {
    const uInt chunk = ZlibCount(left);
    aStream->next_in = ZlibInput(next);
    aStream->avail_in = chunk;
    next += chunk;
    left -= chunk;
    const int flush = left == 0 ? Z_SYNC_FLUSH : Z_NO_FLUSH;
    // Output space left over means zlib took all input and flushed what it was asked to.
    do {
      aOut.Prepare(aStream, aGrow);
      const int rc = deflate(aStream, flush);
      aOut.Account(aStream);
      if (rc < 0 && rc != Z_BUF_ERROR) RaiseCompressionError(rc);
    } while (aStream->avail_out == 0);
  } while (left > 0);
}

}  // namespace

// A deflate stream kept for a connection's life, and the place it holds.
class TkezWSKeptDeflater {
 public:
  explicit TkezWSKeptDeflater(const TkezWSDeflateParams& params)
      : Params(params),
        Stream(params.Level, params.WindowBits, params.MemLevel, Z_DEFAULT_STRATEGY) {}
  ~TkezWSKeptDeflater() { TkezWSDeflateStreams::Release(); }
  TkezWSKeptDeflater(const TkezWSKeptDeflater&) = delete;
  TkezWSKeptDeflater& operator=(const TkezWSKeptDeflater&) = delete;

  const TkezWSDeflateParams Params;
  TDeflater Stream;
};

void TkezWSDeflateStreams::SetLimit(int32_t aLimit) noexcept {
  gDeflateStreamLimit.store(aLimit < 0 ? 0 : aLimit);
}

int32_t TkezWSDeflateStreams::Limit() noexcept {
  return gDeflateStreamLimit.load();
}

int32_t TkezWSDeflateStreams::InUse() noexcept {
  return gDeflateStreamsInUse.load();
}

bool TkezWSDeflateStreams::Acquire() noexcept {
  int32_t used = gDeflateStreamsInUse.load();
  do {
    if (used >= gDeflateStreamLimit.load()) return false;
  } while (!gDeflateStreamsInUse.compare_exchange_weak(used, used + 1));
  return true;
}

void TkezWSDeflateStreams::Release() noexcept {
  gDeflateStreamsInUse.fetch_sub(1);
}

void kezCheckWindowBits(int32_t value) {
  if (value < 8 || value > 15) throw Exception(Format("Invalid Value for WindowBits %d", {value}));
}

// ---------------------------------------------------------------------------------------------
// TkezWSDeflateHistory

void TkezWSDeflateHistory::Append(std::span<const uint8_t> bytes) {
  if (bytes.size() >= Window) {
    FBytes.assign(bytes.end() - Window, bytes.end());
    return;
  }
  if (FBytes.size() + bytes.size() > 2 * Window) {
    // Invariant: the newest Window bytes are always kept; this runs once per Window appended.
    const size_t keep = Window - bytes.size();
    std::memmove(FBytes.data(), FBytes.data() + FBytes.size() - keep, keep);
    FBytes.resize(keep);
  }
  FBytes.insert(FBytes.end(), bytes.begin(), bytes.end());
}

std::span<const uint8_t> TkezWSDeflateHistory::Newest(size_t count) const noexcept {
  count = std::min(count, FBytes.size());
  return {FBytes.data() + FBytes.size() - count, count};
}

// ---------------------------------------------------------------------------------------------
// TkezWSDeflateCodec

TkezWSDeflateCodec::TkezWSDeflateCodec() = default;
TkezWSDeflateCodec::~TkezWSDeflateCodec() = default;

bool TkezWSDeflateCodec::CompressKept(std::span<const uint8_t> input, TBytes& output,
                                      const TkezWSDeflateParams& params) {
  // Without context takeover every message must stand alone; a window of 8 bits compresses to
  // literals, which need no stream.
  if (!params.ContextTakeOver || params.WindowBits == 8) return false;
  if (FKept && (FKept->Params.WindowBits != params.WindowBits ||
                FKept->Params.Level != params.Level || FKept->Params.MemLevel != params.MemLevel))
    FKept.reset();
  if (!FKept) {
    if (!TkezWSDeflateStreams::Acquire()) return false;
    std::unique_ptr<TkezWSKeptDeflater> kept;
    try {
      kept = std::make_unique<TkezWSKeptDeflater>(params);
    } catch (...) {
      TkezWSDeflateStreams::Release();
      throw;
    }
    // The messages sent before the stream was kept are what the peer's window holds.
    if (FDeflateHistory.Size() > 0) {
      auto dictionary = FDeflateHistory.Newest(size_t{1} << params.WindowBits);
      int rc = deflateSetDictionary(kept->Stream.Get(), dictionary.data(),
                                    static_cast<uInt>(dictionary.size()));
      if (rc != Z_OK) RaiseCompressionError(rc);
    }
    FKept = std::move(kept);
  }
  if (input.empty()) {
    // An empty stored block, which leaves the stream as it is (zlib would refuse a second
    // flush with no input).
    output.assign(1, 0x00);
    return true;
  }
  TDeflater& deflater = FKept->Stream;
  const size_t grow = std::max(input.size() / 2 + 64, size_t{4096});
  if (output.size() < grow) output.resize(grow);
  TZlibOutput out{output};
  try {
    DeflateSyncFlush(deflater.Get(), input, out, grow);
    if (out.Produced < sizeof kSyncFlushTail ||
        std::memcmp(output.data() + out.Produced - sizeof kSyncFlushTail, kSyncFlushTail,
                    sizeof kSyncFlushTail) != 0)
      RaiseCompressionError(Z_STREAM_ERROR);
  } catch (...) {
    // The stream's state is no longer what the peer will see.
    FKept.reset();
    throw;
  }
  output.resize(out.Produced - sizeof kSyncFlushTail);
  return true;
}

void TkezWSDeflateCodec::Compress(std::span<const uint8_t> input, TBytes& output,
                                  const TkezWSDeflateParams& params) {
  if (CompressKept(input, output, params)) return;
  int windowBits = params.WindowBits;
  int strategy = Z_DEFAULT_STRATEGY;
  if (windowBits == 8) {
    // zlib refuses a raw 256-byte window. Literals alone refer to no window at all, so a peer
    // that inflates with 256 bytes still reads them.
    windowBits = 9;
    strategy = Z_HUFFMAN_ONLY;
  }
  TDeflater deflater(params.Level, windowBits, params.MemLevel, strategy);
  if (params.ContextTakeOver && strategy != Z_HUFFMAN_ONLY && FDeflateHistory.Size() > 0) {
    auto dictionary = FDeflateHistory.Newest(size_t{1} << windowBits);
    int rc = deflateSetDictionary(deflater.Get(), dictionary.data(),
                                  static_cast<uInt>(dictionary.size()));
    if (rc != Z_OK) RaiseCompressionError(rc);
  }

  // deflateBound covers a finished stream; the sync flush adds an empty stored block (5 bytes).
  const size_t bound = deflateBound(deflater.Get(), input.size()) + 16;
  const size_t grow = std::max(input.size() / 2, kInflateStep);
  if (output.size() < std::min(bound, grow)) output.resize(std::min(bound, grow));
  TZlibOutput out{output};

  DeflateSyncFlush(deflater.Get(), input, out, grow);

  for (;;) {
    out.Prepare(deflater.Get(), grow);
    int rc = deflate(deflater.Get(), Z_FINISH);
    out.Account(deflater.Get());
    if (rc == Z_STREAM_END) break;
    if (rc < 0 && (rc != Z_BUF_ERROR || deflater->avail_out != 0)) RaiseCompressionError(rc);
  }
  // The output ends with the trailer: the sync flush's empty stored block and the final block.
  if (out.Produced > sizeof(kezWSDeflateTrailer)) out.Produced -= sizeof(kezWSDeflateTrailer);
  output.resize(out.Produced);

  if (params.ContextTakeOver) FDeflateHistory.Append(input);
}

void TkezWSDeflateCodec::Decompress(std::span<const uint8_t> input, TBytes& output,
                                    int32_t windowBits, bool contextTakeOver, int64_t maxSize) {
  // Nothing was compressed: a payload of zero bytes is not a deflate stream.
  if (input.empty()) {
    output.clear();
    return;
  }

  TInflater inflater(windowBits);
  if (contextTakeOver && FInflateHistory.Size() > 0) {
    auto dictionary = FInflateHistory.Newest(size_t{1} << windowBits);
    int rc = inflateSetDictionary(inflater.Get(), dictionary.data(),
                                  static_cast<uInt>(dictionary.size()));
    if (rc != Z_OK) RaiseDecompressionError(rc);
  }

  // The buffer never grows past the limit plus one byte: that byte proves the limit passed.
  const size_t limit =
      maxSize > 0 ? static_cast<size_t>(maxSize) : std::numeric_limits<size_t>::max();
  TZlibOutput out{output};
  bool ended = false;

  auto feed = [&](const uint8_t* next, size_t left) {
    while (left > 0 && !ended) {
      const uInt chunk = ZlibCount(left);
      inflater->next_in = ZlibInput(next);
      inflater->avail_in = chunk;
      next += chunk;
      left -= chunk;
      for (;;) {
        const size_t grow = out.Produced == 0 ? std::max(input.size() * 4, size_t{4096})
                                              : std::max(out.Produced, kInflateStep);
        out.Prepare(inflater.Get(), std::min(limit - out.Produced, grow) + 1);
        int rc = inflate(inflater.Get(), Z_NO_FLUSH);
        out.Account(inflater.Get());
        if (out.Produced > limit) RaiseMessageTooBig(maxSize);
        if (rc == Z_STREAM_END) {
          ended = true;
          break;
        }
        // With output space given, a lack of progress means that this piece of input is used up.
        if (rc == Z_BUF_ERROR) break;
        if (rc != Z_OK) RaiseDecompressionError(rc);
        if (inflater->avail_in == 0 && inflater->avail_out != 0) break;
      }
    }
  };
  feed(input.data(), input.size());
  feed(kezWSDeflateTrailer, sizeof(kezWSDeflateTrailer));
  output.resize(out.Produced);

  if (contextTakeOver) FInflateHistory.Append(output);
}

void TkezWSDeflateCodec::KeepScratch(TBytes& used) noexcept {
  if (used.capacity() > kKeepScratch) {
    TBytes().swap(used);
  }
}

void TkezWSDeflateCodec::CompressInPlace(TBytes& message, const TkezWSDeflateParams& params) {
  Compress(message, FScratch, params);
  message.swap(FScratch);
  KeepScratch(FScratch);
}

void TkezWSDeflateCodec::DecompressInPlace(TBytes& message, int32_t windowBits,
                                           bool contextTakeOver, int64_t maxSize) {
  Decompress(message, FScratch, windowBits, contextTakeOver, maxSize);
  message.swap(FScratch);
  KeepScratch(FScratch);
}

namespace {

// Runs a whole-message conversion over a stream's contents and leaves the result rewound. A
// memory stream is read in place; other streams are copied out and written back.
template <typename Convert>
void ConvertStream(TStream& stream, TBytes& scratch, Convert convert) {
  if (auto* memory = dynamic_cast<TMemoryStream*>(&stream)) {
    convert(std::span<const uint8_t>(memory->Memory(), memory->Bytes().size()), scratch);
    memory->SetBytes(std::move(scratch));
    scratch = TBytes();
    return;
  }
  stream.SetPosition(0);
  TBytes input = stream.ReadRemaining();
  convert(std::span<const uint8_t>(input), scratch);
  stream.SetSize(0);
  stream.SetPosition(0);
  stream.WriteBuffer(scratch.data(), static_cast<int64_t>(scratch.size()));
  stream.SetPosition(0);
}

}  // namespace

void TkezWSDeflateCodec::CompressStream(TStream& stream, const TkezWSDeflateParams& params) {
  ConvertStream(stream, FScratch, [&](std::span<const uint8_t> input, TBytes& output) {
    Compress(input, output, params);
  });
  KeepScratch(FScratch);
}

void TkezWSDeflateCodec::DecompressStream(TStream& stream, int32_t windowBits, bool contextTakeOver,
                                          int64_t maxSize) {
  ConvertStream(stream, FScratch, [&](std::span<const uint8_t> input, TBytes& output) {
    Decompress(input, output, windowBits, contextTakeOver, maxSize);
  });
  KeepScratch(FScratch);
}

// ---------------------------------------------------------------------------------------------
// TkezWSExtension_Base

std::string TkezWSExtension_Base::GetHeaderExtension() const {
  return "Sec-WebSocket-Extensions: " + FHeaderExtension;
}

void TkezWSExtension_Base::Assign(const TkezWSExtension_Base& source) {
  FEnabled = source.FEnabled;
  FMaxMessageSize = source.FMaxMessageSize;
}

void TkezWSExtension_Base::DeflateFrame(TStream& aStream) {
  FCodec.CompressStream(aStream, DeflateParams());
}

void TkezWSExtension_Base::InflateFrame(TStream& aStream) {
  const TkezWSDeflateParams peer = InflateParams();
  FCodec.DecompressStream(aStream, peer.WindowBits, peer.ContextTakeOver, FMaxMessageSize);
}

void TkezWSExtension_Base::DeflateMessage(TBytes& aMessage) {
  FCodec.CompressInPlace(aMessage, DeflateParams());
}

void TkezWSExtension_Base::InflateMessage(TBytes& aMessage) {
  const TkezWSDeflateParams peer = InflateParams();
  FCodec.DecompressInPlace(aMessage, peer.WindowBits, peer.ContextTakeOver, FMaxMessageSize);
}
