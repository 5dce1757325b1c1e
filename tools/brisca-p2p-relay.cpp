// The relay of P2P nodes that cannot reach each other by UDP: it forwards the engine's tunnel
// frames between the nodes connected to it, over TCP or HTTP framing.
//   brisca-p2p-relay --server S:PORT [--address A] [--port N] [--address6 A6] [--port6 N]
//                    [--max-connections N] [--max-buffer BYTES] [--seconds N]
// Listens on IPv4 address A (default 127.0.0.1) and, with --address6, on IPv6 address A6.
// With --server, nodes reach the P2P server at S:PORT through the relay (over UDP from a port
// of their own on A), as a node that tries its relay must.
// Prints "ready port=N" (and "ready port6=N") once listening; runs N seconds (default 0: until
// SIGINT or SIGTERM), then closes every connection and prints what it forwarded.
#include <arpa/inet.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "tools/p2p_relay.h"
#include "tools/stop_signals.h"

namespace {

const char kUsage[] =
    "usage: brisca-p2p-relay [--server S:PORT] [--address A] [--port N] [--address6 A6] [--port6 N]\n"
    "                        [--max-connections N] [--max-buffer BYTES] [--seconds N]\n"
    "  --server S:PORT      the P2P server (IPv4) the nodes log in to: each node reaches it\n"
    "                       through the relay from a UDP port of its own on A\n"
    "  --address A          IPv4 address to listen on (default 127.0.0.1)\n"
    "  --port N             TCP port (default 0: the system's choice)\n"
    "  --address6 A6        also listen on this IPv6 address (--port6, default 0)\n"
    "  --max-connections N  connections held at once, more are closed (default 1024, at most 65535)\n"
    "  --max-buffer BYTES   bytes held for one connection that reads slowly; frames beyond\n"
    "                       are dropped (default 1048576)\n"
    "  --seconds N          run time (default 0: until SIGINT or SIGTERM)\n"
    "Prints \"ready port=N\" once listening.\n";

int Usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

bool Number(const char* text, unsigned long min, unsigned long max, unsigned long* out) {
  char* end = nullptr;
  errno = 0;
  const unsigned long v = std::strtoul(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < min || v > max || text[0] == '-') return false;
  *out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  brisca::P2PRelay::Options o;
  unsigned long seconds = 0, value = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string opt = argv[i];
    if (i + 1 >= argc) return Usage();
    const char* arg = argv[++i];
    if (opt == "--address") {
      in_addr a{};
      if (inet_pton(AF_INET, arg, &a) != 1) return Usage();
      o.ipv4 = a.s_addr;
    } else if (opt == "--server") {
      const std::string text = arg;
      const size_t colon = text.rfind(':');
      in_addr a{};
      if (colon == std::string::npos || inet_pton(AF_INET, text.substr(0, colon).c_str(), &a) != 1 ||
          !Number(text.c_str() + colon + 1, 1, 65535, &value))
        return Usage();
      MV_ADDR server{};
      server.ip[3] = a.s_addr;
      server.port = static_cast<uint16_t>(value);
      o.udpGateway = server;
    } else if (opt == "--address6") {
      in6_addr a{};
      if (inet_pton(AF_INET6, arg, &a) != 1) return Usage();
      o.ipv6 = a;
    } else if (opt == "--port" || opt == "--port6") {
      if (!Number(arg, 0, 65535, &value)) return Usage();
      (opt == "--port" ? o.port : o.portV6) = static_cast<uint16_t>(value);
    } else if (opt == "--max-connections") {
      if (!Number(arg, 1, 65535, &value)) return Usage();
      o.maxConnections = static_cast<uint32_t>(value);
    } else if (opt == "--max-buffer") {
      if (!Number(arg, 65536, 1UL << 30, &value)) return Usage();
      o.maxBuffered = value;
    } else if (opt == "--seconds") {
      if (!Number(arg, 0, 100UL * 365 * 86400, &seconds)) return Usage();
    } else {
      return Usage();
    }
  }

  // Each connection takes a descriptor, and with --server a UDP socket as well.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  const sigset_t stops = brisca::tools::BlockStopSignals();

  std::unique_ptr<brisca::P2PRelay> relay;
  try {
    relay = std::make_unique<brisca::P2PRelay>(o);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "brisca-p2p-relay: %s\n", e.what());
    return 1;
  }
  std::printf("ready port=%u\n", static_cast<unsigned>(relay->port()));
  if (o.ipv6) std::printf("ready port6=%u\n", static_cast<unsigned>(relay->portV6()));
  std::fflush(stdout);
  brisca::tools::WaitForStop(stops, seconds);
  const uint32_t nodes = relay->Nodes(), refused = relay->Refused();
  const unsigned long long forwarded = relay->Forwarded(), dropped = relay->Dropped();
  relay.reset();
  std::printf("stopped nodes=%u forwarded=%llu dropped=%llu refused=%u\n", nodes, forwarded, dropped, refused);
  return 0;
}
