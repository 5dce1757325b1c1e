/*
 * Moves the owner's bytes to and from peers through data objects, either as plain messages or, in
 * session mode, through one write unit per priority. Initialize makes a fixed array of records,
 * which OnAdd and OnDelete pass between a free and a used list; a record's index is the priv of
 * later calls. OnRequest carries the owner's work down to m_proc, while OnReceive and OnHandle
 * raise requests back to the owner. The peer found for a record is remembered, and changing it
 * drops the write units made for the old one. A failed message may wait on the resend list for
 * OnTimer.
 */
#include "p2p/session/mv_class_data.h"

#include <cstring>
#include <new>

#include "p2p/session/mv_class_proc.h"
#include "p2p/transport/mv_socket.h"
#include "p2p/transport/mv_trace.h"

namespace {
constexpr uint32_t kRecvSize = 16384;
constexpr uint32_t kCopyStep = 1024;
constexpr uint32_t kNoTimeout = 0xFFFFFFFFu;
constexpr uint32_t kMessageTimeout = 5;
constexpr uint32_t kResendCalls = 3;
constexpr uint32_t kResendMax = 32;
}  // namespace

CMVClassData::CMVClassData() {
  // Empty lists let OnAdd fail and OnTimer do nothing before Initialize has made any records.
  for (MV_LIST* l : {&m_free, &m_used, &m_resend}) mvListInit(l);
}

CMVClassData::~CMVClassData() { Clean(); }

// An owned object no longer exists when this returns. Its destructor runs Clean a second time,
// which finds no records left.
void CMVClassData::Release() {
  Clean();
  if (m_owned) delete this;
}

IMVClass* mvDataClassCreate() {
  auto* c = new (std::nothrow) CMVClassData();
  if (c != nullptr) c->m_owned = true;
  return c;
}

uint32_t CMVClassData::Initialize(uint64_t, IMVClassProc* proc, uint32_t count, uint32_t classParam) {
  // Runs before m_proc is replaced, so write units of an earlier setup are freed through the proc
  // that allocated them.
  Clean();
  m_proc = proc;
  m_textMode = classParam;
  try {
    m_recv.assign(kRecvSize, 0);
    m_records.assign(count, Record{});
  } catch (const std::bad_alloc&) {
    Clean();
    return 0;
  }
  // The lists hold pointers into m_records, so the vector must not grow or move until Clean. Its
  // size is also the limit on live objects.
  for (Record& r : m_records) mvListAppend(&m_free, &r.link);
  if (m_proc != nullptr) m_proc->SetClassTimer(MV_CLASS_DATA, 3);
  return 1;
}

void CMVClassData::Clean() {
  for (Record& r : m_records) {
    DropCopy(r);
    r.copy = {};
    r.postUnit = r.retry = r.peer = 0;
    DropUnits(r);
  }
  m_records.clear();
  m_records.shrink_to_fit();
  m_recv.clear();
  m_recv.shrink_to_fit();
  // The list nodes lived inside the records just freed, so the heads are reset to drop the stale
  // pointers.
  for (MV_LIST* l : {&m_free, &m_used, &m_resend}) mvListInit(l);
}

// Zeroing each slot makes the next Write on that priority allocate a new unit.
void CMVClassData::DropUnits(Record& r) {
  for (uint32_t& u : r.write) {
    if (u != 0 && m_proc != nullptr) m_proc->MCastFree(u);
    u = 0;
  }
}

void CMVClassData::DropCopy(Record& r) {
  // A copySize of 0 is what marks the record as holding no kept message.
  r.copySize = 0;
  r.copy.clear();
}

// Can be called whether or not the record is queued. The reset node has a null owner, which
// Resending reads as not waiting.
void CMVClassData::LeaveResend(Record& r) {
  if (r.resendLink.owner == &m_resend) mvListRemove(&m_resend, &r.resendLink);
  r.resendLink = MV_LIST_NODE{};
}

