/*
 * Provides two loopback listeners: one answers with scripted bytes, the other leaves connects
 * hanging. FakeHttpServer has one thread that polls the listening socket and a wake pipe, and
 * serves one connection at a time: read the head, log it, send the current answer. lock_ guards
 * the answer, the log and the list of open connections while that thread runs. The destructor
 * writes to the pipe and joins the thread before it closes the descriptors.
 */
#include "tests/support/fake_http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace brisca::test {

namespace {

constexpr int kHeadWaitMs = 2000;
// Tested before each read, so a head can pass it by almost one buffer of 4096 bytes.
constexpr size_t kHeadMax = 16384;

int ListenLoopback(int backlog, uint16_t* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0)
    throw std::runtime_error("listen");
  // bind was given port 0, so the system chose one and getsockname tells which.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

}  // namespace

FakeHttpServer::FakeHttpServer(FakeHttpAnswer answer) : answer_(std::move(answer)) {
  listenFd_ = ListenLoopback(16, &port_);
  if (::pipe2(wakeFd_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // The thread starts last because it polls the descriptors made above.
  thread_ = std::thread([this] { Run(); });
}

FakeHttpServer::~FakeHttpServer() {
  const char x = 0;
  (void)!::write(wakeFd_[1], &x, 1);
  thread_.join();
  for (int fd : open_) ::close(fd);
  ::close(listenFd_);
  ::close(wakeFd_[0]);
  ::close(wakeFd_[1]);
}

void FakeHttpServer::SetAnswer(FakeHttpAnswer answer) {
  std::lock_guard<std::mutex> g(lock_);
  answer_ = std::move(answer);
}

std::vector<std::string> FakeHttpServer::Requests() {
  std::lock_guard<std::mutex> g(lock_);
  return requests_;
}

void FakeHttpServer::Run() {
  for (;;) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if (p[1].revents) return;
    if (p[0].revents & POLLIN) {
      const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) Serve(fd);
    }
  }
}

void FakeHttpServer::Serve(int fd) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < kHeadMax) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
    // The wake byte is left in the pipe, so Run sees it too and returns.
    if (::poll(p, 2, kHeadWaitMs) <= 0 || p[1].revents) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  FakeHttpAnswer answer;
  {
    std::lock_guard<std::mutex> g(lock_);
    requests_.push_back(head);
    // Copied so that the lock is not held while sending; SetAnswer then affects later requests
    // only.
    answer = answer_;
  }
  size_t sent = 0;
  while (sent < answer.bytes.size()) {
    // With MSG_NOSIGNAL a client that has gone gives an error here instead of a SIGPIPE that would
    // end the test.
    const ssize_t n = ::send(fd, answer.bytes.data() + sent, answer.bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  if (answer.closeAfter) {
    ::close(fd);
  } else {
    std::lock_guard<std::mutex> g(lock_);
    open_.push_back(fd);
  }
}

HangingListener::HangingListener() {
  listenFd_ = ListenLoopback(0, &port_);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port_);
  // Fill the accept queue until a connect no longer completes.
  for (int i = 0; i < 64; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // Fillers stay open until the destructor, as each completed one holds a place in the queue.
    fillers_.push_back(fd);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) continue;
    pollfd p{fd, POLLOUT, 0};
    // A result of 0 means the connect was still pending after 200 ms, so the queue is full.
    if (::poll(&p, 1, 200) == 0) return;
  }
  throw std::runtime_error("backlog never filled");
}

HangingListener::~HangingListener() {
  for (int fd : fillers_) ::close(fd);
  ::close(listenFd_);
}

}  // namespace brisca::test
