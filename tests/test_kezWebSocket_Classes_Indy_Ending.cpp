// The ways a connection ends: with or without a close frame, Close leaving the socket to the
// server, only the first ending counting, and the addresses known after the socket has gone.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <vector>

#include "kezWireTestSupport.h"

namespace {

using namespace wiretest;

TEST(TkezWSConnection_Indy, DisconnectSendsACloseFrameOnlyWithCleanDisconnect) {
  for (bool clean : {true, false}) {
    TWire wire;
    wire.C->SetCleanDisconnect(clean);
    wire.C->Disconnect();
    EXPECT_TRUE(wire.C->Disconnected());
    EXPECT_TRUE(wire.PeerSeesEnd());
    std::vector<TServerFrame> frames = wire.Frames(0, 0ms);
    if (clean) {
      ASSERT_EQ(frames.size(), 1u);
      EXPECT_EQ(frames[0].First, 0x88);
      EXPECT_EQ(frames[0].Payload, "\x03\xe8");
    } else {
      EXPECT_TRUE(frames.empty());
    }
  }
}

TEST(TkezWSConnection_Indy, CloseWritesItsCodeAndLeavesTheSocketToTheServer) {
  TWire wire;
  wire.C->Close(4000);
  EXPECT_TRUE(wire.C->Disconnected());
  std::vector<TServerFrame> frames = wire.Frames(1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].First, 0x88);
  EXPECT_EQ(frames[0].Payload, "\x0f\xa0");
  EXPECT_FALSE(wire.PeerSeesEnd(50ms));
  EXPECT_TRUE(wire.C->HasTCPConnection());
}

TEST(TkezWSConnection_Indy, OnlyTheFirstEndingDoesAnything) {
  TWire wire;
  wire.C->SetCleanDisconnect(true);
  EXPECT_THROW(wire.C->DoCloseConnection("first", 1002), TkezWSException);
  wire.C->DoCloseConnection("second", 1000);  // does nothing, raises nothing
  wire.C->DoDisconnect();                     // only marks the connection
  EXPECT_TRUE(wire.PeerSeesEnd());
  std::vector<TServerFrame> frames = wire.Frames(0, 0ms);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].Payload, "\x03\xea");
}

TEST(TkezWSConnection_Indy, DoDisconnectDropsTheSocketWithoutACloseFrame) {
  TWire wire;
  wire.C->SetCleanDisconnect(true);
  wire.C->DoDisconnect();
  EXPECT_TRUE(wire.C->Disconnected());
  EXPECT_TRUE(wire.PeerSeesEnd());
  EXPECT_TRUE(wire.Frames(0, 0ms).empty());
}

TEST(TkezWSConnection_Indy, WithoutRaisingAProtocolErrorStillEndsTheConnection) {
  TWire wire;
  wire.C->SetRaiseDisconnectExceptions(false);
  wire.SendAndDrain(ClientFrame(0x83, ""));
  EXPECT_TRUE(wire.Events.empty());
  EXPECT_TRUE(wire.C->Disconnected());
  EXPECT_TRUE(wire.PeerSeesEnd());
}

TEST(TkezWSConnection_Indy, AddressesStayKnownAfterTheSocketHasGone) {
  TWire wire;
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  ::getsockname(wire.Peer(), reinterpret_cast<sockaddr*>(&peer), &length);
  EXPECT_TRUE(wire.C->Active());
  wire.C->Disconnect();
  EXPECT_FALSE(wire.C->Active());
  EXPECT_EQ(wire.C->IP(), "127.0.0.1");
  EXPECT_EQ(wire.C->Port(), ntohs(peer.sin_port));
  EXPECT_EQ(wire.C->LocalIP(), "127.0.0.1");
  EXPECT_NE(wire.C->LocalPort(), 0u);
  EXPECT_EQ(wire.C->IPVersion(), ipV4);
}

}  // namespace
