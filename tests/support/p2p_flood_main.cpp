// p2p-flood: hostile traffic against a P2P server and its clients, and a count of every byte
// they send back and to whom.
//   p2p-flood --server A:P --kind K [--peer A:P]... [--rate N] [--sources N] [--seconds N]
//             [--linger N] [--source-base A] [--ports N] [--victim-base A] [--victims N] [--user U]
// Each source is a UDP socket of its own, N to an address, on source-base, source-base + 1, ... (any address of
// 127/8 on loopback; in a namespace, addresses routed to lo, e.g. `ip route add local
// 10.9.0.0/16 dev lo`). Victims send nothing: forged headers and records name them. Replies
// are counted with a raw socket when one can be opened (root: every port of every flood
// address), else on the sources' and victims' own sockets. Kind guess runs engine nodes that
// log in as --user with wrong passwords from the first few sources.
// Prints, after the flood and the linger time:
//   flood kind=K sources=N datagrams=D bytes=B seconds=S
//   from name=server|peer addr=A:P datagrams=D bytes=B addresses=N over=N worst=A:P worst_in=B worst_out=B after=B actions=A:B,...
// (over: addresses that got more bytes from it than they sent it; worst: the one with the largest
// excess; after: what arrived from 1 s after the flood to the linger's end; actions: bytes by the
// action byte of what it sent.)
//   guess attempts=N answered=N refused=N busy=N accepted=N
// (refused: the password was checked and wrong; busy: the server would not check it yet.)
#include <arpa/inet.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "p2p/session/mv_session_sockets.h"
#include "p2p/transport/mv_timer.h"
#include "tests/p2p/session/support/test_client.h"
#include "tests/support/p2p_flood_packets.h"
#include "tests/support/wait_for.h"

namespace {

using brisca::test::FloodDatagram;
using brisca::test::FloodKind;
using brisca::test::FloodPackets;
using brisca::test::FloodTargets;
using Clock = std::chrono::steady_clock;

volatile std::sig_atomic_t g_stop = 0;

struct Options {
  MV_ADDR server{};
  std::vector<MV_ADDR> peers;
  FloodKind kind = FloodKind::Random;
  uint32_t rate = 2000, sources = 1000, seconds = 20, linger = 3, victims = 32;
  uint32_t ports = 1;  // sources per address
  uint32_t sourceBase = 0, victimBase = 0;  // network order
  std::string user = "_CMR_CAM7";
};

int Usage() {
  std::fprintf(stderr,
               "usage: p2p-flood --server A:P --kind K [--peer A:P]... [--rate N] [--sources N] [--seconds N]\n"
               "                 [--linger N] [--source-base A] [--ports N] [--victim-base A] [--victims N] [--user U]\n");
  return 2;
}

bool ParseEndpoint(const std::string& text, MV_ADDR* out) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  *out = MV_ADDR{};
  if (inet_pton(AF_INET, text.substr(0, colon).c_str(), &out->ip[3]) != 1) return false;
  out->port = static_cast<uint16_t>(std::strtoul(text.c_str() + colon + 1, nullptr, 10));
  return out->port != 0;
}

std::string Text(uint32_t ip, uint16_t port) {
  char b[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &ip, b, sizeof b);
  return std::string(b) + ":" + std::to_string(port);
}
std::string Text(const MV_ADDR& a) { return Text(a.ip[3], a.port); }

uint64_t Key(uint32_t ip, uint16_t port) { return uint64_t{ip} << 16 | port; }
uint64_t Key(const MV_ADDR& a) { return Key(a.ip[3], a.port); }

uint32_t Next(uint32_t ipNet, uint32_t add) { return htonl(ntohl(ipNet) + add); }

struct Endpoint {
  int fd = -1;
  MV_ADDR addr{};
};

