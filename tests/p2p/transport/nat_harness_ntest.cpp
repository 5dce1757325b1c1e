// The NAT harness itself: each kind of router behaves as its name says, TTL-4 packets open the
// own NAT and die before the far side, and flushing and tearing down leave nothing behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "tests/support/nat_probe.h"
#include "tests/support/netns_harness.h"

namespace brisca::test {
namespace {

std::vector<UdpEndpoint> ServerEndpoints() {
  std::vector<UdpEndpoint> eps;
  for (const char* addr : NatTopology::kServerAddrs)
    for (uint16_t port : {3478, 3479, 3480})
      eps.push_back(*UdpEndpoint::Parse(std::string(addr) + ":" + std::to_string(port)));
  return eps;
}

// One topology with a client of the given kind and a probe server on the server host.
struct Bench {
  explicit Bench(NatKind kind) : topo({kind}) {
    if (!topo.ok()) return;
    CallInNamespace(topo.server_ns(),
                    [&] { server = std::make_unique<NatProbeServer>(ServerEndpoints()); });
  }
  bool ok(std::string* why) const {
    if (!topo.ok())
      *why = topo.error();
    else if (!server || !server->ok())
      *why = server ? server->error() : "cannot join the server namespace";
    return why->empty();
  }
  std::optional<NatBehaviour> Probe(std::string* error) {
    std::optional<NatBehaviour> b;
    if (!CallInNamespace(topo.hosts()[0].ns, [&] { b = ProbeNat(ServerEndpoints(), error); }))
      *error = "cannot join the client namespace";
    return b;
  }
  NatTopology topo;
  std::unique_ptr<NatProbeServer> server;
};

#define SKIP_WITHOUT_NETNS()                          \
  do {                                                \
    const std::string why = NetnsUnavailableReason(); \
    if (!why.empty()) GTEST_SKIP() << why;            \
  } while (0)

struct KindCase {
  NatKind kind;
  NatMapping mapping;
  NatFiltering filtering;
  bool ttl4_opened;  // the TTL-4 packet's destination can answer on the probed mapping
};

class NatKinds : public ::testing::TestWithParam<KindCase> {};

TEST_P(NatKinds, BehavesAsNamed) {
  SKIP_WITHOUT_NETNS();
  const KindCase& c = GetParam();
  Bench bench(c.kind);
  std::string why;
  ASSERT_TRUE(bench.ok(&why)) << why;
  const auto b = bench.Probe(&why);
  ASSERT_TRUE(b) << why;
  SCOPED_TRACE(Describe(*b));
  EXPECT_EQ(NatMappingName(b->mapping), std::string(NatMappingName(c.mapping)));
  EXPECT_EQ(NatFilteringName(b->filtering), std::string(NatFilteringName(c.filtering)));
  EXPECT_STREQ(NatKindNameOf(*b), NatKindName(c.kind));
  EXPECT_FALSE(b->ttl4_arrived);
  EXPECT_TRUE(b->ttl64_arrived);
  EXPECT_EQ(b->ttl4_opened, c.ttl4_opened);

  const NatHost& host = bench.topo.hosts()[0];
  if (host.router.empty()) return;
  // The TTL-4 packet made a mapping on the own router although it never arrived.
  std::string out;
  const std::string query = "conntrack -L -p udp --orig-src " + host.addr + " --sport " +
                            std::to_string(b->ttl4_from.port) + " --orig-dst " +
                            NatTopology::kServerAddrs[0] + " --dport " +
                            std::to_string(b->ttl4_to.port) + " 2>/dev/null";
  ASSERT_EQ(RunInNamespace(host.router, query, &out), 0);
  EXPECT_NE(out.find("src=" + host.addr), std::string::npos) << out;
  EXPECT_NE(out.find("dst=" + host.pub), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Harness, NatKinds,
    ::testing::Values(
        KindCase{NatKind::None, NatMapping::None, NatFiltering::Open, true},
        KindCase{NatKind::Full, NatMapping::Independent, NatFiltering::Open, true},
        KindCase{NatKind::Restricted, NatMapping::Independent, NatFiltering::Address, true},
        // Only the TTL-4 packet let its destination in: the filtering probe shows that another
        // port of the same address is dropped.
        KindCase{NatKind::Port, NatMapping::Independent, NatFiltering::AddressPort, true},
        KindCase{NatKind::Symmetric, NatMapping::Sequential, NatFiltering::AddressPort, false},
        KindCase{NatKind::Random, NatMapping::Random, NatFiltering::AddressPort, false}),
    [](const ::testing::TestParamInfo<KindCase>& info) {
      return std::string(NatKindName(info.param.kind));
    });

// A flush forgets the mappings, the full cone's set included: a packet from anywhere reached
// the client's mapping before, and is dropped after.
TEST(NatHarness, FlushForgetsMappings) {
  SKIP_WITHOUT_NETNS();
  Bench bench(NatKind::Full);
  std::string why;
  ASSERT_TRUE(bench.ok(&why)) << why;
  const std::vector<UdpEndpoint> eps = ServerEndpoints();
  std::optional<bool> before, after;
  ASSERT_TRUE(CallInNamespace(bench.topo.hosts()[0].ns, [&] {
    NatProbeClient client, asker;
    const auto mapped = client.Seen(eps[0]);
    if (!mapped) return;
    // The asker's own traffic goes to another address, so only the client's mapping is probed.
    before = asker.PokeFor(eps[3], eps[5], *mapped, client);
    bench.topo.Flush();
    after = asker.PokeFor(eps[3], eps[5], *mapped, client);
  }));
  ASSERT_TRUE(before && after);
  EXPECT_TRUE(*before);
  EXPECT_FALSE(*after);
}

std::string NamespaceList() {
  std::string list;
  FILE* p = ::popen("ip netns list", "r");
  if (!p) return list;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) list.append(buf, n);
  ::pclose(p);
  return list;
}

// Tearing down removes every namespace of the topology; a new topology sweeps away those of a
// run whose process is gone.
TEST(NatHarness, NothingLeftBehind) {
  SKIP_WITHOUT_NETNS();
  // A pid above any pid_max: no process can have it.
  const std::string stale = "bnat999999999t0-core";
  // Other test processes sweep too, and may take it away while it is being made.
  bool made = false;
  for (int attempt = 0; attempt < 10 && !made; ++attempt)
    made = std::system(("ip netns add " + stale + " 2>/dev/null").c_str()) == 0;
  ASSERT_TRUE(made);
  std::string prefix;
  {
    NatTopology topo({NatKind::Port, NatKind::None});
    ASSERT_TRUE(topo.ok()) << topo.error();
    prefix = topo.prefix();
    EXPECT_NE(NamespaceList().find(prefix + "-port0-r"), std::string::npos);
    EXPECT_EQ(NamespaceList().find(stale), std::string::npos);
  }
  const std::string list = NamespaceList();
  EXPECT_EQ(list.find(prefix + "-"), std::string::npos) << list;
  std::system(("ip netns del " + stale + " 2>/dev/null").c_str());
}

}  // namespace
}  // namespace brisca::test
