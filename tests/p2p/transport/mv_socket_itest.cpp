// Two socket modules in server mode, each with its real socket process and a
// plain-UDP test driver on 127.0.0.1, run sessions over lossy loopback.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "p2p/transport/mv_socket.h"
#include "p2p/transport/mv_socket_packets.h"
#include "tests/p2p/transport/session_fakes.h"
#include "tests/p2p/transport/socket_node.h"
#include "tests/support/udp_test_driver.h"

using brisca::test::UdpFaults;
using brisca::test::UdpTestDriver;
using sessiontest::Ev;
using sessiontest::FakeNode;
using sockettest::Ticks;

namespace {

struct Node {
  // ring0: send and receive ring size of priority 0 (0: the default).
  explicit Node(uint16_t ring0 = 0) {
    auto driver = std::make_unique<UdpTestDriver>(MV_ADDR_TYPE_UDP4);
    drv = driver.get();
    EXPECT_EQ(sock.Proc()->SetDriver(MV_DRIV_UDP4, std::move(driver)), 1u);
    MV_SOCK_PARAM param{};
    param.usServer = 1;
    param.usSendRing[0] = ring0;
    param.usRecvRing[0] = ring0;
    const MV_ADDR own = brisca::test::Loopback4(0);
    sockettest::Configure(sock, node, param, &own);
    node.onEvent = [this](const Ev& ev) { return OnEvent(ev); };
  }
  ~Node() { sock.Clean(); }

  void Start(const char* name) {
    ASSERT_EQ(sock.Initialize(), 1u);
    ASSERT_TRUE(drv->WaitAddress(2000));
    ASSERT_EQ(sock.SetSelfName(name), 1u);
  }

  // Opens the session to peer and waits for it to connect.
  void ConnectTo(Node& peer) {
    MV_ADDR addr = peer.drv->Address();
    index = sock.Add(&addr, 0, 1);
    ASSERT_GE(index.load(), 0);
    ASSERT_TRUE(node.WaitFor([&] { return !node.Of(MV_SOCK_EVENT_CONNECT).empty(); }, 20000));
  }

  int32_t Send(uint32_t prio, std::vector<uint8_t>& message) {
    return sockettest::SendOn(sock, index.load(), prio, message);
  }

  uint32_t OnEvent(const Ev& ev) {
    if (ev.code == MV_SOCK_EVENT_REQUEST) {
      // The accepting side gives no address but the value from the event, and mode 2 where
      // ConnectTo passes 1.
      index = sock.Add(nullptr, ev.v3, 2);
    } else if (ev.code == MV_SOCK_EVENT_RECEIVE) {
      // The size of 16 * 1280 = 20480 bytes is above the largest message sent here, 12 * 1280 =
      // 15360.
      sockettest::ReceiveAll(sock, index.load(), ev.prio, 16 * 1280, [&](uint32_t prio, const uint8_t* data, int32_t n) {
        std::lock_guard<std::mutex> guard(mu);
        received[prio].emplace_back(data, data + n);
      });
    } else if (ev.code == MV_SOCK_EVENT_SENT) {
      std::lock_guard<std::mutex> guard(mu);
      // One message may be reported in several parts, so the bytes are summed instead of counting
      // events.
      sentBytes[ev.prio] += ev.v1;
    }
    return 1;
  }
  size_t Count(uint32_t prio) {
    std::lock_guard<std::mutex> guard(mu);
    return received[prio].size();
  }

