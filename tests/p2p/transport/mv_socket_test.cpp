// The socket module against a recording socket process: packets are injected
// raw, ticks are given by hand, and what the module sends is inspected.
#include "p2p/transport/mv_socket.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "p2p/transport/mv_socket_packets.h"
#include "tests/p2p/transport/session_fakes.h"

using namespace sessiontest;

namespace {

// Owner value given to Add. Sent and timeout events carry it back in v3, where the tests compare
// it.
constexpr uint32_t kOwner = 77;

// Fixture that plays the peer and the clock. A test injects packets or gives ticks, waits until
// the module is quiet, then reads what was sent from proc_ and what was reported from node_. Data
// and Ack address the module by ownCookie_, which Connect learns, so packets built before Connect
// carry cookie 0.
class SocketTest : public ::testing::Test {
 protected:
  void Start(uint16_t recvRing = 16, uint16_t sendRing = 16, uint16_t server = 0, uint16_t sockCount = 4) {
    auto proc = std::make_unique<RecordingProc>();
    // The raw pointer is taken before ownership moves into the module. It is valid only as long as
    // sock_ lives, and a second Start replaces both.
    proc_ = proc.get();
    sock_ = std::make_unique<CMVSocket>(std::move(proc));
    // With a period of 0, time advances only through Tick. This is set before Initialize, like the
    // parameters and the node; the name comes after it, because a stopped module refuses
    // SetSelfName.
    sock_->timing.tickMs = 0;
    MV_SOCK_PARAM param{};
    param.usSockCount = sockCount;
    for (uint32_t p = 0; p < 4; ++p) {
      param.usRecvRing[p] = recvRing;
      param.usSendRing[p] = sendRing;
    }
    param.usServer = server;
    sock_->SetParam(&param);
    sock_->SetNode(&node_);
    ASSERT_EQ(sock_->Initialize(), 1u);
    ASSERT_EQ(sock_->SetSelfName("A"), 1u);
  }
  void TearDown() override {
    // sock_ is null for a test that never calls Start or that has already reset it.
    if (sock_) sock_->Clean();
  }

  void Quiet() { ASSERT_TRUE(sock_->WaitQuiet(5000)); }
  // Waits after each tick, so the work of one is finished before the next begins. A tick counts as
  // 50 ms: the 500 ms resend shows up once in 10 ticks.
  void Tick(uint32_t n = 1) {
    for (uint32_t i = 0; i < n; ++i) {
      sock_->TimerProc();
      Quiet();
    }
  }
  // Take empties the record, so packets of other actions are thrown away too: asking for DATA
  // loses any ACK sent since the last call. The element type is written in full because this
  // method's name hides it inside the class.
  std::vector<sessiontest::Sent> Sent(uint32_t action) {
    std::vector<sessiontest::Sent> out;
    for (auto& s : proc_->Take()) {
      if (s.pkt.action == action) out.push_back(std::move(s));
    }
    return out;
  }

  // Copies the packet behind 64 free bytes and passes it in with the socket handle currently
  // registered for that address, which is 0 if there is none. Quiet at the end means the results
  // can be checked right after the call.
  void Inject(const std::vector<uint8_t>& bytes, const MV_ADDR& from) {
    std::vector<uint8_t> space(64 + bytes.size());
    std::memcpy(space.data() + 64, bytes.data(), bytes.size());
    MV_BUF buf{space.data(), 64, static_cast<uint32_t>(space.size()), static_cast<uint32_t>(bytes.size()), 0};
    sock_->RecvSwitch(&from, &buf, proc_->PeerSocket(&from));
    Quiet();
  }
  // The cookie names are seen from the packet's sender. For a packet from the peer, peerCookie is
  // therefore the module's own cookie, or 0 if the peer does not know it yet, and ownCookie is the
  // peer's.
  static std::vector<uint8_t> Init(uint8_t action, uint32_t peerCookie, uint32_t ownCookie, const char* name) {
    std::vector<uint8_t> p(sizeof(MV_SOCK_PKT_INIT));
    mvSockPutInit(p.data(), action, peerCookie, ownCookie, name);
    return p;
  }
  // Builds a 24-byte header followed by len bytes of fill. The sub value 3 and the value 1234 are
  // fixed here, and ReceiveRules expects to read them back.
  std::vector<uint8_t> Data(uint32_t blockNo, uint32_t len, uint8_t flags, uint8_t prio = 0, uint32_t object = 5,
                            uint16_t method = 9, uint8_t fill = 0) {
    std::vector<uint8_t> p(sizeof(MV_SOCK_PKT_DATA) + len, fill);
    mvSockPutData(p.data(), flags, prio, ownCookie_, blockNo, object, method, 3, 1234);
    return p;
  }
  // next is the number of the first block still missing, so it acknowledges the blocks below it.
  // window is how many blocks the peer says it can take.
  std::vector<uint8_t> Ack(uint8_t type, uint32_t next, uint16_t window, uint8_t prio = 0) {
    std::vector<uint8_t> p(sizeof(MV_SOCK_PKT_ACK));
    mvSockPutAck(p.data(), type, prio, ownCookie_, next, window);
    return p;
  }

