// The session packet receive path: the parser, then a running socket module
// with a session in every state fed the same bytes as datagrams.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "p2p/transport/mv_socket.h"
#include "p2p/transport/mv_socket_packets.h"
#include "tests/p2p/transport/session_fakes.h"

namespace {

struct Rig {
  Rig() {
    auto p = std::make_unique<sessiontest::RecordingProc>();
    proc = p.get();
    sock = std::make_unique<CMVSocket>(std::move(p));
    sock->timing.tickMs = 0;
    MV_SOCK_PARAM param{};
    for (auto& r : param.usRecvRing) r = 4;
    sock->SetParam(&param);
    sock->SetNode(&node);
    sock->Initialize();
    sock->SetSelfName("F");
    for (uint16_t port = 1; port <= 3; ++port) {
      MV_ADDR a = sessiontest::Addr(port);
      sock->Add(&a, 0, port);
    }
    sock->WaitQuiet(1000);
  }
  sessiontest::FakeNode node;
  sessiontest::RecordingProc* proc;
  std::unique_ptr<CMVSocket> sock;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MV_SOCK_PACKET pkt;
  mvSockParse(data, static_cast<uint32_t>(size), &pkt);

  static Rig rigOnce;  // lives for the whole run
  Rig* rig = &rigOnce;
  // The first byte picks the sender (a bound session or a stranger); the
  // rest is one datagram, handed over with the module's 64 bytes of room.
  if (size < 1) return 0;
  const MV_ADDR from = sessiontest::Addr(static_cast<uint16_t>(1 + data[0] % 5));
  std::vector<uint8_t> space(64 + size - 1);
  if (size > 1) std::memcpy(space.data() + 64, data + 1, size - 1);
  MV_BUF buf{space.data(), 64, static_cast<uint32_t>(space.size()), static_cast<uint32_t>(size - 1), 0};
  rig->sock->RecvSwitch(&from, &buf, rig->proc->PeerSocket(&from));
  rig->sock->TimerProc();
  rig->sock->WaitQuiet(1000);
  rig->proc->Take();
  return 0;
}
