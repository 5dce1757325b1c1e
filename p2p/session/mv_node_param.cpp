/*
 * Builds the node's settings and turns them into those of the socket layer. The defaults come
 * first, mvNodeParamMerge lays a caller's block over them, and mvNodeSockParam reads the outcome
 * without changing it. A limit or buffer size of 0, or of 65535 and above, leaves the present
 * value standing, while the other fields of the block are taken as they are.
 */
#include "p2p/session/mv_node_param.h"

#include <algorithm>
#include <cstring>

MV_NODE_PARAM mvNodeParamDefault() {
  MV_NODE_PARAM p{};
  p.uPeerMax = 256;
  p.uGroupMax = 128;
  p.uObjMax = 512;
  p.uMCastMax = 512;
  p.uHandleMax = 128;
  p.uNotifyMax = 256;
  p.uExtInstMax = 64;
  p.uBufSize[0] = 32;
  p.uBufSize[1] = 32;
  p.uBufSize[2] = 128;
  p.uBufSize[3] = 32;
  p.uClassParam = 1;
  return p;
}

namespace {
void Take(uint32_t* field, uint32_t v) {
  if (v > 0 && v < 65535) *field = v;
}
}  // namespace

void mvNodeParamMerge(MV_NODE_PARAM* param, const MV_NODE_PARAM* block) {
  if (block == nullptr) return;
  std::memcpy(param->szName, block->szName, sizeof(param->szName));
  // The whole field is copied, so a name that fills it would have no end; its last byte is given
  // up for the zero.
  param->szName[sizeof(param->szName) - 1] = 0;
  Take(&param->uPeerMax, block->uPeerMax);
  Take(&param->uGroupMax, block->uGroupMax);
  Take(&param->uObjMax, block->uObjMax);
  Take(&param->uMCastMax, block->uMCastMax);
  Take(&param->uHandleMax, block->uHandleMax);
  Take(&param->uNotifyMax, block->uNotifyMax);
  Take(&param->uExtInstMax, block->uExtInstMax);
  for (int p = 0; p < 4; ++p) Take(&param->uBufSize[p], block->uBufSize[p]);
  std::memcpy(param->uTryLimit, block->uTryLimit, sizeof(param->uTryLimit));
  param->uServer = block->uServer;
  param->uClassParam = block->uClassParam;
  param->uOption = block->uOption;
}

MV_SOCK_PARAM mvNodeSockParam(const MV_NODE_PARAM& param) {
  MV_SOCK_PARAM s{};
  s.usSockCount = static_cast<uint16_t>(param.uPeerMax);
  s.usNewCount = 8;
  uint32_t rings = 0;
  for (uint32_t p = 0; p < MV_SOCK_PRIOS; ++p) {
    const uint32_t b = param.uBufSize[p] & 0xFFFF;
    s.usSendRing[p] = static_cast<uint16_t>(b);
    // Half as large again as the send ring, held to 16 bits: 128 gives 192.
    s.usRecvRing[p] = static_cast<uint16_t>(std::min<uint32_t>(b + b / 2, 65535));
    rings += s.usSendRing[p] + s.usRecvRing[p];
  }
  const float budget = 0.5f * static_cast<float>(param.uPeerMax) * static_cast<float>(rings);
  const auto low = static_cast<uint16_t>(static_cast<uint64_t>(budget) & 0xFFFF);
  s.usBufBudget = low != 0 ? low : 1;
  for (int i = 0; i < 6; ++i) s.usTryLimit[i] = static_cast<uint16_t>(std::min<uint32_t>(param.uTryLimit[i], 65535));
  s.usMinSendWnd = 0;
  s.usServer = static_cast<uint16_t>(param.uServer);
  s.ulDrivParam = (param.uOption & 2) != 0 ? 1 : 0;
  return s;
}
