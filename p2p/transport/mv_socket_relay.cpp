// The node's relay list: names are resolved outside the socket lock and the
// result is installed under it.
#include <cstring>
#include <new>
#include <vector>

#include "p2p/transport/mv_sock_lib.h"
#include "p2p/transport/mv_socket.h"

uint32_t CMVSocket::SetRelayList(const MV_RELAY_ITEM* items, uint32_t count) {
  if (count == 0) return 1;
  if (items == nullptr) return 0;
  std::vector<MV_RELAY> relays;
  try {
    relays.reserve(count);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  for (uint32_t i = 0; i < count; ++i) {
    char text[sizeof(items[i].szAddr) + 1];
    std::memcpy(text, items[i].szAddr, sizeof(items[i].szAddr));
    text[sizeof(items[i].szAddr)] = 0;
    MV_RELAY relay{items[i].uType, items[i].uLoad, {}};
    if (mvDomainToAddr(text, 2, &relay.addr, nullptr) != 0) relays.push_back(relay);
  }
  std::lock_guard<CMVSockLock> guard(m_cs);
  return m_proc->SetRelay(relays.data(), static_cast<uint32_t>(relays.size()));
}
