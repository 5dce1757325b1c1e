// The session protocol of the socket module: reception, the cookie handshake,
// data blocks with their windows and acknowledgements, delivery to the reader
// and the retransmission and give-up timers. Everything runs inside the
// socket lock.
#include <algorithm>
#include <cstring>

#include "p2p/transport/mv_handle.h"
#include "p2p/transport/mv_log.h"
#include "p2p/transport/mv_socket.h"
#include "p2p/transport/mv_socket_packets.h"
#include "p2p/transport/mv_socket_session.h"
#include "p2p/transport/mv_trace.h"
#include "platform/tick.h"

using Guard = std::lock_guard<CMVSockLock>;

namespace {
const uint8_t* HeadOf(const MV_SOCK_BLOCK* block, uint32_t packetOffset) { return block->buf.data + packetOffset; }

// Send blocks keep their header at 64 and their payload at 88; received
// blocks are whole packets at their offset.
const uint8_t* SendHead(const MV_SOCK_BLOCK* b) { return HeadOf(b, MV_SOCK_PACKET_OFFSET); }
const uint8_t* RecvHead(const MV_SOCK_BLOCK* b) { return HeadOf(b, b->buf.offset); }
uint32_t RecvPayload(const MV_SOCK_BLOCK* b) { return b->buf.length - static_cast<uint32_t>(sizeof(MV_SOCK_PKT_DATA)); }
// SendData rewrites the acknowledgement bit in this same byte for each transmission.
uint8_t FlagsOf(const uint8_t* head) { return head[2]; }
uint32_t ObjectOf(const uint8_t* head) { return mvGetBE32(head + offsetof(MV_SOCK_PKT_DATA, object)); }
uint16_t MethodOf(const uint8_t* head) { return mvGetBE16(head + offsetof(MV_SOCK_PKT_DATA, method)); }
uint16_t SubOf(const uint8_t* head) { return mvGetBE16(head + offsetof(MV_SOCK_PKT_DATA, sub)); }
uint32_t ValueOf(const uint8_t* head) { return mvGetBE32(head + offsetof(MV_SOCK_PKT_DATA, value)); }
}  // namespace

// ---- reception ----

void CMVSocket::RecvSwitch(const MV_ADDR* from, MV_BUF* packet, uint32_t sockHandle) {
  if (!Running() || from == nullptr || packet == nullptr || packet->data == nullptr) return;
  if (packet->length < sizeof(MV_SOCK_PKT_HEAD)) return;
  // The sum is taken in 64 bits so that a large offset cannot wrap past the test. A buffer with
  // size 0 skips the check.
  if (uint64_t{packet->offset} + packet->length > packet->size && packet->size != 0) return;
  Guard guard(m_cs);
  // Running is tested again because the module may have stopped while this thread waited for the
  // lock.
  if (!Running()) return;
  MV_SOCK_PACKET pkt;
  const MVSockParse parsed = mvSockParse(packet->data + packet->offset, packet->length, &pkt);
  // The result may be null. An init query or a data packet then leads to NewAlloc, while a reply
  // or an ack is dropped by its handler.
  MV_SOCKET* s = SockOfHandle(sockHandle);
  switch (parsed) {
    case MVSockParse::kOk:
      break;
    case MVSockParse::kShort:
      if (pkt.action == MV_SOCK_ACT_INIT_QUERY) mvDebugTrace("CMVSocket::RecvInitQ: Data size to short");
      if (pkt.action == MV_SOCK_ACT_INIT_REPLY) mvDebugTrace("CMVSocket::RecvInitR: Data size to short");
      if (pkt.action == MV_SOCK_ACT_DATA) mvDebugTrace("CMVSocket::RecvData: Data size too short");
      if (pkt.action == MV_SOCK_ACT_ACK) mvDebugTrace("CMVSocket::RecvAck: Data size too short");
      return;
    case MVSockParse::kAction:
      mvDebugTrace("invalid action");
      return;
    case MVSockParse::kPayload:
      mvDebugTrace("CMVSocket::RecvData: Bad data size, Sock=%u, uSize=%u", mvHandleIndex(sockHandle),
                   packet->length);
      return;
    case MVSockParse::kAckType:
      mvDebugTrace("CMVSocket::RecvAck: Invalid ack, Sock=%u, uBlockNo=%u", mvHandleIndex(sockHandle),
                   mvGetBE32(packet->data + packet->offset + offsetof(MV_SOCK_PKT_ACK, nextBlock)));
      return;
    case MVSockParse::kPrio:
      return;
  }
  switch (pkt.action) {
    case MV_SOCK_ACT_INIT_QUERY:
      RecvInitQ(from, &pkt, s);
      break;
    case MV_SOCK_ACT_INIT_REPLY:
      RecvInitR(&pkt, s);
      break;
    case MV_SOCK_ACT_DATA:
      RecvData(from, &pkt, packet, s);
      break;
    case MV_SOCK_ACT_ACK:
      RecvAck(&pkt, s);
      break;
    default:
      break;
  }
  // The handlers only set work flags, and the dispatcher acts on them later. Inside a receive pass
  // the wake is noted and given once by RecvPassEnd, so a burst of packets costs one wake instead
  // of one per packet.
  if ((m_flags.load() & MV_SW_WAKE) == 0) return;
  if (m_inRecvPass) {
    m_recvPassWake = true;
  } else {
    Wake();
  }
}

// Returns with m_cs held, so each call must be paired with RecvPassEnd on the same thread.
// RecvSwitch takes the lock again during the pass, which needs a lock its owner can re-enter.
void CMVSocket::RecvPassBegin() {
  m_cs.lock();
  m_inRecvPass = true;
}

void CMVSocket::RecvPassEnd() {
  // The wake note is copied while the lock is still held, since another thread may start a pass as
  // soon as it is released. Waking after the unlock keeps the woken thread from running straight
  // into a held lock.
  const bool wake = m_recvPassWake;
  m_inRecvPass = false;
  m_recvPassWake = false;
  m_cs.unlock();
  if (wake) Wake();
}

void CMVSocket::RecvInitQ(const MV_ADDR* from, const MV_SOCK_PACKET* pkt, MV_SOCKET* s) {
  if (s == nullptr) {
    NewAlloc(from, 1, pkt->ownCookie);
    return;
  }
  if (s->usUsed == 0) return;
  s->strName.Assign(pkt->szName);
  // A wrong cookie does not reject the query: the peer still gets its answer. It shows that the
  // peer does not know this side's current incarnation, so this side also starts its own
  // handshake, unless one is already running.
  if (pkt->peerCookie != s->uOwnCookie) {
    if (s->uState != MV_SOCK_INITING) {
      s->uState = MV_SOCK_IDLE;
      SockFlagSet(s, MV_SW_INIT, MV_SOCK_PRIOS);
    }
    mvDebugTrace("CMVSocket::RecvInitQ: Bad cookie");
  }
  s->uPeerCookie = pkt->ownCookie;
  // While uQuery is set RecvData refuses blocks, because the receive numbering may still be reset.
  // DispInitQuery clears it once the reply has gone out.
  s->uQuery = 1;
  SockFlagSet(s, MV_SW_INITQ, MV_SOCK_PRIOS);
}

