// The server application as tests drive it: on the session fabric or any
// session sockets, with a list of the requests it saw.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "p2p/session/mv_server_app.h"
#include "tests/p2p/session/support/session_fabric.h"

namespace sessiontest {

class TestServer final : public CMVServerApp {
 public:
  TestServer(SessionFabric& fabric, const MV_ADDR& addr) : TestServer(fabric.Endpoint(addr, kMvServerObjectName).release()) {}
  // On the node's own socket module (server role, real drivers).
  TestServer() : CMVServerApp(std::make_unique<CMVSessionSockets>()) {}
  // On any session sockets (the real socket module, say).
  explicit TestServer(std::unique_ptr<ISessionSockets> sockets) : CMVServerApp(std::move(sockets)) {}
  ~TestServer() override;

  FabricSockets* Sockets() { return m_sockets; }  // on the fabric only
  // What the application saw.
  struct Request {
    uint32_t method;
    std::string text;  // user, call or message bytes
    uint32_t peer;
  };
  std::vector<Request> Seen();

 protected:
  void OnRequest(uint32_t method, const std::string& text, uint32_t peer) override;

 private:
  explicit TestServer(FabricSockets* ep) : CMVServerApp(std::unique_ptr<ISessionSockets>(ep)), m_sockets(ep) {}

  FabricSockets* m_sockets = nullptr;
  std::mutex m_mu;
  std::vector<Request> m_seen;
};

}  // namespace sessiontest
