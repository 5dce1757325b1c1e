// A test fixture that hosts the real control: created through its class, with an event sink
// that records every NetworkEvent and MediaRecv, a message pump, and helpers to add streams
// with a reader on both rings. For tests that link the control.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "control/BriscaCtrl.h"
#include "control/WatchdogPass.h"
#include "control/include/brisca/BriscaEventSink.h"
#include "control/util/OutputRingBuffer.h"
#include "control/util/VendorNumber.h"
#include "platform/registry.h"

namespace brisca::test {

// One callback of the sink, kept in order of arrival. Network events fill text and leave data
// empty; media events do the reverse.
struct SeenEvent {
  LONG stream;
  LONG id;  // EventID, or the media type
  bool media;
  std::string text;
  std::vector<uint8_t> data;
};

// Appends to a vector it does not own, so the log must outlive the connection that TearDown ends.
class RecordingSink : public CBriscaEventSink {
 public:
  explicit RecordingSink(std::vector<SeenEvent>* log) : log_(log) {}
  void NetworkEvent(LONG s, LONG e, BSTR text, BYTE*) override {
    log_->push_back({s, e, false, brisca::BstrToUtf8(text), {}});
  }
  void MediaRecv(LONG s, LONG type, BYTE* p, LONG len) override {
    SeenEvent x{s, type, true, {}, {}};
    // The bytes are copied so that the record does not depend on the caller's buffer after the
    // return. A null pointer or a length of 0 or less leaves data empty.
    if (p && len > 0) x.data.assign(p, p + len);
    log_->push_back(std::move(x));
  }

 private:
  std::vector<SeenEvent>* log_;
};

class ControlFixture : public ::testing::Test {
 protected:
  using Seen = SeenEvent;
  using Clock = std::chrono::steady_clock;

  explicit ControlFixture(int32_t reader, int waitMs = 5000) : reader_(reader), waitMs_(waitMs) {}

  // The watchdog restarts no stream unless a test lowers silenceMs before this runs.
  void SetUp() override {
    // Comes before the control is created, so that its registry use stays in memory.
    brisca::RegUseMemoryStore();
    brisca::SetVendorNumber(u"");
    // Kept so that TearDown can put it back; the timing lives outside the control and would
    // otherwise carry over into the next test.
    watchdog_ = brisca::GetWatchdogTiming();
    brisca::WatchdogTiming quiet = watchdog_;
    quiet.silenceMs = silenceMs_;
    brisca::SetWatchdogTiming(quiet);
    ASSERT_EQ(CBriscaCtrl::CreateInstance(nullptr, IID_IBriscaCtrl, ctrl_.put_void()), S_OK);
    ComPtr<IConnectionPointContainer> cpc;
    ASSERT_EQ(ctrl_->QueryInterface(IID_IConnectionPointContainer, cpc.put_void()), S_OK);
    ASSERT_EQ(cpc->FindConnectionPoint(DIID__IBriscaCtrlEvents, cp_.put()), S_OK);
    auto* sink = new RecordingSink(&seen_);
    ASSERT_EQ(cp_->Advise(sink, &cookie_), S_OK);
    // Drops the creator's reference; the connection holds its own, as COM requires, until
    // Unadvise.
    sink->Release();
  }
  void TearDown() override {
    LONG ret = 0;
    // Streams stop first, then Pump delivers what is still queued while the sink is connected, and
    // only then is it unadvised. The null checks matter because gtest runs TearDown even after a
    // failed assertion in SetUp.
    if (ctrl_) ctrl_->StopAll(&ret);
    Pump();
    if (cp_) cp_->Unadvise(cookie_);
    brisca::SetWatchdogTiming(watchdog_);
  }
  // The downcast holds because ctrl_ was made by CBriscaCtrl::CreateInstance.
  CBriscaCtrl* impl() { return static_cast<CBriscaCtrl*>(ctrl_.get()); }

  LONG Add(const std::string& url, const std::string& user = "admin", const std::string& pass = "pw") {
    Bstr u(url), us(user), p(pass);
    LONG id = 0;
    EXPECT_EQ(ctrl_->AddEx(u.get(), us.get(), p.get(), 1, &id), S_OK);
    EXPECT_GT(id, 0);
    if (BRISCA_ENTRY* e = Entry(id)) {
      e->pVideoOutputRingBuffer->RegisterReader(reader_);
      e->pAudioOutputRingBuffer->RegisterReader(reader_);
    }
    return id;
  }
  void Delete(LONG id) {
    LONG ret = -1;
    ASSERT_EQ(ctrl_->Delete(id, &ret), S_OK);
    EXPECT_EQ(ret, 0);
  }
  // WritePTZString and SetAudioOn: what the control gives the host.
  LONG Ptz(LONG id, const std::string& text) {
    Bstr t(text);
    LONG ret = 1;
    EXPECT_EQ(ctrl_->WritePTZString(id, t.get(), &ret), S_OK);
    return ret;
  }
  LONG Audio(LONG id, LONG on) {
    LONG ret = 1;
    EXPECT_EQ(ctrl_->SetAudioOn(id, on, &ret), S_OK);
    return ret;
  }
  BRISCA_ENTRY* Entry(LONG id) {
    std::lock_guard<std::recursive_mutex> g(impl()->EntryListLock());
    return brisca::entry_list::FindById(impl()->EntryListHead(), static_cast<uint32_t>(id));
  }

  static void Pump() {
    MSG m;
    while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&m);
  }
  // Pumps until pred holds over the events seen; false on time-out (-1: the fixture's bound).
  bool PumpUntil(const std::function<bool()>& pred, int timeoutMs = -1) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? waitMs_ : timeoutMs);
    for (;;) {
      // Pumping and testing come before the time check, so pred is asked at least once even with a
      // time-out of 0.
      Pump();
      if (pred()) return true;
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  // count is the total since the test began, not the number of new events: to wait for a second
  // one, pass 2.
  bool PumpUntilEvent(LONG id, size_t count = 1, int timeoutMs = -1) {
    return PumpUntil([&] { return Count(id) >= count; }, timeoutMs);
  }
  size_t Count(LONG id) {
    size_t n = 0;
    for (const Seen& s : seen_)
      if (!s.media && s.id == id) ++n;
    return n;
  }
  // Gives the text of the first match; the marker tells a missing event from one with empty text.
  std::string TextOf(LONG id) {
    for (const Seen& s : seen_)
      if (!s.media && s.id == id) return s.text;
    return "<none>";
  }
  std::vector<LONG> NetworkIds() {
    std::vector<LONG> out;
    for (const Seen& s : seen_)
      if (!s.media) out.push_back(s.id);
    return out;
  }
  std::vector<LONG> MediaTypes() {
    std::vector<LONG> out;
    for (const Seen& s : seen_)
      if (s.media) out.push_back(s.id);
    return out;
  }

  const int32_t reader_;
  const int waitMs_;
  uint32_t silenceMs_ = 600000;
  brisca::WatchdogTiming watchdog_;
  ComPtr<IBriscaCtrl> ctrl_;
  ComPtr<IConnectionPoint> cp_;
  DWORD cookie_ = 0;
  std::vector<Seen> seen_;
};

}  // namespace brisca::test
