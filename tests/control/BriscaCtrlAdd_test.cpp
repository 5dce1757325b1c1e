// Adding and stopping streams, with fake stream clients that write their rings until stopped.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <stdexcept>
#include <vector>

#include "control/BriscaCtrl.h"
#include "control/include/brisca/BriscaCtrl_i.h"
#include "control/util/VendorNumber.h"
#include "control/util/AgentPort.h"
#include "control/util/OutputRingBuffer.h"
#include "platform/registry.h"
#include "tests/support/fake_relay_agent.h"
#include "tests/support/log_capture.h"

namespace {

using brisca::Bstr;
using brisca::ComPtr;
using brisca::StreamKind;

class WritingClient : public CStreamer {
 public:
  WritingClient(const brisca::StreamClientRequest& r, bool failStart) : CStreamer(r.streamId, r.entry), kind(r.kind),
                                                                         failStart_(failStart) {}
  ~WritingClient() override { Kill(-1); }
  int32_t Thread() override {
    SetStarted();
    const uint8_t frame[64] = {0, 0, 0, 1, 0x65};
    while (IsRunning()) {
      // Touches the entry's rings: freeing them before this thread ended shows under ASan.
      GetEntry()->pVideoOutputRingBuffer->Write(frame, sizeof frame, 1, 0);
      GetEntry()->pAudioOutputRingBuffer->Write(frame, sizeof frame, 1, 0);
      WaitExit(5, 1);
    }
    return 0;
  }
  StreamKind kind;

 protected:
  int LaunchThread(size_t stackSize) override { return failStart_ ? 11 : CStreamer::LaunchThread(stackSize); }

 private:
  bool failStart_;
};

// Release requests the agent received, by serial number.
std::multiset<std::string> Releases(brisca::test::FakeRelayAgent& agent, size_t atLeast) {
  std::multiset<std::string> out;
  for (const std::string& d : agent.Received(atLeast, 1000)) {
    if (d.size() != sizeof(AGENT_PORT_REQUEST)) continue;
    AGENT_PORT_REQUEST r;
    std::memcpy(&r, d.data(), sizeof r);
    if (r.ucCommand == kAgentReleasePort)
      out.insert(std::string(r.szSerialNumber, strnlen(r.szSerialNumber, sizeof r.szSerialNumber)));
  }
  return out;
}

class Streams : public ::testing::Test {
 protected:
  void SetUp() override {
    brisca::RegUseMemoryStore();
    ASSERT_EQ(CBriscaCtrl::CreateInstance(nullptr, IID_IBriscaCtrl, ctrl_.put_void()), S_OK);
    impl()->SetStreamClientFactory([this](const brisca::StreamClientRequest& r) -> std::unique_ptr<CStreamer> {
      requests_.push_back(r);
      if (throwAlloc_) throw std::bad_alloc();
      if (throwOther_) throw std::runtime_error("client");
      if (failClient_) return nullptr;
      return std::make_unique<WritingClient>(r, failStart_);
    });
  }
  CBriscaCtrl* impl() { return static_cast<CBriscaCtrl*>(ctrl_.get()); }