void CMVSocket::RecvInitR(const MV_SOCK_PACKET* pkt, MV_SOCKET* s) {
  if (s == nullptr || s->usUsed == 0) {
    mvDebugTrace("CMVSocket::RecvInitR: Socket not exist.");
    return;
  }
  s->strName.Assign(pkt->szName);
  s->uPeerCookie = pkt->ownCookie;
  // A matching cookie proves that the reply belongs to the current query, and DispInitReply then
  // makes the connection. Otherwise the state must go back to idle first, since DispInitStart
  // ignores a socket in any other state.
  if (pkt->peerCookie == s->uOwnCookie) {
    SockFlagSet(s, MV_SW_INITR, MV_SOCK_PRIOS);
    return;
  }
  s->uState = MV_SOCK_IDLE;
  TimerFlagClear(s, 0, MV_ST_INIT);
  SockFlagSet(s, MV_SW_INIT, MV_SOCK_PRIOS);
  mvDebugTrace("CMVSocket::RecvInitR: cookie not match.");
}

void CMVSocket::RecvData(const MV_ADDR* from, const MV_SOCK_PACKET* pkt, MV_BUF* packet, MV_SOCKET* s) {
  if (s == nullptr) {
    NewAlloc(from, 0, 0);
    return;
  }
  if (s->usUsed == 0) return;
  if (pkt->peerCookie != s->uOwnCookie) {
    if (s->uState == MV_SOCK_INITING) {
      mvDebugTrace("CMVSocket::RecvData: Bad cookie. Sock=%u, m_strName=%s", s->uIndex, s->strName.Str());
    } else {
      s->uState = MV_SOCK_IDLE;
      SockFlagSet(s, MV_SW_INIT, MV_SOCK_PRIOS);
    }
    return;
  }
  if (s->uQuery != 0) {
    mvDebugTrace("CMVSocket::RecvData: In init querying, Sock=%u, m_strName=%s", s->uIndex, s->strName.Str());
    return;
  }
  const uint32_t prio = pkt->prio;
  MV_RECV_WND* rv = &s->recv[prio];
  MV_SOCK_RING* ring = &rv->ring;
  // Position of the block from the ring's read entry, in unsigned arithmetic. With ulQueHead 10,
  // uCap 8 and usAck 2, block 11 gives 1 (a repeat), 12 gives 2 (the next in order), 15 gives 5
  // (ahead of a gap), and 9 gives 0xFFFFFFFF, which the first test below catches as outside the
  // ring.
  const uint32_t r = pkt->blockNo - rv->ulQueHead;
  const bool wantAck = (pkt->flags & MV_SOCK_BLK_ACK) != 0;
  bool due = false;
  if (r >= ring->uCap) {
    mvDebugTrace("CMVSocket::RecvData: 7, Sock=%u, BlockNo=%u, Ack=%u, Idle=%u", s->uIndex, pkt->blockNo,
                 rv->usAck, s->usIdle);
    // A block outside the ring is answered even when the sender asked for no ack, so that it
    // learns which block is wanted here.
    due = true;
  } else if (r < rv->usAck) {
    mvDebugTrace("RecvData: 3, Sock=%u, BlockNo=%u, ulQueHead=%u, usAck=%u", s->uIndex, pkt->blockNo,
                 rv->ulQueHead, rv->usAck);
    due = wantAck;
  } else {
    MV_SOCK_BLOCK* block = m_pool.Alloc(packet->data + packet->offset, packet->length, 1);
    if (block == nullptr) {
      mvDebugTrace("CMVSocket::RecvData: 44");
      // Without a block nothing is stored or acknowledged, so to the sender the packet counts as
      // lost and is sent again later.
      return;
    }
    const uint32_t stored = mvRingCount(ring);
    if (r >= stored) {
      // Null entries stand for the blocks not yet received, which keeps ring position and block
      // number in step. With 3 entries stored and r 5, nulls go in at 3 and 4 and the block lands
      // at 5.
      while (mvRingCount(ring) < r) {
        if (mvRingPush(ring, nullptr) == 0) {
          mvDebugTrace("CMVSocket::RecvData: 444");
          m_pool.Free(block);
          return;
        }
      }
      if (mvRingPush(ring, block) == 0) {
        mvDebugTrace("CMVSocket::RecvData: 4444");
        m_pool.Free(block);
        return;
      }
    } else {
      // The entry is either a null placeholder now being filled or an earlier copy of a block
      // received out of order; the copy goes back to the pool.
      MV_SOCK_BLOCK* old = mvRingSet(ring, r, block);
      if (old != nullptr) m_pool.Free(old);
    }
    if (r == rv->usAck) {
      // stored was counted before the insertion, so this is true when later entries were already
      // waiting behind the block. The block then closes a gap, and the sender hears of it at once.
      const bool beyond = stored > r + 1;
      // usAck is the length of the unbroken run from the read entry, so ulQueHead + usAck is the
      // next block wanted. If positions 3 and 4 were already stored and 2 arrives, usAck goes from
      // 2 to 5.
      ++rv->usAck;
      while (rv->usAck < mvRingCount(ring) && mvRingAt(ring, rv->usAck) != nullptr) ++rv->usAck;
      due = wantAck || beyond;
      // A ring full of blocks in order and still without a message end has no room for the end to
      // arrive, so the session cannot go on. The return skips the ack because ProtocolError has
      // already reset the receive windows.
      if (rv->usAck == ring->uCap && ReceiveCheck(s, prio, nullptr) == 0) {
        ProtocolError(s, prio);
        return;
      }
    } else {
      due = wantAck;
    }
  }
  // A block from before the base (a late repeat of one already read) says
  // nothing about a gap: only the ring does.
  const bool behind = static_cast<int32_t>(r) < 0;
  // m is the furthest position known to have been sent. With usAck 2 and 2 entries stored, a block
  // at position 9 beyond a ring of 8 gives m = 9 and a loss report, though it was not stored. A
  // late repeat with r 0xFFFFFFFF leaves m at 2, so no loss is reported.
  const uint32_t m = behind ? mvRingCount(ring) : std::max(mvRingCount(ring), r);
  if (mvRingRoom(ring) == 0) {
    // A usWnd of 0 records that the sender has been told the window is closed. DispReadData looks
    // for it after a read and sends the ack that reopens the window.
    rv->usWnd = 0;
    due = true;
  }
  if (rv->usAck < m) {
    SendAck(s, prio, MV_SOCK_ACK_LOSS);
  } else if (due) {
    SendAck(s, prio, MV_SOCK_ACK_RECEIVE);
  }
  // The delayed ack timer repeats a reopening ack that may have been lost; arriving data shows
  // that the sender is going again.
  TimerFlagClear(s, prio, MV_ST_DELAY_ACK);
  SockFlagSet(s, MV_SW_RECV, prio);
  s->usIdle = 0;
}

