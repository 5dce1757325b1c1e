// The TCP control link of a vendor-protocol stream: a non-blocking socket whose every wait is
// bounded and cut into slices, so that a stop is seen between them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>

class CVnlLinkSocket {
 public:
  using StopCheck = std::function<bool()>;

  CVnlLinkSocket() = default;
  ~CVnlLinkSocket() { Abort(); }
  CVnlLinkSocket(const CVnlLinkSocket&) = delete;
  CVnlLinkSocket& operator=(const CVnlLinkSocket&) = delete;

  // Creates the socket with the link's options (keep-alive 5 s / 5 s, SO_REUSEADDR, linger 0,
  // 1 MiB buffers) and binds it to any local address. Each failure is logged with label and
  // closes the socket; false then.
  bool Open(const char* label, const void* logObj);
  // 0 connected, or the socket error (ETIMEDOUT after timeoutMs, EINTR when stop answered true).
  int Connect(uint32_t addrNetOrder, uint16_t port, int32_t timeoutMs, int32_t sliceMs, const StopCheck& stop);

  // Bound and stop check of Send.
  void SetSendBound(int32_t timeoutMs, int32_t sliceMs, StopCheck stop);
  // length when all was sent, the bytes sent when the bound ran out or stop answered true,
  // -1 on a socket error (LastError). more: further data follows at once (sent together).
  int32_t Send(const void* data, int32_t length, bool more = false);

  // 1 readable (or hung up), 0 nothing within timeoutMs, -1 a poll failure.
  int WaitReadable(int32_t timeoutMs);
  // recv() once without waiting: bytes, 0 closed by the peer, -1 (LastError; EAGAIN: nothing).
  int64_t Recv(void* buffer, size_t size);

  int LastError() const { return m_lastError; }
  bool IsOpen() const { return m_fd >= 0; }

  // Closes at once; with linger 0 the peer sees a reset.
  void Abort();
  // Shuts the write side, reads and drops what arrives until the peer closes or drainMs pass,
  // then closes without a reset, so data just sent still reaches the peer.
  void CloseGracefully(int32_t drainMs, int32_t sliceMs);

 private:
  int m_fd = -1;
  int m_lastError = 0;
  int32_t m_sendTimeoutMs = 5000;
  int32_t m_sendSliceMs = 100;
  StopCheck m_sendStop;
};
