/*
 * Checks the control through its COM interface, with fake stream clients hung straight into its
 * entry list, so no stream needs a device. A test creates a control, links entries under the list
 * lock where it needs streams, and then calls methods by stream id, which the control looks up in
 * that list. Two results come back from such a call: the HRESULT, S_OK even for an unknown stream,
 * and the method's own code through the last pointer. Frames go from a test into an entry's ring
 * and come out through the reader methods, once the reader is registered.
 */
#include "control/BriscaCtrl.h"

#include <gtest/gtest.h>

#include <cstring>

#include "control/streams/P2PCommands.h"
#include "control/streams/Streamer.h"
#include "control/util/OutputRingBuffer.h"
#include "platform/com/runtime.h"
#include "tests/support/log_capture.h"

namespace {

using brisca::Bstr;
using brisca::ComPtr;

// Its thread function returns at once, so an entry has a client to be found by id without any
// network work.
class FakeStreamer : public CStreamer {
 public:
  using CStreamer::CStreamer;
  int32_t Thread() override { return 0; }
};

// Answers 7 to PTZ and 100 plus the argument to audio, so a test can tell from the number which
// command reached the client and with what value.
class FakeP2PStreamer : public FakeStreamer, public IP2PCommands {
 public:
  using FakeStreamer::FakeStreamer;
  int PtzControl(const char* s) override {
    lastPtz = s;
    return 7;
  }
  int SetAudioOn(int32_t v) override { return 100 + v; }
  std::string lastPtz;
};

// Uses EXPECT because ASSERT cannot return from a function with a result; on failure the caller
// gets whatever pointer the creation left.
ComPtr<IBriscaCtrl> NewControl() {
  ComPtr<IBriscaCtrl> c;
  EXPECT_EQ(CBriscaCtrl::CreateInstance(nullptr, IID_IBriscaCtrl, c.put_void()), S_OK);
  return c;
}

// The cast is valid only for pointers that came from CBriscaCtrl::CreateInstance, as those of
// NewControl do.
CBriscaCtrl* Impl(const ComPtr<IBriscaCtrl>& c) { return static_cast<CBriscaCtrl*>(c.get()); }

// Links an entry with a fake client and both rings; the control frees it.
BRISCA_ENTRY* AddEntry(CBriscaCtrl* ctrl, uint32_t id, bool p2p = false, bool rings = true) {
  // The client gets a raw pointer back to its entry, so the entry must stay at this address as
  // long as the client lives.
  auto* e = new BRISCA_ENTRY();
  e->nIsP2P = p2p ? 1 : 0;
  if (p2p)
    e->pStreamer = std::make_unique<FakeP2PStreamer>(id, e);
  else
    e->pStreamer = std::make_unique<FakeStreamer>(id, e);
  // Without rings the stream can be found but has nothing to read from, a case the reader methods
  // answer with codes of their own.
  if (rings) {
    e->pVideoOutputRingBuffer = std::make_unique<COutputRingBuffer>();
    e->pAudioOutputRingBuffer = std::make_unique<COutputRingBuffer>();
  }
  std::lock_guard<std::recursive_mutex> g(ctrl->EntryListLock());
  brisca::entry_list::Append(ctrl->EntryListHead(), e);
  return e;
}

TEST(ControlLifecycle, WindowLivesBetweenConstructAndRelease) {
  brisca::test::LogCapture log;
  HWND w = nullptr;
  {
    auto c = NewControl();
    w = Impl(c)->GetHiddenWindow();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(FindWindow(nullptr, kHiddenWindowTitle), w);
    EXPECT_TRUE(PostMessage(w, WM_TIMER, 1, 0));
  }
  // The block's end dropped the only reference, so the window must be gone by now, both by handle
  // and by title.
  EXPECT_FALSE(IsWindow(w));
  EXPECT_EQ(FindWindow(nullptr, kHiddenWindowTitle), nullptr);
  EXPECT_FALSE(PostMessage(w, WM_USER + 1000, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  // FinalRelease's lines, in order; the last one is written after the log was released.
  const auto lines = log.Lines();
  std::vector<std::string> seen;
  for (const char* t : {"FinalRelease(): before StopAllStreams", "FinalRelease(): after StopAllStreams",
                        "FinalRelease(): before DebugRelease"})
    for (const auto& l : lines)
      if (l.find(t) != std::string::npos) seen.push_back(t);
  EXPECT_EQ(seen.size(), 3u);
}

TEST(ControlLifecycle, WindowFailureFailsCreationAndDropsLogReference) {
  brisca::test::LogCapture log;
  auto first = NewControl();  // log count 1
  // Armed only after the first control has its window, so the failure hits the second creation.
  brisca::FailNextWindowCreation(1816);
  ComPtr<IBriscaCtrl> failed;
  // The error code must come through as the HRESULT: 1816 is 0x718, which gives 0x80070718.
  EXPECT_EQ(CBriscaCtrl::CreateInstance(nullptr, IID_IBriscaCtrl, failed.put_void()), HRESULT_FROM_WIN32(1816));
  EXPECT_FALSE(failed);
  EXPECT_EQ(brisca::CountWindows(), 1);
  // The failed creation took count 2 and gave it back: the next control is number 2 again.
  auto second = NewControl();
  // Count 2 is logged once by the failed creation and once by the second control; a reference left
  // behind would show as count 3.
  EXPECT_EQ(log.CountContaining("DebugInit() count=2!", 300), 2);
  EXPECT_EQ(log.CountContaining("DebugInit() count=3!", 0), 0);
}

TEST(ControlMethods, SmallMethodsAndNullOutPointers) {
  brisca::test::LogCapture log;
  auto c = NewControl();
  // Starts at a value no call here returns, so reading 0 proves that the method wrote it.
  LONG r = 99;
  Bstr server("10.0.0.1");
  EXPECT_EQ(c->SetTCS(server.get(), 8000, &r), S_OK);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(c->SetTCS(nullptr, 0, &r), S_OK);
  EXPECT_EQ(r, 0);
  // A null server string is accepted, but a null result pointer is refused.
  EXPECT_EQ(c->SetTCS(nullptr, 0, nullptr), E_POINTER);
  EXPECT_EQ(c->WritePTZString(1, nullptr, nullptr), E_POINTER);
  EXPECT_EQ(c->SetAudioOn(1, 1, nullptr), E_POINTER);
  EXPECT_EQ(c->Add(nullptr, nullptr, nullptr, nullptr), E_POINTER);
  EXPECT_EQ(c->RegisterReader(1, 1, nullptr), E_POINTER);
  EXPECT_EQ(c->ReadOneVideoFrame(1, 1, nullptr, nullptr, nullptr, nullptr, nullptr), E_POINTER);
}

TEST(ControlMethods, PtzAndAudioReachOnlyP2PStreams) {
  brisca::test::LogCapture log;
  auto c = NewControl();
  AddEntry(Impl(c), 0x111, /*p2p=*/false);
  BRISCA_ENTRY* p2p = AddEntry(Impl(c), 0x222, /*p2p=*/true);
  Bstr ptz("<PTZ_PARAM Cmd=\"up\"/>");
  // One id is in no entry, one belongs to a plain stream and one to a P2P stream. The first two
  // both give -1; the last gives 7 for PTZ and 100 + 1 = 101 for audio.
  struct Case {
    LONG id;
    LONG ptz, audio;
  } cases[] = {{0x999, -1, -1}, {0x111, -1, -1}, {0x222, 7, 101}};
  for (const auto& k : cases) {
    LONG r = 0;
    EXPECT_EQ(c->WritePTZString(k.id, ptz.get(), &r), S_OK);
    EXPECT_EQ(r, k.ptz) << k.id;
    EXPECT_EQ(c->SetAudioOn(k.id, 1, &r), S_OK);
    EXPECT_EQ(r, k.audio) << k.id;
  }
  EXPECT_EQ(static_cast<FakeP2PStreamer*>(p2p->pStreamer.get())->lastPtz, "<PTZ_PARAM Cmd=\"up\"/>");
  // The log prints ids in decimal: 0x999 is 2457 and 0x111 is 273.
  EXPECT_TRUE(log.Contains("CBriscaCtrl: begin WritePTZString StreamId=2457."));
  EXPECT_TRUE(log.Contains("CBriscaCtrl: WritePTZString failed, not find StreamId=273 item."));
  EXPECT_TRUE(log.Contains("CBriscaCtrl: SetAudioOn failed, not find StreamId=2457 item."));
  EXPECT_TRUE(log.Contains("CBriscaCtrl: WritePTZString ret = 7"));
  EXPECT_TRUE(log.Contains("CBriscaCtrl: SetAudioOn ret = 101"));
}

TEST(EntryList, AppendUnlinkAndFirstMatchWins) {
  brisca::test::LogCapture log;
  auto c = NewControl();
  CBriscaCtrl* ctrl = Impl(c);
  BRISCA_ENTRY* a = AddEntry(ctrl, 5);
  BRISCA_ENTRY* b = AddEntry(ctrl, 5);  // same id: the older entry is found
  BRISCA_ENTRY* d = AddEntry(ctrl, 6);
  // Held to the end of the test because the head reference and the entries are used directly;
  // AddEntry took the lock by itself before.
  std::lock_guard<std::recursive_mutex> g(ctrl->EntryListLock());
  BRISCA_ENTRY*& head = ctrl->EntryListHead();
  EXPECT_EQ(brisca::entry_list::FindById(head, 5), a);
  // Unlink takes the entry out without freeing it, so a and d are deleted below, while b stays
  // linked and is left to the control.
  brisca::entry_list::Unlink(head, a);
  EXPECT_EQ(head, b);
  EXPECT_EQ(b->pPrev, nullptr);
  EXPECT_EQ(brisca::entry_list::FindById(head, 5), b);
  brisca::entry_list::Unlink(head, d);
  EXPECT_EQ(b->pNext, nullptr);
  delete a;
  delete d;
  b->pStreamer.reset();  // entries without a client are skipped
  EXPECT_EQ(brisca::entry_list::FindById(head, 5), nullptr);
}

// The reader methods' parameter checks come in this order: frame buffer, extra buffer, lookup, read.
TEST(ReaderMethods, ResultCodesInTheirOrder) {
  brisca::test::LogCapture log;
  auto c = NewControl();
  AddEntry(Impl(c), 0x40, false, /*rings=*/true);
  AddEntry(Impl(c), 0x41, false, /*rings=*/false);
  std::vector<BYTE> buf(4096);
  BYTE extra[16];
  // Each row passes one check more than the one before. The first is wrong in every respect and
  // still gives -1, so the frame buffer is checked first; 1024 and 16 are the smallest sizes
  // accepted.
  struct Case {
    const char* what;
    LONG id, reader, size, extraSize, want;
  } cases[] = {
      {"small frame buffer first", 0x999, 1, 1023, 15, -1},
      {"small extra buffer", 0x999, 1, 1024, 15, -2},
      {"unknown stream", 0x999, 1, 1024, 16, -4},
      {"stream without rings", 0x41, 1, 1024, 16, -4},
      {"unregistered reader", 0x40, 1, 1024, 16, -5},
  };
  for (const auto& k : cases) {
    // The sizes are passed by pointer and may be overwritten, so both calls start from fresh
    // copies of the row's values.
    LONG size = k.size, extraSize = k.extraSize, r = 0;
    EXPECT_EQ(c->ReadOneVideoFrame(k.id, k.reader, buf.data(), &size, extra, &extraSize, &r), S_OK);
    EXPECT_EQ(r, k.want) << k.what;
    size = k.size, extraSize = k.extraSize;
    EXPECT_EQ(c->ReadOneAudioFrame(k.id, k.reader, buf.data(), &size, extra, &extraSize, &r), S_OK);
    EXPECT_EQ(r, k.want) << k.what;
  }
  LONG r = 0;
  EXPECT_EQ(c->RegisterReader(0x999, 1, &r), S_OK);
  EXPECT_EQ(r, -3);
  EXPECT_EQ(c->RegisterReader(0x41, 1, &r), S_OK);
  EXPECT_EQ(r, -2);
  EXPECT_EQ(c->UnregisterReader(0x40, 1, &r), S_OK);
  EXPECT_EQ(r, -1);
  EXPECT_TRUE(log.Contains("CBriscaCtrl::RegisterReader(): StreamID=0x00000999, 2457 not found!!!!!!"));
  EXPECT_TRUE(log.Contains("CBriscaCtrl::ReadOneVideoFrame: pVideoBufSize is too small."));
  EXPECT_TRUE(log.Contains("CBriscaCtrl::ReadOneAudioFrame: pExtraBufSize is too small."));
}

TEST(ReaderMethods, FrameWithFlagAndTimestamp) {
  brisca::test::LogCapture log;
  auto c = NewControl();
  BRISCA_ENTRY* e = AddEntry(Impl(c), 0x50);
  LONG r = 0;
  ASSERT_EQ(c->RegisterReader(0x50, 7, &r), S_OK);
  ASSERT_EQ(r, 0);
  EXPECT_TRUE(log.Contains("register StreamID=80 video reader = 0x00000007, 7 return OK."));
  const std::vector<uint8_t> frame(3000, 0xAB);
  for (int i = 0; i < 2; ++i) e->pVideoOutputRingBuffer->Write(frame.data(), 3000, 1, 1234.5 + i);
  std::vector<BYTE> buf(4096);
  BYTE extra[16];
  // The pattern shows which bytes the call leaves alone: the flag takes bytes 0 to 3, the
  // timestamp 8 to 15, and 4 to 7 keep 0xEE.
  std::memset(extra, 0xEE, sizeof extra);
  LONG size = 4096, extraSize = 16;
  ASSERT_EQ(c->ReadOneVideoFrame(0x50, 7, buf.data(), &size, extra, &extraSize, &r), S_OK);
  ASSERT_EQ(r, 0);
  EXPECT_EQ(size, 3000);
  EXPECT_EQ(extraSize, 16);
  uint32_t flag;
  double ts;
  std::memcpy(&flag, extra, 4);
  std::memcpy(&ts, extra + 8, 8);
  EXPECT_EQ(flag, 1u);
  EXPECT_EQ(ts, 1234.5);
  EXPECT_EQ(extra[4], 0xEE);
  EXPECT_EQ(extra[7], 0xEE);
  // A frame larger than the host's buffer stays queued and tells its size.
  const std::vector<uint8_t> big(5000, 1);
  e->pVideoOutputRingBuffer->Write(big.data(), 5000, 0, 1);
  e->pVideoOutputRingBuffer->Write(big.data(), 5000, 0, 2);
  size = 4096;
  ASSERT_EQ(c->ReadOneVideoFrame(0x50, 7, buf.data(), &size, extra, &extraSize, &r), S_OK);
  ASSERT_EQ(r, 0);  // the second 3000-byte frame
  // The size is capacity on the way in and frame length on the way out; it holds 3000 now and must
  // be set again before each read.
  size = 4096;
  ASSERT_EQ(c->ReadOneVideoFrame(0x50, 7, buf.data(), &size, extra, &extraSize, &r), S_OK);
  EXPECT_EQ(r, -6);
  EXPECT_EQ(size, 5000);
  // Once the buffer is large enough the same frame is delivered, so a host can grow its buffer to
  // the reported size and try again.
  buf.resize(8192);
  size = 8192;
  ASSERT_EQ(c->ReadOneVideoFrame(0x50, 7, buf.data(), &size, extra, &extraSize, &r), S_OK);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(size, 5000);
}

}  // namespace