void CMVSocket::RecvAck(const MV_SOCK_PACKET* pkt, MV_SOCKET* s) {
  if (s == nullptr || s->usUsed == 0) {
    mvDebugTrace("CMVSocket::RecvAck: Socket not exist");
    return;
  }
  if (s->uState != MV_SOCK_CONNECTED) {
    mvDebugTrace("CMVSocket::RecvAck: Bad sec status, Sock=%u, m_strName=%s", s->uIndex, s->strName.Str());
    return;
  }
  if (pkt->peerCookie != s->uOwnCookie) {
    s->uState = MV_SOCK_IDLE;
    TimerFlagClear(s, 0, MV_ST_INIT);
    SockFlagSet(s, MV_SW_INIT, MV_SOCK_PRIOS);
    mvDebugTrace("CMVSocket::RecvAck: Bad cookie, Sock=%u, m_strName=%s", s->uIndex, s->strName.Str());
    return;
  }
  const uint32_t prio = pkt->prio;
  MV_SEND_WND* sw = &s->send[prio];
  const uint32_t n = pkt->blockNo;
  const uint32_t a = n - sw->ulQueHead;
  const uint16_t oldAck = sw->usAck;
  if (a >= sw->usAck && a <= sw->usTop) {
    sw->usAck = static_cast<uint16_t>(a);
  } else {
    mvDebugTrace("CMVSocket::RecvAck: Sock=%u, iAckBlocks=%d, ulQueHead=%u, usTop=%u, usAck=%u, m_strName=%s",
                 s->uIndex, static_cast<int32_t>(a), sw->ulQueHead, sw->usTop, sw->usAck, s->strName.Str());
  }
  const uint32_t stamp = brisca::GetTickCount();
  if (pkt->flags == MV_SOCK_ACK_LOSS) {
    if (n == sw->ulLossBlock) {
      if (sw->usDataTicks > timing.sameLossTicks) TimerStart(s, prio, MV_ST_LOSS);
      mvDebugTrace("RecvAck: ACK_Loss, Same block no. Sock=%u, uPrio=%u, SendWnd=%u, BlockNo=%u, uStamp=%u",
                   s->uIndex, prio, sw->usSendWnd, n, stamp);
    } else {
      if (sw->usSendWnd > m_minSendWnd) --sw->usSendWnd;
      mvDebugTrace("RecvAck: ACK_Loss, Sock=%u, uPrio=%u, SendWnd=%u, BlockNo=%u, uStamp=%u", s->uIndex, prio,
                   sw->usSendWnd, n, stamp);
      if (sw->ulLossBlock != MV_SOCK_NO_LOSS && n == sw->ulLossBlock + 1) {
        sw->usRecovery = static_cast<uint16_t>(std::min<uint32_t>(sw->usRecovery + sw->usSendWnd, 0xFFFF));
      }
      TimerStart(s, prio, MV_ST_LOSS);
      sw->ulLossBlock = n;
    }
  } else {
    const uint32_t w = pkt->window;
    if ((s->uPrioTimer[prio] & MV_ST_LOSS) == 0) {
      ++sw->usAckCount;
      // One per counted ack: taken down once per growth step, a burst's count would keep
      // the window from growing for about count^2 / 2 acks.
      if (sw->usRecovery > 0) --sw->usRecovery;
      if (sw->usAckCount >= std::max(sw->usRecovery, sw->usSendWnd)) {
        sw->usAckCount = 0;
        if (sw->usSendWnd < w / 2) ++sw->usSendWnd;
      }
    }
    const int32_t inFlight = sw->usTop - sw->usAck;
    const int32_t sendable = std::min<int32_t>(sw->usSendWnd - inFlight, static_cast<int32_t>(w) - inFlight);
    sw->usSendable = static_cast<uint16_t>(std::max(sendable, 0));
    sw->usPeerWnd = static_cast<uint16_t>(w);
    const bool lossRan = (s->uPrioTimer[prio] & MV_ST_LOSS) != 0;
    TimerFlagClear(s, prio, MV_ST_LOSS);
    sw->ulLossBlock = MV_SOCK_NO_LOSS;
    if (lossRan) SendResume(s);
    if (sw->usAck == sw->usTop) {
      TimerFlagClear(s, prio, MV_ST_DATA);
      sw->usClosed = 0;
    } else if (w > 0) {
      if (sw->usAck == oldAck) {
        mvDebugTrace("RecvAck: ACK_Receive, same recv ack. Sock=%u, uPrio=%u, BlockNo=%u", s->uIndex, prio, n);
      } else if (sw->usClosed > 0) {
        TimerStart(s, prio, MV_ST_LOSS);
        mvDebugTrace("RecvAck: ACK_Receive, RecvWnd open. Sock=%u, uPrio=%u, BlockNo=%u", s->uIndex, prio, n);
        --sw->usClosed;
      }
    } else {
      ++sw->usClosed;
      if (sw->usClosed >= 8) {
        TimerFlagClear(s, prio, MV_ST_DATA);
        mvDebugTrace("RecvAck: ACK_Receive, Receive wnd has closed. Sock=%u, uPrio=%u, BlockNo=%u", s->uIndex, prio,
                     n);
      }
    }
  }
  SockFlagSet(s, MV_SW_ACK, prio);
  s->usIdle = 0;
}

// ---- sending ----

int32_t CMVSocket::SendInit(MV_SOCKET* s, uint32_t action) {
  uint8_t space[256];
  mvSockPutInit(space + MV_SOCK_PKT_ROOM, static_cast<uint8_t>(action), s->uPeerCookie, s->uOwnCookie, m_name.Str());
  // The packet starts at MV_SOCK_PKT_ROOM because SockSend may put a relay header in front of it.
  MV_BUF buf{space, MV_SOCK_PKT_ROOM, sizeof(space), sizeof(MV_SOCK_PKT_INIT), 0};
  return m_proc->SockSend(s->pPeer, &buf);
}

int32_t CMVSocket::SendAck(MV_SOCKET* s, uint32_t prio, uint32_t type) {
  const MV_RECV_WND* rv = &s->recv[prio];
  // A loss report carries window 0, which does not mean a closed window: RecvAck reads the window
  // only from the other ack type.
  const uint32_t room = type == MV_SOCK_ACK_RECEIVE ? mvRingRoom(&rv->ring) : 0;
  uint8_t space[256];
  mvSockPutAck(space + MV_SOCK_PKT_ROOM, static_cast<uint8_t>(type), static_cast<uint8_t>(prio), s->uPeerCookie,
               rv->ulQueHead + rv->usAck, static_cast<uint16_t>(std::min<uint32_t>(room, 0xFFFF)));
  MV_BUF buf{space, MV_SOCK_PKT_ROOM, sizeof(space), sizeof(MV_SOCK_PKT_ACK), 0};
  return m_proc->SockSend(s->pPeer, &buf);
}

int32_t CMVSocket::SendAckNow(MV_SOCKET* s, uint32_t prio) {
  const MV_RECV_WND* rv = &s->recv[prio];
  return SendAck(s, prio, rv->usAck < mvRingCount(&rv->ring) ? MV_SOCK_ACK_LOSS : MV_SOCK_ACK_RECEIVE);
}

