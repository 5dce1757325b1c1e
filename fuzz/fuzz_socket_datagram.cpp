// Arriving datagrams through the socket process's receive dispatch: the
// classification, the relay header and the hand-up to the module.
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "p2p/transport/mv_relay_header.h"
#include "p2p/transport/mv_socket_proc.h"
#include "tests/support/stub_socket_driver.h"

namespace {

// A driver that starts and sends nothing: the fuzzer plays its receive side.
using NullDriver = brisca::test::StubSocketDriver;

class CheckingModule final : public IMVSocketOwner {
 public:
  void RecvSwitch(const MV_ADDR*, MV_BUF* packet, uint32_t) override {
    if (packet->length < MV_PACKET_MIN || packet->offset > packet->size ||
        packet->length > packet->size - packet->offset) {
      std::abort();
    }
    const uint8_t* p = packet->data + packet->offset;
    if (p[1] >= MV_ACT_CONTROL_FIRST) std::abort();
    volatile uint8_t sink = p[packet->length - 1];
    (void)sink;
  }
  void SockEventConnect(uint32_t, uint32_t) override {}
  void SockEventAddrChange() override {}
};

MV_ADDR Addr(uint32_t ip, uint16_t port) {
  MV_ADDR a{};
  a.ip[3] = htonl(ip);
  a.port = port;
  return a;
}

struct Rig {
  Rig() {
    proc.SetDriver(MV_DRIV_UDP4, std::make_unique<NullDriver>());
    MV_SOCK_PROC_INIT init{};
    init.uServer = 0;
    init.uSockCount = 4;
    proc.Initialize(&init);
    const MV_ADDR peer = Addr(0x7F000001, 5000);
    proc.PeerAdd(&peer, 0x10001);
  }
  CheckingModule module;
  CMVSocketProc proc{&module};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Rig rig;
  if (size == 0 || size > 4096) return 0;
  // The first byte picks the source: the known peer or a stranger.
  const MV_ADDR from = (data[0] & 1) ? Addr(0x7F000001, 5000) : Addr(0x7F000002, 6000);
  std::vector<uint8_t> bytes(data + 1, data + size);
  const MV_DATAGRAM_INFO info = mvDatagramClassify(bytes.data(), static_cast<uint32_t>(bytes.size()), &from);
  if (info.kind != MvDatagramKind::Drop && info.offset + info.length > bytes.size()) std::abort();
  MV_BUF buf{bytes.data(), 0, static_cast<uint32_t>(bytes.size()), static_cast<uint32_t>(bytes.size()), 0};
  rig.proc.Receive(MV_ADDR_TYPE_UDP4, &from, &buf, data[0] >> 4);
  return 0;
}
