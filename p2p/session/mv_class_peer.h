// The peer class (class index 0): one record per peer object with the session
// socket toward that peer, and the peer protocol on those sockets: object
// sync, login, status, calls, messages and keep-alive. Client and server
// nodes share it; the server mode selects the side.
//
// Every operation runs under the node lock; the class has no lock of its own.
#pragma once
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "p2p/session/mv_class.h"
#include "p2p/session/mv_peer_proto.h"
#include "p2p/session/mv_session_sockets.h"
#include "p2p/transport/mv_hash.h"
#include "p2p/transport/mv_list.h"
#include "p2p/transport/mv_string.h"

// Keeps one Record per peer object and, beside them, a table of NewSock entries for sessions that
// no record owns yet. Both tables share one numbering toward the socket layer: the index sits in
// the upper 16 bits of the owner value, and the lower 16 are 0 for a record and 0xFFFF for an
// entry. A stranger's session starts in SockNewAdd, and SocketConnect later gives it to a record
// or SocketDrop discards it. Calls and messages leave through units allocated from m_proc. List
// and hash nodes are embedded in the vector elements, so neither vector may reallocate while a
// node is linked.
class CMVNode;

class CMVClassPeer final : public IMVClass {
 public:
  // node: for the node's direct functions (remote ids, renames, group notices).
  CMVClassPeer(ISessionSockets* sockets, IMVClassProc* proc, CMVNode* node = nullptr);
  ~CMVClassPeer() override;
  // Copying is barred because the lists and the address hash point at nodes inside this object's
  // own vectors, and a node's owner is compared with the address of a list member. A copy would
  // still point into the source object.
  CMVClassPeer(const CMVClassPeer&) = delete;
  CMVClassPeer& operator=(const CMVClassPeer&) = delete;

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
  uint32_t OnDisp(uint32_t priv, uint32_t flags) override;
  void OnNotify(uint32_t priv, uint32_t code, uint32_t p1, uint32_t p2) override;
  void OnExtEvent(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) override {}
  void OnTimer(uint32_t seconds) override;

  CMVNode* Node() const { return m_node; }
  void SetNodeName(const char* name) { m_nodeName.Assign(name); }
  void SetServerMode(uint32_t on) { m_server = on; }
  // Cap of the queued sync updates of one record.
  void SetObjectMax(uint32_t n) { m_objMax = n; }
  void SetAddrText(const char* text) { m_addrText.Assign(text); }
  uint32_t GetAddrText(char* buffer, uint32_t size) const;

  // For the node.
  uint32_t PeerCount() const { return static_cast<uint32_t>(m_records.size()); }
  uint32_t PeerObject(uint32_t priv) const;
  uint32_t PeerStatus(uint32_t priv) const;
  uint32_t PeerAddr(uint32_t priv, MV_ADDR* out) const;
  uint32_t PeerStamp(uint32_t priv, uint32_t value) const;
  uint32_t PeerSocket(uint32_t priv) const;
  uint32_t SelfObject() const { return m_self; }
  int32_t Send(uint32_t priv, MV_SOCK_IO* io, uint32_t flags, uint32_t local);
  int32_t Receive(uint32_t priv, MV_SOCK_IO* io, uint32_t unused, uint32_t local);
  uint32_t SyncObj(uint32_t object, uint32_t target, uint32_t withId);
  uint32_t CheckPeer(uint32_t priv);
  uint32_t SendNoObject(uint32_t priv, uint32_t prio, uint32_t method, uint32_t object, uint32_t value);
  uint32_t DigestHash(uint32_t priv, uint32_t side, const void* data, uint32_t size, void* out,
                      uint32_t outSize);
  uint32_t AttachObject(uint32_t priv, MV_LIST_NODE* link);
  uint32_t DetachObject(uint32_t priv, MV_LIST_NODE* link);
  // Takes the owner value that the socket was registered with: 0x0003FFFF means entry 3 of the
  // new-socket table, 0x00030000 means record 3. Returns 0 when the event matches nothing or is
  // deliberately passed over.
  uint32_t SocketDrop(uint32_t owner);
  // Returns 0 when m_privSvr leads to no record; otherwise the server's object is notified and the
  // result is 1.
  uint32_t ServerClosed();
  // Returns the index of the new entry, or MV_PEER_NO_SOCKET. The latter also covers a session
  // that turned out to belong to a record already, so it does not prove that the session was lost.
  uint32_t SockNewAdd(uint32_t newHandle);
  // Decodes the owner value as SocketDrop does. Returns 0 when the owner is stale or the session
  // has no peer name yet.
  uint32_t SocketConnect(uint32_t owner);

