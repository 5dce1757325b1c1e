// The node's parameter block and the socket-module parameters derived from it.
#pragma once
#include <cstddef>
#include <cstdint>

#include "p2p/transport/mv_socket.h"

struct MV_NODE_PARAM {
  char szName[128];
  uint32_t uPeerMax;     // [256]
  uint32_t uGroupMax;    // [128]
  uint32_t uObjMax;      // [512]
  uint32_t uMCastMax;    // [512]
  uint32_t uHandleMax;   // [128]
  uint32_t uNotifyMax;   // [256]
  uint32_t uExtInstMax;  // [64]
  uint32_t uBufSize[4];  // [32, 32, 128, 32]
  uint32_t uTryLimit[6];
  uint32_t uServer;
  uint32_t uClassParam;  // [1]
  uint32_t uOption;      // bit 2: the socket driver parameter is 1
};
static_assert(offsetof(MV_NODE_PARAM, uPeerMax) == 128);
static_assert(offsetof(MV_NODE_PARAM, uGroupMax) == 132);
static_assert(offsetof(MV_NODE_PARAM, uObjMax) == 136);
static_assert(offsetof(MV_NODE_PARAM, uMCastMax) == 140);
static_assert(offsetof(MV_NODE_PARAM, uHandleMax) == 144);
static_assert(offsetof(MV_NODE_PARAM, uNotifyMax) == 148);
static_assert(offsetof(MV_NODE_PARAM, uExtInstMax) == 152);
static_assert(offsetof(MV_NODE_PARAM, uBufSize) == 156);
static_assert(offsetof(MV_NODE_PARAM, uTryLimit) == 172);
static_assert(offsetof(MV_NODE_PARAM, uServer) == 196);
static_assert(offsetof(MV_NODE_PARAM, uClassParam) == 200);
static_assert(offsetof(MV_NODE_PARAM, uOption) == 204);
static_assert(sizeof(MV_NODE_PARAM) == 208);

// The defaults.
MV_NODE_PARAM mvNodeParamDefault();
// Merges a block into param: the counts and ring sizes replace the current
// value when 0 < v < 65535; the name, try limits, server flag, class parameter
// and option are always taken. A null block changes nothing.
void mvNodeParamMerge(MV_NODE_PARAM* param, const MV_NODE_PARAM* block);
// The socket module's parameters for a node: rings per priority from
// uBufSize (receive ring b + b/2, at most 65535 blocks), the buffer budget as
// the low 16 bits of 0.5 x peers x all ring sizes (1 when those bits are 0).
MV_SOCK_PARAM mvNodeSockParam(const MV_NODE_PARAM& param);
