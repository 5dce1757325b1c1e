// What a peer class refuses or bounds: forged answers, shared sockets,
// queues and time-outs that must not grow without end.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "tests/p2p/session/support/peer_fixture.h"

namespace {

using namespace sessiontest;
using Lock = std::lock_guard<std::recursive_mutex>;

using PeerGuard = LoggedInPeers;

TEST_F(PeerGuard, ChallengesAreRandomNonZeroAndThePasswordIsWipedAfterTheLogin) {
  // The lock is held throughout because ObjAdd and Peer() are called directly, not through a
  // request.
  Lock lock(alice.node->Lock());
  std::set<uint32_t> seen;
  for (int i = 0; i < 8; ++i) {
    const uint32_t peer = alice.node->ObjAdd(("p" + std::to_string(i)).c_str(), MV_CLASS_PEER, 0, 0, nullptr);
    const uint32_t c = alice.node->Peer().LocalChallenge(Priv(alice, peer));
    EXPECT_NE(c, 0u);
    seen.insert(c);
  }
  // Eight distinct values rule out a constant. Among random 32-bit values a chance repeat is
  // negligible: 28 pairs against some 4.3 billion values.
  EXPECT_EQ(seen.size(), 8u);
  EXPECT_FALSE(alice.node->Peer().PassHeld());
}

TEST_F(PeerGuard, ALoginReplyFromAnotherPeerThanTheServerIsIgnored) {
  // Joined only so that bob has a path to alice on which the forged reply can travel; the peer id
  // itself is not needed.
  const uint32_t toBob = JoinAliceToBob();
  (void)toBob;
  uint8_t reply[32] = {};
  CMVPeerWriter w(reply, sizeof(reply));
  // 99 differs from the 40 that the real login left, so a reply accepted by mistake could show in
  // Expire() below.
  w.Put16(0, 99);
  w.Put32(4, 1);
  // The two texts follow the 16 fixed bytes, so that part is reserved before they are appended.
  w.Reserve(16);
  w.Str("forged");
  w.Str("");
  RawSend(bob, bob.node->FindObject("alice"), MV_PEER_METH_LOGIN_REPLY, 0, 0, reply, w.Size());
  ASSERT_TRUE(clock.Run());
  Lock lock(alice.node->Lock());
  EXPECT_EQ(alice.node->Peer().Expire(), 40u);
  EXPECT_EQ(alice.node->Peer().LoginCount(), 1u);
}

// The server has an object for dave but no login, so its answer to alice's status query is an
// error. It must still be matched to the query that waits for it, which leaves dave at
// MV_PEER_CREATED without a time-out being reported.
TEST_F(PeerGuard, AStatusErrorEchoesTheRequestValueAndEndsTheWait) {
  server.Node().AddObject("dave", MV_CLASS_PEER, 0, 0);  // held, never logged in
  const uint32_t dave = alice.node->AddObject("dave", MV_CLASS_PEER, 0, 0);
  ASSERT_TRUE(clock.Seconds(6));
  EXPECT_EQ(alice.Status(dave), MV_PEER_CREATED);
  EXPECT_TRUE(alice.ExtRequests(MV_METH_EXT_ERROR).empty()) << "the answer took the waiter: no time-out";
  for (const auto& s : server.Seen()) EXPECT_NE(s.method, MV_METH_PEER_STATUSQUERY) << "the class answered";
}

TEST_F(PeerGuard, AReportedAddressHeldByAnotherRecordIsDetachedFirst) {
  const uint32_t toBob = JoinAliceToBob();
  ASSERT_EQ(alice.Status(toBob), MV_PEER_ONLINE);
  // Port 6002 is bob's, so the server's answer gives alias an address that bob's record already
  // holds.
  server.statusAnswers["alias"] = FabricAddr(6002);
  const uint32_t alias = alice.node->AddObject("alias", MV_CLASS_PEER, 0, 0);
  ASSERT_TRUE(clock.Run());
  Lock lock(alice.node->Lock());
  CMVClassPeer& p = alice.node->Peer();
  // An address belongs to one record at a time. The socket is now found under alias, and bob's
  // record is left with neither a socket nor a port.
  EXPECT_EQ(p.PeerSocket(Priv(alice, toBob)), MV_PEER_NO_SOCKET) << "bob's record gave the address up";
  const uint32_t aliasSock = p.PeerSocket(Priv(alice, alias));
  EXPECT_NE(aliasSock, MV_PEER_NO_SOCKET);
  MV_ADDR a{}, b{};
  p.PeerAddr(Priv(alice, alias), &a);
  p.PeerAddr(Priv(alice, toBob), &b);
  EXPECT_EQ(a.port, 6002);
  EXPECT_EQ(b.port, 0);
}

TEST_F(PeerGuard, AFailedLoginReplySendUndoesTheLogin) {
  TestClient carol{fabric, FabricAddr(6003), "carol"};
  server.AddUser("carol", "c-pw");
  ASSERT_TRUE(carol.Start());
  // The fixture's clock does not run carol, so this one drives all four nodes.
  Clock all{fabric, {&server.Node(), alice.node.get(), bob.node.get(), carol.node.get()}};
  ASSERT_NE(carol.AddServer(FabricAddr(6000)), 0u);
  ASSERT_TRUE(all.Run());
  // Room is taken away only when the server is about to answer. The messages before that still
  // pass, so the login is already under way on the server when its reply cannot be sent.
  server.beforeLoginAnswer = [&] { fabric.SetRingBlocks(0); };
  ASSERT_EQ(carol.Login("carol", "c-pw", 5), MV_REQ_LATER);
  ASSERT_TRUE(all.Run());
  fabric.SetRingBlocks(16);
  EXPECT_EQ(server.Node().FindObject("carol"), 0u) << "the peer keeps its address name";
  Lock lock(server.Node().Lock());
  EXPECT_EQ(server.Node().Peer().UserCount(), 2u) << "alice and bob only";
}

TEST_F(PeerGuard, ActiveTimeOutIsClampedToSixteenBits) {
  TestClient carol{fabric, FabricAddr(6003), "carol"};
  server.AddUser("carol", "c-pw");
  // Must be set before the login, as the time-out follows from it: 3 x 30000 + 3 is 90003, which
  // would wrap to 24467 in 16 bits.
  server.expire = 30000;
  ASSERT_TRUE(carol.Start());
  Clock all{fabric, {&server.Node(), carol.node.get()}};
  ASSERT_NE(carol.AddServer(FabricAddr(6000)), 0u);
  ASSERT_TRUE(all.Run());
  ASSERT_EQ(carol.Login("carol", "c-pw", 5), MV_REQ_LATER);
  ASSERT_TRUE(all.Run());
  const uint32_t peer = server.Node().FindObject("carol");
  ASSERT_NE(peer, 0u);
  Lock lock(server.Node().Lock());
  EXPECT_EQ(server.Node().Peer().ActiveTimeout(Priv(server.Node(), peer)), 65535u) << "3 x 30000 + 3 does not wrap";
}

TEST_F(PeerGuard, QueuedSyncUpdatesAreCappedPerRecord) {
  const uint32_t atServer = server.Node().FindObject("alice");
  ASSERT_NE(atServer, 0u);
  // Reports whose updates find no room at alice; 70 names against a cap of 64.
  for (int i = 0; i < 70; ++i) {
    // The report is sent while there is room, and the room is closed before the clock runs. The
    // server therefore handles the report but cannot pass its update on, and has to queue it.
    fabric.SetRingBlocks(16);
    uint8_t buf[MV_PEER_SYNC_MAX];
    CMVPeerWriter w(buf, sizeof(buf));
    w.Put32(0, 1000 + i);
    w.Reserve(MV_PEER_SYNC_NAMES);
    w.Str(("obj" + std::to_string(i)).c_str());
    w.Str("");
    RawSend(alice, alice.server, MV_PEER_METH_SYNC_REPORT, 0, 0, buf, w.Size());
    fabric.SetRingBlocks(0);
    ASSERT_TRUE(clock.Run());
  }
  uint32_t priv = 0;
  server.Node().GetObjectPrivate(atServer, &priv);
  {
    Lock lock(server.Node().Lock());
    // Of the 70 updates 64 are held and 6 are not, so a client that takes nothing in cannot make
    // the queue grow further.
    EXPECT_EQ(server.Node().Peer().QueuedUpdates(priv), 64u);
    EXPECT_NE(server.Node().Peer().WorkFlags(priv) & MV_PEER_WORK_UPDATES, 0u);
  }
  // Room again: the timer sends what waited, a window at a time.
  fabric.SetRingBlocks(16);
  ASSERT_TRUE(clock.Seconds(8));
  Lock lock(server.Node().Lock());
  EXPECT_EQ(server.Node().Peer().QueuedUpdates(priv), 0u);
  // The work flag stands while updates wait and must fall once the queue is empty.
  EXPECT_EQ(server.Node().Peer().WorkFlags(priv) & MV_PEER_WORK_UPDATES, 0u);
}

TEST_F(PeerGuard, ANoAuthNoticeCountsOnlyFromTheServerWithFourBytes) {
  JoinAliceToBob();
  const uint8_t zero[8] = {};
  // Each of the two notices breaks one condition: the first has the right size but comes from bob,
  // the second comes from the server with 8 bytes. Neither may end the login.
  RawSend(bob, bob.node->FindObject("alice"), MV_PEER_METH_NOAUTH, 0, 0, zero, 4);
  RawSend(server.Node(), server.Node().FindObject("alice"), MV_PEER_METH_NOAUTH, 0, 0, zero, 8);
  ASSERT_TRUE(clock.Run());
  EXPECT_TRUE(alice.ExtRequests(MV_METH_EXT_ERROR).empty());
  RawSend(server.Node(), server.Node().FindObject("alice"), MV_PEER_METH_NOAUTH, 0, 0, zero, 4);
  ASSERT_TRUE(clock.Run());
  const auto errors = alice.ExtRequests(MV_METH_EXT_ERROR);
  ASSERT_EQ(errors.size(), 1u);
  // The error is reported as two 32-bit words, the request it concerns and then the reason.
  const uint32_t expected[2] = {MV_METH_PEER_LOGIN, MV_PEER_ERR_NOT_LOGGED};
  EXPECT_EQ(errors[0].data, std::string(reinterpret_cast<const char*>(expected), 8));
  Lock lock(alice.node->Lock());
  EXPECT_EQ(alice.node->Peer().LoginCount(), 0u);
}

TEST(PeerAddrName, OnlyThePartBeforeTheFirstColonCounts) {
  // The part before the first colon must be exactly _PEER_. Nothing needs to follow the colon, but
  // without one the name does not count.
  const std::pair<const char*, bool> cases[] = {{"_PEER_:a:1:0:0:9:0", true}, {"_PEER_:", true},
                                                {"_PEER_", false},           {"x:_PEER_:1", false},
                                                {"_PEER_x:1", false},         {"", false}};
  for (const auto& [name, expected] : cases) EXPECT_EQ(mvPeerIsAddrName(name), expected) << name;
}

TEST_F(PeerGuard, ADropOfAnAddressPeersSocketIsNotHandled) {
  // This record is reached by a given address and not by a name the server resolves, which is the
  // kind of peer whose drop is left alone.
  const uint32_t direct = alice.node->AddObject("bob", MV_CLASS_PEER, 0, MV_PEER_FLAG_ADDR);
  MV_PEER_ADDR_INFO info{};
  info.Addr = FabricAddr(6002);
  ASSERT_EQ(alice.node->ObjectRequest(direct, MV_METH_PEER_SETADDR, &info, sizeof(info), 0), 0u);
  ASSERT_TRUE(clock.Run());
  Lock lock(alice.node->Lock());
  const uint32_t before = alice.Status(direct);
  // The private value goes in the upper 16 bits of the argument. A result of 0 means not handled,
  // so the status must be the one read just before.
  EXPECT_EQ(alice.node->Peer().SocketDrop(Priv(alice, direct) << 16), 0u);
  EXPECT_EQ(alice.Status(direct), before);
}

}  // namespace
