// Monitor sessions on scripted nodes: the open and close exchange on both
// sides, the session timers, peer info and keep-alive.
#include <gtest/gtest.h>

#include <atomic>

#include "p2p/session/mv_monitor.h"
#include "p2p/session/mv_monitor_text.h"
#include "tests/p2p/session/support/monitor_fixture.h"

namespace {

using sessiontest::FakeMonitorNode;
using sessiontest::FakeNodeHub;
using sessiontest::FakeReply;
using sessiontest::MonitorEvent;
using sessiontest::MonitorFixture;
using sessiontest::MonitorLog;

class MonitorSessions : public MonitorFixture {
 protected:
  int Opens(uint32_t sess) { return Node().Count(MV_METH_PEER_CALL, "SessOpen?Sess=" + std::to_string(sess)); }
  int Actives() { return Node().Count(MV_METH_PEER_MESSAGE, "Active?"); }
  // A request from a client peer to the camera's own object; the camera's reply.
  FakeReply Ask(uint32_t id, uint32_t sender, const std::string& text) {
    const size_t before = Node().Replies().size();
    EXPECT_EQ(Node().Ext(Node().Handle(OwnName(id)), MV_METH_PEER_CALL, text.c_str(), 0, 4242, sender), -1);
    Idle(id);
    const auto replies = Node().Replies();
    EXPECT_EQ(replies.size(), before + 1);
    return replies.empty() ? FakeReply{} : replies.back();
  }
};

// Never synchronised: "SessOpen" every second second, dropped after
// uSessDrop + 1 seconds; the handle stays.
TEST_F(MonitorSessions, ClientOpenRetriesAndDrop) {
  const uint32_t id = Init();
  Login(id);
  uint32_t sess = 0;
  ASSERT_EQ(mvOpen(id, "cam1", &sess), 0);
  std::vector<int> opens;
  for (int s = 1; s <= 11; ++s) {
    Second(id);
    opens.push_back(Opens(sess));
  }
  EXPECT_EQ(opens, (std::vector<int>{1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6}));
  const auto evs = Events(id);
  ASSERT_EQ(evs.size(), 2u);  // LOGIN, then the close at second 11
  EXPECT_EQ(evs[1], (MonitorEvent{sess, MV_EVENT_CLOSE, 0}));
  MV_INFO info;
  EXPECT_EQ(mvInfo(id, sess, &info), 0);
  EXPECT_EQ(MonitorLog::Get().Count("Monitor: TimerClient, Drop session, strPeer=_CMR_cam1"), 1);
}

TEST_F(MonitorSessions, DropTimeoutFollowsTheParameter) {
  MV_INIT_PARAM p{};
  p.uSessDrop = 3;
  const uint32_t id = Init(MV_MODE_CLIENT, "u", "", p);
  Login(id);
  Events(id);
  uint32_t sess = 0;
  ASSERT_EQ(mvOpen(id, "cam1", &sess), 0);
  Second(id, 3);
  EXPECT_TRUE(Events(id).empty());
  Second(id);
  EXPECT_TRUE(HasEvent(Events(id), sess, MV_EVENT_CLOSE));
}

TEST_F(MonitorSessions, ConnectedClientSendsActiveEveryFiveSeconds) {
  const uint32_t id = Init();
  Login(id);
  const uint32_t sess = Connect(id);
  const auto evs = Events(id);
  EXPECT_TRUE(HasEvent(evs, sess, MV_EVENT_CONNECT));
  std::vector<int> actives;
  for (int s = 1; s <= 10; ++s) {
    Second(id);
    actives.push_back(Actives());
  }
  EXPECT_EQ(actives, (std::vector<int>{0, 0, 0, 0, 1, 1, 1, 1, 1, 2}));
  EXPECT_FALSE(HasEvent(Events(id), sess, MV_EVENT_CLOSE));
}

// After a close the session synchronises again without a second CONNECT.
TEST_F(MonitorSessions, ReconnectAfterCloseHasNoSecondConnect) {
  const uint32_t id = Init();
  Login(id);
  const uint32_t sess = Connect(id);
  const uint32_t peer = Node().Handle("_CMR_cam1");
  const uint32_t off = 0;
  Node().Ext(DataObj(sess), MV_METH_EXT_SYNC, &off, 4, 0, peer);
  Idle(id);
  Second(id, 2);  // the status check opens again
  const std::string text = "SessOpen?Data=DAT:" + std::to_string(sess) + "/100";
  Node().Reply(peer, 0, text.c_str(), 0, sess);
  Idle(id);
  const uint32_t data = Node().Handle("DAT:" + std::to_string(sess) + "/100");
  ASSERT_NE(data, 0u);
  const uint32_t on = 1;
  Node().Ext(data, MV_METH_EXT_SYNC, &on, 4, 0, peer);
  Idle(id);
  int connects = 0;
  for (const MonitorEvent& e : Events(id)) connects += e.event == MV_EVENT_CONNECT ? 1 : 0;
  EXPECT_EQ(connects, 1);
  const uint8_t msg[4] = {1, 2, 3, 4};
  EXPECT_EQ(mvWrite(id, sess, msg, sizeof msg, 0), 4);
}

// Opens repeated before the first answer came get the same answer again; the
// data object is then neither synced again nor replaced.
TEST_F(MonitorSessions, RepeatedOpenAnswerLeavesTheDataObjectAlone) {
  const uint32_t id = Init();
  Login(id);
  uint32_t sess = 0;
  ASSERT_EQ(mvOpen(id, "cam1", &sess), 0);
  const uint32_t peer = Node().Handle("_CMR_cam1");
  const std::string text = "SessOpen?Data=DAT:" + std::to_string(sess) + "/99";
  auto answer = [&] {
    Node().Reply(peer, 0, text.c_str(), 0, sess);
    Idle(id);
  };
  answer();
  const uint32_t data = DataObj(sess);
  ASSERT_NE(data, 0u);
  const size_t syncs = Node().Syncs().size();
  answer();  // while the first sync runs
  const uint32_t on = 1;
  Node().Ext(data, MV_METH_EXT_SYNC, &on, 4, 0, peer);
  Idle(id);
  answer();  // once connected
  EXPECT_EQ(Node().Syncs().size(), syncs);
  EXPECT_EQ(DataObj(sess), data);
  const uint8_t msg[4] = {1, 2, 3, 4};
  EXPECT_EQ(mvWrite(id, sess, msg, sizeof msg, 0), 4);
}

TEST_F(MonitorSessions, OpenReplyMustNameThisSessionFromItsPeer) {
  const uint32_t id = Init();
  Login(id);
  uint32_t a = 0, b = 0;
  ASSERT_EQ(mvOpen(id, "camA", &a), 0);
  ASSERT_EQ(mvOpen(id, "camB", &b), 0);
  const uint32_t peerA = Node().Handle("_CMR_camA");
  const uint32_t peerB = Node().Handle("_CMR_camB");
  Events(id);
  auto reply = [&](uint32_t peer, uint32_t sess, const std::string& data) {
    const std::string text = "SessOpen?Data=" + data;
    Node().Reply(peer, 0, text.c_str(), 0, sess);
    Idle(id);
  };
  const std::string nameA = "DAT:" + std::to_string(a) + "/1";
  // From another peer: ignored.
  reply(peerB, a, nameA);
  EXPECT_EQ(Node().Handle(nameA), 0u);
  EXPECT_TRUE(Events(id).empty());
  // Naming another session's id, or not in the data-name form: refused.
  reply(peerB, b, nameA);
  EXPECT_EQ(Node().Handle(nameA), 0u);
  EXPECT_TRUE(HasEvent(Events(id), b, MV_EVENT_CLOSE));
  reply(peerA, a, "mvMonitorSvr");
  EXPECT_TRUE(HasEvent(Events(id), a, MV_EVENT_CLOSE));
  reply(peerA, a, "DAT:" + std::to_string(a) + "/01");
  EXPECT_TRUE(HasEvent(Events(id), a, MV_EVENT_CLOSE));
  // The right form from the right peer.
  reply(peerA, a, nameA);
  EXPECT_NE(Node().Handle(nameA), 0u);
  EXPECT_TRUE(Events(id).empty());
}

TEST_F(MonitorSessions, CameraAnswersRequests) {
  const uint32_t id = Init(MV_MODE_CAMERA, "dev1");
  const uint32_t own = Node().AddRemote(OwnName(id), MV_CLASS_PEER);
  const uint32_t client = Node().AddRemote("_CLT_1234_bob", MV_CLASS_PEER);
  Login(id);
  struct Case {
    uint32_t sender;
    std::string text;
    uint32_t code;
    std::string answer;
  } cases[] = {
      {client, "SessOpen?Sess=0", 2, "SessOpen?"},
      {client, "SessOpen", 2, "SessOpen?"},
      {client, "SessOpen?Sess=x", 2, "SessOpen?"},
      {client, "Hello?Sess=5", 2, "SessOpen?"},
      {client, std::string(128, 'S') + "?Sess=5", 2, "SessOpen?"},
      {0, "SessOpen?Sess=5", 1, "SessOpen?"},
      {0, "SessClose?Sess=5", 1, "SessClose?"},
  };
  for (const Case& c : cases) {
    const FakeReply r = Ask(id, c.sender, c.text);
    EXPECT_EQ(r.error, c.code) << c.text;
    EXPECT_EQ(r.text, c.answer) << c.text;
    EXPECT_EQ(r.reply, 4242u);
    EXPECT_EQ(r.handle, own);
  }
  const FakeReply ok = Ask(id, client, "SessOpen?Sess=70000");
  EXPECT_EQ(ok.error, 0u);
  uint32_t clientSess = 0, camSess = 0;
  ASSERT_TRUE(MonitorParseDataName(ok.text.substr(std::string("SessOpen?Data=").size()), &clientSess, &camSess));
  EXPECT_EQ(clientSess, 70000u);
  EXPECT_NE(camSess & 0xFFFF, 0u);
  MV_INFO info;
  ASSERT_EQ(mvInfo(id, camSess, &info), 0);  // the whole id, not the index
  EXPECT_STREQ(info.szPeer, "_CLT_1234_bob");
  const uint32_t data = Node().Handle(ok.text.substr(14));
  ASSERT_NE(data, 0u);
  // The same client again: the same session.
  const FakeReply again = Ask(id, client, "SessOpen?Sess=70001");
  EXPECT_NE(again.text.find("/" + std::to_string(camSess)), std::string::npos);
  const FakeReply closed = Ask(id, client, "SessClose?Sess=70001");
  EXPECT_EQ(closed.error, 0u);
  EXPECT_EQ(closed.text, "SessClose?");
  EXPECT_TRUE(HasEvent(Events(id), camSess, MV_EVENT_CLOSE));
}

// A client that closes and at once opens again, before the camera's user has
// freed the closed session: the open gets a session of its own, which the
// late mvClose of the old one leaves alone.
TEST_F(MonitorSessions, CameraOpensANewSessionAfterTheClientsClose) {
  const uint32_t id = Init(MV_MODE_CAMERA, "dev1");
  Node().AddRemote(OwnName(id), MV_CLASS_PEER);
  const uint32_t client = Node().AddRemote("_CLT_1234_bob", MV_CLASS_PEER);
  Login(id);
  auto openAs = [&](uint32_t clientSess, uint32_t* camSess) {
    const FakeReply r = Ask(id, client, "SessOpen?Sess=" + std::to_string(clientSess));
    uint32_t echoed = 0;
    EXPECT_EQ(r.error, 0u);
    EXPECT_TRUE(MonitorParseDataName(r.text.substr(14), &echoed, camSess)) << r.text;
    return r.text.substr(14);
  };
  uint32_t oldSess = 0, newSess = 0;
  openAs(70000, &oldSess);
  Events(id);
  EXPECT_EQ(Ask(id, client, "SessClose?Sess=70000").error, 0u);
  EXPECT_EQ(Events(id), (std::vector<MonitorEvent>{{oldSess, MV_EVENT_CLOSE, 0}}));
  const std::string data = openAs(70002, &newSess);
  EXPECT_NE(newSess, oldSess);
  mvClose(id, oldSess);
  Idle(id);
  EXPECT_NE(Node().Handle(data), 0u) << "the old session's close took the new one's data object";
  EXPECT_TRUE(Node().Has(client));
  MV_INFO info;
  EXPECT_EQ(mvInfo(id, newSess, &info), 0);
  // The client's keep-alive holds the new session.
  Second(id, 10);
  Node().Ext(Node().Handle(OwnName(id)), MV_METH_PEER_MESSAGE, "Active?", 0, 0, client);
  Idle(id);
  Second(id, 10);
  EXPECT_FALSE(HasEvent(Events(id), newSess, MV_EVENT_CLOSE));
}

TEST_F(MonitorSessions, ACameraUserThatNeverClosesKeepsAFewSlotsPerClientAndGetsThemBackAfterTheDropTime) {
  const uint32_t id = Init(MV_MODE_CAMERA, "dev1");
  Node().AddRemote(OwnName(id), MV_CLASS_PEER);
  const uint32_t client = Node().AddRemote("_CLT_1234_bob", MV_CLASS_PEER);
  Login(id);
  // More open and close cycles than the camera has slots; the user ignores
  // every close event.
  std::vector<uint32_t> sessions;
  for (uint32_t c = 0; c < 300; ++c) {
    const FakeReply r = Ask(id, client, "SessOpen?Sess=" + std::to_string(70000 + c));
    ASSERT_EQ(r.error, 0u) << "open " << c;
    uint32_t echoed = 0, camSess = 0;
    ASSERT_TRUE(MonitorParseDataName(r.text.substr(14), &echoed, &camSess)) << r.text;
    sessions.push_back(camSess);
    ASSERT_EQ(Ask(id, client, "SessClose?Sess=" + std::to_string(70000 + c)).error, 0u);
  }
  auto held = [&] {
    int n = 0;
    MV_INFO info;
    for (uint32_t sess : sessions) n += mvInfo(id, sess, &info) == 0;
    return n;
  };
  EXPECT_LE(held(), 4);
  EXPECT_GE(held(), 1);
  Events(id);
  Second(id, 16);
  EXPECT_EQ(held(), 0);
  EXPECT_TRUE(Events(id).empty()) << "no second close event for a freed slot";
}

TEST_F(MonitorSessions, CameraDropsASilentSessionAt16Seconds) {
  const uint32_t id = Init(MV_MODE_CAMERA, "dev1");
  Node().AddRemote(OwnName(id), MV_CLASS_PEER);
  Login(id);
  Events(id);
  const uint32_t client = Node().AddRemote("_CLT_7_eve", MV_CLASS_PEER);
  const FakeReply ok = Ask(id, client, "SessOpen?Sess=9");
  uint32_t a = 0, camSess = 0;
  ASSERT_TRUE(MonitorParseDataName(ok.text.substr(14), &a, &camSess));
  // Keep-alive at second 10 starts the count again.
  Second(id, 10);
  Node().Ext(Node().Handle(OwnName(id)), MV_METH_PEER_MESSAGE, "Active?", 0, 0, client);
  Idle(id);
  Second(id, 15);
  EXPECT_TRUE(Events(id).empty());
  Second(id);
  EXPECT_EQ(Events(id), (std::vector<MonitorEvent>{{camSess, MV_EVENT_CLOSE, 0}}));
  EXPECT_EQ(MonitorLog::Get().Count("Monitor: TimerCamera, Drop session, strPeer=_CLT_7_eve"), 1);
}

TEST_F(MonitorSessions, PeerInfoReportsOnceAndMarksOffline) {
  const uint32_t id = Init();
  Login(id);
  const uint32_t sess = Connect(id);
  Events(id);
  const uint32_t peer = Node().Handle("_CMR_cam1");
  MV_PEER_CONN_INFO info{};
  info.Through = 4;
  info.AddrRmt.ip[3] = 0x04030201;
  info.AddrRmt.port = 99;
  auto post = [&] {
    Node().Reply(peer, 0, &info, sizeof info, MONITOR_INFO_PARAM);
    Idle(id);
  };
  auto reports = [&] {
    int n = 0;
    for (const auto& r : Node().Requests(MV_METH_PEER_CALL)) n += r.text.rfind("16:(_CMR_cam1)", 0) == 0 ? 1 : 0;
    return n;
  };
  post();  // not complete: no tunnel addresses yet
  EXPECT_EQ(reports(), 0);
  MV_INFO mi;
  ASSERT_EQ(mvInfo(id, sess, &mi), 0);
  EXPECT_STREQ(mi.szAddrPub, "1.2.3.4:99");
  EXPECT_EQ(mi.uType, 4u);
  const size_t logged = MonitorLog::Get().Lines().size();
  post();  // the same text again changes nothing
  EXPECT_EQ(reports(), 0);
  EXPECT_TRUE(Events(id).empty());
  info.Through = 65535;
  post();
  EXPECT_EQ(reports(), 1);
  const auto evs = Events(id);
  EXPECT_EQ(evs, (std::vector<MonitorEvent>{{sess, MV_EVENT_INFO, 0}, {sess, MV_EVENT_OFFLINE, 0}}));
  info.Through = 65535;
  info.AddrRmt.port = 100;
  post();  // off line again: no second report
  EXPECT_EQ(reports(), 1);
  EXPECT_GT(MonitorLog::Get().Lines().size(), logged);
}

// Own info is complete at once for a Through other than 0 and 7; for 7 at the
// fourth such reply.
TEST_F(MonitorSessions, OwnInfoCompletesAfterRetries) {
  const uint32_t id = Init();
  Login(id);
  Events(id);
  MV_PEER_CONN_INFO own{};
  own.Through = 7;
  for (int i = 1; i <= 4; ++i) {
    Node().Reply(Server(), 0, &own, sizeof own, MONITOR_INFO_PARAM);
    Idle(id);
    EXPECT_EQ(HasEvent(Events(id), 0, MV_EVENT_INFO), i == 4) << i;
  }
}

// The close request still goes out: the peer object is kept until the answer
// comes, or until the wait ends.
TEST_F(MonitorSessions, CloseKeepsThePeerUntilAnswered) {
  const uint32_t id = Init();
  Login(id);
  const uint32_t a = Connect(id, "camA");
  const uint32_t b = Connect(id, "camB");
  const uint32_t peerA = Node().Handle("_CMR_camA");
  const uint32_t peerB = Node().Handle("_CMR_camB");
  const uint32_t dataA = DataObj(a);
  mvClose(id, a);
  mvClose(id, b);
  EXPECT_EQ(Node().Count(MV_METH_PEER_CALL, "SessClose?Sess=" + std::to_string(a)), 1);
  EXPECT_FALSE(Node().Has(dataA));
  EXPECT_TRUE(Node().Has(peerA));
  EXPECT_TRUE(Node().Has(peerB));
  Node().Reply(peerA, 0, "SessClose?", 0, a);
  Idle(id);
  EXPECT_FALSE(Node().Has(peerA));
  Second(id, 14);
  EXPECT_TRUE(Node().Has(peerB));
  Second(id);
  EXPECT_FALSE(Node().Has(peerB));
}

// A node stop forgets every handle of the old node; the sessions find their
// peers again by name on the next node.
TEST_F(MonitorSessions, NodeStopForgetsTheOldHandles) {
  const uint32_t id = Init();
  Login(id);
  const uint32_t sess = Connect(id);
  Events(id);
  Node().Ext(Node().Handle(OwnName(id)), MV_METH_PEER_MESSAGE, "Restart", 0, 0, Server());
  Idle(id);
  const uint8_t msg[4] = {};
  Second(id);
  Login(id);
  EXPECT_EQ(mvWrite(id, sess, msg, sizeof msg, 0), MV_ERROR_NOCONNECT);
  // The log-in ran the status check: the peer is on the new node and asked again.
  EXPECT_NE(Node().Handle("_CMR_cam1"), 0u);
  EXPECT_EQ(Opens(sess), 1);
  EXPECT_EQ(Node().Requests(MV_METH_PEER_CALL).back().handle, Node().Handle("_CMR_cam1"));
}

TEST_F(MonitorSessions, PeerCheckRepairsALostPeerObject) {
  const uint32_t id = Init();
  Login(id);
  const uint32_t sess = Connect(id);
  const uint32_t old = Node().Handle("_CMR_cam1");
  Node().DeleteObject(old);
  const uint32_t fresh = Node().AddRemote("_CMR_cam1", MV_CLASS_PEER);
  for (int s = 0; s < 5; ++s) Second(id);  // the keep-alive checks the peer
  EXPECT_EQ(Node().Requests(MV_METH_PEER_MESSAGE).back().handle, fresh);
  EXPECT_EQ(MonitorLog::Get().Count("Monitor::SessCheckPeer, iErr=5, Peer=_CMR_cam1, uPeerOld="), 1);
  (void)sess;
}

// A read event reaches the caller only while the data object reports data
// at that priority; otherwise the readable bit is cleared.
TEST_F(MonitorSessions, ReadEventsNeedDataWaiting) {
  const uint32_t id = Init();
  Login(id);
  const uint32_t sess = Connect(id);
  Events(id);
  std::atomic<uint32_t> waiting{0};
  Node().SetDataHandler([&](uint32_t method, void* block) -> uint32_t {
    if (method == MV_METH_DATA_REMAIN) {
      auto* r = static_cast<MONITOR_DATA_REMAIN*>(block);
      r->uResult = r->uSide == 0 ? waiting.load() : 1000;
    }
    return 0;
  });
  const uint32_t peer = Node().Handle("_CMR_cam1");
  const uint32_t ev[2] = {0, 3};
  Node().Ext(DataObj(sess), MV_METH_DATA_READ, ev, sizeof ev, 0, peer);
  Idle(id);
  EXPECT_TRUE(Events(id).empty());
  waiting = 200;
  Node().Ext(DataObj(sess), MV_METH_DATA_READ, ev, sizeof ev, 0, peer);
  Idle(id);
  EXPECT_EQ(Events(id), (std::vector<MonitorEvent>{{sess, MV_EVENT_READ, 3}}));
}

// A sync action on the peer clears the session's flags (no longer writable at
// once) and forces the data object's sync again.
TEST_F(MonitorSessions, PeerSyncClearsFlagsAndResyncs) {
  const uint32_t id = Init();
  Login(id);
  const uint32_t sess = Connect(id);
  Events(id);
  const uint32_t peer = Node().Handle("_CMR_cam1");
  const uint32_t action = 1;
  Node().Ext(Node().Handle(OwnName(id)), MV_METH_EXT_SYNC, &action, 4, 0, peer);
  Idle(id);
  bool forced = false;
  for (const auto& [object, to] : Node().Syncs()) forced |= object == DataObj(sess) && to == peer;
  EXPECT_TRUE(forced);
  uint32_t s = sess, e = 0, p = 0;
  EXPECT_EQ(mvEvent(id, &s, &e, &p, 30), MV_ERROR_TIMEOUT);
}

}  // namespace