  // Opens a session to peer_ as the side that asks; the peer's cookie is kPeerCookie.
  int32_t Connect() {
    const int32_t index = sock_->Add(&peer_, 0, kOwner);
    EXPECT_GE(index, 0);
    Quiet();
    auto queries = Sent(MV_SOCK_ACT_INIT_QUERY);
    EXPECT_EQ(queries.size(), 1u);
    if (queries.empty()) return -1;
    // The module picks its own cookie, so it can only be learned from the query it sends. The
    // reply has to repeat it to complete the handshake.
    ownCookie_ = queries[0].pkt.ownCookie;
    Inject(Init(MV_SOCK_ACT_INIT_REPLY, ownCookie_, kPeerCookie, "B"), peer_);
    EXPECT_EQ(node_.Of(MV_SOCK_EVENT_CONNECT).size(), 1u);
    // Drops the handshake's packets and events, so a test that starts with Connect counts only its
    // own.
    proc_->Take();
    node_.Clear();
    return index;
  }

  // Reads the next message of session s (any method) into a small buffer.
  int32_t ReadNext(int32_t s) {
    uint8_t buf[16];
    MV_SOCK_IO io{};
    io.uSize = sizeof(buf);
    io.pData = buf;
    // 65535 matches any method, just as the object left at 0 matches any object. The priority is 0
    // as well, so only messages of priority 0 are found.
    io.uMethod = 65535;
    return sock_->Receive(s, &io);
  }

  static constexpr uint32_t kPeerCookie = 0xB0B0B0B0;
  MV_ADDR peer_ = Addr(4000);
  uint32_t ownCookie_ = 0;
  // Declared before sock_, so the node the module points to is still there when the module is
  // destroyed.
  FakeNode node_;
  RecordingProc* proc_ = nullptr;
  std::unique_ptr<CMVSocket> sock_;
};

// Object 5 and method 9 are also the defaults of Data. Send writes the priority it used and the
// room left back into the structure, so a reused one may differ from what was built here.
MV_SOCK_IO Io(uint32_t size, uint8_t* data, uint32_t prio = 0, uint32_t tag = 0) {
  MV_SOCK_IO io{};
  io.uTag = tag;
  io.ulObject = 5;
  io.uMethod = 9;
  io.uPrio = prio;
  io.uSize = size;
  io.pData = data;
  return io;
}

TEST_F(SocketTest, StoppedModuleRefusesEverything) {
  CMVSocket sock(std::make_unique<RecordingProc>());
  MV_ADDR a = Addr(1);
  uint8_t byte = 0;
  MV_SOCK_IO io = Io(1, &byte);
  EXPECT_EQ(sock.Add(&a, 0, 1), -1);
  EXPECT_EQ(sock.Send(0, &io, 0), -5);
  EXPECT_EQ(sock.Receive(0, &io), -5);
  EXPECT_EQ(sock.SendRemain(0, 0), -5);
  EXPECT_EQ(sock.ReceiveRemain(0, 0), -5);
  EXPECT_EQ(sock.SetSelfName("x"), 0u);
}

TEST_F(SocketTest, AddValidatesHandlesAndReusesSockets) {
  Start(16, 16, 0, 2);
  EXPECT_EQ(sock_->Add(nullptr, 0, 1), -1);
  EXPECT_EQ(sock_->Add(nullptr, 0x00010001, 1), -1);  // no such new-list entry

  // Same address twice: same index, new owner, a new handshake.
  const int32_t first = sock_->Add(&peer_, 0, 1);
  ASSERT_GE(first, 0);
  Quiet();
  EXPECT_EQ(Sent(MV_SOCK_ACT_INIT_QUERY).size(), 1u);
  // The repeated Add keeps the record but starts over: one more query goes out, although the
  // address was already in the table.
  EXPECT_EQ(sock_->Add(&peer_, 0, 2), first);
  Quiet();
  EXPECT_EQ(Sent(MV_SOCK_ACT_INIT_QUERY).size(), 1u);

  // The table has two records.
  MV_ADDR other = Addr(4001), third = Addr(4002);
  EXPECT_GE(sock_->Add(&other, 0, 3), 0);
  EXPECT_EQ(sock_->Add(&third, 0, 4), -1);

  // A freed record comes back under a new check word.
  const uint32_t oldHandle = proc_->PeerSocket(&peer_);
  sock_->Delete(static_cast<uint32_t>(first));
  Quiet();
  EXPECT_EQ(proc_->PeerSocket(&peer_), 0u);
  EXPECT_GE(sock_->Add(&third, 0, 5), 0);
  const uint32_t newHandle = proc_->PeerSocket(&third);
  // The upper 16 bits name the record and the lower ones hold the check word. Reuse keeps the
  // first and changes the second, so an old handle no longer fits the new session.
  EXPECT_EQ(newHandle >> 16, oldHandle >> 16);
  EXPECT_NE(newHandle, oldHandle);
}

TEST_F(SocketTest, RequestEventsAndNewListHandles) {
  Start();
  const MV_ADDR stranger = Addr(5000);
  // Refused: the entry goes, its handle is stale.
  node_.onEvent = [](const Ev& ev) { return ev.code == MV_SOCK_EVENT_REQUEST ? 0u : 1u; };
  Inject(Init(MV_SOCK_ACT_INIT_QUERY, 0, 0x1234, "S"), stranger);
  auto requests = node_.Of(MV_SOCK_EVENT_REQUEST);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(sock_->Add(nullptr, requests[0].v3, 1), -1);

  // Taken: Add with the handle answers the InitQuery already received.
  node_.Clear();
  node_.onEvent = nullptr;
  Inject(Init(MV_SOCK_ACT_INIT_QUERY, 0, 0x5678, "S"), stranger);
  requests = node_.Of(MV_SOCK_EVENT_REQUEST);
  ASSERT_EQ(requests.size(), 1u);
  MV_ADDR out{};
  // Called with an empty address and the handle: the module fills in the stranger's address. The
  // reply goes to cookie 0x5678 from the stored query, so the stranger does not have to ask again.
  const int32_t index = sock_->Add(&out, requests[0].v3, 9);
  ASSERT_GE(index, 0);
  EXPECT_EQ(mvAddrCompare(&out, &stranger), 0);
  Quiet();
  auto replies = Sent(MV_SOCK_ACT_INIT_REPLY);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].pkt.peerCookie, 0x5678u);
  EXPECT_EQ(sock_->Add(&out, requests[0].v3, 9), -1);  // the entry was used up
}

