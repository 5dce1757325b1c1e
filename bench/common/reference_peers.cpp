/*
 * Moves a known byte stream between two endpoints inside this process and returns what was
 * delivered, how long it took and what failed. For ENet, an EnetPair services the server host on
 * its own thread while the calling thread connects, sends and services the client host; for TCP, a
 * sender thread writes while the calling thread receives. No offsets travel with the data: the
 * receiver finds its place in ThePattern() from the bytes already counted or the round's index,
 * which relies on in-order delivery. CPU time is process-wide, so both ends are charged to a run.
 */
#include "bench/common/reference_peers.h"

#include <arpa/inet.h>
#include <enet/enet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>

namespace bench {
namespace {

// ---- ENet -------------------------------------------------------------------

// Each ENet host runs on a thread of its own; its receipt loss is that
// thread's.
thread_local Dropper* tlsDropper = nullptr;

// Returning 1 tells ENet the datagram is already handled, so it is discarded before the protocol
// sees it; 0 lets it through. The callback runs on whichever thread services the host, which is
// how the thread-local picks the right dropper.
int ENET_CALLBACK DropOnReceipt(ENetHost*, ENetEvent*) { return tlsDropper != nullptr && tlsDropper->Drop() ? 1 : 0; }

// ENet calls this when it frees a packet, which for a reliable one that was sent is normally after
// its acknowledgement. That makes the counter at userData a measure of messages still in flight.
void ENET_CALLBACK PacketDone(ENetPacket* packet) {
  static_cast<std::atomic<uint32_t>*>(packet->userData)->fetch_sub(1);
}

// A server host on its own thread, handing every event to onEvent, and a
// client host connected to it on the calling thread.
class EnetPair {
 public:
  using OnEvent = std::function<void(ENetHost*, ENetEvent&)>;

  EnetPair(double loss, uint32_t seed, Clock::time_point end, OnEvent onEvent)
      : loss_(loss), seed_(seed), end_(end), onEvent_(std::move(onEvent)), clientDropper_(loss, seed) {}

  // The order matters: the server thread must be joined before server_ is destroyed, since
  // ServerLoop services that host. tlsDropper is cleared because it points into this object. The
  // null and joinable checks cover a Connect that gave up halfway.
  ~EnetPair() {
    if (peer != nullptr && connected_) enet_peer_reset(peer);
    tlsDropper = nullptr;
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (client != nullptr) enet_host_destroy(client);
    if (server_ != nullptr) enet_host_destroy(server_);
  }
  EnetPair(const EnetPair&) = delete;
  EnetPair& operator=(const EnetPair&) = delete;

  // nullptr once connected, else what failed.
  const char* Connect() {
    ENetAddress addr{};
    enet_address_set_host(&addr, "127.0.0.1");
    // Port 0 lets the system choose a free port, which is read back from the socket below for the
    // client to connect to.
    addr.port = 0;
    server_ = enet_host_create(&addr, 1, 1, 0, 0);
    if (server_ == nullptr) return "ENet server host failed";
    ENetAddress bound{};
    enet_socket_get_address(server_->socket, &bound);
    enet_address_set_host(&bound, "127.0.0.1");
    client = enet_host_create(nullptr, 1, 1, 0, 0);
    if (client == nullptr) return "ENet client host failed";
    // Installed before the thread starts and before connecting, so handshake datagrams are subject
    // to loss too and may need resending within the 20 s allowed.
    server_->intercept = DropOnReceipt;
    client->intercept = DropOnReceipt;
    thread_ = std::thread([this] { ServerLoop(); });
    tlsDropper = &clientDropper_;
    peer = enet_host_connect(client, &bound, 1, 0);
    ENetEvent ev;
    const auto connectEnd = Clock::now() + std::chrono::seconds(20);
    while (peer != nullptr && !connected_ && Clock::now() < connectEnd) {
      if (enet_host_service(client, &ev, 10) > 0 && ev.type == ENET_EVENT_TYPE_CONNECT) connected_ = true;
    }
    return connected_ ? nullptr : "ENet connect failed";
  }

  ENetHost* client = nullptr;
  ENetPeer* peer = nullptr;

