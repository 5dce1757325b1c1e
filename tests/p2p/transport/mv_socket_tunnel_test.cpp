// The relay tunnels against a scripted relay or proxy on 127.0.0.1: heads,
// frames, the handshake and the output queue.
#include "p2p/transport/mv_socket_tunnel.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "p2p/transport/mv_crypto.h"
#include "p2p/transport/mv_socket_tunnel_http.h"
#include "p2p/transport/mv_socket_tunnel_tcp.h"
#include "p2p/transport/mv_sysnet.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The address goes into the last of the four ip words in network byte order, while the port stays
// in host byte order. Constructor and test values can therefore be compared with `from.port` as
// plain numbers.
MV_ADDR V4(uint32_t hostOrder, uint16_t port) {
  MV_ADDR a{};
  a.ip[3] = htonl(hostOrder);
  a.port = port;
  return a;
}

// Builds the bytes a test writes to the tunnel or expects from it: a 24-byte header, then the
// payload. The length field counts the payload alone, so five payload bytes give a 29-byte frame
// that declares 5. The default of `declared` is a marker for "use the payload's real size".
Bytes Frame(uint8_t type, const MV_ADDR& a, const Bytes& payload, uint32_t declared = 0xFFFFFFFF) {
  Bytes f(24);
  mvTunnelFrameWrite(f.data(), declared != 0xFFFFFFFF ? declared : static_cast<uint32_t>(payload.size()), type, &a);
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

// The far end: a listener, then the one accepted connection at a time.
class Far {
 public:
  // Binding to port 0 lets the kernel pick a free port, so tests don't collide on a fixed number;
  // getsockname then reads back which one it was. Since the socket already listens, a tunnel can
  // finish connecting before Accept is called.
  Far() {
    lfd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(lfd_, 8);
    socklen_t len = sizeof a;
    getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    addr_ = V4(INADDR_LOOPBACK, ntohs(a.sin_port));
  }
  // Far owns each descriptor that Accept returned, so a test may shut one down but must not close
  // it, or the number would be closed twice.
  ~Far() {
    for (int fd : conns_) close(fd);
    close(lfd_);
  }
  const MV_ADDR& addr() const { return addr_; }
  std::string Text() const { return "127.0.0.1:" + std::to_string(addr_.port); }
  // Waits at most three seconds and returns -1 when no connection comes, so a tunnel that doesn't
  // connect fails the test instead of hanging it.
  int Accept() {
    pollfd p{lfd_, POLLIN, 0};
    if (poll(&p, 1, 3000) != 1) return -1;
    const int fd = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
    conns_.push_back(fd);
    return fd;
  }
  // A fatal assertion leaves only this function, not the test that called it. MSG_NOSIGNAL turns a
  // write to a closed connection into a failed assertion where SIGPIPE would end the whole test
  // process.
  static void Write(int fd, const std::string& s) {
    ASSERT_EQ(send(fd, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
  }
  static void Write(int fd, const Bytes& b) {
    ASSERT_EQ(send(fd, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size()));
  }
  // Exactly n bytes (fewer when the wait runs out).
  static Bytes Read(int fd, size_t n, int ms = 3000) {
    Bytes out;
    // The wait of `ms` starts anew for each chunk, so a slow sender can stretch the call beyond
    // it. The recv size is capped at what is still missing, which leaves the bytes of the next
    // frame in the socket for the next Read.
    while (out.size() < n) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, ms) != 1) break;
      uint8_t buf[65536];
      const ssize_t r = recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
      if (r <= 0) break;
      out.insert(out.end(), buf, buf + r);
    }
    return out;
  }
  // Bytes up to and including the blank line of a head.
  static std::string ReadHead(int fd) {
    // Reading one byte at a time stops exactly behind the blank line. A larger read could swallow
    // the frame that follows a head, and a later Read would then miss it. On a timeout the partial
    // head is returned, and the comparison in the test shows what was missing.
    std::string s;
    while (s.find("\r\n\r\n") == std::string::npos) {
      const Bytes b = Read(fd, 1);
      if (b.empty()) break;
      s.push_back(static_cast<char>(b[0]));
    }
    return s;
  }
  // Nothing arrives within ms.
  static bool Quiet(int fd, int ms) {
    // Only a poll that runs out counts as quiet. A closed connection is readable too, so it gives
    // false just as data does.
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) == 0;
  }

 private:
  int lfd_ = -1;
  MV_ADDR addr_{};
  std::vector<int> conns_;
};

