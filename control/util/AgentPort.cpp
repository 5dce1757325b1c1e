/*
 * Asks the relay agent on this machine, over UDP, for a port that leads to a device, or tells it
 * to release that port. Both requests take one copy of the shared settings, open and bind a socket
 * of their own and send a zero-filled request. Only the open waits for an answer: it polls until a
 * deadline and lets ReadAgentReply sort what arrives. The settings are the only state shared
 * between calls, and sit behind a lock. Failures come back as 0.
 */
#include "control/util/AgentPort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "control/util/LockedSetting.h"
#include "control/util/debug_util.h"
#include "platform/tick.h"

namespace {

brisca::LockedSetting<AgentPortSettings> g_settings;

// Owns the descriptor and closes it on every return path; a copy would close the same number
// twice. When socket() fails, fd_ is -1, which ReadyForAgent checks before any use.
class UdpSocket {
 public:
  UdpSocket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~UdpSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// The agent is on the loopback address only, so the socket is bound there.
bool BindLoopback(int fd) {
  // Port 0 lets the kernel pick a free port, so calls running at the same time do not collide.
  const sockaddr_in a = Loopback(0);
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
}

// The field must already be zeroed: at most size - 1 bytes are copied and no terminator is
// written. A serial number of 40 characters leaves its first 31 in the 32-byte field, then the
// zero. A null text leaves the field empty.
void CopyText(char* field, size_t size, const char* text) {
  if (!text) return;
  const size_t n = strnlen(text, size - 1);
  std::memcpy(field, text, n);
}

// The socket exists and is bound; a failure is logged.
bool ReadyForAgent(const UdpSocket& sock, const void* logObj) {
  if (sock.fd() < 0) {
    BSC_LOG(logObj, "ERR %d: create socket failed!\n", errno);
    return false;
  }
  if (!BindLoopback(sock.fd())) {
    BSC_LOG(logObj, "ERR %d: bind socket failed!\n", errno);
    return false;
  }
  return true;
}

AGENT_PORT_REQUEST MakeRequest(uint8_t command, const char* serialNumber) {
  AGENT_PORT_REQUEST req{};
  req.ucCommand = command;
  req.ucReserved1 = 1;
  req.ucReserved2 = 1;
  CopyText(req.szSerialNumber, sizeof req.szSerialNumber, serialNumber);
  return req;
}

ssize_t SendToAgent(int fd, const AGENT_PORT_REQUEST& req, uint16_t agentPort) {
  const sockaddr_in to = Loopback(agentPort);
  return ::sendto(fd, &req, sizeof req, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

}  // namespace

void SetAgentPortSettings(const AgentPortSettings& settings) { g_settings.Set(settings); }

AgentPortSettings GetAgentPortSettings() { return g_settings.Get(); }

uint16_t OpenAgentPort(const char* serialNumber, const char* user, const char* password, uint16_t port,
                       const void* logObj) {
  // The same copy gives the port to send to and the port the reply must come from, so a settings
  // change during the wait cannot mix the two.
  const AgentPortSettings settings = GetAgentPortSettings();
  UdpSocket sock;
  if (!ReadyForAgent(sock, logObj)) return 0;

  AGENT_PORT_REQUEST req = MakeRequest(kAgentOpenPort, serialNumber);
  req.usRemotePort = port;
  CopyText(req.szUser, sizeof req.szUser, user);
  CopyText(req.szPassword, sizeof req.szPassword, password);
  const ssize_t sent = SendToAgent(sock.fd(), req, settings.agentPort);
  explicit_bzero(&req, sizeof req);  // the password leaves no copy on the stack
  if (sent != static_cast<ssize_t>(sizeof req)) {
    BSC_LOG(logObj, "send msg failed\n");
    return 0;
  }

  // Datagrams from other senders are dropped; the wait for the agent goes on to the bound.
  const uint64_t deadline = brisca::GetTickCount64() + static_cast<uint64_t>(std::max(settings.replyTimeoutMs, 0));
  for (;;) {
    const uint64_t now = brisca::GetTickCount64();
    if (now >= deadline) return 0;
    pollfd p{sock.fd(), POLLIN, 0};
    // The wait is worked out anew each turn, so signals and dropped datagrams cannot stretch it:
    // with a 500 ms limit and a foreign datagram after 200 ms, the next poll gets 300.
    const int n = ::poll(&p, 1, static_cast<int>(deadline - now));
    if (n < 0) {
      if (errno == EINTR) continue;
      BSC_LOG(logObj, "select failed.\n");
      return 0;
    }
    if (n == 0) return 0;
    if ((p.revents & POLLIN) == 0) {
      BSC_LOG(logObj, "conn not readable\n");
      return 0;
    }

    uint8_t reply[sizeof(AGENT_PORT_REQUEST)] = {};
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    // MSG_TRUNC gives the datagram's real length even when it was cut to the buffer, so a longer
    // one fails the length test. MSG_DONTWAIT keeps a datagram that vanished after the poll from
    // blocking past the deadline.
    const ssize_t got = ::recvfrom(sock.fd(), reply, sizeof reply, MSG_TRUNC | MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (got < 0) {
      BSC_LOG(logObj, "recv msg failed\n");
      return 0;
    }
    uint16_t localPort = 0;
    switch (ReadAgentReply(reply, static_cast<size_t>(got), from, fromLen, settings.agentPort, &localPort)) {
      case AgentReply::kOtherSender:
        BSC_LOG(logObj, "recv msg failed\n");
        continue;
      case AgentReply::kBadLength:
        BSC_LOG(logObj, "recv msg failed\n");
        return 0;
      case AgentReply::kPort:
        return localPort;
    }
  }
}

AgentReply ReadAgentReply(const uint8_t* datagram, size_t length, const sockaddr_in& from, size_t fromLength,
                          uint16_t agentPort, uint16_t* port) {
  // The length comes first: the address fields mean something only when a whole sockaddr_in was
  // filled in.
  const bool fromAgent = fromLength >= sizeof from && from.sin_family == AF_INET &&
                         from.sin_addr.s_addr == htonl(INADDR_LOOPBACK) && ntohs(from.sin_port) == agentPort;
  if (!fromAgent) return AgentReply::kOtherSender;
  if (length != sizeof(AGENT_PORT_REQUEST)) return AgentReply::kBadLength;
  // Copied bytewise because the buffer has no promised alignment; *port is written on this path
  // only.
  std::memcpy(port, datagram + offsetof(AGENT_PORT_REQUEST, usLocalPort), sizeof *port);
  return AgentReply::kPort;
}

int16_t CloseAgentPort(const char* serialNumber, const void* logObj) {
  BSC_LOG(logObj, "RTSP: CloseAgentPort\n");
  const AgentPortSettings settings = GetAgentPortSettings();
  UdpSocket sock;
  if (!ReadyForAgent(sock, logObj)) return 0;
  BSC_LOG(logObj, "local IP = %s\n", "127.0.0.1");

  const AGENT_PORT_REQUEST req = MakeRequest(kAgentReleasePort, serialNumber);
  if (SendToAgent(sock.fd(), req, settings.agentPort) == static_cast<ssize_t>(sizeof req)) {
    BSC_LOG(logObj, "RTSP: CloseAgentPort OK.\n");
    return 1;
  }
  BSC_LOG(logObj, "send msg failed\n");
  return 0;
}
