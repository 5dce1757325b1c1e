// UDP probes that tell what a NAT between a client and a server does: how it maps a client
// socket per destination, which unsolicited packets it lets in, and what a TTL-4 packet does.
#pragma once
#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace brisca::test {

struct UdpEndpoint {
  in_addr addr{};
  uint16_t port = 0;  // host order

  static std::optional<UdpEndpoint> Parse(const std::string& text);  // "a.b.c.d:port"
  std::string str() const;
  bool operator==(const UdpEndpoint& o) const {
    return addr.s_addr == o.addr.s_addr && port == o.port;
  }
};

// Sockets bound to the given endpoints, in the network namespace of the thread that makes the
// object; one thread of its own serves them. Each socket answers text datagrams:
//   "SEEN <tok>"           "SEEN <tok> <a.b.c.d:port the datagram came from>", same socket
//   "POKE <tok> <ep> [<to>]"  "POKE <tok>" from the socket bound at ep to the sender (or to
//                          `to`), then "DONE <tok>" from the asked socket to the sender
//   "HEARD <tok>"          "HEARD <tok> yes" or "... no": whether "TTL <tok>" reached any socket
class NatProbeServer {
 public:
  explicit NatProbeServer(const std::vector<UdpEndpoint>& at);
  ~NatProbeServer();
  NatProbeServer(const NatProbeServer&) = delete;
  NatProbeServer& operator=(const NatProbeServer&) = delete;
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  void Serve();
  void Answer(size_t index, const std::string& text, const sockaddr_in& from);

  std::vector<UdpEndpoint> at_;
  std::vector<int> fds_;
  int wake_[2] = {-1, -1};
  std::string error_;
  std::set<std::string> heard_;  // serve thread only
  std::thread thread_;
};

// One UDP socket of a client, bound to port 0 in the namespace of the thread that makes it.
// Every exchange is bounded: an unanswered question gives nullopt.
class NatProbeClient {
 public:
  NatProbeClient();
  ~NatProbeClient();
  NatProbeClient(const NatProbeClient&) = delete;
  NatProbeClient& operator=(const NatProbeClient&) = delete;
  bool ok() const { return fd_ >= 0; }

  // The client's address as the server saw it.
  std::optional<UdpEndpoint> Seen(const UdpEndpoint& server);
  // Asks the server to send from `from` to this socket's mapping: true when it came through.
  std::optional<bool> Poke(const UdpEndpoint& server, const UdpEndpoint& from);
  // The same for another client's mapping `target`, asked from this socket: true when the
  // poke reached `receiver`.
  std::optional<bool> PokeFor(const UdpEndpoint& server, const UdpEndpoint& from,
                              const UdpEndpoint& target, NatProbeClient& receiver);
  // Sends "TTL <token>" with the given IP time-to-live.
  bool SendWithTtl(const UdpEndpoint& to, int ttl, const std::string& token);
  // Whether the server got "TTL <token>".
  std::optional<bool> Heard(const UdpEndpoint& server, const std::string& token);
  uint16_t local_port() const;

 private:
  // Sends `question` until a reply starting with `answer_head` arrives (up to 3 tries of 2 s);
  // the other datagrams that arrive meanwhile are added to `others`.
  std::optional<std::string> Ask(const UdpEndpoint& server, const std::string& question,
                                 const std::string& answer_head,
                                 std::vector<std::string>* others = nullptr);

  std::optional<bool> PokeAt(const UdpEndpoint& server, const UdpEndpoint& from,
                             const std::optional<UdpEndpoint>& target, NatProbeClient& receiver);
  // Datagrams that arrive within a short grace, added to `texts`.
  void Drain(std::vector<std::string>* texts);

  int fd_ = -1;
  unsigned next_token_ = 0;
};

enum class NatMapping { None, Independent, Sequential, Random };
enum class NatFiltering { Open, Address, AddressPort };

// What one client sees of its NAT toward a server with two addresses and three ports each.
struct NatBehaviour {
  NatMapping mapping = NatMapping::None;
  NatFiltering filtering = NatFiltering::AddressPort;
  std::vector<uint16_t> ports;  // the mapped ports, one per destination, in the order asked
  bool ttl4_arrived = false;    // the TTL-4 packet reached the server
  bool ttl4_opened = false;     // after it, a packet from its destination came back in
  bool ttl64_arrived = false;   // the same packet sent again with TTL 64 reached the server
  UdpEndpoint ttl4_from;        // the client socket that sent it (local address unset)
  UdpEndpoint ttl4_to;
};

// servers: two addresses with three ports each, {a1:p1, a1:p2, a1:p3, a2:p1, a2:p2, a2:p3}, all
// served by a NatProbeServer. Runs in the calling thread's network namespace.
std::optional<NatBehaviour> ProbeNat(const std::vector<UdpEndpoint>& servers, std::string* error);

// The NAT kind whose behaviour this is ("none", "full", "restricted", "port", "symmetric",
// "random"), or "other".
const char* NatKindNameOf(const NatBehaviour& b);

const char* NatMappingName(NatMapping m);
const char* NatFilteringName(NatFiltering f);
std::string Describe(const NatBehaviour& b);

}  // namespace brisca::test
