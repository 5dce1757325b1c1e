// A relay for tests: forwards tunnel frames between the nodes connected to it.
//
// Contract:
// - Listens on 127.0.0.1, or on the IPv4 address given (network order), and
//   on ::1 with listenV6, on a port of the kernel's choice (port(), portV6()).
// - A connection's first four bytes choose its framing: "GET " or "POST" is
//   an HTTP leg, anything else the TCP framing (frames from the first byte).
// - TCP framing: the connection is one node. HTTP framing: a GET request head
//   (up to its blank line) makes a node, answered with
//   "HTTP/1.1 200 OK\r\nContent-Type:*/*\r\nmvRelay-Cookie:<id>/<secret>\r\n\r\n",
//   after which the GET leg carries the frames for that node; a POST request
//   head whose mvRelay-Cookie line echoes <id>/<secret> joins that node and
//   its body is the node's frames. A POST with an unknown cookie is closed.
// - Frames: 2-byte big-endian payload length, type, 0, 16 address bytes,
//   2-byte port, 2-byte second value, payload. Node N (from 1) has the
//   relayed addresses 192.0.2.N:(40000 + N) and [2001:db8::N]:(40000 + N).
//   Type 4 is answered with type 5 carrying the IPv4 one, type 6 with type 7
//   carrying the IPv6 one. Type 0 goes to the node whose relayed IPv4 address
//   (address and port) is the frame's, as type 1 from the sender's relayed
//   IPv4 address; type 2 likewise as type 3 with the IPv6 addresses. Frames
//   to unknown nodes and of other types are dropped.
// - SetMute(true): connections are accepted and read but never answered: a
//   relay, or an HTTP proxy, that never answers.
// - With a UDP gateway addr (constructor, on 127.0.0.1 or ::1): each node
//   gets a UDP socket on the listening address of addr's family whose address becomes
//   its relayed address of that family. A type 0 (IPv4) or type 2 (IPv6)
//   frame to addr (no node has it) goes out as a datagram from the sender's
//   socket; a datagram from addr to a node's socket comes to that node as
//   type 1 or 3 from addr. Datagrams from anyone else are dropped: other
//   nodes reach a relayed node only through the relay's tunnels.
// - ResetAll(): every connection is reset (RST) at once; the listener stays.
// - Counters and the request heads seen are for the test's checks.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "p2p/transport/mv_addr.h"

namespace brisca::test {

class FakeRelay {
 public:
  explicit FakeRelay(bool listenV6 = false, const MV_ADDR* udpGateway = nullptr, uint32_t ipv4 = htonl(INADDR_LOOPBACK));
  ~FakeRelay();
  FakeRelay(const FakeRelay&) = delete;
  FakeRelay& operator=(const FakeRelay&) = delete;

  uint16_t port() const { return port_; }
  uint16_t portV6() const { return portV6_; }
  MV_ADDR Address() const;  // the IPv4 listening address:port()
  // The relayed addresses of node n (from 1).
  static MV_ADDR RelayedV4(uint32_t n);
  static MV_ADDR RelayedV6(uint32_t n);

  void SetMute(bool mute) { mute_ = mute; }
  void ResetAll();

  uint32_t Accepted() const { return accepted_.load(); }
  uint32_t Nodes() const { return nodes_.load(); }
  uint64_t Forwarded() const { return forwarded_.load(); }
  uint64_t ForwardedBytes() const { return forwardedBytes_.load(); }
  std::vector<std::string> Heads();

 private:
  struct Conn;
  struct Node;
  void Run();
  void Accept(int listenFd);
  // Handles the bytes held by c; false when c must close.
  bool Handle(Conn& c);
  bool HandleFrames(Conn& c, Node& node);
  Node& NewNode(Conn& c);
  void ReadUdp(Node& node);
  void Deliver(Node& to, uint8_t type, const MV_ADDR& from, const uint8_t* payload, uint32_t len);
  static void Queue(Conn& c, const void* data, size_t len);
  static bool Flush(Conn& c);
  void Drop(int fd);

  uint32_t ipv4_;
  int listenFd_ = -1;
  int listenFdV6_ = -1;
  int wakeFd_[2] = {-1, -1};
  uint16_t port_ = 0;
  uint16_t portV6_ = 0;
  std::atomic<bool> mute_{false};
  bool udpGateway_ = false;
  MV_ADDR gateway_{};
  std::atomic<bool> reset_{false};
  std::atomic<bool> stop_{false};
  std::atomic<uint32_t> accepted_{0};
  std::atomic<uint32_t> nodes_{0};
  std::atomic<uint64_t> forwarded_{0};
  std::atomic<uint64_t> forwardedBytes_{0};
  std::mutex lock_;  // heads_
  std::vector<std::string> heads_;
  // Select-thread state.
  std::map<int, std::unique_ptr<Conn>> conns_;
  std::map<uint32_t, std::unique_ptr<Node>> nodeTable_;
  uint32_t nextNode_ = 1;
  std::thread thread_;
};

}  // namespace brisca::test
