// The bounded send queue on its own: what each policy keeps when the limit is passed, that a
// write in progress is never cut, and the sending side's view.
#include "IdSendQueue.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Exceptions.h"

namespace {

std::span<const uint8_t> Bytes(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Everything the queue hands out, taking at most budget bytes (then nothing more).
std::string DrainAll(TIdSendQueue& queue, size_t budget = SIZE_MAX) {
  std::string out;
  queue.Drain([&](std::span<const uint8_t> bytes) {
    const size_t taken = std::min(bytes.size(), budget - out.size());
    out.append(reinterpret_cast<const char*>(bytes.data()), taken);
    return taken;
  });
  return out;
}

}  // namespace

TEST(IdSendQueue, KeepsOrderAndBoundsTheBacklog) {
  TIdSendQueue queue(10, TIdSendQueuePolicy::Close);
  // An empty queue takes a write of any size: the peer is not behind.
  EXPECT_EQ(queue.Push(Bytes("0123456789ABCDEF"), TIdQueuedWrite::Message).Kind,
            TIdSendQueuePush::Queued);
  EXPECT_EQ(queue.Bytes(), 16u);
  EXPECT_EQ(DrainAll(queue), "0123456789ABCDEF");
  EXPECT_TRUE(queue.Empty());

  EXPECT_EQ(queue.Push(Bytes("abcd"), TIdQueuedWrite::Message).Kind, TIdSendQueuePush::Queued);
  EXPECT_EQ(queue.Push(Bytes("efgh"), TIdQueuedWrite::Part).Kind, TIdSendQueuePush::Queued);
  EXPECT_EQ(DrainAll(queue, 3), "abc");
  EXPECT_EQ(queue.Bytes(), 5u);  // the rest of the write in progress counts
  EXPECT_EQ(DrainAll(queue), "defgh");
  EXPECT_TRUE(queue.Empty());
  // Storage given back while idle is made again by the next write.
  queue.ReleaseIfEmpty();
  queue.Push(Bytes("ij"), TIdQueuedWrite::Message);
  EXPECT_EQ(queue.Bytes(), 2u);
  EXPECT_EQ(DrainAll(queue), "ij");
}

TEST(IdSendQueue, FullQueueGivesUpButFinishesTheWriteInProgress) {
  TIdSendQueue queue(10, TIdSendQueuePolicy::Close);
  queue.Push(Bytes("AAAAAA"), TIdQueuedWrite::Message);
  EXPECT_EQ(DrainAll(queue, 2), "AA");  // started: 4 bytes of it left
  queue.Push(Bytes("BBBB"), TIdQueuedWrite::Message);
  const TIdSendQueuePush full = queue.Push(Bytes("CCC"), TIdQueuedWrite::Message);
  EXPECT_EQ(full.Kind, TIdSendQueuePush::Full);
  EXPECT_TRUE(queue.GivenUp());
  EXPECT_EQ(queue.Push(Bytes("D"), TIdQueuedWrite::Message).Kind, TIdSendQueuePush::Refused);
  // The close frame still goes, after the rest of the started write.
  EXPECT_EQ(queue.Push(Bytes("<close>"), TIdQueuedWrite::Final).Kind, TIdSendQueuePush::Queued);
  EXPECT_EQ(DrainAll(queue), "AAAA<close>");
}

TEST(IdSendQueue, DropOldestDropsWholeMessagesOnly) {
  struct Case {
    const char* Name;
    std::vector<std::pair<std::string, TIdQueuedWrite>> Queued;
    std::string Incoming;
    TIdQueuedWrite IncomingKind;
    TIdSendQueuePush::TKind Kind;
    size_t Dropped;
    std::string Out;
  };
  const auto M = TIdQueuedWrite::Message;
  const auto P = TIdQueuedWrite::Part;
  const std::vector<Case> cases = {
      {"oldest messages go first",
       {{"m1m1", M}, {"m2m2", M}},
       "m3m3",
       M,
       TIdSendQueuePush::Queued,
       1,
       "m2m2m3m3"},
      {"parts of a message stay",
       {{"p1p1", P}, {"m2m2", M}, {"p3", P}},
       "m4m4",
       M,
       TIdSendQueuePush::Queued,
       1,
       "p1p1p3m4m4"},
      {"a part that cannot fit: given up",
       {{"p1p1p1", P}, {"p2p2", P}},
       "p3",
       P,
       TIdSendQueuePush::Full,
       0,
       ""},
      {"the newest message goes when the rest cannot",
       {{"p1p1p1p1", P}},
       "m2m2m2m2",
       M,
       TIdSendQueuePush::Queued,
       1,
       "p1p1p1p1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TIdSendQueue queue(10, TIdSendQueuePolicy::DropOldest);
    for (const auto& [text, kind] : c.Queued) queue.Push(Bytes(text), kind);
    const TIdSendQueuePush push = queue.Push(Bytes(c.Incoming), c.IncomingKind);
    EXPECT_EQ(push.Kind, c.Kind);
    EXPECT_EQ(push.DroppedMessages, c.Dropped);
    EXPECT_EQ(DrainAll(queue), c.Out);
  }
}

TEST(IdSendQueue, ClearGivesUpWithoutTouchingTheWriteInProgress) {
  TIdSendQueue queue(100, TIdSendQueuePolicy::DropOldest);
  queue.Push(Bytes("first"), TIdQueuedWrite::Message);
  EXPECT_EQ(DrainAll(queue, 2), "fi");
  queue.Push(Bytes("second"), TIdQueuedWrite::Message);
  queue.Clear();
  EXPECT_TRUE(queue.GivenUp());
  EXPECT_EQ(queue.Bytes(), 3u);
  EXPECT_EQ(DrainAll(queue), "rst");
}

namespace {

// A stream that counts what the queue has read of it so far.
class TCountingStream : public TMemoryStream {
 public:
  TCountingStream(const std::string& aText, int64_t& aRead) : FRead(aRead) {
    WriteBuffer(aText.data(), static_cast<int64_t>(aText.size()));
    SetPosition(0);
  }
  int64_t Read(void* aBuffer, int64_t aCount) override {
    const int64_t got = TMemoryStream::Read(aBuffer, aCount);
    FRead += got;
    return got;
  }

 private:
  int64_t& FRead;
};

}  // namespace

TEST(IdSendQueue, StreamsAreReadAsTheSocketTakesThemInTheirPlace) {
  std::string body(200 * 1024, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  int64_t read = 0;
  std::string pulled;
  TIdSendQueue queue(1024, TIdSendQueuePolicy::Backpressure);
  queue.Push(Bytes("HEAD"), TIdQueuedWrite::Part);
  auto stream = std::make_unique<TCountingStream>(body, read);
  stream->SetPosition(1);  // from its position, for the count given
  queue.PushStream(std::move(stream), static_cast<int64_t>(body.size() - 2),
                   [&](std::span<const uint8_t> bytes) {
                     pulled.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
                   });
  queue.Push(Bytes("TAIL"), TIdQueuedWrite::Part);
  EXPECT_EQ(queue.Bytes(), body.size() - 2 + 8);
  EXPECT_TRUE(queue.OverLimit());
  EXPECT_EQ(read, 0);

  std::string out = DrainAll(queue, 1000);
  EXPECT_EQ(out.size(), 1000u);
  // One piece read so far, not the whole stream.
  EXPECT_LE(read, 64 * 1024);
  EXPECT_EQ(queue.Bytes(), body.size() - 2 + 8 - 1000);
  out += DrainAll(queue);
  EXPECT_EQ(out, "HEAD" + body.substr(1, body.size() - 2) + "TAIL");
  EXPECT_EQ(pulled, body.substr(1, body.size() - 2));
  EXPECT_TRUE(queue.Empty());
}

TEST(IdSendQueue, AStreamShorterThanItsCountFailsTheDrain) {
  int64_t read = 0;
  TIdSendQueue queue(1024, TIdSendQueuePolicy::Backpressure);
  queue.PushStream(std::make_unique<TCountingStream>("short", read), 10);
  std::string out;
  EXPECT_THROW(queue.Drain([&](std::span<const uint8_t> bytes) {
    out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return bytes.size();
  }),
               EReadError);
  // What there was went; the peer never sees the promised count met.
  EXPECT_EQ(out, "short");
  EXPECT_FALSE(queue.Empty());
}
