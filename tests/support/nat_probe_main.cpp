// nat-probe: what the NAT between this host and a probe server does (UDP only).
//   nat-probe serve [--seconds N] A1:P1 A1:P2 A1:P3 A2:P1 A2:P2 A2:P3
//       answers probes on these endpoints until stopped (SIGINT, SIGTERM) or N seconds passed
//   nat-probe classify A1:P1 A1:P2 A1:P3 A2:P1 A2:P2 A2:P3
//       probes a server of that form and prints "kind=K mapping=... filtering=... ..."
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/nat_probe.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;

int Usage() {
  std::fprintf(stderr,
               "usage: nat-probe serve [--seconds N] A1:P1 A1:P2 A1:P3 A2:P1 A2:P2 A2:P3\n"
               "       nat-probe classify A1:P1 A1:P2 A1:P3 A2:P1 A2:P2 A2:P3\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace brisca::test;
  if (argc < 2) return Usage();
  const std::string cmd = argv[1];
  unsigned seconds = 0;
  std::vector<UdpEndpoint> eps;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      seconds = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
      continue;
    }
    const auto ep = UdpEndpoint::Parse(argv[i]);
    if (!ep) {
      std::fprintf(stderr, "nat-probe: not an address:port: %s\n", argv[i]);
      return 2;
    }
    eps.push_back(*ep);
  }
  if (cmd == "serve") {
    if (eps.empty()) return Usage();
    std::signal(SIGINT, [](int) { g_stop = 1; });
    std::signal(SIGTERM, [](int) { g_stop = 1; });
    NatProbeServer server(eps);
    if (!server.ok()) {
      std::fprintf(stderr, "nat-probe: %s\n", server.error().c_str());
      return 1;
    }
    std::printf("serving\n");
    std::fflush(stdout);
    for (unsigned waited = 0; !g_stop && (seconds == 0 || waited < seconds * 10); ++waited)
      ::usleep(100 * 1000);
    return 0;
  }
  if (cmd == "classify") {
    if (eps.size() != 6) return Usage();
    std::string error;
    const auto b = ProbeNat(eps, &error);
    if (!b) {
      std::fprintf(stderr, "nat-probe: %s\n", error.c_str());
      return 1;
    }
    std::printf("kind=%s %s\n", NatKindNameOf(*b), Describe(*b).c_str());
    return 0;
  }
  return Usage();
}
