/*
 * Serves DNS queries over one loopback UDP socket from a thread that runs from the end of the
 * constructor until the destructor. For each datagram the thread parses the question, records the
 * name for the test, and parks the finished reply until its delay has passed, so a slow answer
 * doesn't hold up later queries. The list of names is shared between that thread and the test
 * under a mutex, with a condition variable to announce growth. Parked replies belong to the thread
 * alone.
 */
#include "tests/support/fake_name_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace brisca::test {
namespace {

constexpr size_t kHeader = 12;

// DNS numbers go high byte first: 0x8180 is written as 0x81, 0x80.
void Put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xFF));
}

}  // namespace

FakeNameServer::FakeNameServer(FakeNameServerScript script) : script_(std::move(script)) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 || ::pipe2(wakeFd_, O_CLOEXEC) != 0)
    throw std::runtime_error("fake name server: socket");
  // The bind asked for port 0, so the real number is known only after getsockname. The thread
  // starts last because it uses both the socket and the pipe.
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { Run(); });
}

// The byte in the pipe ends the thread's poll at once. The descriptors are closed only after the
// join, since the thread uses them until then; replies still waiting are dropped.
FakeNameServer::~FakeNameServer() {
  const char x = 0;
  (void)!::write(wakeFd_[1], &x, 1);
  thread_.join();
  ::close(fd_);
  ::close(wakeFd_[0]);
  ::close(wakeFd_[1]);
}

std::vector<std::string> FakeNameServer::Queried(size_t atLeast, int waitMs) {
  std::unique_lock<std::mutex> g(lock_);
  // On a timeout the caller gets the names so far, which may be fewer than atLeast.
  changed_.wait_for(g, std::chrono::milliseconds(waitMs), [&] { return queried_.size() >= atLeast; });
  return queried_;
}

std::string FakeNameServer::Reply(const std::string& q, std::string* name) const {
  // The shortest question is 5 bytes: an empty name's zero byte, then type and class.
  if (q.size() < kHeader + 5) return {};
  size_t pos = kHeader;
  name->clear();
  while (pos < q.size()) {
    const auto n = static_cast<uint8_t>(q[pos++]);
    if (n == 0) break;
    // A label has at most 63 bytes; larger values, compression pointers among them, get no reply.
    if (n > 63 || pos + n > q.size()) return {};
    if (!name->empty()) *name += '.';
    *name += q.substr(pos, n);
    pos += n;
  }
  if (pos + 4 > q.size()) return {};
  const uint16_t type = static_cast<uint16_t>(static_cast<uint8_t>(q[pos]) << 8 | static_cast<uint8_t>(q[pos + 1]));
  const std::string question = q.substr(kHeader, pos + 4 - kHeader);
  const auto it = script_.hosts.find(*name);
  in_addr addr{};
  // A host whose scripted address doesn't parse counts as unknown.
  const bool known = it != script_.hosts.end() && inet_pton(AF_INET, it->second.c_str(), &addr) == 1;
  // Type 1 is A. A known name asked for another type gets a success reply with no answers.
  const bool answer = known && type == 1;

  std::string r = q.substr(0, 2);   // id
  Put16(r, known ? 0x8180 : 0x8183);  // response, recursion; NXDOMAIN for an unknown name
  Put16(r, 1);
  Put16(r, answer ? 1 : 0);
  Put16(r, 0);
  Put16(r, 0);
  r += question;
  if (answer) {
    Put16(r, 0xC00C);  // the question's name
    Put16(r, 1);
    Put16(r, 1);
    Put16(r, 0);
    Put16(r, 60);
    Put16(r, 4);
    r.append(reinterpret_cast<const char*>(&addr), 4);
  }
  return r;
}

void FakeNameServer::Run() {
  std::vector<Pending> pending;
  for (;;) {
    int waitMs = 50;
    const auto now = std::chrono::steady_clock::now();
    for (auto it = pending.begin(); it != pending.end();) {
      if (it->due <= now) {
        ::sendto(fd_, it->reply.data(), it->reply.size(), 0, reinterpret_cast<const sockaddr*>(it->to.data()),
                 static_cast<socklen_t>(it->to.size()));
        it = pending.erase(it);
      } else {
        // The added 1 makes up for the rounding down: a reply due in 7.4 ms gives a wait of 8, not
        // 7, so poll doesn't wake just too early.
        waitMs = std::min<int>(
            waitMs, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(it->due - now).count()) + 1);
        ++it;
      }
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
    if (::poll(fds, 2, waitMs) < 0) continue;
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    char buf[1500];
    sockaddr_storage from{};
    socklen_t fromLen = sizeof from;
    const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n <= 0) continue;
    std::string name;
    const std::string reply = Reply(std::string(buf, static_cast<size_t>(n)), &name);
    {
      std::lock_guard<std::mutex> g(lock_);
      // Recorded before the silent check, so unanswered queries count too; a malformed one may
      // leave an empty or partial name.
      queried_.push_back(name);
    }
    changed_.notify_all();
    if (script_.silent || reply.empty()) continue;
    Pending p;
    p.due = std::chrono::steady_clock::now() + std::chrono::milliseconds(script_.delayMs);
    p.reply = reply;
    p.to.assign(reinterpret_cast<uint8_t*>(&from), reinterpret_cast<uint8_t*>(&from) + fromLen);
    pending.push_back(std::move(p));
  }
}

}  // namespace brisca::test