int32_t CMVSocket::SendData(MV_SOCKET* s, uint32_t prio, uint32_t pos, bool ackWanted) {
  MV_SEND_WND* sw = &s->send[prio];
  MV_SOCK_BLOCK* block = mvRingAt(&sw->ring, pos);
  if (block == nullptr) return -1;
  uint8_t* head = block->buf.data + MV_SOCK_PACKET_OFFSET;
  // The ack request belongs to one transmission, not to the block: a block first sent without it
  // can ask for an answer when it is repeated.
  head[2] = static_cast<uint8_t>((head[2] & ~MV_SOCK_BLK_ACK) | (ackWanted ? MV_SOCK_BLK_ACK : 0));
  // Cookie and number are written at send time because a block may have been queued before the
  // handshake, or renumbered by SendReset. With ulQueHead 40, position 3 goes out as block 43.
  mvPutBE32(head + offsetof(MV_SOCK_PKT_DATA, peerCookie), s->uPeerCookie);
  mvPutBE32(head + offsetof(MV_SOCK_PKT_DATA, blockNo), sw->ulQueHead + pos);
  // A copy of the block's buffer goes out, so its own offset and length never move.
  MV_BUF packet = block->buf;
  packet.offset = MV_SOCK_PACKET_OFFSET;
  packet.length = block->buf.length + static_cast<uint32_t>(sizeof(MV_SOCK_PKT_DATA));
  return m_proc->SockSend(s->pPeer, &packet);
}

void CMVSocket::SendReset(MV_SOCKET* s, uint32_t prio) {
  MV_SEND_WND* sw = &s->send[prio];
  // Queued blocks stay in the ring. With usTop and ulQueHead at 0 they count as unsent and get new
  // numbers from 0, matching the peer's fresh receive window.
  sw->ulQueHead = 0;
  sw->ulBytes = 0;
  sw->ulLossBlock = MV_SOCK_NO_LOSS;
  sw->usTop = 0;
  sw->usAck = 0;
  sw->usSendWnd = m_minSendWnd;
  sw->usSendable = 0;
  sw->usAckCount = 0;
  sw->usDataTicks = 0;
  sw->usLossTicks = 0;
  sw->usClosed = 0;
  sw->usRecovery = 0;
  // The peer's room is not known yet, so the largest value lets usSendWnd alone set the limit in
  // SendOpen.
  sw->usPeerWnd = 0xFFFF;
  TimerFlagClear(s, prio, MV_ST_DATA | MV_ST_LOSS);
}

void CMVSocket::RecvReset(MV_SOCKET* s, uint32_t prio) {
  MV_RECV_WND* rv = &s->recv[prio];
  // The loop tests the count and not the popped pointer, because a null entry marks a gap and not
  // the end of the ring.
  while (mvRingCount(&rv->ring) != 0) {
    if (MV_SOCK_BLOCK* block = mvRingPop(&rv->ring)) m_pool.Free(block);
  }
  rv->ring.uRead = rv->ring.uWrite = rv->ring.uWrapped = 0;
  rv->ulQueHead = 0;
  rv->usAck = 0;
  rv->usWnd = 0xFFFF;
  rv->usAckTicks = 0;
  TimerFlagClear(s, prio, MV_ST_DELAY_ACK);
}

// Every priority with blocks waiting gets send work; a window that was reset
// to nothing sendable opens with the send window.
void CMVSocket::SendWork(MV_SOCKET* s) {
  for (uint32_t p = 0; p < MV_SOCK_PRIOS; ++p) {
    MV_SEND_WND* sw = &s->send[p];
    if (mvRingCount(&sw->ring) == 0) continue;
    if (sw->usSendable == 0 && sw->usTop == sw->usAck) sw->usSendable = SendOpen(sw);
    SockFlagSet(s, MV_SW_SEND, p);
  }
}

// What may go out when nothing is in flight: the send window, but no more
// than the peer's receive ring had room for at its last ACK_Receive; a
// closed window still lets one block out, whose answer reopens it.
uint16_t CMVSocket::SendOpen(const MV_SEND_WND* sw) const {
  if (sw->usPeerWnd == 0) return 1;
  return std::min(sw->usSendWnd, sw->usPeerWnd);
}

// The loss timer of a priority with nothing in flight stops, and sending goes on.
void CMVSocket::LossEnd(MV_SOCKET* s, uint32_t prio) {
  MV_SEND_WND* sw = &s->send[prio];
  TimerFlagClear(s, prio, MV_ST_LOSS);
  sw->ulLossBlock = MV_SOCK_NO_LOSS;
  if (sw->usTop < mvRingCount(&sw->ring) && sw->usSendable == 0) sw->usSendable = SendOpen(sw);
  SendResume(s);
}

// The send pump stops its scan at a running loss timer and leaves the other
// priorities' send work pending; once no loss timer runs, every priority that
// can send gets its work queued again.
void CMVSocket::SendResume(MV_SOCKET* s) {
  for (uint32_t p = 0; p < MV_SOCK_PRIOS; ++p) {
    if ((s->uPrioTimer[p] & MV_ST_LOSS) != 0) return;
  }
  for (uint32_t p = 0; p < MV_SOCK_PRIOS; ++p) {
    const MV_SEND_WND* sw = &s->send[p];
    const bool canSend = sw->usSendable > 0 && sw->usTop < mvRingCount(&sw->ring);
    if (canSend || (s->uPrioWork[p] & MV_SW_SEND) != 0) SockFlagSet(s, MV_SW_SEND, p);
  }
}

void CMVSocket::ProtocolError(MV_SOCKET* s, uint32_t prio) {
  mvLogOut(1, "Socket::RecvData, receive ring full without a message end, Sock=%u, uPrio=%u", s->uIndex, prio);
  for (uint32_t p = 0; p < MV_SOCK_PRIOS; ++p) {
    RecvReset(s, p);
    s->uPrioWork[p] &= ~(MV_SW_RECV | MV_SW_READ);
  }
  // A new incarnation: whatever the peer still sends of this one fails the cookie test.
  s->uOwnCookie = mvRandU32();
  s->uPeerCookie = 0;
  TimersStop(s);
  SockFlagSet(s, MV_SW_DROP, MV_SOCK_PRIOS);
  Wake();  // the drop flag is not among those reception wakes for
}

// ---- dispatch handlers (true: the flag is done) ----

bool CMVSocket::DispInitStart(MV_SOCKET* s) {
  if (m_name.Empty() || s->uState != MV_SOCK_IDLE) return true;
  // The state changes whether or not the query can be sent: the init timer started below repeats
  // it every initEvery ticks.
  s->uState = MV_SOCK_INITING;
  SendInit(s, MV_SOCK_ACT_INIT_QUERY);
  TimerStart(s, 0, MV_ST_INIT);
  mvDebugTrace("CMVSocket::DispInitStart: Sock=%u, m_strName=%s, uStamp=%u", s->uIndex, m_name.Str(),
               brisca::GetTickCount());
  return true;
}

bool CMVSocket::DispInitQuery(MV_SOCKET* s) {
  mvDebugTrace("CMVSocket::DispInitQuery: Sock=%u, m_strName=%s, uStamp=%u", s->uIndex, m_name.Str(),
               brisca::GetTickCount());
  if (s->usUsed == 0 || m_name.Empty()) return true;
  // When the reply cannot be sent uQuery stays set, so data is still refused until a further query
  // from the peer leads to another attempt.
  if (SendInit(s, MV_SOCK_ACT_INIT_REPLY) <= 0) return true;
  s->uQuery = 0;
  // The peer numbers its blocks from 0 again unless this is a repeat of the
  // exchange that set up the current numbering (a late duplicate query).
  if (s->uRecvOwn != s->uOwnCookie || s->uRecvPeer != s->uPeerCookie) {
    s->uRecvOwn = s->uOwnCookie;
    s->uRecvPeer = s->uPeerCookie;
    for (uint32_t p = 0; p < MV_SOCK_PRIOS; ++p) {
      RecvReset(s, p);
      s->uPrioWork[p] &= ~(MV_SW_RECV | MV_SW_READ);
    }
  }
  if (s->uState == MV_SOCK_CONNECTED) SendWork(s);
  return true;
}

