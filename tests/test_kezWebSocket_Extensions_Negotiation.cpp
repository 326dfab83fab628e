/*
 * Tests the negotiation of WebSocket compression extensions in TkezWSExtensions. Most tests build
 * a server set, copy it into a connection set with Assign, and feed a Sec-WebSocket-Extensions
 * offer to DecodeExtensions. They then check the answer that WriteHeader writes and the inflate
 * and deflate parameters that permessage-deflate or x-webkit-deflate-frame settles on. Other tests
 * cover rejected window values, the window setters, what Assign and SameSettings copy and compare,
 * the client's offer and how it settles from the answer, and the RSV1 bit in frame headers.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Classes.h"
#include "kezWebSocket_Extensions.h"

namespace {

// Server settings for one case; a bare {} keeps these defaults: permessage-deflate on,
// deflate-frame off, 15-bit windows both ways, client context takeover kept.
struct ServerConfig {
  bool perMessage = true;
  bool deflateFrame = false;
  int clientBits = 15;
  int serverBits = 15;
  bool clientNoContext = false;
};

// The server's configured set and a connection's copy of it, as the server makes them.
struct Negotiation {
  TkezWSExtensions server;
  TkezWSExtensions connection;

  // The server set gets appServer mode and every setting before the connection copies it.
  // Negotiation then writes only into the connection, so the test can check afterwards that the
  // server's configuration did not change.
  explicit Negotiation(const ServerConfig& config) {
    server.SetMode(appServer);
    server.PerMessage_Deflate().SetEnabled(config.perMessage);
    server.PerMessage_Deflate().SetClientMaxWindowBits(config.clientBits);
    server.PerMessage_Deflate().SetServerMaxWindowBits(config.serverBits);
    server.PerMessage_Deflate().SetClientNoContextTakeOver(config.clientNoContext);
    server.DeflateFrame().SetEnabled(config.deflateFrame);
    connection.Assign(server);
  }

  // Renders the connection's answer through a fresh TStringList. Each header line ends in "\r\n",
  // and a set that answers nothing gives "".
  std::string Answer() {
    TStringList header;
    connection.WriteHeader(header);
    return header.Text();
  }
};

struct OfferCase {
  const char* name;
  ServerConfig config;
  const char* offer;
  const char* header;  // "" when nothing is answered
  // Inflate parameters decompress what the client sends, so they follow the client's window; the
  // deflate fields below follow the server's own window.
  int inflateBits;     // the client's window, as the server inflates
  bool inflateContext;
  int deflateBits;  // the server's own window
  bool deflateContext;
};

// Where a window is both configured and offered with a value, the lower one wins. For example,
// client 14 offered against 12 configured gives 12, and 10 against 12 gives 10. A bare parameter
// is answered with the configured value. The extension name matches in any case, but mixed-case
// parameter names are dropped. A configured server window is used without being announced.
const OfferCase kOfferCases[] = {
    {"ChromeOffer",
     {},
     "permessage-deflate; client_max_window_bits",
     "permessage-deflate;client_max_window_bits=15",
     15,
     true,
     15,
     true},
    {"WindowAndServerNoContext",
     {},
     "permessage-deflate; client_max_window_bits=10; server_no_context_takeover",
     "permessage-deflate;client_max_window_bits=10;server_no_context_takeover",
     10,
     true,
     15,
     false},
    {"BareOffer", {}, "permessage-deflate", "permessage-deflate", 15, true, 15, true},
    {"ClientNoContext",
     {},
     "permessage-deflate; client_no_context_takeover",
     "permessage-deflate;client_no_context_takeover",
     15,
     false,
     15,
     true},
    {"RfcServerWindowName",
     {},
     "permessage-deflate; server_max_window_bits=12",
     "permessage-deflate;server_max_window_bits=12",
     15,
     true,
     12,
     true},
    {"ShortServerWindowName",
     {},
     "permessage-deflate; serv_max_window_bits=9",
     "permessage-deflate;serv_max_window_bits=9",
     15,
     true,
     9,
     true},
    {"ServerWindowWithoutValue",
     {.serverBits = 13},
     "permessage-deflate; serv_max_window_bits",
     "permessage-deflate;serv_max_window_bits=13",
     15,
     true,
     13,
     true},
    {"ParameterNamesKeepTheirCase",
     {},
     "PerMessage-Deflate; Client_Max_Window_Bits",
     "permessage-deflate",
     15,
     true,
     15,
     true},
    {"QuotedValue",
     {},
     "permessage-deflate; client_max_window_bits=\"11\"",
     "permessage-deflate;client_max_window_bits=11",
     11,
     true,
     15,
     true},
    {"UnknownParameterIgnored",
     {},
     "permessage-deflate; foo=bar; client_no_context_takeover",
     "permessage-deflate;client_no_context_takeover",
     15,
     false,
     15,
     true},
    {"FirstOfSeveralOffers",
     {},
     "permessage-deflate; client_max_window_bits=9, permessage-deflate",
     "permessage-deflate;client_max_window_bits=9",
     9,
     true,
     15,
     true},
    {"QuotedOfferMayHoldCommas",
     {},
     "\"x-foo; a=1,2\", permessage-deflate; client_no_context_takeover",
     "permessage-deflate;client_no_context_takeover",
     15,
     false,
     15,
     true},
    // A configured client window below 15 needs the client's consent.
    {"ConfiguredClientWindowNotOffered",
     {.clientBits = 12},
     "permessage-deflate",
     "permessage-deflate",
     15,
     true,
     15,
     true},
    {"ConfiguredClientWindowOffered",
     {.clientBits = 12},
     "permessage-deflate; client_max_window_bits",
     "permessage-deflate;client_max_window_bits=12",
     12,
     true,
     15,
     true},
    {"OfferedClientWindowAboveConfigured",
     {.clientBits = 12},
     "permessage-deflate; client_max_window_bits=14",
     "permessage-deflate;client_max_window_bits=12",
     12,
     true,
     15,
     true},
    {"OfferedClientWindowBelowConfigured",
     {.clientBits = 12},
     "permessage-deflate; client_max_window_bits=10",
     "permessage-deflate;client_max_window_bits=10",
     10,
     true,
     15,
     true},
    {"OfferedServerWindowAboveConfigured",
     {.serverBits = 11},
     "permessage-deflate; server_max_window_bits=13",
     "permessage-deflate;server_max_window_bits=11",
     15,
     true,
     11,
     true},
    {"ConfiguredServerWindowUnannounced",
     {.serverBits = 11},
     "permessage-deflate",
     "permessage-deflate",
     15,
     true,
     11,
     true},
    {"ConfiguredClientNoContextIsAnnounced",
     {.clientNoContext = true},
     "permessage-deflate",
     "permessage-deflate;client_no_context_takeover",
     15,
     false,
     15,
     true},
};

// Parameterized fixture; each OfferCase becomes one named test through INSTANTIATE_TEST_SUITE_P
// below.
class OfferTest : public testing::TestWithParam<OfferCase> {};

TEST_P(OfferTest, AnswersAndSettlesBothDirections) {
  const OfferCase& c = GetParam();
  Negotiation n(c.config);
  // Parses the offer on the connection copy only; the server set is never given an offer.
  n.connection.DecodeExtensions(c.offer);

  EXPECT_EQ(n.Answer(), std::string("Sec-WebSocket-Extensions: ") + c.header + "\r\n");
  // ASSERT rather than EXPECT, because the parameter checks below mean nothing if no extension was
  // settled.
  ASSERT_TRUE(n.connection.ExtensionNegotiated());
  const auto& pmd = n.connection.PerMessage_Deflate();
  EXPECT_TRUE(pmd.Active());
  EXPECT_FALSE(n.connection.DeflateFrame().Active());
  EXPECT_EQ(pmd.InflateParams().WindowBits, c.inflateBits);
  EXPECT_EQ(pmd.InflateParams().ContextTakeOver, c.inflateContext);
  EXPECT_EQ(pmd.DeflateParams().WindowBits, c.deflateBits);
  EXPECT_EQ(pmd.DeflateParams().ContextTakeOver, c.deflateContext);
  // Level 1 and MemLevel 9 are expected in every case, whatever the offer says.
  EXPECT_EQ(pmd.DeflateParams().Level, 1);
  EXPECT_EQ(pmd.DeflateParams().MemLevel, 9);

  // The server's configuration stays as it was.
  const auto& configured = n.server.PerMessage_Deflate();
  // The server copy stays inactive and keeps the windows it was configured with, even when the
  // connection settled on smaller ones.
  EXPECT_FALSE(configured.Active());
  EXPECT_EQ(configured.ClientMaxWindowBits(), c.config.clientBits);
  EXPECT_EQ(configured.ServerMaxWindowBits(), c.config.serverBits);
  EXPECT_FALSE(configured.ServerNoContextTakeOver());
}

// The name generator uses each case's name as the test suffix, so names must be unique and contain
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(PerMessageDeflate, OfferTest, testing::ValuesIn(kOfferCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct ChoiceCase {
  const char* name;
  bool perMessage;
  bool deflateFrame;
  const char* offer;
  // Whole header text, prefix and trailing "\r\n" included, or "" when no extension is taken.
  const char* answer;  // the whole header text
  const char* list;    // List().CommaText()
};

// permessage-deflate beats x-webkit-deflate-frame wherever it stands in the offer, and parameters
// offered to deflate-frame are dropped from its answer. An unknown offer after deflate-frame is
// ignored. A disabled extension is not taken even when offered, and an empty offer writes no
// header line at all.
const ChoiceCase kChoiceCases[] = {
    {"DeflateFrameAlone", false, true, "x-webkit-deflate-frame",
     "Sec-WebSocket-Extensions: x-webkit-deflate-frame\r\n", "x-webkit-deflate-frame"},
    {"DeflateFrameParametersIgnored", true, true, "x-webkit-deflate-frame; max_window_bits=10",
     "Sec-WebSocket-Extensions: x-webkit-deflate-frame\r\n", "x-webkit-deflate-frame"},
    {"StandardWinsWhereverItStands", true, true,
     "x-webkit-deflate-frame, permessage-deflate; client_max_window_bits",
     "Sec-WebSocket-Extensions: permessage-deflate;client_max_window_bits=15\r\n",
     "permessage-deflate"},
    {"StandardWinsWhenFirst", true, true, "permessage-deflate, x-webkit-deflate-frame",
     "Sec-WebSocket-Extensions: permessage-deflate\r\n", "permessage-deflate"},
    {"DeflateFrameAfterOtherOffer", true, true, "x-webkit-deflate-frame, foo",
     "Sec-WebSocket-Extensions: x-webkit-deflate-frame\r\n", "x-webkit-deflate-frame"},
    {"NameInAnyCase", false, true, "X-WebKit-Deflate-Frame",
     "Sec-WebSocket-Extensions: x-webkit-deflate-frame\r\n", "x-webkit-deflate-frame"},
    {"DisabledExtensionNotTaken", false, true, "permessage-deflate", "", ""},
    {"BothDisabled", false, false, "permessage-deflate, x-webkit-deflate-frame", "", ""},
    {"NothingOffered", true, true, "", "", ""},
};

class ChoiceTest : public testing::TestWithParam<ChoiceCase> {};

TEST_P(ChoiceTest, ActivatesAtMostOneExtension) {
  const ChoiceCase& c = GetParam();
  // Designated initializers leave both window fields at 15 and client context takeover on.
  Negotiation n({.perMessage = c.perMessage, .deflateFrame = c.deflateFrame});
  n.connection.DecodeExtensions(c.offer);
  EXPECT_EQ(n.Answer(), c.answer);
  EXPECT_EQ(n.connection.List().CommaText(), c.list);
  // An expected non-empty list marks a case where an extension was chosen, so both
  // ExtensionNegotiated and Compression must be true exactly then.
  EXPECT_EQ(n.connection.ExtensionNegotiated(), *c.list != 0);
  EXPECT_EQ(n.connection.Compression(), *c.list != 0);
}

INSTANTIATE_TEST_SUITE_P(Extensions, ChoiceTest, testing::ValuesIn(kChoiceCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Windows 7, 16 and 0 throw a plain Exception from the window check, while a non-numeric or empty
// value fails earlier in integer conversion with EConvertError. After either failure nothing is
// active and the client window is still 15, so a rejected offer leaves no partial state.
TEST(ExtensionNegotiation, BadWindowValuesFailTheHandshakeAndActivateNothing) {
  struct Case {
    const char* offer;
    const char* className;
    const char* message;
  } cases[] = {
      {"permessage-deflate; client_max_window_bits=7", "Exception",
       "Invalid Value for WindowBits 7"},
      {"permessage-deflate; server_max_window_bits=16", "Exception",
       "Invalid Value for WindowBits 16"},
      {"permessage-deflate; serv_max_window_bits=0", "Exception", "Invalid Value for WindowBits 0"},
      {"permessage-deflate; client_max_window_bits=ten", "EConvertError",
       "'ten' is not a valid integer value"},
      {"permessage-deflate; client_max_window_bits=", "EConvertError",
       "'' is not a valid integer value"},
  };
  // A fresh Negotiation per case keeps an earlier failed parse from affecting the next one.
  for (const Case& c : cases) {
    Negotiation n({});
    try {
      n.connection.DecodeExtensions(c.offer);
      // ADD_FAILURE instead of FAIL lets the state checks after the try block still run for this
      // case.
      ADD_FAILURE() << c.offer << " was accepted";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.ClassName(), c.className) << c.offer;
      EXPECT_EQ(e.Message(), c.message) << c.offer;
    }
    EXPECT_FALSE(n.connection.PerMessage_Deflate().Active()) << c.offer;
    EXPECT_FALSE(n.connection.ExtensionNegotiated()) << c.offer;
    EXPECT_EQ(n.connection.PerMessage_Deflate().ClientMaxWindowBits(), 15) << c.offer;
  }
}

// Valid values go in first, including the edges 8 and 15. The final checks then show that every
// refused value left the stored one unchanged.
TEST(ExtensionNegotiation, WindowSettersRefuseValuesOutsideEightToFifteen) {
  TkezWSExtensions set;
  auto& pmd = set.PerMessage_Deflate();
  pmd.SetServerMaxWindowBits(8);
  pmd.SetClientMaxWindowBits(15);
  set.DeflateFrame().SetWindowBits(9);
  // 7 and 16 lie just outside 8..15; -1 checks a negative value.
  for (int bad : {7, 16, -1}) {
    SCOPED_TRACE(bad);
    const std::string message = "Invalid Value for WindowBits " + std::to_string(bad);
    // The inner catch checks the message and class and then rethrows, so EXPECT_THROW still sees
    // the Exception.
    EXPECT_THROW(
        {
          try {
            pmd.SetServerMaxWindowBits(bad);
          } catch (const Exception& e) {
            EXPECT_EQ(e.Message(), message);
            EXPECT_STREQ(e.ClassName(), "Exception");
            throw;
          }
        },
        Exception);
    EXPECT_THROW(pmd.SetClientMaxWindowBits(bad), Exception);
    EXPECT_THROW(set.DeflateFrame().SetWindowBits(bad), Exception);
  }
  EXPECT_EQ(pmd.ServerMaxWindowBits(), 8);
  EXPECT_EQ(pmd.ClientMaxWindowBits(), 15);
  EXPECT_EQ(set.DeflateFrame().WindowBits(), 9);
}

// Configuration comes across through Assign, but negotiation state does not. first negotiates
// before second copies the server, and second still starts inactive with the server's settings.
TEST(ExtensionNegotiation, AssignCopiesConfigurationButNotNegotiation) {
  TkezWSExtensions server;
  server.SetMode(appServer);
  server.SetMaxMessageSize(1000);
  auto& pmd = server.PerMessage_Deflate();
  pmd.SetEnabled(true);
  pmd.SetServerMaxWindowBits(10);
  pmd.SetClientMaxWindowBits(11);
  pmd.SetServerNoContextTakeOver(true);
  pmd.SetClientNoContextTakeOver(true);
  pmd.SetMemLevel(5);
  server.DeflateFrame().SetEnabled(true);
  server.DeflateFrame().SetWindowBits(12);

  TkezWSExtensions first;
  first.Assign(server);
  // Negotiating overwrites first's own ClientMaxWindowBits, 11 configured down to 9 offered. That
  // is why the server keeps its configuration in a separate set.
  first.DecodeExtensions("permessage-deflate; client_max_window_bits=9");

  TkezWSExtensions second;
  second.Assign(server);
  EXPECT_EQ(second.Mode(), appServer);
  EXPECT_EQ(second.MaxMessageSize(), 1000);
  const auto& copy = second.PerMessage_Deflate();
  EXPECT_EQ(copy.Mode(), appServer);
  EXPECT_TRUE(copy.Enabled());
  EXPECT_FALSE(copy.Active());
  EXPECT_EQ(copy.MaxMessageSize(), 1000);
  EXPECT_EQ(copy.ServerMaxWindowBits(), 10);
  EXPECT_EQ(copy.ClientMaxWindowBits(), 11);
  EXPECT_TRUE(copy.ServerNoContextTakeOver());
  EXPECT_TRUE(copy.ClientNoContextTakeOver());
  EXPECT_EQ(copy.MemLevel(), 5);
  EXPECT_EQ(second.DeflateFrame().Mode(), appServer);
  EXPECT_TRUE(second.DeflateFrame().Enabled());
  EXPECT_EQ(second.DeflateFrame().WindowBits(), 12);
  EXPECT_FALSE(second.ExtensionNegotiated());

  EXPECT_TRUE(first.PerMessage_Deflate().Active());
  EXPECT_EQ(first.PerMessage_Deflate().ClientMaxWindowBits(), 9);
}

// Every setting that Assign copies tells two sets apart.
TEST(ExtensionNegotiation, SameSettingsComparesEverySettingAssignCopies) {
  // Each lambda moves exactly one setting away from the server's value. For example,
  // SetEnabled(false) counts because the server enabled permessage-deflate, and DeflateFrame
  // SetEnabled(true) counts because deflate-frame stays off on the server.
  const std::vector<std::function<void(TkezWSExtensions&)>> changes = {
      [](TkezWSExtensions& s) { s.SetMode(appClient); },
      [](TkezWSExtensions& s) { s.SetMaxMessageSize(1000); },
      [](TkezWSExtensions& s) { s.PerMessage_Deflate().SetEnabled(false); },
      [](TkezWSExtensions& s) { s.PerMessage_Deflate().SetMaxMessageSize(1); },
      [](TkezWSExtensions& s) { s.PerMessage_Deflate().SetMode(appClient); },
      [](TkezWSExtensions& s) { s.PerMessage_Deflate().SetServerMaxWindowBits(9); },
      [](TkezWSExtensions& s) { s.PerMessage_Deflate().SetClientMaxWindowBits(9); },
      [](TkezWSExtensions& s) { s.PerMessage_Deflate().SetServerNoContextTakeOver(true); },
      [](TkezWSExtensions& s) { s.PerMessage_Deflate().SetClientNoContextTakeOver(true); },
      [](TkezWSExtensions& s) { s.PerMessage_Deflate().SetMemLevel(4); },
      [](TkezWSExtensions& s) { s.DeflateFrame().SetEnabled(true); },
      [](TkezWSExtensions& s) { s.DeflateFrame().SetMaxMessageSize(1); },
      [](TkezWSExtensions& s) { s.DeflateFrame().SetMode(appClient); },
      [](TkezWSExtensions& s) { s.DeflateFrame().SetWindowBits(9); },
  };
  TkezWSExtensions server;
  server.SetMode(appServer);
  server.PerMessage_Deflate().SetEnabled(true);
  // A new copy for each change makes sure that one setting alone is enough for SameSettings to
  // report a difference.
  for (size_t i = 0; i < changes.size(); ++i) {
    TkezWSExtensions copy;
    copy.Assign(server);
    EXPECT_TRUE(copy.SameSettings(server));
    changes[i](copy);
    EXPECT_FALSE(copy.SameSettings(server)) << "change " << i;
  }
}

// A client offers permessage-deflate with a bare client_max_window_bits, written with "; " unlike
// the server's ";". Both enabled extensions go on one comma-separated line, permessage-deflate
// first, and with neither enabled no line is written.
TEST(ExtensionNegotiation, ClientOffersItsEnabledExtensionsOnOneLine) {
  struct Case {
    bool perMessage, deflateFrame;
    const char* header;
  } cases[] = {
      {true, false, "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n"},
      {false, true, "Sec-WebSocket-Extensions: x-webkit-deflate-frame\r\n"},
      {true, true,
       "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits, "
       "x-webkit-deflate-frame\r\n"},
      {false, false, ""},
  };
  for (const Case& c : cases) {
    TkezWSExtensions client;
    client.SetMode(appClient);
    client.PerMessage_Deflate().SetEnabled(c.perMessage);
    client.DeflateFrame().SetEnabled(c.deflateFrame);
    TStringList header;
    client.WriteHeader(header);
    EXPECT_EQ(header.Text(), c.header);
  }
}

// On the client, deflate follows client_max_window_bits and inflate follows the server's window.
// For example, answer "client_max_window_bits=10;server_no_context_takeover" gives deflate 10 with
// context kept, and inflate 15 without context. A configured client window of 12 beats an answered
// 14.
TEST(ExtensionNegotiation, ClientSettlesFromTheServersAnswer) {
  struct Case {
    const char* answer;
    int clientBits;  // configured
    int deflateBits;
    bool deflateContext;
    int inflateBits;
    bool inflateContext;
  } cases[] = {
      {"permessage-deflate", 15, 15, true, 15, true},
      {"permessage-deflate;client_max_window_bits=10;server_no_context_takeover", 15, 10, true, 15,
       false},
      {"permessage-deflate;client_no_context_takeover;server_max_window_bits=11", 15, 15, false, 11,
       true},
      {"permessage-deflate;serv_max_window_bits=9", 15, 15, true, 9, true},
      {"permessage-deflate;client_max_window_bits=14", 12, 12, true, 15, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    TkezWSExtensions client;
    client.SetMode(appClient);
    client.PerMessage_Deflate().SetEnabled(true);
    client.PerMessage_Deflate().SetClientMaxWindowBits(c.clientBits);
    // A server window configured on the client does not bind a server that was not asked.
    client.PerMessage_Deflate().SetServerMaxWindowBits(8);
    client.DecodeExtensions(c.answer);
    const auto& pmd = client.PerMessage_Deflate();
    ASSERT_TRUE(pmd.Active());
    EXPECT_EQ(pmd.DeflateParams().WindowBits, c.deflateBits);
    EXPECT_EQ(pmd.DeflateParams().ContextTakeOver, c.deflateContext);
    EXPECT_EQ(pmd.InflateParams().WindowBits, c.inflateBits);
    EXPECT_EQ(pmd.InflateParams().ContextTakeOver, c.inflateContext);
  }
}

// Deflate-frame uses its single configured window, 11 here, in both directions. It keeps context
// both ways and deflates at level -1 with MemLevel 1, unlike permessage-deflate's level 1 and
// MemLevel 9.
TEST(ExtensionNegotiation, DeflateFrameUsesItsWindowBothWaysAtTheDefaultLevel) {
  TkezWSExtensions set;
  set.SetMode(appServer);
  set.DeflateFrame().SetEnabled(true);
  set.DeflateFrame().SetWindowBits(11);
  set.DecodeExtensions("x-webkit-deflate-frame");
  const auto& frame = set.DeflateFrame();
  EXPECT_EQ(frame.DeflateParams().WindowBits, 11);
  EXPECT_EQ(frame.DeflateParams().Level, -1);
  EXPECT_EQ(frame.DeflateParams().MemLevel, 1);
  EXPECT_TRUE(frame.DeflateParams().ContextTakeOver);
  EXPECT_EQ(frame.InflateParams().WindowBits, 11);
  EXPECT_TRUE(frame.InflateParams().ContextTakeOver);
  EXPECT_EQ(frame.GetName(), "x-webkit-deflate-frame");
}

// 0x81 is FIN plus the text opcode, and 0xC1 adds the RSV1 bit 0x40. Before negotiation
// EncodeHeader leaves the byte as it is. Once permessage-deflate is active, RSV1 is set on output
// and read back by DecodeHeader.
TEST(ExtensionNegotiation, RsvOneIsRecordedAndSetOnlyWhileActive) {
  TkezWSExtensions set;
  set.SetMode(appServer);
  set.PerMessage_Deflate().SetEnabled(true);
  uint8_t first = 0x81;
  set.EncodeHeader(first);
  EXPECT_EQ(first, 0x81);

  set.DecodeExtensions("permessage-deflate");
  set.EncodeHeader(first);
  EXPECT_EQ(first, 0xC1);
  set.DecodeHeader(0xC1);
  EXPECT_TRUE(set.PerMessage_Deflate().MessageCompressed());
  // 0x89 is FIN plus the ping opcode with RSV1 clear, so the last recorded frame reads as not
  // compressed.
  set.DecodeHeader(0x89);  // a ping between fragments records "not compressed"
  EXPECT_FALSE(set.PerMessage_Deflate().MessageCompressed());
}

}  // namespace
