/*
 * Checks how a caller's MV_NODE_PARAM block is merged over the defaults and how the socket
 * parameters are derived from the result. mvNodeParamMerge changes the defaults in place, field by
 * field and under different rules. mvNodeSockParam then turns them into 16-bit values, where some
 * fields are capped and others keep just their low bits.
 */
#include "p2p/session/mv_node_param.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(NodeParam, MergeTakesCountsOnlyInsideTheOpenRange) {
  struct Case {
    uint32_t given, expected;
  };
  // 256 doubles as the mark for "default kept": 0, 65535 and 70000 leave 256, 64 and 128 in the
  // three fields.
  for (const Case c : {Case{0, 256}, Case{1, 1}, Case{65534, 65534}, Case{65535, 256}, Case{70000, 256}}) {
    MV_NODE_PARAM p = mvNodeParamDefault();
    MV_NODE_PARAM block{};
    block.uPeerMax = c.given;
    block.uExtInstMax = c.given;
    block.uBufSize[2] = c.given;
    mvNodeParamMerge(&p, &block);
    EXPECT_EQ(p.uPeerMax, c.expected) << c.given;
    EXPECT_EQ(p.uExtInstMax, c.expected == 256 ? 64u : c.expected) << c.given;
    EXPECT_EQ(p.uBufSize[2], c.expected == 256 ? 128u : c.expected) << c.given;
    EXPECT_EQ(p.uClassParam, 0u) << "taken always, even when 0";
  }
}

TEST(NodeParam, MergeCopiesNameTryLimitsAndFlagsAlwaysAndNullKeepsDefaults) {
  MV_NODE_PARAM p = mvNodeParamDefault();
  mvNodeParamMerge(&p, nullptr);
  EXPECT_EQ(p.uClassParam, 1u);
  EXPECT_EQ(p.uBufSize[0], 32u);

  MV_NODE_PARAM block{};
  std::memset(block.szName, 'x', sizeof(block.szName));  // no terminator
  block.uTryLimit[0] = 6;
  block.uTryLimit[5] = 0x12345;
  block.uServer = 3;
  block.uOption = 2;
  mvNodeParamMerge(&p, &block);
  EXPECT_EQ(std::strlen(p.szName), 127u);
  EXPECT_EQ(p.uTryLimit[0], 6u);
  EXPECT_EQ(p.uTryLimit[5], 0x12345u);
  EXPECT_EQ(p.uServer, 3u);
  EXPECT_EQ(p.uOption, 2u);
}

TEST(NodeParam, DerivedSocketParameters) {
  struct Case {
    uint32_t peers;
    uint32_t bufs[4];
    uint16_t budget;
    uint16_t recv[4];
  };
  // 560 is the send rings plus the receive rings at one and a half times their size: 224 + 336. A
  // budget whose low 16 bits are 0 becomes 1. In the last case the capped rings enter the sum: 0.5
  // x (262136 + 262140) = 262138, low 16 bits 65530.
  const Case cases[] = {
      {256, {32, 32, 128, 32}, 6144, {48, 48, 192, 48}},       // 0.5 x 256 x 560 = 71680, low 16 bits
      {520, {128, 2048, 256, 256}, 43264, {192, 3072, 384, 384}},
      {2048, {32, 32, 32, 32}, 1, {48, 48, 48, 48}},             // 0.5 x 2048 x 320 = 5 x 65536: low bits 0
      {1, {65534, 65534, 65534, 65534}, 65530, {65535, 65535, 65535, 65535}},  // receive rings capped
  };
  for (const Case& c : cases) {
    MV_NODE_PARAM p = mvNodeParamDefault();
    p.uPeerMax = c.peers;
    std::memcpy(p.uBufSize, c.bufs, sizeof(c.bufs));
    const MV_SOCK_PARAM s = mvNodeSockParam(p);
    EXPECT_EQ(s.usBufBudget, c.budget) << c.peers << " " << c.bufs[0];
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(s.usSendRing[i], c.bufs[i]);
      EXPECT_EQ(s.usRecvRing[i], c.recv[i]);
    }
    EXPECT_EQ(s.usSockCount, static_cast<uint16_t>(c.peers));
    EXPECT_EQ(s.usNewCount, 8u);
    EXPECT_EQ(s.usMinSendWnd, 0u);
  }
}

TEST(NodeParam, DerivedTryLimitsServerAndDriverParameter) {
  MV_NODE_PARAM p = mvNodeParamDefault();
  p.uTryLimit[0] = 6;
  // Capped at 65535; keeping the low 16 bits would give 4464.
  p.uTryLimit[1] = 70000;
  p.uServer = 0x10001;
  p.uOption = 2;
  MV_SOCK_PARAM s = mvNodeSockParam(p);
  EXPECT_EQ(s.usTryLimit[0], 6u);
  EXPECT_EQ(s.usTryLimit[1], 65535u);
  EXPECT_EQ(s.usServer, 1u);
  EXPECT_EQ(s.ulDrivParam, 1u);
  p.uOption = 1;
  EXPECT_EQ(mvNodeSockParam(p).ulDrivParam, 0u);
}

}  // namespace
