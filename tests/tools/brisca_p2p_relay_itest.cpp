// brisca-p2p-relay as a user runs it: nodes on loopback connect with the TCP or the HTTP
// framing, learn their relayed addresses and reach each other; the bounds on connections and
// on bytes held for a node that does not read; SIGTERM ends it cleanly.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <regex>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

#ifndef BRISCA_P2P_RELAY_PATH
#error "BRISCA_P2P_RELAY_PATH must name brisca-p2p-relay"
#endif

namespace {

using brisca::test::ChildProcess;
using Clock = std::chrono::steady_clock;

constexpr int kWaitMs = 10000;

// SIGTERM: the relay's exit status once it printed its last line.
int Stop(ChildProcess& relay) {
  relay.Terminate();
  relay.ReadUntil([](const std::string& o) { return o.find("stopped ") != std::string::npos && o.back() == '\n'; },
                  kWaitMs);
  return relay.Wait(kWaitMs);
}

uint16_t ReadyPort(ChildProcess& relay) {
  const std::regex ready(R"(ready port=(\d+)\n)");
  std::smatch m;
  if (!relay.ReadUntil([&](const std::string& o) { return std::regex_search(o, m, ready); }, kWaitMs)) return 0;
  return static_cast<uint16_t>(std::stoi(m[1]));
}

struct Addr {
  uint32_t ip = 0;  // network order
  uint16_t port = 0;
  bool operator==(const Addr&) const = default;
};

std::string Frame(uint8_t type, Addr to, const std::string& payload) {
  std::string f(24, '\0');
  f[0] = static_cast<char>(payload.size() >> 8);
  f[1] = static_cast<char>(payload.size());
  f[2] = static_cast<char>(type);
  std::memcpy(&f[16], &to.ip, 4);
  f[20] = static_cast<char>(to.port >> 8);
  f[21] = static_cast<char>(to.port);
  return f + payload;
}

// One connection to the relay.
class Link {
 public:
  explicit Link(uint16_t port, int waitMs = kWaitMs) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), waitMs_(waitMs) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Link() { ::close(fd_); }
  bool connected() const { return connected_; }
  bool Send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Reads until want bytes are held, the peer closes or the time passes; false unless held.
  bool Read(size_t want) {
    const auto end = Clock::now() + std::chrono::milliseconds(waitMs_);
    while (in_.size() < want && Clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        return false;
      }
      in_.append(buf, static_cast<size_t>(n));
    }
    return in_.size() >= want;
  }
  // The next frame: type, address, payload.
  bool Next(uint8_t* type, Addr* from, std::string* payload) {
    if (!Read(24)) return false;
    const size_t len = (static_cast<uint8_t>(in_[0]) << 8) | static_cast<uint8_t>(in_[1]);
    if (!Read(24 + len)) return false;
    *type = static_cast<uint8_t>(in_[2]);
    std::memcpy(&from->ip, &in_[16], 4);
    from->port = static_cast<uint16_t>((static_cast<uint8_t>(in_[20]) << 8) | static_cast<uint8_t>(in_[21]));
    *payload = in_.substr(24, len);
    in_.erase(0, 24 + len);
    return true;
  }
  // The relayed IPv4 address (a type 4 request answered by type 5).
  Addr Relayed() {
    uint8_t type = 0;
    Addr a;
    std::string payload;
    if (!Send(Frame(4, {}, "")) || !Next(&type, &a, &payload) || type != 5) return {};
    return a;
  }
  bool Closed() {
    Read(1 << 30);
    return closed_;
  }
  std::string& held() { return in_; }

 private:
  int fd_;
  int waitMs_;
  bool connected_ = false;
  bool closed_ = false;
  std::string in_;
};

