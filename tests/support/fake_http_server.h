// A scripted HTTP server on 127.0.0.1 (port 0), and a listener whose connects never complete.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brisca::test {

struct FakeHttpAnswer {
  std::string bytes;       // sent once the request head ("\r\n\r\n") has arrived
  bool closeAfter = true;  // false: the connection stays open until the server goes
};

class FakeHttpServer {
 public:
  explicit FakeHttpServer(FakeHttpAnswer answer = {});
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  uint16_t port() const { return port_; }
  void SetAnswer(FakeHttpAnswer answer);
  // Request heads received so far, whole.
  std::vector<std::string> Requests();

 private:
  void Run();
  void Serve(int fd);

  int listenFd_ = -1;
  int wakeFd_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::mutex lock_;
  FakeHttpAnswer answer_;
  std::vector<std::string> requests_;
  std::vector<int> open_;
  std::thread thread_;
};

// Accepts nothing and has its backlog filled, so a further connect waits without an answer.
class HangingListener {
 public:
  HangingListener();
  ~HangingListener();
  HangingListener(const HangingListener&) = delete;
  HangingListener& operator=(const HangingListener&) = delete;
  uint16_t port() const { return port_; }

 private:
  int listenFd_ = -1;
  std::vector<int> fillers_;
  uint16_t port_ = 0;
};

}  // namespace brisca::test
