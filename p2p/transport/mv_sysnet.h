// The process-wide network settings that belong to no single node: the proxy
// through which relay tunnels leave the machine, and the choice of the local
// address toward a remote one.
#pragma once
#include <cstdint>
#include <mutex>

#include "p2p/transport/mv_addr.h"
#include "p2p/transport/mv_string.h"

class IMVSysNet {
 public:
  // The local interface address (port 0) for reaching remote; loopback of the
  // remote's family when the system has none. 0 for null or kind-less addresses.
  virtual uint32_t NetSelectAddr(MV_ADDR* local, const MV_ADDR* remote) = 0;
  // Copies the proxy's address, user and password, each with its terminator;
  // three empty texts when no proxy is used. 0 when a buffer is missing or a
  // value does not fit (nothing copied then).
  virtual uint32_t GetProxy(uint32_t reserved, char* address, uint32_t addressSize, char* user, uint32_t userSize,
                            char* password, uint32_t passwordSize) = 0;
  virtual uint32_t SetProxy(uint32_t reserved, uint32_t inUse, const char* address, const char* user,
                            const char* password) = 0;
  virtual void Release() = 0;

 protected:
  virtual ~IMVSysNet() = default;
};

class CMVSysNet final : public IMVSysNet {
 public:
  CMVSysNet() = default;
  ~CMVSysNet() override;
  CMVSysNet(const CMVSysNet&) = delete;
  CMVSysNet& operator=(const CMVSysNet&) = delete;

  uint32_t NetSelectAddr(MV_ADDR* local, const MV_ADDR* remote) override;
  uint32_t GetProxy(uint32_t reserved, char* address, uint32_t addressSize, char* user, uint32_t userSize,
                    char* password, uint32_t passwordSize) override;
  uint32_t SetProxy(uint32_t reserved, uint32_t inUse, const char* address, const char* user,
                    const char* password) override;
  // The process-wide object is ended by mvSysNetDestroy, never by a caller.
  void Release() override {}

 private:
  std::mutex m_cs;
  uint32_t m_proxyInUse = 0;
  CMVStr m_proxyAddr;
  CMVStr m_proxyUser;
  CMVStr m_proxyPassword;  // wiped before it is replaced or freed
};

// Always the same object while the engine is loaded; built on first use.
IMVSysNet* mvSysNetGet();
void mvSysNetDestroy();
