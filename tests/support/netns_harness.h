// Hosts in network namespaces behind NATs of each kind, for tests run as root: a C++ face of
// tests/support/netns-lib.sh (which holds the layout and the nftables rules).
#pragma once
#include <functional>
#include <string>
#include <vector>

namespace brisca::test {

enum class NatKind { None, Full, Restricted, Port, Symmetric, Random };

const char* NatKindName(NatKind kind);  // the names netns-lib.sh and nat-matrix use

// Empty when network namespaces can be built here, else why not (for GTEST_SKIP).
std::string NetnsUnavailableReason();

struct NatHost {
  std::string name;
  NatKind kind = NatKind::None;
  std::string ns;      // the client's namespace
  std::string addr;    // its own address
  std::string pub;     // the address the public segment sees (its router's, or its own)
  std::string router;  // the router's namespace; empty for NatKind::None
};

// The core, the server host (kServerAddrs) and one client host per entry, each in namespaces
// named after this process; everything goes when the object does. Namespaces that a killed run
// left behind are swept when one is made.
class NatTopology {
 public:
  static constexpr const char* kServerAddrs[] = {"192.0.2.10", "192.0.2.11"};

  explicit NatTopology(const std::vector<NatKind>& clients);
  ~NatTopology();
  NatTopology(const NatTopology&) = delete;
  NatTopology& operator=(const NatTopology&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& prefix() const { return prefix_; }
  std::string server_ns() const { return prefix_ + "-server"; }
  const std::vector<NatHost>& hosts() const { return hosts_; }

  // Forgets every NAT mapping (conntrack and the cone sets of each router).
  void Flush();

 private:
  std::string prefix_;
  std::vector<NatHost> hosts_;
  std::string error_;
};

// Runs a shell command inside a namespace (`ip netns exec`); returns its exit status and, when
// `out` is given, its standard output.
int RunInNamespace(const std::string& ns, const std::string& command, std::string* out = nullptr);

// Runs fn on a thread that joined the namespace and waits for it. Sockets made there stay in
// that namespace; threads started there start in it. False when the namespace cannot be joined.
bool CallInNamespace(const std::string& ns, const std::function<void()>& fn);

}  // namespace brisca::test
