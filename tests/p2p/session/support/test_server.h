// A P2P server node for tests: server mode, its own object "mvMonitorSvr",
// and an application that answers logins (392-byte reply, from a table of
// users), logouts, status queries for unknown names (error 10), calls and
// messages. Fixed-layout records (text mode off).
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "p2p/session/mv_node.h"
#include "tests/p2p/session/support/session_fabric.h"

namespace sessiontest {

constexpr char kServerName[] = "mvMonitorSvr";

MV_NODE_PARAM PeerTestParam(const char* name, uint32_t server, uint32_t textMode);

class TestServer final : public IMVNodeProc {
 public:
  TestServer(SessionFabric& fabric, const MV_ADDR& addr);
  // On the node's own socket module (server role, real drivers).
  TestServer();
  ~TestServer();
  bool Start();
  // A user ending in '*' stands for every user that begins with the rest.
  void AddUser(const std::string& user, const std::string& pass) { m_users[user] = pass; }

  // Application behaviour.
  bool answerCalls = true;
  bool answerStatus = true;
  bool digest = false;       // logins carry the password digest
  uint32_t expire = 40;      // Expire of the login reply
  uint32_t type = 7;         // Type of the login reply
  // Runs just before a login is answered.
  std::function<void()> beforeLoginAnswer;
  // Status answers for names the server holds no peer of (else error 10).
  std::map<std::string, MV_ADDR> statusAnswers;

  CMVNode& Node() { return *m_node; }
  FabricSockets* Sockets() { return m_sockets; }
  uint32_t Self() const { return m_self; }
  // What the application saw.
  struct Request {
    uint32_t method;
    std::string text;  // user, call or message bytes
    uint32_t peer;
  };
  std::vector<Request> Seen();

  int32_t OnReply(uint32_t object, uint32_t error, const void* data, uint32_t size, uint32_t reply) override;
  int32_t OnExtRequest(uint32_t object, uint32_t method, const void* data, uint32_t size, uint32_t reply,
                       uint32_t param) override;

 private:
  int32_t Login(const void* data, uint32_t size, uint32_t reply, uint32_t peer);

  FabricSockets* m_sockets = nullptr;
  std::unique_ptr<CMVNode> m_node;
  std::map<std::string, std::string> m_users;
  uint32_t m_self = 0;
  std::mutex m_mu;
  std::vector<Request> m_seen;
};

}  // namespace sessiontest
