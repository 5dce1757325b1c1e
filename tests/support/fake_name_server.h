// A DNS server for tests on 127.0.0.1 (UDP, port 0): answers A queries for the names it was
// given, after a delay, or never answers at all. It records the names asked for.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brisca::test {

struct FakeNameServerScript {
  bool silent = false;  // reads every query and answers none
  int delayMs = 0;      // each answer leaves this long after its query
  std::map<std::string, std::string> hosts;  // name -> dotted IPv4; other names get NXDOMAIN
};

class FakeNameServer {
 public:
  explicit FakeNameServer(FakeNameServerScript script);
  ~FakeNameServer();
  FakeNameServer(const FakeNameServer&) = delete;
  FakeNameServer& operator=(const FakeNameServer&) = delete;

  uint16_t port() const { return port_; }
  // The server in the form the resolver's server setting takes.
  std::string Servers() const { return "127.0.0.1:" + std::to_string(port_); }
  // Names asked for so far, in order; waits up to waitMs for the count to reach atLeast.
  std::vector<std::string> Queried(size_t atLeast = 0, int waitMs = 0);

 private:
  struct Pending {
    std::chrono::steady_clock::time_point due;
    std::string reply;
    std::vector<uint8_t> to;  // sockaddr bytes
  };
  void Run();
  std::string Reply(const std::string& query, std::string* name) const;

  const FakeNameServerScript script_;
  int fd_ = -1;
  int wakeFd_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> queried_;
  std::thread thread_;
};

}  // namespace brisca::test