// A pending connect ends by making the socket writable, but poll also returns 1 when the connect
// failed. True means that the outcome is known; the tunnel's Connected has to tell which one it
// is.
bool WaitWritable(MV_SOCK_FD fd) {
  pollfd p{static_cast<int>(fd), POLLOUT, 0};
  return poll(&p, 1, 3000) == 1;
}

// Calls Receive whenever the socket is readable until the result's low half
// is not "nothing" (or the wait runs out); the last result.
// With once, the result of the first readable Receive.
uint32_t ReceiveNext(IMVSocketTunnel& t, MV_SOCK_FD fd, uint32_t leg, MV_BUF* buf, MV_ADDR* from, bool once = false) {
  // 200 polls of 20 ms bound the wait to about four seconds on a silent socket. The final return
  // gives the same "nothing" that a `once` call can give, so a caller can't tell a timeout from an
  // unfinished head by the result.
  for (int i = 0; i < 200; ++i) {
    pollfd p{static_cast<int>(fd), POLLIN, 0};
    if (poll(&p, 1, 20) != 1) continue;
    const uint32_t r = t.Receive(buf, from, fd, leg);
    // "Nothing" together with the MORE bit also ends the loop: the bytes left are in the tunnel's
    // own buffer, so the socket may not become readable again and another poll could wait in vain.
    if (once || (r & 0xFFFF) != MV_TUNNEL_RECV_NOTHING || (r & MV_TUNNEL_RECV_MORE)) return r;
  }
  return MV_TUNNEL_RECV_NOTHING;
}

// The proxy setting belongs to the object mvSysNetGet returns, which outlives a test. The
// destructor switches it off so that later tests connect directly again. Create it before Open, as
// the proxy test does.
class ProxySetting {
 public:
  ProxySetting(const std::string& address, const std::string& user, const std::string& password) {
    mvSysNetGet()->SetProxy(0, 1, address.c_str(), user.c_str(), password.c_str());
  }
  ~ProxySetting() { mvSysNetGet()->SetProxy(0, 0, "", "", ""); }
};

// OpenTcp fills this through a reference, because fatal assertions need a function that returns
// void. `far` is the accepted end of the connection and is still owned by the Far that accepted
// it.
struct Opened {
  CMVSocketTunnelTCP t;
  MV_SOCK_FD fd = 0;
  int far = -1;
};

// Opens a TCP tunnel toward `to`, accepts it there and reports it connected.
void OpenTcp(Opened& o, Far& to, const MV_ADDR& relay) {
  ASSERT_EQ(o.t.Open(&relay), 1u);
  // `n` goes in as the room in the descriptor array. One is enough for the TCP tunnel, while the
  // HTTP tunnel refuses anything below two.
  uint32_t n = 1;
  ASSERT_EQ(o.t.GetSocket(&o.fd, &n), 1u);
  o.far = to.Accept();
  ASSERT_GE(o.far, 0);
  ASSERT_TRUE(WaitWritable(o.fd));
  ASSERT_EQ(o.t.Connected(o.fd, 0), 1u);
}

