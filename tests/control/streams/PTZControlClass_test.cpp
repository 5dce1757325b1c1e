#include "control/streams/PTZControlClass.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "control/streams/AudioFrameHandler.h"

namespace {

class TestTalkBack : public CPTZControlClass {
 public:
  int32_t IsConnected() override { return 1; }
  int32_t TimedSend(uint32_t, const uint8_t*, int32_t length, uint32_t, int32_t) override { return length; }

  void Queue(uint32_t length) {
    auto item = std::make_unique<AUDIO_SEND_ITEM>();
    item->dwLength = length;
    item->pData = std::make_unique<uint8_t[]>(length + 2);
    CAutoLock hold(m_lock);
    m_sendQueue.push_back(std::move(item));
  }
  size_t Queued() {
    CAutoLock hold(m_lock);
    return m_sendQueue.size();
  }
  CLock& Lock() { return m_lock; }
  uint32_t Requested() const { return m_dwTalkRequested + m_dwRtpRecvPort + m_dwSampleRate + m_dwSameConnection; }
};

TEST(PTZControlClass, StartsEmptyAndFreesItsQueue) {
  auto talk = std::make_unique<TestTalkBack>();
  EXPECT_EQ(talk->Queued(), 0u);
  EXPECT_EQ(talk->Requested(), 0u);
  for (uint32_t i = 0; i < 10; ++i) talk->Queue(1024);
  EXPECT_EQ(talk->Queued(), 10u);
  uint8_t* buffer = talk->SendBuffer();
  ASSERT_NE(buffer, nullptr);
  buffer[CPTZControlClass::kSendBufferSize - 1] = 1;
  EXPECT_EQ(talk->SendBuffer(), buffer);
  talk.reset();  // items, data and buffer go with it (the leak checker watches)
}

TEST(CAutoLock, HoldsTheSectionForItsScopeAndNests) {
  TestTalkBack talk;
  std::promise<void> entered, release;
  std::thread holder([&] {
    CAutoLock hold(talk.Lock());
    CAutoLock again(talk.Lock());  // re-entrant
    entered.set_value();
    release.get_future().wait();
  });
  entered.get_future().wait();
  EXPECT_FALSE(talk.Lock().Section()->try_lock());
  release.set_value();
  holder.join();
  ASSERT_TRUE(talk.Lock().Section()->try_lock());
  talk.Lock().Section()->unlock();
}

class CountingHandler : public CAudioFrameHandler {
 public:
  int32_t OnAudioFrame(const uint8_t*, uint32_t size) override { return bytes += size, 0; }
  int32_t OnAudioEvent(int32_t code, int32_t) override { return last = code, 0; }
  uint32_t bytes = 0;
  int32_t last = 0;
};

TEST(CAudioFrameHandler, DeletesThroughTheInterface) {
  std::unique_ptr<CAudioFrameHandler> handler = std::make_unique<CountingHandler>();
  const uint8_t pcm[320] = {};
  handler->OnAudioFrame(pcm, sizeof pcm);
  handler->OnAudioEvent(AUDIO_EVENT_CAPTURE_ENDED, 0);
  EXPECT_EQ(static_cast<CountingHandler&>(*handler).bytes, 320u);
  EXPECT_EQ(static_cast<CountingHandler&>(*handler).last, 2);
}

}  // namespace
