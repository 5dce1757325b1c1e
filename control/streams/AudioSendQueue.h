// The talk-back packet queue between the encoder thread and the stream's worker: appending
// with its bound, the MEDIA_DATA packet that carries one item on the link, and the worker's
// sending pass.
#pragma once
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>

#include "control/streams/PTZControlClass.h"

// Where the talk-back thread hands packets meant for the stream's own link. The stream client
// implements it with AppendAudioSendItem on its send queue.
class IAudioSendQueue {
 public:
  virtual void QueueAudioItem(std::unique_ptr<AUDIO_SEND_ITEM> item) = 0;

 protected:
  ~IAudioSendQueue() = default;
};

using AudioSendList = std::list<std::unique_ptr<AUDIO_SEND_ITEM>>;

inline constexpr size_t kAudioQueueHighMark = 50;  // more than this: drop the oldest ...
inline constexpr size_t kAudioQueueKeep = 40;      // ... until this many remain
inline constexpr int kAudioSendPerPass = 40;
inline constexpr size_t kAudioBacklogMark = 21;    // after a pass, this many or more ...
inline constexpr size_t kAudioBacklogKeep = 5;     // ... are cut to the newest 5
inline constexpr uint32_t kAudioSendTimeoutMs = 5000;

// 24-byte header between the MEDIA_DATA text and the audio bytes; little-endian.
struct MEDIA_DATA_AUDIO_HEADER {
  uint32_t reserved;   // 0
  uint32_t tick;       // capture tick, ms
  uint32_t tick2;      // the same again
  uint16_t counter;    // packet counter
  uint16_t length;     // low 16 bits of the data length
  uint8_t kind;        // 17
  uint8_t one[3];      // 1, 1, 1
  uint32_t sequence;
};
static_assert(sizeof(MEDIA_DATA_AUDIO_HEADER) == 24);
static_assert(offsetof(MEDIA_DATA_AUDIO_HEADER, tick) == 4);
static_assert(offsetof(MEDIA_DATA_AUDIO_HEADER, tick2) == 8);
static_assert(offsetof(MEDIA_DATA_AUDIO_HEADER, counter) == 12);
static_assert(offsetof(MEDIA_DATA_AUDIO_HEADER, length) == 14);
static_assert(offsetof(MEDIA_DATA_AUDIO_HEADER, kind) == 16);
static_assert(offsetof(MEDIA_DATA_AUDIO_HEADER, one) == 17);
static_assert(offsetof(MEDIA_DATA_AUDIO_HEADER, sequence) == 20);
inline constexpr uint8_t kMediaDataAudioKind = 17;

// An item of length bytes (a copy of data), with the capture tick and both counters.
std::unique_ptr<AUDIO_SEND_ITEM> MakeAudioSendItem(const uint8_t* data, uint32_t length, uint32_t tick,
                                                   uint16_t counter, uint32_t sequence);

// Appends under lock; when the queue then holds more than 50 items the oldest go until 40
// remain.
void AppendAudioSendItem(AudioSendList& queue, CLock& lock, std::unique_ptr<AUDIO_SEND_ITEM> item);

// The body of one vendor packet carrying the item: the MEDIA_DATA text (DataLen = length + 20),
// the 24-byte header and the data. Its length, or -1 when it does not fit.
int32_t BuildMediaDataPacket(uint8_t* out, int32_t outSize, const AUDIO_SEND_ITEM& item);

// One sending pass of the worker: at most 40 items, oldest first, while the link says it is
// connected; each is taken from the queue, built in the link's send buffer and sent with its
// timed send; then a backlog of 21 or more is cut to the newest 5. 1 when a packet was sent.
int32_t SendQueuedAudio(CPTZControlClass& link, AudioSendList& queue, CLock& lock, uint32_t sessionId);
