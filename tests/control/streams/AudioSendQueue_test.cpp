/*
 * Checks how talk-back audio waits for the link and how it is packed for sending. TestLink
 * replaces the connection and the send call of CPTZControlClass, and works on the queue and lock
 * it inherits. Items enter through the producer's bounded append or straight into the list, and a
 * pass of SendQueuedAudio takes them out towards TimedSend. Each item is known by its sequence
 * number, so the tests compare which numbers stay queued and which bytes were sent.
 */
#include "control/streams/AudioSendQueue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/streams/VendorMessageBuilder.h"

namespace {

// A link that records what it is asked to send; a stalled one takes nothing.
class TestLink : public CPTZControlClass {
 public:
  int32_t IsConnected() override { return connected ? 1 : 0; }
  int32_t TimedSend(uint32_t sessionId, const uint8_t* data, int32_t length, uint32_t timeoutMs,
                    int32_t flag) override {
    EXPECT_EQ(timeoutMs, 5000u);
    EXPECT_EQ(flag, 1);
    // Recorded before the stall is decided, so sent counts the attempts and not the successes.
    sent.emplace_back(data, data + length);
    return stalled ? 0 : length;
  }
  void Queue(int n, uint32_t firstSequence = 0) {
    for (int i = 0; i < n; ++i) {
      // The one-byte payload repeats the sequence number, which lets a test read the sending order
      // from the packets.
      const uint8_t byte = static_cast<uint8_t>(firstSequence + i);
      AppendAudioSendItem(m_sendQueue, m_lock, MakeAudioSendItem(&byte, 1, 0, 0, firstSequence + i));
    }
  }
  // Straight into the queue, past the producer's bound.
  void QueueRaw(int n) {
    CAutoLock hold(m_lock);
    for (int i = 0; i < n; ++i) {
      const uint8_t byte = static_cast<uint8_t>(i);
      m_sendQueue.push_back(MakeAudioSendItem(&byte, 1, 0, 0, static_cast<uint32_t>(i)));
    }
  }
  std::vector<uint32_t> Sequences() {
    CAutoLock hold(m_lock);
    std::vector<uint32_t> out;
    for (auto& i : m_sendQueue) out.push_back(i->dwSequence);
    return out;
  }
  int32_t Pass() { return SendQueuedAudio(*this, m_sendQueue, m_lock, 7); }

  bool connected = true;
  bool stalled = false;
  std::vector<std::vector<uint8_t>> sent;
};

// The end is not included: Range(11, 51) is the 40 numbers from 11 to 50.
std::vector<uint32_t> Range(uint32_t from, uint32_t to) {
  std::vector<uint32_t> v;
  for (uint32_t i = from; i < to; ++i) v.push_back(i);
  return v;
}

TEST(AudioSendQueue, MediaDataPacketIsTheTextThen24HeaderBytesThenTheData) {
  const uint8_t data[5] = {1, 2, 3, 4, 5};
  // The values have distinct bytes, so a swapped field or a wrong byte order shows up in the
  // header comparison.
  auto item = MakeAudioSendItem(data, 5, 0x11223344, 0xBEEF, 0xA1B2C3D4);
  std::vector<uint8_t> out(4096);
  const int32_t n = BuildMediaDataPacket(out.data(), static_cast<int32_t>(out.size()), *item);
  char text[1024];
  // DataLen is 25, the 5 data bytes plus 20, although 24 header bytes come before the data. The
  // two numbers are separate and both are fixed here.
  const int32_t textLen = BuildMediaDataMessage(text, sizeof text, 25);
  ASSERT_GT(textLen, 0);
  ASSERT_EQ(n, textLen + 24 + 5);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data()), textLen), std::string(text, textLen));
  EXPECT_NE(std::string(text).find("DataLen=\"25\""), std::string::npos);
  const std::vector<uint8_t> header(out.begin() + textLen, out.begin() + textLen + 24);
  // Fields are little-endian: four zero bytes, 0x11223344 twice, the counter 0xBEEF, the length 5,
  // four fixed bytes and then the sequence number.
  const std::vector<uint8_t> expected = {0, 0, 0, 0, 0x44, 0x33, 0x22, 0x11, 0x44, 0x33, 0x22, 0x11,
                                         0xEF, 0xBE, 5, 0, 17, 1, 1, 1, 0xD4, 0xC3, 0xB2, 0xA1};
  EXPECT_EQ(header, expected);
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + textLen + 24, out.begin() + n), std::vector<uint8_t>(data, data + 5));
  // With one byte too few the builder gives -1.
  EXPECT_EQ(BuildMediaDataPacket(out.data(), n - 1, *item), -1);
}

TEST(AudioSendQueue, TheProducerKeepsTheNewest40OnceMoreThan50Wait) {
  TestLink link;
  link.Queue(50);
  EXPECT_EQ(link.Sequences(), Range(0, 50));
  // The 51st item crosses the limit and the oldest 11 go, leaving 11 to 50.
  link.Queue(1, 50);
  EXPECT_EQ(link.Sequences(), Range(11, 51));
}

TEST(AudioSendQueue, APassSendsAtMost40AndCutsABacklogOf21OrMoreToTheNewest5) {
  struct Case {
    const char* what;
    int queued;
    bool connected, stalled;
    size_t tried;
    std::vector<uint32_t> left;
    int32_t result;
  };
  // A tried item leaves the queue even when the send fails, and the cut looks at what remains.
  // With 70 queued, 40 are tried and 30 remain, so 65 to 69 are kept. With 45 queued the remaining
  // 5 stay. Without a connection nothing is tried, yet 25 are still cut to 5 while 20 stay.
  const Case cases[] = {
      {"all sent", 25, true, false, 25, {}, 1},
      {"stalled: tried and dropped", 25, true, true, 25, {}, 0},
      {"more than a pass", 45, true, false, 40, Range(40, 45), 1},
      {"backlog after a pass", 70, true, true, 40, Range(65, 70), 0},
      {"not connected", 25, false, false, 0, Range(20, 25), 0},
      {"not connected, small", 20, false, false, 0, Range(0, 20), 0},
  };
  for (const auto& c : cases) {
    TestLink link;
    link.connected = c.connected;
    link.stalled = c.stalled;
    // Going through Queue would let the producer's own limit shorten the backlog of 70 before the
    // pass saw it.
    link.QueueRaw(c.queued);
    EXPECT_EQ(link.Pass(), c.result) << c.what;
    EXPECT_EQ(link.sent.size(), c.tried) << c.what;
    EXPECT_EQ(link.Sequences(), c.left) << c.what;
    // The data ends the packet, so its last byte gives the item's number and proves sending from
    // the oldest on.
    for (size_t i = 0; i < link.sent.size(); ++i) EXPECT_EQ(link.sent[i].back(), static_cast<uint8_t>(i)) << c.what;
  }
}

}  // namespace
