/*
 * Measures how a NAT on the path treats UDP, through short text datagrams between a client and a
 * server bound to several endpoints. The client asks which source address arrived (SEEN), whether
 * an earlier TTL note got through (HEARD), or for a datagram from another endpoint (POKE); a token
 * ties each answer to its question. The server answers on its own thread, and a client keeps one
 * socket, so its questions share a local port. ProbeNat combines the answers into a NatBehaviour,
 * with a fresh client for each stage.
 */
#include "tests/support/nat_probe.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <sstream>

namespace brisca::test {

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in ToSockaddr(const UdpEndpoint& ep) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr = ep.addr;
  sa.sin_port = htons(ep.port);
  return sa;
}

UdpEndpoint FromSockaddr(const sockaddr_in& sa) {
  UdpEndpoint ep;
  ep.addr = sa.sin_addr;
  ep.port = ntohs(sa.sin_port);
  return ep;
}

bool SendText(int fd, const std::string& text, const sockaddr_in& to) {
  return ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                  sizeof to) == static_cast<ssize_t>(text.size());
}

std::vector<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// One datagram within `deadline`, or nullopt.
std::optional<std::string> ReceiveText(int fd, Clock::time_point deadline) {
  for (;;) {
    // Recomputed on each turn, so signals and empty datagrams do not extend the deadline. Less
    // than 1 ms left rounds down to 0 and counts as expired.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char buf[512];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) return std::string(buf, static_cast<size_t>(n));
  }
}

}  // namespace

std::optional<UdpEndpoint> UdpEndpoint::Parse(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  UdpEndpoint ep;
  if (::inet_pton(AF_INET, text.substr(0, colon).c_str(), &ep.addr) != 1) return std::nullopt;
  const std::string port = text.substr(colon + 1);
  // Five digits at most keep stoul from overflowing, and the digit check rules out signs and
  // spaces. 70000 passes here and is turned down by the range check; port 0 is accepted.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const unsigned long value = std::stoul(port);
  if (value > 65535) return std::nullopt;
  ep.port = static_cast<uint16_t>(value);
  return ep;
}

std::string UdpEndpoint::str() const {
  char ip[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(port);
}

// On failure error_ holds the reason and no thread starts; what was opened so far is left to the
// destructor. fds_[i] is the socket bound to at_[i], a pairing that Answer relies on.
NatProbeServer::NatProbeServer(const std::vector<UdpEndpoint>& at) : at_(at) {
  if (::pipe(wake_) != 0) {
    error_ = "pipe failed";
    return;
  }
  for (const UdpEndpoint& ep : at_) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in sa = ToSockaddr(ep);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
      error_ = "cannot bind " + ep.str() + ": " + std::strerror(errno);
      if (fd >= 0) ::close(fd);
      return;
    }
    fds_.push_back(fd);
  }
  thread_ = std::thread([this] { Serve(); });
}

NatProbeServer::~NatProbeServer() {
  // The byte in the pipe ends Serve's poll, which has no time-out. The join comes before the
  // closes because the thread uses these descriptors.
  if (thread_.joinable()) {
    const char stop = 1;
    (void)!::write(wake_[1], &stop, 1);
    thread_.join();
  }
  for (int fd : fds_) ::close(fd);
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
}