  FakeNode node;
  CMVSocket sock;
  UdpTestDriver* drv = nullptr;
  // Set by the test thread on the connecting side and by the request event on the accepting side,
  // hence atomic. It is -1 until then.
  std::atomic<int32_t> index{-1};
  std::mutex mu;
  std::array<std::vector<std::vector<uint8_t>>, 4> received;
  std::array<uint64_t, 4> sentBytes{};
};

void Exchange(const UdpFaults& faults, uint32_t perPrio) {
  Node a, b;
  a.Start("A");
  b.Start("B");
  a.drv->SetFaults(faults);
  b.drv->SetFaults(faults);
  Ticks ticks({&a.sock, &b.sock});
  a.ConnectTo(b);
  // A failed ASSERT inside ConnectTo returns only from there, so the failure has to be checked
  // here before going on.
  if (testing::Test::HasFatalFailure()) return;

  // A fixed seed gives the same messages on each run. Sizes go from 1 to 6 * 1280 = 7680 bytes, so
  // no message is empty.
  std::mt19937 rng(faults.seed);
  std::array<std::vector<std::vector<uint8_t>>, 4> msgs;
  std::array<uint64_t, 4> bytes{};
  for (uint32_t p = 0; p < 4; ++p) {
    for (uint32_t i = 0; i < perPrio; ++i) {
      std::vector<uint8_t> m(1 + rng() % (6 * 1280));
      for (auto& c : m) c = static_cast<uint8_t>(rng());
      bytes[p] += m.size();
      msgs[p].push_back(std::move(m));
    }
  }
  std::array<size_t, 4> next{};
  for (size_t done = 0; done < 4 * perPrio;) {
    bool any = false;
    for (uint32_t p = 0; p < 4; ++p) {
      if (next[p] == perPrio) continue;
      // A result of 0 means the message was not taken now; it stays next in its priority and is
      // offered again, which keeps the order. A negative result ends the test.
      const int32_t r = a.Send(p, msgs[p][next[p]]);
      ASSERT_GE(r, 0);
      if (r > 0) {
        ++next[p];
        ++done;
        any = true;
      }
    }
    // Sleeps only when no priority accepted anything in this round.
    if (!any) std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  ASSERT_TRUE(b.node.WaitFor(
      [&] {
        for (uint32_t p = 0; p < 4; ++p) {
          if (b.Count(p) < perPrio) return false;
        }
        return true;
      },
      120000));
  // Waited for separately, because the sender learns of a delivery later than the receiver has the
  // data.
  ASSERT_TRUE(a.node.WaitFor(
      [&] {
        std::lock_guard<std::mutex> guard(a.mu);
        for (uint32_t p = 0; p < 4; ++p) {
          if (a.sentBytes[p] < bytes[p]) return false;
        }
        return true;
      },
      60000));
  std::lock_guard<std::mutex> guard(b.mu);
  for (uint32_t p = 0; p < 4; ++p) {
    SCOPED_TRACE(p);
    EXPECT_TRUE(b.received[p] == msgs[p]);  // exactly once, in order, byte for byte
    std::lock_guard<std::mutex> guardA(a.mu);
    EXPECT_EQ(a.sentBytes[p], bytes[p]);
  }
  char name[16];
  EXPECT_EQ(b.sock.GetPeerName(static_cast<uint32_t>(b.index.load()), name, sizeof(name)), 1u);
  EXPECT_STREQ(name, "A");
  // With everything acknowledged and read, neither side may still hold a block.
  EXPECT_EQ(a.sock.BlocksInUse(), 0u);
  EXPECT_EQ(b.sock.BlocksInUse(), 0u);
}

TEST(SocketModuleLoopback, SessionOverUdp) { Exchange(UdpFaults{}, 40); }

TEST(SocketModuleLoopback, SessionOverLossyUdp) {
  UdpFaults faults;
  faults.dropRate = 0.1;
  faults.duplicateRate = 0.05;
  faults.reorderRate = 0.05;
  faults.seed = 9;
  Exchange(faults, 40);
}

// Every packet of one priority is lost, both ways, for longer than the give-up
// limit while another priority keeps the session busy and answered: once the
// path clears, the stalled message still arrives.
TEST(SocketModuleLoopback, PriorityLostBeyondTheLimitRecoversWhileTheSessionLives) {
  Node a, b;
  a.Start("A");
  b.Start("B");
  std::atomic<bool> blocked{true};
  // Returning false drops the packet. The length test comes first, so that data[3] exists before
  // it is read.
  const auto cutPrio1 = [&blocked](const uint8_t* data, uint32_t len, const MV_ADDR&) {
    return !(blocked && len >= 4 && data[3] == 1 && (data[1] == 5 || data[1] == 6));
  };
  a.drv->SetSendFilter(cutPrio1);
  b.drv->SetSendFilter(cutPrio1);
  Ticks ticks({&a.sock, &b.sock});
  a.ConnectTo(b);
  if (testing::Test::HasFatalFailure()) return;

  std::vector<uint8_t> stalled(3 * 1280 + 7, 0x5a);
  ASSERT_GT(a.Send(1, stalled), 0);

  // Answered traffic on priority 0 until well past the limit.
  const uint32_t until = ticks.Count() + 3 * a.sock.timing.giveUpServer;
  std::vector<uint8_t> small(100, 1);
  size_t sent0 = 0;
  while (ticks.Count() < until) {
    // Counts accepted sends only, so b must end up with exactly this many.
    if (a.Send(0, small) > 0) ++sent0;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(b.node.WaitFor([&] { return b.Count(0) == sent0; }, 20000));
  EXPECT_EQ(b.Count(1), 0u);
  // The answered traffic on priority 0 must keep the session open although priority 1 gets nothing
  // through.
  EXPECT_TRUE(a.node.Of(MV_SOCK_EVENT_CLOSE).empty());

  blocked = false;
  ASSERT_TRUE(b.node.WaitFor([&] { return b.Count(1) == 1; }, 20000));
  std::lock_guard<std::mutex> guard(b.mu);
  EXPECT_TRUE(b.received[1][0] == stalled);
}

// A message reaches the peer but the acks of its later blocks are lost until
// the session is dropped for silence. When the owner sends again, the sessions
// meet again under the same cookies; the peer's acks for blocks it already
// holds are taken, and each message is reported sent and received once.
TEST(SocketModuleLoopback, AcksLostUntilTheDropAreTakenAfterTheNewHandshake) {
  Node a, b;
  a.Start("A");
  b.Start("B");
  std::atomic<bool> blocked{true};
  // Only b's driver is filtered: a's data still arrives, while acks naming block 6 or later are
  // lost. So a sees early progress but never the end of the message. Shorter packets are let
  // through before the field is read.
  b.drv->SetSendFilter([&blocked](const uint8_t* data, uint32_t len, const MV_ADDR&) {
    if (!blocked || len < sizeof(MV_SOCK_PKT_ACK) || data[1] != MV_SOCK_ACT_ACK) return true;
    return mvGetBE32(data + offsetof(MV_SOCK_PKT_ACK, nextBlock)) < 6;
  });
  Ticks ticks({&a.sock, &b.sock});
  a.ConnectTo(b);
  if (testing::Test::HasFatalFailure()) return;

  std::vector<uint8_t> first(12 * 1280, 0x11), second(300, 0x22);
  ASSERT_GT(a.Send(0, first), 0);
  ASSERT_TRUE(a.node.WaitFor([&] { return !a.node.Of(MV_SOCK_EVENT_CLOSE).empty(); }, 30000));

  blocked = false;
  // Sending on the same index after the drop is what brings the session back.
  ASSERT_GT(a.Send(0, second), 0);
  ASSERT_TRUE(b.node.WaitFor([&] { return b.Count(0) == 2; }, 20000));
  ASSERT_TRUE(a.node.WaitFor(
      [&] {
        std::lock_guard<std::mutex> guard(a.mu);
        // An exact match, 15360 + 300 = 15660 bytes, so the repeated acks must not be counted
        // twice.
        return a.sentBytes[0] == first.size() + second.size();
      },
      20000));
  std::lock_guard<std::mutex> guard(b.mu);
  EXPECT_TRUE(b.received[0][0] == first);
  EXPECT_TRUE(b.received[0][1] == second);
}

// A one-way transfer at priority 0 with large rings: lossless up to block
// kLossFrom, then 1 % loss both ways; with burst, the 6 data datagrams from
// kBurstAt (in the lossless part) are dropped as well. Gives the mean number
// of blocks in flight (sent, not yet acknowledged) as each new block leaves
// in the lossy part: the blocks carried per round trip, whatever the pace of
// the machine.
double BlocksInFlightAfterLoss(bool burst) {
  constexpr uint32_t kMsgs = 3000, kMsgBlocks = 8, kBurstAt = 2400, kLossFrom = 2 * kBurstAt;
  Node a(256), b(256);
  a.Start("A");
  b.Start("B");
  std::mutex mu;  // the filters' state below
  std::mt19937 rngData(5), rngAck(6);
  std::uniform_real_distribution<double> chance(0, 1);
  uint32_t burstLeft = burst ? 6 : 0, nextNew = 0;
  bool burstOn = false;
  uint64_t inFlightSum = 0, samples = 0;
  std::atomic<bool> lossy{false};
  std::atomic<uint32_t> acked{0};
  a.drv->SetSendFilter([&](const uint8_t* data, uint32_t len, const MV_ADDR&) {
    if (len < sizeof(MV_SOCK_PKT_DATA) || data[1] != MV_SOCK_ACT_DATA) return true;
    const uint32_t block = mvGetBE32(data + offsetof(MV_SOCK_PKT_DATA, blockNo));
    std::lock_guard<std::mutex> guard(mu);
    if (block == kBurstAt && burstLeft > 0) burstOn = true;
    if (burstOn) {
      burstOn = --burstLeft > 0;
      return false;
    }
    if (block == kLossFrom) lossy = true;
    if (!lossy) return true;
    if (block >= nextNew) {
      nextNew = block + 1;
      const uint32_t ack = acked.load();
      inFlightSum += block > ack ? block - ack : 0;
      ++samples;
    }
    return chance(rngData) >= 0.01;
  });
  a.drv->SetRecvFilter([&](const uint8_t* data, uint32_t len, const MV_ADDR&) {
    if (len >= sizeof(MV_SOCK_PKT_ACK) && data[1] == MV_SOCK_ACT_ACK) {
      const uint32_t next = mvGetBE32(data + offsetof(MV_SOCK_PKT_ACK, nextBlock));
      if (next > acked.load()) acked = next;
    }
    return true;
  });
  b.drv->SetSendFilter([&](const uint8_t* data, uint32_t len, const MV_ADDR&) {
    if (!lossy || len < sizeof(MV_SOCK_PKT_ACK) || data[1] != MV_SOCK_ACT_ACK) return true;
    std::lock_guard<std::mutex> guard(mu);
    return chance(rngAck) >= 0.01;
  });
  Ticks ticks({&a.sock, &b.sock});
  a.ConnectTo(b);
  if (testing::Test::HasFatalFailure()) return 0;

  std::vector<uint8_t> msg(kMsgBlocks * 1280);
  for (uint32_t i = 0; i < kMsgs;) {
    msg[0] = static_cast<uint8_t>(i);
    const int32_t r = a.Send(0, msg);
    if (r < 0) {
      ADD_FAILURE() << "send failed: " << r;
      return 0;
    }
    if (r > 0) {
      ++i;
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  EXPECT_TRUE(b.node.WaitFor([&] { return b.Count(0) == kMsgs; }, 120000)) << b.Count(0);
  std::lock_guard<std::mutex> guardB(b.mu);
  for (uint32_t i = 0; i < b.received[0].size(); ++i) {
    if (b.received[0][i].size() != msg.size() || b.received[0][i][0] != static_cast<uint8_t>(i)) {
      ADD_FAILURE() << "message " << i << " wrong";
      break;
    }
  }
  std::lock_guard<std::mutex> guard(mu);
  return samples > 0 ? static_cast<double>(inFlightSum) / static_cast<double>(samples) : 0;
}

// A burst of consecutive losses in a long transfer must not hold the send
// window down for the rest of it.
TEST(SocketModuleLoopback, BurstOfLossesLeavesTheWindowToRecover) {
  const double clean = BlocksInFlightAfterLoss(false);
  const double burst = BlocksInFlightAfterLoss(true);
  RecordProperty("in_flight_clean", std::to_string(clean));
  RecordProperty("in_flight_burst", std::to_string(burst));
  EXPECT_GT(clean, 2.0);
  EXPECT_GE(burst, clean / 2) << "clean " << clean;
}

}  // namespace
