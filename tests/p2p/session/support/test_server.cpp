/*
 * Answers login, logout, status and call requests from tables and switches that a test sets. Start
 * brings up the node and creates the object m_self, in whose name the replies go out. OnExtRequest
 * first records a request for Seen, then replies through the handle it was given or leaves the
 * request unanswered. m_mu guards that record.
 */
#include "tests/p2p/session/support/test_server.h"

#include <cstring>

#include "p2p/session/mv_peer_proto.h"

namespace sessiontest {

MV_NODE_PARAM PeerTestParam(const char* name, uint32_t server, uint32_t textMode) {
  MV_NODE_PARAM p{};
  std::strncpy(p.szName, name, sizeof(p.szName) - 1);
  p.uPeerMax = 32;
  p.uGroupMax = 8;
  p.uObjMax = 64;
  p.uMCastMax = 64;
  p.uHandleMax = 64;
  p.uNotifyMax = 64;
  p.uServer = server;
  p.uClassParam = textMode;
  return p;
}

TestServer::TestServer(SessionFabric& fabric, const MV_ADDR& addr) {
  auto ep = fabric.Endpoint(addr, kServerName);
  m_sockets = ep.get();
  m_node = std::make_unique<CMVNode>(std::move(ep));
}

TestServer::TestServer() : m_node(std::make_unique<CMVNode>()) {}

// The node has this object as its owner, so it goes before the members that OnExtRequest uses.
TestServer::~TestServer() { m_node.reset(); }

bool TestServer::Start() {
  const MV_NODE_PARAM p = PeerTestParam("server", 1, 0);
  if (m_node->Initialize(1, this, &p) != 1) return false;
  m_self = m_node->AddObject(kServerName, MV_CLASS_PEER, 0, 0x10001);
  return m_self != 0;
}

std::vector<TestServer::Request> TestServer::Seen() {
  std::lock_guard<std::mutex> lock(m_mu);
  return m_seen;
}

int32_t TestServer::OnReply(uint32_t, uint32_t, const void*, uint32_t, uint32_t) { return 0; }

// A wrong size returns 2 with no reply; otherwise the reply is sent here and -1 returned.
int32_t TestServer::Login(const void* data, uint32_t size, uint32_t reply, uint32_t peer) {
  if (size != sizeof(MV_PEER_LOGIN_REQUEST)) return 2;
  MV_PEER_LOGIN_REQUEST req{};
  std::memcpy(&req, data, sizeof(req));
  const std::string user(req.User, strnlen(req.User, sizeof(req.User)));
  auto it = m_users.find(user);
  // "name*" stands for every user that begins with name.
  for (auto u = m_users.begin(); it == m_users.end() && u != m_users.end(); ++u) {
    const std::string& key = u->first;
    // An exact name wins, as the loop then never runs. For the key "cam*" 3 characters are
    // compared, so cam and cam12 match and ca does not; the first match ends the loop.
    if (!key.empty() && key.back() == '*' && user.compare(0, key.size() - 1, key, 0, key.size() - 1) == 0) it = u;
  }
  bool ok = it != m_users.end();
  if (ok && digest) {
    // In digest mode the peer object checks the received value against the stored entry; a result
    // of 0 accepts the login.
    MV_PEER_DIGEST_INFO check{};
    std::strncpy(check.Data, it->second.c_str(), sizeof(check.Data) - 1);
    std::strncpy(check.Value, req.Pass, sizeof(check.Value) - 1);
    ok = m_node->ObjectRequest(peer, MV_METH_PEER_DIGESTCHECK, &check, sizeof(check), 0) == 0;
  } else if (ok) {
    ok = it->second == req.Pass;
  }
  // Must follow both kinds of check, which read req.Pass; unlike a plain memset, this wipe is not
  // optimised away.
  explicit_bzero(&req, sizeof(req));
  if (!ok) {
    m_node->ObjectReply(m_self, MV_PEER_ERR_CHECK, nullptr, 0, reply);
    return -1;
  }
  // Runs only after a passed check, while the client still has no answer.
  if (beforeLoginAnswer) beforeLoginAnswer();
  MV_PEER_LOGIN_REPLY rep{};
  rep.Expire = expire;
  rep.Type = type;
  std::strncpy(rep.Sess, "sess-1", sizeof(rep.Sess) - 1);
  std::strncpy(rep.Param, "welcome", sizeof(rep.Param) - 1);
  m_node->ObjectReply(m_self, 0, &rep, sizeof(rep), reply);
  return -1;
}

int32_t TestServer::OnExtRequest(uint32_t, uint32_t method, const void* data, uint32_t size, uint32_t reply,
                                 uint32_t param) {
  std::string text;
  if (method == MV_METH_PEER_LOGIN && size == sizeof(MV_PEER_LOGIN_REQUEST)) {
    text = static_cast<const MV_PEER_LOGIN_REQUEST*>(data)->User;
  } else if (method == MV_METH_PEER_LOGOUT || method == MV_METH_PEER_STATUSQUERY) {
    text = std::string(static_cast<const char*>(data), strnlen(static_cast<const char*>(data), size));
  } else if (data != nullptr) {
    text.assign(static_cast<const char*>(data), size);
  }
  {
    // Recording comes before the reply, so a test that has the answer also finds the request in
    // Seen. The lock is released before replying.
    std::lock_guard<std::mutex> lock(m_mu);
    m_seen.push_back(Request{method, text, param});
  }
  switch (method) {
    case MV_METH_PEER_LOGIN:
      return Login(data, size, reply, param);
    case MV_METH_PEER_LOGOUT:
      m_node->ObjectReply(m_self, 0, nullptr, 0, reply);
      return -1;
    case MV_METH_PEER_STATUSQUERY:
      // Returns -1 without a reply, so the request stays open.
      if (!answerStatus) return -1;
      if (auto it = statusAnswers.find(text); it != statusAnswers.end()) {
        MV_PEER_STATUS_INFO info{};
        info.Type = 5;
        info.Addr = it->second;
        std::strcpy(info.Proxy, "0:0:0:0:0:0");
        m_node->ObjectReply(m_self, 0, &info, sizeof(info), reply);
        return -1;
      }
      m_node->ObjectReply(m_self, MV_PEER_ERR_NOT_LOGGED, nullptr, 0, reply);
      return -1;
    case MV_METH_PEER_CALL:
      if (!answerCalls) return -1;
      {
        // A call with the bytes hi is answered with re:hi, 5 bytes and no terminator.
        const std::string answer = "re:" + text;
        m_node->ObjectReply(m_self, 0, answer.data(), static_cast<uint32_t>(answer.size()), reply);
      }
      return -1;
    default:
      return 0;
  }
}

}  // namespace sessiontest