TEST_F(SocketTest, SendQueueRules) {
  struct Case {
    const char* name;
    uint32_t prefill;  // one-block messages queued first
    uint32_t size;
    uint32_t flags;
    uint32_t prio;
    int32_t result;
    uint32_t prioUsed;
    uint32_t roomAfter;
  };
  // A block holds up to 1280 bytes and the ring has 4 places. 1281 bytes need 2 blocks, leaving
  // room for 2. After 3 one-block messages only one place is free: a whole message gets 0 and
  // takes nothing, while a stream gets 1280. 5121 bytes need 5 blocks, more than the ring ever
  // has, so the result is -1 instead of 0.
  const Case cases[] = {
      {"two blocks fit", 0, 1281, 0, 0, 1281, 0, 2},
      {"whole message without room", 3, 1281, 0, 0, 0, 0, 1},
      {"stream takes what fits", 3, 1281, MV_SOCK_SEND_STREAM, 0, 1280, 0, 0},
      {"more blocks than the ring", 0, 4 * 1280 + 1, 0, 1, -1, 1, 4},
      {"stream larger than the ring", 0, 5 * 1280, MV_SOCK_SEND_STREAM, 1, 4 * 1280, 1, 0},
      {"priority 7 uses 3", 0, 10, 0, 7, 10, 3, 3},
      {"empty message", 0, 0, 0, 0, -1, 0, 4},
  };
  Start(16, 4);
  std::vector<uint8_t> data(5 * 1280, 0x5A);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int32_t s = sock_->Add(&peer_, 0, kOwner);  // stays unconnected: blocks wait
    ASSERT_GE(s, 0);
    for (uint32_t i = 0; i < c.prefill; ++i) {
      MV_SOCK_IO io = Io(1, data.data(), c.prio);
      ASSERT_EQ(sock_->Send(s, &io, 0), 1);
    }
    MV_SOCK_IO io = Io(c.size, data.data(), c.prio);
    EXPECT_EQ(sock_->Send(s, &io, c.flags), c.result);
    EXPECT_EQ(sock_->SendRemain(s, c.prioUsed), static_cast<int32_t>(c.roomAfter));
    // The priority and the remaining room are checked only when something was queued.
    if (c.result > 0) {
      EXPECT_EQ(io.uPrio, c.prioUsed);
      EXPECT_EQ(io.uRemain, c.roomAfter);
    }
    // Deleting the session empties its rings, so the next case starts with all 4 places free.
    sock_->Delete(s);
    Quiet();
  }
  uint8_t byte = 0;
  MV_SOCK_IO io = Io(1, &byte);
  // Index 3 lies inside the table of 4 but holds no session, and 99 lies outside it. Both give the
  // same result.
  EXPECT_EQ(sock_->Send(3, &io, 0), -4);
  EXPECT_EQ(sock_->Send(99, &io, 0), -4);
  EXPECT_EQ(sock_->SendRemain(0, 4), -4);
  EXPECT_EQ(sock_->ReceiveRemain(0, 4), -4);
  EXPECT_EQ(sock_->BlocksInUse(), 0u);
}

TEST_F(SocketTest, DeleteDiscardsEveryQueuedBlock) {
  Start();
  const int32_t s = sock_->Add(&peer_, 0, kOwner);
  std::vector<uint8_t> data(2000, 1);
  for (uint32_t tag : {11u, 12u, 13u}) {
    // Only tag 12 is longer than a block. Its 2000 bytes become 2 blocks, and since discards are
    // reported per block, the tag appears twice below.
    MV_SOCK_IO io = Io(tag == 12 ? 2000 : 100, data.data(), tag % 4, tag);
    ASSERT_GT(sock_->Send(s, &io, 0), 0);
  }
  sock_->Delete(s);
  Quiet();
  std::vector<uint32_t> tags;
  for (const Ev& ev : node_.Of(MV_SOCK_EVENT_DISCARD)) tags.push_back(ev.v2);
  std::sort(tags.begin(), tags.end());
  EXPECT_EQ(tags, (std::vector<uint32_t>{11, 12, 12, 13}));
  EXPECT_EQ(sock_->BlocksInUse(), 0u);
  EXPECT_EQ(proc_->peers.Count(), 0u);
}

