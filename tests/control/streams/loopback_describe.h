// DESCRIBE of a stream on a server on 127.0.0.1, on a connection of its own.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "control/streams/RtspDescribe.h"
#include "control/streams/RtspStream.h"

namespace brisca::test {

inline RtspDescribeResult DescribeOnLoopback(int port, const std::string& url, const std::string& user = "",
                                             const std::string& password = "", uint32_t timeoutMs = 20000,
                                             const std::function<bool()>& stopped = {}) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  RtspDescribeResult r;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0)
    r = RtspDescribe(fd, {url, user, password, RtspUserAgent(), timeoutMs, 20}, stopped);
  else
    r.error = "connect failed";
  ::close(fd);
  return r;
}

}  // namespace brisca::test