  LONG Add(const std::string& url, int method = 1, const std::string& user = "", const std::string& pass = "") {
    Bstr u(url), us(user), p(pass), vendor("V9");
    LONG id = 0;
    switch (method) {
      case 0: EXPECT_EQ(ctrl_->Add(u.get(), us.get(), p.get(), &id), S_OK); break;
      case 1: EXPECT_EQ(ctrl_->AddEx(u.get(), us.get(), p.get(), 1, &id), S_OK); break;
      default: EXPECT_EQ(ctrl_->AddEx2(u.get(), us.get(), p.get(), vendor.get(), 1, &id), S_OK); break;
    }
    return id;
  }
  LONG AddRemote(const std::string& serial, const std::string& name) {
    Bstr s(serial), n(name), u("user"), p("pw");
    LONG id = 0;
    EXPECT_EQ(ctrl_->AddRemote(s.get(), 554, n.get(), u.get(), p.get(), 0, &id), S_OK);
    return id;
  }
  std::vector<uint32_t> ListedIds() {
    std::vector<uint32_t> ids;
    std::lock_guard<std::recursive_mutex> g(impl()->EntryListLock());
    BRISCA_ENTRY* prev = nullptr;
    for (BRISCA_ENTRY* e = impl()->EntryListHead(); e; prev = e, e = e->pNext) {
      EXPECT_EQ(e->pPrev, prev);
      ids.push_back(e->pStreamer->GetStreamId());
    }
    return ids;
  }
  BRISCA_ENTRY* Entry(LONG id) {
    std::lock_guard<std::recursive_mutex> g(impl()->EntryListLock());
    return brisca::entry_list::FindById(impl()->EntryListHead(), static_cast<uint32_t>(id));
  }

  brisca::test::LogCapture log_;
  ComPtr<IBriscaCtrl> ctrl_;
  std::vector<brisca::StreamClientRequest> requests_;
  bool failClient_ = false;
  bool failStart_ = false;
  bool throwAlloc_ = false;
  bool throwOther_ = false;
};

TEST_F(Streams, SchemeAndMethodSelectTheClient) {
  struct Case {
    int method;
    std::string url;
    StreamKind kind;
    uint32_t vnl, p2p;
  } cases[] = {
      {0, "vnl://10.0.0.1/mpeg4", StreamKind::kVnl, 1, 0},   {0, "p2p://D1@10.0.0.9/x", StreamKind::kRtsp, 0, 0},
      {0, "rtsp://10.0.0.1/a", StreamKind::kRtsp, 0, 0},     {1, "VNL://10.0.0.2/mpeg4", StreamKind::kVnl, 1, 0},
      {1, "p2p://D2@10.0.0.9/x", StreamKind::kP2P, 0, 1},    {1, "rtsp://10.0.0.2/a", StreamKind::kRtsp, 0, 0},
      {2, "vnl://10.0.0.3/mpeg4", StreamKind::kVnl, 1, 0},   {2, "VNL://10.0.0.3/mpeg4", StreamKind::kRtsp, 0, 0},
      {2, "p2p://D3@10.0.0.9/x", StreamKind::kRtsp, 0, 0},
  };
  for (const auto& c : cases) {
    const LONG id = Add(c.url, c.method);
    ASSERT_GT(id, 0) << c.url;
    EXPECT_EQ(requests_.back().kind, c.kind) << c.url;
    BRISCA_ENTRY* e = Entry(id);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->nIsVnl, c.vnl) << c.url;
    EXPECT_EQ(e->nIsP2P, c.p2p) << c.url;
    EXPECT_EQ(e->bstrUrl.utf8(), c.url);
    EXPECT_EQ(e->nRTPOverRTSP, c.method == 0 ? 0u : 1u);
    EXPECT_EQ(static_cast<uint32_t>(id) & (c.method == 0 ? 0x90000000u : 0x80000000u), 0u);
  }
  const LONG remote = AddRemote("ab12", "main");
  EXPECT_EQ(requests_.back().kind, StreamKind::kRtsp);
  EXPECT_TRUE(requests_.back().remote);
  EXPECT_EQ(requests_.back().agentSerialNumber, "AB12");
  EXPECT_EQ(static_cast<uint32_t>(remote) & 0x90000000u, 0u);
  EXPECT_EQ(Entry(remote)->pVideoOutputRingBuffer != nullptr, true);
  EXPECT_EQ(ListedIds().size(), 10u);
}