void NatProbeServer::Serve() {
  std::vector<pollfd> polls;
  for (int fd : fds_) polls.push_back({fd, POLLIN, 0});
  // The pipe has to stay the last entry: the stop check below looks at polls.back().
  polls.push_back({wake_[0], POLLIN, 0});
  for (;;) {
    if (::poll(polls.data(), polls.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (polls.back().revents) return;
    // Everything queued on any socket is read before anything is answered, and "TTL" notes
    // are taken first: a "HEARD" question then always sees a note that was sent before it.
    struct Datagram {
      size_t index;
      std::string text;
      sockaddr_in from;
    };
    std::vector<Datagram> batch;
    for (size_t i = 0; i < fds_.size(); ++i) {
      // Reads until MSG_DONTWAIT finds nothing left. An empty datagram gives 0 and does not end
      // the loop; Answer drops it for having fewer than two words.
      for (;;) {
        char buf[512];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(fds_[i], buf, sizeof buf, MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) break;
        batch.push_back({i, std::string(buf, static_cast<size_t>(n)), from});
      }
    }
    std::stable_partition(batch.begin(), batch.end(),
                          [](const Datagram& d) { return d.text.rfind("TTL ", 0) == 0; });
    for (const Datagram& d : batch) Answer(d.index, d.text, d.from);
  }
}

// Replies leave from the socket the question came in on, so they can pass a NAT filter that the
// question itself has opened.
void NatProbeServer::Answer(size_t index, const std::string& text, const sockaddr_in& from) {
  const std::vector<std::string> w = Words(text);
  if (w.size() < 2) return;
  const std::string& tok = w[1];
  if (w[0] == "SEEN") {
    SendText(fds_[index], "SEEN " + tok + " " + FromSockaddr(from).str(), from);
  } else if (w[0] == "TTL") {
    // Gets no reply. The sender asks with HEARD later, possibly on another socket, as heard_ is
    // one set for the whole server.
    heard_.insert(tok);
  } else if (w[0] == "HEARD") {
    SendText(fds_[index], "HEARD " + tok + (heard_.count(tok) ? " yes" : " no"), from);
  } else if (w[0] == "POKE" && (w.size() == 3 || w.size() == 4)) {
    // The third word names the endpoint to send from; a fourth names the target, which is
    // otherwise the asker's address as seen here.
    const auto ep = UdpEndpoint::Parse(w[2]);
    const auto target = w.size() == 4 ? UdpEndpoint::Parse(w[3]) : FromSockaddr(from);
    for (size_t i = 0; ep && target && i < at_.size(); ++i)
      if (at_[i] == *ep) SendText(fds_[i], "POKE " + tok, ToSockaddr(*target));
    // Sent after the poke, so the poke has a head start. It also goes out when no socket matched
    // or an address did not parse; the asker then sees a poke that did not arrive.
    SendText(fds_[index], "DONE " + tok, from);
  }
}

// Binds to a port of the kernel's choice now rather than at the first send, so local_port() can be
// read before any traffic. On failure fd_ is -1.
NatProbeClient::NatProbeClient() {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

NatProbeClient::~NatProbeClient() {
  if (fd_ >= 0) ::close(fd_);
}

uint16_t NatProbeClient::local_port() const {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  return ntohs(sa.sin_port);
}

// Sends the question up to three times and listens up to 2 seconds after each, so silence costs
// about 6 seconds. Datagrams that do not start with answer_head go to others, across the attempts,
// or are dropped when it is null. A failed send ends the call without another try.
std::optional<std::string> NatProbeClient::Ask(const UdpEndpoint& server,
                                               const std::string& question,
                                               const std::string& answer_head,
                                               std::vector<std::string>* others) {
  if (fd_ < 0) return std::nullopt;
  const sockaddr_in to = ToSockaddr(server);
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (!SendText(fd_, question, to)) return std::nullopt;
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    while (auto text = ReceiveText(fd_, deadline)) {
      if (text->rfind(answer_head, 0) == 0) return text;
      if (others) others->push_back(*text);
    }
  }
  return std::nullopt;
}

std::optional<UdpEndpoint> NatProbeClient::Seen(const UdpEndpoint& server) {
  // A new token per question lets a late answer pass by: while s2 is asked, a reply to s1 does not
  // match the expected head.
  const std::string tok = "s" + std::to_string(++next_token_);
  const auto reply = Ask(server, "SEEN " + tok, "SEEN " + tok + " ");
  if (!reply) return std::nullopt;
  const std::vector<std::string> w = Words(*reply);
  return w.size() == 3 ? UdpEndpoint::Parse(w[2]) : std::nullopt;
}

std::optional<bool> NatProbeClient::Poke(const UdpEndpoint& server, const UdpEndpoint& from) {
  return PokeAt(server, from, std::nullopt, *this);
}

std::optional<bool> NatProbeClient::PokeFor(const UdpEndpoint& server, const UdpEndpoint& from,
                                            const UdpEndpoint& target, NatProbeClient& receiver) {
  return PokeAt(server, from, target, receiver);
}

// The 200 ms start anew after each datagram, so this returns after 200 ms of silence, not 200 ms
// in total.
void NatProbeClient::Drain(std::vector<std::string>* texts) {
  while (auto text = ReceiveText(fd_, Clock::now() + std::chrono::milliseconds(200)))
    texts->push_back(*text);
}

// nullopt means that no DONE came back; false means that the server answered but the receiver did
// not get the poke.
std::optional<bool> NatProbeClient::PokeAt(const UdpEndpoint& server, const UdpEndpoint& from,
                                           const std::optional<UdpEndpoint>& target,
                                           NatProbeClient& receiver) {
  // The counter is per client and the receiver may be another client, so the local port is added:
  // p1-40000 and p1-40001 stay distinct.
  const std::string tok = "p" + std::to_string(++next_token_) + "-" + std::to_string(local_port());
  std::string question = "POKE " + tok + " " + from.str();
  if (target) question += " " + target->str();
  // When this client is the receiver, the poke can arrive before DONE and then lands here through
  // Ask. For another receiver these texts come from the wrong socket and are cleared.
  std::vector<std::string> texts;
  if (!Ask(server, question, "DONE " + tok, &texts)) return std::nullopt;
  // The poke leaves the server before the answer; a short grace covers a datagram that took
  // longer on another path.
  if (&receiver != this) texts.clear();
  receiver.Drain(&texts);
  for (const std::string& text : texts)
    if (text == "POKE " + tok) return true;
  return false;
}

// True means that the kernel took the datagram, not that it arrived; Heard tells that. The old TTL
// is put back because later questions use the same socket and a low TTL could stop them short of
// the server.
bool NatProbeClient::SendWithTtl(const UdpEndpoint& to, int ttl, const std::string& token) {
  int old = 0;
  socklen_t len = sizeof old;
  if (fd_ < 0 || ::getsockopt(fd_, IPPROTO_IP, IP_TTL, &old, &len) != 0) return false;
  if (::setsockopt(fd_, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) != 0) return false;
  const bool sent = SendText(fd_, "TTL " + token, ToSockaddr(to));
  ::setsockopt(fd_, IPPROTO_IP, IP_TTL, &old, sizeof old);
  return sent;
}

// The last word of the reply decides; nullopt means no answer at all, which is not the same as
// "no".
std::optional<bool> NatProbeClient::Heard(const UdpEndpoint& server, const std::string& token) {
  const auto reply = Ask(server, "HEARD " + token, "HEARD " + token + " ");
  if (!reply) return std::nullopt;
  return reply->substr(reply->rfind(' ') + 1) == "yes";
}

const char* NatMappingName(NatMapping m) {
  switch (m) {
    case NatMapping::None:
      return "none";
    case NatMapping::Independent:
      return "independent";
    case NatMapping::Sequential:
      return "sequential";
    case NatMapping::Random:
      return "random";
  }
  return "?";
}

const char* NatFilteringName(NatFiltering f) {
  switch (f) {
    case NatFiltering::Open:
      return "open";
    case NatFiltering::Address:
      return "address";
    case NatFiltering::AddressPort:
      return "address+port";
  }
  return "?";
}

std::string Describe(const NatBehaviour& b) {
  std::string ports;
  for (uint16_t p : b.ports) ports += (ports.empty() ? "" : ",") + std::to_string(p);
  return std::string("mapping=") + NatMappingName(b.mapping) + " ports=" + ports +
         " filtering=" + NatFilteringName(b.filtering) +
         " ttl4_arrived=" + (b.ttl4_arrived ? "yes" : "no") +
         " ttl4_opened=" + (b.ttl4_opened ? "yes" : "no") +
         " ttl64_arrived=" + (b.ttl64_arrived ? "yes" : "no");
}

namespace {

// The local address the kernel picks toward `to`.
std::optional<in_addr> OwnAddressToward(const UdpEndpoint& to) {
  // Connecting a UDP socket sends nothing, but makes the kernel choose a source address, which
  // getsockname then reads. A NatProbeClient's socket is bound to the any address and cannot
  // supply it.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  const sockaddr_in sa = ToSockaddr(to);
  sockaddr_in own{};
  socklen_t len = sizeof own;
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &len) == 0;
  ::close(fd);
  if (!ok) return std::nullopt;
  return own.sin_addr;
}

}  // namespace

// With independent mapping the name goes from "full" over "restricted" to "port" as the filtering
// tightens. Pairs without a name give "other", such as no mapping with address+port filtering.
const char* NatKindNameOf(const NatBehaviour& b) {
  if (b.filtering == NatFiltering::Open)
    return b.mapping == NatMapping::None          ? "none"
           : b.mapping == NatMapping::Independent ? "full"
                                                  : "other";
  if (b.mapping == NatMapping::Independent)
    return b.filtering == NatFiltering::Address ? "restricted" : "port";
  if (b.filtering != NatFiltering::AddressPort) return "other";
  return b.mapping == NatMapping::Sequential ? "symmetric"
         : b.mapping == NatMapping::Random   ? "random"
                                             : "other";
}

// servers lists three ports of one address, then three of the other; just the count is checked. No
// client here sends to the third ports, which keeps them unknown to the NAT for the filtering
// stage.
std::optional<NatBehaviour> ProbeNat(const std::vector<UdpEndpoint>& servers, std::string* error) {
  auto fail = [&](const std::string& why) -> std::optional<NatBehaviour> {
    if (error) *error = why;
    return std::nullopt;
  };
  if (servers.size() < 6) return fail("needs two server addresses with three ports each");
  const UdpEndpoint &a1p1 = servers[0], &a1p2 = servers[1], &a1p3 = servers[2];
  const UdpEndpoint &a2p1 = servers[3], &a2p2 = servers[4], &a2p3 = servers[5];
  const auto own = OwnAddressToward(a1p1);
  if (!own) return fail("no route to " + a1p1.str());
  NatBehaviour b;

  // Mapping: one socket toward four destinations.
  {
    NatProbeClient c;
    if (!c.ok()) return fail("no client socket");
    std::optional<UdpEndpoint> first;
    bool same = true;
    for (const UdpEndpoint* to : {&a1p1, &a1p2, &a2p1, &a2p2}) {
      const auto seen = c.Seen(*to);
      if (!seen) return fail("no answer from " + to->str());
      if (!first) first = seen;
      same = same && *seen == *first;
      b.ports.push_back(seen->port);
    }
    bool rising = true;
    // Rising means that each port is 1 to 10 above the one before: 40000, 40001, 40003, 40004 is
    // sequential, while a step to 40011 or a wrap to a lower port makes it random.
    for (size_t i = 1; i < b.ports.size(); ++i)
      rising = rising && b.ports[i] > b.ports[i - 1] && b.ports[i] - b.ports[i - 1] <= 10;
    if (same)
      b.mapping = first->addr.s_addr == own->s_addr && first->port == c.local_port()
                      ? NatMapping::None
                      : NatMapping::Independent;
    else
      b.mapping = rising ? NatMapping::Sequential : NatMapping::Random;
  }

  // Filtering: a fresh socket that talked to a1p1 only.
  {
    NatProbeClient c;
    if (!c.ok() || !c.Seen(a1p1)) return fail("no answer from " + a1p1.str());
    // A poke from a1p3 tests for a filter on the port, one from a2p3 for a filter on the address.
    // Both are requested through a1p1, so asking opens nothing for either.
    const auto other_port = c.Poke(a1p1, a1p3);
    const auto other_addr = c.Poke(a1p1, a2p3);
    if (!other_port || !other_addr) return fail("no answer to a poke from " + a1p1.str());
    if (*other_port && *other_addr)
      b.filtering = NatFiltering::Open;
    else if (*other_port)
      b.filtering = NatFiltering::Address;
    else if (!*other_addr)
      b.filtering = NatFiltering::AddressPort;
    else
      return fail("a packet from another address came in where one from another port did not");
  }

  // TTL 4: a fresh socket sends to a1p2 with TTL 4 after talking to a1p1.
  {
    NatProbeClient c;
    if (!c.ok() || !c.Seen(a1p1)) return fail("no answer from " + a1p1.str());
    const std::string tok = "t" + std::to_string(c.local_port());
    if (!c.SendWithTtl(a1p2, 4, tok)) return fail("cannot send with TTL 4");
    // The poke from a1p2 has to come before the TTL-64 packet, which could open the filter for
    // a1p2 by itself. Where filtering is open or by address, a1p2 gets in anyway, so ttl4_opened
    // is telling for address+port filtering alone.
    const auto heard = c.Heard(a1p1, tok);
    const auto opened = c.Poke(a1p1, a1p2);
    if (!heard || !opened) return fail("no answer from " + a1p1.str() + " after the TTL-4 packet");
    b.ttl4_arrived = *heard;
    b.ttl4_opened = *opened;
    // A token of its own, since the server remembers the first. If this note arrives and the TTL-4
    // one did not, that points to the short TTL rather than a blocked path.
    const std::string control = tok + "c";
    if (!c.SendWithTtl(a1p2, 64, control)) return fail("cannot send with TTL 64");
    const auto heard64 = c.Heard(a1p1, control);
    if (!heard64) return fail("no answer from " + a1p1.str() + " after the TTL-64 packet");
    b.ttl64_arrived = *heard64;
    b.ttl4_from.port = c.local_port();
    b.ttl4_to = a1p2;
  }
  return b;
}

}  // namespace brisca::test