TEST(BriscaP2pRelay, NodesOfBothFramingsReachEachOtherAndStrangersAreTurnedAway) {
  ChildProcess relay({BRISCA_P2P_RELAY_PATH, "--max-connections", "4"});
  const uint16_t port = ReadyPort(relay);
  ASSERT_NE(port, 0) << relay.out();

  // A node on the TCP framing and one on the HTTP framing, each with an address of its own.
  Link tcp(port), get(port), post(port);
  ASSERT_TRUE(tcp.connected() && get.connected() && post.connected());
  const Addr a = tcp.Relayed();
  EXPECT_EQ(a.ip, htonl(INADDR_LOOPBACK));
  ASSERT_NE(a.port, 0);
  ASSERT_TRUE(get.Send("GET / HTTP/1.1\r\nHost:x\r\nmvRelay-Cookie:0/0\r\n\r\n"));
  ASSERT_TRUE(get.Read(4));
  const std::regex cookie(R"(^HTTP/1\.1 200 OK\r\n[^]*mvRelay-Cookie:(\d+)/(\d+)\r\n\r\n)");
  std::smatch m;
  ASSERT_TRUE(get.Read(get.held().find("\r\n\r\n") + 4) && std::regex_search(get.held(), m, cookie)) << get.held();
  const std::string id = m[1], secret = m[2];
  get.held().erase(0, m.length(0));
  ASSERT_TRUE(post.Send("POST / HTTP/1.1\r\nHost:x\r\nContent-Length:1000000000000\r\nmvRelay-Cookie:" + id + "/" +
                        secret + "\r\n\r\n" + Frame(4, {}, "")));
  uint8_t type = 0;
  Addr b;
  std::string payload;
  ASSERT_TRUE(get.Next(&type, &b, &payload));
  EXPECT_EQ(type, 5);
  EXPECT_NE(b, a);

  // Frames both ways, each from the sender's relayed address.
  ASSERT_TRUE(tcp.Send(Frame(0, b, "to the HTTP node")));
  ASSERT_TRUE(get.Next(&type, &b, &payload));
  EXPECT_EQ(type, 1);
  EXPECT_EQ(b, a);
  EXPECT_EQ(payload, "to the HTTP node");
  ASSERT_TRUE(post.Send(Frame(0, a, "to the TCP node")));
  Addr from;
  ASSERT_TRUE(tcp.Next(&type, &from, &payload));
  EXPECT_EQ(type, 1);
  EXPECT_EQ(payload, "to the TCP node");

  // A POST that does not echo the secret is closed; so is a connection above the bound.
  Link forged(port);
  ASSERT_TRUE(forged.Send("POST / HTTP/1.1\r\nmvRelay-Cookie:" + id + "/" + std::to_string(std::stoul(secret) ^ 1) +
                          "\r\n\r\n"));
  EXPECT_TRUE(forged.Closed());
  Link fourth(port), fifth(port);
  EXPECT_TRUE(fifth.Closed());
  EXPECT_TRUE(fourth.Send(Frame(4, {}, "")));
  EXPECT_NE(fourth.Relayed().port, 0);

  EXPECT_EQ(Stop(relay), 0);
  EXPECT_NE(relay.out().find("refused=1\n"), std::string::npos) << relay.out();
}

TEST(BriscaP2pRelay, ANodeThatDoesNotReadLosesFramesAndTheRelayItsBoundOnly) {
  ChildProcess relay({BRISCA_P2P_RELAY_PATH, "--max-buffer", "65536"});
  const uint16_t port = ReadyPort(relay);
  ASSERT_NE(port, 0) << relay.out();
  Link sender(port), sink(port);
  const Addr to = sink.Relayed();
  ASSERT_NE(to.port, 0);
  ASSERT_NE(sender.Relayed().port, 0);
  // Far more than the sink's socket buffers and the relay's bound hold.
  const std::string frame = Frame(0, to, std::string(60000, 'x'));
  for (int i = 0; i < 400; ++i) ASSERT_TRUE(sender.Send(frame)) << i;
  // The sender is still served while the sink sleeps.
  EXPECT_NE(sender.Relayed().port, 0);
  EXPECT_EQ(Stop(relay), 0);
  const std::regex stopped(R"(stopped nodes=2 forwarded=(\d+) dropped=(\d+) refused=0\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(relay.out(), m, stopped)) << relay.out();
  EXPECT_GT(std::stoul(m[2]), 0u);
}

// Out of descriptors (each node takes a connection and, serving a server, a UDP socket): nodes
// beyond what the process may open are turned away, the relay stays up and takes nodes again
// once some left.
TEST(BriscaP2pRelay, RunningOutOfDescriptorsTurnsNodesAwayAndNothingElse) {
  ChildProcess relay({"/usr/bin/prlimit", "--nofile=24:24", BRISCA_P2P_RELAY_PATH, "--server", "127.0.0.1:9"});
  const uint16_t port = ReadyPort(relay);
  ASSERT_NE(port, 0) << relay.out();
  std::vector<std::unique_ptr<Link>> nodes;
  size_t served = 0;
  // A node the relay cannot take waits in the listener's queue: each is given a second.
  for (int i = 0; i < 20; ++i) {
    nodes.push_back(std::make_unique<Link>(port, 1000));
    if (nodes.back()->connected() && nodes.back()->Relayed().port != 0) ++served;
  }
  EXPECT_GT(served, 0u);
  EXPECT_LT(served, nodes.size());
  nodes.clear();
  // Once they left, a node is served again.
  bool again = false;
  for (int i = 0; i < 20 && !again; ++i) {
    Link late(port, 1000);
    again = late.connected() && late.Relayed().port != 0;
  }
  EXPECT_TRUE(again);
  EXPECT_EQ(Stop(relay), 0) << relay.out();
}

}  // namespace