TEST_F(Streams, DuplicateRules) {
  EXPECT_GT(Add("rtsp://10.0.0.1/a", 0), 0);
  EXPECT_EQ(Add("rtsp://10.0.0.1/a", 0), -1);
  EXPECT_GT(Add("rtsp://10.0.0.1/A", 0), 0);  // case-sensitive
  EXPECT_EQ(Add("rtsp://10.0.0.1/a", 2), -1);
  EXPECT_TRUE(log_.Contains("CBriscaCtrl::AddEx2(): url: rtsp://10.0.0.1/a is already in link list,return -1"));
  EXPECT_GT(Add("rtsp://10.0.0.1/a", 1), 0);  // AddEx refuses only against a P2P entry
  EXPECT_GT(Add("rtsp://10.0.0.1/a", 1), 0);
  EXPECT_GT(Add("p2p://D@10.0.0.9/x#l", 1), 0);
  EXPECT_EQ(Add("p2p://D@10.0.0.9/x#l", 1), -1);
  // The log scrubs everything up to the '@', a P2P device id too.
  EXPECT_TRUE(log_.Contains("CBriscaCtrl::AddEx(): url: p2p://10.0.0.9/x#l is already in link list,return -1"));
  EXPECT_GT(Add("p2p://D@10.0.0.9/x-2#l", 1), 0);  // a channel suffix is accepted
  EXPECT_GT(Add("p2p://E@10.0.0.9/x\r\nonlylogin=1", 1), 0);
  EXPECT_GT(Add("p2p://E@10.0.0.9/x", 1), 0);  // the listed one is only-login
  // AddRemote: the upper-cased serial with the stream name.
  EXPECT_GT(AddRemote("SN1", "main"), 0);
  EXPECT_EQ(AddRemote("SN1", "main"), -1);
  EXPECT_EQ(AddRemote("sn1", "main"), -1);
  EXPECT_GT(AddRemote("SN1", "sub"), 0);
  EXPECT_TRUE(log_.Contains("serialnumber or streamname exist, return -1"));
}

TEST_F(Streams, EntryFieldsFromOptionsCredentialsAndChannel) {
  const LONG a = Add("p2p://F@10.0.0.9/x\r\nonlylogin=true", 1);
  EXPECT_EQ(Entry(a)->nOnlyLogin, 1u);
  const LONG b = Add("rtsp://10.0.0.7/x\r\nonlylogin=1", 1);
  EXPECT_EQ(Entry(b)->nOnlyLogin, 0u);
  EXPECT_EQ(Entry(b)->bstrUrl.utf8(), "rtsp://10.0.0.7/x");
  const LONG c = Add("vnl://10.0.0.5/stream-3", 1);
  EXPECT_EQ(Entry(c)->nChannel, 3);
  EXPECT_EQ(Entry(c)->bstrUrl.utf8(), "vnl://10.0.0.5/stream");
  const LONG d = Add("rtsp://admin:s3cr3t@10.0.0.5/live", 0, "argUser", "argPass");
  EXPECT_EQ(Entry(d)->bstrUrl.utf8(), "rtsp://10.0.0.5/live");
  EXPECT_EQ(Entry(d)->bstrUser.utf8(), "admin");
  EXPECT_EQ(Entry(d)->bstrPassword.utf8(), "s3cr3t");
  const LONG e = Add("rtsp://10.0.0.6/live", 0, "argUser", "argPass");
  EXPECT_EQ(Entry(e)->bstrUser.utf8(), "argUser");
  EXPECT_EQ(Add("\r\nk=v", 1), -10);
  EXPECT_TRUE(log_.Contains("AddEx url is null"));
  // The vendor number: AddEx2 sets it, AddEx reads the registry (key absent keeps it).
  Add("rtsp://10.0.0.8/x", 2);
  EXPECT_EQ(brisca::GetVendorNumber(), u"V9");
  Add("rtsp://10.0.0.9/x", 1);
  EXPECT_EQ(brisca::GetVendorNumber(), u"V9");
  for (const auto& l : log_.Lines(100)) EXPECT_EQ(l.find("s3cr3t"), std::string::npos) << l;
}

