/*
 * Answers UDP datagrams on a loopback socket from one thread, following a script that the test can
 * swap while it runs. Run stores each datagram and copies the script under one lock, then sends
 * with the lock released, while Received polls the stored list. The destructor wakes the thread
 * through a pipe and joins it before closing the sockets.
 */
#include "tests/support/fake_relay_agent.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

namespace brisca::test {

namespace {

int BindUdpLoopback(uint16_t* port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (port) *port = ntohs(a.sin_port);
  return fd;
}

}  // namespace

FakeRelayAgent::FakeRelayAgent() {
  fd_ = BindUdpLoopback(&port_);
  otherFd_ = BindUdpLoopback(nullptr);
  if (::pipe2(wakeFd_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  thread_ = std::thread([this] { Run(); });
}

FakeRelayAgent::~FakeRelayAgent() {
  const char x = 0;
  (void)!::write(wakeFd_[1], &x, 1);
  thread_.join();
  ::close(fd_);
  ::close(otherFd_);
  ::close(wakeFd_[0]);
  ::close(wakeFd_[1]);
}

void FakeRelayAgent::SetReply(FakeAgentReply reply) {
  std::lock_guard<std::mutex> g(lock_);
  reply_ = std::move(reply);
}

// Returns what has arrived, even if fewer, once the time is up. It sleeps outside the lock so that
// Run can add datagrams meanwhile.
std::vector<std::string> FakeRelayAgent::Received(size_t atLeast, int waitMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    {
      std::lock_guard<std::mutex> g(lock_);
      if (received_.size() >= atLeast || std::chrono::steady_clock::now() >= end) return received_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void FakeRelayAgent::Run() {
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    // Checked before the socket, so shutdown wins over a waiting datagram.
    if (p[1].revents) return;
    if (!(p[0].revents & POLLIN)) continue;
    char buf[2048];
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) continue;
    std::string request(buf, static_cast<size_t>(n));
    FakeAgentReply reply;
    {
      std::lock_guard<std::mutex> g(lock_);
      received_.push_back(request);
      reply = reply_;
    }
    const auto* to = reinterpret_cast<const sockaddr*>(&from);
    if (reply.strayFirst) {
      std::string stray = request;
      // The port takes bytes 4 and 5 in the host's byte order; a shorter request has no room for
      // it and is sent back unchanged.
      if (stray.size() >= 6) std::memcpy(stray.data() + 4, &reply.strayPort, 2);
      ::sendto(otherFd_, stray.data(), stray.size(), 0, to, fromLen);
    }
    if (!reply.answer) continue;
    std::string out = reply.bytes.value_or(request);
    if (!reply.bytes) {
      if (out.size() >= 6) std::memcpy(out.data() + 4, &reply.localPort, 2);
    }
    ::sendto(fd_, out.data(), out.size(), 0, to, fromLen);
  }
}

}  // namespace brisca::test
