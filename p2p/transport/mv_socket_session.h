// Records of the socket module: the socket record with its per-priority send
// and receive windows, the new-list entry, the event and the close notice.
#pragma once
#include <cstddef>
#include <cstdint>

#include "p2p/transport/mv_addr.h"
#include "p2p/transport/mv_list.h"
#include "p2p/transport/mv_socket.h"
#include "p2p/transport/mv_socket_ring.h"
#include "p2p/transport/mv_string.h"

constexpr uint32_t MV_SOCK_NO_LOSS = 0xFFFFFFFFu;

struct MV_SEND_WND {
  MV_SOCK_RING ring;
  uint32_t ulQueHead;    // block number of the ring's read entry
  uint32_t ulBytes;      // bytes of the message being acknowledged
  uint32_t ulLossBlock;  // last loss block number; MV_SOCK_NO_LOSS none
  uint16_t usTop;        // blocks sent at least once, from the read entry
  uint16_t usAck;        // blocks acknowledged, from the read entry
  uint16_t usSendWnd;
  uint16_t usSendable;
  uint16_t usAckCount;
  uint16_t usDataTicks;
  uint16_t usLossTicks;
  uint16_t usClosed;     // closed-window count
  uint16_t usRecovery;
  uint16_t usPeerWnd;    // receive window of the peer's last ACK_Receive; 0xFFFF none yet
};
static_assert(offsetof(MV_SEND_WND, ulQueHead) == 24);
static_assert(offsetof(MV_SEND_WND, ulBytes) == 28);
static_assert(offsetof(MV_SEND_WND, ulLossBlock) == 32);
static_assert(offsetof(MV_SEND_WND, usTop) == 36);
static_assert(offsetof(MV_SEND_WND, usRecovery) == 52);

struct MV_RECV_WND {
  MV_SOCK_RING ring;
  uint32_t ulQueHead;  // block number of the ring's read entry
  uint16_t usAck;      // in-order count
  uint16_t usWnd;      // advertised window: 65535 at reset, 0 after a full ring was reported
  uint16_t usAckTicks;
};
static_assert(offsetof(MV_RECV_WND, ulQueHead) == 24);
static_assert(offsetof(MV_RECV_WND, usAck) == 28);
static_assert(offsetof(MV_RECV_WND, usWnd) == 30);
static_assert(offsetof(MV_RECV_WND, usAckTicks) == 32);

// Work flags (per priority: the low four and 0x200).
constexpr uint32_t MV_SW_SEND = 0x1;
constexpr uint32_t MV_SW_LOSS = 0x2;
constexpr uint32_t MV_SW_RECV = 0x4;
constexpr uint32_t MV_SW_ACK = 0x8;
constexpr uint32_t MV_SW_INITQ = 0x10;
constexpr uint32_t MV_SW_INITR = 0x20;
constexpr uint32_t MV_SW_INIT = 0x100;
constexpr uint32_t MV_SW_READ = 0x200;
constexpr uint32_t MV_SW_FREE = 0x400;
constexpr uint32_t MV_SW_DROP = 0x800;
constexpr uint32_t MV_SW_SOCKS = 0x3FFF;     // the sockets' share of the module flags
constexpr uint32_t MV_SW_NEW = 0x10000;
constexpr uint32_t MV_SW_TIMER = 0x20000;
constexpr uint32_t MV_SW_CLOSE = 0x40000;
constexpr uint32_t MV_SW_DISCARD = 0x80000;  // discard events wait for records
constexpr uint32_t MV_SW_WAKE = 0x121FC;     // reception wakes the dispatch thread for these

// Timer flags: per priority 0x1 delay ack, 0x2 data, 0x4 loss; socket 0x8 handshake.
constexpr uint32_t MV_ST_DELAY_ACK = 0x1;
constexpr uint32_t MV_ST_DATA = 0x2;
constexpr uint32_t MV_ST_LOSS = 0x4;
constexpr uint32_t MV_ST_INIT = 0x8;

constexpr uint32_t MV_SOCK_IDLE = 0;
constexpr uint32_t MV_SOCK_INITING = 1;
constexpr uint32_t MV_SOCK_CONNECTED = 2;

struct CMVSocket::MV_SOCKET {
  MV_LIST_NODE link;       // free list or open list
  MV_LIST_NODE dispLink;   // dispatch queue
  MV_LIST_NODE timerLink;  // timer list
  MV_PEER* pPeer;
  uint16_t usUsed;
  uint16_t usCheck;
  uint16_t usTimerPrio;
  uint16_t usIdle;
  uint32_t uWork;
  uint32_t uTimer;
  uint32_t uOwner;  // 0xFFFFFFFF none
  CMVStr strName;
  uint32_t uOwnCookie;
  uint32_t uPeerCookie;
  uint32_t uState;
  uint32_t uQuery;
  uint32_t uInitTicks;
  uint32_t uPrioWork[MV_SOCK_PRIOS];
  uint32_t uPrioTimer[MV_SOCK_PRIOS];
  MV_SEND_WND send[MV_SOCK_PRIOS];
  MV_RECV_WND recv[MV_SOCK_PRIOS];
  uint32_t uIndex;  // its place in the table
  // Cookie pairs (own, peer) under which the block numbering of each
  // direction last restarted: a handshake under the same pair keeps it.
  uint32_t uSendOwn, uSendPeer, uRecvOwn, uRecvPeer;
};

struct MV_SOCK_NEW {
  MV_ADDR addr;
  uint16_t usUsed;
  uint16_t usCheck;
  uint16_t usReported;
  uint16_t usKind;  // 1 the peer sent an InitQuery
  uint32_t uCookie;
};
static_assert(offsetof(MV_SOCK_NEW, usUsed) == 20);
static_assert(offsetof(MV_SOCK_NEW, usCheck) == 22);
static_assert(offsetof(MV_SOCK_NEW, usReported) == 24);
static_assert(offsetof(MV_SOCK_NEW, usKind) == 26);
static_assert(offsetof(MV_SOCK_NEW, uCookie) == 28);
static_assert(sizeof(MV_SOCK_NEW) == 32);

struct MV_SOCK_EVENT {
  MV_LIST_NODE link;
  uint8_t bCode;
  uint8_t bPrio;
  uint16_t uMethod;
  uint32_t uValue1;
  uint32_t uValue2;
  uint32_t uValue3;
  uint32_t uSock;
};
static_assert(offsetof(MV_SOCK_EVENT, bCode) == 24);
static_assert(offsetof(MV_SOCK_EVENT, bPrio) == 25);
static_assert(offsetof(MV_SOCK_EVENT, uMethod) == 26);
static_assert(offsetof(MV_SOCK_EVENT, uValue1) == 28);
static_assert(offsetof(MV_SOCK_EVENT, uSock) == 40);

struct MV_SOCK_CLOSE {
  MV_LIST_NODE link;
  uint32_t uSock;
  uint32_t uReason;
};
static_assert(offsetof(MV_SOCK_CLOSE, uSock) == 24);
static_assert(offsetof(MV_SOCK_CLOSE, uReason) == 28);

// The record whose MV_LIST_NODE member at offset sits at node.
template <class T>
T* mvRecordOf(MV_LIST_NODE* node, size_t offset) {
  return node == nullptr ? nullptr : reinterpret_cast<T*>(reinterpret_cast<char*>(node) - offset);
}
