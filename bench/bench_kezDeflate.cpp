// Compression throughput of one connection's permessage-deflate (server mode, level 1, window
// 15) in bytes of plain text per second, on ~300-byte signalling messages and 64 KiB texts.
// By default the extension makes a new zlib stream per message and sets the previous messages
// as its preset dictionary; the KeptStream cases keep one zlib stream for the connection
// (KEZ_DEFLATE_STREAMS), and the Persistent benchmarks do the same with zlib alone.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "kezWebSocket_Extensions.h"

namespace {

// Copies the characters of text byte for byte into a TBytes, with no terminator added.
TBytes Bytes(const std::string& text) {
  return TBytes(text.begin(), text.end());
}

std::string Candidate(int n) {
  return "{\"cmd\":\"send\",\"msg\":\"{\\\"type\\\":\\\"candidate\\\",\\\"label\\\":0,"
         "\\\"id\\\":\\\"0\\\",\\\"candidate\\\":\\\"candidate:" +
         std::to_string(842163049 + 7919 * n) + " 1 udp 1677729535 198.51.100." +
         std::to_string(n % 250) + " " + std::to_string(40000 + n) +
         " typ srflx raddr 0.0.0.0 rport 0 generation 0 ufrag Xk" + std::to_string(n % 10) +
         " network-cost 999\\\"}\",\"roomid\":\"room" + std::to_string(1000 + n % 7) +
         "\",\"clientid\":\"" + std::to_string(31415926 + n) + "\"}";
}

// 64 different signalling messages of about 300 bytes.
const std::vector<TBytes>& Signalling() {
  // Built once, on the first call, by a lambda; later calls return the same vector, so every
  // benchmark uses identical data.
  static const std::vector<TBytes> messages = [] {
    std::vector<TBytes> result;
    for (int n = 0; n < 64; ++n) result.push_back(Bytes(Candidate(n)));
    return result;
  }();
  return messages;
}

// 4 different texts of 64 KiB: runs of signalling messages.
const std::vector<TBytes>& Texts64KiB() {
  static const std::vector<TBytes> messages = [] {
    std::vector<TBytes> result;
    for (int variant = 0; variant < 4; ++variant) {
      std::string text;
      // Each variant starts its numbering 1000 apart, so the four texts differ; messages are
      // joined by newlines until the text reaches 64 KiB.
      for (int n = variant * 1000; text.size() < 65536; ++n) text += Candidate(n) + "\n";
      // Cuts the text to exactly 65536 bytes, which may end it in the middle of a message.
      text.resize(65536);
      result.push_back(Bytes(text));
    }
    return result;
  }();
  return messages;
}

// A server offered plain permessage-deflate keeps its context between messages; adding
// server_no_context_takeover makes it compress each message without the previous ones.
void Negotiate(TkezWSExtensions& set, TwsApplicationMode mode, bool contextTakeover) {
  set.SetMode(mode);
  set.PerMessage_Deflate().SetEnabled(true);
  set.DecodeExtensions(contextTakeover ? "permessage-deflate"
                                       : "permessage-deflate; server_no_context_takeover");
}

// keepStream: the extension keeps its zlib stream for the connection (KEZ_DEFLATE_STREAMS).
void Compress(benchmark::State& state, const std::vector<TBytes>& messages, bool contextTakeover,
              bool keepStream = false) {
  // The limit is a static setting shared by every connection, so it is set before the connection
  // is made and put back to 0 at the end. That leaves the default of a stream per message for the
  // benchmarks that follow.
  TkezWSDeflateStreams::SetLimit(keepStream ? 1 : 0);
  TkezWSExtensions server;
  Negotiate(server, appServer, contextTakeover);
  TBytes message;
  size_t next = 0;
  int64_t plainBytes = 0, compressedBytes = 0;
  for (auto _ : state) {
    const TBytes& plain = messages[next++ % messages.size()];
    // WriteMessage replaces the message with its compressed form, so the plain bytes are copied in
    // fresh each iteration and the size after the call is the compressed size.
    message.assign(plain.begin(), plain.end());
    server.WriteMessage(message);
    plainBytes += static_cast<int64_t>(plain.size());
    compressedBytes += static_cast<int64_t>(message.size());
  }
  state.SetBytesProcessed(plainBytes);
  // Compressed bytes over plain bytes: for example, 90 over 300 gives 0.3. The max with 1 keeps
  // the division defined when no iteration ran.
  state.counters["ratio"] =
      static_cast<double>(compressedBytes) / static_cast<double>(std::max<int64_t>(1, plainBytes));
  TkezWSDeflateStreams::SetLimit(0);
}

// The server compresses three rounds of the messages; a client inflates the first two to reach
// the server's state, then the third round again and again: each round leaves the dictionary as
// the previous one did, since the messages repeat in the same order.
void Inflate(benchmark::State& state, const std::vector<TBytes>& messages, bool contextTakeover) {
  TkezWSExtensions server;
  Negotiate(server, appServer, contextTakeover);
  TkezWSExtensions client;
  // The client is set up by hand with the same offer as the server, so both sides agree on whether
  // context is taken over.
  client.SetMode(appClient);
  client.PerMessage_Deflate().SetEnabled(true);
  client.DecodeExtensions(contextTakeover ? "permessage-deflate"
                                          : "permessage-deflate;server_no_context_takeover");
  std::vector<TBytes> warmup, round;
  for (int r = 0; r < 3; ++r) {
    for (const TBytes& plain : messages) {
      TBytes message = plain;
      server.WriteMessage(message);
      (r < 2 ? warmup : round).push_back(message);
    }
  }
  // Taken by value: ReadMessage inflates in place, and the copies kept in warmup stay compressed.
  for (TBytes message : warmup) {
    // 0xC1 is a final text frame with RSV1 set, the bit that marks a compressed message, so
    // ReadMessage inflates it.
    client.DecodeHeader(0xC1);
    client.ReadMessage(message);
  }
  TBytes message;
  size_t next = 0;
  int64_t plainBytes = 0;
  for (auto _ : state) {
    const size_t index = next++ % round.size();
    message.assign(round[index].begin(), round[index].end());
    client.DecodeHeader(0xC1);
    client.ReadMessage(message);
    // round holds exactly one entry per message, so index also picks the matching plain message.
    if (message != messages[index]) state.SkipWithError("inflated a different message");
    plainBytes += static_cast<int64_t>(message.size());
  }
  state.SetBytesProcessed(plainBytes);
}

// One raw deflate stream for the connection's life, sync-flushed per message.
class PersistentDeflater {
 public:
  PersistentDeflater() {
    // Level 1 and a memory level of 9. Negative window bits give a raw stream with no zlib header
    // and a window of 2^15 bytes.
    if (deflateInit2(&FStream, 1, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK)
      throw std::runtime_error("deflateInit2");
  }
  ~PersistentDeflater() { deflateEnd(&FStream); }
  void Compress(const TBytes& input, TBytes& output) {
    // deflateBound plus a margin leaves room for the sync flush's empty block, so one deflate call
    // produces the whole message.
    output.resize(deflateBound(&FStream, input.size()) + 16);
    FStream.next_in = const_cast<Bytef*>(input.data());
    FStream.avail_in = static_cast<uInt>(input.size());
    FStream.next_out = output.data();
    FStream.avail_out = static_cast<uInt>(output.size());
    deflate(&FStream, Z_SYNC_FLUSH);
    // A sync flush ends with the four bytes 00 00 FF FF, which permessage-deflate leaves off the
    // wire, so they are cut from the output.
    output.resize(output.size() - FStream.avail_out - 4);
  }

 private:
  z_stream FStream{};
};

class PersistentInflater {
 public:
  PersistentInflater() {
    if (inflateInit2(&FStream, -15) != Z_OK) throw std::runtime_error("inflateInit2");
  }
  ~PersistentInflater() { inflateEnd(&FStream); }
  void Inflate(const TBytes& input, TBytes& output, size_t expected) {
    // These are the bytes the deflater cut off. They are fed after each message so the inflater
    // reaches the end of the flushed block.
    static const uint8_t tail[4] = {0x00, 0x00, 0xFF, 0xFF};
    output.resize(expected + 64);
    FStream.next_out = output.data();
    FStream.avail_out = static_cast<uInt>(output.size());
    // Both pieces inflate into the same output buffer; next_out carries on from where the message
    // stopped.
    for (auto [data, size] : {std::pair{input.data(), input.size()}, std::pair{tail, size_t{4}}}) {
      FStream.next_in = const_cast<Bytef*>(data);
      FStream.avail_in = static_cast<uInt>(size);
      if (inflate(&FStream, Z_SYNC_FLUSH) < 0) throw std::runtime_error("inflate");
    }
    // What is left of avail_out is unused room, so the output shrinks to the bytes actually
    // written.
    output.resize(output.size() - FStream.avail_out);
  }

