// The line a P2P stream logs when a session ended without reaching the device.
#include <gtest/gtest.h>

#include <string>

#include "control/streams/P2PNoPathText.h"

namespace {

TEST(P2PNoPathText, NamesTheRelaysTriedOrTheServersDefaults) {
  struct Case {
    const char* server;
    const char* list;
    const char* tried;
  } cases[] = {
      {"192.0.2.10:7000", "", "the server's default relays 192.0.2.10:443 (TCP) and 192.0.2.10:8000 (HTTP)"},
      {"srv.example:7000", "relay-a,relay-b", "the server's default relays srv.example:443 (TCP) and srv.example:8000 (HTTP)"},
      {"[2001:db8::1]:7000", "", "the server's default relays [2001:db8::1]:443 (TCP) and [2001:db8::1]:8000 (HTTP)"},
      {"192.0.2.10:7000", "load=0&type=0&addr=192.0.2.11:4000", "the relay 192.0.2.11:4000 (TCP)"},
      {"192.0.2.10:7000", "load=0&type=0&addr=r1:1;type=1&addr=bad;addr=r2:2&type=1&load=3;load=0&type=2&addr=r3:3",
       "the relays r1:1 (TCP), r2:2 (HTTP) and r3:3 (WebSocket, not supported)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    EXPECT_EQ(P2PNoPathText("p2p://CAM7@srv/live", "CAM7", c.server, c.list, 30),
              std::string("p2p://CAM7@srv/live: no path to device CAM7 in 30 s: UDP hole punching got no answer and ") +
                  c.tried + " gave no session; trying again");
  }
}

}  // namespace
