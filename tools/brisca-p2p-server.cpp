// A P2P server on loopback: a server-mode node on its own socket module,
// answering logins from a credentials file (one "user password" per line).
//   brisca-p2p-server --credentials FILE [--address A] [--port N] [--seconds N]
//                     [--max-peers N]
// Listens on IPv4 address A (default 127.0.0.1). Prints "ready port=N" once
// listening; runs N seconds (0: until SIGINT or SIGTERM). Holds at most N
// peers (default 4096), sessions that have not logged in included.
#include <arpa/inet.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "p2p/session/mv_server_app.h"
#include "p2p/transport/mv_timer.h"
#include "tools/tool_options.h"

namespace {

// Loads the account list, starts the timer service, then brings up one server node and keeps the
// main thread waiting for a stop signal or the end of the run time. Failures before the node
// exists return at once; after that they only set the exit status, so that one teardown path runs.
// That teardown is ordered: the node is cleaned, the application object is destroyed, and the
// timer service ends last.
constexpr char kTool[] = "brisca-p2p-server";
const char kUsage[] =
    "usage: brisca-p2p-server --credentials FILE [--address A] [--port N] [--seconds N] [--max-peers N]\n"
    "  --credentials FILE  the accounts, one \"user password\" per line\n"
    "  --address A         IPv4 address to listen on (default 127.0.0.1)\n"
    "  --port N            UDP port (default 0: any free port)\n"
    "  --seconds N         run time (default 0: until SIGINT or SIGTERM)\n"
    "  --max-peers N       peers held at most, sessions not logged in included (default 4096)\n"
    "  -h, --help          this text\n";

// The application's log lines (slowed logins) go to stdout.
class ServerTool final : public CMVServerApp {
 public:
  using CMVServerApp::CMVServerApp;

 protected:
  void Log(const std::string& line) override {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Numbered from 256 so that no long option shares a value with a one-character option such as
  // 'h'.
  enum { kCredentials = 256, kAddress, kPort, kSeconds, kMaxPeers };
  static const option kOptions[] = {
      {"help", no_argument, nullptr, 'h'},          {"credentials", required_argument, nullptr, kCredentials},
      {"address", required_argument, nullptr, kAddress}, {"port", required_argument, nullptr, kPort},
      {"seconds", required_argument, nullptr, kSeconds}, {"max-peers", required_argument, nullptr, kMaxPeers},
      {nullptr, 0, nullptr, 0},
  };
  using brisca::tools::NumberOption;
  unsigned long port = 0, seconds = 0, maxPeers = 4096;
  const char* credentials = nullptr;
  std::string address = "127.0.0.1";
  const int status = brisca::tools::ParseOptions(argc, argv, "h", kOptions, kTool, kUsage, [&](int c, const char* v) {
    switch (c) {
      case kPort: return NumberOption(kTool, "--port", v, 0, 65535, &port);
      case kSeconds: return NumberOption(kTool, "--seconds", v, 0, brisca::tools::kMaxSeconds, &seconds);
      // The socket table counts sessions in 16 bits.
      case kMaxPeers: return NumberOption(kTool, "--max-peers", v, 2, 65000, &maxPeers);
      case kAddress: {
        in_addr a{};
        address = v;
        if (inet_pton(AF_INET, v, &a) == 1) return true;
        std::fprintf(stderr, "%s: --address takes an IPv4 address, not '%s'\n", kTool, v);
        return false;
      }
      case kCredentials: credentials = v; return true;
    }
    return false;
  });
  if (status >= 0) return status;
  if (const int extra = brisca::tools::OnlyOptions(argc, argv, kTool); extra >= 0) return extra;
  if (credentials == nullptr) {
    std::fprintf(stderr, "%s: --credentials FILE is missing\n", kTool);
    return brisca::tools::UsageError(kTool);
  }
  size_t badLine = 0;
  std::vector<MvCredential> users;
  if (!mvReadCredentials(credentials, &users, &badLine)) {
    std::fprintf(stderr, "brisca-p2p-server: cannot read %s\n", credentials);
    return 1;
  }
  // A malformed line stops the start even though the read succeeded, so the server never runs with
  // part of the accounts; 0 means no line was bad.
  if (badLine != 0) {
    std::fprintf(stderr, "brisca-p2p-server: %s: line %zu is not \"user password\"\n", credentials, badLine);
    return 1;
  }

  // SIGINT and SIGTERM end the wait below; block them before any thread starts.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  // Threads inherit this mask, so a stop signal sent to the process stays pending until
  // sigtimedwait below takes it, instead of ending the process by its default action.
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);

  if (mvTimerInit(16) != 1) {
    std::fprintf(stderr, "brisca-p2p-server: timer service failed\n");
    return 1;
  }
  int rc = 0;
  {
    ServerTool app(std::make_unique<CMVSessionSockets>());
    app.peerMax = static_cast<uint32_t>(maxPeers);
    for (MvCredential& u : users) {
      app.AddUser(u.user, u.pass, MvLoginProof::kEither);
      // Wipes this list's copy of the password before clear() releases it; a compiler may drop a
      // plain memset on memory that is not read again. The loop variable is a non-const reference
      // so that the list's own strings are wiped.
      explicit_bzero(u.pass.data(), u.pass.size());
    }
    users.clear();
    const std::string own = "0:0:0:" + address + ":" + std::to_string(port) + ":0";
    MV_ADDR addr{};
    bool up = app.Node().SetAddr(own.c_str()) == 1 && app.Start();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // With --port 0 the number is known only once the system has picked one, so the address is
    // polled. The node's lock covers just the query and is released before the sleep. The loop
    // ends through break with up still true, or after about 10 seconds with up false.
    while (up) {
      {
        std::lock_guard<std::recursive_mutex> lock(app.Node().Lock());
        if (app.Node().Sockets().GetAddr(&addr, MV_ADDR_IPV4) == 1 && addr.port != 0) break;
      }
      if (std::chrono::steady_clock::now() > until) up = false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!up) {
      std::fprintf(stderr, "brisca-p2p-server: cannot listen on %s port %lu\n", address.c_str(), port);
      rc = 1;
    } else {
      std::printf("ready port=%u\n", static_cast<unsigned>(addr.port));
      std::fflush(stdout);
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
      for (;;) {
        timespec wait{1, 0};
        if (seconds != 0) {
          const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
          if (left.count() <= 0) break;
          // Shortens the last wait so that the run does not overshoot: with 700 ms left, tv_nsec
          // becomes 700 * 1000000 = 700000000. With a second or more left the 1 s wait stays, as
          // tv_nsec must be below 1000000000.
          if (left.count() < 1000) wait = timespec{0, static_cast<long>(left.count()) * 1000000L};
        }
        // A positive result is the signal taken. A timeout or an interruption gives -1 and goes
        // round again, which with --seconds 0 continues until a signal.
        if (sigtimedwait(&stops, nullptr, &wait) > 0) break;
      }
    }
    app.Node().Clean();
  }
  mvTimerCleanup();
  return rc;
}
