// Incremental reader of vendor link packets: takes the bytes of a link in chunks of any size
// and yields whole XML messages and media frames.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

enum class VnlLinkItemKind {
  kMessage,        // text: the XML body
  kMediaFrame,     // frameKind, timestamp, data, dataLength
  kBadFrame,       // a media frame whose length fields do not agree; dropped, the link goes on
  kSkipped,        // skipped bytes before a packet magic were dropped
  kProtocolError,  // a body length the buffer can never hold, or a body that begins as neither
                   // a message nor a media frame; the link must be left
};

struct VnlLinkItem {
  VnlLinkItemKind kind = VnlLinkItemKind::kMessage;
  int32_t bodyLength = 0;  // every kind but kSkipped
  std::string_view text;
  uint8_t frameKind = 0;
  uint32_t timestamp = 0;
  uint32_t dataLength = 0;  // as announced, also for a bad frame
  const uint8_t* data = nullptr;
  size_t skipped = 0;
  uint32_t firstWord = 0;  // the first four bytes that were skipped, little-endian
  size_t pendingBefore = 0;  // bytes held before they were skipped
  bool badBodyStart = false;  // kProtocolError: the body's first bytes, not its length
};

class CVendorLinkReader {
 public:
  // bufferSize is the client's receive buffer: bodies above bufferSize - 8 are refused.
  explicit CVendorLinkReader(size_t bufferSize);

  // Free room after the pending bytes for the next receive; then Commit what arrived.
  std::span<uint8_t> ReceiveSpace();
  void Commit(size_t count);
  // Copies as much of data as fits and gives the count taken (0 after a protocol error).
  size_t Feed(const void* data, size_t size);

  // The next item, or false when more bytes are needed or after a protocol error, which is
  // yielded once. An item points into the buffer and stays valid until the next call of Next,
  // ReceiveSpace, Feed or Reset.
  bool Next(VnlLinkItem& item);

  size_t Pending() const { return m_end - m_begin - m_consume; }
  bool Failed() const { return m_failed; }
  size_t BufferSize() const { return m_buffer.size(); }
  // Empties the buffer and clears a protocol error, for a new link.
  void Reset();

 private:
  void Release();

  std::vector<uint8_t> m_buffer;
  size_t m_begin = 0;
  size_t m_end = 0;
  size_t m_consume = 0;  // bytes of the item last yielded, dropped at the next call
  bool m_failed = false;
};
