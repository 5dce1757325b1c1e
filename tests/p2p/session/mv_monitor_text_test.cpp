/*
 * Checks the monitor's text helpers by direct calls, with no node, thread or fixture. The cases
 * cover key and value lists, commands, decimal numbers, data names, relay lists and the text form
 * of peer information. Most parsers return success and fill output arguments, so a test looks at
 * an output only after the call has succeeded. The last test goes both ways: it writes a peer
 * record as text and reads the same text back.
 */
#include "p2p/session/mv_monitor_text.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>

namespace {

TEST(MonitorText, ParamGetValueTable) {
  struct Case {
    const char* items;
    const char* key;
    bool found;
    const char* value;
  } cases[] = {
      {"Sess=12", "Sess", true, "12"},
      {"a=1&Sess=7&Sess=8", "Sess", true, "7"},  // the first match wins
      {"sess=7", "Sess", false, ""},             // keys are case-sensitive
      {"Sess", "Sess", true, ""},                // no separator: a key with an empty value
      {"Sess=", "Sess", true, ""},
      {"=Sess", "Sess", false, ""},              // '=' at the start: the item is all key
      {"=Sess", "=Sess", true, ""},
      {"Data=DAT:1/2=x", "Data", true, "DAT:1/2=x"},  // only the first '=' separates
      {"&&Sess=3&", "Sess", true, "3"},
      {"", "Sess", false, ""},
      {"Sessx=1&xSess=2", "Sess", false, ""},
  };
  for (const Case& c : cases) {
    std::string v = "unchanged";
    EXPECT_EQ(MonitorParamGetValue(c.items, c.key, &v), c.found) << c.items << " / " << c.key;
    // On a miss the output is not compared, so the empty value in those rows is only a filler.
    if (c.found) {
      EXPECT_EQ(v, c.value) << c.items;
    }
  }
}

TEST(MonitorText, CommandSplitAndLimit) {
  std::string cmd, items;
  ASSERT_TRUE(MonitorSplitCommand("SessOpen?Sess=5", &cmd, &items));
  EXPECT_EQ(cmd, "SessOpen");
  EXPECT_EQ(items, "Sess=5");
  ASSERT_TRUE(MonitorSplitCommand("Active", &cmd, &items));
  EXPECT_EQ(cmd, "Active");
  EXPECT_EQ(items, "");
  ASSERT_TRUE(MonitorSplitCommand("Restart?a=1?b", &cmd, &items));
  EXPECT_EQ(items, "a=1?b");
  // The limit applies to the command alone: 127 characters plus "?x" make 129 in all and still
  // pass, while 128 fail with or without items.
  EXPECT_TRUE(MonitorSplitCommand(std::string(127, 'c') + "?x", &cmd, &items));
  EXPECT_FALSE(MonitorSplitCommand(std::string(128, 'c') + "?x", &cmd, &items));
  EXPECT_FALSE(MonitorSplitCommand(std::string(128, 'c'), &cmd, &items));
}

TEST(MonitorText, U32AndDataNames) {
  uint32_t v = 0;
  EXPECT_TRUE(MonitorParseU32("4294967295", &v));
  EXPECT_EQ(v, 4294967295u);
  // The list holds one more than the largest value, signs, blanks on either side, a hex prefix and
  // a number of eleven digits. Each must fail as a whole, with no leading part accepted.
  for (const char* bad : {"", "4294967296", "-1", "+1", " 1", "1 ", "0x10", "12345678901"}) {
    EXPECT_FALSE(MonitorParseU32(bad, &v)) << bad;
  }
  uint32_t a = 0, b = 0;
  // Both halves are written in decimal: 0x00051234 is 5 * 65536 + 4660 = 332340.
  EXPECT_EQ(MonitorDataName(0x00051234u, 4294967295u), "DAT:332340/4294967295");
  EXPECT_TRUE(MonitorParseDataName("DAT:332340/4294967295", &a, &b));
  EXPECT_EQ(a, 332340u);
  EXPECT_EQ(b, 4294967295u);
  for (const char* bad : {"DAT:1", "DAT:/2", "DAT:1/", "dat:1/2", "DAT:1/2/3", "DAT:1/2x", "XDAT:1/2"}) {
    EXPECT_FALSE(MonitorParseDataName(bad, &a, &b)) << bad;
  }
}

TEST(MonitorText, RelayListTable) {
  // type0, load0 and addr0 describe the first entry that was accepted, not the first in the text.
  // In "type=1;load=1&type=0&addr=..." the incomplete entry is skipped, so items[0] has type 0.
  struct Case {
    const char* text;
    uint32_t count;
    uint32_t type0, load0;
    const char* addr0;
  } cases[] = {
      {"", 0, 0, 0, ""},
      {"load=3&type=1&addr=10.0.0.1:443", 1, 1, 3, "10.0.0.1:443"},
      {"addr=relay.example:80&load=2&type=0", 1, 0, 2, "relay.example:80"},  // any order
      // The second entry lacks load and addr.
      {"load=1&type=0&addr=1.2.3.4:5;type=1", 1, 0, 1, "1.2.3.4:5"},
      {"type=1;load=1&type=0&addr=0:0:0:7f000001:9:0", 1, 0, 1, "0:0:0:7f000001:9:0"},
      {"load=x&type=0&addr=1.2.3.4:5", 0, 0, 0, ""},  // load is decimal
      {";;load=0&type=2&addr=a;", 1, 2, 0, "a"},
  };
  for (const Case& c : cases) {
    MV_RELAY_ITEM items[MONITOR_RELAY_MAX];
    const uint32_t n = MonitorParseRelayList(c.text, items, MONITOR_RELAY_MAX);
    // This must be an ASSERT, since items is not initialised and items[0] may be read only when
    // the count is right.
    ASSERT_EQ(n, c.count) << c.text;
    if (n > 0) {
      EXPECT_EQ(items[0].uType, c.type0) << c.text;
      EXPECT_EQ(items[0].uLoad, c.load0) << c.text;
      EXPECT_STREQ(items[0].szAddr, c.addr0) << c.text;
    }
  }
}

TEST(MonitorText, RelayListSkipsLongEntriesAndTakesAtMostEight) {
  // The address of 120 characters is too long, so its entry takes no slot and r0 lands in
  // items[0]. Of the ten entries that follow, r0 to r7 fill the array and r8 and r9 are left out.
  std::string text = "load=1&type=0&addr=" + std::string(120, 'h') + ";";
  for (int i = 0; i < 10; ++i) text += "load=" + std::to_string(i) + "&type=0&addr=r" + std::to_string(i) + ";";
  MV_RELAY_ITEM items[MONITOR_RELAY_MAX];
  ASSERT_EQ(MonitorParseRelayList(text, items, MONITOR_RELAY_MAX), 8u);
  EXPECT_STREQ(items[0].szAddr, "r0");
  EXPECT_STREQ(items[7].szAddr, "r7");
}

TEST(MonitorText, PeerInfoTextReadsBack) {
  MV_PEER_CONN_INFO info{};
  info.Through = 3;
  // An IPv4 address sits in ip[3] with the other three words zero, and inet_addr already gives
  // network byte order. TunnelRmt also sets ip[0], which makes it print as IPv6.
  info.AddrLcl.ip[3] = inet_addr("192.168.1.5");
  info.AddrLcl.port = 4000;
  info.AddrRmt.ip[3] = inet_addr("8.8.4.4");
  info.AddrRmt.port = 53;
  info.TunnelRmt.ip[0] = htonl(0x20010db8);
  info.TunnelRmt.ip[3] = htonl(1);
  info.TunnelRmt.port = 443;
  const std::string text = MonitorPeerInfoText("_CMR_a(b)", info);
  // rfind with position 0 can match only at the start, so this is a prefix test. The parentheses
  // in the name come out as &A and &B, which keeps them apart from the markup.
  EXPECT_EQ(text.rfind("(_CMR_a&Ab&B){(Through){3}(Proxy){0:0:0:0:0:0}(AddrLcl){192.168.1.5:4000}", 0), 0u) << text;
  MonitorPeerInfo back;
  ASSERT_TRUE(MonitorReadPeerInfo(text, &back));
  EXPECT_EQ(back.through, 3u);
  EXPECT_EQ(back.addrLcl, "192.168.1.5:4000");
  EXPECT_EQ(back.addrRmt, "8.8.4.4:53");
  // TunnelLcl and PrivateRmt were left all zero, and such an address reads back as
  // MONITOR_NO_ADDR.
  EXPECT_EQ(back.tunnelLcl, MONITOR_NO_ADDR);
  EXPECT_EQ(back.tunnelRmt, "[2001:db8:0:0:0:0:0:1]:443");
  EXPECT_EQ(back.privateRmt, MONITOR_NO_ADDR);
  EXPECT_FALSE(MonitorReadPeerInfo("no element", &back));
}

}  // namespace