TEST_F(Streams, EveryFailureStepGivesItsCodeAndLeavesNothing) {
  struct Case {
    int method;
    CBriscaCtrl::AddFaults faults;
    bool failClient, failStart;
    LONG want;
  } cases[] = {
      {0, {true, false, false}, false, false, -2}, {1, {true, false, false}, false, false, -2},
      {2, {true, false, false}, false, false, -2}, {0, {}, true, false, -3},
      {1, {}, true, false, -3},                    {0, {false, true, false}, false, false, -4},
      {0, {false, false, true}, false, false, -4}, {1, {false, true, false}, false, false, -4},
      {1, {false, false, true}, false, false, -5}, {2, {false, false, true}, false, false, -5},
      {0, {}, false, true, -5},                    {1, {}, false, true, -6},
      {2, {}, false, true, -6},
  };
  int n = 0;
  for (const auto& c : cases) {
    impl()->SetAddFaults(c.faults);
    failClient_ = c.failClient;
    failStart_ = c.failStart;
    EXPECT_EQ(Add("rtsp://10.0.1.1/x" + std::to_string(n++), c.method), c.want) << n;
    EXPECT_TRUE(ListedIds().empty()) << n;
  }
  impl()->SetAddFaults({true, false, false});
  EXPECT_EQ(AddRemote("S", "n"), -2);
  impl()->SetAddFaults({false, true, false});
  EXPECT_EQ(AddRemote("S", "n"), -4);
  impl()->SetAddFaults({});
  failStart_ = true;
  EXPECT_EQ(AddRemote("S", "n"), -5);
  EXPECT_TRUE(ListedIds().empty());
  EXPECT_TRUE(log_.Contains("CBriscaCtrl::AddEx(): StartThread failed return -6"));
}

TEST_F(Streams, DeleteAndStopStreamsKeepTheListLinked) {
  const LONG a = Add("rtsp://10.0.2.1/a"), b = Add("rtsp://10.0.2.1/b"), c = Add("rtsp://10.0.2.1/c");
  LONG r = 5;
  ctrl_->Delete(b, &r);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(ListedIds(), (std::vector<uint32_t>{uint32_t(a), uint32_t(c)}));
  ctrl_->Delete(b, &r);
  EXPECT_EQ(r, -1);
  ctrl_->Delete(a, &r);
  EXPECT_EQ(ListedIds(), (std::vector<uint32_t>{uint32_t(c)}));
  ctrl_->Delete(c, &r);
  EXPECT_TRUE(ListedIds().empty());
  EXPECT_TRUE(log_.Contains("end Delete(StreamID="));

  const LONG d = Add("rtsp://10.0.2.2/d"), e = Add("rtsp://10.0.2.2/e"), f = Add("rtsp://10.0.2.2/f");
  LONG list[] = {d, f, d, 0x12345};
  ctrl_->StopStreams(list, 4, &r);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(ListedIds(), (std::vector<uint32_t>{uint32_t(e)}));
  ctrl_->StopStreams(nullptr, 3, &r);
  EXPECT_EQ(r, 0);
  ctrl_->StopStreams(list, 0, &r);
  EXPECT_EQ(ListedIds().size(), 1u);
}

TEST_F(Streams, AgentReleasePerRemoteStreamAndStopAllRestartsTheWatchdog) {
  brisca::test::FakeRelayAgent agent;
  AgentPortSettings settings = GetAgentPortSettings();
  settings.agentPort = agent.port();
  SetAgentPortSettings(settings);
  LONG r = 0;
  EXPECT_EQ(ctrl_->StopAll(&r), S_OK);  // no streams, no watchdog
  EXPECT_EQ(r, 0);
  const LONG r1 = AddRemote("one", "m"), r2 = AddRemote("two", "m");
  Add("rtsp://10.0.3.1/x");
  ASSERT_NE(impl()->Watchdog(), nullptr);
  EXPECT_TRUE(impl()->Watchdog()->IsRunning());
  EXPECT_TRUE(log_.Contains("::Start thread is running!"));
  LONG list[] = {r1};
  ctrl_->StopStreams(list, 1, &r);
  EXPECT_EQ(Releases(agent, 1), (std::multiset<std::string>{"ONE"}));
  ctrl_->StopAll(&r);
  EXPECT_EQ(Releases(agent, 2), (std::multiset<std::string>{"ONE", "TWO"}));
  EXPECT_TRUE(ListedIds().empty());
  EXPECT_FALSE(impl()->Watchdog()->IsRunning());
  (void)r2;
  Add("rtsp://10.0.3.2/x");
  EXPECT_TRUE(impl()->Watchdog()->IsRunning());
  // Delete leaves the release to the client's own teardown.
  const LONG r3 = AddRemote("three", "m");
  ctrl_->Delete(r3, &r);
  EXPECT_EQ(Releases(agent, 3).count("THREE"), 0u);
}

