// Block buffers of the session sockets, recycled through eight size classes of
// 256-byte steps. Every block keeps 64 bytes of room in front of its packet
// for the headers of the socket process and its drivers.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "p2p/transport/mv_buf.h"
#include "p2p/transport/mv_list.h"

struct MV_SOCK_BLOCK {
  MV_LIST_NODE link;  // class free list or in-use list
  uint32_t uTag;
  MV_BUF buf;
};
static_assert(offsetof(MV_SOCK_BLOCK, link) == 0);
static_assert(offsetof(MV_SOCK_BLOCK, uTag) == 24);
static_assert(offsetof(MV_SOCK_BLOCK, buf) == 32);
static_assert(sizeof(MV_SOCK_BLOCK) == 56);

constexpr uint32_t MV_SOCK_BUF_CLASSES = 8;
constexpr uint32_t MV_SOCK_BUF_LIMIT = 1337;  // counted lengths must stay below
constexpr uint32_t MV_SOCK_PAYLOAD_OFFSET = 88;
constexpr uint32_t MV_SOCK_PACKET_OFFSET = 64;

class CMVSockBlockPool {
 public:
  CMVSockBlockPool();
  ~CMVSockBlockPool();
  CMVSockBlockPool(const CMVSockBlockPool&) = delete;
  CMVSockBlockPool& operator=(const CMVSockBlockPool&) = delete;

  // A block holding len bytes of data: a data payload (packet 0: offset 88,
  // 24 bytes counted for its header) or a whole packet (packet 1: offset 64).
  // Null when the counted length is 1337 or more or memory runs out.
  MV_SOCK_BLOCK* Alloc(const uint8_t* data, uint32_t len, uint32_t packet);
  void Free(MV_SOCK_BLOCK* block);
  // Gives every block's memory back to the heap.
  void Clear();
  uint32_t InUse() const { return m_inUse; }

 private:
  MV_LIST m_free[MV_SOCK_BUF_CLASSES];
  MV_LIST m_used[MV_SOCK_BUF_CLASSES];
  std::vector<std::unique_ptr<MV_SOCK_BLOCK>> m_all;
  uint32_t m_inUse = 0;
};