  // Inspection and test seams.
  // Gives a record a session socket that the caller made (owner priv << 16).
  uint32_t BindSocket(uint32_t priv, uint32_t sock);
  uint32_t AttachedObjects(uint32_t priv) const;
  uint32_t NoObjectNotices() const { return m_noObject; }
  const char* NodeName() const { return m_nodeName.Str(); }
  uint32_t ServerMode() const { return m_server; }
  uint32_t WorkFlags(uint32_t priv) const;
  uint32_t ActiveTimeout(uint32_t priv) const;
  uint32_t QueuedUpdates(uint32_t priv) const;
  uint32_t LocalChallenge(uint32_t priv) const;
  uint32_t RemoteChallenge(uint32_t priv) const;
  void SetChallenges(uint32_t priv, uint32_t local, uint32_t remote);
  uint32_t UserCount() const { return m_userCount; }
  void SetUserCount(uint32_t n) { m_userCount = n; }
  uint32_t LoginCount() const { return m_loginCount; }
  uint32_t Logining() const { return m_logining; }
  uint32_t Expire() const { return m_expire; }
  uint32_t ServerPriv() const { return m_privSvr; }
  uint32_t NewSockets() const;
  // True when the pending login texts are all empty.
  bool LoginTextsEmpty() const { return m_user.Empty() && m_pass.Empty() && m_param.Empty(); }
  bool PassHeld() const { return !m_pass.Empty(); }

 private:
  struct AttachedEntry {
    uint32_t object;
    uint32_t flags;  // MV_PEER_WORK_ATTACH_SYNC / _UNSYNC
  };
  struct SyncUpdate {
    uint32_t object, echoed, stamp;
    std::string name, group;
  };
  // A slot is addressed by its position in m_records, which is the priv value used throughout the
  // class. Slots stay in the vector when unused, with status MV_PEER_FREE, so a scan over the
  // vector has to test the status before it trusts the other fields.
  struct Record {
    // Node in m_used; RecordAt needs the offset of exactly this member when walking that list.
    MV_LIST_NODE link{};
    // Node in an address hash bucket. A non-null owner means the record is hashed, which HashJoin
    // and HashLeave rely on to avoid linking or unlinking twice.
    MV_LIST_NODE hashLink{};
    MV_LIST_NODE loginLink{};
    MV_LIST_NODE dispLink{};
    MV_LIST attached{};
    // Source of the hash key. Change it only after HashLeave and call HashJoin afterwards, or the
    // record is looked for in the wrong bucket.
    MV_ADDR addr{};
    uint32_t status = 0;
    uint32_t object = 0;
    // Index in the socket layer, or MV_PEER_NO_SOCKET. One index must not be held by two records,
    // or by a record and an entry, since whichever let go first would close the other's session.
    uint32_t sock = MV_PEER_NO_SOCKET;
    // MV_PEER_FLAG_SERVER and MV_PEER_FLAG_ADDR mark the records that accept an address from the
    // application through ReqSetAddr.
    uint32_t flags = 0;
    // Bits for work still owed, such as MV_PEER_WORK_STATUS or MV_PEER_WORK_SYNC, set when an
    // immediate send could not be made.
    uint32_t work = 0;
    // Becomes 1 on a connect event or when a session is moved in, and 0 when the socket is dropped
    // or freshly opened by ReqSetAddr.
    uint16_t sockReady = 0;
    uint16_t activeTimeout = MV_PEER_ACTIVE_TIMEOUT;
    uint32_t type = 0;
    // Value of m_second at the last sign of life, not a wall clock time.
    uint32_t lastActive = 0;
    uint16_t loginCounter = 0;
    uint16_t loginRequested = 0;
    uint32_t localChallenge = 0;
    uint32_t remoteChallenge = 0;
    uint32_t echoedStamp = 0;
    uint32_t peerStamp = 0;
    std::vector<AttachedEntry> table;
    uint16_t tableSync = 0, tableUnsync = 0;
    std::deque<SyncUpdate> updates;
  };
  // A session that has no record yet. link.owner tells whether the slot is in use: it equals
  // &m_newUsed just while the entry holds a session.
  struct NewSock {
    MV_LIST_NODE link{};
    uint32_t sock = MV_PEER_NO_SOCKET;
    // Value of m_second when the entry was filled; SockNewExpire measures the age from it.
    uint32_t added = 0;
    MV_ADDR addr{};
  };