bool CMVSocket::DispInitReply(MV_SOCKET* s) {
  if (m_name.Empty() || s->uState != MV_SOCK_INITING) return true;
  // The event is posted before anything changes, so that a full event queue leaves the socket in
  // its old state and the whole step can be repeated.
  if (EventPost(MV_SOCK_EVENT_CONNECT, 0, 0, 0, 0, s->uOwner, s->uIndex) == nullptr) return false;  // next pass
  TimerFlagClear(s, 0, MV_ST_INIT);
  s->uState = MV_SOCK_CONNECTED;
  if (s->uSendOwn != s->uOwnCookie || s->uSendPeer != s->uPeerCookie) {
    s->uSendOwn = s->uOwnCookie;
    s->uSendPeer = s->uPeerCookie;
    for (uint32_t p = 0; p < MV_SOCK_PRIOS; ++p) SendReset(s, p);
  } else {
    // Same incarnations on both sides: the numbering goes on. The peer may
    // hold blocks whose acks were lost, so the send top stays (an ack up to it
    // stays acceptable); the oldest block in flight goes again, and the
    // peer's answer moves the acks on.
    for (uint32_t p = 0; p < MV_SOCK_PRIOS; ++p) {
      MV_SEND_WND* sw = &s->send[p];
      TimerFlagClear(s, p, MV_ST_DATA | MV_ST_LOSS);
      sw->ulLossBlock = MV_SOCK_NO_LOSS;
      if (sw->usTop > sw->usAck) {
        SendData(s, p, sw->usAck, true);
        TimerStart(s, p, MV_ST_DATA);
      }
    }
  }
  SendWork(s);
  return true;
}

// Handles one priority per call and reports at most one run of confirmed blocks. Returning false
// keeps the work flag, so the dispatcher comes back for the rest. With usAck 5 and a message
// ending at position 2, three blocks are reported and freed, ulQueHead rises by 3 and usAck
// becomes 2.
bool CMVSocket::DispRecvAck(MV_SOCKET* s) {
  uint32_t p = 0;
  while (p < MV_SOCK_PRIOS && (s->uPrioWork[p] & MV_SW_ACK) == 0) ++p;
  if (p == MV_SOCK_PRIOS) return true;
  MV_SEND_WND* sw = &s->send[p];
  bool posted = false;
  // A free event entry is needed before any block is popped, because the blocks are the only
  // record of what was sent.
  if (sw->usAck != 0 && EventsFree() == 0) return false;  // the run is reported on a later pass
  if (sw->usAck != 0) {
    const MV_SOCK_BLOCK* first = mvRingAt(&sw->ring, 0);
    if (first == nullptr) {
      mvDebugTrace("CMVSocket::DispRecvAck: Get fail.");
    } else {
      const uint8_t* head = SendHead(first);
      const uint32_t tag = first->uTag;
      const uint16_t method = MethodOf(head);
      const bool stream = (FlagsOf(head) & MV_SOCK_BLK_STREAM) != 0;
      uint32_t bytes = 0;
      int32_t end = -1;
      for (uint32_t i = 0; i < sw->usAck; ++i) {
        const MV_SOCK_BLOCK* b = mvRingAt(&sw->ring, i);
        if (b == nullptr) {
          mvDebugTrace("CMVSocket::DispRecvAck: Get fail.");
          break;
        }
        const uint8_t flags = FlagsOf(SendHead(b));
        if (stream) {
          // Neighbouring stream blocks with the same tag and method are merged into one sent
          // event. The first block that differs starts the next run.
          if ((flags & MV_SOCK_BLK_STREAM) == 0 || b->uTag != tag || MethodOf(SendHead(b)) != method) break;
          bytes += b->buf.length;
          end = static_cast<int32_t>(i);
        } else {
          bytes += b->buf.length;
          if ((flags & MV_SOCK_BLK_END) != 0) {
            end = static_cast<int32_t>(i);
            break;
          }
          // A message longer than the ring never has its end in the ring with its start. When all
          // uCap entries are confirmed they are released as a partial run, which makes room to
          // queue more.
          if (i + 1 == sw->ring.uCap) end = static_cast<int32_t>(i);
        }
      }
      if (end >= 0) {
        EventPost(MV_SOCK_EVENT_SENT, p, method, bytes, tag, s->uOwner, s->uIndex);
        posted = true;
        for (int32_t i = 0; i <= end; ++i) {
          MV_SOCK_BLOCK* b = mvRingPop(&sw->ring);
          if (b == nullptr) {
            mvDebugTrace("CMVSocket::DispRecvAck: Pop fail.");
            break;
          }
          ++sw->ulQueHead;
          // usTop and usAck count from the ring's head, so they fall by one with each pop while
          // ulQueHead rises. The absolute block numbers stay the same.
          --sw->usTop;
          --sw->usAck;
          m_pool.Free(b);
        }
      }
    }
  }
  // Without a complete run there is nothing to do until the next ack, and RecvAck sets the flag
  // again then. The flag stays only when a run was reported and confirmed blocks are left over.
  if (!posted || sw->usAck == 0) s->uPrioWork[p] &= ~MV_SW_ACK;
  if ((s->uPrioTimer[p] & MV_ST_LOSS) != 0) SockFlagSet(s, MV_SW_LOSS, p);
  if (sw->usSendable > 0 && sw->usTop < mvRingCount(&sw->ring)) SockFlagSet(s, MV_SW_SEND, p);
  if (!posted) {
    for (uint32_t q = 0; q < MV_SOCK_PRIOS; ++q) {
      if ((s->uPrioWork[q] & MV_SW_ACK) != 0) return false;  // another priority's acks are due now
    }
    return true;
  }
  for (uint32_t q = 0; q < MV_SOCK_PRIOS; ++q) {
    if ((s->uPrioWork[q] & MV_SW_ACK) != 0) return false;
  }
  return true;
}

