// A local relay agent for tests: a UDP socket on 127.0.0.1 (port 0) that records each
// datagram and answers as scripted.
#pragma once
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brisca::test {

struct FakeAgentReply {
  bool answer = true;                // false: the agent itself stays silent
  std::optional<std::string> bytes;  // sent back as it is; none: the request with localPort at offset 4
  uint16_t localPort = 0;
  bool strayFirst = false;  // first the request with strayPort at offset 4, from another socket
  uint16_t strayPort = 0;
};

class FakeRelayAgent {
 public:
  FakeRelayAgent();
  ~FakeRelayAgent();
  FakeRelayAgent(const FakeRelayAgent&) = delete;
  FakeRelayAgent& operator=(const FakeRelayAgent&) = delete;

  uint16_t port() const { return port_; }
  void SetReply(FakeAgentReply reply);
  // Datagrams received so far, whole; waits up to waitMs for the count to reach atLeast.
  std::vector<std::string> Received(size_t atLeast = 0, int waitMs = 1000);

 private:
  void Run();

  int fd_ = -1;
  int otherFd_ = -1;
  int wakeFd_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::mutex lock_;
  FakeAgentReply reply_;
  std::vector<std::string> received_;
  std::thread thread_;
};

}  // namespace brisca::test