// Each row gives a head and what the parser must find in it. A cookie needs two numbers with a
// slash between them, so 1234 alone is not accepted, and 99999999999, too large for 32 bits, is
// held at 0xFFFFFFFF. Without the full blank line the head is incomplete.
TEST(TunnelHead, ParsesStatusAndCookie) {
  struct Row {
    const char* text;
    uint32_t complete, statusOk, cookieOk, c1, c2;
  } rows[] = {
      {"HTTP/1.1 200 Connection established\r\n\r\nrest", 1, 1, 0, 0, 0},
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", 1, 0, 0, 0, 0},
      {"HTTP/1.1 200 OK\r\nmvRelay-Cookie:12/34\r\n\r\n", 1, 1, 1, 12, 34},
      {"HTTP/1.1 200 OK\r\nmvRelay-Cookie:1234\r\n\r\n", 1, 1, 0, 0, 0},
      {"HTTP/1.1 200 OK\r\nmvRelay-Cookie: 99999999999/7\r\n\r\n", 1, 1, 1, 0xFFFFFFFF, 7},
      {"no status\r\n\r\n", 1, 0, 0, 0, 0},
      {"HTTP/1.1 200 OK\r\n", 0, 0, 0, 0, 0},
      {"HTTP/1.1 200 OK\r\n\r", 0, 0, 0, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    MV_TUNNEL_HEAD h;
    const std::string s = r.text;
    ASSERT_EQ(mvTunnelHeadParse(reinterpret_cast<const uint8_t*>(s.data()), static_cast<uint32_t>(s.size()), &h),
              r.complete);
    // An incomplete head promises nothing about the other fields, so they are not compared.
    if (r.complete == 0) continue;
    EXPECT_EQ(h.statusOk, r.statusOk);
    EXPECT_EQ(h.cookieOk, r.cookieOk);
    EXPECT_EQ(h.cookie1, r.c1);
    EXPECT_EQ(h.cookie2, r.c2);
    // `length` must point just past the blank line, because the tunnel reads frames from there. In
    // the first row the status line has 35 characters and the two line ends add 4, so the head is
    // 39 bytes and "rest" begins at offset 39.
    EXPECT_EQ(s.substr(h.length), s.find("rest") != std::string::npos ? "rest" : "");
  }
  // A status line of 256 characters or more is not one.
  const std::string longLine = "HTTP/1.1 200 " + std::string(250, 'x') + "\r\n\r\n";
  MV_TUNNEL_HEAD h;
  ASSERT_EQ(
      mvTunnelHeadParse(reinterpret_cast<const uint8_t*>(longLine.data()), static_cast<uint32_t>(longLine.size()), &h),
      1u);
  // The line has 13 + 250 = 263 characters. The head still counts as complete, so an overlong
  // status line is reported through hasStatus and not as a wait for more bytes.
  EXPECT_EQ(h.hasStatus, 0u);
}

// Follows an address request through its life: asked before the tunnel is ready, it is held back
// and sent on Connected; the relay's answer is stored and given out by GetAddr; and a new Open
// drops it.
TEST(TunnelTcp, WithoutProxyIsReadyAtConnectAndAsksForItsAddresses) {
  Far relay;
  Opened o;
  ASSERT_EQ(o.t.Open(&relay.addr()), 1u);
  MV_ADDR got{};
  EXPECT_EQ(o.t.GetAddr(0, &got), 0u);  // wanted before the tunnel is ready
  uint32_t n = 1;
  ASSERT_EQ(o.t.GetSocket(&o.fd, &n), 1u);
  o.far = relay.Accept();
  ASSERT_TRUE(WaitWritable(o.fd));
  ASSERT_EQ(o.t.Connected(o.fd, 0), 1u);
  EXPECT_NE(o.t.Flags() & MV_TUNNEL_TCP_READY, 0u);
  // The first frame is the pending request, header only.
  EXPECT_EQ(Far::Read(o.far, 24), Frame(MV_TUNNEL_ASK_V4, MV_ADDR{}, {}));
  // One GetAddr must lead to one request. A second request or any payload behind the header would
  // show up here.
  EXPECT_TRUE(Far::Quiet(o.far, 50));
  // An unknown IPv6 address is asked for once per query.
  EXPECT_EQ(o.t.GetAddr(1, &got), 0u);
  EXPECT_EQ(Far::Read(o.far, 24), Frame(MV_TUNNEL_ASK_V6, MV_ADDR{}, {}));
  MV_ADDR v6{};
  v6.ip[0] = htonl(0x20010db8);
  v6.ip[3] = htonl(5);
  v6.port = 4242;
  // `port2` is set as well, so that the memcmp below proves the whole address crossed the frame
  // header and not just the IP and port.
  v6.port2 = 7;
  Far::Write(o.far, Frame(MV_TUNNEL_ADDR_V6, v6, {}));
  MV_BUF buf{};
  MV_ADDR from{};
  EXPECT_EQ(ReceiveNext(o.t, o.fd, 0, &buf, &from), MV_TUNNEL_RECV_ADDR_V6);
  EXPECT_EQ(o.t.GetAddr(1, &got), 1u);
  // Comparing the full structure also covers the ip words that the test left zero.
  EXPECT_EQ(std::memcmp(&got, &v6, sizeof got), 0);
  // The address frame alone counts as an answer from the relay; no data frame has come in by now.
  EXPECT_EQ(o.t.Answered(), 1u);
  // A new Open forgets what the old relay said.
  Far other;
  o.t.Close();
  ASSERT_EQ(o.t.Open(&other.addr()), 1u);
  // The IPv6 address was known a moment ago, so a zero here shows that it was dropped and must be
  // asked of the new relay.
  EXPECT_EQ(o.t.GetAddr(1, &got), 0u);
}

TEST(TunnelTcp, ReadsFramesWholeAlignedAndDropsBadOnes) {
  Far relay;
  Opened o;
  OpenTcp(o, relay, relay.addr());
  if (HasFatalFailure()) return;
  const MV_ADDR p1 = V4(0xC0000201, 40001);
  const Bytes five = {1, 2, 3, 4, 5};
  const Bytes four = {9, 8, 7, 6};
  // The first frame takes 24 + 5 = 29 bytes, so the second one starts at offset 29 and its payload
  // at 53. Neither is a multiple of four, which is what the alignment check below needs.
  Bytes segment = Frame(MV_TUNNEL_FROM_V4, p1, five);       // payload then at an odd place
  const Bytes second = Frame(MV_TUNNEL_FROM_V6, p1, four);  // not aligned in the buffer
  segment.insert(segment.end(), second.begin(), second.end());
  // 2049 is one byte over the longest payload accepted and 3 is one below the shortest, as the
  // four-byte frame above gets through.
  Bytes big = Frame(MV_TUNNEL_FROM_V4, p1, Bytes(2049, 0xEE));  // too long: dropped
  Bytes tiny = Frame(MV_TUNNEL_FROM_V4, p1, Bytes(3, 0xDD));    // too short: dropped
  Bytes other = Frame(9, p1, Bytes(8, 0xCC));                   // unknown type: skipped
  Bytes last = Frame(MV_TUNNEL_FROM_V4, p1, Bytes(64, 0x11));
  Far::Write(o.far, segment);
  MV_BUF buf{};
  MV_ADDR from{};
  // Both frames went out in one write, so after handing up the first the tunnel has to say that
  // another is waiting.
  EXPECT_EQ(ReceiveNext(o.t, o.fd, 0, &buf, &from), MV_TUNNEL_RECV_DATA_V4 | MV_TUNNEL_RECV_MORE);
  EXPECT_EQ(Bytes(buf.data, buf.data + buf.length), five);
  EXPECT_EQ(from.port, 40001);
  // Receive is called directly here: the second frame is already in the tunnel's buffer, and
  // polling the socket would find nothing.
  EXPECT_EQ(o.t.Receive(&buf, &from, o.fd, 0), MV_TUNNEL_RECV_DATA_V6);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(buf.data) % 4, 0u);
  EXPECT_EQ(Bytes(buf.data, buf.data + buf.length), four);
  for (const Bytes* b : {&big, &tiny, &other, &last}) Far::Write(o.far, *b);
  // The first result reported must already be the 64-byte frame, so the three before it were
  // passed over without failing the tunnel or losing the frame boundary. The mask drops the MORE
  // bit, since TCP decides how the four writes are grouped.
  EXPECT_EQ(ReceiveNext(o.t, o.fd, 0, &buf, &from) & 0xFFFF, MV_TUNNEL_RECV_DATA_V4);
  EXPECT_EQ(Bytes(buf.data, buf.data + buf.length), Bytes(64, 0x11));
  // A closed connection fails the tunnel.
  shutdown(o.far, SHUT_WR);
  // The shutdown ends the stream, which the tunnel has to report as a failure and not as
  // "nothing", or its owner would go on waiting.
  EXPECT_EQ(ReceiveNext(o.t, o.fd, 0, &buf, &from), MV_TUNNEL_RECV_FAILED);
}

