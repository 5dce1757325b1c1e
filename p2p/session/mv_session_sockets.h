// The session-socket operations that the node and its classes use, so that
// tests can join nodes in-process. CMVSessionSockets is the product form over
// the node's own socket module.
#pragma once
#include <cstdint>
#include <memory>

#include "p2p/transport/mv_socket.h"

// Puts the socket operations behind pure virtual calls and supplies one implementation that passes
// each call on to a CMVSocket it owns. Callers hold the interface, so another implementation can
// take the socket's place without changes to them. The forwarding class adds no checks, locking or
// translation, so arguments and return codes go through unchanged. A new operation has to be
// declared in the interface and forwarded in the class below with the same signature, otherwise
// that class becomes abstract and can no longer be created.
class ISessionSockets {
 public:
  // Virtual because owners hold implementations through a pointer to this interface and delete
  // them that way.
  virtual ~ISessionSockets() = default;

  // The node arrives as a raw pointer, so no ownership moves through this signature.
  virtual void SetNode(IMVSocketNode* node) = 0;
  virtual void SetParam(const MV_SOCK_PARAM* param) = 0;
  virtual uint32_t Initialize() = 0;
  virtual void Clean() = 0;
  virtual uint32_t CleanAll() = 0;

  // addr is not const, unlike the addresses given to the setters below, so an implementation may
  // write to it; pass a copy when the original must stay intact.
  virtual int32_t Add(MV_ADDR* addr, uint32_t newHandle, uint32_t owner) = 0;
  virtual int32_t Send(uint32_t uSock, MV_SOCK_IO* io, uint32_t flags) = 0;
  virtual int32_t Receive(uint32_t uSock, MV_SOCK_IO* io) = 0;
  virtual void Delete(uint32_t uSock) = 0;
  virtual int32_t SendRemain(uint32_t uSock, uint32_t prio) = 0;
  virtual int32_t ReceiveRemain(uint32_t uSock, uint32_t prio) = 0;
  // The object and method of the next whole message at prio, left in place:
  // its size, 0 when none is ready, or a negative code.
  virtual int32_t ReceiveHead(uint32_t uSock, uint32_t prio, uint32_t* object, uint32_t* method) = 0;
  virtual uint32_t GetPeerName(uint32_t uSock, char* out, uint32_t size) = 0;
  virtual uint32_t GetPeerAddrInfo(uint32_t uSock, uint32_t* through, MV_ADDR* main, MV_ADDR* local,
                                   MV_ADDR* remote, MV_ADDR* target, MV_ADDR* extra) = 0;
  virtual uint32_t SetSelfName(const char* name) = 0;
  virtual uint32_t SetPeer(uint32_t uSock, uint32_t owner) = 0;
  virtual uint32_t SetPeerAddr(uint32_t uSock, const MV_ADDR* target) = 0;
  virtual uint32_t SetSvrAddr(const MV_ADDR* addr) = 0;
  virtual uint32_t SetAddr(const MV_ADDR* addr) = 0;
  virtual uint32_t GetAddr(MV_ADDR* out, uint32_t kind) = 0;
  virtual uint32_t SetRelayList(const MV_RELAY_ITEM* items, uint32_t count) = 0;
  // args has no type of its own, so the compiler cannot check that it fits the request type; the
  // caller has to pair the two correctly.
  virtual uint32_t DrivRequest(uint32_t type, void* args) = 0;
};

class CMVSessionSockets final : public ISessionSockets {
 public:
  CMVSessionSockets() : m_sock(std::make_unique<CMVSocket>()) {}
  // Takes over a socket built elsewhere. It must not be null, because the forwarders and Socket()
  // dereference m_sock without testing it.
  explicit CMVSessionSockets(std::unique_ptr<CMVSocket> sock) : m_sock(std::move(sock)) {}

  // Reaches the concrete socket for operations outside the interface. The reference does not carry
  // ownership and is valid only while this object lives.
  CMVSocket& Socket() { return *m_sock; }

  void SetNode(IMVSocketNode* node) override { m_sock->SetNode(node); }
  void SetParam(const MV_SOCK_PARAM* param) override { m_sock->SetParam(param); }
  uint32_t Initialize() override { return m_sock->Initialize(); }
  void Clean() override { m_sock->Clean(); }
  uint32_t CleanAll() override { return m_sock->CleanAll(); }
  int32_t Add(MV_ADDR* addr, uint32_t newHandle, uint32_t owner) override {
    return m_sock->Add(addr, newHandle, owner);
  }
  int32_t Send(uint32_t uSock, MV_SOCK_IO* io, uint32_t flags) override { return m_sock->Send(uSock, io, flags); }
  int32_t Receive(uint32_t uSock, MV_SOCK_IO* io) override { return m_sock->Receive(uSock, io); }
  void Delete(uint32_t uSock) override { m_sock->Delete(uSock); }
  int32_t SendRemain(uint32_t uSock, uint32_t prio) override { return m_sock->SendRemain(uSock, prio); }
  int32_t ReceiveRemain(uint32_t uSock, uint32_t prio) override { return m_sock->ReceiveRemain(uSock, prio); }
  int32_t ReceiveHead(uint32_t uSock, uint32_t prio, uint32_t* object, uint32_t* method) override {
    return m_sock->ReceiveHead(uSock, prio, object, method);
  }
  uint32_t GetPeerName(uint32_t uSock, char* out, uint32_t size) override {
    return m_sock->GetPeerName(uSock, out, size);
  }
  uint32_t GetPeerAddrInfo(uint32_t uSock, uint32_t* through, MV_ADDR* main, MV_ADDR* local, MV_ADDR* remote,
                           MV_ADDR* target, MV_ADDR* extra) override {
    return m_sock->GetPeerAddrInfo(uSock, through, main, local, remote, target, extra);
  }
  uint32_t SetSelfName(const char* name) override { return m_sock->SetSelfName(name); }
  uint32_t SetPeer(uint32_t uSock, uint32_t owner) override { return m_sock->SetPeer(uSock, owner); }
  uint32_t SetPeerAddr(uint32_t uSock, const MV_ADDR* target) override { return m_sock->SetPeerAddr(uSock, target); }
  uint32_t SetSvrAddr(const MV_ADDR* addr) override { return m_sock->SetSvrAddr(addr); }
  uint32_t SetAddr(const MV_ADDR* addr) override { return m_sock->SetAddr(addr); }
  uint32_t GetAddr(MV_ADDR* out, uint32_t kind) override { return m_sock->GetAddr(out, kind); }
  uint32_t SetRelayList(const MV_RELAY_ITEM* items, uint32_t count) override {
    return m_sock->SetRelayList(items, count);
  }
  uint32_t DrivRequest(uint32_t type, void* args) override { return m_sock->DrivRequest(type, args); }

 private:
  // Destroying this object destroys the socket, and neither Clean nor CleanAll is called on the
  // way.
  std::unique_ptr<CMVSocket> m_sock;
};
