/*
 * Checks how a node starts, stops and accepts classes and extensions. Classes and extensions are
 * attached by index before Start, which runs their Initialize with the parameter given at attach
 * time, and the tests read back what reached FakeExt, the recording data class and the fake socket
 * layer. Failures are told apart by their log lines, so EngineLogCapture has to exist before the
 * step it observes. The last test follows an extension instance from creation through calls and
 * posted events to its release, with the node lock held around direct class-proc calls.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "p2p/transport/mv_addr.h"
#include "tests/p2p/session/support/engine_log_capture.h"
#include "tests/p2p/session/support/test_node.h"

namespace {

using namespace sessiontest;

// Stands in for an extension: it records what the node passes in and answers Initialize with
// initAnswer, where 0 means failure. The instance calls return plain sums, so a wrong or dropped
// argument shows in the result.
class FakeExt final : public IMVExt {
 public:
  uint32_t initAnswer = 1;
  uint32_t inits = 0, cleans = 0, initParam = 0;
  IMVExtProc* proc = nullptr;
  IMVExt* linked = nullptr;
  uint32_t linkedIndex = 0;
  IMVNode* linkedNode = nullptr;
  int context = 0;
  uint32_t freed = 0;

  // Does nothing because the tests own the object on the stack.
  void Release() override {}
  void Link(IMVExt* other, uint32_t otherIndex, IMVNode* node) override {
    linked = other;
    linkedIndex = otherIndex;
    linkedNode = node;
  }
  uint32_t Initialize(uint64_t, IMVExtProc* p, uint32_t param) override {
    ++inits;
    proc = p;
    initParam = param;
    return initAnswer;
  }
  void Clean() override { ++cleans; }
  uint32_t InstanceNew(void** ctx, uintptr_t, uintptr_t, uint32_t, uint32_t, uint32_t) override {
    *ctx = &context;
    return 1;
  }
  void InstanceFree(void*, uint32_t) override { ++freed; }
  // Adds 1 only if the node hands back the context pointer that InstanceNew gave out, so 41
  // becomes 42 for the right instance and 0 for a foreign one.
  uintptr_t InstanceCall1(void* ctx, uintptr_t a) override { return ctx == &context ? a + 1 : 0; }
  uintptr_t InstanceCall2(void* ctx, uintptr_t a, uintptr_t b) override { return a + b; }
  uintptr_t InstanceCall3(void* ctx, uintptr_t a, uintptr_t b, uintptr_t c) override { return a + b + c; }
};

TEST(NodeInit, SuccessStartsEveryModuleWithTheMergedParameters) {
  EngineLogCapture log;
  SessionFabric fabric;
  FakeExt ext;  // outlives the node, which cleans it
  TestNode t(fabric, 1000, "mvClient");
  ASSERT_EQ(t.node->AttachExt(&ext, 3, 77), 1u);
  // 10 is below the node's minimum, so the merged value checked after the start is 64 and not 10.
  t.param.uExtInstMax = 10;
  ASSERT_TRUE(t.Start());
  EXPECT_EQ(log.Count("Node: Initialize: success"), 1);
  EXPECT_EQ(ext.inits, 1u);
  EXPECT_EQ(ext.initParam, 77u);
  EXPECT_EQ(ext.proc, t.node->ExtProc());
  EXPECT_EQ(t.data.initCount, 16u);
  EXPECT_EQ(t.data.initParam, 1u);
  EXPECT_EQ(t.data.proc, t.node->ClassProc());
  EXPECT_EQ(t.node->ExtInstanceCount(), 64u) << "at least 64 records";
  EXPECT_STREQ(t.node->Peer().NodeName(), "mvClient");
  EXPECT_EQ(t.node->Peer().PeerCount(), 40u);
  EXPECT_EQ(t.sockets->lastParam.usSockCount, 40u);
  EXPECT_EQ(t.sockets->lastParam.usNewCount, 8u);
}

// One way to make Start fail: setup breaks a single step on a node that is built but not started,
// and line is the log text that step must leave.
struct FailCase {
  const char* name;
  std::function<void(TestNode&, FakeExt&, RecordingClass&)> setup;
  const char* line;
};

TEST(NodeInit, EachFailingStepCleansLogsAndLeavesNoWay) {
  const FailCase cases[] = {
      {"group index taken", [](TestNode& t, FakeExt&, RecordingClass& other) { t.node->AttachClass(&other, 1, 4); },
       "Node: Initialize: Attach MV_CLASS_Group failed!"},
      {"socket", [](TestNode& t, FakeExt&, RecordingClass&) { t.sockets->failInitialize = true; },
       "Node: Initialize: Initialize socket failed!"},
      {"extension", [](TestNode& t, FakeExt& ext, RecordingClass&) {
         // The extension is attached normally and refuses only when Start calls its Initialize, so
         // the attach itself still succeeds.
         ext.initAnswer = 0;
         t.node->AttachExt(&ext, 0, 1);
       },
       "Node: Initialize: Initialize extend module failed!"},
      {"class", [](TestNode& t, FakeExt&, RecordingClass&) { t.data.initAnswer = 0; },
       "Node: Initialize: Initialize class module failed!"},
  };
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.name);
    EngineLogCapture log;
    SessionFabric fabric;
    // Locals are destroyed in reverse order, so ext and other, declared before t, outlive the node
    // that may hold pointers to them.
    FakeExt ext;
    RecordingClass other;
    TestNode t(fabric);
    c.setup(t, ext, other);
    EXPECT_FALSE(t.Start());
    EXPECT_EQ(log.Count(c.line), 1);
    EXPECT_EQ(log.Count("Node: clean, finish"), 1);
    EXPECT_FALSE(t.node->Initialized());
    EXPECT_EQ(t.node->AddObject("a", MV_CLASS_DATA, 0, 0), 0u);
    EXPECT_EQ(t.node->ObjectRequest(1, 40, nullptr, 0, 0), 1u) << "refused while not initialised";
    EXPECT_EQ(t.data.cleans, 0u) << "a class that never started is not cleaned";
    // Cleared so that the count below covers the second Initialize alone. A node whose start
    // failed cannot be started again: the retry stops at the peer class.
    log.Clear();
    EXPECT_EQ(t.node->Initialize(7, &t.owner, &t.param), 0u);
    EXPECT_EQ(log.Count("Node: Initialize: Attach MV_CLASS_Peer failed!"), 1);
  }
}

TEST(NodeInit, CleanStopsEverythingOnceAndASecondInitializeFails) {
  EngineLogCapture log;
  SessionFabric fabric;
  FakeExt ext;
  TestNode t(fabric);
  ASSERT_EQ(t.node->AttachExt(&ext, 0, 1), 1u);
  ASSERT_TRUE(t.Start());
  // Gives Clean a live object to remove, so that the failed lookup afterwards means something.
  const uint32_t obj = t.node->AddObject("data", MV_CLASS_DATA, 0, 0);
  ASSERT_NE(obj, 0u);
  t.node->Clean();
  EXPECT_EQ(t.data.cleans, 1u);
  EXPECT_EQ(ext.cleans, 1u);
  EXPECT_EQ(t.node->FindObject("data"), 0u);
  EXPECT_EQ(t.node->SockEvent(MV_SOCK_EVENT_RECEIVE, 0, 40, obj, 0, 0), 0u) << "the socket layer drops it";
  EXPECT_EQ(t.node->ExtPost(1, 2, 3, 4), 0u);
  t.node->Clean();
  EXPECT_EQ(t.data.cleans, 1u) << "a second Clean cleans no module again";
  // Clean does not make the node startable again. The new attempt ends at the same peer class step
  // as after a failed start.
  EXPECT_EQ(t.node->Initialize(7, &t.owner, &t.param), 0u);
  EXPECT_EQ(log.Count("Node: Initialize: Attach MV_CLASS_Peer failed!"), 1);
}

// None of this needs a started node. The class parameter must lie between 1 and 65534, and a
// refused attach leaves the entry free, which is why index 5 can still be taken after two bad
// parameters.
TEST(NodeInit, AttachRulesAndLinkExt) {
  SessionFabric fabric;
  RecordingClass c;
  FakeExt a, b;
  TestNode t(fabric);
  EXPECT_EQ(t.node->AttachClass(nullptr, 5, 1), 0u);
  EXPECT_EQ(t.node->AttachClass(&c, 16, 1), 0u);
  EXPECT_EQ(t.node->AttachClass(&c, 5, 0), 0u);
  EXPECT_EQ(t.node->AttachClass(&c, 5, 65535), 0u);
  EXPECT_EQ(t.node->AttachClass(&c, 5, 65534), 1u);
  EXPECT_EQ(t.node->AttachClass(&c, 5, 1), 0u) << "entry taken";
  EXPECT_EQ(t.node->AttachExt(&a, 0, 0), 0u);
  EXPECT_EQ(t.node->AttachExt(&a, 0, 65535), 0u);
  EXPECT_EQ(t.node->AttachExt(&a, 0, 1), 1u);
  // Linking needs an extension at both indexes. Once b is attached, the extension at the first
  // index is told about the one at the second, together with that second index and the node.
  EXPECT_EQ(t.node->LinkExt(0, 1), 0u) << "b is empty";
  EXPECT_EQ(t.node->AttachExt(&b, 1, 2), 1u);
  EXPECT_EQ(t.node->LinkExt(0, 1), 1u);
  EXPECT_EQ(a.linked, &b);
  EXPECT_EQ(a.linkedIndex, 1u);
  EXPECT_EQ(a.linkedNode, t.node.get());
  EXPECT_EQ(t.node->Probe(), 1u);
}

TEST(NodeInit, SetAddrAndGetAddr) {
  EngineLogCapture log;
  SessionFabric fabric;
  TestNode t(fabric);
  EXPECT_EQ(t.node->SetAddr(nullptr), 0u);
  EXPECT_EQ(t.node->SetAddr("0:0:0:0.0.0.0:5000:0"), 0u);
  EXPECT_EQ(log.Count("mvNode: SetAddr failed, addrress is not a domain and the ip is zero!"), 1);

  ASSERT_EQ(t.node->SetAddr("0:0:0:127.0.0.1:5000:0"), 1u);
  // GetAddr is compared with the parsed and reprinted address instead of the input text, so the
  // test does not depend on how mvAddrToStr lays out its string.
  MV_ADDR expected{};
  ASSERT_EQ(mvStrToAddr("0:0:0:127.0.0.1:5000:0", &expected), 1u);
  char want[64], got[64];
  ASSERT_EQ(mvAddrToStr(&expected, want, sizeof(want)), 1u);
  ASSERT_EQ(t.node->GetAddr(got, sizeof(got), 2), 1u);
  EXPECT_STREQ(got, want);
  EXPECT_EQ(t.node->GetAddr(got, 4, 2), 0u) << "does not fit";

  ASSERT_EQ(t.node->SetAddr("localhost:3000"), 1u);
  ASSERT_EQ(t.node->GetAddr(got, sizeof(got), 2), 1u);
  EXPECT_STREQ(got, "localhost:3000");
  MV_ADDR stored{};
  t.sockets->GetAddr(&stored, 2);
  // The OR of the four words is 0 only if every word is 0.
  EXPECT_EQ(stored.ip[0] | stored.ip[1] | stored.ip[2] | stored.ip[3], 0u) << "a name keeps only the port";
  EXPECT_EQ(stored.port, 3000u);
}

TEST(NodeInit, ExtensionInstancesAndEvents) {
  SessionFabric fabric;
  FakeExt ext;
  TestNode t(fabric);
  ASSERT_EQ(t.node->AttachExt(&ext, 2, 1), 1u);
  ASSERT_TRUE(t.Start());
  uint32_t inst = 0, bare = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(t.node->Lock());
    inst = t.Proc()->ExtInstanceNew(2, 0, 0, 0, 99, MV_CLASS_DATA);
    // No extension serves index 16, yet the node still hands out a valid instance. It has no
    // context, so calls on it give 0.
    bare = t.Proc()->ExtInstanceNew(16, 0, 0, 0, 5, MV_CLASS_DATA);
    EXPECT_EQ(t.Proc()->ExtInstanceCall1(inst, 41), 42u);
    EXPECT_EQ(t.Proc()->ExtInstanceCall3(inst, 1, 2, 3), 6u);
    EXPECT_EQ(t.Proc()->ExtInstanceCall1(bare, 41), 0u) << "no context";
  }
  ASSERT_NE(inst, 0u);
  ASSERT_NE(bare, 0u);
  // Posting only queues: 1 says nothing about whether the instance exists. The handle is looked up
  // at dispatch, so two accepted posts lead to one event.
  EXPECT_EQ(ext.proc->ExtPost(inst, 10, 20, 30), 1u);
  EXPECT_EQ(ext.proc->ExtPost(0x12345, 1, 1, 1), 1u) << "posted, dropped at dispatch";
  ASSERT_TRUE(RunUntilIdle({t.node.get()}));
  const auto events = t.data.Of(ClassCall::kExtEvent);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].priv, inst);
  EXPECT_EQ(events[0].a, 10u);
  EXPECT_EQ(events[0].c, 30u);
  // 99 is the value given to ExtInstanceNew. It comes back with each event so that the class can
  // find its own record.
  EXPECT_EQ(events[0].d, 99u);
  {
    std::lock_guard<std::recursive_mutex> lock(t.node->Lock());
    t.Proc()->ExtInstanceFree(inst, 0);
    EXPECT_EQ(ext.freed, 1u);
    EXPECT_EQ(t.Proc()->ExtInstanceCall1(inst, 41), 0u) << "stale";
  }
}

}  // namespace
