// The RTSP client's reachability probe and the local address of remote streams.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "control/streams/RtspStream.h"
#include "control/util/debug_util.h"
#include "control/util/resolve_settings.h"
#include "platform/netif.h"

namespace {

// Closes the socket on each early return of the probe, unless release() has handed it on.
class SocketGuard {
 public:
  explicit SocketGuard(int fd) : m_fd(fd) {}
  ~SocketGuard() {
    if (m_fd >= 0) ::close(m_fd);
  }
  SocketGuard(const SocketGuard&) = delete;
  SocketGuard& operator=(const SocketGuard&) = delete;
  int get() const { return m_fd; }
  // Leaves -1 behind, which the destructor takes as nothing to close.
  int release() { return std::exchange(m_fd, -1); }

 private:
  int m_fd;
};

}  // namespace

// Gives 0 when the connection stands, -1 when the time is up, the stream stops or polling keeps
// failing, -2 when there is no socket or address or the connect itself failed, and -100 when the
// socket can't be made non-blocking.
int32_t CRtspStream::CheckIpPort(const char* host, uint16_t port, int32_t backoffMs, std::string* address,
                                 int* connected) {
  SocketGuard sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  std::string ip;
  // A name goes through the control's bounded resolver, which a stop ends.
  const bool resolved = host && brisca::ResolveFirstIpv4(brisca::GetResolveSettings(), host, &ip,
                                                          [this] { return IsRunning() == 0; }) &&
                        inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) == 1;
  // Written before the check below, so the caller's text is replaced even when the probe fails.
  if (address) *address = ip;
  if (sock.get() < 0 || !resolved) {
    BSC_LOG(this, "server name error %s:%d", host ? host : "", port);
    // The back-off is spent here because no connect attempt will use up that time.
    Wait(static_cast<uint32_t>(backoffMs));
    return -2;
  }
  const int flags = ::fcntl(sock.get(), F_GETFL, 0);
  if (flags < 0 || ::fcntl(sock.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    BSC_LOG(this, "RTPRecvThread::TcpConnectThread() ioctlsocket error code=%d", errno);
    Wait(static_cast<uint32_t>(backoffMs));
    return -100;
  }

  BSC_LOG(this, "start connect to [%s:%d]...", host, port);
  int lastError = 0;
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS)
    lastError = errno;
  // The back-off doubles as the connect window, with probeMinLimitMs as its floor: if the floor
  // were 3000, a back-off of 500 would give 3000 ms and one of 8000 would give 8000. A negative
  // back-off counts as 0.
  const uint32_t limitMs = std::max<uint32_t>(static_cast<uint32_t>(std::max(backoffMs, 0)), m_timings.probeMinLimitMs);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  for (int tries = 0; tries < 40000; ++tries) {
    if (!IsRunning() || std::chrono::steady_clock::now() >= deadline) break;
    pollfd pfd{sock.get(), POLLOUT, 0};
    const int n = ::poll(&pfd, 1, m_timings.probePollMs);
    if (n > 0) {
      BSC_LOG(this, "connect to [%s:%d] ok!", host, port);
      int err = 0;
      socklen_t len = sizeof err;
      // poll also wakes for a refused connect, so only SO_ERROR tells whether the connection
      // stands.
      if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (err != 0) return -2;
      // The caller now owns the socket, which is still non-blocking. With a null connected the
      // guard closes it, and the call was a mere probe.
      if (connected) *connected = sock.release();
      return 0;
    }
    if (n < 0) {
      lastError = errno;
      // tries counts quiet passes too, so a poll error is tolerated only during the first 41
      // passes.
      if (tries > 40) break;
    }
    Wait(static_cast<uint32_t>(m_timings.probePauseMs));
  }
  BSC_LOG(this, "connect to [%s:%d] fail,error code=%d", host, port, lastError);
  return -1;
}

// probe must be a dotted IPv4 address: a host name is not resolved here and gives the empty
// string.
std::string GetLocalIPAddress(const std::string& probe, const void* logObj) {
  in_addr remote{};
  if (inet_pton(AF_INET, probe.c_str(), &remote) == 1) {
    if (const auto local = brisca::LocalAddressToward(remote, htons(80))) {
      char text[INET_ADDRSTRLEN] = {};
      if (inet_ntop(AF_INET, &*local, text, sizeof text)) {
        BSC_LOG(logObj, "GetLocalIPAddress(): 0, localIP=%s \n", text);
        return text;
      }
    }
  }
  BSC_LOG(logObj, "GetLocalIPAddress(): failed, return NULL\n");
  return {};
}