// `room` is the space in front of the payload. With none, payload and header together must fit
// into 2048 bytes, so 2024 passes (2024 + 24 = 2048) and 2025 is refused. With 24 bytes in front
// the payload alone may reach 2048, and 2049 is refused.
TEST(TunnelTcp, SendFramesPayloadsWithinTheFrameLimit) {
  Far relay;
  Opened o;
  OpenTcp(o, relay, relay.addr());
  if (HasFatalFailure()) return;
  const MV_ADDR peer = V4(0xC0000202, 40002);
  struct Row {
    uint32_t room, size;
    int32_t result;
  } rows[] = {{0, 2024, 2024}, {0, 2025, 0}, {24, 2048, 2048}, {24, 2049, 0}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.size);
    Bytes space(r.room + r.size, 0x5A);
    MV_BUF b{space.data(), r.room, static_cast<uint32_t>(space.size()), r.size, 0};
    ASSERT_EQ(o.t.Send(&b, &peer), r.result);
    if (r.result == 0) {
      // A refused payload must leave no byte on the stream. A stray header here would shift every
      // frame that the later rows read.
      EXPECT_TRUE(Far::Quiet(o.far, 30));
      continue;
    }
    EXPECT_EQ(Far::Read(o.far, 24 + r.size), Frame(MV_TUNNEL_TO_V4, peer, Bytes(r.size, 0x5A)));
  }
  MV_ADDR none{};
  Bytes one(8, 1);
  MV_BUF b{one.data(), 0, 8, 8, 0};
  // A zero destination is refused with 0 although the size is fine.
  EXPECT_EQ(o.t.Send(&b, &none), 0);
}

