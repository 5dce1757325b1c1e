#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "control/BriscaCtrl.h"
#include "control/streams/ControlMessages.h"
#include "control/include/brisca/BriscaEventSink.h"
#include "control/include/brisca/BriscaEvents.h"
#include "tests/support/log_capture.h"

namespace {

using brisca::ComPtr;

struct Seen {
  std::string sink;
  LONG stream, id;
  std::string text;
  std::vector<uint8_t> data;
};

class RecordingSink : public CBriscaEventSink {
 public:
  RecordingSink(std::string name, std::vector<Seen>* log) : name_(std::move(name)), log_(log) {}
  void NetworkEvent(LONG s, LONG e, BSTR text, BYTE* p) override {
    Seen x{name_, s, e, brisca::BstrToUtf8(text), {}};
    if (p) x.data.assign(p, p + 176);
    log_->push_back(x);
    if (onEvent) onEvent();
  }
  void MediaRecv(LONG s, LONG type, BYTE* p, LONG len) override {
    Seen x{name_, s, type, "media", {}};
    if (p) x.data.assign(p, p + len);
    log_->push_back(x);
  }
  std::function<void()> onEvent;

 private:
  std::string name_;
  std::vector<Seen>* log_;
};

void Pump() {
  MSG m;
  while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&m);
}

class Events : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CBriscaCtrl::CreateInstance(nullptr, IID_IBriscaCtrl, ctrl_.put_void()), S_OK);
    ComPtr<IConnectionPointContainer> cpc;
    ASSERT_EQ(ctrl_->QueryInterface(IID_IConnectionPointContainer, cpc.put_void()), S_OK);
    ASSERT_EQ(cpc->FindConnectionPoint(DIID__IBriscaCtrlEvents, cp_.put()), S_OK);
  }
  CBriscaCtrl* impl() { return static_cast<CBriscaCtrl*>(ctrl_.get()); }
  // Advises a new sink; the connection point holds the only reference afterwards.
  DWORD Advise(const std::string& name, RecordingSink** out = nullptr) {
    auto* s = new RecordingSink(name, &seen_);
    DWORD cookie = 0;
    EXPECT_EQ(cp_->Advise(s, &cookie), S_OK);
    if (out) *out = s;
    s->Release();
    return cookie;
  }
  std::vector<std::string> Order() {
    std::vector<std::string> o;
    for (auto& s : seen_) o.push_back(s.sink);
    seen_.clear();
    return o;
  }

  brisca::test::LogCapture log_;
  ComPtr<IBriscaCtrl> ctrl_;
  ComPtr<IConnectionPoint> cp_;
  std::vector<Seen> seen_;
};

TEST_F(Events, SlotOrderAndReuse) {
  EXPECT_EQ(Advise("A"), 1u);
  EXPECT_EQ(Advise("B"), 2u);
  ASSERT_TRUE(brisca::PostNetworkEvent(impl(), 5, NET_EVENT_CONNECTED, "Connected"));
  Pump();
  ASSERT_EQ(seen_.size(), 2u);
  EXPECT_EQ(seen_[0].stream, 5);
  EXPECT_EQ(seen_[0].id, 1);
  EXPECT_EQ(seen_[0].text, "Connected");
  EXPECT_EQ(Order(), (std::vector<std::string>{"A", "B"}));
  EXPECT_TRUE(log_.Contains("fire network event, streamid=00000005, event=1"));

  EXPECT_EQ(cp_->Unadvise(1), S_OK);
  EXPECT_EQ(Advise("C"), 1u);  // the free slot is reused and comes first
  brisca::PostStatusEvent(impl(), 5, NET_EVENT_LOGIN_OK, "login ok");
  Pump();
  EXPECT_EQ(Order(), (std::vector<std::string>{"C", "B"}));

  ComPtr<IEnumConnections> en;
  ASSERT_EQ(cp_->EnumConnections(en.put()), S_OK);
  CONNECTDATA cd[3];
  ULONG got = 0;
  EXPECT_EQ(en->Next(3, cd, &got), S_FALSE);
  ASSERT_EQ(got, 2u);
  EXPECT_EQ(cd[0].dwCookie, 1u);
  EXPECT_EQ(cd[1].dwCookie, 2u);
  for (ULONG i = 0; i < got; ++i) cd[i].pUnk->Release();
}

