#include "control/streams/P2PUrl.h"

#include <gtest/gtest.h>

TEST(P2PUrl, SplitsDeviceServerAndList) {
  struct Case {
    const char* url;
    bool ok;
    const char* devId;
    const char* server;
    const char* list;
    bool mpeg4cif;
  } cases[] = {
      {"p2p://ABC@srv/x#", true, "ABC", "srv", "", false},
      {"p2p://ABC@srv", true, "ABC", "", "", false},
      {"p2p://ABC@srv/x", true, "ABC", "srv", "", false},
      {"P2P://A@B@srv:8000/mpeg4cif#r1;r2#r3", true, "A@B", "srv:8000", "r1;r2#r3", true},
      {"p2p://ABC/x#l", true, "", "", "", false},
      {"p2p://0123456789012345678901@s/x", true, "0123456789012345678", "s", "", false},
      {"rtsp://ABC@srv/x", false, "", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    P2PUrlParts p;
    EXPECT_EQ(SplitP2PUrl(c.url, &p), c.ok);
    EXPECT_EQ(p.devId, c.devId);
    EXPECT_EQ(p.server, c.server);
    EXPECT_EQ(p.serverList, c.list);
    EXPECT_EQ(p.mpeg4cif, c.mpeg4cif);
  }
}