TEST(TunnelTcp, SendingIntoAResetConnectionFailsQuietly) {
  Far relay;
  Opened o;
  OpenTcp(o, relay, relay.addr());
  if (HasFatalFailure()) return;
  const linger hard{1, 0};
  setsockopt(o.far, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  // On Linux, data that arrives after both directions are shut down is answered with a reset,
  // which the sends below run into.
  shutdown(o.far, SHUT_RDWR);
  const MV_ADDR peer = V4(0xC0000204, 40004);
  Bytes payload(500, 1);
  int32_t last = 1;
  // No SIGPIPE: the process lives to see the sends refused.
  for (int i = 0; i < 100 && last != 0; ++i) {
    MV_BUF b{payload.data(), 0, 500, 500, 0};
    // The first sends may still succeed, because the local socket takes the bytes before the reset
    // has come back. The loop therefore tries up to 100 times, a millisecond apart, until one is
    // refused.
    last = o.t.Send(&b, &peer);
    usleep(1000);
  }
  EXPECT_EQ(last, 0);
  MV_BUF buf{};
  MV_ADDR from{};
  // The receiving side has to report the failure too, so that an owner who only reads learns of
  // it.
  EXPECT_EQ(o.t.Receive(&buf, &from, o.fd, 0), MV_TUNNEL_RECV_FAILED);
}

TEST(TunnelTcp, FullOutputQueueRefusesWholeFramesAndNeverSendsPartOfOne) {
  Far relay;
  Opened o;
  MVTunnelTiming small;
  small.sendBuf = 2048;
  // A frame here takes 24 + 1000 = 1024 bytes, so the queue holds eight of them. With the small
  // socket buffers it fills after few sends. The timing must be set before OpenTcp, which opens
  // the tunnel.
  small.outQueue = 8192;
  o.t.SetTiming(small);
  OpenTcp(o, relay, relay.addr());
  if (HasFatalFailure()) return;
  const int tiny = 2048;
  setsockopt(o.far, SOL_SOCKET, SO_RCVBUF, &tiny, sizeof tiny);
  const MV_ADDR peer = V4(0xC0000203, 40003);
  uint32_t accepted = 0;
  int refused = 0;
  for (uint32_t i = 0; i < 2000 && refused < 3; ++i) {
    Bytes payload(1000, static_cast<uint8_t>(accepted));
    // Each payload begins with its sequence number. The number grows only when a frame is
    // accepted, so the accepted frames are numbered without gaps and a refused one is retried
    // under the same number.
    std::memcpy(payload.data(), &accepted, sizeof accepted);
    MV_BUF b{payload.data(), 0, 1000, 1000, 0};
    const int32_t r = o.t.Send(&b, &peer);
    if (r == 1000) {
      ++accepted;
    } else {
      EXPECT_EQ(r, 0);
      ++refused;
    }
  }
  // Without the three refusals the queue was never full, and the checks below would prove nothing.
  ASSERT_EQ(refused, 3);
  // The far end reads; the tunnel flushes on writability; every frame arrives whole, in order.
  Bytes got;
  const size_t want = static_cast<size_t>(accepted) * (24 + 1000);
  for (int i = 0; i < 1000 && got.size() < want; ++i) {
    pollfd p{static_cast<int>(o.fd), POLLOUT, 0};
    if (poll(&p, 1, 5) == 1) {
      // Flushing and reading take turns because the far end's small buffer can't hold everything:
      // the tunnel can send more only after the far end has read some.
      ASSERT_EQ(o.t.Flush(o.fd, 0), 1u);
    }
    // The short wait of 5 ms returns quickly to the flush when the far end has run dry.
    const Bytes part = Far::Read(o.far, want - got.size(), 5);
    got.insert(got.end(), part.begin(), part.end());
  }
  ASSERT_EQ(got.size(), want);
  for (uint32_t i = 0; i < accepted; ++i) {
    const uint8_t* f = got.data() + i * 1024;
    uint32_t n, seq;
    uint8_t type;
    mvTunnelFrameRead(f, &n, &type, nullptr);
    ASSERT_EQ(n, 1000u);
    std::memcpy(&seq, f + 24, sizeof seq);
    // A partial, lost or reordered frame would shift the headers or break the count at this point.
    ASSERT_EQ(seq, i);
  }
  // After the accepted frames nothing may follow, not even the start of one of the refused frames.
  EXPECT_TRUE(Far::Quiet(o.far, 30));
}

TEST(TunnelTcp, ConnectsThroughTheProxyWithBasicCredentials) {
  struct Row {
    const char* name;
    std::vector<std::string> answer;  // written one part at a time
    bool ready;
  } rows[] = {
      {"established, frames behind", {"HTTP/1.1 200 Connection established\r\n\r\n"}, true},
      {"split head", {"HTTP/1.1 200 OK\r\n", "\r\n"}, true},
      {"refused", {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"}, false},
  };
  // User and password of 63 characters with the colon between them make 127 bytes. Base64 turns
  // each started group of three into four characters: 43 groups, 172 characters.
  const std::string user(63, 'u');
  const std::string password(63, 'p');
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Far proxy;
    // The test has no listener at this address. It only has to appear in the CONNECT request,
    // while the connection itself goes to the proxy.
    const MV_ADDR relay = V4(0x7F000001, 4711);
    ProxySetting setting(proxy.Text(), user, password);
    Opened o;
    OpenTcp(o, proxy, relay);
    if (HasFatalFailure()) return;
    const std::string pair = user + ":" + password;
    uint8_t b64[256];
    ASSERT_EQ(mvBase64Encode(reinterpret_cast<const uint8_t*>(pair.data()), 127, b64, sizeof b64), 1u);
    ASSERT_EQ(std::strlen(reinterpret_cast<char*>(b64)), 172u);
    EXPECT_EQ(Far::ReadHead(o.far),
              "CONNECT 127.0.0.1:4711 HTTP/1.1\r\nHost:127.0.0.1:4711\r\nUser-Agent:mvTunnel client 1.0\r\n"
              "Proxy-Authorization: Basic " +
                  std::string(reinterpret_cast<char*>(b64)) + "\r\n\r\n");
    // Being connected to the proxy is not enough: the tunnel becomes ready only once the proxy's
    // answer has been read.
    EXPECT_EQ(o.t.Flags() & MV_TUNNEL_TCP_READY, 0u);
    const Bytes frame = Frame(MV_TUNNEL_FROM_V4, V4(0xC0000201, 1), Bytes(16, 3));
    MV_BUF buf{};
    MV_ADDR from{};
    uint32_t res = MV_TUNNEL_RECV_NOTHING;
    for (size_t i = 0; i < r.answer.size(); ++i) {
      std::string part = r.answer[i];
      // The frame is written in the same piece as the end of the head, so the tunnel must keep
      // what lies behind the blank line and read it as frames.
      if (i + 1 == r.answer.size() && r.ready) part.append(frame.begin(), frame.end());
      Far::Write(o.far, part);
      // For all parts but the last the first readable result is taken as it is. An unfinished head
      // gives "nothing", and ReceiveNext would otherwise wait out its whole limit.
      res = ReceiveNext(o.t, o.fd, 0, &buf, &from, i + 1 < r.answer.size());
      if (i + 1 < r.answer.size()) {
        EXPECT_EQ(res, MV_TUNNEL_RECV_NOTHING);  // incomplete, not failed
      }
    }
    if (!r.ready) {
      EXPECT_EQ(res, MV_TUNNEL_RECV_FAILED);
      continue;
    }
    // Ready; the frame that came with the answer is read at once.
    EXPECT_EQ(res, MV_TUNNEL_RECV_NOTHING | MV_TUNNEL_RECV_MORE);
    EXPECT_EQ(o.t.Receive(&buf, &from, o.fd, 0), MV_TUNNEL_RECV_DATA_V4);
    EXPECT_EQ(Bytes(buf.data, buf.data + buf.length), Bytes(16, 3));
  }
}

// The relay accepts but stays silent, so being connected must not stop the clock. Seconds are
// passed in, so the test needs no real waiting: with readySec at 10 and a first call at 100,
// seconds 101 to 109 pass and 110 fails.
TEST(TunnelTcp, GivesUpWhenTheRelayNeverAnswers) {
  Far relay;
  Opened o;
  MVTunnelTiming t;
  t.readySec = 10;
  o.t.SetTiming(t);
  OpenTcp(o, relay, relay.addr());
  if (HasFatalFailure()) return;
  uint32_t second = 100;
  EXPECT_EQ(o.t.TimerProc(second), 1u);
  for (uint32_t i = 1; i < 10; ++i) EXPECT_EQ(o.t.TimerProc(second + i), 1u);
  EXPECT_EQ(o.t.TimerProc(second + 10), 0u);
}

// Runs the two-connection handshake in order: the GET request, its response with the cookie, then
// the POST request that repeats the cookie. After that the tunnel receives on the GET leg and
// sends on the POST leg.
TEST(TunnelHttp, TiesItsLegsWithTheCookieOfTheGetResponse) {
  Far relay;
  CMVSocketTunnelHTTP t;
  ASSERT_EQ(t.Open(&relay.addr()), 1u);
  MV_SOCK_FD fds[2];
  uint32_t n = 1;
  EXPECT_EQ(t.GetSocket(fds, &n), 0u);  // needs room for both
  n = 2;
  ASSERT_EQ(t.GetSocket(fds, &n), 1u);
  MV_ADDR got{};
  // The address is not known yet, but the question is remembered and has to come out later as the
  // first frame behind the POST head.
  EXPECT_EQ(t.GetAddr(0, &got), 0u);
  const int first = relay.Accept();
  const int second = relay.Accept();
  ASSERT_TRUE(WaitWritable(fds[0]) && WaitWritable(fds[1]));
  ASSERT_EQ(t.Connected(fds[0], MV_TUNNEL_LEG_GET), 0u);  // one leg is not enough
  // The GET request goes out on the GET leg as soon as it connects.
  int get = -1;
  std::string head;
  // The order of accepting doesn't tell which connection is which leg. The one with data waiting
  // is the GET leg, since the POST request has to wait for the cookie.
  for (int fd : {first, second}) {
    if (!Far::Quiet(fd, 200)) {
      get = fd;
      head = Far::ReadHead(fd);
    }
  }
  ASSERT_GE(get, 0);
  const int post = get == first ? second : first;
  const std::string host = "127.0.0.1:" + std::to_string(relay.addr().port);
  // The cookie is 0/0 because the relay has not given one yet.
  EXPECT_EQ(head, "GET / HTTP/1.1\r\nHost:" + host +
                      "\r\nAccept:*/*\r\nUser-Agent:mvTunnel client 1.0\r\n"
                      "Content-Type:*/*\r\nContent-Length:0\r\nmvRelay-Cookie:0/0\r\n\r\n");
  ASSERT_EQ(t.Connected(fds[1], MV_TUNNEL_LEG_POST), 1u);
  MV_BUF buf{};
  MV_ADDR from{};
  // The head is cut in the middle of the cookie's name, so the parser has to keep the first part
  // and join it with the next.
  Far::Write(get, std::string("HTTP/1.1 200 OK\r\nmvRelay-Co"));
  EXPECT_EQ(ReceiveNext(t, fds[0], MV_TUNNEL_LEG_GET, &buf, &from, true), MV_TUNNEL_RECV_NOTHING);
  std::string rest = "okie:12/34\r\n\r\n";
  const Bytes addr = Frame(MV_TUNNEL_ADDR_V4, V4(0xC0000207, 40007), {});
  // An address frame directly behind the head checks that the bytes after the blank line are kept
  // on this leg as well.
  rest.append(addr.begin(), addr.end());
  Far::Write(get, rest);
  EXPECT_EQ(ReceiveNext(t, fds[0], MV_TUNNEL_LEG_GET, &buf, &from), MV_TUNNEL_RECV_NOTHING | MV_TUNNEL_RECV_MORE);
  EXPECT_EQ(t.Receive(&buf, &from, fds[0], MV_TUNNEL_LEG_GET), MV_TUNNEL_RECV_ADDR_V4);
  EXPECT_EQ(from.port, 40007);
  EXPECT_EQ(Far::ReadHead(post),
            "POST / HTTP/1.1\r\nHost:" + host +
                "\r\nAccept:*/*\r\nUser-Agent:mvTunnel client 1.0\r\n"
                "Content-Type:*/*\r\nContent-Length:1000000000000\r\nmvRelay-Cookie:12/34\r\n\r\n");
  EXPECT_NE(t.Flags() & MV_TUNNEL_HTTP_READY, 0u);
  // The pending request and then frames go on the POST leg.
  EXPECT_EQ(Far::Read(post, 24), Frame(MV_TUNNEL_ASK_V4, MV_ADDR{}, {}));
  const MV_ADDR peer = V4(0xC0000208, 40008);
  Bytes payload(100, 0x42);
  MV_BUF b{payload.data(), 0, 100, 100, 0};
  EXPECT_EQ(t.Send(&b, &peer), 100);
  EXPECT_EQ(Far::Read(post, 124), Frame(MV_TUNNEL_TO_V4, peer, payload));
  // The address frame received on the GET leg has settled the question that GetAddr left open at
  // the start.
  EXPECT_EQ(t.GetAddr(0, &got), 1u);
}

TEST(TunnelHttp, GetResponseWithoutUsableCookieFails) {
  Far relay;
  CMVSocketTunnelHTTP t;
  ASSERT_EQ(t.Open(&relay.addr()), 1u);
  MV_SOCK_FD fds[2];
  uint32_t n = 2;
  ASSERT_EQ(t.GetSocket(fds, &n), 1u);
  const int a = relay.Accept();
  const int b = relay.Accept();
  ASSERT_TRUE(WaitWritable(fds[0]));
  t.Connected(fds[0], MV_TUNNEL_LEG_GET);
  // When the first connection stays quiet for 200 ms, the request must be on the second.
  const int get = Far::Quiet(a, 200) ? b : a;
  Far::ReadHead(get);
  Far::Write(get, std::string("HTTP/1.1 200 OK\r\nmvRelay-Cookie:1234\r\n\r\n"));
  MV_BUF buf{};
  MV_ADDR from{};
  // The status is 200 and the head is complete, but a cookie without a slash can't tie the POST
  // leg to this one, so the tunnel fails instead of waiting.
  EXPECT_EQ(ReceiveNext(t, fds[0], MV_TUNNEL_LEG_GET, &buf, &from), MV_TUNNEL_RECV_FAILED);
}

}  // namespace