uint32_t CMVClassData::OnAdd(uint32_t handle, uint32_t, uint32_t flags, uint32_t* priv) {
  MV_LIST_NODE* n = mvListPopHead(&m_free);
  if (n == nullptr) return 0;
  // The list gives the address of the embedded node; subtracting the node's offset gives the
  // record around it.
  Record& r = *reinterpret_cast<Record*>(reinterpret_cast<char*>(n) - offsetof(Record, link));
  r.object = handle;
  r.flags = flags;
  r.postUnit = r.retry = r.copySize = r.peer = 0;
  // The result is ignored: a peer that cannot be found yet leaves r.peer at 0, and Write looks
  // again.
  FindPeer(r);
  mvListAppend(&m_used, &r.link);
  *priv = static_cast<uint32_t>(&r - m_records.data());
  return 1;
}

void CMVClassData::OnDelete(uint32_t priv) {
  if (priv >= m_records.size()) return;
  Record& r = m_records[priv];
  // Only a record on the used list is live, so deleting the same index twice does not put it on
  // the free list twice.
  if (r.link.owner != &m_used) return;
  r.object = r.flags = 0;
  DropCopy(r);
  if (r.postUnit != 0 && m_proc != nullptr) m_proc->MCastFree(r.postUnit);
  r.postUnit = r.retry = r.peer = 0;
  DropUnits(r);
  LeaveResend(r);
  mvListRemove(&m_used, &r.link);
  mvListAppend(&m_free, &r.link);
}

// Fills r.peer from the object's parent: the parent itself if it is a peer, or one member if it is
// a group. A known peer is kept without a new lookup. Results other than 0 are request codes that
// Write passes on.
uint32_t CMVClassData::FindPeer(Record& r) {
  if (r.peer != 0) return 0;
  uint32_t group = 0, cls = 0;
  if (m_proc == nullptr || m_proc->GetObjectInfo(r.object, nullptr, &group, nullptr, nullptr) == 0) return 1;
  if (m_proc->GetObjectInfo(group, &cls, nullptr, nullptr, nullptr) == 0) return 1;
  if (cls == MV_CLASS_PEER) {
    r.peer = group;
  } else if (cls == MV_CLASS_GROUP) {
    // Room for one entry, so of a larger group only a single member is used.
    uint32_t peer = 0, count = 1;
    if (m_proc->GroupMemberPeers(group, &peer, &count) == 0 || count == 0) return 6;
    r.peer = peer;
  } else {
    return 1;
  }
  mvDebugTrace("CMVClassData::HelperGetBufIOPeer, uPeer=%u", r.peer);
  return 0;
}

// Returns 1 only on a real change. Write units are bound to the peer they were allocated for, so
// they go with it.
uint32_t CMVClassData::SetPeer(Record& r, uint32_t peer) {
  if (r.peer == peer) return 0;
  r.peer = peer;
  DropUnits(r);
  return 1;
}

// Session data come only from the record's peer or a peer of its group.
bool CMVClassData::FromPeer(Record& r, uint32_t peer) {
  if (peer == 0) return false;
  if (r.peer == peer) return true;
  uint32_t group = 0, cls = 0;
  if (m_proc->GetObjectInfo(r.object, nullptr, &group, nullptr, nullptr) == 0) return false;
  if (group == peer) return true;
  if (m_proc->GetObjectInfo(group, &cls, nullptr, nullptr, nullptr) == 0 || cls != MV_CLASS_GROUP) return false;
  // The first call, with no array, asks for the number of members; the second fills an array of
  // that size.
  uint32_t count = 0;
  if (m_proc->GroupMemberPeers(group, nullptr, &count) == 0 || count == 0) return false;
  std::vector<uint32_t> peers(count);
  if (m_proc->GroupMemberPeers(group, peers.data(), &count) == 0) return false;
  // The second call may set count anew, so the loop is held to the array's size as well.
  for (uint32_t i = 0; i < count && i < peers.size(); ++i) {
    if (peers[i] == peer) return true;
  }
  return false;
}