TEST_F(Streams, IdsStayUniqueWithinTheirMasks) {
  std::set<uint32_t> live;
  std::vector<LONG> order;
  for (int round = 0; round < 200; ++round) {
    const LONG id = Add("rtsp://10.0.4.1/s" + std::to_string(round), round % 3);
    ASSERT_GT(id, 0);
    EXPECT_TRUE(live.insert(static_cast<uint32_t>(id)).second);
    EXPECT_EQ(static_cast<uint32_t>(id) & (round % 3 == 0 ? 0x90000000u : 0x80000000u), 0u);
    order.push_back(id);
    if (round % 2) {  // delete the oldest live stream
      LONG r = 0;
      ctrl_->Delete(order.front(), &r);
      EXPECT_EQ(r, 0);
      live.erase(static_cast<uint32_t>(order.front()));
      order.erase(order.begin());
    }
  }
  EXPECT_EQ(ListedIds().size(), live.size());
}

}  // namespace

TEST_F(Streams, PasswordsOfEveryShapeLeaveTheUrlAndTheLog) {
  struct Case {
    std::string url, wantUrl, wantUser, wantPass;
  } cases[] = {
      {"rtsp://admin:Sl4sh/Secret@10.0.2.1/h264", "rtsp://10.0.2.1/h264", "admin", "Sl4sh/Secret"},
      {"rtsp://admin:At@Secret@10.0.2.2/h264", "rtsp://10.0.2.2/h264", "admin", "At@Secret"},
      {"rtsp://us:p%3Aw%40x@10.0.2.3/h264", "rtsp://10.0.2.3/h264", "us", "p:w@x"},
      {"vnl://admin:q?Secret#@10.0.2.4/mpeg4", "vnl://10.0.2.4/mpeg4", "admin", "q?Secret#"},
  };
  for (const Case& c : cases) {
    for (int method : {0, 1, 2}) {
      const LONG id = Add(c.url, method, "argUser", "argPass");
      ASSERT_GT(id, 0) << c.url;
      EXPECT_EQ(Entry(id)->bstrUrl.utf8(), c.wantUrl) << c.url;
      EXPECT_EQ(Entry(id)->bstrUser.utf8(), c.wantUser) << c.url;
      EXPECT_EQ(Entry(id)->bstrPassword.utf8(), c.wantPass) << c.url;
      LONG r = 0;
      ctrl_->Delete(id, &r);
    }
  }
  EXPECT_TRUE(log_.Contains("AddEx url=rtsp://10.0.2.1/h264,user=admin"));
  for (const auto& l : log_.Lines(200)) EXPECT_EQ(l.find("Secret"), std::string::npos) << l;
}