TEST_F(Events, UnadviseAndAdviseFailures) {
  const DWORD a = Advise("A");
  for (DWORD bad : {0u, 2u, 99u}) EXPECT_EQ(cp_->Unadvise(bad), CONNECT_E_NOCONNECTION) << bad;
  EXPECT_EQ(cp_->Unadvise(a), S_OK);
  EXPECT_EQ(cp_->Unadvise(a), CONNECT_E_NOCONNECTION);
  struct NoEvents : IUnknown {
    HRESULT QueryInterface(REFIID, void** ppv) override {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
  } plain;
  DWORD cookie = 7;
  EXPECT_EQ(cp_->Advise(&plain, &cookie), CONNECT_E_CANNOTCONNECT);
  EXPECT_EQ(cookie, 0u);
}

TEST_F(Events, BadStreamIdsAreDroppedWithTheirLogLine) {
  Advise("A");
  brisca::PostNetworkEvent(impl(), 0, NET_EVENT_CLOSED, "Closed");
  brisca::PostNetworkEvent(impl(), 0x80000001u, NET_EVENT_CLOSED, "Closed");
  Pump();
  EXPECT_TRUE(seen_.empty());
  EXPECT_TRUE(log_.Contains("fire network event, bad streamid=00000000, event=4"));
  EXPECT_TRUE(log_.Contains("fire network event, bad streamid=80000001, event=4"));
}

TEST_F(Events, MediaBlocksAndTheFreeLineForType17Only) {
  Advise("A");
  std::vector<uint8_t> v(536, 1), a(276, 2), both(848, 3);
  brisca::PostMediaRecv(impl(), 9, 0, v.data(), 536);
  brisca::PostMediaRecv(impl(), 9, 1, a.data(), 276);
  Pump();
  EXPECT_EQ(log_.CountContaining("free param addr=", 100), 0);
  brisca::PostMediaRecv(impl(), 9, 17, both.data(), 848);
  Pump();
  ASSERT_EQ(seen_.size(), 3u);
  EXPECT_EQ(seen_[0].id, 0);
  EXPECT_EQ(seen_[0].data, v);
  EXPECT_EQ(seen_[1].data, a);
  EXPECT_EQ(seen_[2].id, 17);
  EXPECT_EQ(seen_[2].data, both);
  EXPECT_EQ(log_.CountContaining("free param addr=", 300), 1);
}

TEST_F(Events, AlarmBlockIsReadableDuringTheEvent) {
  Advise("A");
  uint8_t alarm[176];
  for (int i = 0; i < 176; ++i) alarm[i] = static_cast<uint8_t>(i);
  brisca::PostAlarmEvent(impl(), 3, NET_EVENT_ALARM, "alarm item", alarm, sizeof alarm);
  Pump();
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].id, 7);
  EXPECT_EQ(seen_[0].text, "alarm item");
  EXPECT_EQ(0, std::memcmp(seen_[0].data.data(), alarm, 176));
}

TEST_F(Events, SinkChangesConnectionsInsideAnEvent) {
  RecordingSink* a = nullptr;
  const DWORD ca = Advise("A", &a);
  Advise("B");
  bool done = false;
  a->onEvent = [&, ca] {
    if (done) return;
    done = true;
    EXPECT_EQ(cp_->Unadvise(ca), S_OK);  // a lives on until its Invoke returns
    Advise("C");
  };
  brisca::PostNetworkEvent(impl(), 1, NET_EVENT_CONNECTED, "Connected");
  Pump();
  // A ran, then C took slot 1 behind the cursor, then B.
  EXPECT_EQ(Order(), (std::vector<std::string>{"A", "B"}));
  brisca::PostNetworkEvent(impl(), 1, NET_EVENT_CONNECTED, "Connected");
  Pump();
  EXPECT_EQ(Order(), (std::vector<std::string>{"C", "B"}));
}

TEST_F(Events, SinkReleasingTheControlInsideAnEvent) {
  RecordingSink* a = nullptr;
  Advise("A", &a);
  a->onEvent = [&] { ctrl_.reset(); cp_.reset(); };
  HWND w = impl()->GetHiddenWindow();
  brisca::PostNetworkEvent(impl(), 1, NET_EVENT_CONNECTED, "Connected");
  brisca::PostNetworkEvent(impl(), 2, NET_EVENT_CONNECTED, "Connected");  // queued at release: freed unfired
  Pump();
  EXPECT_EQ(seen_.size(), 1u);
  EXPECT_FALSE(IsWindow(w));
}

TEST_F(Events, WithoutSinksEverythingIsFreed) {
  std::vector<uint8_t> block(848, 0);
  uint8_t alarm[176] = {};
  brisca::PostNetworkEvent(impl(), 1, NET_EVENT_CONNECTED, "Connected");
  brisca::PostStatusEvent(impl(), 1, NET_EVENT_LOGIN_OK, "login ok");
  brisca::PostAlarmEvent(impl(), 1, NET_EVENT_ALARM, "alarm item", alarm, 176);
  brisca::PostMediaRecv(impl(), 1, 17, block.data(), 848);
  Pump();
  // Records still queued when the control goes are freed without firing.
  brisca::PostNetworkEvent(impl(), 1, NET_EVENT_CONNECTED, "Connected");
  brisca::PostAlarmEvent(impl(), 1, NET_EVENT_ALARM, "alarm item", alarm, 176);
  brisca::PostMediaRecv(impl(), 1, 17, block.data(), 848);
  cp_.reset();
  ctrl_.reset();
  EXPECT_TRUE(seen_.empty());
}

TEST_F(Events, PostFailsOnceTheWindowIsGone) {
  HWND w = impl()->GetHiddenWindow();
  DestroyWindow(w);
  EXPECT_FALSE(brisca::PostNetworkEvent(impl(), 1, NET_EVENT_CONNECTED, "x"));
  std::vector<uint8_t> block(536, 0);
  EXPECT_FALSE(brisca::PostMediaRecv(impl(), 1, 0, block.data(), 536));
  EXPECT_FALSE(brisca::PostNetworkEvent(nullptr, 1, NET_EVENT_CONNECTED, "x"));
}

}  // namespace
