/*
 * Cuts a byte stream into link packets inside one fixed buffer. Received bytes are added at m_end,
 * through ReceiveSpace and Commit or through Feed, and Next takes items from m_begin. A yielded
 * packet stays in the buffer, counted in m_consume, until the next call releases it, which lets
 * items point at their bytes without a copy. Callers should call Next until it gives false before
 * they receive more. After a protocol error nothing is taken or yielded until Reset.
 */
#include "control/streams/VendorLinkReader.h"

#include <algorithm>
#include <cstring>

#include "control/streams/VendorProtocol.h"

namespace {

uint32_t ReadU32(const uint8_t* p) {
  uint32_t value;
  // A packet can start at any offset in the buffer, so the value is copied out rather than read
  // through a possibly unaligned pointer.
  std::memcpy(&value, p, sizeof value);
  return value;
}

enum class BodyStart { kMessage, kMediaFrame, kUndecided, kNeither };

// What the first have bytes of a body of length bytes begin: XML text (after blanks) or the
// media frame magic. Decided as soon as the bytes that tell have arrived.
BodyStart ClassifyBodyStart(const uint8_t* body, size_t have, size_t length) {
  // The magic's bytes with the lowest first, as they lie in the stream, so that a partly received
  // magic can be compared byte by byte.
  static constexpr uint8_t kMagic[4] = {MEDIA_FRAME_MAGIC & 0xFF, (MEDIA_FRAME_MAGIC >> 8) & 0xFF,
                                        (MEDIA_FRAME_MAGIC >> 16) & 0xFF, MEDIA_FRAME_MAGIC >> 24};
  if (have > 0 && body[0] == kMagic[0]) {
    for (size_t i = 0; i < std::min<size_t>(have, 4); ++i)
      if (body[i] != kMagic[i]) return BodyStart::kNeither;
    if (have >= 4) return BodyStart::kMediaFrame;
    // A body shorter than four bytes can never complete the magic, so waiting for more would be
    // pointless.
    return length < 4 ? BodyStart::kNeither : BodyStart::kUndecided;
  }
  for (size_t i = 0; i < have; ++i) {
    const uint8_t c = body[i];
    if (c == '<') return BodyStart::kMessage;
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return BodyStart::kNeither;
  }
  // Only blanks so far: undecided while more of the body is due, but a body made up of blanks
  // alone is neither kind.
  return have < length ? BodyStart::kUndecided : BodyStart::kNeither;
}

}  // namespace

// The buffer holds at least one header, so the subtraction in the length check of Next cannot
// wrap.
CVendorLinkReader::CVendorLinkReader(size_t bufferSize) : m_buffer(std::max<size_t>(bufferSize, sizeof(VNL_LINK_HEADER))) {}

void CVendorLinkReader::Release() {
  m_begin += m_consume;
  m_consume = 0;
  // An empty buffer starts again at the front, which spares ReceiveSpace the move.
  if (m_begin == m_end) m_begin = m_end = 0;
}

std::span<uint8_t> CVendorLinkReader::ReceiveSpace() {
  Release();
  if (m_failed) return {};
  if (m_begin > 0) {
    // Moving the pending bytes to the front gives the free room in one piece. It also overwrites
    // released bytes, which is why items end their validity here.
    std::memmove(m_buffer.data(), m_buffer.data() + m_begin, m_end - m_begin);
    m_end -= m_begin;
    m_begin = 0;
  }
  return std::span<uint8_t>(m_buffer).subspan(m_end);
}

void CVendorLinkReader::Commit(size_t count) { m_end = std::min(m_end + count, m_buffer.size()); }

size_t CVendorLinkReader::Feed(const void* data, size_t size) {
  std::span<uint8_t> room = ReceiveSpace();
  const size_t taken = std::min(size, room.size());
  if (taken) std::memcpy(room.data(), data, taken);
  Commit(taken);
  return taken;
}

