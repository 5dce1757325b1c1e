// The socket module's port over its embedded CMVSocketProc, and the module's
// constructor with the real process.
#include "p2p/transport/mv_socket_port.h"

#include <mutex>

#include "p2p/transport/mv_socket.h"

namespace {

// Puts the real socket process behind the interface the module calls. The process is embedded, so
// it is built and destroyed with the port, and the owner pointer goes straight to it. Calls
// without logic of their own are passed on unchanged, results included.
class CMVSocketProcPort final : public IMVSessionProc {
 public:
  explicit CMVSocketProcPort(IMVSocketOwner* owner) : m_proc(owner) {}

  uint32_t Initialize(const MV_SOCK_PROC_INIT* init) override { return m_proc.Initialize(init); }
  void Clean() override { m_proc.Clean(); }
  uint32_t Reset() override { return m_proc.Reset(); }
  MV_PEER* PeerAdd(const MV_ADDR* addr, uint32_t sockHandle) override { return m_proc.PeerAdd(addr, sockHandle); }
  void PeerFree(MV_PEER* peer) override { m_proc.PeerFree(peer); }
  // PeerSearch takes no lock itself and its result may be deleted by PeerFree, so the guard has to
  // span both the search and the read of uSock.
  uint32_t PeerSocket(const MV_ADDR* addr) override {
    std::lock_guard<std::recursive_mutex> guard(m_proc.Lock());
    const MV_PEER* peer = m_proc.PeerSearch(addr);
    return peer != nullptr ? peer->uSock : 0;
  }
  uint32_t PeerSetAddr(MV_PEER* peer, const MV_ADDR* target) override { return m_proc.PeerSetAddr(peer, target); }
  uint32_t SetSvrAddr(const MV_ADDR* addr) override { return m_proc.SetSvrAddr(addr); }
  uint32_t SetAddr(const MV_ADDR* addr) override { return m_proc.SetAddr(addr); }
  uint32_t GetAddr(MV_ADDR* out, uint32_t kind) override { return m_proc.GetAddr(out, kind); }
  uint32_t SetRelay(const MV_RELAY* relays, uint32_t count) override { return m_proc.SetRelay(relays, count); }
  uint32_t GetPeerAddrInfo(MV_PEER* peer, uint32_t* through, MV_ADDR* main, MV_ADDR* local, MV_ADDR* remote,
                           MV_ADDR* target, MV_ADDR* extra) override {
    return m_proc.GetPeerAddrInfo(peer, through, main, local, remote, target, extra);
  }
  uint32_t Ctrl(MV_PEER* peer, uint32_t code) override { return m_proc.Ctrl(peer, code); }
  int32_t SockSend(MV_PEER* peer, MV_BUF* packet) override { return m_proc.SockSend(peer, packet); }
  // Here type is a driver slot, not an address type. A slot out of range gives a null driver and
  // the result 0; otherwise operation 0 of that driver gets args.
  uint32_t DrivRequest(uint32_t type, void* args) override {
    IMVSocketDriv* driver = m_proc.Driver(type);
    return driver != nullptr ? driver->DrivRequest(0, args) : 0;
  }
  CMVSocketProc* Real() override { return &m_proc; }

 private:
  CMVSocketProc m_proc;
};

}  // namespace

std::unique_ptr<IMVSessionProc> mvSocketProcPort(IMVSocketOwner* owner) {
  return std::make_unique<CMVSocketProcPort>(owner);
}

// The delegated constructor first builds the module with an empty port. Only then is the real port
// made, because it needs this as its owner.
CMVSocket::CMVSocket() : CMVSocket(std::unique_ptr<IMVSessionProc>()) { m_proc = mvSocketProcPort(this); }
