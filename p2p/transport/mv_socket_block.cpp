/*
 * Hands out packet buffers for the sockets and takes them back for reuse. Alloc rounds a request
 * up to a size class and takes a block from that class's free list, or makes a new one, and Free
 * returns it to that list. The lists only link blocks; m_all owns them, so a pooled block's memory
 * is released only by Clear.
 */
#include "p2p/transport/mv_socket_block.h"

#include <cstring>
#include <new>

#include "p2p/transport/mv_log.h"
#include "p2p/transport/mv_trace.h"

CMVSockBlockPool::CMVSockBlockPool() {
  for (uint32_t i = 0; i < MV_SOCK_BUF_CLASSES; ++i) {
    mvListInit(&m_free[i]);
    mvListInit(&m_used[i]);
  }
}

CMVSockBlockPool::~CMVSockBlockPool() { Clear(); }

MV_SOCK_BLOCK* CMVSockBlockPool::Alloc(const uint8_t* data, uint32_t len, uint32_t packet) {
  const uint32_t offset = packet != 0 ? MV_SOCK_PACKET_OFFSET : MV_SOCK_PAYLOAD_OFFSET;
  const uint64_t counted = uint64_t{len} + (packet != 0 ? 0 : 24);
  if (counted >= MV_SOCK_BUF_LIMIT) {
    mvDebugTrace("CMVSocket::BufAlloc: uSizeTemp too long");
    return nullptr;
  }
  // A payload of 200 bytes counts as 224; adding 96 gives 320, which rounds up to 512 and class 1.
  const uint32_t size = (static_cast<uint32_t>(counted) + 96 + 255) / 256 * 256;
  const uint32_t cls = size / 256 - 1;
  MV_SOCK_BLOCK* block = nullptr;
  if (MV_LIST_NODE* node = mvListPopHead(&m_free[cls])) {
    block = reinterpret_cast<MV_SOCK_BLOCK*>(node);
  } else {
    std::unique_ptr<MV_SOCK_BLOCK> made(new (std::nothrow) MV_SOCK_BLOCK{});
    if (!made || mvBufAlloc(&made->buf, size, 0) == 0) {
      mvLogOut(1, "Socket::BufAlloc: no free buffer.");
      return nullptr;
    }
    try {
      m_all.push_back(std::move(made));
    } catch (const std::bad_alloc&) {
      // A failed push_back leaves made untouched, so its buffer can still be freed here.
      mvBufFree(&made->buf);
      mvLogOut(1, "Socket::BufAlloc: no free buffer.");
      return nullptr;
    }
    block = m_all.back().get();
  }
  block->uTag = 0;
  block->buf.offset = offset;
  block->buf.length = len;
  block->buf.position = 0;
  if (len != 0) std::memcpy(block->buf.data + offset, data, len);
  mvListAppend(&m_used[cls], &block->link);
  ++m_inUse;
  return block;
}

void CMVSockBlockPool::Free(MV_SOCK_BLOCK* block) {
  if (block == nullptr) {
    mvDebugTrace("CMVSocket::BufFree: NULL");
    return;
  }
  const uint32_t cls = block->buf.size / 256 - 1;
  if (block->buf.size < 256 || cls >= MV_SOCK_BUF_CLASSES) {
    mvDebugTrace("CMVSocket::BufFree: Invalid buffer size.");
    return;
  }
  // This also ignores a second Free of the same block, which by then is on the free list.
  if (block->link.owner != &m_used[cls]) return;  // not taken from this pool
  mvListRemove(&m_used[cls], &block->link);
  block->buf.offset = 0;
  block->buf.length = 0;
  block->buf.position = 0;
  block->uTag = 0;
  mvListAppend(&m_free[cls], &block->link);
  --m_inUse;
}

// Pointers from Alloc are dead after this, but the pool itself can be used again.
void CMVSockBlockPool::Clear() {
  for (uint32_t i = 0; i < MV_SOCK_BUF_CLASSES; ++i) {
    mvListInit(&m_free[i]);
    mvListInit(&m_used[i]);
  }
  for (auto& block : m_all) mvBufFree(&block->buf);
  m_all.clear();
  m_inUse = 0;
}