bool CMVSocket::DispRecvData(MV_SOCKET* s) {
  uint32_t p = 0;
  while (p < MV_SOCK_PRIOS && (s->uPrioWork[p] & MV_SW_RECV) == 0) ++p;
  if (p == MV_SOCK_PRIOS) return true;
  MV_RECV_WND* rv = &s->recv[p];
  if (rv->usAck != 0 && EventsFree() == 0) return false;  // the message is reported on a later pass
  // The message is only announced here and its blocks stay in the ring until ReceiveTake. Clearing
  // the flag keeps one message from being announced again on every pass; a read brings the flag
  // back through DispReadData if another message is waiting.
  s->uPrioWork[p] &= ~MV_SW_RECV;
  bool ended = false;
  const MV_SOCK_BLOCK* first = rv->usAck != 0 ? mvRingAt(&rv->ring, 0) : nullptr;
  if (rv->usAck != 0 && first == nullptr) mvLogOut(1, "Socket::DispRecvData, Null buffer.");
  if (first != nullptr) {
    const uint8_t* head = RecvHead(first);
    const bool stream = (FlagsOf(head) & MV_SOCK_BLK_STREAM) != 0;
    for (uint32_t i = 0; i < rv->usAck; ++i) {
      const MV_SOCK_BLOCK* b = mvRingAt(&rv->ring, i);
      if (b == nullptr) {
        mvLogOut(1, "Socket::DispRecvData, Null buffer.");
        break;
      }
      const uint8_t flags = FlagsOf(RecvHead(b));
      // A stream block can be delivered by itself, so the first one is enough. Other messages are
      // announced once the block with the end flag is part of the unbroken run.
      if (stream || (flags & MV_SOCK_BLK_END) != 0) {
        ended = true;
        break;
      }
    }
    if (ended) {
      EventPost(MV_SOCK_EVENT_RECEIVE, p, MethodOf(head), ObjectOf(head), ValueOf(head), s->uOwner, s->uIndex);
    } else if (rv->usAck == rv->ring.uCap) {
      ProtocolError(s, p);
      return true;
    }
  }
  // Whether this priority had a whole message or not, another one with
  // blocks in order still has delivery work.
  for (uint32_t q = 0; q < MV_SOCK_PRIOS; ++q) {
    if ((s->uPrioWork[q] & MV_SW_RECV) != 0 && s->recv[q].usAck != 0) return false;
  }
  return true;
}

bool CMVSocket::SendLoss(MV_SOCKET* s) {
  if (s->uState == MV_SOCK_INITING) return true;
  if (s->uState == MV_SOCK_IDLE) {
    SockFlagSet(s, MV_SW_INIT, MV_SOCK_PRIOS);
    return true;
  }
  uint32_t p = 0;
  while (p < MV_SOCK_PRIOS && (s->uPrioWork[p] & MV_SW_LOSS) == 0) ++p;
  if (p == MV_SOCK_PRIOS) return true;
  MV_SEND_WND* sw = &s->send[p];
  // Only the oldest unconfirmed block is repeated, with an ack wanted. The answer either confirms
  // everything up to the next gap or names that gap, which is then repaired in the same way.
  if (sw->usAck < sw->usTop) {
    SendData(s, p, sw->usAck, true);
  } else {
    LossEnd(s, p);  // nothing in flight is lost
  }
  s->uPrioWork[p] &= ~MV_SW_LOSS;
  // Searching from p + 1 is enough, since p was the lowest priority number with the flag set.
  for (uint32_t q = p + 1; q < MV_SOCK_PRIOS; ++q) {
    if ((s->uPrioWork[q] & MV_SW_LOSS) != 0) return false;
  }
  return true;
}

// Sends at most one block per call, from the lowest priority number with send work. False asks for
// another call, which lets other work run in between and lets a lower number go first as soon as
// it has something to send.
bool CMVSocket::SendPump(MV_SOCKET* s) {
  if (s->uState == MV_SOCK_INITING) return true;
  if (s->uState == MV_SOCK_IDLE) {
    SockFlagSet(s, MV_SW_INIT, MV_SOCK_PRIOS);
    return true;
  }
  uint32_t taken = MV_SOCK_PRIOS;
  for (uint32_t p = 0; p < MV_SOCK_PRIOS; ++p) {
    if ((s->uPrioTimer[p] & MV_ST_LOSS) != 0) return true;  // loss recovery first
    if ((s->uPrioWork[p] & MV_SW_SEND) != 0) {
      taken = p;
      break;
    }
  }
  if (taken == MV_SOCK_PRIOS) return true;
  auto othersWithWork = [&](uint32_t from) {
    for (uint32_t q = from; q < MV_SOCK_PRIOS; ++q) {
      if ((s->uPrioWork[q] & MV_SW_SEND) != 0) return true;
    }
    return false;
  };
  MV_SEND_WND* sw = &s->send[taken];
  const uint32_t count = mvRingCount(&sw->ring);
  // The peer or the send window allows nothing more. The flag can go, because DispRecvAck sets it
  // again after an ack has raised usSendable.
  if (sw->usSendable == 0) {
    s->uPrioWork[taken] &= ~MV_SW_SEND;
    return !othersWithWork(taken + 1);
  }
  if (sw->usTop >= count) {
    s->uPrioWork[taken] &= ~MV_SW_SEND;
    for (uint32_t q = taken + 1; q < MV_SOCK_PRIOS; ++q) {
      if (s->send[q].usTop < mvRingCount(&s->send[q].ring)) {
        s->uPrioWork[q] |= MV_SW_SEND;
        return false;
      }
    }
    return !othersWithWork(taken + 1);
  }
  const uint16_t before = sw->usSendable;
  --sw->usSendable;
  ++sw->usTop;
  // An ack is asked for at the first block of a full window, at each count divisible by 3 and at
  // the last block queued. With usSendWnd and usSendable both 5 and more blocks waiting, the
  // counts after sending are 4, 3, 2, 1 and 0, and the blocks leaving 4, 3 and 0 ask for one.
  const bool ackWanted = sw->usSendWnd == before || sw->usSendable % 3 == 0 || sw->usTop == count;
  // A failed send still counts as sent: the data timer paces the retry.
  SendData(s, taken, sw->usTop - 1u, ackWanted);
  TimerStart(s, taken, MV_ST_DATA);
  if (sw->usSendable == 0) s->uPrioWork[taken] &= ~MV_SW_SEND;
  if (sw->usTop >= count) {
    s->uPrioWork[taken] &= ~MV_SW_SEND;
    // When the queue runs dry the window gives back one step, down to m_minSendWnd at the lowest,
    // and has to grow again through acks.
    if (sw->usSendWnd > m_minSendWnd) --sw->usSendWnd;
  }
  for (uint32_t q = taken; q < MV_SOCK_PRIOS; ++q) {
    MV_SEND_WND* other = &s->send[q];
    if (other->usTop < mvRingCount(&other->ring) && other->usSendable > 0) {
      s->uPrioWork[q] |= MV_SW_SEND;
      return false;
    }
  }
  return !othersWithWork(0);
}

bool CMVSocket::DispReadData(MV_SOCKET* s) {
  for (uint32_t p = 0; p < MV_SOCK_PRIOS; ++p) {
    if ((s->uPrioWork[p] & MV_SW_READ) == 0) continue;
    s->uPrioWork[p] &= ~MV_SW_READ;
    MV_RECV_WND* rv = &s->recv[p];
    // Only a window that was reported as closed needs this ack. The sender has stopped and will
    // not ask by itself, so the delayed ack timer repeats the message until data arrives or the
    // limit is passed.
    if (rv->usWnd == 0) {
      const uint32_t room = mvRingRoom(&rv->ring);
      const uint32_t type = rv->usAck < mvRingCount(&rv->ring) ? MV_SOCK_ACK_LOSS : MV_SOCK_ACK_RECEIVE;
      SendAck(s, p, type);
      rv->usWnd = static_cast<uint16_t>(room);
      mvDebugTrace("CMVSocket::DispReadData: Send ack, Sock=%u, uWnd=%u, AckType=%u, uAck=%u, uBlockNo=%u", s->uIndex,
                   room, type, rv->usAck, rv->ulQueHead + rv->usAck);
      TimerStart(s, p, MV_ST_DELAY_ACK);
    }
    // The reader may have left a further complete message in the ring. Its receive flag was
    // cleared with the earlier announcement, so it is set again here for DispRecvData.
    const uint32_t next = ReceiveCheck(s, p, nullptr);
    if (next != 0 && next != MV_NPOS) SockFlagSet(s, MV_SW_RECV, p);
  }
  return true;
}

