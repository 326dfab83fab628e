// The hixie-76 frame codec without sockets (draft-hixie-thewebsocketprotocol-76, sections 4.2
// and 5.3): the incremental reader of what a peer sends once the handshake is done, and the
// frames a connection writes. A text frame is 00, the text, FF; the closing handshake is FF 00.
// Any other byte between frames is dropped, and so is the byte after an FF that is not 00.
//
// The connection (kezWebSocket_Classes_Indy) feeds the reader from its input buffer, delivers
// what it completes and writes the closing answer; tests and fuzzers feed it plain byte arrays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// Where the reader stands (the values are those of the connection's former integer state).
enum TkezWSHixie76State : uint8_t {
  h76BetweenFrames = 0,  // waiting for 00 (a text frame) or FF (the closing handshake)
  h76InText = 1,         // inside a text frame: everything up to the next FF is its text
  h76AfterFF = 2         // an FF between frames: 00 completes the closing handshake
};

// The two frames the codec knows, as the reader completes them and as a connection writes them
// (the values are the writer's former integer kinds).
enum TkezWSHixie76Frame : uint8_t {
  h76Text = 1,             // 00, the text, FF
  h76ClosingHandshake = 3  // FF 00
};

// What one Read did.
enum TkezWSHixie76Status {
  h76Incomplete,  // consumed all the input; no frame is complete yet
  h76Done,        // a frame is complete: Frame() says which, TakeText() has a text frame's text
  h76Error        // a text frame passed the size limit: ErrorMessage, ErrorCode; stays failed
};

// The bytes of one frame: a text frame with aText, or the closing handshake (aText unused).
std::string kezWSHixie76Frame(TkezWSHixie76Frame aFrame, std::string_view aText);

// The incremental hixie-76 reader. It never waits: Read consumes bytes up to the one that
// completes a frame, or all of them. A text frame's text gathers across Reads; the size limit
// holds for the text gathered so far, checked before it is kept.
class TkezWSHixie76Reader {
 public:
  // Largest text frame in bytes; 0 or below = no limit (the default).
  void SetMaxMessageSize(int64_t value) noexcept { FMaxMessageSize = value < 0 ? 0 : value; }

  // Consumes bytes from aInput (aConsumed says how many) up to the end of one frame. On an
  // error all of aInput counts as consumed.
  TkezWSHixie76Status Read(std::span<const uint8_t> aInput, size_t& aConsumed);

  // The frame that the last Read completed.
  TkezWSHixie76Frame Frame() const noexcept { return FFrame; }
  // The completed text frame's text, moved out.
  std::string TakeText() noexcept { return std::move(FText); }
  TkezWSHixie76State State() const noexcept { return FState; }

  bool Failed() const noexcept { return FErrorCode != 0; }
  const std::string& ErrorMessage() const noexcept { return FErrorMessage; }
  uint16_t ErrorCode() const noexcept { return FErrorCode; }

  // Back to the state of a new connection.
  void Reset();

 private:
  // One handler per state. The byte handlers return true when the byte completed a frame; the
  // text handler returns how many bytes it consumed, or sets the error.
  bool DoBetweenFrames(uint8_t aByte);
  bool DoAfterFF(uint8_t aByte);
  size_t DoInText(std::span<const uint8_t> aInput, bool& aDone);
  void Fail(std::string aMessage, uint16_t aCode);

  TkezWSHixie76State FState = h76BetweenFrames;
  TkezWSHixie76Frame FFrame = h76Text;
  std::string FText;
  int64_t FMaxMessageSize = 0;
  std::string FErrorMessage;
  uint16_t FErrorCode = 0;
};
