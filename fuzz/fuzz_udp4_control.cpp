// Datagrams from the network into the UDP4 driver (both roles) and connect
// records into the connect state machine of a client and of a server.
// Input: byte 0 picks the target and the sender, byte 1 bit 0 runs a second
// tick first; the rest is the datagram.
#include <arpa/inet.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "fuzz/udp4_net.h"
#include "p2p/transport/mv_relay_header.h"
#include "p2p/transport/mv_socket_proc.h"
#include "p2p/transport/mv_socket_udp4.h"
#include "tests/support/stub_socket_driver.h"

namespace {

using fuzzrig::Ipv4Addr;

// Each input delivers one datagram to one of four receivers: a client or server CMVSocketUDP4, or
// a client or server CMVSocketProc. The drivers pick the bytes up from net.next in SelectProc, and
// CheckingProc checks what they hand up; the process rigs get the bytes straight through Receive.
// The rigs are static, so state carries over and a failure can depend on earlier inputs. Entry 0
// of this table is also the server address given to every rig.
const MV_ADDR kSenders[4] = {Ipv4Addr("203.0.113.1", 7000), Ipv4Addr("198.51.100.20", 1),
                             Ipv4Addr("198.51.100.30", 6000),
                             Ipv4Addr("192.0.2.9", 9)};

// The process side of the driver: checks what it hands up.
class CheckingProc final : public IMVSocketProc {
 public:
  void OnAddrUpdate(uint32_t, const MV_ADDR*, uint32_t) override {}
  void RegisterSocket(uint32_t, MV_SOCK_FD, uint32_t, uint32_t) override {}
  uint32_t Receive(uint32_t, const MV_ADDR*, MV_BUF* d, uint32_t) override {
    // The order matters: once offset is known to be at most size, size - offset cannot wrap,
    // whereas offset + length could.
    if (d->length < 4 || d->offset > d->size || d->length > d->size - d->offset) std::abort();
    // Touches the last byte so that a memory checker notices a length beyond the real buffer;
    // volatile keeps the read from being dropped.
    volatile uint8_t sink = d->data[d->offset + d->length - 1];
    (void)sink;
    return 0;
  }
  uint32_t OnGetRelay(uint32_t, uint32_t, uint32_t, MV_ADDR*) override { return 0; }
  uint32_t PostMessage(uint32_t, uint32_t, uint32_t, uint32_t) override { return 1; }
  void OnConnect(uint32_t, const MV_ADDR*, uint32_t) override {}
};

struct Udp4Rig {
  explicit Udp4Rig(uint32_t server) : drv(&net) {
    drv.Initialize(&proc, server, 64, 0);
    const MV_ADDR own = Ipv4Addr(server ? "203.0.113.1" : "192.168.1.10", 40000);
    drv.SetOwnAddr(&own);
    drv.SetSvrAddr(&kSenders[0]);
    drv.Enable(0, 1);
  }
  // Stays declared before drv, whose constructor takes its address, so that it is also destroyed
  // after drv.
  fuzzrig::DatagramNet net{"192.168.1.10", false};
  CheckingProc proc;
  CMVSocketUDP4 drv;
  uint32_t tick = 1000;
};

// A driver for the socket process that reports an address when enabled and
// sends nothing anywhere.
class QuietDriver final : public brisca::test::StubSocketDriver {
 public:
  uint32_t Enable(uint32_t type, uint32_t flag) override {
    // The posted values 0 and 1 are the ones MessageProc tests for before it reports the address.
    if (flag != 0) m_proc->PostMessage(type, 0, 1, 0);
    return 1;
  }
  void MessageProc(uint32_t code, uint32_t p1, uint32_t) override {
    const MV_ADDR own = Ipv4Addr("198.51.100.7", 40000);
    if (code == 0 && p1 == 1) m_proc->OnAddrUpdate(0, &own, 0);
  }
};

class NullOwner final : public IMVSocketOwner {
 public:
  void RecvSwitch(const MV_ADDR*, MV_BUF*, uint32_t) override {}
  void SockEventConnect(uint32_t, uint32_t) override {}
  void SockEventAddrChange() override {}
};

struct ProcRig {
  explicit ProcRig(uint32_t server) {
    proc.timing.secondMs = 3600000;
    proc.SetDriver(MV_DRIV_UDP4, std::make_unique<QuietDriver>());
    MV_SOCK_PROC_INIT init{};
    init.uServer = server;
    init.uSockCount = 8;
    const MV_ADDR own = Ipv4Addr("198.51.100.7", 40000);
    proc.SetAddr(&own);
    proc.Initialize(&init);
    proc.SetSvrAddr(&kSenders[0]);
    // Waits up to 1000 sleeps of 1 ms for the client's entry 0 to become ready; a server leaves at
    // once. The inner block drops the lock before each sleep, so that other threads can take it.
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard<std::recursive_mutex> lock(proc.Lock());
        if (server || proc.TypeEntry(0)->uStatus == MV_ADDR_STATUS_READY) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Starts at 1 because sender 0 is the server; the peers get 0x10001 to 0x10003.
    for (uint32_t i = 1; i < 4; ++i) proc.PeerAdd(&kSenders[i], 0x10000 + i);
  }
  NullOwner owner;
  CMVSocketProc proc{&owner};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Udp4Rig client(0), server(1);
  static ProcRig procClient(0), procServer(1);
  if (size < 2 || size > 4096) return 0;
  const uint32_t target = data[0] & 3;
  // With data[0] = 0x0D, the low two bits give target 1, the server driver, and the next two give
  // sender 3.
  const MV_ADDR& from = kSenders[(data[0] >> 2) & 3];
  const bool tick = (data[1] & 1) != 0;
  std::vector<uint8_t> bytes(data + 2, data + size);
  if (target < 2) {
    Udp4Rig& rig = target == 0 ? client : server;
    // The rig's clock moves only here: the first tick passes 2000, and later inputs go on from
    // there.
    if (tick) rig.drv.TimerProc(rig.tick += 1000);
    rig.net.next = bytes;
    rig.net.from = from;
    rig.drv.SelectProc(10, MV_SEL_READ, 0, rig.tick);
    return 0;
  }
  ProcRig& rig = target == 2 ? procClient : procServer;
  if (tick) rig.proc.Tick();
  MV_BUF buf{bytes.data(), 0, static_cast<uint32_t>(bytes.size()), static_cast<uint32_t>(bytes.size()), 0};
  rig.proc.Receive(MV_ADDR_TYPE_UDP4, &from, &buf, 0);
  return 0;
}
