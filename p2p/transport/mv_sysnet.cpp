/*
 * Keeps one process-wide set of proxy settings and finds the local address for reaching a remote
 * one. SetProxy and GetProxy both run under m_cs, so a reader gets address, user and password from
 * the same SetProxy call. NetSelectAddr uses none of that state and takes no lock.
 */
#include "p2p/transport/mv_sysnet.h"

#include <arpa/inet.h>

#include <cstring>

#include "p2p/transport/mv_log.h"
#include "p2p/transport/mv_process_object.h"
#include "platform/netif.h"

namespace {

// A plain memset right before the buffer is freed could be optimised away; explicit_bzero is not.
// The length test also keeps the write off the literal "" that Str() returns in the empty state.
void Wipe(CMVStr& s) {
  if (s.Length() > 0) explicit_bzero(const_cast<char*>(s.Str()), s.Length());
  s.Clear();
}

}  // namespace

CMVSysNet::~CMVSysNet() { Wipe(m_proxyPassword); }

uint32_t CMVSysNet::NetSelectAddr(MV_ADDR* local, const MV_ADDR* remote) {
  mvLogOut(3, "NetSelectAddr, begin");
  if (local == nullptr || remote == nullptr) return 0;
  const uint32_t kind = mvAddrType(remote);
  if (kind == MV_ADDR_NONE) {
    mvLogOut(0, "SysNet::NetSelectAddr: Proxy address invalid.");
    return 0;
  }
  MV_ADDR out{};
  if (kind == MV_ADDR_IPV4) {
    in_addr r{};
    // ip[3] holds the IPv4 address in network byte order, while the port is kept in host order and
    // needs htons.
    r.s_addr = remote->ip[3];
    const auto found = brisca::LocalAddressToward(r, htons(remote->port));
    out.ip[3] = found ? found->s_addr : htonl(INADDR_LOOPBACK);
  } else {
    in6_addr r{};
    std::memcpy(&r, remote->ip, sizeof(r));
    const auto found = brisca::LocalAddressToward(r, htons(remote->port));
    std::memcpy(out.ip, found ? &*found : &in6addr_loopback, sizeof(out.ip));
  }
  *local = out;
  char text[64] = "";
  mvAddrToDisplay(local, text, sizeof(text));
  mvLogOut(0, "SysNet::NetSelectAddr, Addr=%s", text);
  return 1;
}

uint32_t CMVSysNet::GetProxy(uint32_t, char* address, uint32_t addressSize, char* user, uint32_t userSize,
                             char* password, uint32_t passwordSize) {
  if (address == nullptr || user == nullptr || password == nullptr) return 0;
  if (addressSize == 0 || userSize == 0 || passwordSize == 0) return 0;
  std::lock_guard<std::mutex> guard(m_cs);
  if (!m_proxyInUse || m_proxyAddr.Empty()) {
    address[0] = user[0] = password[0] = 0;
    return 1;
  }
  // The >= leaves room for the terminator: a 15-character address needs addressSize 16.
  if (m_proxyAddr.Length() >= addressSize || m_proxyUser.Length() >= userSize ||
      m_proxyPassword.Length() >= passwordSize) {
    return 0;
  }
  std::memcpy(address, m_proxyAddr.Str(), m_proxyAddr.Length() + 1);
  std::memcpy(user, m_proxyUser.Str(), m_proxyUser.Length() + 1);
  std::memcpy(password, m_proxyPassword.Str(), m_proxyPassword.Length() + 1);
  return 1;
}

uint32_t CMVSysNet::SetProxy(uint32_t, uint32_t inUse, const char* address, const char* user,
                             const char* password) {
  std::lock_guard<std::mutex> guard(m_cs);
  m_proxyInUse = inUse;
  m_proxyAddr.Assign(address);
  m_proxyUser.Assign(user);
  // Wiped before Assign, since a shorter new password could leave the old one's tail in a reused
  // buffer.
  Wipe(m_proxyPassword);
  m_proxyPassword.Assign(password);
  return 1;
}

namespace {
MVProcessObject<CMVSysNet> g_sysNet;
}  // namespace

IMVSysNet* mvSysNetGet() { return g_sysNet.Get(); }
void mvSysNetDestroy() { g_sysNet.Destroy(); }