 private:
  void ServerLoop() {
    Dropper dropper(loss_, seed_ + 1);
    tlsDropper = &dropper;
    ENetEvent ev;
    while (!stop_ && Clock::now() < end_) {
      // The 1 ms wait bounds how long a set stop_ goes unnoticed. Events already queued are then
      // drained without another wait.
      if (enet_host_service(server_, &ev, 1) <= 0) continue;
      do {
        onEvent_(server_, ev);
        // A received packet belongs to the application, and this loop frees it, so onEvent must
        // not keep the pointer or destroy the packet itself.
        if (ev.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(ev.packet);
      } while (enet_host_check_events(server_, &ev) > 0);
    }
    tlsDropper = nullptr;
  }

  double loss_;
  uint32_t seed_;
  Clock::time_point end_;
  OnEvent onEvent_;
  Dropper clientDropper_;
  ENetHost* server_ = nullptr;
  bool connected_ = false;
  // Atomic because the destructor sets it while the server thread reads it; connected_ stays on
  // the calling thread.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// ---- TCP ----------------------------------------------------------------------

struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// Waits in slices of at most 1 s and recomputes the time left, so an interrupted poll does not
// extend the deadline: with 2500 ms left it polls for about 1000, 1000 and 500 ms, then returns
// false. True can also mean an error or hang-up, which the caller's next socket call reveals.
bool WaitFd(int fd, short events, Clock::time_point end) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// Must not exceed Pattern::kSpan (128 KiB), because a whole chunk is sent from, or compared with,
// a single At() pointer.
constexpr size_t kTcpChunk = 64 * 1024;

}  // namespace

RunResult RunEnet(const EnetBulk& work) {
  RunResult r;
  std::atomic<uint64_t> got{0};
  std::atomic<bool> corrupt{false};
  const uint32_t msgBytes = static_cast<uint32_t>(std::min<size_t>(work.msgBytes, Pattern::kSpan));
  // The server's deadline starts before Connect, so the extra 25 s covers the 20 s connect
  // allowance and keeps the server running through work.limit.
  EnetPair pair(work.loss, work.seed, Clock::now() + work.limit + std::chrono::seconds(25),
                [&](ENetHost*, ENetEvent& ev) {
                  if (ev.type != ENET_EVENT_TYPE_RECEIVE) return;
                  const uint64_t off = got.load();
                  // The length is tested first so that memcmp stays within the span valid at off.
                  if (ev.packet->dataLength > msgBytes ||
                      std::memcmp(ev.packet->data, ThePattern().At(off), ev.packet->dataLength) != 0) {
                    corrupt = true;
                  }
                  got += ev.packet->dataLength;
                });
  r.failure = pair.Connect();
  if (r.failure != nullptr) return r;
  std::atomic<uint32_t> flying{0};
  const double cpu0 = CpuSeconds();
  const auto t0 = Clock::now();
  const auto runEnd = t0 + work.limit;
  uint64_t queued = 0;
  ENetEvent ev;
  while (got < work.total && Clock::now() < runEnd && !corrupt) {
    while (queued < work.total && flying.load() < work.inFlight) {
      // The last message carries the remainder: a total of 25000 with 10240-byte messages gives
      // 10240, 10240 and 4520.
      const size_t len = static_cast<size_t>(std::min<uint64_t>(msgBytes, work.total - queued));
      ENetPacket* packet = enet_packet_create(ThePattern().At(queued), len, ENET_PACKET_FLAG_RELIABLE);
      packet->userData = &flying;
      packet->freeCallback = PacketDone;
      // Counted before the send so that a refused packet balances out: destroying it runs
      // PacketDone, which takes the count back down.
      flying.fetch_add(1);
      if (enet_peer_send(pair.peer, 0, packet) != 0) {
        enet_packet_destroy(packet);
        r.failure = "ENet send failed";
        break;
      }
      queued += len;
    }
    if (r.failure != nullptr) break;
    // As an ENet sender drives it: service without waiting, refill the moment
    // acknowledgements free room, and wait on the socket (1 ms at most) only
    // while the bound is reached or nothing is left to queue.
    int served = 0;
    while ((served = enet_host_service(pair.client, &ev, 0)) > 0) {
      if (ev.type == ENET_EVENT_TYPE_DISCONNECT) r.failure = "ENet disconnected";
      if (ev.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(ev.packet);
    }
    if (served < 0) r.failure = "ENet service failed";
    if (r.failure == nullptr && (flying.load() >= work.inFlight || queued >= work.total)) {
      enet_uint32 wait = ENET_SOCKET_WAIT_RECEIVE;
      enet_socket_wait(pair.client->socket, &wait, 1);
    }
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  r.cpu = CpuSeconds() - cpu0;
  r.bytes = got;
  // A mismatch replaces any earlier failure, while running out of time is reported only when
  // nothing else went wrong.
  if (corrupt) r.failure = "ENet data mismatch";
  if (r.failure == nullptr && r.bytes != work.total) r.failure = "ENet not finished in time";
  return r;
}

EchoResult RunEnetEcho(uint32_t msgBytes, uint32_t count, double loss, uint32_t seed, std::chrono::seconds limit) {
  EchoResult r;
  msgBytes = static_cast<uint32_t>(std::min<size_t>(msgBytes, Pattern::kSpan));
  EnetPair pair(loss, seed, Clock::now() + limit + std::chrono::seconds(25), [](ENetHost* host, ENetEvent& ev) {
    if (ev.type != ENET_EVENT_TYPE_RECEIVE) return;
    // Without a no-allocate flag ENet copies the data, so the reply survives ServerLoop destroying
    // the received packet.
    ENetPacket* back = enet_packet_create(ev.packet->data, ev.packet->dataLength, ENET_PACKET_FLAG_RELIABLE);
    if (enet_peer_send(ev.peer, 0, back) != 0) {
      enet_packet_destroy(back);
      return;
    }
    // Sends the reply now; otherwise it would wait for the next service call and inflate the
    // measured round trip.
    enet_host_flush(host);
  });
  r.failure = pair.Connect();
  if (r.failure != nullptr) return r;
  const auto end = Clock::now() + limit;
  ENetEvent ev;
  for (uint32_t i = 0; i < count && r.failure == nullptr; ++i) {
    // Consecutive rounds use consecutive stretches of the pattern, so with 1000-byte messages
    // round 3 expects the bytes from offset 3000 and a stale reply would not match.
    const uint8_t* want = ThePattern().At(static_cast<uint64_t>(i) * msgBytes);
    const auto t0 = Clock::now();
    ENetPacket* packet = enet_packet_create(want, msgBytes, ENET_PACKET_FLAG_RELIABLE);
    if (enet_peer_send(pair.peer, 0, packet) != 0) {
      enet_packet_destroy(packet);
      r.failure = "ENet send failed";
      break;
    }
    bool back = false;
    while (!back && r.failure == nullptr) {
      // The deadline covers the whole run, not one round trip; round trips completed before it
      // stay in r.us.
      if (Clock::now() >= end) {
        r.failure = "ENet echo not finished in time";
        break;
      }
      if (enet_host_service(pair.client, &ev, 1) <= 0) continue;
      if (ev.type == ENET_EVENT_TYPE_DISCONNECT) r.failure = "ENet disconnected";
      if (ev.type != ENET_EVENT_TYPE_RECEIVE) continue;
      if (ev.packet->dataLength != msgBytes || std::memcmp(ev.packet->data, want, msgBytes) != 0) {
        r.failure = "ENet echo mismatch";
      }
      enet_packet_destroy(ev.packet);
      back = true;
    }
    if (back && r.failure == nullptr) r.us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  return r;
}

RunResult RunTcp(uint64_t total, std::chrono::seconds limit) {
  RunResult r;
  // Set up front so that the early returns below report a failure; the last assignment clears it
  // on success.
  r.failure = "TCP failed";
  Fd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (listener.fd < 0 || bind(listener.fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(listener.fd, 1) != 0 || getsockname(listener.fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return r;
  }
  // Non-blocking, so connect returns at once and this same thread can go on to accept the
  // connection.
  Fd client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (client.fd < 0) return r;
  connect(client.fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));  // completes on loopback below
  const auto end = Clock::now() + limit;
  if (!WaitFd(listener.fd, POLLIN, end)) return r;
  Fd server(accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (server.fd < 0 || !WaitFd(client.fd, POLLOUT, end)) return r;

  std::atomic<bool> sendOk{true};
  const double cpu0 = CpuSeconds();
  const auto t0 = Clock::now();
  std::thread sender([&] {
    uint64_t sent = 0;
    while (sent < total) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kTcpChunk, total - sent));
      // MSG_NOSIGNAL turns a broken connection into an error return instead of a SIGPIPE that
      // would end the process. A partial send is normal: sent advances by w and the next pass
      // resumes there.
      const ssize_t w = send(client.fd, ThePattern().At(sent), n, MSG_NOSIGNAL);
      if (w > 0) {
        sent += static_cast<uint64_t>(w);
      } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        sendOk = false;
        return;
      } else if (!WaitFd(client.fd, POLLOUT, end)) {
        sendOk = false;
        return;
      }
    }
  });
  std::vector<uint8_t> rx(kTcpChunk);
  uint64_t got = 0;
  bool ok = true;
  while (got < total && ok) {
    const ssize_t n = recv(server.fd, rx.data(), rx.size(), 0);
    if (n > 0) {
      // One recv may return any part of the stream, so the comparison starts at got rather than at
      // a chunk boundary.
      ok = std::memcmp(rx.data(), ThePattern().At(got), static_cast<size_t>(n)) == 0;
      got += static_cast<uint64_t>(n);
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      ok = false;
    } else {
      ok = WaitFd(server.fd, POLLIN, end);
    }
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  r.cpu = CpuSeconds() - cpu0;
  if (!ok) shutdown(client.fd, SHUT_RDWR);  // lets a blocked sender see the failure
  // The sender uses this function's locals by reference, so it must finish before they go away,
  // and its verdict in sendOk is final only after the join.
  sender.join();
  r.bytes = got;
  r.failure = ok && sendOk && got == total ? nullptr : "TCP failed";
  return r;
}

}  // namespace bench
