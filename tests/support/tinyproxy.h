// Debian's tinyproxy as a real HTTP CONNECT proxy for tests: started on
// 127.0.0.1 in the foreground from a configuration written into a temporary
// folder of its own (pid and log files there too), with Basic
// authentication and CONNECT allowed to the given ports; stopped when the
// object goes.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace brisca::test {

class TinyProxy {
 public:
  TinyProxy(const std::string& user, const std::string& password, const std::vector<uint16_t>& connectPorts);
  ~TinyProxy();
  TinyProxy(const TinyProxy&) = delete;
  TinyProxy& operator=(const TinyProxy&) = delete;

  // False when tinyproxy could not be started (the reason in Error()).
  bool Running() const { return pid_ > 0; }
  const std::string& Error() const { return error_; }
  uint16_t port() const { return port_; }
  // "127.0.0.1:port", as the proxy setting takes it.
  std::string Address() const;
  std::string Log() const;

 private:
  bool Start(const std::string& config);
  void Stop();

  TempDir dir_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::string error_;
};

}  // namespace brisca::test