uint32_t CMVClassData::OnRequest(uint32_t priv, uint32_t method, const void* data, uint32_t size, uint32_t param) {
  if (priv >= m_records.size()) return 2;
  Record& r = m_records[priv];
  switch (method) {
    case MV_METH_DATA_MESSAGE:
      return Message(r, data, size, param);
    case MV_METH_DATA_WRITE:
      return Write(r, data, size, param);
    case MV_METH_DATA_READ:
      return Read(r, data, size);
    case MV_METH_DATA_REMAIN:
      return Remain(r, data, size);
    default:
      return 4;
  }
}

// Sends on the unit of the given priority, allocating it on first use and keeping it for later
// writes. The caller's block is also the output: uResult gets the room left, and uSize becomes 0
// when the send fails.
uint32_t CMVClassData::Write(Record& r, const void* data, uint32_t size, uint32_t param) {
  if (data == nullptr || size != sizeof(MV_DATA_BUF_IO)) return 2;
  auto* io = static_cast<MV_DATA_BUF_IO*>(const_cast<void*>(data));
  if (io->uPrio >= 4) return 2;
  uint32_t& unit = r.write[io->uPrio];
  if (unit == 0) {
    if (const uint32_t code = FindPeer(r); code != 0) return code;
    // Made for this one peer and without a timeout, so it lasts until DropUnits or OnDelete frees
    // it.
    unit = m_proc->MCastAlloc(r.object, 1, static_cast<uint8_t>(io->uPrio), &r.peer, 1, 0, kNoTimeout, param);
    if (unit == 0) return 1;
  }
  const uint32_t failed = m_proc->MCastSend(unit, 0, io->pData, io->uSize, r.peer, 0);
  // Asked after success and failure alike: the entry holds the remaining room in one case and the
  // socket error in the other.
  uint32_t peer = r.peer, count = 1;
  MV_MCAST_RESULT result{};
  const bool entry = m_proc->MCastGetResult(unit, &peer, &result, &count, 0) != 0 && count != 0;
  if (failed == 0) {
    io->uResult = entry ? result.uRemain : 0;
    return 0;
  }
  io->uSize = 0;
  io->uResult = 0;
  if (!entry) return 14;
  const int32_t answer = result.iAnswer;
  mvDebugTrace("CMVClassData::ReqBufWrite, iSocketError=%d", answer);
  // Tested before the range check below, so a stopped socket keeps its own code 6.
  if (answer == MV_SOCK_ERR_STOPPED) return 6;
  if (answer <= MV_SOCK_ERR_BUFFER) return 14;
  if (answer == MV_SOCK_ERR_SOCKET || answer == MV_SOCK_ERR_OBJECT) return 2;
  if (answer == MV_SOCK_ERR_ADD) return 1;
  if (answer == 0) return 19;
  return 14;
}

uint32_t CMVClassData::Read(Record& r, const void* data, uint32_t size) {
  if (data == nullptr || size != sizeof(MV_DATA_BUF_IO)) {
    mvDebugTrace("CMVClassData::ReqBufRead, Bad buffer info");
    return 2;
  }
  auto* io = static_cast<MV_DATA_BUF_IO*>(const_cast<void*>(data));
  // Object and method go in as the message wanted, with method 1 being session data; the priority
  // of the message comes back in prio.
  uint32_t prio = 4, object = r.object, method = 1, room = 0;
  // A null or empty buffer never reaches PeerReceive. Its error has no case of its own in the
  // switch below and ends as 24.
  const int32_t got = io->pData != nullptr && io->uSize != 0
                          ? m_proc->PeerReceive(r.peer, &prio, &object, &method, nullptr, nullptr, &room, io->pData,
                                                io->uSize, 0)
                          : MV_SOCK_ERR_SOCKET;
  if (got > 0) {
    io->uSize = static_cast<uint32_t>(got);
    io->uPrio = prio;
    io->uResult = room;
    return 0;
  }
  mvDebugTrace("CMVClassData::ReqBufRead, iRecv=%d, stBufIO.uPeer=%u", got, r.peer);
  io->uSize = 0;
  io->uResult = 0;
  switch (got) {
    case MV_SOCK_ERR_BUFFER:
      return 19;
    case MV_SOCK_ERR_STOPPED:
      return 6;
    case MV_SOCK_ERR_METHOD:
      return 14;
    case MV_SOCK_ERR_ADD:
      return 1;
    default:
      // Nothing waiting, or the next message is another object's.
      return 24;
  }
}