// More discards than the module keeps event records for: the rest follow on
// later passes, each tag once.
TEST_F(SocketTest, DiscardsBeyondTheEventPoolFollowOnLaterPasses) {
  Start(16, 200);
  const int32_t s = sock_->Add(&peer_, 0, kOwner);
  uint8_t byte = 0;
  std::vector<uint32_t> want;
  // Four priorities with 200 places each take exactly these 800 one-block messages, so no Send is
  // refused and the discards come from all four rings.
  for (uint32_t tag = 0; tag < 800; ++tag) {
    MV_SOCK_IO io = Io(1, &byte, tag % 4, tag);
    ASSERT_EQ(sock_->Send(s, &io, 0), 1);
    want.push_back(tag);
  }
  sock_->Delete(s);
  Quiet();
  std::vector<uint32_t> tags;
  for (const Ev& ev : node_.Of(MV_SOCK_EVENT_DISCARD)) tags.push_back(ev.v2);
  // Sorted because the tags were spread over four priorities and the order of the discards is not
  // part of the check.
  std::sort(tags.begin(), tags.end());
  EXPECT_EQ(tags, want);
  EXPECT_EQ(sock_->BlocksInUse(), 0u);
}

TEST_F(SocketTest, MessageCutIntoBlocksAndReportedSent) {
  Start();
  const int32_t s = Connect();
  std::vector<uint8_t> data(2561);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  MV_SOCK_IO io = Io(2561, data.data(), 2, 42);
  ASSERT_EQ(sock_->Send(s, &io, 0), 2561);
  Quiet();
  std::vector<sessiontest::Sent> blocks;
  // The send window may let out fewer than three blocks at first. Each round acknowledges the
  // highest block seen so far, which lets the next ones go. If nothing comes, the loop ends and
  // the count below fails instead of hanging.
  for (int round = 0; round < 10 && blocks.size() < 3; ++round) {
    auto got = Sent(MV_SOCK_ACT_DATA);
    if (got.empty()) break;
    uint32_t next = 0;
    for (auto& b : got) {
      next = std::max(next, b.pkt.blockNo + 1);
      blocks.push_back(std::move(b));
    }
    Inject(Ack(MV_SOCK_ACK_RECEIVE, next, 16, 2), peer_);
  }
  ASSERT_EQ(blocks.size(), 3u);
  // 2561 bytes are 1280 + 1280 + 1. Only the last block carries the end flag.
  const uint32_t sizes[] = {1280, 1280, 1};
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(blocks[i].pkt.blockNo, i);
    EXPECT_EQ(blocks[i].bytes.size(), 24 + sizes[i]);
    EXPECT_EQ(blocks[i].pkt.flags & MV_SOCK_BLK_END, i == 2 ? MV_SOCK_BLK_END : 0);
    EXPECT_EQ(blocks[i].pkt.peerCookie, kPeerCookie);
    EXPECT_EQ(blocks[i].pkt.prio, 2u);
  }
  EXPECT_EQ(0, std::memcmp(blocks[1].bytes.data() + 24, data.data() + 1280, 1280));
  // One event for the whole message, with its full length in v1 and the tag in v2. This differs
  // from discards, which come once per block.
  auto sent = node_.Of(MV_SOCK_EVENT_SENT);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].v1, 2561u);
  EXPECT_EQ(sent[0].v2, 42u);
  EXPECT_EQ(sent[0].v3, kOwner);
  EXPECT_TRUE(proc_->roomOk);
  EXPECT_EQ(sock_->BlocksInUse(), 0u);
}

