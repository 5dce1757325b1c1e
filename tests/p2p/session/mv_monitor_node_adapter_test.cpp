/*
 * Checks how the monitor's node adapter translates between the monitor and a node: node codes into
 * MV_ERROR values, a session limit into a parameter block, and the account and server address into
 * set-up calls and a login. The plain tests call free functions directly. Most fixture tests start
 * an instance on a fake node and read back what it was given, or feed it replies and events whose
 * call word or size does not fit. Idle must come between such input and the check, so that the
 * instance has handled it.
 */
#include "p2p/session/mv_monitor_node_adapter.h"

#include <gtest/gtest.h>

#include "p2p/session/mv_monitor.h"
#include "tests/p2p/session/support/monitor_fixture.h"

namespace {

using sessiontest::FakeMonitorNode;
using sessiontest::FakeNodeHub;
using sessiontest::MonitorFixture;
using sessiontest::MonitorLog;

// Every node code of 0..30 against the three data calls.
TEST(MonitorNodeCodes, MappingOverAllCodes) {
  // Starts at 1 because 0 is no error; MonitorAccepted covers it below.
  for (uint32_t code = 1; code <= 30; ++code) {
    // Every code counts as a system error for all three calls unless a case below says otherwise,
    // so unknown codes need no entry.
    int32_t w = MV_ERROR_SYSTEM, r = MV_ERROR_SYSTEM, m = MV_ERROR_SYSTEM;
    switch (code) {
      case 2:
        w = r = m = MV_ERROR_BADPARAM;
        break;
      case 5:
      case 6:
        w = r = m = MV_ERROR_NOCONNECT;
        break;
      // The remain call is left out here and keeps the system error.
      case 14:
        w = r = MV_ERROR_SOCKET;
        break;
      // One node code has two meanings: a write has to wait for room, while a read was given too
      // small a buffer.
      case 19:
        w = MV_ERROR_WOULDBLOCK;
        r = MV_ERROR_BUFSMALL;
        break;
      case 24:
        r = MV_ERROR_NODATA;
        break;
      default:
        break;
    }
    EXPECT_EQ(MonitorMapDataCode(MonitorDataCall::kWrite, code), w) << code;
    EXPECT_EQ(MonitorMapDataCode(MonitorDataCall::kRead, code), r) << code;
    EXPECT_EQ(MonitorMapDataCode(MonitorDataCall::kRemain, code), m) << code;
  }
  EXPECT_TRUE(MonitorAccepted(0));
  // A request that will be answered later has been taken on, so it must not be treated as a
  // failure.
  EXPECT_TRUE(MonitorAccepted(MV_REQ_LATER));
  EXPECT_FALSE(MonitorAccepted(1));
}

TEST(MonitorNodeCodes, ParamBlock) {
  // The sizes differ between the first and second pair, so the check of entry 2 would notice if
  // one size were used for all priorities.
  const uint32_t bufs[4] = {128, 128, 256, 256};
  const MV_NODE_PARAM p = MonitorNodeParam(256, "mvClient", bufs, 0);
  EXPECT_STREQ(p.szName, "mvClient");
  EXPECT_EQ(p.uPeerMax, 520u);
  EXPECT_EQ(p.uGroupMax, 4u);
  EXPECT_EQ(p.uObjMax, 1040u);
  EXPECT_EQ(p.uMCastMax, 2048u);
  EXPECT_EQ(p.uHandleMax, 256u);
  EXPECT_EQ(p.uNotifyMax, 256u);
  EXPECT_EQ(p.uExtInstMax, 256u);
  EXPECT_EQ(p.uBufSize[2], 256u);
  // A last argument of 0 selects the default of 6, while 9 below is passed through; in the default
  // block entry 1 stays 0.
  EXPECT_EQ(p.uTryLimit[0], 6u);
  EXPECT_EQ(p.uTryLimit[1], 0u);
  EXPECT_EQ(MonitorNodeParam(256, "x", bufs, 9).uTryLimit[0], 9u);
  EXPECT_EQ(p.uServer, 0u);
  EXPECT_EQ(p.uOption, 0u);
}

class MonitorAdapter : public MonitorFixture {};

TEST_F(MonitorAdapter, SessionLimitAbove256MakesNoNode) {
  CMVMonitorNode adapter(nullptr);
  const uint32_t bufs[4] = {};
  MV_ADDR svr{};
  // 257 is one above the limit. The refusal comes before any node is made, so there is nothing to
  // release.
  EXPECT_EQ(adapter.Initialize(mvMonitorEnv(), 257, svr, "mvClient", nullptr, 0, bufs, 0), 0u);
  EXPECT_EQ(FakeNodeHub::Get().Made(), 0u);
  EXPECT_EQ(adapter.Node(), nullptr);
  EXPECT_EQ(MonitorLog::Get().Count("MonitorNode::Initialize, Session number limit: 256"), 1);
}

TEST_F(MonitorAdapter, NodeStartBuildsTheNodeAndLogsIn) {
  const uint32_t id = Init(MV_MODE_CLIENT, "alice", "");
  FakeMonitorNode& n = Node();
  EXPECT_EQ(n.Param().uPeerMax, 520u);
  EXPECT_STREQ(n.Param().szName, "mvClient");
  EXPECT_EQ(n.Addr(), "0:0:0:7f000001:0:0");
  // No relay list: two relays from the server address.
  const auto relays = n.Relays();
  ASSERT_EQ(relays.size(), 2u);
  EXPECT_EQ(relays[0].uType, 0u);
  EXPECT_STREQ(relays[0].szAddr, "0:0:0:7f000001:443:0");
  EXPECT_EQ(relays[1].uType, 1u);
  EXPECT_STREQ(relays[1].szAddr, "0:0:0:7f000001:8000:0");
  // The server object, its address, then the login with the block.
  const uint32_t svr = Server();
  ASSERT_NE(svr, 0u);
  const auto setAddr = n.Requests(MV_METH_PEER_SETADDR);
  ASSERT_EQ(setAddr.size(), 1u);
  ASSERT_EQ(setAddr[0].bytes.size(), sizeof(MV_PEER_ADDR_INFO));
  const auto logins = n.Requests(MV_METH_PEER_LOGIN);
  ASSERT_EQ(logins.size(), 1u);
  // The size is asserted first because the copy below reads a whole block from these bytes.
  ASSERT_EQ(logins[0].bytes.size(), 512u);
  MV_PEER_LOGIN_INFO block;
  std::memcpy(&block, logins[0].bytes.data(), sizeof block);
  // Client names carry a random part between prefix and user name, so only the two ends can be
  // compared.
  EXPECT_EQ(std::string(block.User).rfind("_CLT_", 0), 0u);
  EXPECT_NE(std::string(block.User).find("_alice"), std::string::npos);
  EXPECT_STREQ(block.Pass, "secret-pass");
  EXPECT_STREQ(block.Param, "(Cmmt){}(Ver){1.5.0}");
  EXPECT_EQ(logins[0].handle, svr);
  // The password is in no log line.
  for (const std::string& l : MonitorLog::Get().Lines()) EXPECT_EQ(l.find("secret-pass"), std::string::npos) << l;
  (void)id;
}

TEST_F(MonitorAdapter, RelayListGoesToTheNode) {
  Init(MV_MODE_CLIENT, "u", "load=1&type=0&addr=10.1.1.1:443;type=1");
  const auto relays = Node().Relays();
  // The second list entry has no address and yields no relay.
  ASSERT_EQ(relays.size(), 1u);
  EXPECT_STREQ(relays[0].szAddr, "10.1.1.1:443");
}

TEST_F(MonitorAdapter, NoLocalAddressGivesLoopback) {
  // Must be set before Init, which starts the node and asks for the local address. A result of 0
  // means none was found, and the login still goes out.
  mvMonitorEnv().selectAddr = [](MV_ADDR*, const MV_ADDR*) -> uint32_t { return 0; };
  Init();
  EXPECT_EQ(Node().Addr(), "0:0:0:127.0.0.1:0:0");
  EXPECT_EQ(MonitorLog::Get().Count("MonitorNode::Initialize, Select address falied"), 1);
  EXPECT_EQ(Node().Requests(MV_METH_PEER_LOGIN).size(), 1u);
}

TEST_F(MonitorAdapter, StaleLoginReplyIsIgnored) {
  const uint32_t id = Init();
  FakeMonitorNode& n = Node();
  // The call word holds a list index in its upper 16 bits and a check word in the lower 16.
  // Flipping bit 0 spoils only the check word; the next reply keeps that word and puts 40 in the
  // index.
  const uint32_t call = n.LoginCall();
  MV_PEER_LOGIN_REPLY reply{};
  // A wrong check word, then an index beyond the list.
  n.Reply(Server(), 0, &reply, sizeof reply, call ^ 1);
  n.Reply(Server(), 0, &reply, sizeof reply, (40u << 16) | (call & 0xFFFF));
  Idle(id);
  EXPECT_TRUE(Events(id).empty());
  n.Reply(Server(), 0, &reply, sizeof reply, call);
  Idle(id);
  // Answered once: a second answer to the freed call changes nothing.
  n.Reply(Server(), 12, &reply, sizeof reply, call);
  Idle(id);
  const auto evs = Events(id);
  // One event and a live login show that the late error 12 was not taken as a new failure, which
  // would have started a restart.
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].event, MV_EVENT_LOGIN);
  MonitorRef mon = mvMonitorList().Acquire(id);
  EXPECT_TRUE(mon->LoggedIn());
}

TEST_F(MonitorAdapter, ShortRecordsFromTheNodeAreRefused) {
  const uint32_t id = Init();
  Login(id);
  uint32_t sess = Connect(id);
  Events(id);
  FakeMonitorNode& n = Node();
  const uint32_t peer = n.Handle("_CMR_cam1");
  // A peer-info answer of the wrong size posts nothing.
  uint8_t small[64] = {};
  n.Reply(peer, 0, small, sizeof small, MONITOR_INFO_PARAM);
  // A data event without its priority word is dropped.
  const uint32_t word = 0;
  // A full data event has two words, the priority being the second; these 4 bytes hold only the
  // first.
  n.Ext(DataObj(sess), MV_METH_DATA_READ, &word, 4, 0, peer);
  Idle(id);
  EXPECT_EQ(MonitorLog::Get().Count("Monitor: MsgPeerGetInfo"), 0);
  EXPECT_EQ(MonitorLog::Get().Count("read event"), 0);
}

}  // namespace