bool CMVSocket::DispDrop(MV_SOCKET* s) {
  // TimersStop leaves the init timer running, so it is ended here. The idle state lets later send
  // work start a new handshake.
  TimerFlagClear(s, 0, MV_ST_INIT);
  s->uState = MV_SOCK_IDLE;
  CloseNotice(s->uIndex, MV_SOCK_CLOSE_TIMEOUT);
  return true;
}

// ---- reading ----

uint32_t CMVSocket::ReceiveCheck(MV_SOCKET* s, uint32_t prio, uint32_t* blocks) {
  // Adds up the payload of the first message without taking it, looking only at the unbroken run.
  // Blocks of 1000, 1000 and 200 bytes with the end flag on the third give 2200 and a block count
  // of 3; with the third still outstanding the result is 0. A stream block counts as a whole
  // message.
  const MV_RECV_WND* rv = &s->recv[prio];
  uint32_t size = 0;
  for (uint32_t i = 0; i < rv->usAck; ++i) {
    const MV_SOCK_BLOCK* b = mvRingAt(&rv->ring, i);
    if (b == nullptr) {
      mvLogOut(1, "Socket::ReceiveCheck, bad buffer. uSock=%u", s->uIndex);
      return MV_NPOS;
    }
    size += RecvPayload(b);
    if ((FlagsOf(RecvHead(b)) & (MV_SOCK_BLK_END | MV_SOCK_BLK_STREAM)) != 0) {
      if (blocks != nullptr) *blocks = i + 1;
      return size;
    }
  }
  return 0;
}

// Takes the next message (and, for stream blocks, the following ones of the
// same object and method while they fit; all of them when not copying).
int32_t CMVSocket::ReceiveTake(MV_SOCKET* s, uint32_t prio, MV_SOCK_IO* io, bool copy) {
  MV_RECV_WND* rv = &s->recv[prio];
  // The first message is taken without comparing it with io->uSize, so a caller that copies must
  // first have learned from ReceiveCheck that it is complete and fits. The header fields reported
  // in io come from its first block.
  const MV_SOCK_BLOCK* first = mvRingAt(&rv->ring, 0);
  if (first == nullptr) return 0;
  const uint8_t* head = RecvHead(first);
  const uint32_t object = ObjectOf(head);
  const uint16_t method = MethodOf(head);
  if (io != nullptr) {
    io->ulObject = object;
    io->uMethod = method;
    io->usSub = SubOf(head);
    io->uValue = ValueOf(head);
    io->uTag = 0;
  }
  uint32_t taken = 0;
  bool stream = false;
  bool inMessage = true;
  while (rv->usAck != 0) {
    MV_SOCK_BLOCK* b = mvRingAt(&rv->ring, 0);
    if (b == nullptr) break;
    const uint8_t* h = RecvHead(b);
    const uint8_t flags = FlagsOf(h);
    const uint32_t len = RecvPayload(b);
    if (!inMessage) {
      // Further stream blocks of the same object and method.
      if ((flags & MV_SOCK_BLK_STREAM) == 0 || ObjectOf(h) != object || MethodOf(h) != method) break;
      // Further stream blocks are added only whole. With uSize 1000 and three blocks of 400 bytes,
      // two are taken (800) and the third stays for the next read.
      if (copy && taken + len > io->uSize) break;
    }
    if (copy) std::memcpy(io->pData + taken, h + sizeof(MV_SOCK_PKT_DATA), len);
    taken += len;
    mvRingPop(&rv->ring);
    m_pool.Free(b);
    // Raising ulQueHead and lowering usAck together keeps their sum, the next block wanted from
    // the peer, unchanged by reading.
    ++rv->ulQueHead;
    --rv->usAck;
    if (inMessage && (flags & (MV_SOCK_BLK_END | MV_SOCK_BLK_STREAM)) != 0) {
      inMessage = false;
      stream = (flags & MV_SOCK_BLK_STREAM) != 0;
      if (!stream) break;
    }
  }
  if (io != nullptr) io->uRemain = rv->usAck;
  return static_cast<int32_t>(taken);
}

void CMVSocket::ReceiveDrop(uint32_t uSock, uint32_t prio, uint32_t method, uint32_t object) {
  {
    Guard guard(m_cs);
    MV_SOCKET* s = SockOf(uSock);
    if (s == nullptr || prio >= MV_SOCK_PRIOS) return;
    const uint32_t size = ReceiveCheck(s, prio, nullptr);
    if (size == MV_NPOS) {
      mvLogOut(1, "Socket::ReceiveDrop, Null buffer. uSock=%u", uSock);
      return;
    }
    if (size == 0) return;
    const uint8_t* head = RecvHead(mvRingAt(&s->recv[prio].ring, 0));
    // Object 0 and methods from 65535 up match everything. Only the message at the head is
    // compared, so one further back is not reached until those before it are gone.
    if (object != 0 && ObjectOf(head) != object) return;
    if (method < 65535 && MethodOf(head) != method) return;
    ReceiveTake(s, prio, nullptr, false);
    mvDebugTrace("CMVSocket::ReceiveDrop 2, uSock=%u", uSock);
    // The freed room may have to be announced to the sender, and the next message to the reader;
    // DispReadData does both.
    SockFlagSet(s, MV_SW_READ, prio);
  }
  Wake();
}

// ---- timers ----

void CMVSocket::TimerStart(MV_SOCKET* s, uint32_t prio, uint32_t flag) {
  if (flag == MV_ST_INIT) {
    // The init timer belongs to the whole socket and the others to one priority. uTimer holds the
    // union of them all, so that one test tells whether the socket still needs ticks. Starting a
    // running timer sets its count back to 0.
    s->uTimer |= MV_ST_INIT;
    s->uInitTicks = 0;
  } else {
    s->uPrioTimer[prio] |= flag;
    s->usTimerPrio = static_cast<uint16_t>(s->usTimerPrio | (1u << prio));
    s->uTimer |= flag;
    if (flag == MV_ST_DATA) s->send[prio].usDataTicks = 0;
    if (flag == MV_ST_LOSS) s->send[prio].usLossTicks = 0;
    if (flag == MV_ST_DELAY_ACK) s->recv[prio].usAckTicks = 0;
  }
  mvListAppend(&m_timerList, &s->timerLink);
}