TEST_F(SocketTest, ReceiveRules) {
  Start();
  const int32_t s = Connect();
  // Both packets are block 0 and both are accepted, because each priority has its own numbering.
  Inject(Data(0, 100, MV_SOCK_BLK_END, 1, 5, 9, 0x11), peer_);
  Inject(Data(0, 30, MV_SOCK_BLK_END, 2, 6, 8, 0x22), peer_);
  EXPECT_EQ(node_.Of(MV_SOCK_EVENT_RECEIVE).size(), 2u);
  EXPECT_EQ(sock_->ReceiveRemain(s, 1), 100);
  uint8_t buf[200];
  struct Case {
    const char* name;
    uint32_t size, object, method, prio;
    int32_t result;
    uint32_t prioOut;
  };
  // The cases run in order on the same two messages. A refused read leaves its message waiting, so
  // the 100 bytes are still there for the fifth case. Priority 9 is beyond the four real ones and
  // means a search from the lowest number up, which finds priority 1 first and then 2.
  const Case cases[] = {
      {"buffer too small", 99, 0, 65535, 1, -6, 1},
      {"object mismatch", 200, 7, 65535, 1, -3, 1},
      {"method mismatch", 200, 0, 8, 1, -2, 1},
      {"nothing at priority 0", 200, 0, 65535, 0, 0, 0},
      {"first priority with a message", 200, 0, 65535, 9, 100, 1},
      {"then the next one", 200, 6, 8, 9, 30, 2},
      {"none left", 200, 0, 65535, 9, 0, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MV_SOCK_IO io{};
    io.uSize = c.size;
    io.pData = buf;
    io.ulObject = c.object;
    io.uMethod = static_cast<uint16_t>(c.method);
    io.uPrio = c.prio;
    EXPECT_EQ(sock_->Receive(s, &io), c.result);
    if (c.result > 0) {
      EXPECT_EQ(io.uPrio, c.prioOut);
      EXPECT_EQ(io.usSub, 3u);
      EXPECT_EQ(io.uValue, 1234u);
      EXPECT_EQ(io.uRemain, 0u);
      EXPECT_EQ(buf[0], c.prioOut == 1 ? 0x11 : 0x22);
    }
  }
  MV_SOCK_IO io{};
  EXPECT_EQ(sock_->Receive(3, &io), -5);
  Quiet();
  EXPECT_EQ(sock_->BlocksInUse(), 0u);
}

TEST_F(SocketTest, GapAndAckRules) {
  Start(8);
  const int32_t s = Connect();
  struct Step {
    const char* name;
    uint32_t blockNo;
    uint8_t flags;
    uint32_t ackType;  // 255: no ack expected
    uint32_t next;
    uint32_t window;
  };
  // The ring has 8 places and nothing is read until later. Block 0 leaves a window of 7. Blocks 2
  // and 3 are ahead of the gap, so both acks still ask for 1 with window 0. Block 1 closes the
  // gap: four blocks are held, so next is 4 and the window 8 - 4 = 4. Block 8 lies beyond places 0
  // to 7 and is answered as a loss.
  const Step steps[] = {
      {"in order, ack wanted", 0, MV_SOCK_BLK_END | MV_SOCK_BLK_ACK, MV_SOCK_ACK_RECEIVE, 1, 7},
      {"ahead of a gap", 2, MV_SOCK_BLK_END, MV_SOCK_ACK_LOSS, 1, 0},
      {"still ahead", 3, MV_SOCK_BLK_END, MV_SOCK_ACK_LOSS, 1, 0},
      {"gap filled", 1, MV_SOCK_BLK_END, MV_SOCK_ACK_RECEIVE, 4, 4},
      {"repeat without ack wanted", 2, MV_SOCK_BLK_END, 255, 0, 0},
      {"repeat with ack wanted", 2, MV_SOCK_BLK_END | MV_SOCK_BLK_ACK, MV_SOCK_ACK_RECEIVE, 4, 4},
      {"at capacity", 8, MV_SOCK_BLK_END, MV_SOCK_ACK_LOSS, 4, 0},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    Inject(Data(st.blockNo, 10, st.flags), peer_);
    auto acks = Sent(MV_SOCK_ACT_ACK);
    if (st.ackType == 255) {
      EXPECT_TRUE(acks.empty());
      continue;
    }
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].pkt.flags, st.ackType);
    EXPECT_EQ(acks[0].pkt.blockNo, st.next);
    EXPECT_EQ(acks[0].pkt.peerCookie, kPeerCookie);
    EXPECT_EQ(acks[0].pkt.window, st.window);
  }
  // Four whole messages wait; reading them moves the base past them.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(ReadNext(s), 10);
  Quiet();
  proc_->Take();
  node_.Clear();
  Inject(Data(1, 10, MV_SOCK_BLK_END | MV_SOCK_BLK_ACK), peer_);  // older than the base: not stored
  // Had the old block been stored, its 10 bytes would be waiting here.
  EXPECT_EQ(sock_->ReceiveRemain(s, 0), 0);
  auto acks = Sent(MV_SOCK_ACT_ACK);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].pkt.blockNo, 4u);
  // Nothing is missing: a loss report here would shrink the sender's window for nothing.
  EXPECT_EQ(acks[0].pkt.flags, MV_SOCK_ACK_RECEIVE);
  // All four messages have been read, so the whole ring of 8 is free again.
  EXPECT_EQ(acks[0].pkt.window, 8u);
  EXPECT_EQ(sock_->BlocksInUse(), 0u);
}

TEST_F(SocketTest, SendWindowGrowsOnlyToHalfTheReceiveWindow) {
  Start();
  const int32_t s = Connect();
  uint8_t byte = 1;
  uint32_t most = 0;
  for (int round = 0; round < 60; ++round) {
    // Fills the send ring until Send takes no more. The number of blocks going out is then limited
    // by the send window alone, not by a lack of data.
    for (;;) {
      MV_SOCK_IO io = Io(1, &byte);
      if (sock_->Send(s, &io, 0) <= 0) break;
    }
    Quiet();
    auto blocks = Sent(MV_SOCK_ACT_DATA);
    ASSERT_FALSE(blocks.empty());
    most = std::max<uint32_t>(most, static_cast<uint32_t>(blocks.size()));
    Inject(Ack(MV_SOCK_ACK_RECEIVE, blocks.back().pkt.blockNo + 1, 10), peer_);
  }
  // The acks offer 10 blocks, and half of that is 5. The ring of 16 would have allowed more.
  EXPECT_EQ(most, 5u);

  // A closed window stops sending; a new message lets one probe block out
  // (not the whole send window into a full ring); the probe's ack opens the
  // window again.
  Quiet();
  // The last ack of the loop let out another burst. These blocks must be counted before the window
  // is closed, so that the ack covers what was sent and nothing is left to resend.
  auto blocks = Sent(MV_SOCK_ACT_DATA);
  ASSERT_FALSE(blocks.empty());
  const uint32_t next = blocks.back().pkt.blockNo + 1;
  Inject(Ack(MV_SOCK_ACK_RECEIVE, next, 0), peer_);
  Tick(30);
  EXPECT_TRUE(Sent(MV_SOCK_ACT_DATA).empty());
  MV_SOCK_IO io = Io(1, &byte);
  // A result of 0 is accepted too, since the ring may still be full. The attempt is enough for the
  // probe.
  EXPECT_GE(sock_->Send(s, &io, 0), 0);
  Quiet();
  blocks = Sent(MV_SOCK_ACT_DATA);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].pkt.blockNo, next);
  Inject(Ack(MV_SOCK_ACK_RECEIVE, next + 1, 16), peer_);
  blocks = Sent(MV_SOCK_ACT_DATA);
  ASSERT_FALSE(blocks.empty());
  EXPECT_EQ(blocks[0].pkt.blockNo, next + 1);
}

