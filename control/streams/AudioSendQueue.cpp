/*
 * Carries encoded talk-back audio from the thread that makes it to the worker that sends it. An
 * item owns a copy of its audio; the worker pops one at a time, builds text, binary header and
 * audio in the link's send buffer, and sends that. The caller's lock guards the list and is free
 * during a send, so appending need not wait for the network. Both ends drop the oldest items when
 * the list grows, trading gaps for a bounded delay.
 */
#include "control/streams/AudioSendQueue.h"

#include <cstring>
#include <new>

#include "control/streams/VendorMessageBuilder.h"
#include "control/util/debug_util.h"

namespace {

void Put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, v);
  Put16(p + 2, v >> 16);
}

void DropOldest(AudioSendList& queue, size_t keep) {
  while (queue.size() > keep) queue.pop_front();
}

}  // namespace

// The buffer is zero-filled and two bytes longer than the data, so an item of length 0 still owns
// one; data is not read then.
std::unique_ptr<AUDIO_SEND_ITEM> MakeAudioSendItem(const uint8_t* data, uint32_t length, uint32_t tick,
                                                   uint16_t counter, uint32_t sequence) {
  auto item = std::make_unique<AUDIO_SEND_ITEM>();
  item->dwLength = length;
  item->dwTick = tick;
  item->wPacketCounter = counter;
  item->dwSequence = sequence;
  item->pData = std::make_unique<uint8_t[]>(static_cast<size_t>(length) + 2);
  if (length) std::memcpy(item->pData.get(), data, length);
  return item;
}

void AppendAudioSendItem(AudioSendList& queue, CLock& lock, std::unique_ptr<AUDIO_SEND_ITEM> item) {
  CAutoLock hold(lock);
  queue.push_back(std::move(item));
  // The 51st item triggers the cut: 11 go and 40 stay, so the next ten appends cut nothing.
  if (queue.size() > kAudioQueueHighMark) DropOldest(queue, kAudioQueueKeep);
}

int32_t BuildMediaDataPacket(uint8_t* out, int32_t outSize, const AUDIO_SEND_ITEM& item) {
  if (!out || outSize <= 0 || item.dwLength > static_cast<uint32_t>(INT32_MAX - 20)) return -1;
  const int32_t text = BuildMediaDataMessage(reinterpret_cast<char*>(out), outSize,
                                             static_cast<int32_t>(item.dwLength) + 20);
  if (text < 0) return -1;
  // Summed in 64 bits, since a length near INT32_MAX plus text and header would overflow 32 bits
  // before the size test.
  const int64_t total = static_cast<int64_t>(text) + sizeof(MEDIA_DATA_AUDIO_HEADER) + item.dwLength;
  if (total > outSize) return -1;
  uint8_t* h = out + text;
  Put32(h + 0, 0);
  Put32(h + 4, item.dwTick);
  Put32(h + 8, item.dwTick);
  Put16(h + 12, item.wPacketCounter);
  Put16(h + 14, item.dwLength & 0xFFFF);
  h[16] = kMediaDataAudioKind;
  h[17] = h[18] = h[19] = 1;
  Put32(h + 20, item.dwSequence);
  if (item.dwLength) std::memcpy(h + sizeof(MEDIA_DATA_AUDIO_HEADER), item.pData.get(), item.dwLength);
  return static_cast<int32_t>(total);
}

int32_t SendQueuedAudio(CPTZControlClass& link, AudioSendList& queue, CLock& lock, uint32_t sessionId) {
  uint8_t* buffer = link.SendBuffer();
  if (!buffer) return 0;
  int32_t sent = 0;
  for (int i = 0; i < kAudioSendPerPass; ++i) {
    {
      CAutoLock hold(lock);
      if (queue.empty()) break;
    }
    if (!link.IsConnected()) break;
    int32_t length;
    {
      CAutoLock hold(lock);
      if (queue.empty()) break;
      std::unique_ptr<AUDIO_SEND_ITEM> item = std::move(queue.front());
      queue.pop_front();
      length = BuildMediaDataPacket(buffer, static_cast<int32_t>(CPTZControlClass::kSendBufferSize), *item);
    }
    // The item has already left the queue, so one that does not fit is dropped and still uses up
    // one of the pass's turns.
    if (length < 0) continue;
    if (link.TimedSend(sessionId, buffer, length, kAudioSendTimeoutMs, 1) != length) {
      BSC_LOG(&link, "send audio data error!");
    } else {
      sent = 1;
    }
  }
  CAutoLock hold(lock);
  if (queue.size() >= kAudioBacklogMark) {
    const size_t dropped = queue.size() - kAudioBacklogKeep;
    DropOldest(queue, kAudioBacklogKeep);
    BSC_LOG(&link, "skip audio send buffer count=%d", static_cast<int>(dropped));
  }
  return sent;
}