void CMVSocket::TimerFlagClear(MV_SOCKET* s, uint32_t prio, uint32_t flag) {
  if (flag == MV_ST_INIT) {
    s->uTimer &= ~MV_ST_INIT;
  } else {
    s->uPrioTimer[prio] &= ~flag;
    if (s->uPrioTimer[prio] == 0) s->usTimerPrio = static_cast<uint16_t>(s->usTimerPrio & ~(1u << prio));
    // The union is rebuilt because another priority may have the same timer running: clearing the
    // data timer of priority 0 must keep the bit in uTimer while priority 2 still uses it. An init
    // flag must be passed alone, since it is recognised by an exact match.
    uint32_t mirror = 0;
    for (uint32_t p = 0; p < MV_SOCK_PRIOS; ++p) mirror |= s->uPrioTimer[p];
    s->uTimer = (s->uTimer & MV_ST_INIT) | mirror;
  }
  if (s->uTimer == 0) mvListRemove(&m_timerList, &s->timerLink);
}

void CMVSocket::TimersStop(MV_SOCKET* s) {
  for (uint32_t p = 0; p < MV_SOCK_PRIOS; ++p) s->uPrioTimer[p] = 0;
  s->usTimerPrio = 0;
  s->uTimer &= MV_ST_INIT;
  if (s->uTimer == 0) mvListRemove(&m_timerList, &s->timerLink);
}

void CMVSocket::DispTimer(MV_SOCKET* s) {
  // One call is one tick, and the counts and limits here are in ticks. With the same limit for
  // each timer, a silent peer ends the handshake through the init count and a connected session
  // through usIdle.
  const uint32_t limit = GiveUp();
  const uint32_t stamp = brisca::GetTickCount();
  if ((s->uTimer & MV_ST_INIT) != 0) {
    if (s->uState != MV_SOCK_INITING) {
      TimerFlagClear(s, 0, MV_ST_INIT);
    } else if (++s->uInitTicks > limit) {
      TimerFlagClear(s, 0, MV_ST_INIT);
      s->uInitTicks = 0;
      SockFlagSet(s, MV_SW_DROP, MV_SOCK_PRIOS);
    } else if (s->uInitTicks % timing.initEvery == 0) {
      mvDebugTrace("CMVSocket::DispTimer: Sock=%u, uStamp=%u, Send init timeout", s->uIndex, stamp);
      // The silence may come from a broken path, so the process is asked to check the connection
      // before the query is repeated.
      m_proc->Ctrl(s->pPeer, MV_SOCK_CTRL_CONNECT);
      SendInit(s, MV_SOCK_ACT_INIT_QUERY);
    }
  }
  // During a handshake the block timers stand still, so waiting for a reply does not use up the
  // time allowed for data.
  if (s->uState == MV_SOCK_INITING) return;
  bool idle = false;
  for (uint32_t p = 0; p < MV_SOCK_PRIOS; ++p) {
    MV_SEND_WND* sw = &s->send[p];
    MV_RECV_WND* rv = &s->recv[p];
    const uint32_t t = s->uPrioTimer[p];
    if ((t & MV_ST_DELAY_ACK) != 0) {
      // Not counted as idle: a peer with nothing more to send stays silent.
      if (++rv->usAckTicks > limit) {
        TimerFlagClear(s, p, MV_ST_DELAY_ACK);
      } else if (rv->usAckTicks % timing.delayAckEvery == 0) {
        mvDebugTrace("CMVSocket::DispTimer: Delay ack timeout, Sock=%u, uPrio=%u, uAck=%u, uBlockNo=%u, uStamp=%u",
                     s->uIndex, p, rv->usAck, rv->ulQueHead + rv->usAck, stamp);
        SendAckNow(s, p);
      }
    }
    if ((t & MV_ST_LOSS) != 0) {
      idle = true;
      if (++sw->usLossTicks > limit) {
        TimerFlagClear(s, p, MV_ST_LOSS);
        // A loss timer that has run out must not go on blocking the pump for the other priorities.
        SendResume(s);
      } else if (sw->usLossTicks % timing.lossEvery == 0) {
        mvDebugTrace("CMVSocket::DispTimer: Send loss timeout, Sock=%u, uPrio=%u, BlockNo=%u, uStamp=%u", s->uIndex, p,
                     sw->ulQueHead + sw->usAck, stamp);
        m_proc->Ctrl(s->pPeer, MV_SOCK_CTRL_CONNECT);
        if (sw->usSendWnd > m_minSendWnd) --sw->usSendWnd;
        if (sw->usAck < sw->usTop) {
          // Repeats the oldest block in flight, which is the one the peer's loss report named as
          // its next wanted block.
          SendData(s, p, sw->usAck, true);
        } else {
          mvDebugTrace("DispTimer: Send loss timeout, Not data, Sock=%u, BlockNo=%u", s->uIndex,
                       sw->ulQueHead + sw->usAck);
          LossEnd(s, p);
        }
      }
    } else if ((t & MV_ST_DATA) != 0) {
      // The data timer counts only while no loss timer runs.
      idle = true;
      if (sw->usDataTicks < 0xFFFF) ++sw->usDataTicks;
      if (sw->usDataTicks > limit && sw->usTop > sw->usAck) {
        // Blocks still in flight: resending goes on while the session lives,
        // or this priority would stall for good while the others keep the
        // session alive. The idle ticks decide when to give up.
        sw->usDataTicks = 1;
      } else if (sw->usDataTicks > limit) {
        TimerFlagClear(s, p, MV_ST_DATA);
      } else if (sw->usDataTicks % timing.dataEvery == 0) {
        mvDebugTrace("CMVSocket::DispTimer: Send data timeout, Sock=%u, uPrio=%u, BlockNo=%u, uStamp=%u", s->uIndex, p,
                     sw->ulQueHead + sw->usTop, stamp);
        m_proc->Ctrl(s->pPeer, MV_SOCK_CTRL_CONNECT);
        if (sw->usSendWnd > m_minSendWnd) --sw->usSendWnd;
        if (sw->usTop > sw->usAck) {
          // Repeats the newest block in flight to draw an answer. If 20 to 23 were sent and 21 was
          // lost, the repeated 23 makes the peer report a loss at 21, and the loss path takes over
          // from there.
          SendData(s, p, sw->usTop - 1u, true);
        } else {
          mvDebugTrace("CMVSocket::DispTimer: Send data timeout, not data, Sock=%u, Top=%u", s->uIndex, sw->usTop);
          // Nothing in flight to guard: the timer ends, and blocks that wait
          // behind a sendable count of 0 get the send window again.
          TimerFlagClear(s, p, MV_ST_DATA);
          if (sw->usTop < mvRingCount(&sw->ring)) {
            if (sw->usSendable == 0) sw->usSendable = SendOpen(sw);
            SockFlagSet(s, MV_SW_SEND, p);
          }
        }
      }
    }
  }
  if (!idle) return;
  // Counts once per tick however many priorities are waiting. RecvData and RecvAck set it back to
  // 0, so it measures how long the peer has been silent while something was due from it.
  ++s->usIdle;
  if (s->usIdle % timing.pathCheckIdle == 0) m_proc->Ctrl(s->pPeer, MV_SOCK_CTRL_CONNECT);
  if (s->usIdle > limit) {
    // The timers stop before the drop is queued, so that no further block is repeated while
    // DispDrop is still pending.
    TimersStop(s);
    s->usIdle = 0;
    SockFlagSet(s, MV_SW_DROP, MV_SOCK_PRIOS);
    mvLogOut(3, "CMVSocket::DispTimer: Common try timeout, Sock=%u", s->uIndex);
  }
}
