// One node of the NAT meeting (tests/support/nat-meeting runs one per
// namespace): a socket module on the real UDP4 driver.
//   nat-meeting-node server DIR        the server role; writes DIR/server
//   nat-meeting-node relay ADDR DIR    a relay on ADDR whose nodes reach the
//                                      server by UDP; writes DIR/relay
//   nat-meeting-node helper ADDR DIR   a client that only stays reachable
//   nat-meeting-node peer NAME ADDR DIR [TARGET]
//                                      a client; writes DIR/NAME with its public
//                                      address; with TARGET (a peer's name) opens
//                                      a session to it through the server and
//                                      prints "PATH SECONDS"; with DIR/relay
//                                      it has that relay in its relay list
// Every node ends when DIR/stop appears. Environment: NAT_TIMEOUT (seconds),
// NAT_A_KIND and NAT_B_KIND (the path name of a session: direct when one side
// has no NAT, else hole).
#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "p2p/transport/mv_socket.h"
#include "tests/p2p/transport/session_fakes.h"
#include "tests/support/fake_relay.h"

using sessiontest::Ev;
using sessiontest::FakeNode;

namespace {

using Clock = std::chrono::steady_clock;

MV_ADDR Ip(const char* ip, uint16_t port) {
  MV_ADDR a{};
  if (inet_pton(AF_INET, ip, &a.ip[3]) != 1) {
    std::fprintf(stderr, "nat-meeting-node: bad address %s\n", ip);
    std::exit(2);
  }
  a.port = port;
  return a;
}

std::string IpText(const MV_ADDR& a) {
  char ip[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a.ip[3], ip, sizeof(ip));
  return ip;
}

std::string Text(const MV_ADDR& a) { return IpText(a) + " " + std::to_string(a.port); }

void Write(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  std::ofstream(tmp) << text << "\n";
  std::rename(tmp.c_str(), path.c_str());
}

bool Exists(const std::string& path) { return std::ifstream(path).good(); }

// Waits for a file that names an address; false at the deadline or a stop.
bool ReadAddr(const std::string& dir, const std::string& name, MV_ADDR* out, Clock::time_point end) {
  while (Clock::now() < end && !Exists(dir + "/stop")) {
    std::ifstream f(dir + "/" + name);
    std::string ip;
    unsigned port = 0;
    if (f >> ip >> port) {
      *out = Ip(ip.c_str(), static_cast<uint16_t>(port));
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

struct Node {
  Node(bool server, const MV_ADDR& own) {
    sock.timing.tickMs = 0;
    MV_SOCK_PARAM param{};
    param.usServer = server ? 1 : 0;
    // The relay type is given up as soon as UDP would be, so that the round in which the
    // called side is asked for the relay type comes well within one session's start.
    param.usTryLimit[MV_ADDR_TYPE_TCP4_V4] = 3;
    sock.SetParam(&param);
    sock.SetNode(&node);
    sock.SetAddr(&own);
    node.onEvent = [this](const Ev& ev) {
      if (ev.code == MV_SOCK_EVENT_REQUEST) sock.Add(nullptr, ev.v3, 1000 + nextTag++);
      return 1u;
    };
  }
  ~Node() {
    stop = true;
    if (ticker.joinable()) ticker.join();
    sock.Clean();
  }
  // The 50 ms tick in real time.
  void Run() {
    ticker = std::thread([this] {
      auto next = Clock::now();
      while (!stop) {
        sock.TimerProc();
        next += std::chrono::milliseconds(50);
        std::this_thread::sleep_until(next);
      }
    });
  }
  bool Address(MV_ADDR* a, uint32_t kind, Clock::time_point end) {
    while (Clock::now() < end) {
      if (sock.GetAddr(a, kind) == 1 && a->port != 0 && a->ip[3] != 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  bool Connected(uint32_t tag) {
    for (const Ev& ev : node.Of(MV_SOCK_EVENT_CONNECT)) {
      if (ev.v3 == tag) return true;
    }
    return false;
  }

  FakeNode node;
  CMVSocket sock;
  std::atomic<uint32_t> nextTag{0};
  std::atomic<bool> stop{false};
  std::thread ticker;
};

void WaitStop(const std::string& dir, Clock::time_point end) {
  while (Clock::now() < end && !Exists(dir + "/stop")) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: nat-meeting-node server DIR | helper ADDR DIR | peer NAME ADDR DIR [TARGET]\n");
    return 2;
  }
  const char* t = std::getenv("NAT_TIMEOUT");
  const int timeout = t != nullptr && std::atoi(t) > 0 ? std::atoi(t) : 60;
  const auto end = Clock::now() + std::chrono::seconds(timeout + 20);
  const std::string mode = argv[1];
  if (mode == "server") {
    const std::string dir = argv[2];
    const char* ip = std::getenv("NAT_SERVER_ADDR");
    Node n(true, Ip(ip != nullptr ? ip : "192.0.2.10", 0));
    if (n.sock.Initialize() != 1 || n.sock.SetSelfName("S") != 1) return 1;
    n.Run();
    MV_ADDR a{};
    if (!n.Address(&a, MV_ADDR_IPV4, end)) return 1;
    Write(dir + "/server", Text(a));
    WaitStop(dir, end);
    return 0;
  }
  if (mode == "relay") {
    if (argc < 4) return 2;
    const std::string dir = argv[3];
    MV_ADDR svr{};
    if (!ReadAddr(dir, "server", &svr, end)) return 1;
    brisca::test::FakeRelay relay(false, &svr, Ip(argv[2], 0).ip[3]);
    Write(dir + "/relay", Text(relay.Address()));
    WaitStop(dir, end);
    std::fprintf(stderr, "nat-meeting-node relay: %u nodes, %llu frames forwarded\n", relay.Nodes(),
                 static_cast<unsigned long long>(relay.Forwarded()));
    return 0;
  }
  if ((mode != "helper" || argc < 4) && (mode != "peer" || argc < 5)) return 2;
  const bool peer = mode == "peer";
  const std::string name = peer ? argv[2] : "helper";
  const MV_ADDR own = Ip(argv[peer ? 3 : 2], 0);
  const std::string dir = argv[peer ? 4 : 3];
  const char* target = peer && argc > 5 ? argv[5] : nullptr;
  MV_ADDR svr{};
  if (!ReadAddr(dir, "server", &svr, end)) return 1;
  Node n(false, own);
  MV_ADDR relay{};
  if (peer && ReadAddr(dir, "relay", &relay, Clock::now() + std::chrono::seconds(5))) {
    MV_RELAY_ITEM item{};
    std::snprintf(item.szAddr, sizeof(item.szAddr), "%s:%u", IpText(relay).c_str(), relay.port);
    if (n.sock.SetRelayList(&item, 1) != 1) return 1;
  }
  if (n.sock.Initialize() != 1 || n.sock.SetSelfName(name.c_str()) != 1) return 1;
  n.sock.SetSvrAddr(&svr);
  n.Run();
  // Logged in to the server: it knows this node from then on.
  MV_ADDR login = svr;
  n.sock.Add(&login, 0, 1);
  const auto loginEnd = Clock::now() + std::chrono::seconds(timeout);
  while (Clock::now() < loginEnd && !n.Connected(1)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  MV_ADDR pub{};
  if (!n.Connected(1) || !n.Address(&pub, MV_ADDR_IPV4, loginEnd)) {
    std::fprintf(stderr, "nat-meeting-node %s: no login to the server\n", name.c_str());
    if (target != nullptr) std::printf("none %d\n", timeout);
    return target != nullptr ? 0 : 1;
  }
  if (peer) Write(dir + "/" + name, Text(pub));
  if (target == nullptr) {
    WaitStop(dir, end);
    return 0;
  }
  MV_ADDR peerAddr{};
  if (!ReadAddr(dir, target, &peerAddr, end)) {
    std::printf("none %d\n", timeout);
    return 0;
  }
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::seconds(timeout);
  MV_ADDR to = peerAddr;
  const int32_t index = n.sock.Add(&to, 0, 2);
  if (index >= 0) n.sock.SetPeerAddr(static_cast<uint32_t>(index), &svr);
  while (index >= 0 && Clock::now() < deadline && !n.Connected(2)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::string path = "none";
  if (index >= 0 && n.Connected(2)) {
    MV_ADDR main{}, remote{}, via{};
    uint32_t through = 0;
    n.sock.GetPeerAddrInfo(static_cast<uint32_t>(index), &through, &main, nullptr, &remote, &via, nullptr);
    const char* ka = std::getenv("NAT_A_KIND");
    const char* kb = std::getenv("NAT_B_KIND");
    const bool open = (ka != nullptr && std::strcmp(ka, "none") == 0) || (kb != nullptr && std::strcmp(kb, "none") == 0);
    if (remote.ip[3] == peerAddr.ip[3]) {
      path = open ? "direct" : "hole";
    } else {
      path = "proxy";
    }
    std::fprintf(stderr, "nat-meeting-node %s: session to %s, remote %s, through %u\n", name.c_str(),
                 Text(peerAddr).c_str(), Text(remote).c_str(), through);
  }
  std::printf("%s %.1f\n", path.c_str(), path == "none" ? static_cast<double>(timeout) : seconds);
  std::fflush(stdout);
  return 0;
}