TEST_F(SocketTest, FullReceiveRingReopensItsWindow) {
  Start(4);
  const int32_t s = Connect();
  for (uint32_t n = 0; n < 4; ++n) Inject(Data(n, 10, MV_SOCK_BLK_END), peer_);
  auto acks = Sent(MV_SOCK_ACT_ACK);
  ASSERT_FALSE(acks.empty());
  EXPECT_EQ(acks.back().pkt.window, 0u);  // full
  // Reading one message frees one place, and the module reports it unasked with window 1 and next
  // block 4. A sender facing a closed window would otherwise not learn that there is room.
  ASSERT_EQ(ReadNext(s), 10);
  Quiet();
  acks = Sent(MV_SOCK_ACT_ACK);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].pkt.flags, MV_SOCK_ACK_RECEIVE);
  EXPECT_EQ(acks[0].pkt.window, 1u);
  EXPECT_EQ(acks[0].pkt.blockNo, 4u);
  Tick(5);  // repeated every 250 ms until data comes
  EXPECT_EQ(Sent(MV_SOCK_ACT_ACK).size(), 1u);
  Tick(5);
  EXPECT_EQ(Sent(MV_SOCK_ACT_ACK).size(), 1u);
  // Block 4 takes the freed place and ends the repeats. Ten more ticks, two full periods, must
  // stay silent.
  Inject(Data(4, 10, MV_SOCK_BLK_END), peer_);
  proc_->Take();
  Tick(10);
  EXPECT_TRUE(Sent(MV_SOCK_ACT_ACK).empty());
}

TEST_F(SocketTest, ReopenedWindowWithASilentSenderIsNoGiveUp) {
  Start(4);
  const int32_t s = Connect();
  for (uint32_t n = 0; n < 4; ++n) Inject(Data(n, 10, MV_SOCK_BLK_END), peer_);
  ASSERT_EQ(ReadNext(s), 10);
  Quiet();
  // The sender had nothing more: the reopen ack repeats until its timer ends,
  // and the session stays.
  Tick(400);
  EXPECT_TRUE(node_.Of(MV_SOCK_EVENT_CLOSE).empty());
  char name[8];
  EXPECT_EQ(sock_->GetPeerName(s, name, sizeof(name)), 1u);
}

TEST_F(SocketTest, AddressChangeClosesEverySession) {
  Start();
  Connect();
  sock_->SockEventAddrChange();
  sock_->SockEventAddrChange();  // one notice while the first waits
  Quiet();
  auto closes = node_.Of(MV_SOCK_EVENT_CLOSE);
  // At least one, because the module may have handled the first notice before the second arrived.
  ASSERT_GE(closes.size(), 1u);
  EXPECT_EQ(closes[0].v2, MV_SOCK_CLOSE_ADDR);
  // No single owner fits here, so v3 is all ones: one event speaks for all sessions. Its priority
  // of 4 lies just past the real ones, 0 to 3, as in the timeout events.
  EXPECT_EQ(closes[0].v3, 0xFFFFFFFFu);
  EXPECT_EQ(closes[0].prio, 4u);
}

TEST_F(SocketTest, GiveUpAfterTheLimitWithASilentPeer) {
  struct Case {
    const char* name;
    uint16_t server;
    uint32_t limit;
    bool transfer;
  };
  // At 50 ms a tick, 360 ticks are 18 seconds for a client and 100 are 5 seconds for a server. The
  // limit is the same for a handshake and for a transfer.
  const Case cases[] = {
      {"client handshake", 0, 360, false},
      {"server handshake", 1, 100, false},
      {"client transfer", 0, 360, true},
      {"server transfer", 1, 100, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start(16, 16, c.server);
    int32_t s = -1;
    if (c.transfer) {
      s = Connect();
      uint8_t byte = 0;
      MV_SOCK_IO io = Io(1, &byte);
      ASSERT_EQ(sock_->Send(s, &io, 0), 1);
      Quiet();
    } else {
      s = sock_->Add(&peer_, 0, kOwner);
      Quiet();
    }
    // Drops the first transmission, so only the resends are counted: 36 for a client and 10 for a
    // server.
    proc_->Take();
    Tick(c.limit);
    EXPECT_TRUE(node_.Of(MV_SOCK_EVENT_CLOSE).empty());
    const auto resent = Sent(c.transfer ? MV_SOCK_ACT_DATA : MV_SOCK_ACT_INIT_QUERY);
    EXPECT_EQ(resent.size(), c.limit / 10);  // every 500 ms
    // Exactly one tick past the limit closes the session. Until then no close event may appear.
    Tick();
    auto closes = node_.Of(MV_SOCK_EVENT_CLOSE);
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].v2, MV_SOCK_CLOSE_TIMEOUT);
    EXPECT_EQ(closes[0].v3, kOwner);
    EXPECT_EQ(closes[0].prio, 4u);
    sock_->Clean();
    // The next case starts a new module with another server setting, and old events would spoil
    // its count.
    sock_.reset();
    node_.Clear();
  }
}

