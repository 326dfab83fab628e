// permessage-deflate (RFC 7692): negotiation of its parameters and the zlib settings that follow.
#pragma once

#include <cstdint>
#include <string>

#include "kezWebSocket_Extension_Base.h"

// Before negotiation the fields hold the configuration; a connection's copy then holds what its
// handshake settled. Window sizes are 8 to 15; others raise "Invalid Value for WindowBits %d".
//
// Server mode reads the client's offer and answers in HeaderExtension:
// - client_max_window_bits: without a value the configured ClientMaxWindowBits is answered; with
//   a value the smaller of it and the configuration. Without the parameter the client may use
//   the full window, so the connection inflates with 15.
// - server_max_window_bits (or serv_max_window_bits): the smaller of the value and the configured
//   ServerMaxWindowBits, answered under the name the client used; without a value the
//   configuration is answered.
// - client_no_context_takeover, server_no_context_takeover: taken and answered. A configured
//   ClientNoContextTakeOver is answered even when not offered (RFC 7692 allows it), since the
//   connection then inflates without a dictionary.
// Client mode reads the server's answer: the server's window is 15 unless it names one, its
// context takeover holds unless it says otherwise, and this side's window is at most the one the
// server grants.
class TkezWSExtension_PerMessage_Deflate : public TkezWSExtension_Base {
 public:
  TkezWSExtension_PerMessage_Deflate();

  // "permessage-deflate"; in client mode the offer "permessage-deflate; client_max_window_bits".
  std::string GetName() const override;
  // Takes the parameters of one offer (client mode: of the server's answer) and activates the
  // extension. A value that is not an integer raises EConvertError; one outside 8 to 15
  // "Invalid Value for WindowBits %d". Nothing changes when it raises.
  bool DecodeExtension(const std::string& aExtension) override;
  // Copies mode, Enabled, both windows, both no-context-takeover flags and MemLevel.
  void Assign(const TkezWSExtension_Base& source) override;

  TkezWSDeflateParams DeflateParams() const override;
  TkezWSDeflateParams InflateParams() const override;

  int32_t ServerMaxWindowBits() const noexcept { return FServerMaxWindowBits; }
  void SetServerMaxWindowBits(int32_t value);
  bool ServerNoContextTakeOver() const noexcept { return FServerNoContextTakeOver; }
  void SetServerNoContextTakeOver(bool value) noexcept { FServerNoContextTakeOver = value; }
  int32_t ClientMaxWindowBits() const noexcept { return FClientMaxWindowBits; }
  void SetClientMaxWindowBits(int32_t value);
  bool ClientNoContextTakeOver() const noexcept { return FClientNoContextTakeOver; }
  void SetClientNoContextTakeOver(bool value) noexcept { FClientNoContextTakeOver = value; }
  // zlib memory level of the compressor (1 to 9).
  int32_t MemLevel() const noexcept { return FMemLevel; }
  void SetMemLevel(int32_t value) noexcept { FMemLevel = value; }

 private:
  struct TNegotiated;
  TNegotiated DecodeOffer(const std::string& aExtension) const;
  TNegotiated DecodeAnswer(const std::string& aExtension) const;

  int32_t FServerMaxWindowBits = 15;
  bool FServerNoContextTakeOver = false;
  int32_t FClientMaxWindowBits = 15;
  bool FClientNoContextTakeOver = false;
  int32_t FMemLevel = 9;
};
