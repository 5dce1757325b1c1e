// The interface functions over scripted nodes: argument checks and their
// order, the instance table, mvEvent's waiting, and the data calls.
#include <gtest/gtest.h>

#include <future>

#include "p2p/session/mv_monitor.h"
#include "tests/p2p/session/support/monitor_fixture.h"

namespace {

using sessiontest::FakeMonitorNode;
using sessiontest::FakeNodeHub;
using sessiontest::MonitorFixture;
using sessiontest::MonitorLog;

class MonitorApi : public MonitorFixture {};

TEST_F(MonitorApi, InitializeRefusesBadArguments) {
  MV_INIT_PARAM p{};
  uint32_t id = 0;
  // The prefix "_CMR_" has 5 characters, so 123 makes 128, one too many, while the 122 used
  // further down makes exactly 127.
  const std::string longCamera(123, 'c');
  struct Case {
    uint32_t* pid;
    uint32_t mode;
    const char *user, *pass, *svr, *relay;
    const MV_INIT_PARAM* param;
  } cases[] = {
      {&id, 2, "u", "p", "s:1", "", &p},
      {nullptr, 0, "u", "p", "s:1", "", &p},
      {&id, 0, nullptr, "p", "s:1", "", &p},
      {&id, 0, "u", nullptr, "s:1", "", &p},
      {&id, 0, "u", "p", nullptr, "", &p},
      {&id, 0, "u", "p", "s:1", nullptr, &p},
      {&id, 0, "u", "p", "s:1", "", nullptr},
      {&id, 0, "u", "p", "", "", &p},                   // no server address
      {&id, 1, longCamera.c_str(), "p", "s:1", "", &p},  // "_CMR_" + id over 127 characters
  };
  // Each row spoils one argument and leaves the rest valid, so a refusal can be traced to it. Nine
  // rows give nine log lines, and no refused call leaves an instance behind.
  for (const Case& c : cases) {
    EXPECT_EQ(mvInitialize(c.pid, c.mode, c.user, c.pass, c.svr, c.relay, c.param, nullptr), MV_ERROR_BADPARAM);
  }
  EXPECT_EQ(MonitorLog::Get().Count("CMVMonitor::Initialize, iErr=MV_ERROR_BADPARAM"), 9);
  EXPECT_EQ(mvMonitorList().Count(), 0u);
  // A camera id that just fits, and a client name cut to fit.
  const std::string fits(122, 'c');
  const uint32_t cam = Init(MV_MODE_CAMERA, fits.c_str());
  EXPECT_EQ(mvMonitorList().Acquire(cam)->OwnName(), "_CMR_" + fits);
  const std::string longUser(300, 'u');
  const uint32_t cli = Init(MV_MODE_CLIENT, longUser.c_str());
  // A client name is shortened where a camera id is refused. The generated part stands before the
  // user text, so the cut takes the tail of the user text and the names stay distinct.
  EXPECT_EQ(mvMonitorList().Acquire(cli)->OwnName().size(), 127u);
}

TEST_F(MonitorApi, ClientNamesAreUnique) {
  const uint32_t a = Init(MV_MODE_CLIENT, "bob");
  const uint32_t b = Init(MV_MODE_CLIENT, "bob");
  const std::string na = mvMonitorList().Acquire(a)->OwnName();
  const std::string nb = mvMonitorList().Acquire(b)->OwnName();
  EXPECT_NE(na, nb);
  for (const std::string& n : {na, nb}) {
    ASSERT_EQ(n.rfind("_CLT_", 0), 0u);
    // The search starts at 5, behind "_CLT_", to find the underscore that ends the generated part.
    // In "_CLT_1A2B_bob" it is at 9: everything from 5 up to there must be upper-case hex digits,
    // and the rest must be "_bob".
    const size_t us = n.find('_', 5);
    ASSERT_NE(us, std::string::npos);
    EXPECT_EQ(n.substr(us), "_bob");
    EXPECT_EQ(n.find_first_not_of("0123456789ABCDEF", 5), us) << n;
  }
}

TEST_F(MonitorApi, InstanceTableFillsAndReusesSlots) {
  mvMonitorEnv().timing.tickMs = 0;
  std::vector<uint32_t> ids;
  MV_INIT_PARAM p{};
  for (int i = 0; i < 256; ++i) {
    uint32_t id = 0;
    ASSERT_EQ(mvInitialize(&id, MV_MODE_CAMERA, ("dev" + std::to_string(i)).c_str(), "p", "127.0.0.1:1", "", &p,
                           nullptr),
              0);
    ids.push_back(id);
    // These instances come from direct calls and not from the Init helper, so their ids are
    // entered in the fixture's list by hand.
    m_ids.push_back(id);
  }
  uint32_t extra = 0;
  // All 256 slots are taken, so the next valid call fails for want of a slot.
  EXPECT_EQ(mvInitialize(&extra, MV_MODE_CLIENT, "x", "p", "127.0.0.1:1", "", &p, nullptr), MV_ERROR_NOINSTANCE);
  const uint32_t old = ids[10];
  mvCleanup(old);
  Forget(old);
  uint32_t fresh = 0;
  ASSERT_EQ(mvInitialize(&fresh, MV_MODE_CLIENT, "x", "p", "127.0.0.1:1", "", &p, nullptr), 0);
  m_ids.push_back(fresh);
  // The upper 16 bits of an id are the slot, which is reused. The ids still differ, so the lower
  // 16 bits must have changed; that is how a stale id is told from the new owner of its slot.
  EXPECT_EQ(fresh >> 16, old >> 16);
  EXPECT_NE(fresh, old);
  uint32_t s = 0, e = 0, pr = 0;
  EXPECT_EQ(mvEvent(old, &s, &e, &pr, 10), MV_ERROR_BADPARAM);
  mvCleanup(old);  // a stale handle does nothing
  // Had the stale id been matched by slot alone, the new instance would be gone and the count 255.
  EXPECT_EQ(mvMonitorList().Count(), 256u);
}

TEST_F(MonitorApi, TimerServiceFollowsTheInstances) {
  // The timer service starts with the first instance, stops when the last one is cleaned up, and
  // must be able to start again afterwards.
  const uint32_t a = Init();
  EXPECT_TRUE(mvTimerImp()->Running());
  EXPECT_GE(mvTimerImp()->SlotCount(), 520u);
  mvCleanup(a);
  Forget(a);
  EXPECT_FALSE(mvTimerImp()->Running());
  Init();
  EXPECT_TRUE(mvTimerImp()->Running());
}

// The first failing check gives the answer.
TEST_F(MonitorApi, ReadWriteCheckOrder) {
  const uint32_t id = Init();
  uint8_t buf[16] = {};
  uint32_t prio = 0;
  // Flipping the lowest bit keeps the slot in the upper half valid, so the id has to be rejected
  // by its lower half and not by an empty slot.
  const uint32_t bad = id ^ 0x1;
  // Invalid instance before anything else.
  EXPECT_EQ(mvRead(bad, 0, nullptr, 0, nullptr), MV_ERROR_BADPARAM);
  EXPECT_EQ(mvWrite(bad, 0, nullptr, 0, 9), MV_ERROR_BADPARAM);
  // Arguments before the login.
  EXPECT_EQ(mvRead(id, 0, nullptr, 16, &prio), MV_ERROR_BADPARAM);
  EXPECT_EQ(mvRead(id, 0, buf, 0, &prio), MV_ERROR_BADPARAM);
  EXPECT_EQ(mvRead(id, 0, buf, 16, nullptr), MV_ERROR_BADPARAM);
  // Priority 4 is out of range for a write; 3 is accepted elsewhere in these tests.
  EXPECT_EQ(mvWrite(id, 0, buf, 16, 4), MV_ERROR_BADPARAM);
  EXPECT_EQ(mvWrite(id, 0, buf, 0, 0), MV_ERROR_BADPARAM);
  EXPECT_EQ(mvWrite(id, 0, nullptr, 16, 0), MV_ERROR_BADPARAM);
  // The login before the session.
  EXPECT_EQ(mvRead(id, 12345, buf, 16, &prio), MV_ERROR_NOLOGIN);
  // The session number is invalid as well, yet the missing login is reported. The same calls after
  // Login give BADSESSID, which fixes the order of the two checks.
  EXPECT_EQ(mvWrite(id, 12345, buf, 16, 0), MV_ERROR_NOLOGIN);
  MV_INFO info;
  EXPECT_EQ(mvInfo(id, 0, &info), MV_ERROR_NOLOGIN);
  Login(id);
  EXPECT_EQ(mvRead(id, 12345, buf, 16, &prio), MV_ERROR_BADSESSID);
  EXPECT_EQ(mvWrite(id, 12345, buf, 16, 0), MV_ERROR_BADSESSID);
  uint32_t sess = 0;
  // Opening yields a valid session before any connection exists, so the data calls get past the
  // session check and stop at the connection.
  ASSERT_EQ(mvOpen(id, "cam1", &sess), 0);
  EXPECT_EQ(mvRead(id, sess, buf, 16, &prio), MV_ERROR_NOCONNECT);
  EXPECT_EQ(mvWrite(id, sess, buf, 16, 0), MV_ERROR_NOCONNECT);
  // mvInfo: the session before pInfo.
  EXPECT_EQ(mvInfo(id, 12345, nullptr), MV_ERROR_SYSTEM);
  // mvInfo reports an unknown session as MV_ERROR_SYSTEM, unlike the BADSESSID of mvRead and
  // mvWrite. With a known session the null pointer is reached and reported.
  EXPECT_EQ(mvInfo(id, sess, nullptr), MV_ERROR_BADPARAM);
  EXPECT_EQ(mvInfo(bad, sess, &info), MV_ERROR_BADPARAM);
  // mvOpen needs no login but a valid instance and id.
  EXPECT_EQ(mvOpen(bad, "cam1", &sess), MV_ERROR_BADPARAM);
  EXPECT_EQ(mvOpen(id, nullptr, &sess), MV_ERROR_BADPARAM);
  EXPECT_EQ(mvOpen(id, "cam1", nullptr), MV_ERROR_BADPARAM);
  // The same limit as for a camera's own id: 123 characters and the 5 of "_CMR_" exceed 127.
  EXPECT_EQ(mvOpen(id, std::string(123, 'c').c_str(), &sess), MV_ERROR_BADPARAM);
  uint32_t s = 0, e = 0;
  EXPECT_EQ(mvEvent(id, nullptr, &e, &prio, 1), MV_ERROR_BADPARAM);
  EXPECT_EQ(mvEvent(id, &s, nullptr, &prio, 1), MV_ERROR_BADPARAM);
  EXPECT_EQ(mvEvent(id, &s, &e, nullptr, 1), MV_ERROR_BADPARAM);
  // One mvRead used the bad instance, and three mvEvent calls had a null pointer, hence 1 and 3.
  EXPECT_EQ(MonitorLog::Get().Count("CMVMonitorList::Read, bad instid"), 1);
  EXPECT_EQ(MonitorLog::Get().Count("MVMonitor::Event, iErr=MV_ERROR_BADPARAM"), 3);
}

TEST_F(MonitorApi, OpenTwiceGivesTheSameSession) {
  const uint32_t id = Init();
  uint32_t a = 0, b = 0, c = 0;
  ASSERT_EQ(mvOpen(id, "cam1", &a), 0);
  ASSERT_EQ(mvOpen(id, "cam1", &b), 0);
  ASSERT_EQ(mvOpen(id, "cam2", &c), 0);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  // Zero cannot be a session id, because mvInfo takes it to mean the instance itself.
  EXPECT_NE(a, 0u);
}

TEST_F(MonitorApi, SessionTableFull) {
  const uint32_t id = Init();
  uint32_t sess = 0;
  // The names must differ, since opening a known name returns its existing session and would take
  // no further entry.
  for (int i = 0; i < 256; ++i) ASSERT_EQ(mvOpen(id, ("c" + std::to_string(i)).c_str(), &sess), 0);
  EXPECT_EQ(mvOpen(id, "one-more", &sess), MV_ERROR_NOSESSION);
  // This relies on the refused open having left sess at the last session opened; closing that one
  // frees the entry the next open takes.
  mvClose(id, sess);
  EXPECT_EQ(mvOpen(id, "one-more", &sess), 0);
}

// Ticks queued before the caller waits do not count; 50 ms ends after the
// second tick that arrives while waiting.
TEST_F(MonitorApi, EventTimeoutCountsTicksWhileWaiting) {
  // The test counts ticks it sends by hand, so the interval is set to 0 before the instance is
  // made.
  mvMonitorEnv().timing.tickMs = 0;
  const uint32_t id = Init();
  MonitorRef mon = mvMonitorList().Acquire(id);
  for (int i = 0; i < 200; ++i) mon->TimerTick();
  EXPECT_LE(mon->EventsQueued(), 2u);  // merged while nobody takes them
  // The wait counter is read before the thread starts, so that waits + 1 means the thread has
  // begun its first wait.
  const uint64_t waits = mon->EventWaits();
  auto result = std::async(std::launch::async, [&] {
    uint32_t s = 0, e = 0, p = 0;
    return mvEvent(id, &s, &e, &p, 50);
  });
  // Polls, for about ten seconds at most, until mvEvent has entered its n-th wait. A tick sent
  // earlier might be queued ahead of the wait and would then not count.
  auto waitFor = [&](uint64_t n) {
    for (int i = 0; i < 10000 && mon->EventWaits() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GE(mon->EventWaits(), n);
  };
  waitFor(waits + 1);
  mon->TimerTick();
  // A second wait shows that the first tick was taken and did not end the call. The zero-length
  // check below confirms that the result is still open; the next tick completes it.
  waitFor(waits + 2);
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  mon->TimerTick();
  EXPECT_EQ(result.get(), MV_ERROR_TIMEOUT);
}

TEST_F(MonitorApi, CleanupWakesAWaitingEventAndWaitsForIt) {
  const uint32_t id = Init();
  const uint64_t waits = mvMonitorList().Acquire(id)->EventWaits();
  auto result = std::async(std::launch::async, [&] {
    uint32_t s = 0, e = 0, p = 0;
    // A timeout of 0 sets no limit here, so cleanup is what ends this wait, and it does so with
    // MV_ERROR_INIT.
    return mvEvent(id, &s, &e, &p, 0);
  });
  for (int i = 0; i < 10000; ++i) {
    // The reference lives for one pass of the loop, so this thread holds none when mvCleanup is
    // called.
    MonitorRef m = mvMonitorList().Acquire(id);
    if (m->EventWaits() > waits) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  mvCleanup(id);
  Forget(id);
  EXPECT_EQ(result.get(), MV_ERROR_INIT);
  EXPECT_EQ(mvMonitorList().Count(), 0u);
}

TEST_F(MonitorApi, WritableSessionAnswersAtOnce) {
  const uint32_t id = Init();
  Login(id);
  const uint32_t sess = Connect(id);
  // Takes the events left by login and connect, which mvEvent could otherwise return in place of
  // the writable answer.
  Events(id);
  uint32_t s = sess, e = 0, p = 0;
  ASSERT_EQ(mvEvent(id, &s, &e, &p, 0), 0);
  EXPECT_EQ(e, MV_EVENT_WRITE);
  EXPECT_EQ(s, sess);
  EXPECT_EQ(p, 0u);
  // With 7 the caller names no particular priority, and the value comes back unchanged.
  p = 7;  // any priority
  ASSERT_EQ(mvEvent(id, &s, &e, &p, 0), 0);
  EXPECT_EQ(e, MV_EVENT_WRITE);
  EXPECT_EQ(p, 7u);
}

// A full send ring clears the priority's writable bit: the next mvEvent waits
// for room instead of answering "writable" at once.
TEST_F(MonitorApi, WouldBlockWaitsForRoom) {
  const uint32_t id = Init();
  Login(id);
  const uint32_t sess = Connect(id);
  Events(id);
  // Code 19 on a write means no room and becomes WOULDBLOCK. Any other method is taken as a query
  // for the remaining amount and is answered with 5000.
  Node().SetDataHandler([](uint32_t method, void* block) -> uint32_t {
    if (method == MV_METH_DATA_WRITE) return 19;
    static_cast<MONITOR_DATA_REMAIN*>(block)->uResult = 5000;
    return 0;
  });
  const uint8_t msg[100] = {};
  EXPECT_EQ(mvWrite(id, sess, msg, sizeof msg, 2), MV_ERROR_WOULDBLOCK);
  uint32_t s = sess, e = 0, p = 2;
  // The refused write cleared the bit for priority 2 alone, so this call waits its 30 ms while
  // priority 1 below is answered at once.
  EXPECT_EQ(mvEvent(id, &s, &e, &p, 30), MV_ERROR_TIMEOUT);
  // Another priority is still writable.
  s = sess;
  p = 1;
  ASSERT_EQ(mvEvent(id, &s, &e, &p, 30), 0);
  EXPECT_EQ(e, MV_EVENT_WRITE);
  // Room again: the data object tells, and the event comes.
  const uint32_t room[2] = {0, 2};
  // The second word of the notice is the priority that has room again, and the event reports it as
  // 2.
  Node().Ext(DataObj(sess), MV_METH_DATA_WRITE, room, sizeof room, 0, Node().Handle("_CMR_cam1"));
  Idle(id);
  // Session 0 asks for an event of any session. Both s and p are then filled in by the call: p was
  // 1 for the previous request and comes back as 2.
  s = 0;
  ASSERT_EQ(mvEvent(id, &s, &e, &p, 100), 0);
  EXPECT_EQ(e, MV_EVENT_WRITE);
  EXPECT_EQ(s, sess);
  EXPECT_EQ(p, 2u);
}

TEST_F(MonitorApi, DataCallsMapTheNodeCodes) {
  const uint32_t id = Init();
  Login(id);
  const uint32_t sess = Connect(id);
  Events(id);
  // The handler captures this by reference, so each assignment below scripts the next read: 24
  // becomes NODATA, 19 BUFSMALL and 6 NOCONNECT. With 0 the read returns the number of bytes.
  uint32_t readCode = 24;
  Node().SetDataHandler([&](uint32_t method, void* block) -> uint32_t {
    auto* io = static_cast<MONITOR_DATA_IO*>(block);
    if (method == MV_METH_DATA_READ) {
      if (readCode != 0) return readCode;
      std::memcpy(io->pData, "hello", 5);
      io->uSize = 5;
      io->uPrio = 3;
      return 0;
    }
    return 0;
  });
  uint8_t buf[64];
  // Starts at a value the handler does not supply, so the 3 seen later must have come from the
  // node.
  uint32_t prio = 9;
  EXPECT_EQ(mvRead(id, sess, buf, sizeof buf, &prio), MV_ERROR_NODATA);
  readCode = 19;
  EXPECT_EQ(mvRead(id, sess, buf, sizeof buf, &prio), MV_ERROR_BUFSMALL);
  readCode = 6;
  EXPECT_EQ(mvRead(id, sess, buf, sizeof buf, &prio), MV_ERROR_NOCONNECT);
  readCode = 0;
  EXPECT_EQ(mvRead(id, sess, buf, sizeof buf, &prio), 5);
  EXPECT_EQ(prio, 3u);
  EXPECT_EQ(std::memcmp(buf, "hello", 5), 0);
  const uint8_t msg[10] = {};
  EXPECT_EQ(mvWrite(id, sess, msg, sizeof msg, 0), 10);
  EXPECT_EQ(MonitorLog::Get().Count("CMVMonitorNode::DataRead, iErr=-5"), 1);
}

// Priority 0 has 128 blocks of 1280 bytes by default: a message beyond that can
// never be sent, so it is refused instead of waiting for room forever.
TEST_F(MonitorApi, MessageLongerThanTheSendRingIsRefused) {
  MV_INIT_PARAM p{};
  // Gives priority 3 two blocks, so its limit is 2 * 1280 = 2560 bytes and 2561 are refused. The
  // entry for priority 0 stays zero and keeps the default.
  p.uBufSize[3] = 2;
  const uint32_t id = Init(MV_MODE_CLIENT, "u", "", p);
  Login(id);
  const uint32_t sess = Connect(id);
  // One byte over the limit of 163840 for priority 0, so the one buffer serves all four calls.
  std::vector<uint8_t> big(128 * 1280 + 1);
  EXPECT_EQ(mvWrite(id, sess, big.data(), static_cast<uint32_t>(big.size()), 0), MV_ERROR_BADPARAM);
  EXPECT_EQ(mvWrite(id, sess, big.data(), 128 * 1280, 0), 128 * 1280);
  EXPECT_EQ(mvWrite(id, sess, big.data(), 2 * 1280 + 1, 3), MV_ERROR_BADPARAM);
  EXPECT_EQ(mvWrite(id, sess, big.data(), 2 * 1280, 3), 2 * 1280);
}

// After MV_EVENT_CLOSE the session has no data object: the data calls answer
// NOCONNECT without asking the node.
TEST_F(MonitorApi, ClosedSessionAnswersNoConnect) {
  const uint32_t id = Init();
  Login(id);
  const uint32_t sess = Connect(id);
  const uint32_t data = DataObj(sess);
  // A sync notice with the word 0 on the data object tells the monitor that the object is gone,
  // which raises the close event.
  const uint32_t action = 0;
  Node().Ext(data, MV_METH_EXT_SYNC, &action, 4, 0, Node().Handle("_CMR_cam1"));
  Idle(id);
  EXPECT_TRUE(HasEvent(Events(id), sess, MV_EVENT_CLOSE));
  // Clears what was recorded up to the close, so any data request found below must come from the
  // two calls that follow.
  Node().ClearRecords();
  uint8_t buf[8];
  uint32_t prio = 0;
  EXPECT_EQ(mvRead(id, sess, buf, sizeof buf, &prio), MV_ERROR_NOCONNECT);
  EXPECT_EQ(mvWrite(id, sess, buf, sizeof buf, 0), MV_ERROR_NOCONNECT);
  EXPECT_TRUE(Node().Requests(MV_METH_DATA_WRITE).empty());
  EXPECT_TRUE(Node().Requests(MV_METH_DATA_READ).empty());
}

TEST_F(MonitorApi, InfoOfInstanceAndSession) {
  const uint32_t id = Init(MV_MODE_CLIENT, "carol");
  Login(id);
  MV_PEER_CONN_INFO own{};
  own.Through = 2;
  // The word holds the address bytes in memory order on a little-endian machine: C0 A8 01 01. It
  // is the last of the four words; the other three stay zero.
  own.AddrLcl.ip[3] = 0x0101A8C0;  // 192.168.1.1
  own.AddrLcl.port = 5000;
  Node().Reply(Server(), 0, &own, sizeof own, MONITOR_INFO_PARAM);
  Idle(id);
  MV_INFO info;
  ASSERT_EQ(mvInfo(id, 0, &info), 0);
  EXPECT_EQ(std::string(info.szPeer), mvMonitorList().Acquire(id)->OwnName());
  EXPECT_STREQ(info.szAddrPub, "192.168.1.1:5000");
  // The other address was left zero in the reply and is shown as zeros, not as an empty text. An
  // empty text means that no info has arrived yet, as for the session below.
  EXPECT_STREQ(info.szAddrPriv, "0:0:0:0:0:0");
  EXPECT_EQ(info.uType, 2u);
  EXPECT_TRUE(HasEvent(Events(id), 0, MV_EVENT_INFO));
  // A session before any peer info: its name, empty texts.
  uint32_t sess = 0;
  ASSERT_EQ(mvOpen(id, "cam9", &sess), 0);
  ASSERT_EQ(mvInfo(id, sess, &info), 0);
  EXPECT_STREQ(info.szPeer, "_CMR_cam9");
  EXPECT_STREQ(info.szAddrPub, "");
  EXPECT_EQ(info.uType, 0u);
  mvClose(id, sess);
  // After mvClose the session is treated like one that never existed.
  EXPECT_EQ(mvInfo(id, sess, &info), MV_ERROR_SYSTEM);
}

}  // namespace
