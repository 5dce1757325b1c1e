// A relay for P2P nodes: forwards tunnel frames between the nodes connected to it, over the TCP
// and the HTTP framing the engine's relay tunnels speak.
//
// - Listens on an IPv4 address and, when asked, an IPv6 address, on the ports given (0: the
//   kernel's choice; port(), portV6()).
// - A connection's first four bytes choose its framing: "GET " or "POST" is an HTTP leg,
//   anything else the TCP framing (frames from the first byte).
// - TCP framing: the connection is one node. HTTP framing: a GET request head (up to its blank
//   line) makes a node, answered with
//   "HTTP/1.1 200 OK\r\nContent-Type:*/*\r\nmvRelay-Cookie:<id>/<secret>\r\n\r\n", after which
//   the GET leg carries the frames for that node; a POST request head whose mvRelay-Cookie line
//   echoes <id>/<secret> joins that node and its body is the node's frames. A POST with an
//   unknown cookie is closed. The secret is random per node.
// - Frames: 2-byte big-endian payload length, type, 0, 16 address bytes, 2-byte port, 2-byte
//   second value, payload. Each node has a relayed IPv4 and IPv6 address (Options::relayed).
//   Type 4 is answered with type 5 carrying the IPv4 one, type 6 with type 7 carrying the IPv6
//   one. Type 0 goes to the node whose relayed IPv4 address (address and port) is the frame's,
//   as type 1 from the sender's relayed IPv4 address; type 2 likewise as type 3 with the IPv6
//   addresses. Frames to unknown nodes and of other types are dropped.
// - Bounds: at most maxConnections connections (more are closed when accepted); a connection
//   holds at most maxBuffered bytes not yet sent: frames beyond that are dropped, as a
//   congested link drops packets.
// - With a UDP gateway (Options::udpGateway, the P2P server the nodes log in to): each node gets
//   a UDP socket on the listening address of the gateway's family (for IPv4 on any address: the
//   address the node connected to) whose address becomes its relayed address of that family: a
//   node that tries the relay reaches the server through it, and the server answers there.
//   A type 0 (IPv4) or type 2 (IPv6) frame to the gateway goes out as a datagram from the
//   sender's socket; a datagram from the gateway to a node's socket comes to that node as type
//   1 or 3 from the gateway. Datagrams from anyone else are dropped.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "p2p/transport/mv_addr.h"

namespace brisca {

class P2PRelay {
 public:
  struct Options {
    uint32_t ipv4 = htonl(INADDR_LOOPBACK);  // network order
    uint16_t port = 0;
    std::optional<in6_addr> ipv6;
    uint16_t portV6 = 0;
    uint32_t maxConnections = 1024;
    size_t maxBuffered = 1 << 20;
    // The relayed addresses of node n (1 to 65535, unique among the nodes connected) that
    // reached the relay at local; empty: local's address with port n, and for the other family
    // the IPv4 address as an IPv4-mapped IPv6 one (or the IPv6 one's low word).
    std::function<void(uint32_t n, const MV_ADDR& local, MV_ADDR* v4, MV_ADDR* v6)> relayed;
    std::optional<MV_ADDR> udpGateway;
    bool keepHeads = false;  // keep the HTTP request heads seen, for Heads()
  };

  // Throws std::runtime_error when a socket cannot be made or bound.
  explicit P2PRelay(Options options);
  ~P2PRelay();
  P2PRelay(const P2PRelay&) = delete;
  P2PRelay& operator=(const P2PRelay&) = delete;

  uint16_t port() const { return port_; }
  uint16_t portV6() const { return portV6_; }
  MV_ADDR Address() const;  // the IPv4 listening address:port()

  // Connections are accepted and read but never answered: a relay that never answers.
  void SetMute(bool mute) { mute_ = mute; }
  // Every connection is reset (RST) at once; the listeners stay.
  void ResetAll();

  uint32_t Accepted() const { return accepted_.load(); }
  uint32_t Refused() const { return refused_.load(); }
  uint32_t Nodes() const { return nodes_.load(); }
  uint64_t Forwarded() const { return forwarded_.load(); }
  uint64_t ForwardedBytes() const { return forwardedBytes_.load(); }
  uint64_t Dropped() const { return dropped_.load(); }
  std::vector<std::string> Heads();

 private:
  struct Conn;
  struct Node;
  void Run();
  void Accept(int listenFd);
  // Handles the bytes held by c; false when c must close.
  bool Handle(Conn& c);
  bool HandleFrames(Conn& c, Node& node);
  // Null when no node number or UDP socket is left.
  Node* NewNode(Conn& c);
  uint32_t FreeNodeNumber();
  void ReadUdp(Node& node);
  void Deliver(Node& to, uint8_t type, const MV_ADDR& from, const uint8_t* payload, uint16_t len);
  bool Flush(Conn& c);
  void Drop(int fd);

  Options o_;
  int listenFd_ = -1;
  int listenFdV6_ = -1;
  int wakeFd_[2] = {-1, -1};
  uint16_t port_ = 0;
  uint16_t portV6_ = 0;
  std::atomic<bool> mute_{false};
  std::atomic<bool> reset_{false};
  std::atomic<bool> stop_{false};
  std::atomic<uint32_t> accepted_{0};
  std::atomic<uint32_t> refused_{0};
  std::atomic<uint32_t> nodes_{0};
  std::atomic<uint64_t> forwarded_{0};
  std::atomic<uint64_t> forwardedBytes_{0};
  std::atomic<uint64_t> dropped_{0};
  std::mutex lock_;  // heads_
  std::vector<std::string> heads_;
  // Select-thread state.
  std::map<int, std::unique_ptr<Conn>> conns_;
  std::map<uint32_t, std::unique_ptr<Node>> nodeTable_;
  uint32_t nextNode_ = 1;
  std::chrono::steady_clock::time_point acceptAgain_{};
  std::thread thread_;
};

}  // namespace brisca