// A UDP socket on ip (network order), port chosen by the system.
bool OpenEndpoint(uint32_t ip, Endpoint* out) {
  out->fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (out->fd < 0) return false;
  const int one = 1;
  ::setsockopt(out->fd, IPPROTO_IP, IP_FREEBIND, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = ip;
  socklen_t len = sizeof sa;
  if (::bind(out->fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::getsockname(out->fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
    return false;
  out->addr.ip[3] = ip;
  out->addr.port = ntohs(sa.sin_port);
  return true;
}

// What one address sent to a responder and what the responder sent it.
struct Tally {
  uint64_t in = 0, out = 0, datagrams = 0, after = 0;
};

class Counter {
 public:
  Counter(const Options& o, const std::vector<Endpoint>& sources, const std::vector<Endpoint>& victims) {
    responders_.push_back(o.server);
    for (const MV_ADDR& p : o.peers) responders_.push_back(p);
    tallies_.resize(responders_.size());
    actions_.resize(responders_.size());
    for (const auto& e : sources) ours_[Key(e.addr)] = true;
    for (const auto& e : victims) {
      ours_[Key(e.addr)] = true;
      victimIps_[e.addr.ip[3]] = true;
    }
    for (const auto& e : sources) sourceIps_[e.addr.ip[3]] = true;
  }
  void Sent(const MV_ADDR& from, const MV_ADDR& to, size_t bytes) {
    const int r = Responder(to.ip[3], to.port);
    if (r >= 0) tallies_[r][Key(from)].in += bytes;
  }
  // A datagram that reached one of the flood's addresses (any port of a flood address with
  // the raw socket).
  void Received(uint32_t srcIp, uint16_t srcPort, uint32_t dstIp, uint16_t dstPort, const uint8_t* data,
                size_t bytes) {
    const uint64_t dst = Key(dstIp, dstPort);
    if (!ours_.count(dst) && !victimIps_.count(dstIp) && !sourceIps_.count(dstIp)) return;
    const int r = Responder(srcIp, srcPort);
    if (r < 0) return;
    Tally& t = tallies_[r][dst];
    t.out += bytes;
    actions_[r][bytes >= 2 ? data[1] : 0] += bytes;
    ++t.datagrams;
    if (lingering_) t.after += bytes;
  }
  void Linger() { lingering_ = true; }
  void Print() const {
    for (size_t r = 0; r < responders_.size(); ++r) {
      uint64_t bytes = 0, datagrams = 0, over = 0, after = 0;
      uint64_t worstKey = 0;
      Tally worst;
      bool any = false;
      for (const auto& [k, t] : tallies_[r]) {
        bytes += t.out;
        datagrams += t.datagrams;
        after += t.after;
        if (t.out > t.in) ++over;
        const auto excess = [](const Tally& x) { return static_cast<int64_t>(x.out) - static_cast<int64_t>(x.in); };
        if (!any || excess(t) > excess(worst)) {
          worst = t;
          worstKey = k;
          any = true;
        }
      }
      std::printf("from name=%s addr=%s datagrams=%llu bytes=%llu addresses=%zu over=%llu worst=%s worst_in=%llu "
                  "worst_out=%llu after=%llu actions=%s\n",
                  r == 0 ? "server" : "peer", Text(responders_[r]).c_str(), static_cast<unsigned long long>(datagrams),
                  static_cast<unsigned long long>(bytes), tallies_[r].size(), static_cast<unsigned long long>(over),
                  Text(static_cast<uint32_t>(worstKey >> 16), static_cast<uint16_t>(worstKey)).c_str(),
                  static_cast<unsigned long long>(worst.in), static_cast<unsigned long long>(worst.out),
                  static_cast<unsigned long long>(after), Actions(r).c_str());
    }
  }

 private:
  // Bytes by the datagrams' action byte, "action:bytes,...".
  std::string Actions(size_t r) const {
    std::string out;
    for (const auto& [action, bytes] : actions_[r])
      out += (out.empty() ? "" : ",") + std::to_string(action) + ":" + std::to_string(bytes);
    return out.empty() ? "-" : out;
  }
  int Responder(uint32_t ip, uint16_t port) const {
    for (size_t i = 0; i < responders_.size(); ++i)
      if (responders_[i].ip[3] == ip && responders_[i].port == port) return static_cast<int>(i);
    return -1;
  }
  std::vector<MV_ADDR> responders_;
  std::vector<std::map<uint64_t, Tally>> tallies_;
  std::vector<std::map<uint8_t, uint64_t>> actions_;
  std::map<uint64_t, bool> ours_;
  std::map<uint32_t, bool> victimIps_, sourceIps_;
  bool lingering_ = false;
};

// Every UDP datagram this namespace carries, with its IP header (root only).
int OpenCapture() {
  const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return -1;
  const int size = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  return fd;
}

void ReadCapture(int fd, Counter* c) {
  uint8_t buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < static_cast<ssize_t>(sizeof(iphdr))) return;
    iphdr ip;
    std::memcpy(&ip, buf, sizeof ip);
    const size_t hl = size_t{ip.ihl} * 4;
    if (static_cast<size_t>(n) < hl + sizeof(udphdr)) continue;
    udphdr u;
    std::memcpy(&u, buf + hl, sizeof u);
    c->Received(ip.saddr, ntohs(u.source), ip.daddr, ntohs(u.dest), buf + hl + sizeof u,
                static_cast<size_t>(n) - hl - sizeof u);
  }
}

void ReadEndpoint(const Endpoint& e, bool count, Counter* c) {
  uint8_t buf[65536];
  for (;;) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(e.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return;
    if (count)
      c->Received(from.sin_addr.s_addr, ntohs(from.sin_port), e.addr.ip[3], e.addr.port, buf, static_cast<size_t>(n));
  }
}

// Logins with wrong passwords, one engine node after another on each of a few sources.
void Guess(const Options& o, Clock::time_point end) {
  std::atomic<uint64_t> attempts{0}, answered{0}, refused{0}, busy{0}, accepted{0};
  const size_t threads = std::min<size_t>(o.sources, 8);
  std::vector<std::thread> run;
  for (size_t t = 0; t < threads; ++t) {
    run.emplace_back([&, t] {
      // Addresses after the victims', so the answers they get are not counted as the flood's.
      const std::string own = "0:0:0:" + Text(Next(o.victimBase, o.victims + static_cast<uint32_t>(t)), 0) + ":0";
      for (uint64_t n = 0; Clock::now() < end && !g_stop; ++n) {
        sessiontest::TestClient client(std::make_unique<CMVSessionSockets>());
        if (client.node->SetAddr(own.c_str()) != 1 || !client.Start() || client.AddServer(o.server) == 0) break;
        const std::string pass = "guess-" + std::to_string(t) + "-" + std::to_string(n);
        ++attempts;
        client.Login(o.user.c_str(), pass.c_str(), 1);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (brisca::test::WaitFor([&] { return !client.Replies(1).empty() || g_stop; },
                                  static_cast<int>(std::max<int64_t>(left, 1)))) {
          const auto replies = client.Replies(1);
          if (!replies.empty()) {
            ++answered;
            const uint32_t word = replies[0].word;
            (word == 0 ? accepted : word == MV_PEER_ERR_CHECK ? refused : busy)++;
          }
        }
        client.node->Clean();
      }
    });
  }
  for (auto& th : run) th.join();
  std::printf("guess attempts=%llu answered=%llu refused=%llu busy=%llu accepted=%llu\n",
              static_cast<unsigned long long>(attempts.load()), static_cast<unsigned long long>(answered.load()),
              static_cast<unsigned long long>(refused.load()), static_cast<unsigned long long>(busy.load()),
              static_cast<unsigned long long>(accepted.load()));
}

bool ParseOptions(int argc, char** argv, Options* o) {
  inet_pton(AF_INET, "127.2.0.1", &o->sourceBase);
  inet_pton(AF_INET, "127.3.0.1", &o->victimBase);
  bool haveServer = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
    const auto number = [&](uint32_t* out) { *out = static_cast<uint32_t>(std::strtoul(v.c_str(), nullptr, 10)); };
    MV_ADDR peer{};
    if (a == "--server") haveServer = ParseEndpoint(v, &o->server);
    else if (a == "--peer" && ParseEndpoint(v, &peer)) o->peers.push_back(peer);
    else if (a == "--kind") {
      if (!brisca::test::ParseFloodKind(v, &o->kind)) return false;
    } else if (a == "--rate") number(&o->rate);
    else if (a == "--sources") number(&o->sources);
    else if (a == "--seconds") number(&o->seconds);
    else if (a == "--linger") number(&o->linger);
    else if (a == "--victims") number(&o->victims);
    else if (a == "--ports") number(&o->ports);
    else if (a == "--source-base") {
      if (inet_pton(AF_INET, v.c_str(), &o->sourceBase) != 1) return false;
    } else if (a == "--victim-base") {
      if (inet_pton(AF_INET, v.c_str(), &o->victimBase) != 1) return false;
    } else if (a == "--user") o->user = v;
    else return false;
  }
  return haveServer && o->rate > 0 && o->sources > 0 && o->ports > 0 && (argc % 2) == 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseOptions(argc, argv, &o)) return Usage();
  std::signal(SIGINT, [](int) { g_stop = 1; });
  std::signal(SIGTERM, [](int) { g_stop = 1; });
  rlimit nofile{};
  if (::getrlimit(RLIMIT_NOFILE, &nofile) == 0) {
    nofile.rlim_cur = nofile.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &nofile);
  }

  std::vector<Endpoint> sources(o.sources), victims(o.victims);
  for (uint32_t i = 0; i < o.sources; ++i) {
    if (!OpenEndpoint(Next(o.sourceBase, i / o.ports), &sources[i])) {
      std::fprintf(stderr, "p2p-flood: cannot bind source %s: %s\n", Text(Next(o.sourceBase, i / o.ports), 0).c_str(),
                   std::strerror(errno));
      return 1;
    }
  }
  for (uint32_t i = 0; i < o.victims; ++i) {
    if (!OpenEndpoint(Next(o.victimBase, i), &victims[i])) {
      std::fprintf(stderr, "p2p-flood: cannot bind victim %s\n", Text(Next(o.victimBase, i), 0).c_str());
      return 1;
    }
  }
  Counter counter(o, sources, victims);
  const int capture = OpenCapture();
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  const auto watch = [&](int fd, uint64_t tag) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = tag;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  };
  constexpr uint64_t kCaptureTag = ~uint64_t{0};
  if (capture >= 0) watch(capture, kCaptureTag);
  for (size_t i = 0; i < sources.size(); ++i) watch(sources[i].fd, i);
  for (size_t i = 0; i < victims.size(); ++i) watch(victims[i].fd, sources.size() + i);
  const auto endpointOf = [&](uint64_t tag) -> const Endpoint& {
    return tag < sources.size() ? sources[tag] : victims[tag - sources.size()];
  };

  FloodTargets targets;
  targets.server = o.server;
  targets.peers = o.peers;
  for (const Endpoint& v : victims) targets.victims.push_back(v.addr);
  FloodPackets packets(o.kind, targets, 0x5eed);

  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(o.seconds);
  std::thread guesser;
  if (o.kind == FloodKind::Guess) {
    if (mvTimerInit(16) != 1) return 1;
    guesser = std::thread([&] { Guess(o, end); });
  }
  uint64_t sent = 0, sentBytes = 0;
  FloodDatagram d;
  bool lingering = false, counting = false;
  for (;;) {
    const auto now = Clock::now();
    if (!lingering && (now >= end || g_stop)) lingering = true;
    // Answers to the last datagrams may still be on their way for a moment.
    if (!counting && now >= end + std::chrono::seconds(1)) {
      counting = true;
      counter.Linger();
    }
    if (lingering && (now >= end + std::chrono::seconds(o.linger) || g_stop)) break;
    // Every datagram due by now, source after source.
    if (!lingering && o.kind != FloodKind::Guess) {
      const uint64_t due =
          static_cast<uint64_t>(std::chrono::duration<double>(now - start).count() * o.rate);
      for (; sent < due; ++sent) {
        const Endpoint& s = sources[sent % sources.size()];
        packets.Next(s.addr, sent / sources.size(), &d);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = d.to.ip[3];
        to.sin_port = htons(d.to.port);
        if (::sendto(s.fd, d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0) {
          sentBytes += d.bytes.size();
          counter.Sent(s.addr, d.to, d.bytes.size());
        }
      }
    }
    epoll_event evs[256];
    const int n = ::epoll_wait(ep, evs, 256, 1);
    for (int i = 0; i < n; ++i) {
      if (evs[i].data.u64 == kCaptureTag) ReadCapture(capture, &counter);
      else ReadEndpoint(endpointOf(evs[i].data.u64), capture < 0, &counter);
    }
  }
  if (guesser.joinable()) guesser.join();
  std::printf("flood kind=%s sources=%u datagrams=%llu bytes=%llu seconds=%u capture=%d\n",
              brisca::test::FloodKindName(o.kind), o.sources, static_cast<unsigned long long>(sent),
              static_cast<unsigned long long>(sentBytes), o.seconds, capture >= 0 ? 1 : 0);
  counter.Print();
  std::fflush(stdout);
  return 0;
}