TEST_F(SocketTest, HostilePacketsChangeNothing) {
  Start();
  const int32_t s = Connect();
  // Apart from priority and length these packets are valid and ask for an ack. If one were
  // accepted, an ack, an event or a held block would show it.
  auto data = [&](uint8_t prio, uint32_t len) { return Data(0, len, MV_SOCK_BLK_END | MV_SOCK_BLK_ACK, prio); };
  auto cut = [](std::vector<uint8_t> v) {
    v.pop_back();
    return v;
  };
  std::vector<std::pair<const char*, std::vector<uint8_t>>> cases = {
      {"three bytes", {0, 5, 0}},
      {"short init", cut(Init(1, ownCookie_, 1, "x"))},
      {"short data", std::vector<uint8_t>(23, 0)},
      {"data without payload", data(0, 0)},
      {"data priority 4", data(4, 10)},
      {"data priority 255", data(255, 10)},
      {"payload of 1281 bytes", data(0, 1281)},
      {"payload of 1313 bytes", data(0, 1313)},
      {"short ack", cut(Ack(0, 1, 16))},
      {"ack priority 4", Ack(0, 1, 16, 4)},
      {"ack type 2", Ack(2, 1, 16)},
      {"action 3", {0, 3, 0, 0, 1, 2, 3, 4}},
  };
  // Sets the action byte of the 23-byte packet, so that it fails for being one byte shorter than
  // the data header and not for its action.
  cases[2].second[1] = MV_SOCK_ACT_DATA;
  for (auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    Inject(bytes, peer_);
    EXPECT_TRUE(proc_->Take().empty());
    EXPECT_TRUE(node_.Events().empty());
    EXPECT_EQ(sock_->BlocksInUse(), 0u);
  }
  // The session still works.
  Inject(data(0, 10), peer_);
  // Block 0 is still the one expected, so none of the cases above moved the numbering.
  EXPECT_EQ(Sent(MV_SOCK_ACT_ACK).size(), 1u);
  EXPECT_EQ(sock_->ReceiveRemain(s, 0), 10);

  // A name without terminator is cut at 127 characters.
  std::vector<uint8_t> init = Init(MV_SOCK_ACT_INIT_REPLY, ownCookie_, kPeerCookie, "");
  // The name begins at offset 12 and takes 128 bytes, here all filled, so there is no terminator
  // within it.
  std::memset(init.data() + 12, 'N', 128);
  Inject(init, peer_);
  char name[200];
  ASSERT_EQ(sock_->GetPeerName(s, name, sizeof(name)), 1u);
  EXPECT_EQ(std::string(name), std::string(127, 'N'));
}

TEST_F(SocketTest, SelfNameChangeRepeatsTheHandshake) {
  Start();
  Connect();
  const uint32_t oldCookie = ownCookie_;
  // 128 characters leave no place for the terminator in a 128-byte name.
  EXPECT_EQ(sock_->SetSelfName(std::string(128, 'x').c_str()), 0u);
  // Setting the same name again succeeds but sends nothing. Only a real change starts a handshake.
  EXPECT_EQ(sock_->SetSelfName("A"), 1u);
  Quiet();
  EXPECT_TRUE(proc_->Take().empty());
  EXPECT_EQ(sock_->SetSelfName("A2"), 1u);
  Quiet();
  auto queries = Sent(MV_SOCK_ACT_INIT_QUERY);
  ASSERT_EQ(queries.size(), 1u);
  // A fresh own cookie and a peer cookie of 0 mean that both sides start over. ownCookie_ keeps
  // the old value, which is what the data packet below relies on.
  EXPECT_NE(queries[0].pkt.ownCookie, oldCookie);
  EXPECT_EQ(queries[0].pkt.peerCookie, 0u);
  EXPECT_STREQ(queries[0].pkt.szName, "A2");
  // Data under the old cookie is not taken.
  Inject(Data(0, 10, MV_SOCK_BLK_END | MV_SOCK_BLK_ACK), peer_);
  EXPECT_TRUE(node_.Of(MV_SOCK_EVENT_RECEIVE).empty());
  EXPECT_EQ(sock_->BlocksInUse(), 0u);
}

