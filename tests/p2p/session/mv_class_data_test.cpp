/*
 * Drives data objects between two logged-in nodes, alice and bob, over a simulated fabric and
 * clock. A test opens one object on both ends with Pair, writes at alice, runs the clock so that
 * messages and acknowledgements travel, then reads at bob or looks at the events each client
 * recorded. Ring size is the lever for a full window or a lost message. Some tests go below the
 * request interface and call the data class itself, with the node's lock held.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/p2p/session/support/peer_fixture.h"

namespace {

using namespace sessiontest;
using Lock = std::lock_guard<std::recursive_mutex>;

// Pair opens its objects with these flags unless told otherwise; the plain-message tests pass 0 or
// MV_DATA_KEEP_FAILED instead.
constexpr uint32_t kSession = 0x10002;

class DataClass : public LoggedInPeers {
 protected:
  void SetUp() override {
    LoggedInPeers::SetUp();
    toBob = JoinAliceToBob();
    ASSERT_EQ(alice.Status(toBob), MV_PEER_ONLINE);
    toAlice = bob.node->FindObject("alice");
    ASSERT_NE(toAlice, 0u);
  }
  // A data object on both ends under one name, synced.
  std::pair<uint32_t, uint32_t> Pair(const char* name, uint32_t flags = kSession) {
    // Each end names the other as its peer object, so bob's object takes toAlice and alice's takes
    // toBob. The ids belong to the node that made them and can't be swapped between nodes.
    const uint32_t atBob = bob.node->AddObject(name, MV_CLASS_DATA, toAlice, flags);
    EXPECT_TRUE(clock.Run());
    const uint32_t atAlice = alice.node->AddObject(name, MV_CLASS_DATA, toBob, flags);
    EXPECT_TRUE(clock.Run());
    return {atAlice, atBob};
  }
  // Sends from alice's node only. Pass io to see what the request wrote back, such as the room
  // left in uResult; without it those values go to a local block and are lost.
  uint32_t Write(uint32_t object, const std::string& bytes, uint32_t prio, MV_DATA_BUF_IO* io = nullptr) {
    MV_DATA_BUF_IO local{};
    MV_DATA_BUF_IO& b = io != nullptr ? *io : local;
    b.pData = const_cast<char*>(bytes.data());
    b.uSize = static_cast<uint32_t>(bytes.size());
    b.uPrio = prio;
    return alice.node->ObjectRequest(object, MV_METH_DATA_WRITE, &b, sizeof(b), 0);
  }
  uint32_t Read(uint32_t object, std::string* out, uint32_t room = 256, uint32_t* prio = nullptr) {
    std::string buf(room, '\0');
    // The 4 stands for no single priority here: messages written at 0, 1 and 2 are all read with
    // it, and the call puts the message's own priority in its place.
    MV_DATA_BUF_IO b{buf.data(), room, 4, 0};
    const uint32_t r = bob.node->ObjectRequest(object, MV_METH_DATA_READ, &b, sizeof(b), 0);
    // uSize comes back as the message length, so the unused rest of the buffer is cut off.
    if (out != nullptr) *out = buf.substr(0, b.uSize);
    if (prio != nullptr) *prio = b.uPrio;
    return r;
  }
  // Readiness events (extension request method) on an object, as {0, priority} blocks.
  std::vector<uint32_t> Ready(TestClient& c, uint32_t method, uint32_t object) {
    std::vector<uint32_t> prios;
    for (const auto& e : c.ExtRequests(method)) {
      // Events of other objects on the same node are skipped, which lets a test with two objects
      // check each one alone.
      if (e.object != object || e.data.size() != 8) continue;
      uint32_t block[2];
      std::memcpy(block, e.data.data(), 8);
      prios.push_back(block[1]);
    }
    return prios;
  }

  uint32_t toBob = 0, toAlice = 0;
};

TEST_F(DataClass, WriteRaisesReadableAtThePeerAndWritableOnTheAcknowledgement) {
  auto [atAlice, atBob] = Pair("DAT:1/1");
  MV_DATA_BUF_IO io{};
  ASSERT_EQ(Write(atAlice, "frame-1", 2, &io), 0u);
  EXPECT_EQ(io.uResult, 15u) << "room left at that priority";
  ASSERT_TRUE(clock.Run());
  EXPECT_EQ(Ready(bob, 41, atBob), std::vector<uint32_t>{2});
  EXPECT_EQ(Ready(alice, 40, atAlice), std::vector<uint32_t>{2});
  std::string got;
  // Starts at 9 so that the 2 checked below can only have come from the read.
  uint32_t prio = 9;
  ASSERT_EQ(Read(atBob, &got, 256, &prio), 0u);
  EXPECT_EQ(got, "frame-1");
  EXPECT_EQ(prio, 2u);
  EXPECT_EQ(Read(atBob, &got), 24u) << "nothing left";
}

// A peer message queued behind data the owner has not read yet: a plain
// message, and a sync report, whose method number equals that of data.
TEST_F(DataClass, PeerMessagesBehindDataOnTheSamePriorityLeaveTheDataInPlace) {
  auto [atAlice, atBob] = Pair("DAT:1/1");
  const struct {
    const char* name;
    bool sync;
  } cases[] = {{"sync report", true}, {"message", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Write(atAlice, "video", 0), 0u);
    if (c.sync) {
      ASSERT_EQ(alice.node->SyncObject(atAlice, toBob, 1), 1u);
    } else {
      ASSERT_EQ(alice.node->ObjectRequest(toBob, MV_METH_PEER_MESSAGE, "note", 0, 0), 0u);
    }
    ASSERT_TRUE(clock.Run());
    std::string got;
    ASSERT_EQ(Read(atBob, &got), 0u);
    EXPECT_EQ(got, "video");
    EXPECT_EQ(Read(atBob, &got), 24u) << "nothing left";
    // The peer message is held behind the unread data. Reading "video" clears the way, and this
    // second run lets the message through.
    ASSERT_TRUE(clock.Run());
    EXPECT_EQ(bob.ExtRequests(MV_METH_PEER_MESSAGE).size(), c.sync ? 0u : 1u) << "the peer message follows it";
  }
}

// Malformed requests answer 2 and a method the class doesn't know answers 4. A read into too small
// a buffer answers 19 but must not consume the message: 10 bytes of room fail for 100 characters,
// then exactly 100 succeed.
TEST_F(DataClass, RequestErrors) {
  auto [atAlice, atBob] = Pair("DAT:1/1");
  EXPECT_EQ(Write(atAlice, "x", 4), 2u) << "priority 4";
  MV_DATA_BUF_IO io{};
  EXPECT_EQ(alice.node->ObjectRequest(atAlice, MV_METH_DATA_WRITE, &io, 8, 0), 2u) << "block of the wrong size";
  EXPECT_EQ(alice.node->ObjectRequest(atAlice, MV_METH_DATA_READ, nullptr, sizeof(io), 0), 2u);
  EXPECT_EQ(alice.node->ObjectRequest(atAlice, 43, &io, sizeof(io), 0), 4u);
  MV_DATA_BUF_REMAIN rem{1, 0, 0};
  EXPECT_EQ(alice.node->ObjectRequest(atAlice, MV_METH_DATA_REMAIN, &rem, 8, 0), 2u);
  ASSERT_EQ(Write(atAlice, std::string(100, 'a'), 0), 0u);
  ASSERT_TRUE(clock.Run());
  std::string got;
  EXPECT_EQ(Read(atBob, &got, 10), 19u) << "buffer smaller than the message";
  EXPECT_EQ(Read(atBob, &got, 100), 0u) << "the message waited";
}

TEST_F(DataClass, AFullWindowAnswersNoRoomAndRoomIsReportedBothWays) {
  auto [atAlice, atBob] = Pair("DAT:1/1");
  // Shrunk only after Pair, so the objects are set up with the ring at its usual size.
  fabric.SetRingBlocks(3);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Write(atAlice, "m", 1), 0u) << i;
  MV_DATA_BUF_IO io{};
  EXPECT_EQ(Write(atAlice, "m", 1, &io), 19u);
  EXPECT_EQ(io.uSize, 0u);
  // The first field picks the direction: 1 asks for room to write, 0 for data waiting to be read.
  // The 99 is there to be overwritten by the expected 0.
  MV_DATA_BUF_REMAIN rem{1, 1, 99};
  ASSERT_EQ(alice.node->ObjectRequest(atAlice, MV_METH_DATA_REMAIN, &rem, sizeof(rem), 0), 0u);
  EXPECT_EQ(rem.uRoom, 0u);
  ASSERT_TRUE(clock.Run());
  MV_DATA_BUF_REMAIN recv{0, 1, 0};
  ASSERT_EQ(bob.node->ObjectRequest(atBob, MV_METH_DATA_REMAIN, &recv, sizeof(recv), 0), 0u);
  EXPECT_EQ(recv.uRoom, 1u) << "the waiting message's size";
  ASSERT_EQ(Read(atBob, nullptr), 0u);
  ASSERT_EQ(alice.node->ObjectRequest(atAlice, MV_METH_DATA_REMAIN, &rem, sizeof(rem), 0), 0u);
  // One message read at bob frees one of the three blocks for alice, with no clock run in between.
  EXPECT_EQ(rem.uRoom, 1u);
}

// Both objects share the queue of one peer, and a read sees only its head. The second object
// therefore gets 24 until the first has taken its message, although the two were written at
// different priorities.
TEST_F(DataClass, TwoDataObjectsOnOnePeerKeepTheirOwnMessages) {
  auto [a1, b1] = Pair("DAT:1/1");
  auto [a2, b2] = Pair("DAT:1/2");
  ASSERT_EQ(Write(a1, "one", 0), 0u);
  ASSERT_EQ(Write(a2, "two", 1), 0u);
  ASSERT_TRUE(clock.Run());
  EXPECT_EQ(Ready(bob, 41, b1), std::vector<uint32_t>{0});
  EXPECT_EQ(Ready(bob, 41, b2), std::vector<uint32_t>{1});
  std::string got;
  EXPECT_EQ(Read(b2, &got), 24u) << "the head message belongs to the other object";
  ASSERT_EQ(Read(b1, &got), 0u);
  EXPECT_EQ(got, "one");
  ASSERT_EQ(Read(b2, &got), 0u);
  EXPECT_EQ(got, "two");
}

// A write leaves a unit behind for its priority, tied to the peer it was made for. When the
// notification names the server as the new peer, that unit has to go, or later writes would use a
// unit made for bob.
TEST_F(DataClass, APeerChangeDropsTheWriteUnits) {
  auto [atAlice, atBob] = Pair("DAT:1/1");
  ASSERT_EQ(Write(atAlice, "x", 3), 0u);
  uint32_t priv = 0;
  alice.node->GetObjectPrivate(atAlice, &priv);
  Lock lock(alice.node->Lock());
  EXPECT_NE(alice.data.WriteUnit(priv, 3), 0u);
  alice.data.OnNotify(priv, MV_NOTIFY_REMOTE_ID, alice.server, 1);
  EXPECT_EQ(alice.data.WriteUnit(priv, 3), 0u);
  EXPECT_EQ(alice.data.PeerOf(priv), alice.server);
}

TEST_F(DataClass, SessionDataFromAnotherPeerIsNotTaken) {
  auto [atAlice, atBob] = Pair("DAT:1/1");
  uint32_t priv = 0;
  bob.node->GetObjectPrivate(atBob, &priv);
  Lock lock(bob.node->Lock());
  // The last argument is the sending peer. The object belongs to alice, so data from the server is
  // answered with 0 and the object's peer stays as it was.
  EXPECT_EQ(bob.data.OnReceive(priv, 0, 1, 0, 0, bob.server), 0u);
  EXPECT_EQ(bob.data.PeerOf(priv), toAlice);
}

TEST_F(DataClass, PlainMessagesOutsideSessionMode) {
  auto [atAlice, atBob] = Pair("MSG:1", 0);
  // The size is passed as 0, so the length comes from the text itself and includes its terminator.
  EXPECT_EQ(alice.node->ObjectRequest(atAlice, MV_METH_DATA_MESSAGE, "hi!", 0, 0), 0u);
  ASSERT_TRUE(clock.Run());
  const auto got = bob.ExtRequests(MV_METH_DATA_MESSAGE);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].object, atBob);
  EXPECT_EQ(got[0].data, std::string("hi!\0", 4)) << "a three-character text goes as 4 bytes";
  EXPECT_EQ(got[0].param, toAlice);
}

TEST_F(DataClass, AWriteToAnObjectThePeerNoLongerHoldsComesBackAsUnknown) {
  auto [atAlice, atBob] = Pair("DAT:1/1");
  {
    Lock lock(alice.node->Lock());
    ASSERT_NE(alice.node->RemoteIdGet(atAlice, toBob), 0u);
  }
  fabric.SetRingBlocks(0);  // alice never hears of the deletion
  bob.node->DeleteObject(atBob);
  ASSERT_TRUE(clock.Run());
  fabric.SetRingBlocks(16);
  // The write succeeds at alice, since she still holds bob's old id. Only bob can tell that the
  // object is gone, and his notice makes her drop the id.
  ASSERT_EQ(Write(atAlice, "lost", 0), 0u);
  ASSERT_TRUE(clock.Run());
  Lock lock(alice.node->Lock());
  EXPECT_EQ(alice.node->RemoteIdGet(atAlice, toBob), 0u) << "the stale id was dropped and a fresh report sent";
  Lock bobLock(bob.node->Lock());
  EXPECT_EQ(bob.node->Peer().NoObjectNotices(), 1u);
}

TEST_F(DataClass, AFailedPlainMessageIsKeptAndSentOnceMore) {
  auto [atAlice, atBob] = Pair("MSG:1", MV_DATA_KEEP_FAILED);
  fabric.SetRingBlocks(0);
  EXPECT_EQ(alice.node->ObjectRequest(atAlice, MV_METH_DATA_MESSAGE, "abc", 0, 0), 0u) << "kept for a resend";
  uint32_t priv = 0;
  alice.node->GetObjectPrivate(atAlice, &priv);
  {
    Lock lock(alice.node->Lock());
    EXPECT_TRUE(alice.data.Resending(priv));
  }
  // The second message is refused with 14 instead of replacing the first, which is why only "abc"
  // arrives once the ring has blocks again.
  EXPECT_EQ(alice.node->ObjectRequest(atAlice, MV_METH_DATA_MESSAGE, "def", 0, 0), 14u) << "one message is kept";
  fabric.SetRingBlocks(16);
  ASSERT_TRUE(clock.Seconds(10));
  const auto got = bob.ExtRequests(MV_METH_DATA_MESSAGE);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, std::string("abc\0", 4));
  Lock lock(alice.node->Lock());
  EXPECT_FALSE(alice.data.Resending(priv));
}

}  // namespace
