// The UDP4 driver's control packets by action: one handler and the least
// size it reads. Actions without a handler are ignored; DetectReply (136) is
// read only on the detect socket.
#include "p2p/transport/mv_socket_udp4.h"

const CMVSocketUDP4::Action CMVSocketUDP4::kActions[MV_UDP4_ACTIONS] = {
    {&CMVSocketUDP4::ActDataTunnel, sizeof(MV_UDP4_PKT_TUNNEL)},        // 128 DataTunnel
    {nullptr, MV_UDP4_LOOP_MIN},                                         // 129 LoopRequest (server role)
    {&CMVSocketUDP4::ActLoopReply, MV_UDP4_LOOP_MIN},                    // 130 LoopReply
    {nullptr, 44},                                                       // 131 ProxyRequestUp
    {nullptr, 44},                                                       // 132 ProxyRequestDown
    {nullptr, 44},                                                       // 133 ProxyReplyUp
    {nullptr, 44},                                                       // 134 ProxyReplyDown
    {&CMVSocketUDP4::ActDetectRequest, sizeof(MV_UDP4_PKT_DETECT)},     // 135 DetectRequest
    {nullptr, sizeof(MV_UDP4_PKT_DETECT)},                               // 136 DetectReply
    {nullptr, 44},                                                       // 137 CnntRequest
    {nullptr, 44},                                                       // 138 CnntReply
    {&CMVSocketUDP4::ActExtFullConeForward, sizeof(MV_UDP4_PKT_FULLCONE)},  // 139
    {&CMVSocketUDP4::ActExtFullConeNotify, sizeof(MV_UDP4_PKT_FULLCONE)},   // 140
    {&CMVSocketUDP4::ActExtLoopRequest, sizeof(MV_UDP4_PKT_EXTLOOP)},   // 141
    {&CMVSocketUDP4::ActExtLoopReply, sizeof(MV_UDP4_PKT_EXTLOOP)},     // 142
    {nullptr, 84},                                                       // 143 ExtPxyRequestUp
    {nullptr, 84},                                                       // 144 ExtPxyRequestDown
    {nullptr, 84},                                                       // 145 ExtPxyReplyUp
    {nullptr, 84},                                                       // 146 ExtPxyReplyDown
    {nullptr, 36},                                                       // 147 ExtCnntRequest
    {nullptr, 36},                                                       // 148 ExtCnntReply
    {nullptr, 20},                                                       // 149 ExtHoleRequest
    {nullptr, 20},                                                       // 150 ExtHoleReply
};

void CMVSocketUDP4::Dispatch(const uint8_t* p, uint32_t len, const MV_UDP4_ADDR& from, Outbox& out) {
  const uint32_t action = p[1];
  if (action < MV_UDP4_ACT_FIRST || action > MV_UDP4_ACT_LAST) return;
  const Action& a = kActions[action - MV_UDP4_ACT_FIRST];
  if (a.handler == nullptr || len < a.minSize) return;
  (this->*a.handler)(p, len, from, out);
}
