// The fabric that the node and class tests stand on: the six socket events,
// ring capacity and the receive filters.
#include <gtest/gtest.h>

#include <vector>

#include "tests/p2p/session/support/session_fabric.h"
#include "tests/p2p/session/support/test_node.h"

namespace {

using namespace sessiontest;

// Stands in for the node on one endpoint: keeps each socket event together with the answer given
// to it. Setting answer to 0 refuses what arrives from then on.
struct EventLog final : public IMVSocketNode {
  std::vector<FabricEvent> events;
  uint32_t answer = 1;
  void TimerTick(uint32_t) override {}
  uint32_t SockEvent(uint32_t code, uint32_t prio, uint32_t method, uint32_t v1, uint32_t v2, uint32_t v3) override {
    events.push_back(FabricEvent{code, prio, method, v1, v2, v3, answer});
    return answer;
  }
  std::vector<FabricEvent> Of(uint32_t code) const {
    std::vector<FabricEvent> out;
    for (const FabricEvent& e : events) {
      if (e.code == code) out.push_back(e);
    }
    return out;
  }
};

class Fabric : public ::testing::Test {
 protected:
  void SetUp() override {
    MV_SOCK_PARAM param{};
    param.usSockCount = 4;
    for (auto [ep, log] : {std::pair{a.get(), &la}, std::pair{b.get(), &lb}}) {
      ep->SetNode(log);
      ep->SetParam(&param);
      ASSERT_EQ(ep->Initialize(), 1u);
    }
  }
  // Sends under object 9 and method 40, the values that the receive filters are later tested
  // against. The result is the number of bytes accepted, 0 if the ring has no room.
  int32_t Send(FabricSockets* ep, uint32_t sock, uint32_t prio, uint32_t size, uint32_t tag = 0) {
    std::vector<uint8_t> data(size, 0x5A);
    MV_SOCK_IO io{};
    io.uTag = tag;
    io.ulObject = 9;
    io.uMethod = 40;
    io.uPrio = prio;
    io.uSize = size;
    io.pData = data.data();
    return ep->Send(sock, &io, 0);
  }