  // Records.
  Record* RecordOf(uint32_t priv);
  const Record* RecordOf(uint32_t priv) const;
  Record* RecordOfObject(uint32_t object);
  // Plain pointer difference, so r must be an element of m_records; a null or foreign pointer
  // gives a meaningless index.
  uint32_t IndexOf(const Record* r) const { return static_cast<uint32_t>(r - m_records.data()); }
  // Steps back from an embedded node to its Record. The offset must be that of the link member
  // belonging to the list being walked: link for m_used, hashLink for a hash bucket.
  static Record* RecordAt(MV_LIST_NODE* n, size_t offset);
  // A zero result means no peer was released; SockNewAdd tries the socket layer again on any other
  // value.
  uint32_t GetOld();
  void PeerFree(Record* r);
  void ResetRecord(Record* r);
  void SetStatus(Record* r, uint32_t status);
  void SetWork(Record* r, uint32_t flags);
  void ClearWork(Record* r, uint32_t flags);
  std::string ObjectName(uint32_t object) const;
  // Compares the index with m_privSvr and ignores the flags, so callers that also care about other
  // server records test MV_PEER_FLAG_SERVER as well.
  bool IsServerPeer(const Record* r) const { return IndexOf(r) == m_privSvr; }
  bool LoggedIn() const { return m_loginCount != 0; }

  // Text mode helpers.
  std::string OmlGet(const void* data, const char* key, bool* found);
  static std::string Escape(const std::string& s);
  uint32_t ExtRequestError(Record* r, uint32_t method, uint32_t error);

  // Connections.
  static uint32_t AddrKey(const MV_ADDR& a);
  static bool SameAddr(const MV_ADDR& a, const MV_ADDR& b);
  Record* RecordByAddr(const MV_ADDR& a);
  void HashJoin(Record* r);
  void HashLeave(Record* r);
  void DropSocket(Record* r);
  NewSock* NewSockByAddr(const MV_ADDR& a);
  uint32_t NewIndex(const NewSock* e) const { return static_cast<uint32_t>(e - m_newSocks.data()); }
  void SockNewDelete(uint32_t index, uint32_t keep);
  void SockNewPeerMove(uint32_t index, Record* r);
  uint32_t SockNewPeerCreate(uint32_t index, const char* name);
  void SockNewExpire();
  // Deletes the oldest stranger's session not yet taken by a record (the
  // first to go when a table is full); false when there is none.
  bool SockNewDropOldest();
  void SockNewTakeOrDrop(Record* r, const MV_ADDR& addr);
  uint32_t SocketConnectAtClient(uint32_t owner);
  uint32_t SocketConnectAtServer(uint32_t owner);
  void PeerAddrNameBuild(Record* r);
  uint32_t ReqSetAddr(Record* r, const void* data, uint32_t size);
  void SyncPeerObject(Record* r);

  // Object sync.
  uint32_t SendSyncReport(Record* target, uint32_t object, uint32_t withId);
  uint32_t SyncUpdateSend(Record* r, const SyncUpdate& u);
  void RecvSyncReport(Record* r, const uint8_t* p, uint32_t n);
  void RecvSyncUpdate(Record* r, const uint8_t* p, uint32_t n);
  void SyncAttached(Record* r, uint32_t withId);
  void AttachedTableAdd(Record* r, uint32_t object, uint32_t flag);
  void AttachedTableRun(Record* r, uint32_t flag);
  void SendMaskInst(Record* r);
  void DispAll();
  void PeerOnline(Record* r, uint32_t mapped);
  void ExtRequestSync(uint32_t object, uint32_t peer, uint32_t action);
  int32_t RawSend(Record* r, uint16_t method, uint16_t sub, uint32_t value, const void* data, uint32_t size);

