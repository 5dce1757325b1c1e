// A P2P server on loopback: a server-mode node on its own socket module,
// answering logins from a credentials file (one "user password" per line).
//   brisca-p2p-server --credentials FILE [--address A] [--port N] [--seconds N]
// Listens on IPv4 address A (default 127.0.0.1). Prints "ready port=N" once
// listening; runs N seconds (0: until SIGINT or SIGTERM).
#include <arpa/inet.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "p2p/session/mv_server_app.h"
#include "p2p/transport/mv_timer.h"
#include "tools/stop_signals.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: brisca-p2p-server --credentials FILE [--address A] [--port N] [--seconds N]\n");
  return 2;
}

bool Number(const char* text, unsigned long max, unsigned long* out) {
  char* end = nullptr;
  errno = 0;
  const unsigned long v = std::strtoul(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v > max || text[0] == '-') return false;
  *out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long port = 0, seconds = 0;
  const char* credentials = nullptr;
  std::string address = "127.0.0.1";
  for (int i = 1; i < argc; ++i) {
    const std::string opt = argv[i];
    if (i + 1 >= argc) return Usage();
    const char* value = argv[++i];
    if (opt == "--port") {
      if (!Number(value, 65535, &port)) return Usage();
    } else if (opt == "--seconds") {
      if (!Number(value, 100UL * 365 * 86400, &seconds)) return Usage();
    } else if (opt == "--address") {
      in_addr a{};
      if (inet_pton(AF_INET, value, &a) != 1) return Usage();
      address = value;
    } else if (opt == "--credentials") {
      credentials = value;
    } else {
      return Usage();
    }
  }
  if (credentials == nullptr) return Usage();

  std::string text;
  {
    std::ifstream in(credentials, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "brisca-p2p-server: cannot read %s\n", credentials);
      return 1;
    }
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  size_t badLine = 0;
  std::vector<MvCredential> users = mvParseCredentials(text, &badLine);
  explicit_bzero(text.data(), text.size());
  if (badLine != 0) {
    std::fprintf(stderr, "brisca-p2p-server: %s: line %zu is not \"user password\"\n", credentials, badLine);
    return 1;
  }

  // SIGINT and SIGTERM end the wait below; block them before any thread starts.
  const sigset_t stops = brisca::tools::BlockStopSignals();

  if (mvTimerInit(16) != 1) {
    std::fprintf(stderr, "brisca-p2p-server: timer service failed\n");
    return 1;
  }
  int rc = 0;
  {
    CMVServerApp app(std::make_unique<CMVSessionSockets>());
    for (MvCredential& u : users) {
      app.AddUser(u.user, u.pass, MvLoginProof::kEither);
      explicit_bzero(u.pass.data(), u.pass.size());
    }
    users.clear();
    const std::string own = "0:0:0:" + address + ":" + std::to_string(port) + ":0";
    MV_ADDR addr{};
    bool up = app.Node().SetAddr(own.c_str()) == 1 && app.Start();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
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
      brisca::tools::WaitForStop(stops, seconds);
    }
    app.Node().Clean();
  }
  mvTimerCleanup();
  return rc;
}