 private:
  z_stream FStream{};
};

// Same loop as Compress but with PersistentDeflater alone, so its ratio counter can be set beside
// the extension's KeptStream cases.
void PersistentCompress(benchmark::State& state, const std::vector<TBytes>& messages) {
  PersistentDeflater deflater;
  TBytes output;
  size_t next = 0;
  int64_t plainBytes = 0, compressedBytes = 0;
  for (auto _ : state) {
    const TBytes& plain = messages[next++ % messages.size()];
    deflater.Compress(plain, output);
    plainBytes += static_cast<int64_t>(plain.size());
    compressedBytes += static_cast<int64_t>(output.size());
  }
  state.SetBytesProcessed(plainBytes);
  state.counters["ratio"] =
      static_cast<double>(compressedBytes) / static_cast<double>(std::max<int64_t>(1, plainBytes));
}

void PersistentInflate(benchmark::State& state, const std::vector<TBytes>& messages) {
  PersistentDeflater deflater;
  PersistentInflater inflater;
  std::vector<TBytes> warmup, round;
  TBytes output;
  for (int r = 0; r < 3; ++r) {
    for (const TBytes& plain : messages) {
      deflater.Compress(plain, output);
      (r < 2 ? warmup : round).push_back(output);
    }
  }
  // warmup holds two rounds, so the plain size is found by index modulo the message count: with 64
  // messages, i = 70 expects the size of message 6.
  for (size_t i = 0; i < warmup.size(); ++i)
    inflater.Inflate(warmup[i], output, messages[i % messages.size()].size());
  size_t next = 0;
  int64_t plainBytes = 0;
  for (auto _ : state) {
    const size_t index = next++ % round.size();
    inflater.Inflate(round[index], output, messages[index].size());
    if (output != messages[index]) state.SkipWithError("inflated a different message");
    plainBytes += static_cast<int64_t>(output.size());
  }
  state.SetBytesProcessed(plainBytes);
}

}  // namespace

BENCHMARK_CAPTURE(Compress, Signalling300B_ContextTakeover, Signalling(), true);
BENCHMARK_CAPTURE(Compress, Signalling300B_NoContextTakeover, Signalling(), false);
BENCHMARK_CAPTURE(Compress, Text64KiB_ContextTakeover, Texts64KiB(), true);
BENCHMARK_CAPTURE(Compress, Text64KiB_NoContextTakeover, Texts64KiB(), false);
// KeptStream cases run with context takeover only, and there are no Inflate cases for them.
BENCHMARK_CAPTURE(Compress, Signalling300B_KeptStream, Signalling(), true, true);
BENCHMARK_CAPTURE(Compress, Text64KiB_KeptStream, Texts64KiB(), true, true);
BENCHMARK_CAPTURE(Inflate, Signalling300B_ContextTakeover, Signalling(), true);
BENCHMARK_CAPTURE(Inflate, Signalling300B_NoContextTakeover, Signalling(), false);
BENCHMARK_CAPTURE(Inflate, Text64KiB_ContextTakeover, Texts64KiB(), true);
BENCHMARK_CAPTURE(Inflate, Text64KiB_NoContextTakeover, Texts64KiB(), false);
BENCHMARK_CAPTURE(PersistentCompress, Signalling300B, Signalling());
BENCHMARK_CAPTURE(PersistentCompress, Text64KiB, Texts64KiB());
BENCHMARK_CAPTURE(PersistentInflate, Signalling300B, Signalling());
BENCHMARK_CAPTURE(PersistentInflate, Text64KiB, Texts64KiB());
