// The peer class (class index 0): one record per peer object, each with the
// session socket toward that peer. This form keeps the records, the sockets
// and the member lists the node relies on; login, sync, status, calls and
// connection handling build on it.
#pragma once
#include <cstdint>
#include <vector>

#include "p2p/session/mv_class.h"
#include "p2p/session/mv_session_sockets.h"
#include "p2p/transport/mv_list.h"
#include "p2p/transport/mv_string.h"

class CMVNode;

constexpr uint32_t MV_PEER_NO_SOCKET = 65535;
// Object flags the peer class reads.
constexpr uint32_t MV_PEER_FLAG_SELF = 0x1;
constexpr uint32_t MV_PEER_FLAG_SERVER = 0x2;

class CMVClassPeer final : public IMVClass {
 public:
  // node: for the node's direct functions (remote ids, renames, group notices).
  CMVClassPeer(ISessionSockets* sockets, IMVClassProc* proc, CMVNode* node = nullptr)
      : m_sockets(sockets), m_proc(proc), m_node(node) {}
  ~CMVClassPeer() override { Clean(); }

  // IMVClass
  void Release() override {}
  uint32_t Initialize(uint64_t context, IMVClassProc* proc, uint32_t count, uint32_t classParam) override;
  void Clean() override;
  uint32_t OnAdd(uint32_t handle, uint32_t group, uint32_t flags, uint32_t* priv) override;
  void OnDelete(uint32_t priv) override;
  uint32_t OnRequest(uint32_t priv, uint32_t method, const void* data, uint32_t size, uint32_t param) override;
  uint32_t OnExtReply(uint32_t priv, uint32_t error, const void* data, uint32_t size, uint32_t reply) override;
  uint32_t OnHandle(uint32_t priv, uint32_t event, const MV_MCAST_RESULT* result, uint32_t unit,
                    uint32_t peer) override;
  uint32_t OnReceive(uint32_t priv, uint32_t prio, uint32_t method, uint32_t value, uint32_t mode,
                     uint32_t peer) override;
  uint32_t OnDisp(uint32_t priv, uint32_t flags) override { return 0; }
  void OnNotify(uint32_t priv, uint32_t code, uint32_t p1, uint32_t p2) override {}
  void OnExtEvent(uint32_t instance, uint32_t a, uint32_t b, uint32_t c, uint32_t value) override {}
  void OnTimer(uint32_t seconds) override { m_second = seconds; }

  // For the node.
  uint32_t PeerCount() const { return static_cast<uint32_t>(m_records.size()); }
  // The peer object of a record; 0 when out of range or free.
  uint32_t PeerObject(uint32_t priv) const;
  uint32_t PeerStatus(uint32_t priv) const;
  uint32_t PeerAddr(uint32_t priv, MV_ADDR* out) const;
  // value in the peer's time base.
  uint32_t PeerStamp(uint32_t priv, uint32_t value) const;
  uint32_t PeerSocket(uint32_t priv) const;
  uint32_t SelfObject() const { return m_self; }
  int32_t Send(uint32_t priv, MV_SOCK_IO* io, uint32_t flags, uint32_t local);
  int32_t Receive(uint32_t priv, MV_SOCK_IO* io, uint32_t unused, uint32_t local);
  uint32_t SyncObj(uint32_t object, uint32_t peer, uint32_t withId) { return 1; }
  uint32_t CheckPeer(uint32_t priv) { return priv < PeerCount() ? 1 : 0; }
  uint32_t SendNoObject(uint32_t priv, uint32_t prio, uint32_t method, uint32_t object, uint32_t value);
  uint32_t DigestHash(uint32_t priv, uint32_t side, const void* data, uint32_t size, void* out,
                      uint32_t outSize) {
    return 0;
  }
  uint32_t AttachObject(uint32_t priv, MV_LIST_NODE* link);
  uint32_t DetachObject(uint32_t priv, MV_LIST_NODE* link);
  uint32_t SocketDrop(uint32_t owner);
  uint32_t ServerClosed();
  uint32_t SockNewAdd(uint32_t newHandle) { return MV_PEER_NO_SOCKET; }
  uint32_t SocketConnect(uint32_t owner);
  void SetNodeName(const char* name) { m_nodeName.Assign(name); }
  void SetServerMode(uint32_t on) { m_server = on; }
  void SetAddrText(const char* text) { m_addrText.Assign(text); }
  uint32_t GetAddrText(char* buffer, uint32_t size) const;

  // A session socket for a record (its owner value is the record index << 16),
  // until the class opens its own.
  uint32_t BindSocket(uint32_t priv, uint32_t sock);
  // Node objects attached to a peer record.
  uint32_t AttachedObjects(uint32_t priv) const;
  // Unknown-object notices sent (tests).
  uint32_t NoObjectNotices() const { return m_noObject; }
  const char* NodeName() const { return m_nodeName.Str(); }
  uint32_t ServerMode() const { return m_server; }
  CMVNode* Node() const { return m_node; }

 private:
  struct Record {
    uint32_t used = 0;
    uint32_t object = 0;
    uint32_t flags = 0;
    uint32_t status = 0;
    uint32_t sock = MV_PEER_NO_SOCKET;
    MV_ADDR addr{};
    uint32_t remoteBase = 0;
    uint32_t localBase = 0;
    MV_LIST attached{};
  };
  Record* RecordOf(uint32_t priv);
  const Record* RecordOf(uint32_t priv) const;

  ISessionSockets* m_sockets;
  IMVClassProc* m_proc;
  CMVNode* m_node;
  std::vector<Record> m_records;
  uint32_t m_self = 0;
  uint32_t m_second = 0;
  uint32_t m_server = 0;
  uint32_t m_noObject = 0;
  CMVStr m_nodeName;
  CMVStr m_addrText;
  uint8_t m_recvBuf[16384];
};