uint32_t CMVClassData::Remain(Record& r, const void* data, uint32_t size) {
  if (data == nullptr || size != sizeof(MV_DATA_BUF_REMAIN)) {
    mvDebugTrace("CMVClassData::ReqBufRemain, Bad buffer remain");
    return 2;
  }
  auto* rem = static_cast<MV_DATA_BUF_REMAIN*>(const_cast<void*>(data));
  // A room of 0 is a valid answer; only negative values are errors, and they leave uRoom
  // untouched.
  const int32_t room =
      rem->uSend != 0 ? m_proc->PeerSendRemain(r.peer, rem->uPrio) : m_proc->PeerRecvRemain(r.peer, rem->uPrio);
  if (room >= 0) {
    rem->uRoom = static_cast<uint32_t>(room);
    return 0;
  }
  if (room == MV_SOCK_ERR_STOPPED || room == MV_SOCK_ERR_OBJECT) return 6;
  if (room == MV_SOCK_ERR_SOCKET) return 2;
  return 1;
}

uint32_t CMVClassData::Message(Record& r, const void* data, uint32_t size, uint32_t param) {
  if (data == nullptr) return 2;
  uint16_t sub = 0;
  // Size 0 means zero-terminated text. The terminator is sent too, so "abc" goes out as 4 bytes
  // with sub 2.
  if (size == 0) {
    size = static_cast<uint32_t>(std::strlen(static_cast<const char*>(data))) + 1;
    sub = 2;
  }
  const uint32_t unit = m_proc->MCastAlloc(r.object, 0, 0, nullptr, 0, 0, kMessageTimeout, param);
  if (unit == 0) return 1;
  // After a successful send the unit is left alone here; OnHandle later tells the node when to
  // free it.
  if (m_proc->MCastSend(unit, sub, data, size, 0, 0) == 0) return 0;
  // A record keeps one failed message at a time. While one waits, a further failure is returned as
  // 14.
  if ((r.flags & 0xFFFF) == MV_DATA_KEEP_FAILED && r.copySize == 0 && r.postUnit == 0) {
    try {
      // Grows in whole steps: 1500 bytes give (1500 + 1023) / 1024 * 1024 = 2048. A copy buffer
      // already large enough is reused.
      if (r.copy.size() < size) r.copy.resize((size + kCopyStep - 1) / kCopyStep * kCopyStep);
    } catch (const std::bad_alloc&) {
      m_proc->MCastFree(unit);
      return 1;
    }
    std::memcpy(r.copy.data(), data, size);
    r.copySize = size;
    r.copySub = sub;
    r.postUnit = unit;
    r.retry = 0;
    mvListAppend(&m_resend, &r.resendLink);
    // The caller sees success although nothing has been sent yet; the unit now belongs to the
    // record until OnTimer frees it.
    return 0;
  }
  m_proc->MCastFree(unit);
  return 14;
}

// The answer decides the unit's life: 1 lets the node free it. An unknown record still answers 1
// for an event without a peer, so its units do not linger.
uint32_t CMVClassData::OnHandle(uint32_t priv, uint32_t event, const MV_MCAST_RESULT*, uint32_t unit, uint32_t peer) {
  if (priv >= m_records.size()) return peer == 0 ? 1 : 0;
  Record& r = m_records[priv];
  bool write = false;
  for (uint32_t prio = 0; prio < 4; ++prio) {
    if (r.write[prio] != unit) continue;
    write = true;
    // An acknowledgement from a peer in session mode is passed to the owner as method 40 with the
    // priority it concerns.
    if (Session(r) && event == MV_MCAST_EVENT_ACK && peer != 0) ExtRequest(r, 40, prio);
  }
  // Write units live as long as the peer; others end when done or timed out.
  if (write) return 0;
  return peer == 0 || event == MV_MCAST_EVENT_TIMEOUT ? 1 : 0;
}