  // Login.
  uint32_t ReqLogin(Record* r, const void* data, uint32_t size, uint32_t handle);
  uint32_t ReqLogout(Record* r);
  uint32_t LoginStart(Record* r, uint32_t handle);
  void LoginReset();
  void DispLogin(Record* r);
  uint32_t SendLogin(Record* r);
  void SendLogout(Record* r);
  void RecvLoginReply(Record* r, const MV_SOCK_IO& io);
  void RecvNoAuth(Record* r, uint32_t size);
  void RecvLoginRequest(Record* r, const MV_SOCK_IO& io);
  // The login reply that carries only an error; true when sent.
  bool SendLoginError(uint32_t unit, uint32_t error);
  uint32_t ExtRepLogin(uint32_t unit, uint32_t error, const void* data, uint32_t size);
  uint32_t ExtRepLogout(uint32_t unit);
  void LogoutAtServer(Record* r);
  void PeerUnauth(Record* r, bool rename);
  void SendReplyNoAuth(Record* r);
  void HelperCheckExpire();
  void HelperCheckActive();
  uint32_t DigestText(Record* r, uint32_t side, const char* text, char* out, uint32_t outSize);
  uint32_t ReqDigest(Record* r, uint32_t method, const void* data, uint32_t size, uint32_t handle);
  void WipeLogin();

  // Status, calls and messages.
  uint32_t SendStatus(Record* r);
  void RecvStatusRequest(Record* r, const MV_SOCK_IO& io);
  uint32_t ExtRepStatus(uint32_t unit, uint32_t error, const void* data, uint32_t size);
  void RecvStatusReply(Record* r, const MV_SOCK_IO& io);
  void PeerOffLine(Record* r);
  uint32_t SendStatusLayout(uint32_t unit, uint32_t type, const MV_ADDR& addr, const char* proxy);
  // Non-zero means sent, the reverse of MCastSend, where 0 is success.
  uint32_t SendUnit(uint32_t owner, uint16_t method, uint32_t target, uint32_t value, uint16_t sub,
                    const void* data, uint32_t size, bool keep);
  uint32_t ReqCall(Record* r, const void* data, uint32_t size, uint32_t handle);
  void RecvCallRequest(Record* r, const MV_SOCK_IO& io);
  uint32_t ExtRepCall(uint32_t unit, uint32_t error, const void* data, uint32_t size);
  void RecvCallReply(Record* r, const MV_SOCK_IO& io);
  uint32_t ReqMessage(Record* r, const void* data, uint32_t size, uint32_t handle);
  void RecvMessage(Record* r, const MV_SOCK_IO& io);
  uint32_t ReqGetInfo(Record* r, uint32_t handle);
  uint32_t ReqCheck(Record* r, const void* data, uint32_t size);
  uint32_t SendActive();
  bool HelperTouch(Record* r);

  ISessionSockets* m_sockets;
  IMVClassProc* m_proc;
  // May be null, as the constructor's default shows. Without it call replies cannot be matched to
  // a waiter and address names are not applied.
  CMVNode* m_node = nullptr;
  // An index must fit the upper 16 bits of an owner value, which limits this table, and m_records
  // too, to 65536 elements.
  std::vector<NewSock> m_newSocks;
  MV_LIST m_newFree{}, m_newUsed{};
  std::vector<Record> m_records;
  MV_LIST m_free{}, m_used{}, m_login{}, m_disp{};
  // Holds records that have an address. Entries of m_newSocks are not in it; NewSockByAddr walks
  // their list instead.
  MV_HASH m_addrHash{};
  // The class's own clock, from which lastActive and NewSock::added are stamped. Ages are unsigned
  // differences against it.
  uint32_t m_second = 0;
  uint32_t m_server = 0;
  CMVStr m_addrText;
  CMVStr m_nodeName;
  // Local object that incoming calls and messages are handed to; while it is 0 they are dropped.
  uint32_t m_self = 0;
  // Index into m_records of the server's record, looked up through RecordOf, which yields null
  // when there is none.
  uint32_t m_privSvr = MV_PEER_NO_SERVER;
  uint32_t m_userMax = MV_PEER_USER_MAX;
  uint32_t m_userCount = 0;
  uint32_t m_expireCheck = 0;
  uint32_t m_logining = 0;
  // Set to 1 when the server's socket connects while m_logining is non-zero.
  uint32_t m_sending = 0;
  uint32_t m_loginWaiter = 0;
  CMVStr m_user, m_pass, m_param;
  uint32_t m_loginCount = 0;
  uint32_t m_expire = MV_PEER_EXPIRE_MIN;
  uint32_t m_type = 0;
  uint32_t m_activeAge = 0;
  // When non-zero, received payloads are ended with a NUL written just behind the data, so a
  // receive buffer needs one spare byte beyond uSize.
  uint32_t m_textMode = 0;
  uint32_t m_objMax = 512;
  uint32_t m_noObject = 0;
  std::vector<uint8_t> m_recv;
  std::vector<uint8_t> m_digest;
};