TEST_F(SocketTest, ReceiveRingFullWithoutMessageEndDropsTheSession) {
  Start(4);
  Connect();
  // None of the four blocks ends the message, and the ring has no place for a fifth. The message
  // could never be completed or read, so the session is closed and its blocks are given back.
  for (uint32_t n = 0; n < 4; ++n) Inject(Data(n, 100, 0), peer_);
  auto closes = node_.Of(MV_SOCK_EVENT_CLOSE);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].v2, MV_SOCK_CLOSE_TIMEOUT);
  EXPECT_EQ(closes[0].v3, kOwner);
  EXPECT_TRUE(node_.Of(MV_SOCK_EVENT_RECEIVE).empty());
  EXPECT_EQ(sock_->BlocksInUse(), 0u);
}

TEST_F(SocketTest, PeerRestartIsAnsweredWithANewHandshake) {
  Start();
  Connect();
  // The peer comes back with a new cookie and no knowledge of ours.
  Inject(Init(MV_SOCK_ACT_INIT_QUERY, 0, 0xC0C0C0C0, "B"), peer_);
  auto out = proc_->Take();
  bool query = false, reply = false;
  for (auto& p : out) {
    // The module must answer the peer's query and also ask again itself. Both packets have to
    // carry the new cookie, and their order does not matter.
    if (p.pkt.action == MV_SOCK_ACT_INIT_QUERY) query = p.pkt.peerCookie == 0xC0C0C0C0;
    if (p.pkt.action == MV_SOCK_ACT_INIT_REPLY) reply = p.pkt.peerCookie == 0xC0C0C0C0;
  }
  EXPECT_TRUE(query);
  EXPECT_TRUE(reply);
}

TEST_F(SocketTest, LateDuplicateQueryKeepsTheNumbering) {
  Start();
  const int32_t s = Connect();
  // The peer's query of the exchange that connected us, once more.
  Inject(Init(MV_SOCK_ACT_INIT_QUERY, ownCookie_, kPeerCookie, "B"), peer_);
  Inject(Init(MV_SOCK_ACT_INIT_QUERY, ownCookie_, kPeerCookie, "B"), peer_);
  // The duplicate is answered, since the peer may have missed the first reply. The session keeps
  // its cookie, though: the data below still uses the one from Connect and is accepted.
  EXPECT_FALSE(Sent(MV_SOCK_ACT_INIT_REPLY).empty());
  Inject(Data(0, 10, MV_SOCK_BLK_END), peer_);
  Inject(Data(1, 10, MV_SOCK_BLK_END | MV_SOCK_BLK_ACK), peer_);
  // Both are in order under the numbering that was already running.
  auto acks = Sent(MV_SOCK_ACT_ACK);
  ASSERT_FALSE(acks.empty());
  EXPECT_EQ(acks.back().pkt.blockNo, 2u);
  // This is the length of the next message alone, not the 20 bytes of both.
  EXPECT_EQ(sock_->ReceiveRemain(s, 0), 10);
}

TEST_F(SocketTest, LossTimerWithNothingInFlightResendsNothing) {
  Start();
  const int32_t s = Connect();
  uint8_t byte = 1;
  MV_SOCK_IO io = Io(1, &byte);
  ASSERT_EQ(sock_->Send(s, &io, 0), 1);
  Quiet();
  ASSERT_EQ(Sent(MV_SOCK_ACT_DATA).size(), 1u);
  // Every sent block is acknowledged by a loss ack (the receiver also holds a later one).
  Inject(Ack(MV_SOCK_ACK_LOSS, 1, 0), peer_);
  ASSERT_EQ(sock_->Send(s, &io, 0), 1);  // block 1 queued while the loss timer runs
  Quiet();
  // Block 1 may leave at once or only when the loss timer runs out, so blocks from before and
  // after the 20 ticks are gathered together.
  auto blocks = Sent(MV_SOCK_ACT_DATA);
  Tick(20);
  for (auto& b : Sent(MV_SOCK_ACT_DATA)) blocks.push_back(std::move(b));
  // Block 1 goes out as a new block, counted as sent; its ack is taken.
  ASSERT_FALSE(blocks.empty());
  EXPECT_EQ(blocks[0].pkt.blockNo, 1u);
  // Takes effect only if block 1 counts as sent. Both messages are then reported and no block
  // stays in use.
  Inject(Ack(MV_SOCK_ACK_RECEIVE, 2, 16), peer_);
  EXPECT_EQ(node_.Of(MV_SOCK_EVENT_SENT).size(), 2u);
  EXPECT_EQ(sock_->BlocksInUse(), 0u);
}

TEST_F(SocketTest, FailedSendsStillAdvanceAndAreRetriedByTheTimer) {
  Start();
  const int32_t s = Connect();
  proc_->failSends = true;
  uint8_t byte = 3;
  MV_SOCK_IO io = Io(1, &byte);
  ASSERT_EQ(sock_->Send(s, &io, 0), 1);
  Quiet();
  // A failed send is still recorded, so this is the attempt that did not get through. The block
  // stays queued, and the 500 ms resend after 10 ticks repeats it.
  EXPECT_EQ(Sent(MV_SOCK_ACT_DATA).size(), 1u);
  proc_->failSends = false;
  Tick(10);
  auto resent = Sent(MV_SOCK_ACT_DATA);
  ASSERT_EQ(resent.size(), 1u);
  EXPECT_EQ(resent[0].pkt.blockNo, 0u);
  // 24 header bytes and 1 of payload. A second header put in front of the first would make it 49.
  EXPECT_EQ(resent[0].bytes.size(), 25u);  // the header was not stacked
}

}  // namespace