// The owner gets only a zero and the priority, not the data; the bytes themselves move through
// Write and Read.
void CMVClassData::ExtRequest(Record& r, uint32_t method, uint32_t prio) {
  const uint32_t block[2] = {0, prio};
  m_proc->ObjExtRequest(r.object, method, block, sizeof(block), 0, r.peer, 0);
}

// Plain messages are read here and handed to the owner at once. Session data are only announced,
// and stay queued until the owner asks for them through Read. Returns 1 when the message was taken
// up, otherwise 0.
uint32_t CMVClassData::OnReceive(uint32_t priv, uint32_t prio, uint32_t method, uint32_t, uint32_t mode,
                                 uint32_t peer) {
  if (mode != 0 || priv >= m_records.size() || m_proc == nullptr) return 0;
  Record& r = m_records[priv];
  if (!Session(r)) {
    uint32_t p = prio, object = 0, m = 0xFFFF;
    // One byte less than the buffer holds, which leaves room for the terminator of text mode: at
    // most 16383 bytes are read, and the zero then goes to index 16383.
    const int32_t got = m_proc->PeerReceive(peer, &p, &object, &m, nullptr, nullptr, nullptr, m_recv.data(),
                                            kRecvSize - 1, 0);
    if (got < 1 || m != 0) return 0;
    uint32_t size = static_cast<uint32_t>(got);
    if (m_textMode != 0) m_recv[size++] = 0;
    m_proc->ObjExtRequest(r.object, MV_METH_DATA_MESSAGE, m_recv.data(), size, 0, peer, m_textMode);
    return 1;
  }
  if (method != 1 || !FromPeer(r, peer)) return 0;
  // Any accepted sender becomes the record's peer, so in a group later reads and writes follow
  // whoever sent last.
  if (SetPeer(r, peer) != 0) mvDebugTrace("CMVClassData::RecvBufIO, Peer Object change. uNewPeer=%u", peer);
  ExtRequest(r, 41, prio);
  return 1;
}

// Follows a remote id notice to the peer in p1, for live session records only; a zero p2 is
// ignored.
void CMVClassData::OnNotify(uint32_t priv, uint32_t code, uint32_t p1, uint32_t p2) {
  if (priv >= m_records.size() || code != MV_NOTIFY_REMOTE_ID || p2 == 0) return;
  Record& r = m_records[priv];
  if (!Session(r) || r.link.owner != &m_used) return;
  if (SetPeer(r, p1) != 0) mvDebugTrace("CMVClassData::OnNotify, Sync on. peer change. uPeer=%u", p1);
}

void CMVClassData::OnTimer(uint32_t seconds) {
  m_seconds = seconds;
  for (MV_LIST_NODE* n = m_resend.head; n != nullptr;) {
    // Taken before the body runs, because LeaveResend unlinks the current node and clears its
    // pointers.
    MV_LIST_NODE* next = n->next;
    Record& r = *reinterpret_cast<Record*>(reinterpret_cast<char*>(n) - offsetof(Record, resendLink));
    n = next;
    // With a limit of 3, the first two timer calls only count and the third resends.
    if (++r.retry < kResendCalls) continue;
    uint32_t targets[kResendMax];
    MV_MCAST_RESULT results[kResendMax];
    uint32_t count = kResendMax;
    // The unit remembers whom the message was for, so the targets are read back from it, at most
    // 32 of them.
    if (r.postUnit != 0 && m_proc->MCastGetResult(r.postUnit, targets, results, &count, 1) != 0) {
      const uint32_t flags = (r.flags & MV_DATA_RESEND_FLAG) != 0 ? MV_SOCK_SEND_FLAG0 : 0;
      for (uint32_t i = 0; i < count && i < kResendMax; ++i) {
        m_proc->MCastSend(r.postUnit, r.copySub, r.copy.data(), r.copySize, targets[i], flags);
      }
    }
    // There is one round of resending. Whatever the sends return, the unit is freed and the record
    // can keep another message; the copy's buffer stays for reuse.
    if (r.postUnit != 0) m_proc->MCastFree(r.postUnit);
    r.postUnit = 0;
    r.copySize = 0;
    r.retry = 0;
    LeaveResend(r);
  }
}
