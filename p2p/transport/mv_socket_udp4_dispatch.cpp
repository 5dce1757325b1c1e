// The UDP4 driver's control packets by action: one handler and the least
// size it reads. Actions without a handler are ignored; DetectReply (136) is
// read only on the detect socket.
#include "p2p/transport/mv_socket_udp4.h"

const CMVSocketUDP4::Action CMVSocketUDP4::kActions[MV_UDP4_ACTIONS] = {
    {&CMVSocketUDP4::ActDataTunnel, sizeof(MV_UDP4_PKT_TUNNEL)},        // 128 DataTunnel
    {&CMVSocketUDP4::ActLoopRequest, MV_UDP4_LOOP_MIN},                  // 129 LoopRequest (server role)
    {&CMVSocketUDP4::ActLoopReply, MV_UDP4_LOOP_MIN},                    // 130 LoopReply
    {&CMVSocketUDP4::ActProxyRequestUp, 44},                             // 131 ProxyRequestUp
    {&CMVSocketUDP4::ActProxyRequestDown, 44},                           // 132 ProxyRequestDown
    {&CMVSocketUDP4::ActProxyReplyUp, 44},                               // 133 ProxyReplyUp
    {&CMVSocketUDP4::ActProxyReplyDown, 44},                             // 134 ProxyReplyDown
    {&CMVSocketUDP4::ActDetectRequest, sizeof(MV_UDP4_PKT_DETECT)},     // 135 DetectRequest
    {nullptr, sizeof(MV_UDP4_PKT_DETECT)},                               // 136 DetectReply
    {&CMVSocketUDP4::ActCnntRequest, 44},                                // 137 CnntRequest
    {&CMVSocketUDP4::ActCnntReply, 44},                                  // 138 CnntReply
    {&CMVSocketUDP4::ActExtFullConeForward, sizeof(MV_UDP4_PKT_FULLCONE)},  // 139
    {&CMVSocketUDP4::ActExtFullConeNotify, sizeof(MV_UDP4_PKT_FULLCONE)},   // 140
    {&CMVSocketUDP4::ActExtLoopRequest, sizeof(MV_UDP4_PKT_EXTLOOP)},   // 141
    {&CMVSocketUDP4::ActExtLoopReply, sizeof(MV_UDP4_PKT_EXTLOOP)},     // 142
    {&CMVSocketUDP4::ActExtPxyRequestUp, 84},                            // 143 ExtPxyRequestUp
    {&CMVSocketUDP4::ActExtPxyRequestDown, 84},                          // 144 ExtPxyRequestDown
    {&CMVSocketUDP4::ActExtPxyReplyUp, 84},                              // 145 ExtPxyReplyUp
    {&CMVSocketUDP4::ActExtPxyReplyDown, 84},                            // 146 ExtPxyReplyDown
    {&CMVSocketUDP4::ActExtCnntRequest, 36},                             // 147 ExtCnntRequest
    {&CMVSocketUDP4::ActExtCnntReply, 36},                               // 148 ExtCnntReply
    {&CMVSocketUDP4::ActExtHoleRequest, 20},                             // 149 ExtHoleRequest
    {&CMVSocketUDP4::ActExtHoleReply, 20},                               // 150 ExtHoleReply
};

void CMVSocketUDP4::Dispatch(const uint8_t* p, uint32_t len, const MV_UDP4_ADDR& from, Outbox& out) {
  const uint32_t action = p[1];
  if (action < MV_UDP4_ACT_FIRST || action > MV_UDP4_ACT_LAST) return;
  const Action& a = kActions[action - MV_UDP4_ACT_FIRST];
  if (a.handler == nullptr || len < a.minSize) return;
  (this->*a.handler)(p, len, from, out);
}
