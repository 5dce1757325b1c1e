// The connect state machine of the socket process: over which address type
// and to which address the main connection (the server) and each peer are
// reached, the order and time limits of the types, and the connect records
// that clients and their server exchange to meet through NAT.
//
// mv_socket_connect.cpp: contexts, type order, trying and timers, releasing,
// driver reports. mv_socket_connect_records.cpp: the records' handlers and
// senders. Every entry point runs under the process lock.
#pragma once
#include <cstdint>
#include <vector>

#include "p2p/transport/mv_socket_connect_record.h"
#include "p2p/transport/mv_sender_budget.h"
#include "p2p/transport/mv_socket_proc.h"

class CMVSocketConnect final : public IMVSocketConnect {
 public:
  explicit CMVSocketConnect(CMVSocketProc& proc) : m_proc(proc) {}

  uint32_t DrivEnable() override;
  uint32_t SockConnectTry(MV_PEER* peer) override;
  uint32_t SockConnectTimer(MV_PEER* peer) override;
  void SockConnectFast(uint32_t type, const MV_ADDR* peerMain, const MV_ADDR* to, uint32_t hole) override;
  void SockPeerReset(MV_PEER* peer) override;
  void ActSwitch(uint32_t type, const MV_ADDR* from, MV_BUF* record) override;
  uint32_t OnAddrUpdate(uint32_t type, const MV_ADDR* addr) override;
  void OnConnect(uint32_t type, const MV_ADDR* peer, uint32_t action) override;

  void SockConnectPending();
  void SockConnectDrop(uint32_t type);
  void SockConnectClean(uint32_t type);

  // How long a server remembers a client for forwarding records to it.
  static constexpr uint32_t kClientSeenSec = 120;
  // A reachable peer asked for again by the server after this long is reset.
  static constexpr uint32_t kReconnectSec = 60;
  // A request through another type counts this long after the client asked
  // for the same peer from its own address.
  static constexpr uint32_t kAskedSec = 30;
  static constexpr uint32_t kAskedMax = 1024;
  // Main requests the server answers per second to one sender address, and
  // to all senders that are not its clients together.
  static constexpr uint32_t kMainRequestsPerSender = 4;
  static constexpr uint32_t kMainRequestsCeiling = 4096;

 private:
  // The four fields of a connect context, the main connection's or a peer's.
  struct Ctx {
    MV_PEER* peer;  // null: the main connection
    uint32_t* type;
    uint32_t* trying;
    uint32_t* stamp;
    MV_ADDR* target;
  };
  Ctx ContextOf(MV_PEER* peer);
  uint32_t Family(const Ctx& c) const;
  uint32_t Raise(const Ctx& c, uint32_t type) const;
  uint32_t TypeFirst(const Ctx& c) const;
  uint32_t TypeNext(const Ctx& c, uint32_t type) const;
  uint32_t SendType(uint32_t type);
  // The peer whose main address is the server's becomes reachable at once.
  bool PeerIsServer(const Ctx& c);
  // Moves past the trying type after it failed or timed out; 1 when the
  // context is settled (nothing is left to try).
  uint32_t TryNextType(const Ctx& c);
  uint32_t EnableType(uint32_t type);
  uint32_t Now() { return m_proc.Second(); }
  IMVSocketDriv* DriverOf(uint32_t type) { return m_proc.TypeEntry(type)->driver; }
  bool KnownClient(const MV_ADDR& addr);
  // Server: a client asked for a peer in its own name (68 from its main address).
  void AskedNote(const MV_ADDR& client, const MV_ADDR& peer);
  bool Asked(const MV_ADDR& client, const MV_ADDR& peer);

  // Records (mv_socket_connect_records.cpp).
  bool SockCnntSend(uint32_t type, MV_PEER* peer);
  int32_t SendRecord(uint32_t type, const MV_CNNT_RECORD& r, const MV_ADDR& to, const MV_ADDR* via, uint32_t hole);
  void CnntRequestUp(uint32_t type, const MV_ADDR& from, MV_CNNT_RECORD& r);
  void CnntReplyUp(uint32_t type, const MV_ADDR& from, MV_CNNT_RECORD& r);
  void MainRequest(uint32_t type, const MV_ADDR& from, MV_CNNT_RECORD& r);
  void SockCnntRequestDown(uint32_t type, const MV_ADDR& from, MV_CNNT_RECORD& r);
  void SockCnntReplyDown(uint32_t type, const MV_ADDR& from, MV_CNNT_RECORD& r);
  void SockCnntRequest(uint32_t type, const MV_ADDR& from, MV_CNNT_RECORD& r);
  void SockCnntTrying(uint32_t type, const MV_ADDR& from, MV_CNNT_RECORD& r);
  void SockCnntReply(uint32_t type, const MV_ADDR& from, MV_CNNT_RECORD& r);
  void SockMainReply(uint32_t type, const MV_ADDR& from, MV_CNNT_RECORD& r);

  CMVSocketProc& m_proc;
  struct AskedEntry {
    MV_ADDR client, peer;
    uint32_t stamp;
  };
  std::vector<AskedEntry> m_asked;  // server only, at most kAskedMax
  CMVSenderBudget m_mainBudget{kMainRequestsPerSender, kMainRequestsCeiling};
};
