/*
 * Builds NAT test networks by running netns-lib.sh through the shell and reading back its exit
 * status and output. The NatTopology constructor brings up the core, then adds one host per
 * requested kind and fills its NatHost from the key=value lines printed; the first failure ends it
 * with error_ set. RunInNamespace and CallInNamespace then put a command or a function into one of
 * those namespaces.
 */
#include "tests/support/netns_harness.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <sstream>
#include <thread>

#ifndef BRISCA_NETNS_LIB
#error "BRISCA_NETNS_LIB names tests/support/netns-lib.sh"
#endif

namespace brisca::test {

namespace {

// Single quotes for the shell.
std::string Quote(const std::string& s) {
  // A quote inside closes the string, adds an escaped quote and reopens it: it's becomes
  // 'it'\''s'.
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Gives -1 when the shell cannot be started, leaving out untouched, or when it did not exit
// normally, as after a signal.
int Run(const std::string& command, std::string* out) {
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return -1;
  std::string text;
  char buf[1024];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
  const int status = ::pclose(p);
  if (out) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Standard error is merged in, so out also holds the script's complaints for error_. args reaches
// the shell unquoted.
int RunLib(const std::string& args, std::string* out = nullptr) {
  return Run("bash " + Quote(BRISCA_NETNS_LIB) + " " + args + " 2>&1", out);
}

// The process id separates parallel runs, the counter topologies within one: process 812 gets
// bnat812t0, then bnat812t1.
std::string NextPrefix() {
  static std::atomic<unsigned> count{0};
  return "bnat" + std::to_string(::getpid()) + "t" + std::to_string(count++);
}

}  // namespace

const char* NatKindName(NatKind kind) {
  switch (kind) {
    case NatKind::None:
      return "none";
    case NatKind::Full:
      return "full";
    case NatKind::Restricted:
      return "restricted";
    case NatKind::Port:
      return "port";
    case NatKind::Symmetric:
      return "symmetric";
    case NatKind::Random:
      return "random";
  }
  return "?";
}

std::string NetnsUnavailableReason() {
  if (::geteuid() != 0) return "needs root for network namespaces";
  for (const char* tool : {"ip", "nft", "conntrack"})
    if (Run(std::string("command -v ") + tool + " >/dev/null 2>&1", nullptr) != 0)
      return std::string(tool) + " is not installed (scripts/deps)";
  return {};
}

NatTopology::NatTopology(const std::vector<NatKind>& clients) : prefix_(NextPrefix()) {
  RunLib("sweep");
  std::string out;
  if (RunLib("up " + prefix_, &out) != 0) {
    error_ = "netns-lib.sh up: " + out;
    return;
  }
  for (size_t i = 0; i < clients.size(); ++i) {
    NatHost host;
    // The index keeps names unique when a kind repeats: {Port, Port} gives port0 and port1.
    host.name = std::string(NatKindName(clients[i])) + std::to_string(i);
    host.kind = clients[i];
    if (RunLib("host " + prefix_ + " " + host.name + " " + NatKindName(clients[i]), &out) != 0) {
      error_ = "netns-lib.sh host " + host.name + ": " + out;
      return;
    }
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      const auto eq = line.find('=');
      // Lines without = are skipped, since script messages can be mixed into out.
      if (eq == std::string::npos) continue;
      const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
      if (key == "ns") host.ns = value;
      if (key == "addr") host.addr = value;
      if (key == "public") host.pub = value;
      if (key == "router") host.router = value;
    }
    hosts_.push_back(host);
  }
}

// Also runs after a failed setup, because the constructor returns normally then, so a half-built
// topology is taken down too.
NatTopology::~NatTopology() { RunLib("down " + prefix_); }

void NatTopology::Flush() { RunLib("flush " + prefix_); }

int RunInNamespace(const std::string& ns, const std::string& command, std::string* out) {
  return Run("ip netns exec " + Quote(ns) + " sh -c " + Quote(command), out);
}

bool CallInNamespace(const std::string& ns, const std::function<void()>& fn) {
  const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool joined = false;
  // setns moves only the calling thread, so a new one joins and the caller keeps its own
  // namespace.
  std::thread t([&] {
    if (::setns(fd, CLONE_NEWNET) != 0) return;
    joined = true;
    fn();
  });
  t.join();
  ::close(fd);
  return joined;
}

}  // namespace brisca::test
