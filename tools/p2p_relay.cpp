#include "tools/p2p_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "tools/p2p_relay_wire.h"

namespace brisca {

namespace {

constexpr size_t kHeadMax = 8192;
constexpr uint32_t kNodeMax = 65535;
constexpr int64_t kAcceptRestMs = 100;

// IPv4 in the last word, else the 16 IPv6 bytes.
sockaddr_storage ToSockaddr(const MV_ADDR& a, socklen_t* len) {
  sockaddr_storage s{};
  if (mvAddrType(&a) == MV_ADDR_IPV4) {
    auto* in = reinterpret_cast<sockaddr_in*>(&s);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = a.ip[3];
    in->sin_port = htons(a.port);
    *len = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&s);
    in6->sin6_family = AF_INET6;
    std::memcpy(&in6->sin6_addr, a.ip, 16);
    in6->sin6_port = htons(a.port);
    *len = sizeof(sockaddr_in6);
  }
  return s;
}

MV_ADDR FromSockaddr(const sockaddr_storage& s) {
  MV_ADDR a{};
  if (s.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&s);
    a.ip[3] = in->sin_addr.s_addr;
    a.port = ntohs(in->sin_port);
  } else {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&s);
    std::memcpy(a.ip, &in6->sin6_addr, 16);
    a.port = ntohs(in6->sin6_port);
  }
  return a;
}

int Listen(const MV_ADDR& at, uint16_t* port) {
  const bool v4 = mvAddrType(&at) == MV_ADDR_IPV4;
  const int fd = ::socket(v4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw std::runtime_error(std::string("relay socket: ") + std::strerror(errno));
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (!v4) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  socklen_t len = 0;
  sockaddr_storage s = ToSockaddr(at, &len);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&s), len) != 0 || ::listen(fd, 64) != 0) {
    const int err = errno;
    ::close(fd);
    throw std::runtime_error(std::string("relay listen: ") + std::strerror(err));
  }
  len = sizeof s;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&s), &len);
  *port = FromSockaddr(s).port;
  return fd;
}

bool SameAddr(const MV_ADDR& a, const MV_ADDR& b) { return std::memcmp(a.ip, b.ip, 16) == 0 && a.port == b.port; }

void DefaultRelayed(uint32_t n, const MV_ADDR& local, MV_ADDR* v4, MV_ADDR* v6) {
  *v4 = MV_ADDR{};
  *v6 = MV_ADDR{};
  if (mvAddrType(&local) == MV_ADDR_IPV4) {
    v4->ip[3] = local.ip[3];
    v6->ip[2] = htonl(0xFFFF);
    v6->ip[3] = local.ip[3];
  } else {
    std::memcpy(v6->ip, local.ip, 16);
    v4->ip[3] = local.ip[3];
  }
  v4->port = v6->port = static_cast<uint16_t>(n);
}

uint32_t RandomSecret() {
  uint32_t v = 0;
  while (::getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {
  }
  return v;
}

}  // namespace

struct P2PRelay::Conn {
  int fd = -1;
  enum Kind { Unknown, Tcp, Get, Post } kind = Unknown;
  bool headDone = false;
  uint32_t node = 0;
  std::string in;
  std::string out;
};

struct P2PRelay::Node {
  ~Node() {
    if (udpFd >= 0) ::close(udpFd);
  }
  uint32_t id = 0;
  uint32_t secret = 0;
  int outFd = -1;  // the TCP connection or the GET leg
  int udpFd = -1;  // with a UDP gateway
  MV_ADDR v4{}, v6{};
};

