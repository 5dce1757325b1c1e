// Socket events from the socket module's dispatch thread.
#include "p2p/session/mv_node.h"

using Guard = std::lock_guard<std::recursive_mutex>;

// Running is tested before the lock to leave early, and again under it because the node may have
// stopped while this thread waited for the mutex.
uint32_t CMVNode::SockEvent(uint32_t code, uint32_t prio, uint32_t method, uint32_t v1, uint32_t v2,
                            uint32_t v3) {
  if (!Running()) return 0;
  Guard guard(m_cs);
  if (!Running()) return 0;
  switch (code) {
    case MV_SOCK_EVENT_CLOSE:
      if (v2 == MV_SOCK_CLOSE_TIMEOUT) return m_peer.SocketDrop(v3);
      if (v2 == MV_SOCK_CLOSE_ADDR) return m_peer.ServerClosed();
      return 0;
    case MV_SOCK_EVENT_REQUEST:
      return m_peer.SockNewAdd(v3) != MV_PEER_NO_SOCKET ? 1 : 0;
    case MV_SOCK_EVENT_CONNECT:
      return m_peer.SocketConnect(v3);
    case MV_SOCK_EVENT_SENT:
      return MCastSent(method, v1, v2, v3);
    case MV_SOCK_EVENT_RECEIVE:
      return DataReceive(prio, method, v1, v2, v3);
    case MV_SOCK_EVENT_DISCARD:
      return SockDelete(v2);
    default:
      return 0;
  }
}

// owner holds the peer record's index in its upper 16 bits and must have its lower 16 clear:
// 0x00050000 means record 5, while 0x00050001 is dropped. An index past the peer table leaves peer
// at 0.
uint32_t CMVNode::DataReceive(uint32_t prio, uint32_t method, uint32_t object, uint32_t value, uint32_t owner) {
  if ((owner & 0xFFFF) != 0) return 0;
  const uint32_t index = owner >> 16;
  const uint32_t peer = index < m_peer.PeerCount() ? m_peer.PeerObject(index) : 0;
  if (MV_NODE_OBJECT* rec = ObjOf(object)) {
    IMVClass* module = ClassOf(rec);
    if (module == nullptr) return 0;
    // Only an object that this peer knows takes its messages.
    if (rec->cls != MV_CLASS_PEER && (peer == 0 || !SyncedWith(rec, peer))) {
      m_peer.SendNoObject(index, prio, method, object, value);
      return 0;
    }
    return module->OnReceive(rec->priv, prio, method, value, 0, peer);
  }
  // Object 0 addresses the peer class itself. The record is named by index here, so the message is
  // delivered even if that record has no peer object yet.
  if (object == 0) {
    IMVClass* module = m_classes[MV_CLASS_PEER].module;
    return module != nullptr ? module->OnReceive(index, prio, method, value, 0, peer) : 0;
  }
  // A handle that resolves to nothing is reported back to the sender.
  m_peer.SendNoObject(index, prio, method, object, value);
  return 0;
}
