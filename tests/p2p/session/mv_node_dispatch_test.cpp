/*
 * Drives a node's timer, its dispatch thread and its receive path, and reads the results from
 * recording classes and owners. Requests, replies, notifications and dispatch flags are queued
 * under the node lock and delivered later, so the tests release the lock and run until idle before
 * they look. Timer tests advance time by explicit steps, ten to a second, and need no real
 * waiting. The receive tests join two nodes and send raw socket messages from one to objects of
 * the other.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <set>
#include <string>

#include "tests/p2p/session/support/engine_log_capture.h"
#include "tests/p2p/session/support/test_node.h"

namespace {

using namespace sessiontest;
using Lock = std::lock_guard<std::recursive_mutex>;

class NodeDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(t.Start());
    obj = t.node->AddObject("obj", MV_CLASS_DATA, 0, 0);
    ASSERT_NE(obj, 0u);
    // Adding the object may leave calls in the record, so it is emptied to let the tests count
    // from zero.
    t.data.Clear();
  }
  bool Idle() { return RunUntilIdle({t.node.get()}); }

  SessionFabric fabric;
  TestNode t{fabric};
  uint32_t obj = 0;
};

TEST(NodeClassTimer, FirstFiresAfter21To30StepsThenEvery30) {
  std::set<uint32_t> firsts;
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(seed);
    SessionFabric fabric;
    // The class is declared before the node, so it is destroyed after it and remains valid while
    // the node cleans up.
    RecordingClass timed;
    TestNode t(fabric);
    timed.onInitialize = [](IMVClassProc* p) { p->SetClassTimer(5, 3); };
    ASSERT_EQ(t.node->AttachClass(&timed, 5, 4), 1u);
    // The seed is set before Start so that each round is repeatable, while different seeds let the
    // first firing move.
    ScopedThreadSeed seeded(seed);
    ASSERT_TRUE(t.Start());
    TimerTick tick(*t.node);
    std::vector<uint32_t> fired;
    // Ninety steps always hold exactly three firings: the latest first one gives 30, 60 and 90,
    // and the earliest gives 21, 51 and 81, with a fourth only at 111.
    for (uint32_t step = 1; step <= 90; ++step) {
      ASSERT_TRUE(tick.Steps(1));
      if (timed.Of(ClassCall::kTimer).size() > fired.size()) fired.push_back(step);
    }
    ASSERT_EQ(fired.size(), 3u);
    EXPECT_GE(fired[0], 21u);
    EXPECT_LE(fired[0], 30u);
    EXPECT_EQ(fired[1] - fired[0], 30u);
    EXPECT_EQ(fired[2] - fired[1], 30u);
    firsts.insert(fired[0]);
    // Integer division gives the full seconds: a first firing at steps 21 to 29 reports 2, and one
    // at step 30 reports 3.
    EXPECT_EQ(timed.Of(ClassCall::kTimer)[0].a, fired[0] / 10) << "the node's seconds";
    Lock lock(t.node->Lock());
    EXPECT_EQ(t.Proc()->SetClassTimer(5, 0), 1u);
    EXPECT_EQ(t.Proc()->SetClassTimer(6, 1), 0u) << "not attached";
  }
  EXPECT_GT(firsts.size(), 1u) << "classes spread over the second";
}

TEST_F(NodeDispatch, TickCountsAndSecondsFollowTheSocketTimer) {
  TimerTick tick(*t.node, 5000);
  ASSERT_TRUE(tick.Steps(25));
  Lock lock(t.node->Lock());
  // Each step counts two ticks, so 25 steps make 50. The seconds count only full tens of steps,
  // hence 2 and not 2.5.
  EXPECT_EQ(t.Proc()->TickCount(), 50u);
  EXPECT_EQ(t.Proc()->TickValue(), tick.Ms());
  EXPECT_EQ(t.node->Seconds(), 2u);
}

TEST_F(NodeDispatch, WaitersTimeOutAtTheirStepAndAreTakenOnce) {
  uint32_t zero = 0, one = 0, taken = 0;
  {
    Lock lock(t.node->Lock());
    IMVClassProc* p = t.Proc();
    EXPECT_EQ(p->WaiterAlloc(0, 1, 0, 0), 0u);
    zero = p->WaiterAlloc(obj, 0, 11, 12);
    one = p->WaiterAlloc(obj, 1, 21, 22);
    taken = p->WaiterAlloc(obj, 1, 31, 32);
    uint32_t a = 0, b = 0;
    // Taking a waiter hands back its object and both values and frees it, so it must not appear
    // among the time-outs below.
    EXPECT_EQ(p->WaiterTake(taken, &a, &b), obj);
    EXPECT_EQ(a, 31u);
    EXPECT_EQ(b, 32u);
    EXPECT_EQ(p->WaiterTake(taken, &a, &b), 0u) << "taken once";
  }
  ASSERT_NE(zero, 0u);
  TimerTick tick(*t.node);
  ASSERT_TRUE(tick.Steps(1));
  auto notes = t.data.Of(ClassCall::kNotify);
  ASSERT_EQ(notes.size(), 1u) << "a time-out of 0 fires at the next step";
  EXPECT_EQ(notes[0].a, MV_NOTIFY_WAITER);
  EXPECT_EQ(notes[0].b, 11u);
  EXPECT_EQ(notes[0].c, 12u);
  // With the step above this makes nine, one short of a second. The tenth step fires the waiter
  // with time-out 1, and only that one, because the other with the same time-out was taken.
  ASSERT_TRUE(tick.Steps(8));
  EXPECT_EQ(t.data.Of(ClassCall::kNotify).size(), 1u);
  ASSERT_TRUE(tick.Steps(1));
  notes = t.data.Of(ClassCall::kNotify);
  ASSERT_EQ(notes.size(), 2u) << "one second is ten steps";
  EXPECT_EQ(notes[1].b, 21u);
  Lock lock(t.node->Lock());
  EXPECT_EQ(t.Proc()->WaiterTake(one, nullptr, nullptr), 0u) << "a timed-out waiter is gone";
  // The table holds uMCastMax waiters.
  uint32_t made = 0;
  while (t.Proc()->WaiterAlloc(obj, 5, 0, 0) != 0) ++made;
  // All three earlier waiters are gone by now, so the count covers the whole table. A slot not
  // given back would make it smaller.
  EXPECT_EQ(made, t.param.uMCastMax);
}

TEST_F(NodeDispatch, OwnerAnswersReachTheClass) {
  EngineLogCapture log;
  std::promise<bool> lockFree;
  // The word selects the answer: 1 and 3 give 0, 2 gives -1 for an answer that comes later, and 4
  // gives the error 5.
  t.owner.answer = [&](const OwnerCall& c) -> int32_t {
    if (c.word == 1) {
      // The owner's callback runs outside the node lock: another thread gets in.
      auto other = std::async(std::launch::async, [&] { return t.node->FindObject("obj"); });
      // If the node lock were held here, FindObject would block in the other thread, the wait
      // would run out after 20 seconds and the promise would get false.
      lockFree.set_value(other.wait_for(std::chrono::seconds(20)) == std::future_status::ready && other.get() == obj);
      return 0;
    }
    if (c.word == 2) return -1;
    if (c.word == 3) return 0;
    return 5;
  };
  {
    Lock lock(t.node->Lock());
    IMVClassProc* p = t.Proc();
    ASSERT_EQ(p->ObjExtRequest(obj, 1, "one", 3, 101, 9, 0), 1u);
    ASSERT_EQ(p->ObjExtRequest(obj, 2, "two", 3, 102, 9, 0), 1u);
    ASSERT_EQ(p->ObjExtRequest(obj, 3, "three", 5, 0, 9, 0), 1u);
    ASSERT_EQ(p->ObjExtRequest(obj, 4, "four", 4, 104, 9, 0), 1u);
    EXPECT_EQ(p->ObjExtRequest(obj, 4, nullptr, 4, 104, 9, 0), 0u) << "null data with a size";
  }
  ASSERT_TRUE(Idle());
  EXPECT_TRUE(lockFree.get_future().get());
  const auto calls = t.owner.Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].data, "one");
  EXPECT_EQ(calls[0].param, 9u);
  auto replies = t.data.Of(ClassCall::kExtReply);
  ASSERT_EQ(replies.size(), 2u) << "answer 0 with a reply handle and answer 5; not -1, not reply handle 0";
  EXPECT_EQ(replies[0].a, 0u);
  EXPECT_EQ(replies[0].b, 0u) << "no data";
  EXPECT_EQ(replies[0].d, 101u);
  EXPECT_EQ(replies[1].a, 5u);
  EXPECT_EQ(replies[1].d, 104u);
  EXPECT_EQ(log.Count("Node::DispHandle, Call OnExtRequest failed, iErr=5"), 1);

  // The late answer of the -1.
  EXPECT_EQ(t.node->ObjectReply(obj, 3, "late", 4, 102), 0u);
  // No idle run is needed in between: ObjectReply has called the class by the time it returns.
  replies = t.data.Of(ClassCall::kExtReply);
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[2].a, 3u);
  EXPECT_EQ(replies[2].c, 4u);
  EXPECT_EQ(replies[2].d, 102u);
}

TEST_F(NodeDispatch, TextModeRequestsArriveWithSizeZeroAndATerminator) {
  {
    Lock lock(t.node->Lock());
    // The last argument, 1, selects text mode. The length may be given, as 9 here, or left at 0 as
    // in the next call; the owner sees size 0 both times and has to rely on the terminator.
    ASSERT_EQ(t.Proc()->ObjExtRequest(obj, 7, "(Sess){1}", 9, 0, 0, 1), 1u);
    ASSERT_EQ(t.Proc()->ObjExtRequest(obj, 8, "(Sess){2}", 0, 0, 0, 1), 1u);
    ASSERT_EQ(t.Proc()->ObjReply(obj, 0, "(R){x}", 6, 55, 1), 1u);
  }
  ASSERT_TRUE(Idle());
  const auto calls = t.owner.Calls();
  ASSERT_EQ(calls.size(), 3u);
  for (const OwnerCall& c : calls) EXPECT_EQ(c.size, 0u);
  EXPECT_EQ(calls[0].data, "(Sess){1}");
  EXPECT_EQ(calls[1].data, "(Sess){2}");
  EXPECT_TRUE(calls[2].reply);
  EXPECT_EQ(calls[2].data, "(R){x}");
  EXPECT_EQ(calls[2].reply_handle, 55u);
}

TEST_F(NodeDispatch, ClassRepliesToTheOwnerAndObjectsWithTheirOwnHandler) {
  // The class puts the request off, so ObjectRequest returns MV_REQ_LATER. The ObjReply below then
  // answers it, and handle 0x4242 ties the two together for the owner.
  t.data.onRequest = [](uint32_t, uint32_t, const void*, uint32_t, uint32_t) { return MV_REQ_LATER; };
  EXPECT_EQ(t.node->ObjectRequest(obj, 35, "q", 1, 0x4242), MV_REQ_LATER);
  {
    Lock lock(t.node->Lock());
    ASSERT_EQ(t.Proc()->ObjReply(obj, 0, "done", 4, 0x4242, 0), 1u);
  }
  ASSERT_TRUE(Idle());
  auto calls = t.owner.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].reply);
  EXPECT_EQ(calls[0].data, "done");
  EXPECT_EQ(calls[0].reply_handle, 0x4242u);

  RecordingNodeProc handler;
  handler.answer = [](const OwnerCall&) { return 0; };
  uint32_t own = 0;
  {
    Lock lock(t.node->Lock());
    own = t.Proc()->AddObject("handled", MV_CLASS_DATA, 0, 0, &handler);
    ASSERT_NE(own, 0u);
    EXPECT_EQ(t.Proc()->ObjExtRequest(own, 3, "x", 1, 77, 0, 0), 1u);
    // The lock is still held and no idle run has happened, so the handler can only have been
    // called from within ObjExtRequest.
    EXPECT_EQ(handler.Calls().size(), 1u) << "at once, not through the dispatch thread";
  }
  ASSERT_TRUE(Idle());
  // The count stays at the one reply from before, which shows that an object with its own handler
  // bypasses the node's owner.
  EXPECT_EQ(t.owner.Calls().size(), 1u);
  const auto replies = t.data.Of(ClassCall::kExtReply);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].d, 77u);
}

TEST_F(NodeDispatch, AResultForADeletedObjectIsDropped) {
  std::promise<void> go;
  // The gate keeps the owner's callback from returning until go is set, which gives the test time
  // to delete the object in the middle of a request.
  std::shared_future<void> gate = go.get_future().share();
  t.owner.answer = [&](const OwnerCall&) {
    gate.wait();
    return 0;
  };
  {
    Lock lock(t.node->Lock());
    ASSERT_EQ(t.Proc()->ObjExtRequest(obj, 1, "x", 1, 9, 0, 0), 1u);
  }
  // The owner holds the request while the object goes.
  for (int i = 0; i < 2000 && t.owner.Calls().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(t.owner.Calls().size(), 1u);
  // This can finish although the callback is still blocked, because the owner is called outside
  // the node lock. Clear then drops whatever the deletion recorded, so a reply found later could
  // come only from the stale result.
  t.node->DeleteObject(obj);
  t.data.Clear();
  go.set_value();
  ASSERT_TRUE(Idle());
  EXPECT_TRUE(t.data.Of(ClassCall::kExtReply).empty());
  EXPECT_EQ(t.node->ObjectReply(obj, 0, nullptr, 0, 9), 5u);
}

TEST_F(NodeDispatch, HandleUnitsAndNotifyEventsKeptAreBounded) {
  std::promise<void> go;
  // The callback runs ten times, and a shared future can be waited on each time; once go is set,
  // the remaining calls pass straight through.
  std::shared_future<void> gate = go.get_future().share();
  t.owner.answer = [&](const OwnerCall&) {
    gate.wait();
    return -1;
  };
  {
    Lock lock(t.node->Lock());
    for (int i = 0; i < 10; ++i) ASSERT_EQ(t.Proc()->ObjExtRequest(obj, i, "x", 1, 0, 0, 0), 1u);
    for (uint32_t i = 0; i < 20; ++i) ASSERT_EQ(t.Proc()->ObjNotify(obj, 100 + i, i, 0), 1u);
  }
  // The gate holds the first request, so at most one of the ten can have left the queue and at
  // least nine units must exist.
  EXPECT_GE(t.node->HandleUnits(), 9u);
  go.set_value();
  ASSERT_TRUE(Idle());
  EXPECT_EQ(t.owner.Calls().size(), 10u);
  // Once the queue has drained, the surplus units are released and only uHandleMax are kept for
  // reuse; the notify events shrink to uNotifyMax in the same way. The limits cap what is kept,
  // not what can be queued, so all 10 requests and 20 notices still arrive.
  EXPECT_EQ(t.node->HandleUnits(), t.param.uHandleMax);
  EXPECT_EQ(t.node->NotifyEvents(), t.param.uNotifyMax);
  const auto notes = t.data.Of(ClassCall::kNotify);
  ASSERT_EQ(notes.size(), 20u);
  for (uint32_t i = 0; i < 20; ++i) EXPECT_EQ(notes[i].a, 100 + i) << "in order";
}

TEST_F(NodeDispatch, DispatchFlagsRunUntilTheClassAnswersZero) {
  int calls = 0;
  // The answer becomes the flags of the next call: 3 gives 0x13, which comes back twice more until
  // the fourth call answers 0 and ends the cycle.
  t.data.onDisp = [&](uint32_t, uint32_t flags) -> uint32_t { return ++calls < 4 ? flags | 0x10 : 0; };
  {
    Lock lock(t.node->Lock());
    // Both flags are set under one lock, so they merge into a single call with 1 | 2 = 3.
    EXPECT_EQ(t.Proc()->SetDispFlags(obj, 1), 1u);
    EXPECT_EQ(t.Proc()->SetDispFlags(obj, 2), 1u);
  }
  ASSERT_TRUE(Idle());
  const auto disp = t.data.Of(ClassCall::kDisp);
  ASSERT_EQ(disp.size(), 4u);
  EXPECT_EQ(disp[0].a, 3u) << "flags ORed";
  EXPECT_EQ(disp[1].a, 0x13u);
}

// Node b holds three objects that differ in their tie to the sender: bound was created for peerA,
// known got a remote id for peerA, and loose has neither.
class NodeReceive : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(a.Start());
    ASSERT_TRUE(b.Start());
    std::tie(peerB, peerA) = JoinPeers(a, "B", b, "A");
    ASSERT_TRUE(RunUntilIdle(fabric, {a.node.get(), b.node.get()}));
    bound = b.node->AddObject("bound", MV_CLASS_DATA, peerA, 0);
    loose = b.node->AddObject("loose", MV_CLASS_DATA, 0, 0);
    known = b.node->AddObject("known", MV_CLASS_DATA, 0, 0);
    Lock lock(b.node->Lock());
    b.node->RemoteIdSet(known, 5, peerA);
  }
  // Sends from a to the object id at b; b's answer to the receive event.
  uint32_t SendTo(uint32_t object) {
    uint32_t privB = 0;
    // The private value of the peer object leads to its socket, so the message can go out below
    // the class interface and name any object id, even one that b must refuse.
    a.node->GetObjectPrivate(peerB, &privB);
    uint8_t payload[] = "payload";
    MV_SOCK_IO io{};
    io.ulObject = object;
    io.uMethod = 40;
    io.uPrio = 1;
    io.uValue = 0x99;
    io.uSize = 7;
    io.pData = payload;
    EXPECT_EQ(a.sockets->Send(a.node->Peer().PeerSocket(privB), &io, 0), 7);
    EXPECT_TRUE(RunUntilIdle(fabric, {a.node.get(), b.node.get()}));
    // The list may also hold events of earlier sends, so the scan keeps the last match for this
    // object. Its answer is what b's node returned for the event: 1 if taken, 0 if refused.
    for (const FabricEvent& e : b.sockets->Delivered()) {
      if (e.code == MV_SOCK_EVENT_RECEIVE && e.v1 == object) last = e;
    }
    return last.answer;
  }

  SessionFabric fabric;
  TestNode a{fabric, 1001, "a"}, b{fabric, 1002, "b"};
  uint32_t peerA = 0, peerB = 0, bound = 0, loose = 0, known = 0;
  FabricEvent last{};
};

TEST_F(NodeReceive, MessagesGoToTheClassOfTheNamedObject) {
  EXPECT_EQ(SendTo(bound), 1u);
  auto rx = b.data.Of(ClassCall::kReceive);
  ASSERT_EQ(rx.size(), 1u);
  EXPECT_EQ(rx[0].a, 1u) << "priority";
  EXPECT_EQ(rx[0].b, 40u);
  EXPECT_EQ(rx[0].c, 0x99u);
  EXPECT_EQ(rx[0].d, peerA) << "the sending peer's object";
  EXPECT_EQ(SendTo(known), 1u) << "synchronised by a remote id";
  EXPECT_EQ(b.data.Of(ClassCall::kReceive).size(), 2u);
}

TEST_F(NodeReceive, ObjectZeroGoesToThePeerClassAndUnknownObjectsAreRefused) {
  EXPECT_EQ(SendTo(0), 1u) << "the peer class read it";
  uint32_t privA = 0;
  b.node->GetObjectPrivate(peerA, &privA);
  // The message was sent with priority 1, so that is the queue to check. A message left there
  // would show that the peer class answered without reading it.
  EXPECT_EQ(b.sockets->QueuedAt(b.node->Peer().PeerSocket(privA), 1), 0u) << "and took it off the ring";
  EXPECT_EQ(SendTo(loose), 0u) << "not synchronised with the sender";
  // An object that exists but has no tie to the sender is treated like a missing one, and the
  // refusal adds one notice. The deleted object below adds the second.
  EXPECT_EQ(b.node->Peer().NoObjectNotices(), 1u);
  const uint32_t gone = b.node->AddObject("gone", MV_CLASS_DATA, peerA, 0);
  b.node->DeleteObject(gone);
  EXPECT_EQ(SendTo(gone), 0u);
  EXPECT_EQ(b.node->Peer().NoObjectNotices(), 2u);
  EXPECT_TRUE(b.data.Of(ClassCall::kReceive).empty());
  // The event is raised directly, with privA in the upper 16 bits of the last value and 3 in the
  // lower ones. It is refused even though bound is a valid target.
  EXPECT_EQ(b.node->SockEvent(MV_SOCK_EVENT_RECEIVE, 0, 40, bound, 0, (privA << 16) | 3), 0u) << "not a peer";
}

}  // namespace