TEST_F(Streams, NullTextsCountAsEmpty) {
  LONG id = 0;
  // Add keeps an empty URL; AddEx and AddEx2 refuse it.
  ASSERT_EQ(ctrl_->Add(nullptr, nullptr, nullptr, &id), S_OK);
  ASSERT_GT(id, 0);
  EXPECT_EQ(Entry(id)->bstrUrl.utf8(), "");
  EXPECT_EQ(Entry(id)->bstrUser.utf8(), "");
  LONG again = 0;
  ASSERT_EQ(ctrl_->Add(nullptr, nullptr, nullptr, &again), S_OK);
  EXPECT_EQ(again, -1);  // "" equals ""
  ASSERT_EQ(ctrl_->AddEx(nullptr, nullptr, nullptr, 0, &again), S_OK);
  EXPECT_EQ(again, -10);
  Bstr vendor("V1");
  ASSERT_EQ(ctrl_->AddEx2(nullptr, nullptr, nullptr, vendor.get(), 0, &again), S_OK);
  EXPECT_EQ(again, -10);
  // AddRemote: a null serial and stream name are "" and match "" the second time; the Add entry
  // (no serial) never matches, and AddRemote entries (no URL) never match an Add of "".
  LONG remote = 0;
  ASSERT_EQ(ctrl_->AddRemote(nullptr, 1, nullptr, nullptr, nullptr, 0, &remote), S_OK);
  ASSERT_GT(remote, 0);
  EXPECT_EQ(Entry(remote)->bstrSerialNumber.utf8(), "");
  EXPECT_EQ(AddRemote("", ""), -1);
  EXPECT_GT(AddRemote("", "sub"), 0);
  LONG r = 0;
  ctrl_->Delete(id, &r);
  EXPECT_GT(Add("", 0), 0);
  EXPECT_EQ(ListedIds().size(), 3u);
}

TEST_F(Streams, ExceptionsStopAtTheInterface) {
  Bstr url("rtsp://10.0.3.1/x");
  LONG id = 77;
  throwAlloc_ = true;
  EXPECT_EQ(ctrl_->AddEx(url.get(), nullptr, nullptr, 0, &id), E_OUTOFMEMORY);
  EXPECT_EQ(id, 77);
  Bstr serial("S"), name("n");
  EXPECT_EQ(ctrl_->AddRemote(serial.get(), 1, name.get(), nullptr, nullptr, 0, &id), E_OUTOFMEMORY);
  EXPECT_EQ(id, 77);
  throwAlloc_ = false;
  throwOther_ = true;
  EXPECT_EQ(ctrl_->Add(url.get(), nullptr, nullptr, &id), E_FAIL);
  // The same through IDispatch.
  VARIANT args[3];
  for (VARIANT& v : args) {
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = url.get();
  }
  DISPPARAMS dp{args, nullptr, 3, 0};
  brisca::Variant result;
  EXPECT_EQ(ctrl_->Invoke(DISPID_BRISCA_ADD, IID_NULL, 0, DISPATCH_METHOD, &dp, &result, nullptr, nullptr), E_FAIL);
  EXPECT_TRUE(ListedIds().empty());
  throwOther_ = false;
  EXPECT_GT(Add("rtsp://10.0.3.1/x", 0), 0);  // nothing of the failed adds stayed behind
}

TEST_F(Streams, StopStreamsThroughInvokeReadsOnlyWhatTheArgumentHolds) {
  const LONG a = Add("rtsp://10.0.4.1/a", 1);
  const LONG b = Add("rtsp://10.0.4.2/b", 1);
  auto one = std::make_unique<LONG>(a);  // on the heap, so a read past it shows under ASan
  VARIANT args[2];
  VariantInit(&args[0]);
  VariantInit(&args[1]);
  args[1].vt = VT_I4 | VT_BYREF;
  args[1].plVal = one.get();
  args[0].vt = VT_I4;
  args[0].lVal = 64;
  DISPPARAMS dp{args, nullptr, 2, 0};
  brisca::Variant result;
  ASSERT_EQ(ctrl_->Invoke(DISPID_BRISCA_STOPSTREAMS, IID_NULL, 0, DISPATCH_METHOD, &dp, &result, nullptr, nullptr),
            S_OK);
  EXPECT_EQ(result.lVal, 0);
  EXPECT_EQ(ListedIds(), std::vector<uint32_t>{static_cast<uint32_t>(b)});
}