void CVendorLinkReader::Reset() {
  m_begin = m_end = m_consume = 0;
  m_failed = false;
}

bool CVendorLinkReader::Next(VnlLinkItem& item) {
  Release();
  if (m_failed) return false;
  const uint8_t* start = m_buffer.data() + m_begin;
  const size_t pending = m_end - m_begin;
  constexpr size_t kMagicSize = sizeof(uint32_t);
  if (pending < kMagicSize) return false;

  size_t offset = 0;
  while (offset + kMagicSize <= pending && ReadU32(start + offset) != LINK_PACKET_MAGIC) ++offset;
  if (offset > 0) {
    // Without a magic keep the last three bytes: they may begin one.
    const size_t skipped = offset + kMagicSize <= pending ? offset : pending - (kMagicSize - 1);
    item = VnlLinkItem{};
    item.kind = VnlLinkItemKind::kSkipped;
    item.skipped = skipped;
    item.firstWord = ReadU32(start);
    item.pendingBefore = pending;
    // Dropped at once and not through m_consume, because this item holds no pointer into the
    // buffer.
    m_begin += skipped;
    return true;
  }

  if (pending < sizeof(VNL_LINK_HEADER)) return false;
  int32_t length;
  std::memcpy(&length, start + offsetof(VNL_LINK_HEADER, length), sizeof length);
  // Refused as soon as the header is there: such a body could never be complete in the buffer, and
  // the reader would wait forever. The sign is tested before the cast, which would turn a negative
  // length into a huge one.
  if (length < 0 || static_cast<size_t>(length) > m_buffer.size() - sizeof(VNL_LINK_HEADER)) {
    item = VnlLinkItem{};
    item.kind = VnlLinkItemKind::kProtocolError;
    item.bodyLength = length;
    m_failed = true;
    m_begin = m_end = 0;
    return true;
  }
  const uint8_t* body = start + sizeof(VNL_LINK_HEADER);
  const size_t have = std::min(pending - sizeof(VNL_LINK_HEADER), static_cast<size_t>(length));
  // An empty body is a message with no text; any other must begin as one of the two kinds.
  if (length > 0 && ClassifyBodyStart(body, have, static_cast<size_t>(length)) == BodyStart::kNeither) {
    item = VnlLinkItem{};
    item.kind = VnlLinkItemKind::kProtocolError;
    item.bodyLength = length;
    item.badBodyStart = true;
    m_failed = true;
    m_begin = m_end = 0;
    return true;
  }
  // Nothing has been consumed, so the next call reads the same header again with more bytes behind
  // it.
  if (pending - sizeof(VNL_LINK_HEADER) < static_cast<size_t>(length)) return false;

  item = VnlLinkItem{};
  item.bodyLength = length;
  // Set before the frame checks, so a bad frame is dropped whole and the next packet is found
  // right after it.
  m_consume = sizeof(VNL_LINK_HEADER) + static_cast<size_t>(length);
  if (length >= static_cast<int32_t>(kMagicSize) && ReadU32(body) == MEDIA_FRAME_MAGIC) {
    item.kind = VnlLinkItemKind::kBadFrame;
    if (length < static_cast<int32_t>(sizeof(MEDIA_FRAME_HEADER))) return true;
    MEDIA_FRAME_HEADER header;
    std::memcpy(&header, body, sizeof header);
    item.frameKind = header.frameKind;
    item.timestamp = header.timestamp;
    item.dataLength = header.dataLength;
    // The subtraction cannot wrap, since bodies shorter than the frame header returned above. Data
    // shorter than the rest of the body is accepted, and the surplus goes with the packet.
    if (header.dataLength > static_cast<uint32_t>(length) - sizeof header) return true;
    item.kind = VnlLinkItemKind::kMediaFrame;
    item.data = body + sizeof header;
    return true;
  }
  item.kind = VnlLinkItemKind::kMessage;
  item.text = std::string_view(reinterpret_cast<const char*>(body), static_cast<size_t>(length));
  return true;
}