P2PRelay::P2PRelay(Options options) : o_(std::move(options)) {
  if (!o_.relayed) o_.relayed = DefaultRelayed;
  if (o_.maxConnections == 0) o_.maxConnections = 1;
  MV_ADDR at{};
  at.ip[3] = o_.ipv4;
  at.port = o_.port;
  listenFd_ = Listen(at, &port_);
  try {
    if (o_.ipv6) {
      MV_ADDR at6{};
      std::memcpy(at6.ip, &*o_.ipv6, 16);
      at6.port = o_.portV6;
      listenFdV6_ = Listen(at6, &portV6_);
    }
    if (::pipe2(wakeFd_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("relay pipe");
  } catch (...) {
    ::close(listenFd_);
    if (listenFdV6_ >= 0) ::close(listenFdV6_);
    throw;
  }
  thread_ = std::thread([this] { Run(); });
}

P2PRelay::~P2PRelay() {
  stop_ = true;
  const char x = 0;
  (void)!::write(wakeFd_[1], &x, 1);
  thread_.join();
  for (auto& [fd, c] : conns_) ::close(fd);
  ::close(listenFd_);
  if (listenFdV6_ >= 0) ::close(listenFdV6_);
  ::close(wakeFd_[0]);
  ::close(wakeFd_[1]);
}

MV_ADDR P2PRelay::Address() const {
  MV_ADDR a{};
  a.ip[3] = o_.ipv4;
  a.port = port_;
  return a;
}

void P2PRelay::ResetAll() {
  reset_ = true;
  const char x = 0;
  (void)!::write(wakeFd_[1], &x, 1);
}

std::vector<std::string> P2PRelay::Heads() {
  std::lock_guard<std::mutex> g(lock_);
  return heads_;
}

uint32_t P2PRelay::FreeNodeNumber() {
  for (uint32_t tries = 0; tries < kNodeMax; ++tries) {
    const uint32_t n = nextNode_;
    nextNode_ = nextNode_ % kNodeMax + 1;
    if (nodeTable_.find(n) == nodeTable_.end()) return n;
  }
  return 0;
}

P2PRelay::Node* P2PRelay::NewNode(Conn& c) {
  auto node = std::make_unique<Node>();
  node->id = FreeNodeNumber();
  if (node->id == 0) return nullptr;
  node->secret = RandomSecret();
  node->outFd = c.fd;
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  ::getsockname(c.fd, reinterpret_cast<sockaddr*>(&local), &len);
  o_.relayed(node->id, FromSockaddr(local), &node->v4, &node->v6);
  if (o_.udpGateway) {
    const bool v4 = mvAddrType(&*o_.udpGateway) == MV_ADDR_IPV4;
    node->udpFd = ::socket(v4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    MV_ADDR& relayed = v4 ? node->v4 : node->v6;
    relayed = MV_ADDR{};
    const MV_ADDR at = FromSockaddr(local);
    if (v4) {
      relayed.ip[3] = o_.ipv4 != htonl(INADDR_ANY) ? o_.ipv4 : at.ip[3];
    } else {
      std::memcpy(relayed.ip, o_.ipv6 ? &*o_.ipv6 : &in6addr_loopback, 16);
    }
    sockaddr_storage a = ToSockaddr(relayed, &len);
    if (node->udpFd < 0 || ::bind(node->udpFd, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::getsockname(node->udpFd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return nullptr;  // out of sockets or ports: the connection is closed
    }
    relayed = FromSockaddr(a);
  }
  c.node = node->id;
  Node* made = node.get();
  nodeTable_[node->id] = std::move(node);
  ++nodes_;
  return made;
}

void P2PRelay::ReadUdp(Node& node) {
  const bool v4 = mvAddrType(&*o_.udpGateway) == MV_ADDR_IPV4;
  for (;;) {
    uint8_t buf[4096];
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(node.udpFd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return;
    const MV_ADDR sender = FromSockaddr(from);
    if (!SameAddr(sender, *o_.udpGateway)) continue;
    Deliver(node, v4 ? 1 : 3, sender, buf, static_cast<uint16_t>(n));  // n <= sizeof buf
    ++forwarded_;
    forwardedBytes_ += static_cast<uint64_t>(n);
  }
}

void P2PRelay::Run() {
  std::vector<pollfd> fds;
  while (!stop_) {
    if (reset_.exchange(false)) {
      for (auto& [fd, c] : conns_) {
        const linger hard{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::close(fd);
      }
      conns_.clear();
      nodeTable_.clear();
    }
    fds.clear();
    fds.push_back({wakeFd_[0], POLLIN, 0});
    // Out of descriptors, a waiting connection cannot be taken: the listeners rest a while
    // rather than wake the loop at once again.
    const bool resting = std::chrono::steady_clock::now() < acceptAgain_;
    if (!resting) {
      fds.push_back({listenFd_, POLLIN, 0});
      if (listenFdV6_ >= 0) fds.push_back({listenFdV6_, POLLIN, 0});
    }
    const size_t first = fds.size();
    for (auto& [fd, c] : conns_) {
      fds.push_back({fd, static_cast<short>(POLLIN | (c->out.empty() ? 0 : POLLOUT)), 0});
    }
    const size_t firstUdp = fds.size();
    for (auto& [id, node] : nodeTable_) {
      if (node->udpFd >= 0) fds.push_back({node->udpFd, POLLIN, 0});
    }
    if (::poll(fds.data(), fds.size(), resting ? static_cast<int>(kAcceptRestMs) : 1000) < 0) continue;
    if (fds[0].revents & POLLIN) {
      char junk[64];
      while (::read(wakeFd_[0], junk, sizeof junk) > 0) {
      }
    }
    for (size_t i = 1; i < first; ++i) {
      if (fds[i].revents & POLLIN) Accept(fds[i].fd);
    }
    std::vector<int> dead;
    for (size_t i = firstUdp; i < fds.size(); ++i) {
      if ((fds[i].revents & POLLIN) == 0) continue;
      for (auto& [id, node] : nodeTable_) {
        if (node->udpFd == fds[i].fd) ReadUdp(*node);
      }
    }
    for (size_t i = first; i < firstUdp; ++i) {
      const int fd = fds[i].fd;
      auto it = conns_.find(fd);
      if (it == conns_.end()) continue;
      Conn& c = *it->second;
      bool ok = true;
      if (fds[i].revents & POLLOUT) ok = Flush(c);
      if (ok && (fds[i].revents & (POLLIN | POLLERR | POLLHUP))) {
        char buf[65536];
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
          if (!mute_) {
            c.in.append(buf, static_cast<size_t>(n));
            ok = Handle(c);
          }
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          ok = false;
        }
      }
      if (!ok) dead.push_back(fd);
    }
    // Flush what forwarding queued for others.
    for (auto& [fd, c] : conns_) {
      if (!c->out.empty() && !Flush(*c)) dead.push_back(fd);
    }
    for (int fd : dead) Drop(fd);
  }
}

void P2PRelay::Accept(int listenFd) {
  for (;;) {
    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        acceptAgain_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAcceptRestMs);
      return;
    }
    if (conns_.size() >= o_.maxConnections) {
      ::close(fd);
      ++refused_;
      continue;
    }
    ++accepted_;
    auto c = std::make_unique<Conn>();
    c->fd = fd;
    conns_[fd] = std::move(c);
  }
}

void P2PRelay::Drop(int fd) {
  auto it = conns_.find(fd);
  if (it == conns_.end()) return;
  const uint32_t node = it->second->node;
  ::close(fd);
  conns_.erase(it);
  auto n = nodeTable_.find(node);
  if (n != nodeTable_.end() && n->second->outFd == fd) nodeTable_.erase(n);
}

bool P2PRelay::Handle(Conn& c) {
  if (c.kind == Conn::Unknown) {
    if (c.in.size() < 4) return true;
    if (c.in.compare(0, 4, "GET ") == 0) {
      c.kind = Conn::Get;
    } else if (c.in.compare(0, 4, "POST") == 0) {
      c.kind = Conn::Post;
    } else {
      c.kind = Conn::Tcp;
      if (NewNode(c) == nullptr) return false;
    }
  }
  if ((c.kind == Conn::Get || c.kind == Conn::Post) && !c.headDone) {
    const size_t end = c.in.find("\r\n\r\n");
    if (end == std::string::npos) return c.in.size() < kHeadMax;
    const std::string head = c.in.substr(0, end + 4);
    c.in.erase(0, end + 4);
    c.headDone = true;
    if (o_.keepHeads) {
      std::lock_guard<std::mutex> g(lock_);
      heads_.push_back(head);
    }
    if (c.kind == Conn::Get) {
      const Node* node = NewNode(c);
      if (node == nullptr) return false;
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type:*/*\r\nmvRelay-Cookie:" + std::to_string(node->id) +
                                 "/" + std::to_string(node->secret) + "\r\n\r\n";
      c.out.append(answer);
      return true;
    }
    uint32_t id = 0, secret = 0;
    if (!RelayCookie(head, &id, &secret)) return false;
    auto n = nodeTable_.find(id);
    if (n == nodeTable_.end() || n->second->secret != secret) return false;
    c.node = id;
  }
  if (c.kind == Conn::Get) {
    c.in.clear();  // nothing is expected on a GET leg after its head
    return true;
  }
  auto n = nodeTable_.find(c.node);
  if (n == nodeTable_.end()) return false;
  return HandleFrames(c, *n->second);
}

bool P2PRelay::HandleFrames(Conn& c, Node& node) {
  size_t pos = 0;
  RelayFrame f;
  size_t used = 0;
  while (RelayNextFrame(std::string_view(c.in).substr(pos), &f, &used)) {
    const uint8_t type = f.type;
    const MV_ADDR& to = f.addr;
    const auto* payload = reinterpret_cast<const uint8_t*>(f.payload.data());
    const auto len = static_cast<uint16_t>(f.payload.size());
    if (type == 4) {
      Deliver(node, 5, node.v4, nullptr, 0);
    } else if (type == 6) {
      Deliver(node, 7, node.v6, nullptr, 0);
    } else if (type == 0 || type == 2) {
      bool delivered = false;
      for (auto& [id, other] : nodeTable_) {
        if (SameAddr(type == 0 ? other->v4 : other->v6, to)) {
          Deliver(*other, type == 0 ? 1 : 3, type == 0 ? node.v4 : node.v6, payload, len);
          delivered = true;
          break;
        }
      }
      if (!delivered && node.udpFd >= 0 && SameAddr(to, *o_.udpGateway)) {
        socklen_t alen = 0;
        const sockaddr_storage a = ToSockaddr(to, &alen);
        delivered = ::sendto(node.udpFd, payload, len, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&a), alen) >= 0;
      }
      if (delivered) {
        ++forwarded_;
        forwardedBytes_ += len;
      }
    }
    pos += used;
  }
  c.in.erase(0, pos);
  return true;
}

void P2PRelay::Deliver(Node& to, uint8_t type, const MV_ADDR& from, const uint8_t* payload, uint16_t len) {
  auto it = conns_.find(to.outFd);
  if (it == conns_.end()) return;
  std::string& out = it->second->out;
  if (out.size() + kRelayFrameHead + len > o_.maxBuffered) {
    ++dropped_;  // the node does not read: it loses frames, not the relay its memory
    return;
  }
  RelayAppendFrame(out, type, from, payload, len);
}

bool P2PRelay::Flush(Conn& c) {
  while (!c.out.empty()) {
    const ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      c.out.erase(0, static_cast<size_t>(n));
      continue;
    }
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
  }
  return true;
}

}  // namespace brisca