  SessionFabric fabric{4};
  std::unique_ptr<FabricSockets> a = fabric.Endpoint(FabricAddr(1), "a");
  std::unique_ptr<FabricSockets> b = fabric.Endpoint(FabricAddr(2), "b");
  EventLog la, lb;
};

TEST_F(Fabric, ANewSessionIsRequestedAcceptedAndConnected) {
  MV_ADDR to = FabricAddr(2);
  const int32_t sa = a->Add(&to, 0, 0x10000);
  ASSERT_GE(sa, 0);
  fabric.Pump();
  ASSERT_EQ(lb.Of(MV_SOCK_EVENT_REQUEST).size(), 1u);
  MV_ADDR from{};
  // The request event's v3 names the waiting request; passing it to Add accepts that request and
  // fills in the caller's address. The last argument is b's own value for the session, which comes
  // back as v3 of its events.
  const int32_t sb = b->Add(&from, lb.Of(MV_SOCK_EVENT_REQUEST)[0].v3, 0x20000);
  ASSERT_GE(sb, 0);
  EXPECT_EQ(from.port, 1u);
  fabric.Pump();
  ASSERT_EQ(la.Of(MV_SOCK_EVENT_CONNECT).size(), 1u);
  EXPECT_EQ(la.Of(MV_SOCK_EVENT_CONNECT)[0].v3, 0x10000u);
  EXPECT_EQ(lb.Of(MV_SOCK_EVENT_CONNECT)[0].v3, 0x20000u);
  char name[8];
  ASSERT_EQ(a->GetPeerName(static_cast<uint32_t>(sa), name, sizeof(name)), 1u);
  EXPECT_STREQ(name, "b");
}

TEST_F(Fabric, RingsAcknowledgementsDiscardsAndClose) {
  const auto [sa, sb] = a->Connect(b.get(), 0x10000, 0x20000);
  // Three of the ring's four blocks are used. 1281 bytes need two blocks, so the next send is
  // refused whole and leaves no event behind.
  EXPECT_EQ(Send(a.get(), sa, 2, 1280 * 3), 3840);
  EXPECT_EQ(a->SendRemain(sa, 2), 1);
  EXPECT_EQ(Send(a.get(), sa, 2, 1281), 0) << "two blocks do not fit";
  EXPECT_EQ(Send(a.get(), sa, 7, 10, 0x77), 10) << "priority 7 is 3";
  fabric.Pump();
  ASSERT_EQ(lb.Of(MV_SOCK_EVENT_RECEIVE).size(), 2u);
  EXPECT_EQ(lb.Of(MV_SOCK_EVENT_RECEIVE)[1].prio, 3u);
  EXPECT_EQ(lb.Of(MV_SOCK_EVENT_RECEIVE)[1].v1, 9u);
  ASSERT_EQ(la.Of(MV_SOCK_EVENT_SENT).size(), 2u);
  EXPECT_EQ(la.Of(MV_SOCK_EVENT_SENT)[1].v2, 0x77u);

  std::vector<uint8_t> buf(4000);
  MV_SOCK_IO io{};
  // Priority 9, method 65535 and object 0 leave the choice open; Receive writes the priority it
  // picked back into io.
  io.uPrio = 9;
  io.uMethod = 65535;
  io.uSize = 100;
  io.pData = buf.data();
  // A refused Receive leaves the message in the ring: after three different refusals the same 3840
  // bytes are still read below.
  EXPECT_EQ(b->Receive(sb, &io), MV_SOCK_ERR_BUFFER) << "lowest priority first: the 3840 bytes";
  io.uSize = 4000;
  io.ulObject = 8;
  EXPECT_EQ(b->Receive(sb, &io), MV_SOCK_ERR_OBJECT);
  io.ulObject = 0;
  io.uMethod = 41;
  EXPECT_EQ(b->Receive(sb, &io), MV_SOCK_ERR_METHOD);
  io.uMethod = 65535;
  EXPECT_EQ(b->Receive(sb, &io), 3840);
  EXPECT_EQ(io.uPrio, 2u);

  // With acknowledgements held, the message tagged 0x99 is still open when the socket is deleted,
  // so the sender gets a discard event for it instead of a sent event.
  fabric.HoldAcks(true);
  EXPECT_EQ(Send(a.get(), sa, 0, 5, 0x99), 5);
  a->Delete(sa);
  fabric.Pump();
  ASSERT_EQ(la.Of(MV_SOCK_EVENT_DISCARD).size(), 1u);
  EXPECT_EQ(la.Of(MV_SOCK_EVENT_DISCARD)[0].v2, 0x99u);
  ASSERT_EQ(lb.Of(MV_SOCK_EVENT_CLOSE).size(), 1u);
  EXPECT_EQ(lb.Of(MV_SOCK_EVENT_CLOSE)[0].v2, MV_SOCK_CLOSE_TIMEOUT);
  EXPECT_EQ(lb.Of(MV_SOCK_EVENT_CLOSE)[0].v3, 0x20000u);
}

TEST_F(Fabric, AMessageNotTakenIsDropped) {
  const auto [sa, sb] = a->Connect(b.get(), 0x10000, 0x20000);
  lb.answer = 0;
  // The sender still sees all 20 bytes accepted; the refusal happens at the receiver during Pump,
  // and nothing stays in its ring.
  EXPECT_EQ(Send(a.get(), sa, 1, 20), 20);
  fabric.Pump();
  EXPECT_EQ(b->ReceiveRemain(sb, 1), 0);
  EXPECT_EQ(b->SendRemain(sb, 4), MV_SOCK_ERR_SOCKET);
}

}  // namespace
